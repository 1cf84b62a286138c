/*
 * Checks the logging entry point and the support operations against temporary data folders. It
 * covers the first log line from SetupLogging, the support header's shape, the file placed on a
 * real X clipboard under Xvfb, and each clipboard fallback using stub functions. Tests that depend
 * on DISPLAY set or unset it, and the logger's own file is read back to see which failures were
 * warned about.
 */
#include "applog/logops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "buildinfo/buildinfo.h"
#include "platform/clipboard.h"
#include "platform/platform.h"
#include "platform/xvfb_test_support.h"
#include "testing/support.h"

namespace qelm::applog {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kFileCopied = "Файл с логами скопирован. Вставьте его (Ctrl+V) в чат Telegram или в письмо.";
constexpr const char* kTextCopied = "Логи скопированы текстом. Вставьте их (Ctrl+V) в сообщение.";

TEST(LogOps, SetupLoggingStartsTheLogInTheDataFolder) {
  qelm::testing::TempDir dir;
  CloseFn close = SetupLogging(dir.Path());
  Info("line");
  close();
  auto text = platform::ReadFile(dir / "logs/qelm.log");
  ASSERT_TRUE(text);
  // The trailing space shows that the version is written unquoted and ends there, before the next
  // field.
  EXPECT_THAT(*text, HasSubstr("msg=\"QELM запущен\" version=" + buildinfo::GetBuildInfo().version + " "));
  SetupLogging("")();  // an unresolved data folder logs nowhere and closes fine
}

TEST(LogOps, HeaderNamesTheBuild) {
  auto b = buildinfo::GetBuildInfo();
  // The commit may be empty ([0-9a-f]*), and the os part is fixed to linux.
  std::regex re("QELM " + b.version + R"( \(commit [0-9a-f]*\), linux/\w+, собрано \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(SupportHeader(), re)) << SupportHeader();
}

TEST(LogOps, CopyLogsPutsTheFileOnTheXClipboard) {
  platform::testing::Xvfb x;
  std::string why;
  if (!platform::testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed: the X clipboard cannot be tested";
  ASSERT_TRUE(x.Start(why)) << why;
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  qelm::testing::TempDir dir;
  ASSERT_TRUE(platform::MkdirAll(dir / "logs"));
  ASSERT_TRUE(platform::WriteFile(dir / "logs/qelm.log", "time=x level=INFO msg=hello token=abc\n"));

  auto msg = CopyLogs(dir.Path());
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(*msg, kFileCopied);
  std::string file = dir / "logs/qelm-logs.txt";
  // A file reaches the X clipboard as a text/uri-list entry: the file URI followed by CRLF.
  EXPECT_EQ(platform::testing::ClipboardOnceItIs(platform::FileURI(file) + "\r\n", "text/uri-list"),
            platform::FileURI(file) + "\r\n");
  auto text = platform::ReadFile(file);
  ASSERT_TRUE(text);
  // Only a 20-character prefix is compared, because the header's time can move on between the
  // write and this call.
  EXPECT_TRUE(text->starts_with(SupportHeader().substr(0, 20)));
  // The token attribute comes back hidden, so Collect redacts what it gathers.
  EXPECT_THAT(*text, HasSubstr("\n===== qelm.log =====\ntime=x level=INFO msg=hello token=[скрыто]\n"));
  EXPECT_EQ(platform::FileMode(file).value_or(0), 0600u) << "it holds chat lines and donor names";
}

TEST(LogOps, CopyLogsFallsBackToText) {
  qelm::testing::TempDir dir;
  auto close = SetupLogging(dir.Path());
  std::string copied;
  auto text = [&](std::string_view t) -> Status {
    copied = t;
    return {};
  };
  auto unsupported = [](const std::string&) -> Status {
    return Fail(qelm::Error(std::string(platform::kFileClipboardUnsupported), "file clipboard is not supported"));
  };
  auto busy = [](const std::string&) -> Status { return Fail("clipboard is busy"); };

  // File copying is unsupported here: the text fallback is used, with no warning.
  auto msg = CopyLogs(dir.Path(), {unsupported, text});
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(*msg, kTextCopied);
  EXPECT_EQ(copied, platform::ReadFile(dir / "logs/qelm-logs.txt").value_or(""));
  EXPECT_THAT(copied, HasSubstr("QELM запущен"));

  // A real file-copy failure still falls back to text and is warned about.
  msg = CopyLogs(dir.Path(), {busy, text});
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, kTextCopied);

  // A failed file copy with no text function gives the fixed unavailable message.
  msg = CopyLogs(dir.Path(), {busy, nullptr});
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Message(), "буфер обмена недоступен");

  auto failingText = [](std::string_view) -> Status { return Fail("no owner"); };
  // An error from the text function reaches the caller unchanged.
  msg = CopyLogs(dir.Path(), {unsupported, failingText});
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Message(), "no owner");
  close();

  // Only a real failure of the file copy is worth a warning.
  std::string log = platform::ReadFile(dir / "logs/qelm.log").value_or("");
  std::regex warn(R"(level=WARN msg="logs: copy file to clipboard" err="clipboard is busy")");
  auto n = std::distance(std::sregex_iterator(log.begin(), log.end(), warn), std::sregex_iterator());
  // Two warnings, from the two busy cases; the unsupported cases add none.
  EXPECT_EQ(n, 2) << log;
  EXPECT_THAT(log, Not(HasSubstr("not supported")));
}

TEST(LogOps, WithoutAnyClipboardTheFileStillGetsWritten) {
  ::unsetenv("DISPLAY");
  qelm::testing::TempDir dir;
  // With no text function and no display, copying fails, yet the file has already been written.
  auto msg = CopyLogs(dir.Path(), SystemClipboard(false));
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Message(), "буфер обмена недоступен");
  auto text = platform::ReadFile(dir / "logs/qelm-logs.txt");
  ASSERT_TRUE(text);
  // Nothing was logged in the fresh folder, so the support text ends with Collect's empty-log
  // line.
  EXPECT_TRUE(text->ends_with("\nЛоги пока пусты.\n"));
}

// Without a display there is no file clipboard and no helper program: the
// window's own clipboard call carries the text; without that either, the
// user reads the Russian message, not the platform's English one.
TEST(LogOps, TextGoesThroughTheWindowBeforeAnyHelperProgram) {
  ::unsetenv("DISPLAY");
  qelm::testing::TempDir dir;
  auto close = SetupLogging(dir.Path());
  std::string copied;
  auto window = [&](std::string_view t) -> Status {
    copied = t;
    return {};
  };
  auto msg = CopyLogs(dir.Path(), SystemClipboard(true, window));
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(*msg, kTextCopied);
  EXPECT_EQ(copied, platform::ReadFile(dir / "logs/qelm-logs.txt").value_or("?"));

  auto noPage = [](std::string_view) -> Status { return Fail("no page is open to ask"); };
  // noPage fails and is warned about, then the helper fails for lack of a display.
  // SystemClipboard(true) with no window function goes straight to the helper.
  for (const auto& clipboard : {SystemClipboard(true, noPage), SystemClipboard(true)}) {
    msg = CopyLogs(dir.Path(), clipboard);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(), "буфер обмена недоступен");
  }
  close();
  EXPECT_THAT(platform::ReadFile(dir / "logs/qelm.log").value_or(""),
              HasSubstr("msg=\"logs: copy text through the window\" err=\"no page is open to ask\""));
}

}  // namespace
}  // namespace qelm::applog
