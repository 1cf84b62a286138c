#include "core/chat/bus.h"
#include "core/chat/text.h"

namespace qelm::chat {

std::pair<Identity, Identity> Bus::identities() const {
  return IdentitiesFromConfig(config_ ? config_() : config::AppConfig{});
}

std::string Bus::helixToken() const {
  auto [user, bot] = identities();
  return user.HasToken() ? user.AccessToken : bot.AccessToken;
}

Identity Bus::moderatorIdentity() const {
  auto [user, bot] = identities();
  return user.CanSend() ? user : bot;
}

Result<std::string> Bus::resolveBroadcasterID(const Context&, std::string_view, const std::string&) {
  return Fail("cannot resolve broadcaster id without helix credentials");
}

Status Bus::Send(const Context&, const SendRequest&) { return Fail("chat is not running"); }

Result<twitch::User> Bus::ChannelUser(const Context&) { return Fail("twitch account is not connected"); }

}  // namespace qelm::chat
