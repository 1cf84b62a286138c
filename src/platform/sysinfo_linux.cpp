/*
 * Gives the Linux answers to the sysinfo questions: a fixed OS name, an architecture chosen at
 * compile time, program names passed through unchanged, an extension test on the last path part
 * and exact path comparison.
 */
#include "platform/sysinfo.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/text.h"

namespace qelm::platform {

std::string_view OSName() { return "linux"; }

std::string_view ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string ExecutableName(std::string_view base) { return std::string(base); }

bool IsExecutableName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return false;
  size_t dot = name.find_last_of('.');
  // A leading dot makes a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return true;
  // Only the last dot counts: "x.tar.AppImage" passes, while "qelm.EXE" and "qelm.sh" do not.
  return AsciiLower(name.substr(dot)) == ".appimage";
}

bool SamePath(std::string_view a, std::string_view b) { return a == b; }

std::string UserLocalDataDir() {
  // A relative or empty XDG_DATA_HOME is ignored, and HOME is used instead.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') return x;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home) + "/.local/share";
  return "";
}

}  // namespace qelm::platform
