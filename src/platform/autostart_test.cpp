/*
 * Exercises the autostart entry through SyncAutostart against a temporary config home, and through
 * ApplyAutostart against an XDGAutostartStore rooted at a temporary folder. The tests check the
 * entry's header, its quoted Exec line and its 0644 mode. They also check that blank paths fail
 * and leave an existing entry untouched, how AutostartExec escapes paths, and that each failure
 * message begins with the step that failed.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::platform {
namespace {

TEST(AutostartTest, EnableWritesTheQuotedPathAndDisableRemovesIt) {
  qelm::testing::TempDir home;
  home.SetConfigHome();
  std::string entry = home / "autostart/QELM.desktop";

  // Nothing there yet, folder missing too: disabling succeeds.
  ASSERT_TRUE(SyncAutostart(false));
  ASSERT_TRUE(SyncAutostart(true));
  auto text = ReadFile(entry);
  ASSERT_TRUE(text) << text.error().Message();
  std::string exe = ExecutablePath().value();
  EXPECT_NE(text->find("\nExec=\"" + exe + "\"\n"), std::string::npos) << *text;
  // rfind from position 0 can only match at the start, so this checks that the entry begins with
  // exactly this header.
  EXPECT_EQ(text->rfind("[Desktop Entry]\nType=Application\nName=QELM\n", 0), 0u) << *text;
  EXPECT_EQ(FileMode(entry).value(), 0644u);

  // An entry written before (an older path) is replaced.
  ASSERT_TRUE(WriteFile(entry, "[Desktop Entry]\nExec=/old/qelm\n"));
  ASSERT_TRUE(SyncAutostart(true));
  EXPECT_NE(ReadFile(entry).value().find("Exec=\"" + exe + "\""), std::string::npos);

  ASSERT_TRUE(SyncAutostart(false));
  EXPECT_FALSE(Exists(entry).value());
  // Disabling an entry that is already gone still succeeds.
  EXPECT_TRUE(SyncAutostart(false));
}

TEST(AutostartTest, BlankPathFailsAndLeavesTheEntry) {
  qelm::testing::TempDir dir;
  XDGAutostartStore store(dir.Path());
  ASSERT_TRUE(ApplyAutostart(store, true, "/opt/qelm/qelm"));
  std::string before = ReadFile(dir / "QELM.desktop").value();
  // Paths made only of whitespace count as empty, just as the empty string does.
  for (std::string blank : {"", "   ", "\t \n"}) {
    auto s = ApplyAutostart(store, true, blank);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "empty executable path");
  }
  EXPECT_EQ(ReadFile(dir / "QELM.desktop").value(), before);
}

TEST(AutostartTest, ExecQuotesWhatTheSessionWouldOtherwiseRead) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/opt/qelm/qelm", "\"/opt/qelm/qelm\""},
      {"/home/a b/qelm", "\"/home/a b/qelm\""},
      {"/x/100%/q", "\"/x/100%%/q\""},
      {"/x/$HOME/`id`/q", "\"/x/\\\\$HOME/\\\\`id\\\\`/q\""},
      {"/x/\"q\"", "\"/x/\\\\\"q\\\\\"\""},
      {"/x/a\\b", "\"/x/a\\\\\\\\b\""},
      // A line break must not start a new key of the entry.
      {"/x/a\nHidden=true", "\"/x/a\\nHidden=true\""},
  };
  // Each expected value is the path in double quotes with %, $, backquote, quote and backslash
  // escaped, and then every backslash doubled once more; a line break becomes the two characters
  // backslash and n. So a path with one backslash between a and b gets four.
  for (const auto& c : cases) EXPECT_EQ(AutostartExec(c.path), c.exec) << c.path;
}

TEST(AutostartTest, FailuresNameTheStep) {
  qelm::testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "file", "x"));
  XDGAutostartStore store(dir / "file/autostart");
  auto s = ApplyAutostart(store, true, "/opt/qelm");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("open autostart folder: ", 0), 0u) << s.error().Message();

  // A folder where the entry should be cannot be removed as an entry.
  XDGAutostartStore other(dir.Path());
  // A non-empty folder named QELM.desktop stands where the entry goes, so removing it as an entry
  // must fail.
  ASSERT_TRUE(MkdirAll(dir / "QELM.desktop/inner"));
  s = ApplyAutostart(other, false, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("delete autostart value: ", 0), 0u) << s.error().Message();
}

}  // namespace
}  // namespace qelm::platform
