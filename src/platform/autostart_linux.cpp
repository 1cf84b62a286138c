/*
 * Writes and removes XDG autostart desktop entries. XDGAutostartStore turns an entry name into a
 * path and writes or deletes that file. ApplyAutostart checks the executable path and quotes it
 * through AutostartExec, and SyncAutostart runs the same steps for the executable that is running
 * now.
 */
#include "platform/autostart.h"

#include <filesystem>

#include <fmt/format.h>

#include "platform/platform.h"

namespace qelm::platform {

Result<std::string> XDGAutostartStore::EntryPath(const std::string& name) const {
  std::string dir = dir_;
  // With no folder given, the configuration folder is looked up again at each call.
  if (dir.empty()) {
    auto cfg = UserConfigDir();
    if (!cfg) return Fail(cfg.error());
    dir = Join(*cfg, "autostart");
  }
  return Join(dir, name + ".desktop");
}

Status XDGAutostartStore::Set(const std::string& name, const std::string& value) {
  auto path = EntryPath(name);
  if (!path) return FailWrap("open autostart folder", path.error());
  auto dir = std::filesystem::path(*path).parent_path().string();
  if (auto s = MkdirAll(dir, 0755); !s) return FailWrap("open autostart folder", s.error());
  std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n", name,
      value);
  // The atomic write replaces an entry of the same name as a whole.
  if (auto s = WriteFileAtomic(*path, entry, 0644); !s) return FailWrap("set autostart value", s.error());
  return {};
}

Status XDGAutostartStore::Delete(const std::string& name) {
  auto path = EntryPath(name);
  if (!path) return FailWrap("open autostart folder", path.error());
  if (auto s = Remove(*path); !s) return FailWrap("delete autostart value", s.error());
  return {};
}

// Two passes. For example /opt/a"b becomes "/opt/a\"b" after the first and "/opt/a\\"b" after the
// second, and 5%x ends up as 5%%x.
std::string AutostartExec(std::string_view path) {
  // Inside double quotes the entry format wants ", `, $ and \ escaped with a
  // backslash; the value as a whole then escapes backslashes and control
  // characters once more, and a lone % is a field code.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Status ApplyAutostart(RunStore& store, bool enabled, const std::string& executablePath) {
  std::string name(kAutostartName);
  if (!enabled) return store.Delete(name);
  // A path that is empty or only whitespace is refused before anything is written.
  if (executablePath.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return Fail("empty executable path");
  return store.Set(name, AutostartExec(executablePath));
}

Status SyncAutostart(bool enabled) {
  XDGAutostartStore store;
  // Disabling needs no executable path, so the lookup is skipped.
  if (!enabled) return ApplyAutostart(store, false, "");
  auto exe = ExecutablePath();
  if (!exe) return Fail(exe.error());  // already "executable path: ..."
  return ApplyAutostart(store, true, *exe);
}

}  // namespace qelm::platform
