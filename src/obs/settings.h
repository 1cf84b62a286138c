#pragma once
// OBS Studio's own settings files on this computer: its WebSocket server's
// settings (switched on with a generated password) and its list of custom
// browser docks. OBS reads both only when it starts and writes its docks
// back when it exits, so callers change them only while Running() is false.
// Nothing is cached: every call reads the files anew.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qelm::obs {

namespace kind {
// "obs: settings folder not found": OBS was never run (or installed) here.
inline constexpr std::string_view kSettingsFolderNotFound = "obs.settings_folder_not_found";
}  // namespace kind

Error SettingsFolderNotFoundError();

// OBS's folder: "obs-studio" in the user's configuration folder.
Result<std::string> SettingsDir();
// plugin_config/obs-websocket/config.json inside it.
Result<std::string> WebSocketSettingsPath();

// What OBS's WebSocket settings file says. Found is false (and the rest
// empty) when the file does not exist.
struct LocalServer {
  bool Found = false;
  bool Enabled = false;
  int Port = 0;
  bool AuthRequired = false;
  std::string Password;
  bool operator==(const LocalServer&) const = default;
};

Result<LocalServer> ReadLocalServer();
// Switches the server on (port 4455 and authentication unless the file
// says otherwise; a password is generated when authentication is on and
// none is set). Every other key of the file stays.
Result<LocalServer> EnableLocalServer();

// A generated server password: 16 characters without look-alikes.
std::string GeneratePassword();
inline constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";

// One custom browser dock of OBS.
struct Dock {
  std::string Title;
  std::string URL;
  std::string UUID;
  bool operator==(const Dock&) const = default;
};

// 32 lower-case hex digits from 16 random bytes.
std::string NewDockID();

// The docks of OBS's user settings file (user.ini, else global.ini).
Result<std::vector<Dock>> ListDocks();

struct AddDocksResult {
  int Added = 0;
  int Updated = 0;
  std::string Path;  // the settings file
};
// Adds each dock, or brings the dock with the same address up to date
// (keeping its identity). The file is rewritten only when something
// changed, keeping its byte order mark, line endings and every other line.
// A dock with an empty UUID gets a new one.
Result<AddDocksResult> AddDocks(const std::vector<Dock>& docks);

// True when both URLs name the same dock page: the query and fragment (the
// dock key) do not count, nor localhost against 127.0.0.1, letter case or
// trailing slashes.
bool SameDockAddress(std::string_view a, std::string_view b);

// Whether OBS Studio runs on this computer.
Result<bool> Running();
// Whether an executable name is OBS's.
bool IsOBSProcessName(std::string_view name);

}  // namespace qelm::obs
