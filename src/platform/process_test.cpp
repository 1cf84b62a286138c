/*
 * Tests the process helpers by running real programs (/bin/sh, /bin/sleep, /bin/true) and checking
 * their results. ChildProcess is checked for captured output, exit status and kill. StartDetached
 * is checked for a process whose end is seen although it is not this test's child, and
 * WaitProcessExit for an already collected pid. StartElevated is checked against the current
 * privilege, and the platform's executable naming rules are checked as well.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/sysinfo.h"
#include "testing/support.h"

namespace qelm::platform {
namespace {

using namespace std::chrono_literals;

// Reads the whole file at path into one string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ChildProcess, ReportsExitAndKill) {
  qelm::testing::TempDir tmp;
  // Both streams of the shell go into one log file, so the expected text also fixes their order,
  // and the log must be created with mode 0600.
  auto ok = ChildProcess::Start("/bin/sh", {"-c", "echo out; echo err >&2"}, {.outputPath = tmp / "log"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->Wait());
  EXPECT_EQ(Slurp(tmp / "log"), "out\nerr\n");
  EXPECT_EQ(std::filesystem::status(tmp / "log").permissions(), std::filesystem::perms(0600));

  auto bad = ChildProcess::Start("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Wait().error().Message(), "exit status 3");

  auto slow = ChildProcess::Start("/bin/sleep", {"30"});
  ASSERT_TRUE(slow);
  // After 100ms the 30-second sleeper is still running, so the wait yields false rather than an
  // error.
  EXPECT_EQ(*WaitProcessExit(slow->Pid(), 100ms), false);
  EXPECT_TRUE(slow->Kill());
  EXPECT_EQ(slow->Wait().error().Message(), "signal: killed");
  EXPECT_TRUE(slow->Kill());  // after its end: nothing to do

  // A missing executable fails at Start itself; there is no process to Wait on.
  EXPECT_FALSE(ChildProcess::Start(tmp / "missing", {}));
}

TEST(StartDetached, RunsOnItsOwnAndReportsStartErrors) {
  qelm::testing::TempDir tmp;
  auto pid = StartDetached("/bin/sh", {"-c", "sleep 0.2; echo done"}, {.outputPath = tmp / "log"});
  ASSERT_TRUE(pid) << pid.error().Message();
  // Not our child, yet its end is seen.
  EXPECT_EQ(*WaitProcessExit(*pid, 5s), true);
  EXPECT_EQ(Slurp(tmp / "log"), "done\n");
  auto missing = StartDetached(tmp / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);
}

TEST(WaitProcessExit, GoneProcessIsDoneAtOnce) {
  auto c = ChildProcess::Start("/bin/true", {});
  ASSERT_TRUE(c);
  pid_t pid = c->Pid();
  ASSERT_TRUE(c->Wait());
  // Wait has already collected the pid, so the wait returns true at once instead of running to its
  // 10s limit.
  EXPECT_EQ(*WaitProcessExit(pid, 10s), true);
}

TEST(StartElevated, OnlyWhenAlreadyPrivileged) {
  auto pid = StartElevated("/bin/true", {});
  if (RunsPrivileged()) {
    EXPECT_TRUE(pid);
  } else {
    ASSERT_FALSE(pid);
    EXPECT_TRUE(pid.error().Is(kElevationUnsupported));
  }
}

TEST(SysInfo, ExecutableNames) {
  EXPECT_EQ(OSName(), "linux");
  EXPECT_EQ(ExecutableName("qelm-updater"), "qelm-updater");
  // Names with no extension, a leading-dot name and .AppImage in any letter case count; other
  // extensions and a path ending in a slash do not.
  for (const char* ok : {"/opt/qelm/qelm", "/opt/QELM.AppImage", "/opt/qelm.appimage", "/opt/.qelm"})
    EXPECT_TRUE(IsExecutableName(ok)) << ok;
  for (const char* bad : {"/opt/qelm.sh", "/opt/qelm.bat", "/opt/qelm.EXE", "/opt/"})
    EXPECT_FALSE(IsExecutableName(bad)) << bad;
}

}  // namespace
}  // namespace qelm::platform
