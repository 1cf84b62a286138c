/*
 * Implements the clipboard with xclip. A session counts as having a clipboard only when DISPLAY is
 * non-empty and an executable xclip is found on PATH, and then both text and files are offered.
 * Each copy pipes its data into one xclip run and waits up to five seconds for it.
 */
#include "platform/clipboard.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/percent.h"
#include "platform/process.h"

namespace qelm::platform {

namespace {

constexpr auto kXclipLimit = std::chrono::seconds(5);

bool HaveDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

bool OnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry stands for the current folder, so "/usr/bin::/bin" also tries ./xclip.
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// xclip reads the data, then leaves a child of its own behind that serves
// the selection until another program takes it; the first process exits
// once that child is in place.
Status RunXclip(std::string_view target, std::string_view data) {
  auto pid = StartChild({"xclip", "-selection", "clipboard", "-t", std::string(target), "-i"}, data);
  if (!pid) return Fail(pid.error());
  // A timeout kills and reaps the first xclip and is reported with the xclip prefix; a non-zero
  // exit code is reported on its own.
  auto code = WaitChild(*pid, kXclipLimit);
  if (!code) return FailWrap("xclip", code.error());
  if (*code != 0) return Failf("xclip exited with code {}", *code);
  return {};
}

}  // namespace

ClipboardSupport ClipboardCapabilities() {
  bool ok = HaveDisplay() && OnPath("xclip");
  return {ok, ok};
}

Status CopyTextToClipboard(std::string_view text) {
  if (!ClipboardCapabilities().text) return Fail(Error(std::string(kClipboardUnavailable), "clipboard is not available"));
  return RunXclip("UTF8_STRING", text);
}

Status CopyFileToClipboard(const std::string& path) {
  if (!ClipboardCapabilities().files) {
    return Fail(Error(std::string(kFileClipboardUnsupported), "file clipboard is not supported"));
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Failf("copy file to clipboard {}: {}", path, ec.message());
  return RunXclip("text/uri-list", FileURI(abs.lexically_normal().string()) + "\r\n");
}

std::string FileURI(std::string_view absolutePath) {
  return "file://" + PercentEncode(absolutePath, "-._~/");
}

}  // namespace qelm::platform
