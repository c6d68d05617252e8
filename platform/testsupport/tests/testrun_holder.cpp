// A test program for the runner's own test (e2e_testrun.cpp): runs the real program in
// a scope below its own, opens a greio queue itself, prints "ready <scope>" and waits
// to be killed.
#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

#include <cstdio>

#include "gui/engine/greio.h"
#include "platform/testsupport/wox_proc.h"

int main() {
  WoxProc p(true);
  if (!p.start()) return 1;
  // The program's listen channel is made early in its start.
  std::string listen = gre_io_queue_name_of("qvout", p.ns().c_str());
  if (!woxWaitUntil(
          [&] {
            mqd_t q = mq_open(listen.c_str(), O_RDONLY | O_NONBLOCK);
            if (q != (mqd_t)-1) mq_close(q);
            return q != (mqd_t)-1;
          },
          60000)) {
    fprintf(stderr, "no %s:\n%s", listen.c_str(), p.logText().c_str());
    return 1;
  }
  gre_io_t* own = gre_io_open("held", GRE_IO_MODE_CREATE);
  if (!own) {
    fprintf(stderr, "%s\n", gre_io_open_failure());
    return 1;
  }
  printf("ready %s\n", woxTestScope().c_str());
  fflush(stdout);
  for (;;) pause();
}
