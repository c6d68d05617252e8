// Cost of one syslogx call: a new text each time, the same text again (folded), and
// a full queue (the record is dropped). Runs in a namespace of its own.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"

namespace {

MSG_Q_ID g_reader;
std::string g_dir;

void setUp() {
  static bool done;
  if (done) return;
  done = true;
  setenv("WOX_NAMESPACE", ("benchsyslog" + std::to_string(getpid())).c_str(), 1);
  char tmpl[] = "/tmp/wox_benchsyslog_XXXXXX";
  if (mkdtemp(tmpl) != nullptr) {
    g_dir = tmpl;
    setenv("WOX_DEVICE_DIR", tmpl, 1);
  }
  taskRegisterSelf("tBench", 100);
  syslog_queue_init();
  syslog_init();
  g_reader = msgQOpen(SYSLOG_QUEUE_NAME, SYSLOG_QUEUE_MSGS, sizeof(SyslogMsg_t), MSG_Q_FIFO, 0, nullptr);
}

void drain() {
  SyslogMsg_t m;
  while (msgQReceive(g_reader, reinterpret_cast<char*>(&m), sizeof(m), NO_WAIT) != ERROR) {
  }
}

void BM_NewText(benchmark::State& state) {
  setUp();
  drain();
  int i = 0;
  for (auto _ : state) {
    syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "sensor %d out of range: %d mV", i, i * 7);
    if (++i % 1000 == 0) {
      state.PauseTiming();
      drain();
      state.ResumeTiming();
    }
  }
  drain();
}
BENCHMARK(BM_NewText);

void BM_RepeatedText(benchmark::State& state) {
  setUp();
  drain();
  for (auto _ : state) syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "sensor %d out of range: %d mV", 3, 21);
  drain();
}
BENCHMARK(BM_RepeatedText);

void BM_FullQueue(benchmark::State& state) {
  setUp();
  drain();
  SyslogMsg_t filler;
  memset(&filler, 0, sizeof(filler));
  while (msgQSend(g_reader, reinterpret_cast<char*>(&filler), 65, NO_WAIT, MSG_PRI_NORMAL) == OK) {
  }
  // The first full send prints one line; later ones are silent.
  int i = 0;
  for (auto _ : state) syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "lost %d", i++);
  drain();
}
BENCHMARK(BM_FullQueue);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  msgQUnlink(SYSLOG_QUEUE_NAME);
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
  return 0;
}
