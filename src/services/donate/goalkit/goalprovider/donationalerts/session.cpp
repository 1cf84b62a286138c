// The DonationAlerts goal session: each attempt renews what has run out,
// reads the goal over the API, opens the real-time server directly (never
// through a proxy), connects, subscribes to the goals channel and reads
// publications until the context ends.
#include <charconv>
#include <cmath>
#include <shared_mutex>

#include <re2/re2.h>

#include "core/backoff.h"
#include "core/base64.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "net/websocket.h"
#include "services/donate/goalkit/goalprovider/donationalerts/widget_url.h"

namespace qelm::donate::donationalerts {

namespace {

using namespace std::chrono_literals;
// Caps on response bodies: 1 MiB for API answers and 4 MiB for the widget page.
constexpr std::size_t kMaxAnswer = 1 << 20;
constexpr std::size_t kMaxPage = 4 << 20;

bool okStatus(int code) { return code >= 200 && code <= 299; }

// A goal is active only when is_active is the integer 1.
GoalRecord readGoal(const JSONReader& r) {
  return GoalRecord{r.Int("id"), r.Int("is_active") == 1, r.Str("title"), r.Str("currency"), r.Num("raised_amount"),
                    r.Num("goal_amount")};
}

// The lookup is exact, so a code not in the table, or in another letter case, is shown as the code
// itself, for example "GBP".
std::string currencySign(const std::string& code) {
  static const std::map<std::string, std::string, std::less<>> kSigns = {
      {"RUB", "₽"}, {"USD", "$"}, {"EUR", "€"}, {"UAH", "₴"}, {"KZT", "₸"}, {"BYN", "Br"}};
  auto it = kSigns.find(code);
  return it == kSigns.end() ? code : it->second;
}

// The frames of one real-time message: the protocol may put several in one
// message, one per line.
std::vector<std::string_view> frames(std::string_view message) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = TrimSpace(message.substr(start, end - start));
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

struct APIToken {
  std::string Token;
  Claims claims;
};

// Exchanges the widget token for an API token read from data.token, and reads the user id and
// expiry from that token's claims. A missing token fails instead of giving an empty session.
Result<APIToken> exchangeWidgetToken(const Context& ctx, const Env& env, std::string_view widgetToken) {
  net::HTTPRequest req{.url = std::string(TrimTrailing(env.api, '/')) + "/api/v1/token/widget?token=" +
                              net::QueryEscape(widgetToken),
                       .timeout = env.timing.Request,
                       .maxBody = kMaxAnswer};
  auto resp = env.http.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (!okStatus(resp->statusCode)) return Failf("token/widget returned {}: {}", resp->statusCode, resp->body);
  auto v = ParseJSON(resp->body);
  if (!v) return Fail(v.error());
  JSONReader r(*v);
  std::string token = r.Obj("data").Str("token");
  if (!r.Ok()) return Fail(r.Err());
  if (token.empty()) return Fail("token/widget response missing token");
  auto claims = parseJWTClaims(token);
  if (!claims) return Fail(claims.error());
  return APIToken{std::move(token), *claims};
}

// The error text quotes only the status code, never the page body.
Result<std::string> fetchWidgetPage(const Context& ctx, const Env& env, std::string_view url) {
  net::HTTPRequest req{.url = std::string(TrimSpace(url)), .timeout = env.timing.Request, .maxBody = kMaxPage};
  auto resp = env.http.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (!okStatus(resp->statusCode)) return Failf("widget page returned {}", resp->statusCode);
  return std::move(resp->body);
}

}  // namespace

// sub must be a decimal integer that fills the whole text: "" and "12a" both fail. exp is read in
// seconds and may have a fraction; for example 1.5 becomes 1 s plus 500000000 ns. An exp of 0 or
// less leaves ExpiresAt as it was constructed.
Result<Claims> parseJWTClaims(std::string_view token) {
  auto raw = JWTPayload(token);
  if (!raw) return Fail(raw.error());
  auto v = ParseJSON(*raw);
  if (!v) return Fail(v.error());
  JSONReader r(*v);
  std::string sub = r.Str("sub");
  double exp = r.Num("exp");
  if (!r.Ok()) return Fail(r.Err());
  Claims c;
  auto [end, ec] = std::from_chars(sub.data(), sub.data() + sub.size(), c.UserID);
  if (sub.empty() || ec != std::errc() || end != sub.data() + sub.size())
    return Failf("invalid sub claim: {} is not a decimal integer", Quote(sub));
  if (exp > 0) {
    double whole = std::floor(exp);
    c.ExpiresAt = Time(std::chrono::seconds(static_cast<int64_t>(whole))) +
                  std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::llround((exp - whole) * 1e9)));
  }
  return c;
}

