/*
 * Hands folders and allowed addresses to xdg-open as its only argument and leaves the child to a
 * background reaper, so neither call waits for the program.
 */
#include "platform/open.h"

#include <filesystem>

#include "platform/process.h"

namespace qelm::platform {

namespace {

Status Open(const std::string& target) {
  auto pid = StartChild({"xdg-open", target});
  if (!pid) return Fail(pid.error());
  ReapInBackground(*pid);
  return {};
}

bool HasPrefixNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Status OpenFolder(const std::string& path) {
  std::error_code ec;
  // An absolute path never starts with "-", so it cannot pass for an option.
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Failf("open folder {}: {}", path, ec.message());
  return Open(abs.string());
}

Status OpenURL(const std::string& url) {
  // The scheme check also keeps text such as "--help" from reaching xdg-open as an option.
  if (!HasPrefixNoCase(url, "http://") && !HasPrefixNoCase(url, "https://") && !HasPrefixNoCase(url, "mailto:")) {
    return Failf("open url: unsupported address {}", Quote(url));
  }
  return Open(url);
}

}  // namespace qelm::platform
