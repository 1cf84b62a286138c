#pragma once
// The OBS operations the application offers the streamer: the connection
// card (settings, test), the scene list and switch, "Добавить в OBS" for an
// overlay page, and switching OBS's WebSocket server on. Each operation
// opens its own connection and closes it again; nothing is retried.
// Texts returned here are the streamer's (Russian).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "obs/client.h"
#include "obs/settings.h"

namespace qelm::obs {

namespace kind {
// The local OBS has its WebSocket server switched off.
inline constexpr std::string_view kServerOff = "obs.server_off";
// The OBS that answered has no browser source to put a page into.
inline constexpr std::string_view kNoBrowserSource = "obs.no_browser_source";
// OBS names no scene being edited.
inline constexpr std::string_view kNoScene = "obs.no_scene";
// Every numbered name of a new source is taken.
inline constexpr std::string_view kNoFreeName = "obs.no_free_name";
}  // namespace kind

// The connection card's view: the stored connection plus what OBS's own
// settings file says (the local fields are ignored when saving).
struct OBSSettings {
  std::string Host;
  int Port = 0;
  std::string Password;
  bool LocalFound = false;
  bool LocalEnabled = false;
  int LocalPort = 0;
  bool LocalHasPassword = false;
  bool operator==(const OBSSettings&) const = default;
};
void to_json(ordered_json& j, const OBSSettings& s);
// The form's fields as the front end sends them; a field of the wrong type
// is an error of r.
void ReadJSON(const JSONReader& r, OBSSettings& s);

struct OBSAddResult {
  std::string Scene;
  std::string Source;
  std::string Action;  // "created", "updated", "linked" or "server-off"
  std::string Message;
};
void to_json(ordered_json& j, const OBSAddResult& r);

// One overlay page to put into OBS (its size after the streamer's override).
struct OverlayPage {
  std::string Label;
  std::string URL;
  int Width = 0;
  int Height = 0;
};

struct LinkOptions {
  Timings timings;
  // The whole of connecting: handshake, identification, GetVersion.
  std::chrono::milliseconds dialLimit{6000};
};

// The host counts as this computer: blank, 127.0.0.1, ::1, localhost.
bool IsLoopbackHost(std::string_view host);

// Opens a connection for the stored (or form) values: for a loopback host a
// missing port and password come from OBS's own settings. Errors are the
// streamer's texts (server off, not responding, wrong password, other).
Result<std::unique_ptr<Client>> DialConfigured(const config::OBSConfig& conn, const LinkOptions& opt = {});

OBSSettings SettingsView(const config::OBSConfig& stored);
// The values to store: trimmed host, a port within 0..65535.
Result<config::OBSConfig> SettingsToStore(const OBSSettings& in);

// "Подключено: OBS …, obs-websocket …."
Result<std::string> TestConnection(const OBSSettings& form, const LinkOptions& opt = {});
// Scene names, the top of OBS's scene list first.
Result<std::vector<std::string>> ListScenes(const config::OBSConfig& conn, const LinkOptions& opt = {});
Status SwitchScene(const config::OBSConfig& conn, const std::string& scene, const LinkOptions& opt = {});
// Puts the page into the scene being edited; a switched-off local server is
// an answer ("server-off"), not an error.
Result<OBSAddResult> AddOverlay(const config::OBSConfig& conn, const OverlayPage& page, const LinkOptions& opt = {});

// Switches the local server on in OBS's settings while OBS is closed.
// running tells whether OBS runs (Running() unless a test says otherwise).
Result<std::string> EnableWebSocket(const std::function<Result<bool>()>& running = Running);

// Putting a browser source into the scene being edited.
struct BrowserSourceResult {
  std::string Scene;
  std::string Source;
  std::string Action;  // "created", "updated" or "linked"
};
Result<BrowserSourceResult> AddBrowserSource(Client& c, const std::string& name, const std::string& url, int width,
                                             int height);

// What the streamer is told when OBS refused a request: what went wrong
// and what to do, in Russian, with obs-websocket's status code.
std::string RequestFailureText(const RequestError& e);
// The text of a failed request or of its connection dropping: the Russian
// text of a refusal, a request that OBS left unanswered or a connection OBS
// closed; anything else (a broken answer) keeps its own text.
std::string CallFailureText(const Error& err);

// Lower-cased, trimmed, localhost as 127.0.0.1 before the port, no
// trailing slashes: how two browser-source URLs are compared.
std::string NormalizeURL(std::string_view url);

}  // namespace qelm::obs
