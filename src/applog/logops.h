#pragma once
// The log at process entry and the two support operations on it. Each takes
// the data folder's root as resolved by the caller, so the application's
// bound operations are one-line calls:
//   auto close = applog::SetupLogging(paths ? paths->Root : "");   // main
//   applog::OpenLogsFolder(paths.Root);                               // OpenLogsFolder
//   applog::CopyLogs(paths.Root, applog::SystemClipboard(ctx != nullptr));  // CopyLogs
#include <functional>
#include <string>
#include <string_view>

#include "applog/log.h"
#include "core/error.h"

namespace qelm::applog {

// Starts the process log in <dataRoot>/logs with the running version. An
// empty root (the data folder did not resolve) logs nowhere. When the log
// cannot be set up, "logs: <reason>" goes to standard error and lines stay
// there. The result is never empty; call it when the process ends.
CloseFn SetupLogging(std::string_view dataRoot);

// <dataRoot>/logs, created (0755) when missing.
Result<std::string> LogsDir(std::string_view dataRoot);

// Shows the logs folder in the file manager; does not wait for it.
Status OpenLogsFolder(std::string_view dataRoot);

struct LogClipboard {
  // Puts a file on the clipboard; fails with platform::kFileClipboardUnsupported
  // where the clipboard takes no files.
  std::function<Status(const std::string& path)> copyFile;
  // Puts text on the clipboard through the window; empty while there is no
  // window.
  std::function<Status(std::string_view text)> copyText;
};
// The system clipboard for files and, when withText (a window is open), for
// the text fallback: through the window's own clipboard call first, then
// the desktop's helper program; with neither, "буфер обмена недоступен".
LogClipboard SystemClipboard(bool withText = true,
                             std::function<Status(std::string_view text)> windowCopy = nullptr);

// Writes the support text (a header line naming the build, then the newest
// 1 MiB of logs) to <logs>/qelm-logs.txt and puts that file on the
// clipboard, or else its text. Returns the message for the user.
Result<std::string> CopyLogs(std::string_view dataRoot, const LogClipboard& clipboard = SystemClipboard());

// "QELM <version> (commit <commit>), <os>/<arch>, собрано <local time>".
std::string SupportHeader();

}  // namespace qelm::applog
