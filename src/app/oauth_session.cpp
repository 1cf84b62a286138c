/*
 * Serializes the sign-in reply types to ordered JSON, lists the scopes each Twitch account asks
 * for, and mirrors the one pending sign-in session in a file under the config folder. A session is
 * written when a sign-in starts, read back after a restart, compared with the state the browser
 * returns through oauthSessionMatches, and cleared once it is used or expires. restartBusPlugins
 * stops the selected chat-bus plugins before it starts them again, and gatewayBase normalizes the
 * gateway address.
 */
#include "app/oauth_session.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "app/feature.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "core/window_kinds.h"
#include "platform/platform.h"

namespace qelm::app {

// ordered_json keeps the members in the order written, so the front end receives kind before
// redirectUri.
void to_json(ordered_json& j, const OAuthPending& p) { j = ordered_json{{"kind", p.kind}, {"redirectUri", p.redirectUri}}; }

void to_json(ordered_json& j, const OAuthResult& r) {
  j = ordered_json{{"kind", r.kind}, {"ok", r.ok}, {"login", r.login}, {"error", r.error}};
}

void to_json(ordered_json& j, const AuthStatus& s) {
  j = ordered_json{
      {"gatewayConnected", s.gatewayConnected}, {"botIsModerator", s.botIsModerator}, {"needsRelogin", s.needsRelogin}};
}

const std::vector<std::string>& TwitchUserScopes() {
  // Built once, on the first call, and returned by reference; the order is the order used in the
  // scope parameter.
  static const std::vector<std::string> scopes = {
      "channel:bot",     "user:read:chat",           "user:write:chat",          "chat:read",
      "chat:edit",       "moderator:manage:announcements", "moderator:manage:chat_messages",
      "moderator:read:chatters", "channel:read:redemptions", "channel:manage:redemptions"};
  return scopes;
}

const std::vector<std::string>& TwitchBotScopes() {
  static const std::vector<std::string> scopes = {
      "user:bot",  "user:read:chat", "user:write:chat", "user:manage:whispers", "chat:read", "chat:edit",
      "moderator:manage:announcements", "moderator:manage:chat_messages", "moderator:read:chatters",
      "moderator:read:followers", "moderation:read"};
  return scopes;
}

std::string oauthPendingPath(const std::string& configDir) {
  return platform::Join(configDir, kOAuthPendingFile);
}

Status writeOAuthPendingFile(const std::string& configDir, const std::optional<oauthSession>& s) {
  // When there is nothing to write, the result is an empty Status, which means success.
  if (!s || configDir.empty()) return {};
  // The expiry text is whole UTC seconds: a start at 14:05:09.750 plus ten minutes is written as
  // 14:15:09Z.
  ordered_json j{{"kind", s->kind}, {"state", s->state}, {"expiresAt", FormatDBTime(s->expiresAt)}};
  // The state lets whoever holds it finish a sign-in: owner-only, and never
  // half-written.
  return platform::WriteFileAtomic(oauthPendingPath(configDir), EncodeJSON(j), 0600);
}

std::optional<oauthSession> readOAuthPendingFile(const std::string& configDir, Time now) {
  if (configDir.empty()) return std::nullopt;
  auto text = platform::ReadFile(oauthPendingPath(configDir));
  if (!text) return std::nullopt;
  auto j = ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  JSONReader r(*j);
  auto expires = ParseRFC3339(r.Str("expiresAt"));
  // An expiry that cannot be parsed leaves no time to compare, so the file gives no session.
  if (!expires) return std::nullopt;
  oauthSession s{r.Str("kind"), r.Str("state"), *expires};
  // A damaged file is no sign-in in progress.
  if (!r.Ok()) return std::nullopt;
  // Strict >: a file whose expiry equals now is still returned, while oauthSessionMatches uses >=
  // and refuses a match at that same instant.
  if (now > s.expiresAt || s.state.empty()) return std::nullopt;
  return s;
}

void clearOAuthPendingFile(const std::string& configDir) {
  if (configDir.empty()) return;
  (void)platform::Remove(oauthPendingPath(configDir));
}

bool oauthSessionMatches(const std::optional<oauthSession>& s, std::string_view state, Time now) {
  // Lengths are compared first because CRYPTO_memcmp needs equal lengths; only the comparison of
  // the contents takes constant time.
  if (!s || now >= s->expiresAt || s->state.size() != state.size()) return false;
  return CRYPTO_memcmp(s->state.data(), state.data(), state.size()) == 0;
}

void restartBusPlugins(core::Manager& manager, const std::vector<std::string>& enabled,
                       const std::function<void(const Error& err)>& report) {
  auto listed = [&](const std::string& name) { return std::find(enabled.begin(), enabled.end(), name) != enabled.end(); };
  std::vector<BusPlugin> holders = BusPlugins();
  std::vector<std::string> selected;
  // Services are visited in the manager's order, and only those named in BusPlugins count.
  for (const auto& s : manager.GetServices()) {
    auto p = std::find_if(holders.begin(), holders.end(), [&](const BusPlugin& b) { return b.name == s.Name; });
    if (p == holders.end()) continue;
    // A stopped plugin is skipped unless it is registered startWhenEnabled and its name is
    // enabled; for example, chat enabled but stopped after a failed start is picked up.
    if (!s.Running && !(p->startWhenEnabled && listed(s.Name))) continue;
    selected.push_back(s.Name);
    // Running plugins stop in this first loop, so none starts until every selected one has
    // stopped.
    if (s.Running) (void)manager.Stop(s.Name);
  }
  for (const auto& name : selected) {
    // A failed start is reported and the loop goes on to the next name; with no report callback
    // the failure is dropped.
    if (auto st = manager.Start(name); !st && report)
      report(PluginStartError(name, st.error()));
  }
}

// Blanks are trimmed first and then slashes, so "x/ " becomes "x".
std::string gatewayBase(std::string_view url) { return std::string(TrimTrailing(TrimSpace(url), '/')); }

}  // namespace qelm::app
