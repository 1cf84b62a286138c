// The stream-state poll: live state, viewers, title, game and chatters,
// through the gateway or through Helix, where it also keeps the Twitch
// tokens fresh and completes missing user ids.
#include <fmt/format.h>

#include "core/chat/bus.h"
#include "core/json_reader.h"
#include "core/chat/rules.h"
#include "core/chat/text.h"

namespace qelm::chat {

namespace {

// A token with less than this left is refreshed.
constexpr auto kRefreshMargin = std::chrono::seconds(600);

std::string expiryText(Time t) { return FormatDBTime(std::chrono::floor<std::chrono::seconds>(t)); }

std::vector<ChatBadgeImage> badgeImages(const std::vector<twitch::ChatBadge>& badges) {
  std::vector<ChatBadgeImage> out;
  out.reserve(badges.size());
  for (const auto& b : badges) out.push_back({b.SetID, b.Version, b.URL, b.Title});
  return out;
}

}  // namespace

std::shared_ptr<const twitch::Client> Bus::newHelix(const std::string& clientID) const {
  return std::make_shared<const twitch::Client>(clientID, "", "", nullptr, opts_.Twitch);
}

void Bus::pollLoop(const Context& ctx) {
  using Steady = std::chrono::steady_clock;
  auto next = Steady::now();
  while (!ctx.Done()) {
    {
      // A stalled request must not hold up stats, live changes and token
      // refresh for good: each poll gets a limit of its own.
      Context poll = ctx.WithTimeout(opts_.PollTimeout);
      pollOnce(poll);
    }
    // A ticker: polls keep their period, and a late one does not bunch up.
    next += opts_.PollInterval;
    auto now = Steady::now();
    while (next <= now) next += opts_.PollInterval;
    if (!ctx.SleepFor(next - now)) return;
  }
}

void Bus::pollOnce(const Context& ctx) {
  config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  if (cfg.GatewayConfigured()) {
    pollGateway(ctx);
    return;
  }
  auto helix = newHelix(cfg.TwitchClientID);
  std::string channel;
  {
    std::lock_guard lock(mu_);
    helix_ = helix;
    channel = channel_;
  }
  if (helix->ClientID().empty()) return;

  refreshIfNeeded(ctx, *helix);
  // Read after the refresh, which may have stored a new token.
  std::string token = twitch::BareToken(helixToken());
  if (token.empty()) return;
  fillMissingIDs(ctx, *helix);
  auto broadcaster = resolveBroadcasterID(ctx, token, channel);
  if (!broadcaster) return;
  const std::string& id = *broadcaster;

  media_.UseChannel(id);
  if (media_.BadgesStale(id)) {
    if (auto badges = helix->GetChatBadges(ctx, token, id)) {
      media_.SetBadges(id, badgeImages(*badges));
    } else {
      media_.BadgesTried(id);
    }
  }

  auto stream = helix->GetStream(ctx, token, id);
  if (!stream) return;
  std::string title = stream->Title, game = stream->CategoryName, uptime;
  if (stream->Live) {
    uptime = FormatUptime(stream->StartedAt, opts_.Clock());
  } else if (auto info = helix->GetChannel(ctx, token, id)) {
    if (title.empty()) title = info->Title;
    if (game.empty()) game = info->CategoryName;
  }

  std::vector<Chatter> chatters;
  Identity mod = moderatorIdentity();
  std::string writer = CurrentWriterLogin();
  if (mod.CanSend()) {
    if (auto users = helix->GetChatChatters(ctx, mod.AccessToken, id, mod.UserID)) {
      chatters.reserve(users->size());
      for (const auto& u : *users) {
        chatters.push_back({u.ID, u.Login, u.DisplayName, IsKnownChatBot(u.Login) || SkipOwnEcho(u.Login, writer, channel)});
      }
    }
  }
  applyPollResult(std::move(chatters), stream->Live, stream->ViewerCount, std::move(title), std::move(game),
                  stream->StartedAt, std::move(uptime));
}

void Bus::pollGateway(const Context& ctx) {
  pollGatewayMedia(ctx);
  auto answer = GatewayCall(ctx, "GET", "/v1/chat/state");
  if (!answer) return;
  auto parsed = ParseJSON(*answer);
  if (!parsed) return;
  auto state = StateFromJSON(*parsed);
  if (!state) return;
  // The gateway sends the uptime text, never the start time.
  applyPollResult(std::move(state->Chatters), state->Live, state->Viewers, std::move(state->Title),
                  std::move(state->Game), Time{}, std::move(state->Uptime));
}

void Bus::pollGatewayMedia(const Context& ctx) {
  std::string held = media_.BadgesFor();
  if (!media_.BadgesStale(held)) return;
  auto answer = GatewayCall(ctx, "GET", "/v1/chat/badges");
  if (answer) {
    auto parsed = ParseJSON(*answer);
    if (parsed && parsed->is_object()) {
      JSONReader r(*parsed);
      std::string id = r.Str("broadcasterId");
      std::vector<twitch::ChatBadge> badges;
      for (const JSONReader& b : r.List("badges").Elements()) twitch::ReadJSON(b, badges.emplace_back());
      // An answer with a member of the wrong type is no answer.
      if (r.Ok()) {
        media_.SetBadges(id, badgeImages(badges));
        // The emotes follow the broadcaster the gateway names.
        media_.UseChannel(id);
        return;
      }
    }
  }
  media_.BadgesTried(held);
}

void Bus::applyPollResult(std::vector<Chatter> chatters, bool live, int64_t viewers, std::string title,
                          std::string game, Time startedAt, std::string uptime) {
  StreamState next{live, viewers, std::move(title), std::move(game), startedAt, std::move(uptime)};
  bool wasLive = false, wasKnown = false;
  uint64_t flip = 0;
  {
    std::lock_guard lock(mu_);
    wasLive = stream_.Live;
    wasKnown = liveKnown_;
    if (wasKnown && wasLive != live) flip = ++liveFlips_;
    stream_ = next;
    chatters_.Assign(chatters);
    liveKnown_ = true;
  }
  publishStats();
  // The first poll of a run only learns the state: nothing changed yet.
  if (!wasKnown || wasLive == live) return;
  OverlayEvent ev;
  ev.Kind = live ? "online" : "offline";
  ev.System = ev.Kind;
  ev.Viewers = viewers;
  if (live && !IsZero(startedAt)) ev.Message = expiryText(startedAt);
  // Every "offline" (and every "online" without a start time) looks the
  // same: the time this poll saw the flip, and its number in the bus's
  // life (a clock may stand still), tell two flips apart.
  dispatchOverlayEvent(std::move(ev), fmt::format("{}#{}", opts_.Clock().time_since_epoch().count(), flip));
  for (const auto& h : liveHandlers()) h(live, next);
}

void Bus::refreshIfNeeded(const Context& ctx, const twitch::Client& helix) {
  config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  maybeRefresh(ctx, helix, "user", cfg.TwitchOAuth, cfg.TwitchUserRefresh, cfg.TwitchUserExpiresAt);
  maybeRefresh(ctx, helix, "bot", cfg.TwitchBotOAuth, cfg.TwitchBotRefresh, cfg.TwitchBotExpiresAt);
}

void Bus::maybeRefresh(const Context& ctx, const twitch::Client& helix, const std::string& kind,
                       const std::string& /*access*/, const std::string& refresh, const std::string& expiresAt) {
  if (Trim(refresh).empty() || !persist_) return;
  const Time now = opts_.Clock();
  // A blank or unreadable expiry counts as due, so it is mended by the refresh.
  if (!expiresAt.empty()) {
    auto at = ParseRFC3339(expiresAt);
    if (at && *at - now >= kRefreshMargin) return;
  }
  auto token = helix.RefreshToken(ctx, Trim(refresh));
  if (!token) return;
  std::string nextRefresh = token->RefreshToken.empty() ? refresh : token->RefreshToken;
  // Without a validation the stored login and id stay.
  std::string login, userID;
  if (auto v = helix.Validate(ctx, token->AccessToken)) {
    login = v->Login;
    userID = v->UserID;
  }
  (void)persist_(kind, token->AccessToken, nextRefresh, login, userID, expiryText(token->ExpiresAt(now)));
}

void Bus::fillMissingIDs(const Context& ctx, const twitch::Client& helix) {
  if (!persist_) return;
  config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  struct Account {
    const char* kind;
    const std::string& token;
    const std::string& userID;
    const std::string& refresh;
    const std::string& expiresAt;
  };
  const Account accounts[] = {
      {"user", cfg.TwitchOAuth, cfg.TwitchUserID, cfg.TwitchUserRefresh, cfg.TwitchUserExpiresAt},
      {"bot", cfg.TwitchBotOAuth, cfg.TwitchBotUserID, cfg.TwitchBotRefresh, cfg.TwitchBotExpiresAt},
  };
  for (const Account& a : accounts) {
    std::string token = twitch::BareToken(a.token);
    if (token.empty() || !Trim(a.userID).empty()) continue;
    auto v = helix.Validate(ctx, token);
    if (!v) continue;
    (void)persist_(a.kind, token, a.refresh, v->Login, v->UserID, a.expiresAt);
  }
}

}  // namespace qelm::chat
