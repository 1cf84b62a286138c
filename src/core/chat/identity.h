#pragma once
// The Twitch accounts that may act for the channel, and the rules that pick
// which of them writes to chat.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "core/error.h"

namespace qelm::chat {

// One Twitch account: login lower-cased and trimmed, id trimmed, the token
// exactly as stored (it may carry a prefix).
struct Identity {
  std::string Login;
  std::string UserID;
  std::string AccessToken;

  // The bare token is not empty.
  bool HasToken() const;
  // HasToken and a user id: what Helix needs to act as this account.
  bool CanSend() const;
};

// The user identity, then the bot identity.
std::pair<Identity, Identity> IdentitiesFromConfig(std::string_view userLogin, std::string_view userID,
                                                   std::string_view userToken, std::string_view botLogin,
                                                   std::string_view botID, std::string_view botToken);
std::pair<Identity, Identity> IdentitiesFromConfig(const config::AppConfig& cfg);

// Whether a message under this sender name should go out as the bot.
bool PreferBotSender(std::string_view as, bool gatewayConfigured, bool botHasToken);

// The identities Helix may try for this sender name, in order (at most one).
// An error means no account may send under that name.
Result<std::vector<Identity>> SenderCandidates(std::string_view as, const Identity& user, bool gatewayConfigured,
                                               const Identity& bot);

// The account the IRC writer logs in as: the bot when its login and token
// are set, else the user when both are set, else none (anonymous). The one
// place that decides it; the login is lower-cased like every login here.
struct IrcWriter {
  std::string Login;
  std::string Token;  // bare, without "oauth:"
  bool Anonymous() const { return Login.empty(); }
};
IrcWriter IrcWriterFromConfig(const config::AppConfig& cfg);
// IrcWriterFromConfig's login ("" when anonymous).
std::string IrcLogin(const config::AppConfig& cfg);
// The IRC writer of the settings is the bot account ("qelmapp" without one).
bool IrcCanSendAsBot(const config::AppConfig& cfg);

}  // namespace qelm::chat
