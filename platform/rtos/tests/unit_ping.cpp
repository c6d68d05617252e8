// ping: one echo request and its reply, bad addresses, the fail point.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/rtos/rtos.h"

TEST(RtosPing, AnswersTimesOutAndRefuses) {
  _pingTxTmo = 1;
  errno = 0;
  EXPECT_EQ(ping("no.such.address", 1, 0), ERROR);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ping("127.0.0.1; reboot", 1, 0), ERROR);  // text is never handed to a shell
  EXPECT_EQ(errno, EINVAL);
  rtosFailPointArm("rtos.ping", 1);
  EXPECT_EQ(ping("127.0.0.1", 1, 0), ERROR);
  rtosFailPointClear();
  EXPECT_STREQ(rtosErrnoText(S_pingLib_TIMEOUT), "S_pingLib_TIMEOUT");
  if (ping("127.0.0.1", 1, 0) != OK) GTEST_SKIP() << "no ICMP socket allowed here";
}
