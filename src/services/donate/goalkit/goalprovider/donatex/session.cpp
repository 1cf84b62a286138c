// The DonateX goal session: each attempt reads the goal over REST, then
// negotiates, opens the donations hub directly (never through a proxy),
// joins the widget's group and listens, sending a heartbeat every 10 s.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/backoff.h"
#include "core/json_reader.h"
#include "core/task_group.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "net/websocket.h"
#include "services/donate/goalkit/goalprovider/donatex/widget_url.h"

namespace qelm::donate::donatex {

namespace {

using namespace std::chrono_literals;
using goalcore::ProgressSnapshot;
// Every SignalR JSON hub record, sent or received, ends with this byte, and one WebSocket message
// may carry several records.
constexpr char kRecordSeparator = '\x1e';
// The first record after the socket opens; the hub's reply is checked in handshakeHub before
// anything else is written.
constexpr std::string_view kHandshake = "{\"protocol\":\"json\",\"version\":1}\x1e";

// One record of the hub protocol; every member is optional.
struct HubMessage {
  // The hub message type; the code acts on 1 (invocation) and 7 (close) and sends 6 (ping).
  int64_t Type = 0;
  std::string Target;
  // Defaults to an empty array so that parseUpdateAmount's empty() check also covers a record
  // without arguments.
  json Arguments = json::array();
  std::string InvocationID;
  std::string Error;
};

// Splits on the separator, trims each piece and drops empty ones. For example
// "{}\x1e{\"type\":6}\x1e" gives "{}" and "{\"type\":6}". The loop runs while start <= size, so
// the empty tail after a final separator is visited once and dropped, and empty text gives no
// records.
std::vector<std::string_view> splitRecords(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(kRecordSeparator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = TrimSpace(text.substr(start, end - start));
    if (!piece.empty()) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

// Text that is not JSON, JSON that is not an object, and records the reader reports a failure for
// all give nullopt; readLoop skips them without ending the connection.
std::optional<HubMessage> parseHubMessage(std::string_view record) {
  auto v = ParseJSON(record);
  if (!v || !v->is_object()) return std::nullopt;
  JSONReader r(*v);
  HubMessage m;
  m.Type = r.Int("type");
  m.Target = r.Str("target");
  m.InvocationID = r.Str("invocationId");
  m.Error = r.Str("error");
  // Only an array replaces the default, so arguments of any other shape leave it empty.
  if (auto args = r.List("arguments"); args.IsArray()) m.Arguments = *args.Value();
  if (!r.Ok()) return std::nullopt;
  return m;
}

// The first argument as a JSON number, or a JSON string holding one.
std::optional<double> parseUpdateAmount(const HubMessage& m) {
  // As the test shows, "1500.50" reads as 1500.5, while an empty list or an object as the first
  // argument gives nullopt and the push is ignored.
  if (m.Arguments.empty()) return std::nullopt;
  const json& first = m.Arguments[0];
  if (!first.is_number() && !first.is_string()) return std::nullopt;
  JSONReader r(first);
  double v = r.AsNum(0, kJSONTextAsNumber);
  if (!r.Ok()) return std::nullopt;
  return v;
}

// ordered_json keeps the key order type, invocationId, target, arguments, which the peer test
// compares byte for byte.
std::string invocationPayload(std::string_view id, std::string_view target, json args) {
  return EncodeJSON(ordered_json{{"type", 1}, {"invocationId", id}, {"target", target}, {"arguments", std::move(args)}});
}

// The hub's address: the site with the ws or wss scheme.
std::string hubBase(std::string_view site) {
  std::string s(TrimTrailing(site, '/'));
  if (s.starts_with("https://")) return "wss://" + s.substr(8);
  if (s.starts_with("http://")) return "ws://" + s.substr(7);
  return s;
}

}  // namespace

// Built once by the provider and held as const through a shared_ptr by every session, so it
// outlives the provider that created it.
struct Provider::Env {
  net::HTTPClient http;
  std::string site;
  Timing timing;
};

// A non-2xx answer quotes the trimmed body, or the status line when the body is blank: a 404 with
// an empty body gives "404 Not Found", a 500 with "  down  " gives "down".
Result<Goal> FetchGoal(const Context& ctx, const net::HTTPClient& http, std::string_view site,
                       std::string_view widgetID, std::chrono::milliseconds timeout) {
  net::HTTPRequest req{.url = std::string(TrimTrailing(site, '/')) +
                              "/api/donation-goal-widgets/get-widget-settings?widgetId=" + net::QueryEscape(widgetID),
                       .timeout = timeout};
  auto resp = http.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->statusCode < 200 || resp->statusCode > 299) {
    std::string body(TrimSpace(resp->body));
    return Failf("get-widget-settings returned {}: {}", resp->statusCode, body.empty() ? resp->status : body);
  }
  auto v = ParseJSON(resp->body);
  if (!v) return Fail(v.error());
  JSONReader r(*v);
  Goal g{r.Str("name"), r.Num("currentAmount"), r.Num("goalAmount")};
  if (!r.Ok()) return Fail(r.Err());
  // Only a goal with no positive amount and no name counts as empty; a named goal of 0 is
  // accepted.
  if (g.GoalAmount <= 0 && g.Name.empty()) return Fail("goal response is empty");
  return g;
}

namespace {

// Locking: mu_ guards status_ and goal_. Only the run task writes to the
// connection; the reader task of each connection does all its reads.
class Session : public goalcore::ReconnectingSession {
 public:
  // The goal comes from Connect's own fetch. The provider name is set here so that Status reports
  // it before any attempt has ended.
  Session(std::shared_ptr<const Provider::Env> env, std::string widgetID, Goal goal)
      : ReconnectingSession(env->timing.BackoffWait), env_(std::move(env)), widgetID_(std::move(widgetID)),
        goal_(std::move(goal)) {
    status_.Provider = std::string(goalcore::kDonateX);
  }
  // Called in the derived destructor, so Close runs while this object's members still exist.
  ~Session() override { (void)Close(); }

