/*
 * Builds the user and bot identities from the app configuration and decides who sends chat. Logins
 * are trimmed and lowercased and IDs are trimmed, so later comparisons hold for pasted values.
 * SenderCandidates and PreferBotSender read the same sender name: "bot", "user", or blank/"auto".
 * The IRC writer prefers the bot whenever the bot has both a login and a token.
 */
#include "core/chat/identity.h"

#include "core/chat/text.h"
#include "twitch/client.h"

namespace qelm::chat {

// Only what BareToken leaves of the token is tested.
bool Identity::HasToken() const { return !twitch::BareToken(AccessToken).empty(); }

bool Identity::CanSend() const { return HasToken() && !Trim(UserID).empty(); }

std::pair<Identity, Identity> IdentitiesFromConfig(std::string_view userLogin, std::string_view userID,
                                                   std::string_view userToken, std::string_view botLogin,
                                                   std::string_view botID, std::string_view botToken) {
  // Tokens are kept exactly as given; only logins and IDs are normalised.
  return {Identity{TrimLower(userLogin), Trim(userID), std::string(userToken)},
          Identity{TrimLower(botLogin), Trim(botID), std::string(botToken)}};
}

std::pair<Identity, Identity> IdentitiesFromConfig(const config::AppConfig& cfg) {
  return IdentitiesFromConfig(cfg.TwitchUser, cfg.TwitchUserID, cfg.TwitchOAuth, cfg.TwitchBotUser,
                              cfg.TwitchBotUserID, cfg.TwitchBotOAuth);
}

bool PreferBotSender(std::string_view as, bool gatewayConfigured, bool botHasToken) {
  std::string name = TrimLower(as);
  if (name == "bot") return true;
  if (name == "user") return false;
  // Any other name, blank or unknown, prefers the bot when the gateway is configured or the bot
  // holds a token.
  return gatewayConfigured || botHasToken;
}

Result<std::vector<Identity>> SenderCandidates(std::string_view as, const Identity& user, bool gatewayConfigured,
                                               const Identity& bot) {
  std::string name = TrimLower(as);
  if (name.empty()) name = "auto";
  using List = std::vector<Identity>;
  if (name == "bot") {
    if (bot.HasToken()) return List{bot};
    if (gatewayConfigured) return List{};
    return Fail("bot account is not authorized to send chat");
  }
  if (name == "user") {
    if (user.HasToken()) return List{user};
    return Fail("user account is not authorized to send chat");
  }
  if (name == "auto") {
    if (bot.HasToken()) return List{bot};
    // When the gateway is configured, the user is skipped: "auto" with a user token and a gateway
    // gives the empty list below, not the user.
    if (user.HasToken() && !gatewayConfigured) return List{user};
    if (gatewayConfigured) return List{};
    return Fail("no authorized sender (anonymous cannot write)");
  }
  // The name is lowercased before it is quoted, so " Bot2" fails as Quote("bot2").
  return Fail("unknown sender " + Quote(name));
}

IrcWriter IrcWriterFromConfig(const config::AppConfig& cfg) {
  if (!Trim(cfg.TwitchBotUser).empty() && !twitch::BareToken(cfg.TwitchBotOAuth).empty()) {
    return {TrimLower(cfg.TwitchBotUser), twitch::BareToken(cfg.TwitchBotOAuth)};
  }
  if (!Trim(cfg.TwitchUser).empty() && !twitch::BareToken(cfg.TwitchOAuth).empty()) {
    return {TrimLower(cfg.TwitchUser), twitch::BareToken(cfg.TwitchOAuth)};
  }
  return {};
}

std::string IrcLogin(const config::AppConfig& cfg) { return IrcWriterFromConfig(cfg).Login; }

bool IrcCanSendAsBot(const config::AppConfig& cfg) {
  std::string login = IrcLogin(cfg);
  std::string bot = TrimLower(cfg.TwitchBotUser);
  // When no bot login is set, the IRC login is compared with a fixed default name instead.
  if (bot.empty()) bot = "qelmapp";
  return !login.empty() && login == bot;
}

}  // namespace qelm::chat
