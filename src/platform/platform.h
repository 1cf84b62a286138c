#pragma once
// The one place that touches the operating system. Declared here, built for
// Linux in platform_linux.cpp; a Windows build supplies the same functions.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace qelm::platform {

// Error kind of a path that does not exist (ReadFile, Stat...).
inline constexpr std::string_view kNotExist = "platform.not_exist";

// The user's roaming configuration folder: $XDG_CONFIG_HOME, else ~/.config.
Result<std::string> UserConfigDir();
// The per-user runtime folder for sockets and locks: $XDG_RUNTIME_DIR, else a
// private folder under the temporary folder.
Result<std::string> UserRuntimeDir();
// The absolute path of the running program.
Result<std::string> ExecutablePath();

// Joins path parts with the platform's separator.
std::string Join(std::string_view a, std::string_view b);
template <class... More>
std::string Join(std::string_view a, std::string_view b, More&&... more) {
  return Join(Join(a, b), std::forward<More>(more)...);
}

// True when the path exists; false when it does not; an error for anything
// else (a permission problem on a parent, say).
Result<bool> Exists(const std::string& path);
Result<bool> IsDir(const std::string& path);
// Creates the folder and its missing parents with mode.
Status MkdirAll(const std::string& path, unsigned mode = 0755);
Result<std::string> ReadFile(const std::string& path);
// Writes in place (create or truncate) with mode for a new file; an existing
// file is also brought to mode.
Status WriteFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// Writes a temporary file in the same folder, syncs it, renames it over path
// and syncs the folder, so a crash leaves either the old or the new content.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);
// The same with a test seam: fault is asked at "write" (half the data
// written) and at "rename" (the temporary file complete); an error it
// returns ends the write there, as a full disk or a failed rename would.
using WriteFault = std::function<Status(std::string_view step)>;
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, const WriteFault& fault);
// WriteFileAtomic of the settings-file JSON form (two-space indent, final
// newline). Use mode 0600 for files that hold secrets.
Status WriteJSONFile(const std::string& path, const ordered_json& v, unsigned mode = 0644);
Status WriteJSONFile(const std::string& path, const json& v, unsigned mode = 0644);
Status Remove(const std::string& path);  // a missing path is success
Status RemoveAll(const std::string& path);
Status Rename(const std::string& from, const std::string& to);
// File permission bits, for tests and checks.
Result<unsigned> FileMode(const std::string& path);

}  // namespace qelm::platform
