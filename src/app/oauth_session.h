#pragma once
// The one pending browser sign-in (Twitch streamer or bot, gateway,
// DonationAlerts) and its mirror in oauth-pending.json, which lets a sign-in
// the browser finishes after a restart still complete. The App keeps the
// session in memory; these are the value types and the file operations.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/manager.h"
#include "core/timefmt.h"

namespace qelm::app {

// How long a started sign-in waits for the browser.
inline constexpr std::chrono::minutes kOAuthSessionTTL{10};
inline constexpr std::string_view kOAuthPendingFile = "oauth-pending.json";

struct oauthSession {
  std::string kind;  // "user", "bot", "gateway" or "donationalerts"
  std::string state;
  Time expiresAt;
  bool operator==(const oauthSession&) const = default;
};

// What a start operation returns to the front end.
struct OAuthPending {
  std::string kind;
  std::string redirectUri;
};
void to_json(ordered_json& j, const OAuthPending& p);

// The outcome of one completion: the reply of "/oauth/complete" and the
// payload of "twitch:oauth".
struct OAuthResult {
  std::string kind;
  bool ok = false;
  std::string login;
  std::string error;
  bool operator==(const OAuthResult&) const = default;
};
void to_json(ordered_json& j, const OAuthResult& r);
inline void to_json(json& j, const OAuthResult& r) {
  ordered_json o;
  to_json(o, r);
  j = json(o);
}

struct AuthStatus {
  bool gatewayConnected = false;
  bool botIsModerator = false;
  bool needsRelogin = false;
};
void to_json(ordered_json& j, const AuthStatus& s);

// A completion with its HTTP status.
struct OAuthCompletion {
  OAuthResult result;
  int status = 0;
};

// Completes a sign-in of a kind another part of the program owns
// (DonationAlerts): access token, gateway token, state, login and expiry
// text as the browser sent them.
using OAuthCompleteFn = std::function<OAuthCompletion(const Context& ctx, const std::string& accessToken,
                                                      const std::string& gatewayToken, const std::string& state,
                                                      const std::string& login, const std::string& expiresIn)>;

// The scopes each Twitch account asks for, in the order sent.
const std::vector<std::string>& TwitchUserScopes();
const std::vector<std::string>& TwitchBotScopes();

std::string oauthPendingPath(const std::string& configDir);
// Writes kind, state and expiry (UTC, whole seconds) owner-only through a
// temporary file, so a crash never leaves half a file. Nothing for a missing
// session or a blank folder.
Status writeOAuthPendingFile(const std::string& configDir, const std::optional<oauthSession>& s);
// The file's session, or none when the file is missing, broken, expired at
// now, or has no state.
std::optional<oauthSession> readOAuthPendingFile(const std::string& configDir, Time now);
// Deletes the file; errors are ignored.
void clearOAuthPendingFile(const std::string& configDir);

// The session exists, has not expired at now, and its state equals the
// given one; the bytes are compared in constant time.
bool oauthSessionMatches(const std::optional<oauthSession>& s, std::string_view state, Time now);

// Restarts the plugins that hold the chat bus (BusPlugins), in registration
// order: each running one, and one registered startWhenEnabled when enabled
// though not running (a start-up that failed for want of a channel). All of them stop before the
// first starts again, so the bus begins a new run with the new connection
// mode. Each failed start goes to report (PluginStartError).
void restartBusPlugins(core::Manager& manager, const std::vector<std::string>& enabled,
                       const std::function<void(const Error& err)>& report);

// The gateway's base address: trimmed of blanks and of every trailing "/".
std::string gatewayBase(std::string_view url);

}  // namespace qelm::app
