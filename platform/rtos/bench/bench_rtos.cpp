// Cost of message queue send/receive (local and named) and of a semaphore round trip
// between two tasks.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/rtos/rtos.h"

// Times each primitive in a loop, with its objects made before the loop and removed after it, so
// only the calls inside count. The queue cases use one thread that takes back each message before
// sending the next, so at most one is stored and NO_WAIT finds room. The round trip shares two
// semaphores and a stop flag with a helper task. main settles namespace and device folder before
// any case runs.
static void BM_MsgQLocalSendReceive(benchmark::State& st) {
  MSG_Q_ID q = msgQCreate(64, 264, MSG_Q_FIFO);
  char msg[264] = {0}, buf[264];
  for (auto _ : st) {
    msgQSend(q, msg, (size_t)st.range(0), NO_WAIT, MSG_PRI_NORMAL);
    benchmark::DoNotOptimize(msgQReceive(q, buf, sizeof buf, NO_WAIT));
  }
  msgQDelete(q);
}
BENCHMARK(BM_MsgQLocalSendReceive)->Arg(8)->Arg(264);

static void BM_MsgQNamedSendReceive(benchmark::State& st) {
  // The process id keeps two runs in the same namespace from opening one queue and taking each
  // other's messages.
  std::string name = "/bench_q_" + std::to_string(getpid());
  MSG_Q_ID q = msgQOpen(name.c_str(), 1024, 264, MSG_Q_FIFO, OM_CREATE, nullptr);
  if (!q) {
    st.SkipWithError("msgQOpen failed");
    return;
  }
  char msg[264] = {0}, buf[264];
  for (auto _ : st) {
    msgQSend(q, msg, (size_t)st.range(0), NO_WAIT, MSG_PRI_NORMAL);
    benchmark::DoNotOptimize(msgQReceive(q, buf, sizeof buf, NO_WAIT));
  }
  msgQClose(q);
  msgQUnlink(name.c_str());
}
BENCHMARK(BM_MsgQNamedSendReceive)->Arg(8)->Arg(264);

// Ping-pong: the benchmark gives `ping`, a task takes it and gives `pong` back.
static SEM_ID g_ping, g_pong;
static volatile bool g_stop;

static int echoTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  while (semTake(g_ping, WAIT_FOREVER) == OK && !g_stop) semGive(g_pong);
  return 0;
}

static void BM_SemRoundTripTwoTasks(benchmark::State& st) {
  g_ping = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  g_pong = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  g_stop = false;
  TASK_ID t = taskSpawn("tEcho", 50, 0, 0, echoTask);
  for (auto _ : st) {
    semGive(g_ping);
    semTake(g_pong, WAIT_FOREVER);
  }
  // The flag must be set before the last give: the task wakes from that take, sees it and ends
  // without giving g_pong. The semaphores are deleted only after the wait, at most 5000 ticks (5
  // s), as the task uses them until then.
  g_stop = true;
  semGive(g_ping);
  taskWait(t, 5000);
  semDelete(g_ping);
  semDelete(g_pong);
}
// Wall time, because the CPU time of this thread leaves out the echo task's share and the time
// spent pended.
BENCHMARK(BM_SemRoundTripTwoTasks)->UseRealTime();

static void BM_SemGiveTakeUncontended(benchmark::State& st) {
  SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  for (auto _ : st) {
    semTake(m, WAIT_FOREVER);
    semGive(m);
  }
  semDelete(m);
}
BENCHMARK(BM_SemGiveTakeUncontended);

int main(int argc, char** argv) {
  // Values already in the environment win; otherwise the process id gives each run its own scope
  // for named objects.
  if (!getenv("WOX_NAMESPACE")) setenv("WOX_NAMESPACE", ("bench" + std::to_string(getpid())).c_str(), 1);
  if (!getenv("WOX_DEVICE_DIR")) setenv("WOX_DEVICE_DIR", "/tmp/wox_rtos_bench_device", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
