// Volumes, file calls, pipes, settings.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/rtos/rtos.h"
#include "platform/rtos/tests/test_env.h"

namespace {

using rtos_test::deviceDir;

TEST(RtosVolumes, PathsAreConfinedToTheirVolume) {
  struct Case {
    const char* path;
    const char* expect;  // host path relative to the device folder, or null for refused
  };
  const Case cases[] = {
      {"cfg:/CAN.xml", "volumes/cfg/CAN.xml"},
      {"cfg:CAN.xml", "volumes/cfg/CAN.xml"},
      {"cfg:", "volumes/cfg"},
      {"c:/vrkt/upload/scrutineering.xml", "volumes/c/vrkt/upload/scrutineering.xml"},
      {"meas2://a/./b//c", "volumes/meas2/a/b/c"},
      {"usb_meas:\\dir\\f.dat", "volumes/usb_meas/dir/f.dat"},
      {"meas:/..", nullptr},
      {"cfg:../device.conf", nullptr},
      {"cfg:/a/../../x", nullptr},
      {"c:\\..\\x", nullptr},
      {"meas:/a/..", nullptr},
      {"/romfs/Vexil/NUVIK.gapp", "volumes/romfs/Vexil/NUVIK.gapp"},
      {"/romfs", "volumes/romfs"},
      {"/romfs/../x", nullptr},
  };
  for (const Case& c : cases) {
    char out[PATH_MAX];
    errno = 0;
    int r = rtosResolvePath(c.path, out, sizeof out);
    if (c.expect) {
      ASSERT_EQ(r, 0) << c.path;
      EXPECT_EQ(std::string(out), deviceDir() + "/" + c.expect) << c.path;
    } else {
      EXPECT_EQ(r, -1) << c.path;
      EXPECT_EQ(errno, S_ioLib_PATH_OUTSIDE_VOLUME) << c.path;
    }
  }
  // Unknown prefixes and plain paths are host paths.
  char out[PATH_MAX];
  ASSERT_EQ(rtosResolvePath("/tmp/x:y", out, sizeof out), 0);
  EXPECT_STREQ(out, "/tmp/x:y");
  ASSERT_EQ(rtosResolvePath("zz:/a", out, sizeof out), 0);
  EXPECT_STREQ(out, "zz:/a");
  // The resolved path cannot fit in 8 bytes; it must be refused, not cut, since a shortened path
  // could name another file.
  char tiny[8];
  EXPECT_EQ(rtosResolvePath("cfg:/CAN.xml", tiny, sizeof tiny), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(RtosFiles, CallsWorkOnVolumesAndIoctl) {
  ASSERT_EQ(rtosMkdir("meas:/d", 0755), 0);
  FILE* f = rtosFopen("meas:/d/a.txt", "w");
  ASSERT_NE(f, nullptr);
  fputs("hello", f);
  fclose(f);
  struct stat st;
  // Written without the slash after the colon, the path must reach the same file.
  ASSERT_EQ(rtosStat("meas:d/a.txt", &st), 0);
  EXPECT_EQ(st.st_size, 5);
  ASSERT_EQ(rtosRename("meas:/d/a.txt", "meas:/d/b.txt"), 0);
  int fd = rtosOpen("meas:/d/b.txt", O_RDWR);
  ASSERT_GE(fd, 0);
  // The ioctl stores the size through this pointer, so the variable must have the width it writes;
  // -1 shows if nothing was stored.
  long long size = -1;
  EXPECT_EQ(rtosIoctl(fd, FIOFSTATGETBYFD, (intptr_t)&size), 0);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(rtosIoctl(fd, FIOSYNC, 0), 0);
  // Removes the file by its open descriptor. The name is gone at once, but the descriptor stays
  // open and still has to be closed.
  EXPECT_EQ(rtosIoctl(fd, FIOUNLINK, 0), 0);
  EXPECT_NE(rtosStat("meas:/d/b.txt", &st), 0);
  EXPECT_EQ(rtosClose(fd), 0);
  DIR* d = rtosOpendir("meas:/d");
  ASSERT_NE(d, nullptr);
  closedir(d);
  // created with mode 0, as device code does, the file can still be opened again
  int c = rtosOpen("meas:/d/zero.dat", O_CREAT | O_WRONLY, 0);
  ASSERT_GE(c, 0);
  close(c);
  c = rtosOpen("meas:/d/zero.dat", O_RDWR);
  // A host file with no permission bits could not be reopened by an ordinary user, so the layer
  // must not pass mode 0 on as it stands.
  EXPECT_GE(c, 0);
  close(c);
  EXPECT_EQ(rtosUnlink("meas:/../x"), -1);
  EXPECT_EQ(errno, S_ioLib_PATH_OUTSIDE_VOLUME);
  EXPECT_EQ(rtosOpen("/tyCo/0", O_WRONLY), -1);  // no serial opener installed
  EXPECT_EQ(errno, ENODEV);
}

TEST(RtosFiles, RomfsIsReadOnly) {
  char host[PATH_MAX];
  ASSERT_EQ(rtosResolvePath("/romfs/Vexil", host, sizeof host), 0);
  // The content is laid down with host commands, because the calls under test refuse to write to
  // this volume.
  ASSERT_EQ(system(("mkdir -p " + std::string(host) + " && echo model > " + host + "/m.gapp").c_str()), 0);
  FILE* f = rtosFopen("/romfs/Vexil/m.gapp", "r");
  ASSERT_NE(f, nullptr);
  fclose(f);
  int fd = rtosOpen("/romfs/Vexil/m.gapp", O_RDONLY);
  EXPECT_GE(fd, 0);
  close(fd);
  // Each entry returns true if its call was refused. They cover opening for writing, creating,
  // making a folder, removing, and renaming in either direction.
  struct Write {
    const char* what;
    std::function<bool()> refused;
  } writes[] = {
      {"fopen w", [] { return rtosFopen("/romfs/Vexil/m.gapp", "w") == nullptr; }},
      {"fopen r+", [] { return rtosFopen("/romfs/Vexil/m.gapp", "r+") == nullptr; }},
      {"open rdwr", [] { return rtosOpen("/romfs/Vexil/m.gapp", O_RDWR) < 0; }},
      {"open creat", [] { return rtosOpen("/romfs/new", O_RDONLY | O_CREAT, 0644) < 0; }},
      {"mkdir", [] { return rtosMkdir("/romfs/d", 0755) < 0; }},
      {"unlink", [] { return rtosUnlink("/romfs/Vexil/m.gapp") < 0; }},
      {"rename out", [] { return rtosRename("/romfs/Vexil/m.gapp", "c:/m.gapp") < 0; }},
      {"rename in", [] { return rtosRename("c:/x", "/romfs/x") < 0; }},
  };
  for (const Write& w : writes) {
    // Cleared for each entry, so the EROFS of the one before cannot pass for this one.
    errno = 0;
    EXPECT_TRUE(w.refused()) << w.what;
    EXPECT_EQ(errno, EROFS) << w.what;
  }
  struct stat st;
  EXPECT_EQ(rtosStat("/romfs/Vexil/m.gapp", &st), 0);
  // "model" and the line feed that echo adds: the refused calls neither cut nor removed the file.
  EXPECT_EQ(st.st_size, 6);
  // a host path that only starts like the volume is a host path
  ASSERT_EQ(rtosResolvePath("/romfsx/a", host, sizeof host), 0);
  EXPECT_STREQ(host, "/romfsx/a");
}

TEST(RtosPipe, NonBlockingReadsAndStdoutRedirection) {
  // The process id keeps parallel runs from meeting in one pipe name.
  const std::string name = "/pipe/Test_" + std::to_string(getpid());
  ASSERT_EQ(pipeDevCreate(name.c_str(), 16, 64), OK);
  EXPECT_EQ(pipeDevCreate(name.c_str(), 16, 64), ERROR);
  EXPECT_EQ(errno, S_iosLib_DUPLICATE_DEVICE_NAME);
  // Opened for reading and writing, one descriptor serves both ends. O_NONBLOCK makes an empty
  // pipe report EAGAIN instead of holding up the test.
  int fd = rtosOpen(name.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  char buf[256];
  errno = 0;
  EXPECT_EQ(read(fd, buf, sizeof buf), -1);  // empty: no blocking, no end-of-file
  EXPECT_EQ(errno, EAGAIN);

  // The whole process's standard output into the pipe, then back.
  fflush(stdout);
  // The copy keeps the real standard output reachable while descriptor 1 points at the pipe.
  int saved = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
  printf("captured %d\n", 42);
  // Must come before the switch back: text still in the stdio buffer would otherwise go to the
  // real output and the pipe would stay empty.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // One byte is kept free for the terminator set below.
  ssize_t n = read(fd, buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  buf[n] = 0;
  EXPECT_STREQ(buf, "captured 42\n");

  // Flushing drops what is unread; FIONREAD tells what is there.
  ASSERT_EQ(write(fd, "stale", 5), 5);
  int ready = -1;
  EXPECT_EQ(rtosIoctl(fd, FIONREAD, (intptr_t)&ready), 0);
  EXPECT_EQ(ready, 5);
  // On a pipe this request discards data, unlike on a file, where it writes data out.
  EXPECT_EQ(rtosIoctl(fd, FIOFLUSH, 0), 0);
  EXPECT_EQ(read(fd, buf, sizeof buf), -1);

  // A separate writer descriptor reaches the same pipe.
  int w = rtosOpen(name.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "xy", 2), 2);
  EXPECT_EQ(read(fd, buf, sizeof buf), 2);
  close(w);
  close(fd);
  EXPECT_EQ(pipeDevDelete(name.c_str(), false), OK);
  // The name went with the first deletion, so the second finds no device.
  EXPECT_EQ(pipeDevDelete(name.c_str(), false), ERROR);
  EXPECT_EQ(errno, S_iosLib_DEVICE_NOT_FOUND);
}

// Runs fn with stderr going to a file and returns what it wrote.
template <class F>
std::string captureStderr(F fn) {
  // The redirection is done on descriptor 2, not on the stderr stream, so output that bypasses
  // stdio is caught as well. fn must not leave by an exception, or descriptor 2 would stay
  // redirected.
  std::string path = deviceDir() + "/stderr.txt";
  fflush(stderr);
  int saved = dup(2);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  // Descriptor 2 now keeps the file open by itself.
  close(fd);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream in(path);
  // The extra parentheses stop the compiler from reading this as a function declaration.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The stream is flushed and closed on return, so a reload straight after
// it reads the full text; the tests call rtosSettingsReload() for the new text to count.
void writeConf(const std::string& text) {
  std::ofstream conf(deviceDir() + "/device.conf");
  conf << text;
}

// One device.conf text per case: what the reader makes of comments, blanks, quotes and
// '#' inside values.
TEST(RtosSettings, ReaderTable) {
  // A '#' opens a comment only as the first visible character of a line. The first '=' splits key
  // from value, so "k = a = b" gives "a = b", and quotes are dropped only as a pair around the
  // whole value. A later line wins: an empty value unsets what came before, while a line with a
  // control character is ignored and the earlier value stays.
  struct Case {
    const char* conf;
    const char* key;
    const char* expect;  // null: the key is not set
    const char* stderrHas;  // null: nothing reported
  } cases[] = {
      {"# a comment\nk = 1\n", "k", "1", nullptr},
      {"   # an indented comment = 2\n", "# an indented comment", nullptr, nullptr},
      {"#k = 3\n", "k", nullptr, nullptr},
      {"k = #0815\n", "k", "#0815", nullptr},
      {"k=#0815\n", "k", "#0815", nullptr},
      {"k = 7   # no comment at the end of a line\n", "k", "7   # no comment at the end of a line", nullptr},
      {"k = a#b\n", "k", "a#b", nullptr},
      {"  k  =   node a  \n", "k", "node a", nullptr},
      {"\t k\t=\tv\t\r\n", "k", "v", nullptr},
      {"k = \"  padded # text \"\n", "k", "  padded # text ", nullptr},
      {"k = \"\"\n", "k", nullptr, "device.conf:1: k has no value: its default is used"},
      {"k = say \"hi\"\n", "k", "say \"hi\"", nullptr},
      {"k = \"half\n", "k", "\"half", nullptr},
      {"k = a = b\n", "k", "a = b", nullptr},
      {"k =\n", "k", nullptr, "device.conf:1: k has no value: its default is used"},
      {"k = 1\nk =   \n", "k", nullptr, "device.conf:2: k has no value: its default is used"},
      {"k = a\x01" "b\n", "k", nullptr, "device.conf:1: the value of k holds the control character 0x01: the line is ignored"},
      {"k = 1\nk = 2\x7f\n", "k", "1", "device.conf:2: the value of k holds the control character 0x7F: the line is ignored"},
      {"k\x02 = 1\n", "k\x02", nullptr, "device.conf:1: the key k? holds the control character 0x02: the line is ignored"},
      {"# a comment with \x01 in it\nk = 1\n", "k", "1", nullptr},
      {"\n   \n\t\nk = 1\n", "k", "1", nullptr},
      {"k = 1\nk = 2\n", "k", "2", nullptr},
      {"broken line\nk = 1\n", "k", "1", "device.conf:1: not a 'key = value' line, ignored: 'broken line'"},
      {" = 5\n", "", nullptr, "device.conf:1: no key, ignored"},
      {"k = 1", "k", "1", nullptr},  // no line feed at the end
  };
  // A variable of this name in the caller's environment would override every case that reads k.
  unsetenv("WOX_K");
  for (const Case& c : cases) {
    writeConf(c.conf);
    std::string err = captureStderr([] { rtosSettingsReload(); });
    SCOPED_TRACE(c.conf);
    // With a null default, a key that is not set can be told from one that has a value.
    const char* got = rtosSetting(c.key, nullptr);
    if (c.expect) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.expect);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    // Cases without an expected report must stay silent, so a stray message fails them too.
    if (c.stderrHas)
      EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
  }
  // an over-long line is skipped whole and reported; the next line is read
  writeConf("k = " + std::string(2000, 'x') + "\nj = 2\n");
  std::string err = captureStderr([] { rtosSettingsReload(); });
  EXPECT_EQ(rtosSetting("k", nullptr), nullptr);
  // The reader must pick up again exactly at the next line; otherwise the rest of the long line
  // would be read as a setting.
  EXPECT_STREQ(rtosSetting("j", nullptr), "2");
  EXPECT_NE(err.find("device.conf:1: line longer than"), std::string::npos) << err;
  // an empty environment variable counts as not set: the file's value holds
  setenv("WOX_J", "", 1);
  EXPECT_STREQ(rtosSetting("j", nullptr), "2");
  unsetenv("WOX_J");
}

TEST(RtosSettings, EnvironmentOverridesAndNumbers) {
  writeConf("kernel.pid = 9\nhex = 0x10\nnotnum = 12abc\nover.ridden = file\n");
  // The variable's name is the key in upper case with dots turned into underscores: over.ridden
  // becomes WOX_OVER_RIDDEN.
  setenv("WOX_OVER_RIDDEN", "env", 1);
  rtosSettingsReload();
  EXPECT_STREQ(rtosSetting("missing", "dflt"), "dflt");
  EXPECT_EQ(rtosSettingInt("hex", 0), 16);
  // The number must fill the whole value: "12abc" gives the default 5, not 12.
  EXPECT_EQ(rtosSettingInt("notnum", 5), 5);
  EXPECT_STREQ(rtosSetting("over.ridden", "x"), "env");
  // Set after the reload and seen at once, so the environment is looked up at the time of reading,
  // not at loading.
  setenv("WOX_KERNEL_PID", "11", 1);
  EXPECT_EQ(rtosSettingInt("kernel.pid", 0), 11);
  unsetenv("WOX_KERNEL_PID");
  unsetenv("WOX_OVER_RIDDEN");
  EXPECT_EQ(std::string(rtosDeviceDir()), deviceDir());
}

// Checked reads never bend a value: they refuse it with one line naming key, value and
// what is allowed, and give the default.
TEST(RtosSettings, UnusableValuesAreRefusedWithALine) {
  writeConf("r.neg = -5\nr.text = yes\nr.big = 20000\nr.ok = 0x20\nw.bad = fast\nw.ok = manual\n");
  rtosSettingsReload();
  long v = 0;
  std::string err = captureStderr([&] {
    // -5 lies below 1 and gives the default 10, not the nearest limit.
    EXPECT_EQ(rtosSettingRange("t", "r.neg", 10, 1, 100), 10);
    // This form also tells the caller, by returning false, that v holds the default.
    EXPECT_FALSE(rtosSettingRangeOk("t", "r.text", 0, 0, 1, &v));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(rtosSettingRange("t", "r.big", 10, 1, 10000), 10);
    // Hexadecimal text is accepted: 0x20 is 32.
    EXPECT_EQ(rtosSettingRange("t", "r.ok", 10, 1, 100), 32);
    // A key that is not set is no mistake and must leave no line in the report.
    EXPECT_EQ(rtosSettingRange("t", "r.unset", 10, 1, 100), 10);
    // The list ends with a null pointer, and the result is an index into it: "manual" is 1.
    static const char* const words[] = {"real", "manual", nullptr};
    EXPECT_EQ(rtosSettingWord("t", "w.bad", 0, words), 0);
    EXPECT_EQ(rtosSettingWord("t", "w.ok", 0, words), 1);
    EXPECT_EQ(rtosSettingRange("t", "r.neg", 10, 1, 100), 10);  // reported once
  });
  // The whole text is compared, so it also proves that the accepted and unset keys reported
  // nothing and that the second refusal of r.neg stayed quiet.
  EXPECT_EQ(err,
            "t: setting r.neg refused (allowed 1 to 100): '-5'; the default 10 is used\n"
            "t: setting r.text refused (allowed 0 to 1): 'yes'; the default 0 is used\n"
            "t: setting r.big refused (allowed 1 to 10000): '20000'; the default 10 is used\n"
            "t: setting w.bad refused (one of 'real', 'manual'): 'fast'; the default 'real' is used\n");
}

}  // namespace

namespace {

// WOX_FAILPOINTS is read at first use: checked in a fresh copy of this test program.
TEST(RtosFailPoints, ArmedFromTheEnvironment) {
  // This test runs twice: the parent takes the lower half, and the copy it starts finds this
  // variable and takes only the checks in this branch.
  if (getenv("WOX_RTOS_FP_CHILD")) {
    EXPECT_TRUE(rtosFailPoint("a.b"));
    EXPECT_TRUE(rtosFailPoint("a.b"));
    EXPECT_FALSE(rtosFailPoint("a.b"));  // ":2" hits only
    for (int i = 0; i < 5; i++) EXPECT_TRUE(rtosFailPoint("syscall.2752"));  // no count: every hit
    EXPECT_FALSE(rtosFailPoint("bad"));    // "bad:x" is ignored
    EXPECT_FALSE(rtosFailPoint("other"));
    EXPECT_FALSE(rtosFailPoint("c.d"));  // "c.d:1@2": two passing hits, then one failing
    EXPECT_FALSE(rtosFailPoint("c.d"));
    EXPECT_TRUE(rtosFailPoint("c.d"));
    EXPECT_FALSE(rtosFailPoint("c.d"));
    errno = 0;
    // Here "rtos.sem:1" acts through a real creation call, not through a direct query of the fail
    // point.
    EXPECT_EQ(semBCreate(0, 0), SEM_ID_NULL);
    EXPECT_EQ(errno, S_memLib_NOT_ENOUGH_MEMORY);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    setenv("WOX_RTOS_FP_CHILD", "1", 1);
    setenv("WOX_FAILPOINTS", " a.b:2, syscall.2752,bad:x,rtos.sem:1,c.d:1@2", 1);
    // Starts this same program with only this test selected; the environment set above passes
    // through the exec.
    execl("/proc/self/exe", "child", "--gtest_filter=RtosFailPoints.ArmedFromTheEnvironment", (char*)nullptr);
    // Reached only if the exec failed. _exit skips static destructors, among them the one of
    // g_env, which could delete the device folder the parent is still using.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by a signal has no exit status to compare, so that case is caught first.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
