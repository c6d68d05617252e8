// The socket registry of the XCP transport: ten sockets at most, closing only what it
// recorded.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "modules/xcp/xcp.h"

TEST(XcpSocket, TenSocketsAtMostAndOnlyRecordedOnesAreClosed) {
  EXPECT_EQ(xcpSocket_close(12345), -1);  // nothing recorded yet
  EXPECT_EQ(errno, 9);
  std::vector<int> fds;
  for (int i = 0; i < 10; i++) {
    int fd = xcpSocket_get(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  EXPECT_EQ(xcpSocket_get(AF_INET, SOCK_DGRAM, 0), -1);
  int other = socket(AF_INET, SOCK_DGRAM, 0);
  errno = 0;
  EXPECT_EQ(xcpSocket_close(other), -1);
  EXPECT_EQ(errno, 9);
  close(other);
  EXPECT_EQ(xcpSocket_close(fds[3]), 0);
  EXPECT_EQ(xcpSocket_close(fds[3]), -1);  // forgotten with its close
  int again = xcpSocket_get(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(again, 0);
  EXPECT_EQ(xcpSocket_isShutdown(), 0);
}
