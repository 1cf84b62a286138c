/*
 * Replaces xdg-open with a script on PATH that records its argument count and arguments. The test
 * then checks that OpenFolder passes one absolute argument, that the child gets reaped, that only
 * allowed schemes open, and that a missing xdg-open is an error.
 */
#include "platform/open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::platform {
namespace {

// Children of every thread of this process, zombies included.
std::string ChildrenOfThisProcess() {
  // Each thread's children file lists the pids of that thread's children, so an empty result means
  // nothing is left unreaped.
  std::string all;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (auto c = ReadFile(task.path().string() + "/children")) all += *c;
  }
  return all;
}

TEST(Open, StartsXdgOpenWithOneArgumentAndReapsIt) {
  qelm::testing::TempDir dir;
  std::string out = dir / "args";
  // Written whole and then renamed: the test must never read it half done.
  ASSERT_TRUE(WriteFile(dir / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + out + ".part' && mv '" + out + ".part' '" + out +
                            "'\n",
                        0755));
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir.Path() + ":" + oldPath).c_str(), 1);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);

  // With the current folder set above, the relative name resolves inside dir and arrives as a
  // single argument despite its space.
  ASSERT_TRUE(OpenFolder("logs dir"));
  for (int i = 0; i < 200 && !ReadFile(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadFile(out).value_or(""), "1\n" + (dir / "logs dir") + "\n");
  for (int i = 0; i < 200 && !ChildrenOfThisProcess().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ChildrenOfThisProcess(), "") << "xdg-open was left as a zombie";

  EXPECT_TRUE(OpenURL("https://example.invalid/a?b=c"));
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "--help", "smb://host/share"}) {
    EXPECT_FALSE(OpenURL(bad)) << bad;
  }

  ::setenv("PATH", dir.Path().c_str(), 1);
  ASSERT_TRUE(Remove(dir / "xdg-open"));
  EXPECT_FALSE(OpenFolder(dir.Path())) << "a missing xdg-open is an error";
  ::setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace qelm::platform
