// The viewers page and the page client in Debian's Chromium.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

// Runs the Node script overlay_browser.js against the built qelm_server_testd, with NODE_PATH set
// to the test modules. It waits up to 90 seconds for it to exit, and passes only on exit code 0
// plus the expected PASS line; otherwise it prints the script's output.
TEST(OverlayPages, ViewersPageFittingAndPreviewVolumeInChromium) {
  qelm::testing::Process browser;
  ASSERT_TRUE(browser.Start({"node", qelm::testing::SourceDir() + "/testing/peers/overlay_browser.js",
                             qelm::testing::BinaryDir() + "/src/server/qelm_server_testd"},
                            {{"NODE_PATH", qelm::testing::SourceDir() + "/testing/node_modules"}}));
  int code = browser.Wait(std::chrono::seconds(90));
  EXPECT_EQ(code, 0) << browser.Output();
  EXPECT_NE(browser.Output().find("PASS 7 зрителей"), std::string::npos) << browser.Output();
}

}  // namespace