// Finds the double-quoted value assigned to window.token_centrifugo_connect in the page. The value
// cannot contain a quote, and an empty value counts as missing.
Result<std::string> parseCentrifugoToken(std::string_view page) {
  static const RE2 kToken(R"re(window\.token_centrifugo_connect\s*=\s*"([^"]+)")re");
  std::string token;
  if (!RE2::PartialMatch(page, kToken, &token) || token.empty())
    return Fail("token_centrifugo_connect not found in widget page");
  return token;
}

// The steps run in order, and the first failure stops the rest. The time of the page fetch is
// stamped here, so the 12 h renewal rule counts from the bootstrap.
Result<InternalSession> BootstrapSession(const Context& ctx, const Env& env, std::string_view widgetURL) {
  auto addr = ParseWidgetURL(widgetURL);
  if (!addr) return Fail(addr.error());
  auto api = exchangeWidgetToken(ctx, env, addr->Token);
  if (!api) return FailWrap("exchange widget token", api.error());
  auto page = fetchWidgetPage(ctx, env, widgetURL);
  if (!page) return FailWrap("fetch widget page", page.error());
  auto conn = parseCentrifugoToken(*page);
  if (!conn) return Fail(conn.error());
  InternalSession s;
  s.WidgetURL = std::string(TrimSpace(widgetURL));
  s.GoalID = addr->GoalID;
  s.SecretToken = addr->Token;
  s.APIToken = api->Token;
  s.CentrifugoToken = *conn;
  s.UserID = api->claims.UserID;
  s.APITokenExpiresAt = api->claims.ExpiresAt;
  s.CentrifugoFetchedAt = env.timing.Now();
  return s;
}

// The API token is renewed when its expiry is unknown or less than 1 h away, which includes one
// that has already expired: for example, an expiry 30 min from now triggers a renewal. The
// connection token is read from the page again when forced or when it is more than 12 h old.
qelm::Status InternalSession::RefreshIfNeeded(const Context& ctx, const Env& env, bool force) {
  Time now = env.timing.Now();
  if (APITokenExpiresAt == Time{} || APITokenExpiresAt - now < 1h) {
    auto api = exchangeWidgetToken(ctx, env, SecretToken);
    if (!api) return FailWrap("refresh api token", api.error());
    APIToken = api->Token;
    UserID = api->claims.UserID;
    APITokenExpiresAt = api->claims.ExpiresAt;
  }
  if (force || now - CentrifugoFetchedAt > 12h) {
    auto page = fetchWidgetPage(ctx, env, WidgetURL);
    if (!page) return FailWrap("refresh widget page", page.error());
    auto conn = parseCentrifugoToken(*page);
    if (!conn) return Fail(conn.error());
    CentrifugoToken = *conn;
    CentrifugoFetchedAt = now;
  }
  return {};
}

// The path is appended after /api/v1. A null answer skips parsing the body. The error text names
// the method, path, status and body, which is where IsAuthError finds "returned 401" or "returned
// 403".
qelm::Status daRequest(const Context& ctx, const Env& env, std::string_view method, std::string_view path,
                       std::string_view apiToken, const json* body, json* answer) {
  net::HTTPRequest req{.method = std::string(method),
                       .url = std::string(TrimTrailing(env.api, '/')) + "/api/v1" + std::string(path),
                       .timeout = env.timing.Request,
                       .maxBody = kMaxAnswer};
  if (body) req.body = EncodeJSON(*body);
  req.SetHeader("Authorization", "Bearer " + std::string(apiToken));
  req.SetHeader("Content-Type", "application/json");
  auto resp = env.http.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (!okStatus(resp->statusCode))
    return Failf("API {} {} returned {}: {}", method, path, resp->statusCode, resp->body);
  if (answer) {
    auto v = ParseJSON(resp->body);
    if (!v) return Fail(v.error());
    *answer = std::move(*v);
  }
  return {};
}

// Reads the goal from the data object; an id of 0 or less counts as an empty answer.
Result<GoalRecord> FetchGoal(const Context& ctx, const Env& env, const InternalSession& s) {
  json answer;
  if (auto st = daRequest(ctx, env, "GET", fmt::format("/donationgoal/{}?include_timestamps=1", s.GoalID), s.APIToken,
                          nullptr, &answer);
      !st)
    return Fail(st.error());
  JSONReader r(answer);
  GoalRecord g = readGoal(r.Obj("data"));
  if (!r.Ok()) return Fail(r.Err());
  if (g.ID <= 0) return Fail("goal response is empty");
  return g;
}

// Maps each channel in the answer to its token. A channel listed twice keeps the later token, and
// an answer without channels gives an empty map.
Result<std::map<std::string, std::string>> SubscribeChannels(const Context& ctx, const Env& env,
                                                             std::string_view apiToken, std::string_view client,
                                                             const std::vector<std::string>& channels) {
  json body = {{"channels", channels}, {"client", client}};
  json answer;
  if (auto st = daRequest(ctx, env, "POST", "/centrifuge/subscribe", apiToken, &body, &answer); !st)
    return Fail(st.error());
  JSONReader r(answer);
  std::map<std::string, std::string> out;
  for (const auto& e : r.List("channels").Elements()) out[e.Str("channel")] = e.Str("token");
  if (!r.Ok()) return Fail(r.Err());
  return out;
}

// Active needs both the API's flag and a positive target.
goalcore::ProgressSnapshot GoalToSnapshot(const GoalRecord& g) {
  goalcore::ProgressSnapshot s;
  s.Type = std::string(goalcore::kProgressUpdate);
  s.Title = g.Title.empty() ? std::string(goalcore::kDefaultGoalTitle) : g.Title;
  s.Current = g.Raised;
  s.Target = g.Target;
  s.Unit = std::string(goalcore::kUnitCurrency);
  s.Currency = currencySign(g.Currency);
  s.Active = g.Active && g.Target > 0;
  s.Source = std::string(goalcore::kSourceDonation);
  return s;
}

// Messages with an id are replies to this client's own commands (connect is 1, subscribe is 2) and
// are skipped. A publication must name exactly this channel and carry the goal in
// result.data.data.
std::optional<GoalRecord> ParseGoalMessage(std::string_view message, std::string_view channel) {
  auto v = ParseJSON(message);
  if (!v || !v->is_object() || v->contains("id")) return std::nullopt;
  JSONReader r(*v);
  JSONReader result = r.Member("result");
  if (!result.IsObject()) return std::nullopt;
  JSONReader ch = result.Member("channel");
  if (!ch.IsString() || ch.AsStr() != channel) return std::nullopt;
  JSONReader data = result.Member("data");
  if (!data.IsObject() || !data.Member("data").IsObject()) return std::nullopt;
  GoalRecord g = readGoal(data.Member("data"));
  if (!r.Ok() || g.ID <= 0) return std::nullopt;
  return g;
}

// Matches by substring on the message, which covers the session's own "websocket auth" and
// "subscription token not found" errors and API answers of 401 or 403.
bool IsAuthError(const Error& err) {
  const std::string& t = err.Message();
  for (std::string_view s : {"websocket auth", "subscription token not found", "returned 401", "returned 403"})
    if (t.find(s) != std::string::npos) return true;
  return false;
}

namespace {

// Locking: mu_ guards status_ and the internal session's user id (the run
// task renews it); everything else of internal_ is the run task's alone.
class Session : public goalcore::ReconnectingSession {
 public:
  Session(std::shared_ptr<const Env> env, InternalSession s)
      : ReconnectingSession(env->timing.BackoffWait), env_(std::move(env)), internal_(std::move(s)) {
    status_.Provider = std::string(goalcore::kDonationAlerts);
  }
  ~Session() override { (void)Close(); }

  // Zero ids are filled from the internal session, read under the same shared lock that guards the
  // user id.
  goalcore::ConnectionStatus Status() const override {
    std::shared_lock lock(mu_);
    goalcore::ConnectionStatus s = status_;
    if (s.GoalID == 0) s.GoalID = internal_.GoalID;
    if (s.UserID == 0) s.UserID = internal_.UserID;
    return s;
  }

 private:
  // The back-off is never set back: once at 32 s, every later reconnection waits 32 s.
  qelm::Status attempt(const Context& ctx, core::Backoff&) override;
  // An authentication failure forces a new page read before the next attempt. A failure of that
  // refresh is ignored, since each attempt refreshes again anyway.
  void attemptEnded(const Context& ctx, const qelm::Status& st) override {
    setStatus(false, st ? std::string() : st.error().Message());
    if (!st && IsAuthError(st.error())) (void)refresh(ctx, true);
  }
  qelm::Status refresh(const Context& ctx, bool force);
  void emitGoal(const Context& ctx, const GoalRecord& g);
  void setStatus(bool connected, const std::string& text);

  const std::shared_ptr<const Env> env_;
  mutable std::shared_mutex mu_;
  InternalSession internal_;
  goalcore::ConnectionStatus status_;
};

// Works on a copy and commits it under the lock only when every step succeeds. A page failure
// after a renewed API token therefore leaves internal_ unchanged. Reading internal_ without the
// lock relies on the run task being its only writer.
qelm::Status Session::refresh(const Context& ctx, bool force) {
  InternalSession next = internal_;
  if (auto st = next.RefreshIfNeeded(ctx, *env_, force); !st) return st;
  std::unique_lock lock(mu_);
  internal_ = std::move(next);
  return {};
}

void Session::emitGoal(const Context& ctx, const GoalRecord& g) { (void)stream_->Put(ctx, GoalToSnapshot(g)); }

// Every token of the session is redacted from the error text.
void Session::setStatus(bool connected, const std::string& text) {
  std::unique_lock lock(mu_);
  status_.Connected = connected;
  status_.Provider = std::string(goalcore::kDonationAlerts);
  status_.GoalID = internal_.GoalID;
  status_.UserID = internal_.UserID;
  status_.LastError =
      goalcore::Redact(text, {internal_.SecretToken, internal_.APIToken, internal_.CentrifugoToken});
}

// A failed goal read does not end the attempt; the goal then first arrives through a publication.
// The channel is named from the user id as it stands after the refresh.
qelm::Status Session::attempt(const Context& ctx, core::Backoff&) {
  if (auto st = refresh(ctx, false); !st) return FailWrap("refresh session", st.error());
  const std::string channel = fmt::format("$goals:goal_{}", internal_.UserID);
  if (auto g = FetchGoal(ctx, *env_, internal_)) {
    emitGoal(ctx, *g);
    setStatus(true, "");
  }

  net::WebSocketOptions opt;
  opt.handshakeTimeout = env_->timing.Handshake;
  opt.useProxy = false;
  auto dialed = net::WebSocket::Dial(ctx, env_->socket, opt);
  if (!dialed) return FailWrap("websocket dial", dialed.error());
  std::unique_ptr<net::WebSocket> ws = std::move(*dialed);
  // Closes the socket on every return from here on.
  struct Closer {
    net::WebSocket& ws;
    ~Closer() { (void)ws.Close(); }
  } closer{*ws};

  // The connect command carries id 1. Its reply must hold result.client, which the REST subscribe
  // needs.
  ordered_json connect = {{"id", 1}, {"params", {{"token", internal_.CentrifugoToken}}}};
  if (auto st = ws->WriteText(EncodeJSON(connect)); !st) return FailWrap("websocket auth write", st.error());
  // The ConnectReply deadline covers only this reply and is cleared afterwards.
  ws->SetReadDeadline(std::chrono::steady_clock::now() + env_->timing.ConnectReply);
  auto reply = ws->Read(ctx);
  ws->SetReadDeadline({});
  if (!reply) return FailWrap("websocket auth read", reply.error());
  auto lines = frames(reply->data);
  // When every line is blank, the whole message is parsed, and that fails as an auth read error.
  auto v = ParseJSON(lines.empty() ? std::string_view(reply->data) : lines.front());
  if (!v) return FailWrap("websocket auth read", v.error());
  auto result = v->is_object() ? v->find("result") : v->end();
  if (!v->is_object() || result == v->end() || !result->is_object())
    return FailWrap("websocket auth", Error("missing result in auth response"));
  std::string client = JSONReader(*result).Str("client");
  if (client.empty()) return FailWrap("websocket auth", Error("missing client id in auth response"));

  // The channel token comes over REST for this client id and is then sent over the socket as
  // command 2, method 1.
  auto tokens = SubscribeChannels(ctx, *env_, internal_.APIToken, client, {channel});
  if (!tokens) return FailWrap("subscribe channels", tokens.error());
  auto it = tokens->find(channel);
  if (it == tokens->end() || it->second.empty()) return Failf("subscription token not found for channel {}", channel);
  ordered_json subscribe = {{"id", 2}, {"method", 1}, {"params", {{"channel", channel}, {"token", it->second}}}};
  if (auto st = ws->WriteText(EncodeJSON(subscribe)); !st) return FailWrap("websocket subscribe write", st.error());
  setStatus(true, "");

  // A read that fails after the context has ended counts as a normal stop and returns the
  // context's error.
  while (!ctx.Done()) {
    ws->SetReadDeadline(std::chrono::steady_clock::now() + env_->timing.ReadDeadline);
    auto msg = ws->Read(ctx);
    if (!msg) {
      if (ctx.Done()) break;
      return FailWrap("websocket read", msg.error());
    }
    for (std::string_view line : frames(msg->data)) {
      auto g = ParseGoalMessage(line, channel);
      // The channel can carry any of the user's goals, so only publications for the configured
      // goal are emitted.
      if (g && g->ID == internal_.GoalID) emitGoal(ctx, *g);
    }
  }
  return ctx.Err();
}

}  // namespace

Provider::Provider() : Provider(net::Endpoint("DONATIONALERTS_API"), net::Endpoint("DONATIONALERTS_SOCKET")) {}

Provider::Provider(std::string api, std::string socket, Timing timing)
    : env_(std::make_shared<const Env>(Env{net::HTTPClient{}, std::move(api), std::move(socket), std::move(timing)})) {}

// The whole session is built here, so a bad address or token fails Connect itself. Error texts are
// redacted using the widget token, which is taken from the address when it parses.
Result<std::unique_ptr<goalcore::ProviderSession>> Provider::Connect(const Context& ctx, std::string_view raw) const {
  auto c = goalcore::DecodeConfig(raw);
  if (!c) return Fail(c.error());
  auto s = BootstrapSession(ctx, *env_, c->WidgetURL);
  if (!s) {
    // The answers quoted in these texts may echo the widget token.
    std::string token;
    if (auto a = ParseWidgetURL(c->WidgetURL)) token = a->Token;
    return Fail(Error(goalcore::Redact(s.error().Message(), {token})));
  }
  return std::unique_ptr<goalcore::ProviderSession>(std::make_unique<Session>(env_, std::move(*s)));
}

}  // namespace qelm::donate::donationalerts
