// The gateway link: one WebSocket that carries chat, events, moderation and
// redemptions from the gateway service, and the authenticated JSON calls of
// its REST routes.
#include "core/chat/gateway.h"

#include <cctype>

#include "applog/log.h"
#include "core/backoff.h"
#include "core/chat/bus.h"
#include "core/chat/text.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "net/http.h"
#include "net/websocket.h"

namespace qelm::chat {
namespace {

// The gateway has written its keys in more than one letter case; an exact
// match wins, and null counts as absent.
JSONReader gatewayReader(const json& j) { return JSONReader(j, "", JSONWording::Expected, JSONKeys::AnyCase); }

// Every field is copied as it stands, except the cost, which is narrowed to int.
twitch::Redemption redemptionOf(const OverlayReward& o) {
  twitch::Redemption r;
  r.ID = o.ID;
  r.UserID = o.UserID;
  r.UserLogin = o.Login;
  r.UserName = o.User;
  r.UserInput = o.Input;
  r.Status = o.Status;
  r.RewardID = o.RewardID;
  r.RewardTitle = o.RewardTitle;
  r.RewardCost = static_cast<int>(o.Cost);
  r.RedeemedAt = o.RedeemedAt;
  return r;
}

}  // namespace

// Only an object becomes a line. Members may be in any letter case. Each role flag is true when
// either the badge or the explicit boolean says so.
std::optional<Incoming> GatewayMessageFromJSON(const json& data) {
  if (!data.is_object()) return std::nullopt;
  // A member of the wrong type reads as empty; the line is still shown.
  JSONReader r = gatewayReader(data);
  Incoming in;
  in.ID = r.Str("id");
  in.User = r.Str("user");
  in.UserID = r.Str("userId");
  in.Login = Lower(r.Str("login"));
  in.Text = r.Str("message");
  in.Color = r.Str("color");
  in.Channel = r.Str("channel");
  // Only badges whose version is an integer are kept, so {"moderator":1,"vip":"x"} gives only the
  // moderator badge.
  if (JSONReader b = r.Member("badges"); b.IsObject()) {
    BadgeMap m;
    for (const auto& [name, version] : b.Members()) {
      if (version.Present() && version.Expect(JSONKind::Integer)) m[name] = version.AsInt();
    }
    in.Badges = std::move(m);
  }
  if (JSONReader list = r.Member("emotes"); list.IsArray()) {
    // Elements that are absent, or that the parsers reject, are skipped without failing the line.
    for (const JSONReader& e : list.Elements()) {
      if (!e.Present()) continue;
      if (auto em = MessageEmoteFromJSON(*e.Value())) in.Emotes.push_back(std::move(*em));
    }
  }
  if (JSONReader list = r.Member("badgeList"); list.IsArray()) {
    for (const JSONReader& e : list.Elements()) {
      if (!e.Present()) continue;
      if (auto b = MessageBadgeFromJSON(*e.Value())) in.BadgeList.push_back(std::move(*b));
    }
  }
  in.IsAction = r.Bool("isAction");
  in.Announcement = r.Str("announcement");
  // has is false when the badges member was missing or was not an object.
  auto has = [&](const char* name) { return in.Badges && in.Badges->contains(name); };
  in.IsMod = has("moderator") || r.Bool("isMod");
  in.IsSub = has("subscriber") || r.Bool("isSub");
  in.IsVIP = has("vip") || r.Bool("isVip");
  in.IsBroadcaster = has("broadcaster") || r.Bool("isBroadcaster");
  return in;
}

// An event member that is absent or of the wrong type leaves r in error, and the envelope is
// refused. A missing data member leaves Data at its default.
Result<GatewayEnvelope> DecodeGatewayEnvelope(std::string_view message) {
  auto env = ParseJSON(message);
  if (!env) return Fail(fmt::format("message is not JSON: {}", env.error().Message()));
  JSONReader r(*env);
  GatewayEnvelope out;
  out.Event = r.Str("event");
  if (!env->is_object() || !r.Ok()) return Fail("message is not an event envelope");
  if (const json* data = r.Member("data").Value()) out.Data = *data;
  return out;
}


// The keys match the ones ReadJSON reads, so a session written and read back comes out the same.
void to_json(json& j, const GatewaySession& s) {
  j = json{{"ok", s.OK},
           {"channel", s.Channel},
           {"broadcasterId", s.BroadcasterID},
           {"bot", s.Bot},
           {"botId", s.BotID},
           {"botIsModerator", s.BotIsModerator},
           {"needsRelogin", s.NeedsRelogin},
           {"missingScopes", s.MissingScopes}};
}

// Each member defaults to the value already in s, so absent members keep what s held.
void ReadJSON(const JSONReader& r, GatewaySession& s) {
  if (!r.Expect(JSONKind::Object)) return;
  // A member of the wrong type is an error of r; the members of the right
  // type are kept.
  s.OK = r.Bool("ok", s.OK);
  s.Channel = r.Str("channel", s.Channel);
  s.BroadcasterID = r.Str("broadcasterId", s.BroadcasterID);
  s.Bot = r.Str("bot", s.Bot);
  s.BotID = r.Str("botId", s.BotID);
  s.BotIsModerator = r.Bool("botIsModerator", s.BotIsModerator);
  s.NeedsRelogin = r.Bool("needsRelogin", s.NeedsRelogin);
  // The scope list is replaced only while r reports no error. That check also covers members read
  // before it.
  if (JSONReader scopes = r.Member("missingScopes"); scopes.Present()) {
    auto list = scopes.AsStrs();
    if (r.Ok()) s.MissingScopes = std::move(list);
  }
}

// The list is cleared first, so a reused response keeps no rewards from an earlier read. A
// non-object leaves it untouched.
void ReadJSON(const JSONReader& r, GatewayRewardsResponse& out) {
  if (!r.Expect(JSONKind::Object)) return;
  out.Rewards.clear();
  for (const JSONReader& v : r.List("rewards").Elements()) twitch::ReadJSON(v, out.Rewards.emplace_back());
}

Result<std::string> GatewayWSURL(std::string_view raw) {
  std::string base = Trim(raw);
  for (unsigned char c : base) {
    if (c < 0x20 || c == 0x7f || c == ' ') return Fail("gateway url: invalid character in address");
  }
  std::string scheme, rest;
  if (auto p = base.find("://"); p != std::string::npos) {
    scheme = base.substr(0, p);
    rest = base.substr(p + 3);
    bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (unsigned char c : scheme) valid = valid && (std::isalnum(c) || c == '+' || c == '-' || c == '.');
    if (!valid) return Fail("gateway url: missing protocol scheme");
  }
  // Schemes are compared in lowercase, so "HTTPS" maps to "wss" as well.
  scheme = AsciiLower(scheme);
  if (scheme == "http") {
    scheme = "ws";
  } else if (scheme == "https") {
    scheme = "wss";
  } else if (scheme != "ws" && scheme != "wss") {
    return Fail("gateway url scheme must be http or https");
  }
  // Host and port run to the first "/", "?" or "#"; the fragment is dropped.
  size_t hostEnd = rest.find_first_of("/?#");
  std::string host = rest.substr(0, hostEnd);
  std::string tail = hostEnd == std::string::npos ? "" : rest.substr(hostEnd);
  if (auto h = tail.find('#'); h != std::string::npos) tail.erase(h);
  std::string path = tail, query;
  if (auto q = tail.find('?'); q != std::string::npos) {
    path = tail.substr(0, q);
    query = tail.substr(q);
  }
  return scheme + "://" + host + std::string(TrimTrailing(path, '/')) + "/v1/ws" + query;
}

// The ready handlers run only on a change from not ready to ready. They are copied under mu_ and
// called after the lock is released.
void Bus::setGatewayOK(bool ok) {
  std::vector<GatewayReadyHandler> ready;
  {
    std::lock_guard lock(mu_);
    const bool rose = ok && !gatewayOK_;
    gatewayOK_ = ok;
    if (!rose) return;
    for (const auto& s : slots_) {
      if (s.onGatewayReady) ready.push_back(s.onGatewayReady);
    }
  }
  for (const auto& fn : ready) fn();
}

// Config is read on every call. The URL is the trimmed base without its trailing "/" plus the
// route path. A body is sent only for methods other than GET.
Result<std::string> Bus::gatewayJSONBytes(const Context& ctx, std::string_view method, std::string_view path,
                                          const std::optional<json>& body) {
  config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  if (!cfg.GatewayConfigured()) return Fail("gateway is not configured");
  net::HTTPRequest req;
  req.method = std::string(method);
  req.url = std::string(TrimTrailing(TrimUnicodeSpace(cfg.GatewayURL), '/')) + std::string(path);
  req.SetHeader("Authorization", "Bearer " + cfg.GatewayToken);
  if (body && method != "GET") {
    req.body = EncodeJSON(*body);
    req.SetHeader("Content-Type", "application/json");
  }
  req.timeout = opts_.GatewayRequestTimeout;
  req.maxBody = kGatewayMaxAnswer;
  auto resp = net::HTTPClient::Default().Do(ctx, req);
  if (!resp) {
    // A larger answer than any route gives is a fault of the service; name
    // the route so it can be found.
    if (resp.error().Is(net::kind::kTooLarge)) {
      return Fail(Error::WithCause(fmt::format("gateway {}: answer larger than {} bytes", path, kGatewayMaxAnswer),
                                   resp.error()));
    }
    return std::unexpected(resp.error());
  }
  // Any 2xx status returns the raw body. Every other status becomes an error that carries the
  // status, the cleaned body text and any retry delay.
  if (resp->statusCode >= 200 && resp->statusCode <= 299) return std::move(resp->body);
  twitch::apiError e;
  e.StatusCode = resp->statusCode;
  e.Status = resp->status;
  // The text reaches the screen: a gateway that quotes the request back
  // must not show its own key there, nor any other the log would hide.
  std::string text = Trim(resp->body);
  // An empty token is skipped, because searching for an empty string matches at every position.
  if (!cfg.GatewayToken.empty()) {
    for (size_t at = text.find(cfg.GatewayToken); at != std::string::npos; at = text.find(cfg.GatewayToken, at))
      text.replace(at, cfg.GatewayToken.size(), "[скрыто]");
  }
  text = applog::Redact(text);
  e.Message = text.empty() ? fmt::format("gateway {}: {}", path, resp->status)
                           : fmt::format("gateway {}: {}: {}", path, resp->status, text);
  // The retry delay comes from the answer's headers, measured against the bus's clock.
  e.RetryAfter = twitch::RetryDelay(resp->headers, opts_.Clock());
  // Named for the gateway: its refusals are not Twitch's answers.
  return Fail(Error(e.Message).WithDetail(e));
}

Result<std::string> Bus::GatewayCall(const Context& ctx, std::string_view method, std::string_view path,
                                     const std::optional<json>& body) {
  return gatewayJSONBytes(ctx, method, path, body);
}

// A transport failure returns an empty session. A reader error returns the members that were read
// along with the error.
std::pair<chat::GatewaySession, Status> Bus::GatewaySession(const Context& ctx) {
  auto bytes = gatewayJSONBytes(ctx, "GET", "/v1/session", std::nullopt);
  if (!bytes) return {{}, std::unexpected(bytes.error())};
  chat::GatewaySession s;
  auto parsed = ParseJSON(*bytes);
  if (!parsed) return {s, FailWrap("decode gateway session", parsed.error())};
  JSONReader r = gatewayReader(*parsed);
  ReadJSON(r, s);
  if (!r.Ok()) return {s, Fail(fmt::format("decode gateway session: {}", r.Err()))};
  return {s, {}};
}

// A replacement send function, set under mu_, takes over whole. Otherwise the request is posted
// and the answer body is discarded.
Status Bus::gatewaySend(const Context& ctx, const SendRequest& req) {
  std::function<Status(const Context&, const SendRequest&)> replacement;
  {
    std::lock_guard lock(mu_);
    replacement = gatewaySendFn_;
  }
  if (replacement) return replacement(ctx, req);
  json body{{"kind", req.Kind},
            {"text", req.Text},
            {"replyToId", req.ReplyToID},
            {"pin", req.Pin},
            {"announceColor", req.AnnounceColor}};
  auto answer = gatewayJSONBytes(ctx, "POST", "/v1/chat/messages", body);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// The ready flag drops after every link ends. The error is recorded unless the end was a
// cancellation. The backoff is reset each time a connection comes up.
void Bus::runGateway(const Context& ctx) {
  core::Backoff backoff(GatewayBackoff(opts_));
  for (;;) {
    if (ctx.Done()) {
      setGatewayOK(false);
      return;
    }
    Status st = gatewayConnect(ctx, [&] { backoff.Reset(); });
    setGatewayOK(false);
    if (ctx.Done()) return;
    if (!st) {
      std::lock_guard lock(mu_);
      lastError_ = st.error().Message();
    }
    if (!backoffWait(ctx, "gateway", backoff.Next())) return;
  }
}

// The order matters: dial, then the cancel hook, the ping handler and the closer, then the ready
// flag, then the read loop. Any failure before the dial returns without touching the ready flag.
Status Bus::gatewayConnect(const Context& ctx, const std::function<void()>& onConnected) {
  config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  if (!cfg.GatewayConfigured()) return Fail("gateway is not configured");
  auto url = GatewayWSURL(cfg.GatewayURL);
  if (!url) return std::unexpected(url.error());

  net::WebSocketOptions wo;
  wo.handshakeTimeout = opts_.GatewayHandshakeTimeout;
  wo.useProxy = true;
  wo.maxMessage = kGatewayMaxAnswer;
  wo.headers.emplace_back("Authorization", "Bearer " + cfg.GatewayToken);
  auto dialed = net::WebSocket::Dial(ctx, *url, wo);
  if (!dialed) return FailWrap("gateway websocket", dialed.error());
  std::shared_ptr<net::WebSocket> ws = std::move(*dialed);

  // Closing on cancellation breaks off a read in progress at once.
  auto hook = ctx.OnCancel([ws] { (void)ws->Close(); });
  // Each read gets a fresh deadline, and each ping extends it. A link silent for readTimeout
  // therefore fails its read and ends.
  const auto readTimeout = opts_.GatewayReadTimeout;
  // A ping proves the link alive; the connection answers it with its pong,
  // written inside the read in progress: a pong that cannot be written
  // holds up that read, and the read deadline ends the link.
  ws->SetPingHandler([raw = ws.get(), readTimeout](std::string_view) {
    raw->SetReadDeadline(std::chrono::steady_clock::now() + readTimeout);
  });
  // On every return path, the closer clears the ping handler, which holds a raw pointer to the
  // socket, and closes the socket.
  struct Closer {
    std::shared_ptr<net::WebSocket> ws;
    ~Closer() {
      ws->SetPingHandler(nullptr);
      (void)ws->Close();
    }
  } closer{ws};

  // This is called only after the dial has succeeded, so only a link that came up resets the
  // backoff.
  if (onConnected) onConnected();
  setGatewayOK(true);

  while (!ctx.Done()) {
    ws->SetReadDeadline(std::chrono::steady_clock::now() + readTimeout);
    auto msg = ws->Read(ctx);
    if (!msg) {
      // A read that failed because of cancellation is reported as the context's error, not as a
      // read fault.
      if (ctx.Done()) return ctx.Err();
      return FailWrap("gateway read", msg.error());
    }
    auto env = DecodeGatewayEnvelope(msg->data);
    // A message that is not a valid envelope ends the link, so runGateway reconnects after a
    // backoff.
    if (!env) return FailWrap("gateway read", env.error());
    handleGatewayEvent(env->Event, env->Data);
  }
  return ctx.Err();
}

// Gateway events take the same dispatch paths as IRC lines. Unknown event names, and data the
// parsers reject, are dropped.
void Bus::handleGatewayEvent(std::string_view event, const json& data) {
  if (event == "chat:message") {
    if (auto in = GatewayMessageFromJSON(data)) DispatchIncoming(std::move(*in));
  } else if (event == "chat:event") {
    if (auto ev = OverlayEventFromJSON(data)) DispatchOverlayEvent(std::move(*ev));
  } else if (event == "chat:mod") {
    if (auto m = OverlayModFromJSON(data)) DispatchMod(m->Kind, m->Target, m->Duration, m->MessageID);
  } else if (event == "chat:reward") {
    if (auto r = OverlayRewardFromJSON(data)) notifyRedemption(redemptionOf(*r));
  }
}

}  // namespace qelm::chat
