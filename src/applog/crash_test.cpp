/*
 * Runs the crash child program in a fresh temporary folder, once for each way of failing. For each
 * run it checks the exit code, the report in crash.log and on standard error, and that qelm.log
 * holds the line written before the fault. Two more tests check the crash file outside the crash
 * cases. A clean exit must leave crash.log empty, and Setup in this process must keep a crash.log
 * of exactly 1 MiB but empty one a byte larger.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "applog/log.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::applog {
namespace {

using ::testing::HasSubstr;

TEST(Crash, AFailingProcessLeavesItsReportInCrashLog) {
  struct Case {
    const char* how;
    // The expected status is 128 plus the signal number, e.g. 134 for SIGABRT (6). An uncaught
    // exception, even on another thread, ends in abort through std::terminate.
    int code;
    std::vector<std::string> report;
  } cases[] = {
      {"throw", 128 + SIGABRT, {"uncaught exception std::runtime_error: сломалось при запуске"}},
      {"thread-throw", 128 + SIGABRT, {"uncaught exception std::logic_error: worker failed"}},
      {"abort", 128 + SIGABRT, {"fatal signal 6 SIGABRT"}},
      {"segv", 128 + SIGSEGV, {"fatal signal 11 SIGSEGV"}},
      // A stack overflow leaves no stack for the report but the spare one
      // each thread gets: on each kind of thread the program starts (its
      // own threads, with and without a stop token, task group work, a
      // WebSocket client's I/O thread, a server worker).
      {"thread-overflow", 128 + SIGSEGV, {"fatal signal 11 SIGSEGV (invalid memory access) at address"}},
      {"stop-thread-overflow", 128 + SIGSEGV, {"fatal signal 11 SIGSEGV (invalid memory access) at address"}},
      {"task-overflow", 128 + SIGSEGV, {"fatal signal 11 SIGSEGV (invalid memory access) at address"}},
      {"websocket-overflow", 128 + SIGSEGV, {"fatal signal 11 SIGSEGV (invalid memory access) at address"}},
      {"server-overflow", 128 + SIGSEGV, {"fatal signal 11 SIGSEGV (invalid memory access) at address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    qelm::testing::TempDir dir;
    qelm::testing::Process child;
    ASSERT_TRUE(child.Start({QELM_CRASH_CHILD, dir.Path(), c.how}));
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)), c.code) << child.Output();
    auto crash = platform::ReadFile(dir / "crash.log");
    ASSERT_TRUE(crash) << "no crash.log";
    EXPECT_THAT(*crash, HasSubstr("===== QELM crash "));
    for (const auto& line : c.report) {
      EXPECT_THAT(*crash, HasSubstr(line));
      EXPECT_THAT(child.Output(), HasSubstr(line)) << "the report goes to stderr too";
    }
    EXPECT_THAT(*crash, HasSubstr("\nstack:\n"));
    EXPECT_GT(std::count(crash->begin(), crash->end(), '\n'), 4) << *crash;
    // Exactly ten '=' signs are expected, so a second report appended for the same fault fails the
    // check.
    EXPECT_EQ(std::count(crash->begin(), crash->end(), '='), 10) << "one report only:\n" << *crash;
    // The ordinary log must still hold the Info line the child wrote before failing.
    EXPECT_THAT(platform::ReadFile(dir / "qelm.log").value_or(""), HasSubstr("before the fault"));
  }
}

TEST(Crash, CleanExitLeavesNoReport) {
  qelm::testing::TempDir dir;
  qelm::testing::Process child;
  ASSERT_TRUE(child.Start({QELM_CRASH_CHILD, dir.Path(), "exit"}));
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
  // value_or("?") tells a missing file from an empty one: Setup creates crash.log, and a clean
  // exit must leave it present but empty.
  EXPECT_EQ(platform::ReadFile(dir / "crash.log").value_or("?"), "");
}

TEST(Crash, CrashLogIsEmptiedAtStartOnlyAboveOneMebibyte) {
  // The two sizes straddle the limit: 1048576 bytes are kept as they are, while 1048577 are
  // emptied to 0, as the expectation below shows.
  for (size_t size : {size_t{1048576}, size_t{1048577}}) {
    qelm::testing::TempDir dir;
    ASSERT_TRUE(platform::WriteFile(dir / "crash.log", std::string(size, 'c')));
    auto close = applog::Setup(dir.Path(), "1.0.0");
    ASSERT_TRUE(close);
    (*close)();
    EXPECT_EQ(std::filesystem::file_size(dir / "crash.log"), size == 1048576 ? size : 0u) << size;
  }
}

}  // namespace
}  // namespace qelm::applog
