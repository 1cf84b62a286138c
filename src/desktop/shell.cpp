/*
 * Picks the single-instance ID, sends GTK log lines to the app log tagged with "src", and asks
 * before closing with unsaved changes.
 */
#include "desktop/shell.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "applog/log.h"

namespace qelm::desktop {

// The smoke ID is used only when smokeEnv is exactly "1", root is given, and the slash-normalised
// root contains "/native-update-smoke/profile/". Its suffix is the first 8 SHA-256 bytes of the
// unnormalised root, written as 16 hex digits.
std::string singleInstanceID(std::string_view smokeEnv, const std::optional<std::string>& root) {
  std::string id = "vimrok-dev.qelm-app";
  if (smokeEnv != "1" || !root) return id;
  std::string slashed = *root;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.find("/native-update-smoke/profile/") == std::string::npos) return id;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(root->data()), root->size(), digest);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return id + "-smoke-" + hex;
}

namespace {
constexpr std::string_view kSource = "gtk";
}

void frameworkLogger::Print(std::string_view m) { applog::Info(m, {{"src", kSource}}); }
void frameworkLogger::Trace(std::string_view m) { applog::Debug(m, {{"src", kSource}}); }
void frameworkLogger::Debug(std::string_view m) { applog::Debug(m, {{"src", kSource}}); }
void frameworkLogger::Info(std::string_view m) { applog::Info(m, {{"src", kSource}}); }
void frameworkLogger::Warning(std::string_view m) { applog::Warn(m, {{"src", kSource}}); }
void frameworkLogger::Error(std::string_view m) { applog::Error(m, {{"src", kSource}}); }
// _exit ends the process immediately, without running atexit handlers or destructors.
void frameworkLogger::Fatal(std::string_view m) {
  applog::Error(m, {{"src", kSource}, {"fatal", true}});
  ::_exit(1);
}

// Returns true (keep the window open) unless the answer is "Yes". A dismissed dialog gives "No",
// and a failed call also counts as keep.
bool askKeepOpen(Window& window) {
  DialogOptions d;
  d.kind = DialogKind::Question;
  d.title = "Изменения не сохранены";
  d.message = "Сохранение ещё не завершено или возникла ошибка. Закрыть приложение и потерять изменения?";
  d.buttons = {"Yes", "No"};
  d.defaultButton = "No";
  d.cancelButton = "No";
  auto answer = window.MessageDialog(d);
  return !answer || *answer != "Yes";
}

}  // namespace qelm::desktop