  goalcore::ConnectionStatus Status() const override {
    std::shared_lock lock(mu_);
    return status_;
  }

 private:
  qelm::Status attempt(const Context& ctx, core::Backoff& backoff) override;
  // Marks the session disconnected; the text is empty when the attempt ended without an error.
  void attemptEnded(const Context&, const qelm::Status& st) override {
    setStatus(false, st ? std::string() : st.error().Message());
  }
  qelm::Status readLoop(const Context& ctx, net::WebSocket& ws);
  qelm::Status handleHubMessage(const Context& ctx, const HubMessage& m);
  qelm::Status refreshGoal(const Context& ctx);
  void emitGoal(const Context& ctx);
  void setStatus(bool connected, std::string text);
  Result<std::string> negotiateHub(const Context& ctx);
  qelm::Status handshakeHub(const Context& ctx, net::WebSocket& ws);

  const std::shared_ptr<const Provider::Env> env_;
  const std::string widgetID_;
  mutable std::shared_mutex mu_;
  goalcore::ConnectionStatus status_;
  Goal goal_;
};

// The network call runs without the lock, and the lock is held only to swap the goal in, so Status
// callers never wait on the REST request.
qelm::Status Session::refreshGoal(const Context& ctx) {
  auto g = FetchGoal(ctx, env_->http, env_->site, widgetID_, env_->timing.Request);
  if (!g) return FailWrap("refresh donatex goal", g.error());
  std::unique_lock lock(mu_);
  goal_ = std::move(*g);
  return {};
}

// Copies the goal under the shared lock and builds the snapshot outside it. The title falls back
// to the default when the name is empty. A goal of 0 is inactive. The result of Put is ignored.
void Session::emitGoal(const Context& ctx) {
  Goal g;
  {
    std::shared_lock lock(mu_);
    g = goal_;
  }
  ProgressSnapshot s;
  s.Type = std::string(goalcore::kProgressUpdate);
  s.Title = g.Name.empty() ? std::string(goalcore::kDefaultGoalTitle) : g.Name;
  s.Current = g.CurrentAmount;
  s.Target = g.GoalAmount;
  s.Unit = std::string(goalcore::kUnitCurrency);
  // This provider always reports roubles, whatever the goal's settings hold.
  s.Currency = "₽";
  s.Active = g.GoalAmount > 0;
  s.Source = std::string(goalcore::kSourceDonation);
  (void)stream_->Put(ctx, std::move(s));
}

// Goal and user ids are always cleared, because this provider has neither. The error text is
// redacted before it is stored.
void Session::setStatus(bool connected, std::string text) {
  std::unique_lock lock(mu_);
  status_.Connected = connected;
  status_.Provider = std::string(goalcore::kDonateX);
  status_.GoalID = 0;
  status_.UserID = 0;
  status_.LastError = goalcore::Redact(std::move(text));
}

// Takes connectionToken and falls back to connectionId when it is empty. A non-2xx answer quotes
// the raw body, as in "returned 503: {\"error\":\"maintenance\"}".
Result<std::string> Session::negotiateHub(const Context& ctx) {
  net::HTTPRequest req{.method = "POST",
                       .url = std::string(TrimTrailing(env_->site, '/')) + "/api/donations-hub/negotiate?negotiateVersion=1",
                       .timeout = env_->timing.Request};
  auto resp = env_->http.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->statusCode < 200 || resp->statusCode > 299)
    return Failf("signalr negotiate returned {}: {}", resp->statusCode, resp->body);
  auto v = ParseJSON(resp->body);
  if (!v) return Fail(v.error());
  JSONReader r(*v);
  std::string token = r.Str("connectionToken");
  if (token.empty()) token = r.Str("connectionId");
  if (!r.Ok()) return Fail(r.Err());
  if (token.empty()) return Fail("signalr negotiate missing connection token");
  return token;
}

// The read deadline covers only the reply to the handshake and is cleared afterwards, so later
// reads use readLoop's own deadline. In the reply, a record of "{}" or an object with no members
// succeeds, a record with an error fails, and records that are not JSON objects are skipped. A
// reply where no record decides also counts as success.
qelm::Status Session::handshakeHub(const Context& ctx, net::WebSocket& ws) {
  if (auto st = ws.WriteText(kHandshake); !st) return FailWrap("signalr handshake write", st.error());
  ws.SetReadDeadline(std::chrono::steady_clock::now() + env_->timing.Handshake);
  auto msg = ws.Read(ctx);
  ws.SetReadDeadline({});
  if (!msg) return FailWrap("signalr handshake read", msg.error());
  for (std::string_view rec : splitRecords(msg->data)) {
    if (rec == "{}") return {};
    auto v = ParseJSON(rec);
    if (!v || !v->is_object()) continue;
    std::string err = JSONReader(*v).Str("error");
    if (!err.empty()) return Failf("signalr handshake: {}", err);
    if (v->empty()) return {};
  }
  return {};
}

// The steps run in order: read and emit the goal, negotiate, dial, handshake, ping, join, mark
// connected, reset the back-off, then start the reader and send heartbeats. Any failure before the
// join returns without a reset, so failures in a row wait 1, 2, 4 s and so on.
qelm::Status Session::attempt(const Context& ctx, core::Backoff& backoff) {
  if (auto st = refreshGoal(ctx); !st) return st;
  emitGoal(ctx);
  auto token = negotiateHub(ctx);
  if (!token) return FailWrap("signalr negotiate", token.error());

  net::WebSocketOptions opt;
  opt.handshakeTimeout = env_->timing.Handshake;
  // The hub socket is dialled directly, never through a proxy.
  opt.useProxy = false;
  auto dialed = net::WebSocket::Dial(ctx, hubBase(env_->site) + "/api/donations-hub?id=" + net::QueryEscape(*token), opt);
  if (!dialed) return FailWrap("signalr websocket dial", dialed.error());
  std::unique_ptr<net::WebSocket> ws = std::move(*dialed);

  // The reader's result, a queue of one place.
  std::mutex rmu;
  std::condition_variable_any rcv;
  // Set once by the reader task and read by the heartbeat loop under rmu.
  std::optional<qelm::Status> result;
  core::TaskGroup reader(0, ctx);
  // On every way out the socket is closed first, which ends a read in
  // progress, and then the reader is joined.
  struct Closer {
    net::WebSocket& ws;
    core::TaskGroup& reader;
    // Closer is declared after rmu, rcv and result and after ws, so it is destroyed before all of
    // them. The reader's lambda has therefore finished before the state it touches goes away.
    ~Closer() {
      (void)ws.Close();
      reader.Stop();
    }
  } closer{*ws, reader};

  // The handshake runs after closer exists, so a failed handshake still closes the socket.
  if (auto st = handshakeHub(ctx, *ws); !st) return st;
  // Appends the record separator. Only this run task calls it, and the heartbeat loop calls it
  // with rmu released.
  auto writeHub = [&](std::string record) {
    record.push_back(kRecordSeparator);
    return ws->WriteText(record);
  };
  // The ping record is written before the join, as frames[1] in the peer test shows.
  if (auto st = writeHub(R"({"type":6})"); !st) return FailWrap("signalr ping", st.error());
  // The join uses invocation id 1, so heartbeats number from 2.
  if (auto st = writeHub(invocationPayload("1", "JoinDonationGoalWidgetGroup", json::array({widgetID_}))); !st)
    return FailWrap("signalr join goal group", st.error());
  // The session counts as connected only once the join has been written.
  setStatus(true, "");
  // The back-off is reset only after a successful join, so the next drop waits the shortest time
  // again.
  backoff.Reset();

  // The reader gets a raw pointer. ws is declared before closer and destroyed after it, so the
  // socket outlives the reader's join.
  reader.Spawn([&, sock = ws.get()](const Context& c) {
    auto st = readLoop(c, *sock);
    std::lock_guard lock(rmu);
    result = std::move(st);
    rcv.notify_all();
  });

  int64_t nextID = 2;
  // Beats follow a fixed schedule from the join: nextBeat grows by the interval rather than
  // restarting from now. If several intervals have passed, left is not positive and the missed
  // beats are sent back to back.
  auto nextBeat = std::chrono::steady_clock::now() + env_->timing.Heartbeat;
  std::unique_lock lock(rmu);
  while (true) {
    auto left = nextBeat - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero())
      ctx.WaitFor(rcv, lock, left, [&] { return result.has_value(); });
    // A cancelled context wins over a reader result that was posted at the same time.
    if (ctx.Done()) return ctx.Err();
    if (result) return *result;
    // A wake-up before the beat that brings no result only recomputes the time left.
    if (std::chrono::steady_clock::now() < nextBeat) continue;
    // The lock is released during the write, so the reader can post its result without waiting for
    // a slow write.
    lock.unlock();
    auto st = writeHub(invocationPayload(std::to_string(nextID++), "Heartbeat", json::array()));
    lock.lock();
    if (!st) return FailWrap("signalr heartbeat", st.error());
    nextBeat += env_->timing.Heartbeat;
  }
}

// The deadline is renewed before each read, so a hub that sends nothing for ReadDeadline ends the
// connection with a "signalr read" error, as does a dropped socket.
qelm::Status Session::readLoop(const Context& ctx, net::WebSocket& ws) {
  while (!ctx.Done()) {
    ws.SetReadDeadline(std::chrono::steady_clock::now() + env_->timing.ReadDeadline);
    auto msg = ws.Read(ctx);
    if (!msg) return FailWrap("signalr read", msg.error());
    for (std::string_view rec : splitRecords(msg->data)) {
      auto m = parseHubMessage(rec);
      if (!m) continue;
      if (auto st = handleHubMessage(ctx, *m); !st) return st;
    }
  }
  return ctx.Err();
}

// Both target spellings are accepted, but no others: "UPDATEGOALAMOUNT" is ignored. An unreadable
// amount is dropped and the connection kept. A preset change reads the whole goal again over REST,
// and if that fails the connection ends. A close record ends it with the hub's error text, if the
// hub gave one.
qelm::Status Session::handleHubMessage(const Context& ctx, const HubMessage& m) {
  if (m.Type == 1 && (m.Target == "UpdateGoalAmount" || m.Target == "updateGoalAmount")) {
    auto amount = parseUpdateAmount(m);
    if (!amount) return {};
    {
      std::unique_lock lock(mu_);
      goal_.CurrentAmount = *amount;
    }
    emitGoal(ctx);
  } else if (m.Type == 1 && (m.Target == "GoalPresetUpdated" || m.Target == "goalPresetUpdated")) {
    if (auto st = refreshGoal(ctx); !st) return st;
    emitGoal(ctx);
  } else if (m.Type == 7) {
    if (m.Error.empty()) return Fail("signalr closed");
    return Failf("signalr closed: {}", m.Error);
  }
  return {};
}

}  // namespace

Provider::Provider() : Provider(net::Endpoint("DONATEX_SITE")) {}

// One HTTP client per provider, shared through env_ by all of its sessions.
Provider::Provider(std::string site, Timing timing)
    : env_(std::make_shared<const Env>(Env{net::HTTPClient{}, std::move(site), std::move(timing)})) {}

// The goal is fetched here as well as in each attempt, so a wrong widget fails Connect with a
// "fetch donatex goal" error instead of failing later in the background. The session receives the
// lower-cased id.
Result<std::unique_ptr<goalcore::ProviderSession>> Provider::Connect(const Context& ctx, std::string_view raw) const {
  auto c = goalcore::DecodeConfig(raw);
  if (!c) return Fail(c.error());
  auto id = ParseWidgetURL(c->WidgetURL);
  if (!id) return Fail(id.error());
  auto g = FetchGoal(ctx, env_->http, env_->site, *id, env_->timing.Request);
  if (!g) return FailWrap("fetch donatex goal", g.error());
  return std::unique_ptr<goalcore::ProviderSession>(std::make_unique<Session>(env_, *id, std::move(*g)));
}

}  // namespace qelm::donate::donatex
