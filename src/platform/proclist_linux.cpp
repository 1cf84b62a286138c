#include "platform/proclist.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace qelm::platform {

namespace {

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The file name of /proc/<pid>/exe; empty when it cannot be read (another
// user's process, a kernel thread).
std::string ExeName(const std::string& dir) {
  char buf[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // A replaced executable reads as "/path/obs (deleted)".
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CommName(const std::string& dir) {
  std::ifstream in(dir + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A process that has ended but whose parent has not collected it yet still
// has its entry, with state Z (X while it goes).
bool Ended(const std::string& dir) {
  std::ifstream in(dir + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');  // the name in parentheses may hold anything
  if (close == std::string::npos || close + 2 >= stat.size()) return true;  // gone meanwhile
  char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

std::string ConfigDirOf(const std::string& dir) {
  std::ifstream in(dir + "/environ", std::ios::binary);
  std::string xdg, home;
  for (std::string var; std::getline(in, var, '\0');) {
    if (var.starts_with("XDG_CONFIG_HOME=")) xdg = var.substr(16);
    if (var.starts_with("HOME=")) home = var.substr(5);
  }
  if (!xdg.empty()) return xdg.starts_with('/') ? xdg : std::string();  // relative to a folder we do not know
  if (home.starts_with('/')) return home + (home.ends_with('/') ? ".config" : "/.config");
  return {};
}

}  // namespace

Result<std::vector<ProcessEntry>> ListProcesses() {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) return Failf("list processes: {}", std::strerror(errno));
  std::vector<ProcessEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Failf("list processes: {}", std::strerror(errno));
      break;
    }
    if (!AllDigits(e->d_name)) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    if (Ended(dir)) continue;
    std::string name = ExeName(dir);
    if (name.empty()) name = CommName(dir);
    if (name.empty()) continue;  // ended meanwhile
    out.push_back({static_cast<pid_t>(std::atoi(e->d_name)), std::move(name), ConfigDirOf(dir)});
  }
  return out;
}

}  // namespace qelm::platform
