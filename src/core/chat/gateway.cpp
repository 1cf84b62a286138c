// The gateway link: one WebSocket that carries chat, events, moderation and
// redemptions from the gateway service, and the authenticated JSON calls of
// its REST routes.
#include "core/chat/gateway.h"

#include <cctype>

#include "core/chat/bus.h"
#include "core/chat/text.h"
#include "net/http.h"
#include "net/websocket.h"

namespace qelm::chat {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The member of a gateway object under key, matched in any letter case
// when no exact match exists; null counts as absent.
const json* member(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const json* hit = nullptr;
  if (auto it = j.find(std::string(key)); it != j.end()) {
    hit = &*it;
  } else {
    for (const auto& [k, v] : j.items()) {
      if (equalFold(k, key)) {
        hit = &v;
        break;
      }
    }
  }
  return hit && !hit->is_null() ? hit : nullptr;
}

std::string textOf(const json& j, std::string_view key) {
  const json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

bool flagOf(const json& j, std::string_view key) {
  const json* v = member(j, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A gateway chat line as the bus's own message; data that is not an
// object is no message at all.
std::optional<Incoming> decodeMessage(const json& data) {
  if (!data.is_object()) return std::nullopt;
  Incoming in;
  in.ID = textOf(data, "id");
  in.User = textOf(data, "user");
  in.UserID = textOf(data, "userId");
  in.Login = Lower(textOf(data, "login"));
  in.Text = textOf(data, "message");
  in.Color = textOf(data, "color");
  in.Channel = textOf(data, "channel");
  if (const json* b = member(data, "badges"); b && b->is_object()) {
    BadgeMap m;
    for (const auto& [name, version] : b->items()) {
      if (version.is_number_integer()) m[name] = version.get<int64_t>();
    }
    in.Badges = std::move(m);
  }
  if (const json* list = member(data, "emotes"); list && list->is_array()) {
    for (const auto& e : *list) {
      if (auto em = MessageEmoteFromJSON(e)) in.Emotes.push_back(std::move(*em));
    }
  }
  if (const json* list = member(data, "badgeList"); list && list->is_array()) {
    for (const auto& e : *list) {
      if (auto b = MessageBadgeFromJSON(e)) in.BadgeList.push_back(std::move(*b));
    }
  }
  in.IsAction = flagOf(data, "isAction");
  in.Announcement = textOf(data, "announcement");
  auto has = [&](const char* name) { return in.Badges && in.Badges->contains(name); };
  in.IsMod = has("moderator") || flagOf(data, "isMod");
  in.IsSub = has("subscriber") || flagOf(data, "isSub");
  in.IsVIP = has("vip") || flagOf(data, "isVip");
  in.IsBroadcaster = has("broadcaster") || flagOf(data, "isBroadcaster");
  return in;
}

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

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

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

void from_json(const json& j, GatewaySession& s) {
  if (!j.is_object()) throw json::type_error::create(302, "gateway session: object expected", &j);
  // Members are read in order, so a value of the wrong type leaves the ones
  // before it filled.
  auto read = [&](const char* key, auto& out) {
    if (const json* v = member(j, key)) out = v->get<std::decay_t<decltype(out)>>();
  };
  read("ok", s.OK);
  read("channel", s.Channel);
  read("broadcasterId", s.BroadcasterID);
  read("bot", s.Bot);
  read("botId", s.BotID);
  read("botIsModerator", s.BotIsModerator);
  read("needsRelogin", s.NeedsRelogin);
  read("missingScopes", s.MissingScopes);
}

void from_json(const json& j, GatewayRewardsResponse& r) {
  if (!j.is_object()) throw json::type_error::create(302, "rewards answer: object expected", &j);
  r.Rewards.clear();
  if (auto it = j.find("rewards"); it != j.end() && !it->is_null()) {
    for (const auto& v : *it) r.Rewards.push_back(v.get<twitch::CustomReward>());
  }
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
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  return scheme + "://" + host + trimTrailingSlashes(path) + "/v1/ws" + query;
}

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

Result<std::string> Bus::gatewayJSONBytes(const Context& ctx, std::string_view method, std::string_view path,
                                          const std::optional<json>& body) {
  config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  if (!cfg.GatewayConfigured()) return Fail("gateway is not configured");
  net::HTTPRequest req;
  req.method = std::string(method);
  req.url = trimTrailingSlashes(Trim(cfg.GatewayURL)) + std::string(path);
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
  if (resp->statusCode >= 200 && resp->statusCode <= 299) return std::move(resp->body);
  twitch::apiError e;
  e.StatusCode = resp->statusCode;
  e.Status = resp->status;
  std::string text = Trim(resp->body);
  e.Message = fmt::format("gateway {}: {}", path, text.empty() ? resp->status : text);
  e.RetryAfter = twitch::RetryDelay(resp->headers, opts_.Clock());
  return Fail(e.ToError());
}

Result<std::string> Bus::GatewayCall(const Context& ctx, std::string_view method, std::string_view path,
                                     const std::optional<json>& body) {
  return gatewayJSONBytes(ctx, method, path, body);
}

std::pair<chat::GatewaySession, Status> Bus::GatewaySession(const Context& ctx) {
  auto bytes = gatewayJSONBytes(ctx, "GET", "/v1/session", std::nullopt);
  if (!bytes) return {{}, std::unexpected(bytes.error())};
  chat::GatewaySession s;
  try {
    from_json(json::parse(*bytes), s);
  } catch (const std::exception& e) {
    return {s, Fail(fmt::format("decode gateway session: {}", e.what()))};
  }
  return {s, {}};
}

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

void Bus::runGateway(const Context& ctx) {
  auto backoff = opts_.GatewayBackoffStart;
  for (;;) {
    if (ctx.Done()) {
      setGatewayOK(false);
      return;
    }
    Status st = gatewayConnect(ctx, [&] { backoff = opts_.GatewayBackoffStart; });
    setGatewayOK(false);
    if (ctx.Done()) return;
    if (!st) {
      std::lock_guard lock(mu_);
      lastError_ = st.error().Message();
    }
    if (!ctx.SleepFor(backoff)) return;
    if (backoff < opts_.GatewayBackoffCap) backoff *= 2;
  }
}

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
  const auto readTimeout = opts_.GatewayReadTimeout;
  // A ping proves the link alive; the connection answers it with its pong.
  ws->SetPingHandler([raw = ws.get(), readTimeout](std::string_view) {
    raw->SetReadDeadline(std::chrono::steady_clock::now() + readTimeout);
  });
  struct Closer {
    std::shared_ptr<net::WebSocket> ws;
    ~Closer() {
      ws->SetPingHandler(nullptr);
      (void)ws->Close();
    }
  } closer{ws};

  if (onConnected) onConnected();
  setGatewayOK(true);

  while (!ctx.Done()) {
    ws->SetReadDeadline(std::chrono::steady_clock::now() + readTimeout);
    auto msg = ws->Read(ctx);
    if (!msg) {
      if (ctx.Done()) return ctx.Err();
      return FailWrap("gateway read", msg.error());
    }
    json env;
    try {
      env = json::parse(msg->data);
    } catch (const std::exception& e) {
      return Fail(fmt::format("gateway read: message is not JSON: {}", e.what()));
    }
    if (!env.is_object() || (env.contains("event") && !env["event"].is_string() && !env["event"].is_null())) {
      return Fail("gateway read: message is not an event envelope");
    }
    std::string event = env.contains("event") && env["event"].is_string() ? env["event"].get<std::string>() : "";
    handleGatewayEvent(event, env.contains("data") ? env["data"] : json());
  }
  return ctx.Err();
}

void Bus::handleGatewayEvent(std::string_view event, const json& data) {
  if (event == "chat:message") {
    if (auto in = decodeMessage(data)) DispatchIncoming(std::move(*in));
  } else if (event == "chat:event") {
    if (auto ev = OverlayEventFromJSON(data)) DispatchOverlayEvent(std::move(*ev));
  } else if (event == "chat:mod") {
    if (auto m = OverlayModFromJSON(data)) DispatchMod(m->Kind, m->Target, m->Duration, m->MessageID);
  } else if (event == "chat:reward") {
    if (auto r = OverlayRewardFromJSON(data)) notifyRedemption(redemptionOf(*r));
  }
}

}  // namespace qelm::chat
