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
// config.json is not a JSON object.
inline constexpr std::string_view kDamagedSettings = "obs.damaged_settings";
}  // namespace kind

Error SettingsFolderNotFoundError();

// OBS's folder: "obs-studio" in the user's configuration folder.
Result<std::string> SettingsDir();
// plugin_config/obs-websocket/config.json inside it: where OBS 30 and
// newer keep the WebSocket server's settings.
Result<std::string> WebSocketSettingsPath();
// global.ini inside it: OBS 28 and 29 keep the same settings there, in the
// section [OBSWebSocket].
Result<std::string> GlobalSettingsPath();

// What OBS's WebSocket settings say. Found is false (and the rest empty)
// when neither layout holds them; File is the file they were read from.
struct LocalServer {
  bool Found = false;
  bool Enabled = false;
  int Port = 0;
  bool AuthRequired = false;
  std::string Password;
  std::string File;
  bool operator==(const LocalServer&) const = default;
};

// config.json when it exists, else the [OBSWebSocket] section of
// global.ini. A damaged config.json is an error: the newer OBS that wrote
// it would not read the older layout either.
Result<LocalServer> ReadLocalServer();
// Switches the server on (port 4455 and authentication unless the settings
// say otherwise; a password is generated when authentication is on and none
// is set) in every layout this OBS may read: config.json when it exists,
// the [OBSWebSocket] section when it exists, and with neither, config.json
// plus the section of an existing global.ini. Both get the same values.
// Every other key, line and section stays.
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
