// Channel-point redemptions: the local EventSub session that brings them
// when there is no gateway, their de-duplication and delivery, and marking
// or listing them through the gateway or Helix.
#include <thread>

#include "applog/log.h"
#include "core/backoff.h"
#include "core/chat/bus.h"
#include "core/json_reader.h"
#include "core/chat/identity.h"
#include "core/chat/text.h"
#include "core/task_group.h"
#include "net/http.h"

namespace qelm::chat {

namespace {

constexpr std::string_view kRedemptionType = "channel.channel_points_custom_reward_redemption.add";

// Failures that another attempt will not mend without the streamer: they
// stay visible until an attempt gets past the account checks.
bool persistEventSubError(const Error& err) {
  std::string text = Lower(err.Message());
  for (std::string_view needle : {"authorize", "client id", "channel is not configured", "revoked", "403", "401"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<RedemptionHandler> Bus::redemptionHandlers() const {
  std::lock_guard lock(mu_);
  std::vector<RedemptionHandler> out;
  for (const auto& s : slots_) {
    if (s.onRedemption) out.push_back(s.onRedemption);
  }
  return out;
}

Status Bus::StartEventSub() {
  std::lock_guard lock(mu_);
  ++eventSubRefs_;
  if (eventSubCancel_) return {};
  eventSubError_.clear();
  // Not tied to a run of the bus: the loop lives until its last reference goes.
  Context ctx = Context::Background().WithCancel();
  eventSubCancel_ = [ctx] { ctx.Cancel(); };
  eventSubThread_ = core::StartThread([this, ctx] { runEventSub(ctx); });
  return {};
}

void Bus::StopEventSub() {
  std::function<void()> cancel;
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    if (eventSubRefs_ > 0) --eventSubRefs_;
    if (eventSubRefs_ > 0) return;
    cancel = std::move(eventSubCancel_);
    eventSubCancel_ = nullptr;
    loop = std::move(eventSubThread_);
    eventSubError_.clear();
  }
  if (cancel) cancel();
  if (loop.joinable()) {
    if (loop.get_id() == std::this_thread::get_id()) {
      // Stopped from a handler on the loop's own thread: it cannot join
      // itself, and returns from the loop at once since it is canceled.
      loop.detach();
    } else {
      loop.join();
    }
  }
}

void Bus::endEventSub() {
  {
    std::lock_guard lock(mu_);
    if (eventSubRefs_ > 1) eventSubRefs_ = 1;
  }
  StopEventSub();  // the last reference ends the loop
}

std::string Bus::EventSubError() const {
  std::lock_guard lock(mu_);
  return eventSubError_;
}

void Bus::setEventSubError(std::string text) {
  std::lock_guard lock(mu_);
  eventSubError_ = std::move(text);
}

void Bus::runEventSub(const Context& ctx) {
  core::Backoff backoff(EventSubBackoff(opts_));
  while (!ctx.Done()) {
    // Every session ends with a failure; only lasting ones are shown.
    Status st = eventSubOnce(ctx);
    if (ctx.Done()) return;
    if (!st && persistEventSubError(st.error())) setEventSubError(st.error().Message());
    // Twitch may say how long to stay away (a 429's Retry-After); that wait
    // wins when it is the longer one.
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(backoff.Next());
    if (!st) {
      if (const auto* api = st.error().As<twitch::apiError>(); api && api->RetryAfter > wait) wait = api->RetryAfter;
    }
    if (!backoffWait(ctx, "eventsub", wait)) return;
  }
}

Status Bus::eventSubOnce(const Context& ctx) {
  config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  auto [user, bot] = IdentitiesFromConfig(cfg);
  // Redemptions belong to the channel: the bot account cannot subscribe.
  if (!user.HasToken()) return Fail("authorize as the channel owner for EventSub rewards");
  std::string clientID = Trim(cfg.TwitchClientID);
  if (clientID.empty()) return Fail("twitch client id is not configured");
  std::string channel = ChannelLogin(cfg.TwitchChannel);
  if (channel.empty()) return Fail("twitch channel is not configured");

  auto helix = newHelix(clientID);
  auto broadcaster = eventSubBroadcasterID(ctx, *helix, channel, user);
  if (!broadcaster) return Fail(broadcaster.error());
  setEventSubError("");

  twitch::EventSubOptions o;
  o.URL = opts_.EventSubURL;
  o.Subscribe = [helix, token = user.AccessToken, id = *broadcaster](const Context& c, const std::string& session) {
    return helix->CreateEventSubSubscription(c, token, session, std::string(kRedemptionType), "1",
                                             {{"broadcaster_user_id", id}});
  };
  o.OnRedemption = [this](const twitch::Redemption& r) { notifyRedemption(r); };
  return twitch::RunEventSub(ctx, std::move(o));
}

Result<std::string> Bus::eventSubBroadcasterID(const Context& ctx, const twitch::Client& helix,
                                               std::string_view channelSetting, const Identity& user) {
  std::string channel = ChannelLogin(channelSetting);
  // The cached id belongs to the bus's channel; the settings may name
  // another by now, and that one's redemptions are not this channel's.
  auto ours = [&] { return channel_.empty() || channel_ == channel; };
  {
    std::lock_guard lock(mu_);
    if (ours() && !broadcasterID_.empty()) return broadcasterID_;
    // The streamer's own account needs no lookup.
    if (!user.UserID.empty() && (channel.empty() || user.Login == channel)) {
      if (ours()) broadcasterID_ = user.UserID;
      return user.UserID;
    }
  }
  auto found = helix.GetUsersByLogin(ctx, user.AccessToken, channel);
  if (found) {
    std::lock_guard lock(mu_);
    if (ours()) broadcasterID_ = found->ID;
    return found->ID;
  }
  if (!user.UserID.empty()) return user.UserID;
  return Fail(found.error());
}

void Bus::notifyRedemption(const twitch::Redemption& r) {
  // Refused only while the bus is being destroyed: its producers are
  // stopping and a redemption arriving now is not handled.
  if (!redemptions_.Spawn([this, r](const Context&) { dispatchRedemption(r); }))
    applog::Warn("redemption dropped: chat is stopping", {{"id", r.ID}});
}

void Bus::dispatchRedemption(const twitch::Redemption& r) {
  bool fresh = false;
  {
    // One check-and-insert under the lock: two copies arriving at once pass once.
    std::lock_guard lock(mu_);
    fresh = seenRedemptions_.add("r:" + r.ID);
  }
  // EventSub may deliver a notification again after a reconnect: one id is
  // handled once.
  if (!fresh) return;
  std::vector<RedemptionHandler> handlers = redemptionHandlers();

  std::string name = Trim(r.UserName);
  if (name.empty()) name = r.UserLogin;
  if (hub_) {
    OverlayReward o;
    o.RedeemedAt = r.RedeemedAt;
    o.ID = r.ID;
    o.User = name;
    o.Login = r.UserLogin;
    o.UserID = r.UserID;
    o.Input = r.UserInput;
    o.RewardID = r.RewardID;
    o.RewardTitle = r.RewardTitle;
    o.Cost = r.RewardCost;
    o.Status = r.Status;
    json payload;
    to_json(payload, o);
    hub_->Broadcast("chat:reward", payload);
  }
  OverlayEvent ev;
  ev.Kind = "redemption";
  ev.User = name;
  ev.Message = r.RewardTitle;
  // Two redemptions of one reward by one viewer stay apart by their id.
  ev.System = r.ID;
  ev.Amount = r.RewardCost;
  DispatchOverlayEvent(std::move(ev));
  for (const auto& h : handlers) h(r);
}

Status Bus::FulfillRedemption(const Context& ctx, const std::string& rewardID, const std::string& redemptionID) {
  config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  // A gateway failure is the caller's answer: Helix would act as another app.
  if (cfg.GatewayConfigured()) return gatewayFulfillRedemption(ctx, rewardID, redemptionID);
  auto [user, bot] = IdentitiesFromConfig(cfg);
  if (!user.HasToken()) return Fail("authorize as the channel owner to fulfill rewards");
  auto helix = newHelix(cfg.TwitchClientID);
  auto broadcaster = eventSubBroadcasterID(ctx, *helix, cfg.TwitchChannel, user);
  if (!broadcaster) return Fail(broadcaster.error());
  return helix->FulfillRedemptionOnce(ctx, user.AccessToken, *broadcaster, rewardID, redemptionID);
}

Status Bus::gatewayFulfillRedemption(const Context& ctx, const std::string& rewardID,
                                     const std::string& redemptionID) {
  json body = {{"rewardId", rewardID}, {"redemptionId", redemptionID}};
  auto answer = GatewayCall(ctx, "POST", "/v1/rewards/fulfill", body);
  if (!answer) return Fail(answer.error());
  return {};
}

Result<twitch::RedemptionPage> Bus::GetRedemptions(const Context& ctx, const std::string& rewardID,
                                                   const std::string& status, const std::string& after) {
  config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  if (cfg.GatewayConfigured()) {
    std::string path = "/v1/rewards/redemptions?after=" + net::QueryEscape(after) +
                       "&rewardId=" + net::QueryEscape(rewardID) + "&status=" + net::QueryEscape(status);
    auto answer = GatewayCall(ctx, "GET", path);
    if (!answer) return Fail(answer.error());
    auto parsed = ParseJSON(*answer);
    if (!parsed) return Fail(parsed.error());
    twitch::RedemptionPage page;
    if (!parsed->is_object()) return Fail("gateway redemptions: answer is not an object");
    JSONReader r(*parsed);
    for (const JSONReader& item : r.List("redemptions").Elements()) twitch::ReadJSON(item, page.Redemptions.emplace_back());
    // "after" of another type has always read as no further page.
    if (JSONReader after = r.Member("after"); after.IsString()) page.After = after.AsStr();
    if (!r.Ok()) return Failf("gateway redemptions: {}", r.Err());
    return page;
  }
  auto [user, bot] = IdentitiesFromConfig(cfg);
  if (!user.HasToken()) return Fail("authorize as the channel owner to reconcile rewards");
  auto helix = newHelix(cfg.TwitchClientID);
  auto broadcaster = eventSubBroadcasterID(ctx, *helix, cfg.TwitchChannel, user);
  if (!broadcaster) return Fail(broadcaster.error());
  return helix->GetRedemptions(ctx, user.AccessToken, *broadcaster, rewardID, status, after);
}

}  // namespace qelm::chat
