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

// Reads the members of one JSON object the way the gateway's encoder meant
// them: keys in any letter case (an exact match first), null leaves a field
// as it was, and any value of the wrong type spoils the whole object.
class Decoder {
 public:
  explicit Decoder(const json& j) : j_(j), ok_(j.is_object()) {}
  bool OK() const { return ok_; }

  void Text(std::string_view key, std::string& out) {
    if (const json* v = find(key)) v->is_string() ? void(out = v->get<std::string>()) : fail();
  }
  void Flag(std::string_view key, bool& out) {
    if (const json* v = find(key)) v->is_boolean() ? void(out = v->get<bool>()) : fail();
  }
  void Int(std::string_view key, int64_t& out) {
    if (const json* v = find(key)) {
      if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else if (v->is_number_float() && v->get<double>() == static_cast<double>(static_cast<int64_t>(v->get<double>()))) {
        out = static_cast<int64_t>(v->get<double>());
      } else {
        fail();
      }
    }
  }
  void Number(std::string_view key, double& out) {
    if (const json* v = find(key)) v->is_number() ? void(out = v->get<double>()) : fail();
  }
  template <class T, class Fn>
  void List(std::string_view key, std::vector<T>& out, Fn&& item) {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return fail();
    std::vector<T> items;
    for (const auto& e : *v) {
      T t{};
      if (!e.is_null()) {
        Decoder d(e);
        item(d, t);
        if (!d.OK()) return fail();
      }
      items.push_back(std::move(t));
    }
    out = std::move(items);
  }
  void Badges(std::string_view key, std::optional<BadgeMap>& out) {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_object()) return fail();
    BadgeMap m;
    for (const auto& [name, version] : v->items()) {
      if (version.is_null()) continue;
      if (!version.is_number_integer()) return fail();
      m[name] = version.get<int64_t>();
    }
    out = std::move(m);
  }

 private:
  const json* find(std::string_view key) const {
    if (!ok_) return nullptr;
    const json* hit = nullptr;
    if (auto it = j_.find(std::string(key)); it != j_.end()) {
      hit = &*it;
    } else {
      for (const auto& [k, v] : j_.items()) {
        if (equalFold(k, key)) {
          hit = &v;
          break;
        }
      }
    }
    return hit && !hit->is_null() ? hit : nullptr;
  }
  void fail() { ok_ = false; }

  const json& j_;
  bool ok_;
};

void decodeEmote(Decoder& d, MessageEmote& e) {
  d.Text("kind", e.Kind);
  d.Text("id", e.ID);
  d.Text("name", e.Name);
  d.Int("start", e.Start);
  d.Int("end", e.End);
  d.Text("url", e.URL);
  d.Text("provider", e.Provider);
}

void decodeBadge(Decoder& d, MessageBadge& b) {
  d.Text("type", b.Type);
  d.Text("version", b.Version);
  d.Text("url", b.URL);
  d.Text("title", b.Title);
}

std::optional<Incoming> decodeMessage(const json& data) {
  Decoder d(data);
  OverlayMessage m;
  d.Text("user", m.User);
  d.Text("message", m.Message);
  d.Text("color", m.Color);
  d.Badges("badges", m.Badges);
  d.Text("channel", m.Channel);
  d.Text("id", m.ID);
  d.Text("userId", m.UserID);
  d.Text("login", m.Login);
  d.List("emotes", m.Emotes, decodeEmote);
  d.List("badgeList", m.BadgeList, decodeBadge);
  d.Flag("isAction", m.IsAction);
  d.Flag("isBot", m.IsBot);
  d.Text("announcement", m.Announcement);
  bool isMod = false, isSub = false, isVIP = false, isBroadcaster = false;
  d.Flag("isMod", isMod);
  d.Flag("isSub", isSub);
  d.Flag("isVip", isVIP);
  d.Flag("isBroadcaster", isBroadcaster);
  if (!d.OK()) return std::nullopt;

  Incoming in;
  in.ID = m.ID;
  in.User = m.User;
  in.UserID = m.UserID;
  in.Login = Lower(m.Login);
  in.Text = m.Message;
  in.Color = m.Color;
  in.Channel = m.Channel;
  in.Badges = m.Badges;
  in.Emotes = m.Emotes;
  in.BadgeList = m.BadgeList;
  in.IsAction = m.IsAction;
  in.Announcement = m.Announcement;
  auto has = [&](const char* name) { return m.Badges && m.Badges->contains(name); };
  in.IsMod = has("moderator") || isMod;
  in.IsSub = has("subscriber") || isSub;
  in.IsVIP = has("vip") || isVIP;
  in.IsBroadcaster = has("broadcaster") || isBroadcaster;
  return in;
}

