// The dock page in Debian's Chromium against the real handler over fake
// plugins.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/support.h"

namespace {

// Runs the separate script that drives the dock page against qelm_dock_testd. This test passes
// only if that script exits with 0 and its output contains "PASS all".
TEST(DockPage, PollsDrawsAndPostsInChromium) {
  std::string shots = qelm::testing::SourceDir() + "/testing/artifacts";
  (void)qelm::platform::MkdirAll(shots);
  qelm::testing::Process browser;
  ASSERT_TRUE(browser.Start({"node", qelm::testing::SourceDir() + "/testing/peers/dock_browser.js",
                             qelm::testing::BinaryDir() + "/src/dock/qelm_dock_testd", shots},
                            {{"NODE_PATH", qelm::testing::SourceDir() + "/testing/node_modules"}}));
  // Waits up to 150 seconds, and attaches the script's full output to each failing expectation.
  int code = browser.Wait(std::chrono::seconds(150));
  EXPECT_EQ(code, 0) << browser.Output();
  EXPECT_NE(browser.Output().find("PASS all"), std::string::npos) << browser.Output();
}

}  // namespace
