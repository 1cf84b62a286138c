/*
 * Builds the list of font folders from fixed system paths plus folders derived from HOME,
 * XDG_DATA_HOME, WINDIR and LOCALAPPDATA.
 */
#include "platform/fontdirs.h"

#include <cstdlib>

#include "platform/platform.h"

namespace qelm::platform {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}
}  // namespace

std::vector<std::string> SystemFontDirs() {
  std::vector<std::string> dirs = {"/usr/share/fonts", "/usr/local/share/fonts"};
  std::string home = Env("HOME");
  std::string data = Env("XDG_DATA_HOME");
  // With XDG_DATA_HOME unset and HOME=/home/u this adds /home/u/.local/share/fonts; with both
  // unset, no user data folder is added.
  if (data.empty() && !home.empty()) data = Join(home, ".local", "share");
  if (!data.empty()) dirs.push_back(Join(data, "fonts"));
  if (!home.empty()) dirs.push_back(Join(home, ".fonts"));
  if (std::string win = Env("WINDIR"); !win.empty()) dirs.push_back(Join(win, "Fonts"));
  if (std::string local = Env("LOCALAPPDATA"); !local.empty()) dirs.push_back(Join(local, "Microsoft", "Windows", "Fonts"));
  return dirs;
}

}  // namespace qelm::platform
