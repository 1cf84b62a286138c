/*
 * Checks ListProcesses against this test binary and a sleeping child, including that a killed
 * child is dropped while it is still uncollected.
 */
#include "platform/proclist.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process.h"

namespace qelm::platform {
namespace {

TEST(ListProcesses, FindsThisProcessAndAChildByExecutableName) {
  auto child = ChildProcess::Start("/bin/sleep", {"30"});
  ASSERT_TRUE(child) << child.error().Message();
  auto list = ListProcesses();
  ASSERT_TRUE(list) << list.error().Message();
  auto find = [&](pid_t pid) {
    return std::find_if(list->begin(), list->end(), [&](const ProcessEntry& p) { return p.Pid == pid; });
  };
  auto self = find(::getpid());
  ASSERT_NE(self, list->end());
  EXPECT_EQ(self->Name, "qelm_platform_tests");  // the full name, past the kernel's 15 characters
  auto sleeper = find(child->Pid());
  ASSERT_NE(sleeper, list->end());
  EXPECT_EQ(sleeper->Name, "sleep");
  // Non-empty only when the sleeper's environment holds an absolute XDG_CONFIG_HOME or HOME.
  EXPECT_FALSE(sleeper->ConfigDir.empty());

  // Killed but not collected yet: it has ended, and is not listed.
  ASSERT_TRUE(child->Kill());
  siginfo_t info{};
  // WNOWAIT waits for the child's end but leaves it uncollected, so /proc still holds its entry,
  // in state Z, when the list is taken.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->Pid()), &info, WEXITED | WNOWAIT), 0);
  list = ListProcesses();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(find(child->Pid()), list->end());
  (void)child->Wait();
}

}  // namespace
}  // namespace qelm::platform