std::optional<OverlayEvent> decodeEvent(const json& data) {
  Decoder d(data);
  OverlayEvent e;
  d.Text("kind", e.Kind);
  d.Text("user", e.User);
  d.Text("message", e.Message);
  d.Text("system", e.System);
  d.Int("amount", e.Amount);
  d.Int("viewers", e.Viewers);
  d.Int("months", e.Months);
  d.Int("streakCount", e.StreakCount);
  d.Int("channelPointsAwarded", e.ChannelPointsAwarded);
  d.Int("giftCount", e.GiftCount);
  d.Flag("inGiftBatch", e.InGiftBatch);
  d.Number("donationAmount", e.DonationAmount);
  d.Text("currency", e.Currency);
  d.Text("amountText", e.AmountText);
  d.Text("amountValue", e.AmountValue);
  d.Text("currencySymbol", e.CurrencySymbol);
  d.Text("provider", e.Provider);
  if (!d.OK()) return std::nullopt;
  return e;
}

std::optional<OverlayMod> decodeMod(const json& data) {
  Decoder d(data);
  OverlayMod m;
  d.Text("kind", m.Kind);
  d.Text("target", m.Target);
  d.Int("duration", m.Duration);
  d.Text("messageId", m.MessageID);
  if (!d.OK()) return std::nullopt;
  return m;
}

std::optional<twitch::Redemption> decodeReward(const json& data) {
  Decoder d(data);
  OverlayReward o;
  d.Text("redeemedAt", o.RedeemedAt);
  d.Text("id", o.ID);
  d.Text("user", o.User);
  d.Text("login", o.Login);
  d.Text("userId", o.UserID);
  d.Text("input", o.Input);
  d.Text("rewardId", o.RewardID);
  d.Text("rewardTitle", o.RewardTitle);
  d.Int("cost", o.Cost);
  d.Text("status", o.Status);
  if (!d.OK()) return std::nullopt;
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
  Decoder d(j);
  d.Flag("ok", s.OK);
  d.Text("channel", s.Channel);
  d.Text("broadcasterId", s.BroadcasterID);
  d.Text("bot", s.Bot);
  d.Text("botId", s.BotID);
  d.Flag("botIsModerator", s.BotIsModerator);
  d.Flag("needsRelogin", s.NeedsRelogin);
  std::vector<std::string> scopes;
  if (j.is_object() && j.contains("missingScopes") && j["missingScopes"].is_array()) {
    for (const auto& v : j["missingScopes"]) {
      if (!v.is_string()) throw json::type_error::create(302, "missingScopes: text expected", &j);
      scopes.push_back(v.get<std::string>());
    }
    s.MissingScopes = std::move(scopes);
  }
  if (!d.OK()) throw json::type_error::create(302, "gateway session: unexpected value type", &j);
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

std::vector<GatewayReadyHandler> Bus::gatewayReadyHandlers() const {
  std::lock_guard lock(mu_);
  std::vector<GatewayReadyHandler> out;
  for (const auto& s : slots_) {
    if (s.onGatewayReady) out.push_back(s.onGatewayReady);
  }
  return out;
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
  req.url = trimTrailingSlashes(cfg.GatewayURL) + std::string(path);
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
    if (auto ev = decodeEvent(data)) DispatchOverlayEvent(std::move(*ev));
  } else if (event == "chat:mod") {
    if (auto m = decodeMod(data)) DispatchMod(m->Kind, m->Target, m->Duration, m->MessageID);
  } else if (event == "chat:reward") {
    if (auto r = decodeReward(data)) notifyRedemption(*r);
  }
}

}  // namespace qelm::chat
