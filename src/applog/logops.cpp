/*
 * Wraps the logger for process entry and for two support actions. SetupLogging turns a data root
 * into a running log and never returns an empty closer. LogsDir resolves and creates the logs
 * folder that OpenLogsFolder shows and that CopyLogs fills with qelm-logs.txt. CopyLogs tries the
 * file clipboard first and falls back to text through the copyText function that SystemClipboard
 * builds.
 */
#include "applog/logops.h"

#include <unistd.h>

#include <ctime>

#include "applog/rotator.h"
#include "buildinfo/buildinfo.h"
#include "platform/clipboard.h"
#include "platform/datadir.h"
#include "platform/open.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"

namespace qelm::applog {

namespace {

constexpr std::int64_t kSupportLimit = 1024 * 1024;
constexpr std::string_view kNoClipboard = "буфер обмена недоступен";

}  // namespace

CloseFn SetupLogging(std::string_view dataRoot) {
  // An empty root returns a do-nothing closer, so callers can always call the result.
  if (dataRoot.empty()) return [] {};
  // The log folder is the first thing made in a new data folder; the data
  // folder itself is private before anything lands in it.
  (void)platform::MakePrivateDir(std::string(dataRoot));
  auto close = Setup(platform::Join(dataRoot, "logs"), buildinfo::GetBuildInfo().version);
  // The logger is not set up at this point, so the reason is written straight to stderr.
  if (!close) {
    (void)WriteFD(STDERR_FILENO, "logs: " + close.error().Message() + "\n");
    return [] {};
  }
  return *close;
}

Result<std::string> LogsDir(std::string_view dataRoot) {
  if (dataRoot.empty()) return Fail("logs folder: data folder is not known");
  std::string dir = platform::Join(dataRoot, "logs");
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(st.error());
  return dir;
}

Status OpenLogsFolder(std::string_view dataRoot) {
  auto dir = LogsDir(dataRoot);
  if (!dir) return Fail(dir.error());
  return platform::OpenFolder(*dir);
}

LogClipboard SystemClipboard(bool withText, std::function<Status(std::string_view text)> windowCopy) {
  LogClipboard c{.copyFile = platform::CopyFileToClipboard, .copyText = nullptr};
  if (!withText) return c;
  c.copyText = [windowCopy = std::move(windowCopy)](std::string_view text) -> Status {
    if (windowCopy) {
      auto st = windowCopy(text);
      if (st) return st;
      // A failing window copy is logged, and the desktop helper is tried next.
      Warn("logs: copy text through the window", {{"err", st.error()}});
    }
    auto st = platform::CopyTextToClipboard(text);
    // Only the unavailable-clipboard error becomes the fixed message; any other helper error is
    // returned unchanged.
    if (!st && st.error().Is(platform::kClipboardUnavailable)) return Fail(std::string(kNoClipboard));
    return st;
  };
  return c;
}

std::string SupportHeader() {
  auto b = buildinfo::GetBuildInfo();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("QELM {} (commit {}), {}/{}, собрано {:04}-{:02}-{:02} {:02}:{:02}:{:02}", b.version, b.commit,
                     platform::OSName(), platform::ArchName(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

Result<std::string> CopyLogs(std::string_view dataRoot, const LogClipboard& clipboard) {
  auto dir = LogsDir(dataRoot);
  if (!dir) return Fail(dir.error());
  auto text = Collect(*dir, SupportHeader(), kSupportLimit);
  if (!text) return Fail(text.error());
  std::string file = platform::Join(*dir, "qelm-logs.txt");
  // The file is written with mode 0600 before any clipboard attempt, so it exists even when
  // copying fails.
  if (auto st = platform::WriteFile(file, *text, 0600); !st) return Fail(st.error());

  // A missing copyFile is treated like a clipboard that takes no files.
  Status copied = clipboard.copyFile ? clipboard.copyFile(file)
                                     : Status(Fail(qelm::Error(std::string(platform::kFileClipboardUnsupported),
                                                         "file clipboard is not supported")));
  if (copied) return std::string("Файл с логами скопирован. Вставьте его (Ctrl+V) в чат Telegram или в письмо.");
  // Only failures other than unsupported file copying are logged as warnings; both kinds go on to
  // the text fallback.
  if (!copied.error().Is(platform::kFileClipboardUnsupported)) {
    Warn("logs: copy file to clipboard", {{"err", copied.error()}});
  }
  if (!clipboard.copyText) return Fail(std::string(kNoClipboard));
  // The fallback copies the whole support text, the same bytes written to the file.
  if (auto st = clipboard.copyText(*text); !st) return Fail(st.error());
  return std::string("Логи скопированы текстом. Вставьте их (Ctrl+V) в сообщение.");
}

}  // namespace qelm::applog
