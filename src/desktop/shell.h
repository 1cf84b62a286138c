#pragma once
// Small pieces of the process shell around the window: the single-instance
// identity, the framework's log adapter and the before-close question.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "desktop/window.h"

namespace qelm::desktop {

// "vimrok-dev.qelm-app"; for the update smoke tests (smokeEnv exactly "1"
// and a data folder under ".../native-update-smoke/profile/") a name of its
// own from the data folder's digest, so test profiles never meet the
// user's running copy. root is the resolved data folder, when it resolved.
std::string singleInstanceID(std::string_view smokeEnv, const std::optional<std::string>& root);

// The window framework's log lines, carried into the process log with the
// attribute src=gtk. Fatal also sets fatal=true and ends the process with
// exit code 1.
struct frameworkLogger {
  static void Print(std::string_view message);
  static void Trace(std::string_view message);
  static void Debug(std::string_view message);
  static void Info(std::string_view message);
  static void Warning(std::string_view message);
  static void Error(std::string_view message);
  [[noreturn]] static void Fatal(std::string_view message);
};

// The question asked when the application is to quit with unsaved changes;
// true keeps it running ("No", a dismissed dialog or a failed one).
bool askKeepOpen(Window& window);

}  // namespace qelm::desktop
