/*
 * Checks that without DISPLAY both copy calls fail with their own error kinds. Under an Xvfb
 * display it checks that a file URI and Unicode text come back from the X clipboard unchanged.
 */
#include "platform/clipboard.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/xvfb_test_support.h"
#include "testing/support.h"

namespace qelm::platform {
namespace {

TEST(Clipboard, WithoutDisplayNothingCanBeCopied) {
  ::unsetenv("DISPLAY");
  // Files and text share one check, so clearing DISPLAY takes both away.
  EXPECT_FALSE(ClipboardCapabilities().files);
  auto file = CopyFileToClipboard("/tmp/x");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Is(kFileClipboardUnsupported));
  EXPECT_EQ(file.error().Message(), "file clipboard is not supported");
  auto text = CopyTextToClipboard("x");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(kClipboardUnavailable));
}

TEST(Clipboard, FileAndTextReachTheXClipboard) {
  testing::Xvfb x;
  std::string why;
  if (!testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed: the X clipboard cannot be tested";
  ASSERT_TRUE(x.Start(why)) << why;
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  ASSERT_TRUE(ClipboardCapabilities().files);

  qelm::testing::TempDir dir;
  std::string path = dir / "логи 100%.txt";
  ASSERT_TRUE(WriteFile(path, "x"));
  ASSERT_TRUE(CopyFileToClipboard(path)) << "xclip failed";
  std::string got = testing::ClipboardOnceItIs(FileURI(path) + "\r\n", "text/uri-list");
  EXPECT_EQ(got, FileURI(path) + "\r\n");
  // The space becomes %20 and the percent sign %25, while the bytes of the Cyrillic name are
  // percent-encoded too.
  EXPECT_NE(got.find("%20100%25.txt"), std::string::npos) << got;

  ASSERT_TRUE(CopyTextToClipboard("строка \"два\"\n"));
  EXPECT_EQ(testing::ClipboardOnceItIs("строка \"два\"\n", ""), "строка \"два\"\n");
}

}  // namespace
}  // namespace qelm::platform
