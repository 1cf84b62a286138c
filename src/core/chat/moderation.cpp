// Moderation and channel-point rewards. Moderation asks the gateway first
// and falls back to Helix as the moderating account; rewards go through the
// gateway only.
#include "core/chat/bus.h"
#include "core/chat/text.h"
#include "core/json_reader.h"
#include "net/http.h"

namespace qelm::chat {

namespace {

// Turns a gateway answer into T. Transport and JSON errors pass through unchanged, and only a
// failure of the type read is wrapped with "decode gateway answer".
template <class T>
Result<T> decodeAs(const Result<std::string>& answer) {
  if (!answer) return Fail(answer.error());
  auto parsed = ParseJSON(*answer);
  if (!parsed) return Fail(parsed.error());
  auto v = ReadAs<T>(*parsed);
  if (!v) return FailWrap("decode gateway answer", v.error());
  return v;
}

}  // namespace

// Gathers what a Helix call needs: a moderator identity that can send, a client and the
// broadcaster id. It fails only when there is no such identity or the id cannot be resolved.
Result<Bus::ModContext> Bus::localMod(const Context& ctx) {
  Identity mod = moderatorIdentity();
  if (!mod.CanSend()) return Fail("authorize a moderator account");
  std::shared_ptr<const twitch::Client> helix;
  std::string channel, id;
  {
    // The shared fields are copied under mu_, so the network calls below run without holding the
    // lock.
    std::lock_guard lock(mu_);
    helix = helix_;
    channel = channel_;
    id = broadcasterID_;
  }
  // helix_ is set by pollOnce. Before the first Helix poll it is null, so a client is made from
  // the current config's client id.
  if (!helix) {
    config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
    helix = newHelix(cfg.TwitchClientID);
  }
  // An unknown id is resolved from the channel name with the moderator's token. Each call resolves
  // it again.
  if (id.empty()) {
    auto resolved = resolveBroadcasterID(ctx, mod.AccessToken, channel);
    if (!resolved) return Fail(resolved.error());
    id = *resolved;
  }
  return ModContext{std::move(mod), std::move(helix), std::move(id)};
}

// The login is trimmed, so a blank or all-space login fails before any network call. The gateway
// is tried first, and any failure there, or no gateway at all, falls through to Helix as the
// moderator account.
Status Bus::BanUser(const Context& ctx, std::string_view rawLogin, int durationSeconds, const std::string& reason) {
  std::string login = Trim(rawLogin);
  if (login.empty()) return Fail("login is required");
  // A failing gateway is not the caller's concern while Helix can still act.
  if (gatewayConfigured()) {
    json body = {{"login", login}, {"duration", durationSeconds}, {"reason", reason}};
    if (GatewayCall(ctx, "POST", "/v1/moderation/bans", body)) return {};
  }
  auto m = localMod(ctx);
  if (!m) return Fail(m.error());
  // Helix bans by user id, so the login is looked up first. A lookup failure is returned as the
  // ban's error.
  auto target = m->helix->GetUsersByLogin(ctx, m->mod.AccessToken, login);
  if (!target) return Fail(target.error());
  return m->helix->BanUser(ctx, m->mod.AccessToken, m->broadcasterID, m->mod.UserID, target->ID, durationSeconds,
                           reason);
}

// This follows BanUser's shape: the gateway DELETE first, then a Helix lookup of the login and an
// unban by user id.
Status Bus::UnbanUser(const Context& ctx, std::string_view rawLogin) {
  std::string login = Trim(rawLogin);
  if (login.empty()) return Fail("login is required");
  if (gatewayConfigured()) {
    json body = {{"login", login}};
    if (GatewayCall(ctx, "DELETE", "/v1/moderation/bans", body)) return {};
  }
  auto m = localMod(ctx);
  if (!m) return Fail(m.error());
  auto target = m->helix->GetUsersByLogin(ctx, m->mod.AccessToken, login);
  if (!target) return Fail(target.error());
  return m->helix->UnbanUser(ctx, m->mod.AccessToken, m->broadcasterID, m->mod.UserID, target->ID);
}

// No user lookup is needed here, because Helix deletes by the message id itself.
Status Bus::DeleteMessage(const Context& ctx, std::string_view rawID) {
  std::string messageID = Trim(rawID);
  if (messageID.empty()) return Fail("message id is required");
  if (gatewayConfigured()) {
    json body = {{"messageId", messageID}};
    if (GatewayCall(ctx, "POST", "/v1/moderation/chat", body)) return {};
  }
  auto m = localMod(ctx);
  if (!m) return Fail(m.error());
  return m->helix->DeleteChatMessage(ctx, m->mod.AccessToken, m->broadcasterID, m->mod.UserID, messageID);
}

// The settings are not checked here. The same value goes as JSON to the gateway, or else to Helix.
Status Bus::UpdateChatSettings(const Context& ctx, const twitch::ChatSettings& settings) {
  if (gatewayConfigured()) {
    if (GatewayCall(ctx, "PATCH", "/v1/chat/settings", json(twitch::ToJSON(settings)))) return {};
  }
  auto m = localMod(ctx);
  if (!m) return Fail(m.error());
  return m->helix->UpdateChatSettings(ctx, m->mod.AccessToken, m->broadcasterID, m->mod.UserID, settings);
}

// This works through the gateway only, with no Helix fallback. A success answer's body is ignored.
Status Bus::GrantBotModerator(const Context& ctx) {
  if (!gatewayConfigured()) return Fail("подключите канал через сервис бота");
  auto answer = GatewayCall(ctx, "POST", "/v1/moderation/grant-mod", json::object());
  if (!answer) return Fail(answer.error());
  return {};
}

// Rewards go through the gateway only. The decoded answer's Rewards list is returned.
Result<std::vector<twitch::CustomReward>> Bus::GetCustomRewards(const Context& ctx) {
  if (!gatewayConfigured()) return Fail("gateway is not configured");
  auto rewards = decodeAs<GatewayRewardsResponse>(GatewayCall(ctx, "GET", "/v1/rewards"));
  if (!rewards) return Fail(rewards.error());
  return std::move(rewards->Rewards);
}

Result<twitch::CustomReward> Bus::CreateCustomReward(const Context& ctx, const twitch::CreateCustomRewardInput& in) {
  if (!gatewayConfigured()) return Fail("gateway is not configured");
  return decodeAs<twitch::CustomReward>(GatewayCall(ctx, "POST", "/v1/rewards", json(in)));
}

Result<twitch::CustomReward> Bus::UpdateCustomReward(const Context& ctx, const twitch::UpdateCustomRewardInput& in) {
  if (!gatewayConfigured()) return Fail("gateway is not configured");
  return decodeAs<twitch::CustomReward>(GatewayCall(ctx, "PATCH", "/v1/rewards", json(in)));
}

// The gateway check comes before the id check, so without a gateway even a blank id reports the
// gateway. The id is query-escaped into the address, not sent as a body.
Status Bus::DeleteCustomReward(const Context& ctx, std::string_view rawID) {
  std::string id = Trim(rawID);
  if (!gatewayConfigured()) return Fail("gateway is not configured");
  if (id.empty()) return Fail("reward id is required");
  auto answer = GatewayCall(ctx, "DELETE", "/v1/rewards?id=" + net::QueryEscape(id));
  if (!answer) return Fail(answer.error());
  return {};
}

// The config is read on each call, so a gateway set up or removed takes effect at the next call.
// Without a config source this reads a default AppConfig.
bool Bus::gatewayConfigured() const {
  config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  return cfg.GatewayConfigured();
}

}  // namespace qelm::chat
