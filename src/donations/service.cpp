/*
 * Runs one connector per enabled provider on a task group and passes every donation through a
 * single gate. That gate validates, de-duplicates, persists and then fans out each donation. Apply
 * compares each provider's connector key with its running runner's key, stopping and starting
 * runners as needed; each runner reaches the service through a RunEnv bound to its provider,
 * context and token. Live and caught-up donations go through deliver into emitOne, whose callback
 * updates the provider's Kept record under mu_, so the state file is written before the hub and
 * subscribers hear of the donation. Each state-file snapshot carries a generation number, so an
 * older snapshot never overwrites a newer one. waitTurn and delayTurn pace requests per key with
 * steady-clock slots.
 */
#include "donations/service.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "applog/log.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "donations/donatepay.h"
#include "donations/donatex.h"
#include "donations/donationalerts.h"
#include "donations/format.h"
#include "net/endpoints.h"
#include "platform/platform.h"

namespace qelm::donations {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTestUser = "Тестовый зритель";
// recoverMissed hands out only owed donations created within this span before now(); older owed
// ones still move the cursor through `best`.
constexpr auto kMissedCutoff = 12h;

// Shared by both JSON flavours; j is reset to an object first so no member from a previous value
// survives, and "error" appears only when non-empty.
template <class J>
void fillStatus(J& j, const ProviderStatus& s) {
  j = J::object();
  j["provider"] = s.Provider;
  j["label"] = s.Label;
  j["state"] = s.State;
  if (!s.Error.empty()) j["error"] = s.Error;
}

}  // namespace

void to_json(json& j, const ProviderStatus& s) { fillStatus(j, s); }
void to_json(ordered_json& j, const ProviderStatus& s) { fillStatus(j, s); }

std::string ProviderLabel(std::string_view provider) {
  if (provider == kDonationAlerts) return "DonationAlerts";
  if (provider == kDonatePay) return "DonatePay";
  if (provider == kDonateX) return "DonateX";
  if (provider == kTestProvider) return "Тест";
  return std::string(provider);
}

Endpoints DefaultEndpoints() {
  return {
      .DonationAlertsAPI = net::Endpoint("DONATIONALERTS_API"),
      .DonationAlertsSocket = net::Endpoint("DONATIONALERTS_SOCKET"),
      .DonatePayAPI = net::Endpoint("DONATEPAY_API"),
      .DonatePaySocket = net::Endpoint("DONATEPAY_SOCKET"),
      .DonateXAPI = net::Endpoint("DONATEX_API"),
  };
}

// Numeric mode compares numericID of both sides, so "105" is after "99" although it sorts lower as
// text; time mode ignores the id, so a donation at exactly LastAt is not after.
bool after(std::string_view id, Time t, bool numeric, const Cursor& c) {
  if (numeric) return numericID(id) > numericID(c.LastID);
  return t > c.LastAt;
}

// With the defaults, base 2000 ms gives 32 × 2000 = 64000, capped by reconnectMax to 60000, so the
// waits run 2, 4, 8, 16, 32, 60 s; a base of 100 ms with the same max caps at 3200 ms.
core::BackoffPolicy ReconnectPolicy(const Timings& t) {
  // Five doublings at most, whatever the base the timings give.
  return {.Start = t.reconnectBase,
          .Limit = std::min(t.reconnectMax, t.reconnectBase * 32),
          .Grow = core::BackoffPolicy::Growth::kDoubleToLimit,
          .ResetAfter = t.stableAfter};
}

Result<std::vector<Donation>> readBack(const std::function<Result<CatchUpPage>(int page)>& page,
                                       const std::function<bool(const Donation&)>& reached) {
  std::vector<Donation> out;
  // Ids already taken from earlier pages, so a donation that shifts onto the next page between
  // requests is kept once.
  std::unordered_set<std::string> ids;
  for (int n = 0; n < kCatchUpPages; ++n) {
    auto got = page(n);
    if (!got) {
      // Only a failing first page is an error; from page 1 on the reading ends with what was
      // already collected.
      if (n == 0) return Fail(got.error());
      applog::Warn("donation catch-up stopped at a page", {{"page", std::int64_t{n}}, {"error", got.error().Message()}});
      break;
    }
    bool fresh = false, hit = false;
    for (Donation& d : got->donations) {
      // reached is tested on every donation, repeats included, before the repeat check can skip
      // it.
      hit = hit || reached(d);
      if (!ids.insert(d.ID).second) continue;
      fresh = true;
      out.push_back(std::move(d));
    }
    // A page whose donations were all seen already ends the reading, so a service returning the
    // same page again cannot drive the loop through all kCatchUpPages.
    if (hit || !fresh || !got->more) break;
  }
  return out;
}

std::string BuiltinDonationAlertsClientID() { return QELM_DONATIONALERTS_CLIENT_ID; }

std::string StatePath(std::string_view folder) {
  // A blank folder yields "", which makes loadCursors and writeCursors return at once: no state
  // file is read or written.
  if (TrimUnicodeSpace(folder).empty()) return "";
  return platform::Join(folder, "donations-state.json");
}

// ---- RunEnv ----

RunEnv::RunEnv(std::shared_ptr<Service> svc, std::string provider, Context runner, std::string secret)
    : svc_(std::move(svc)), provider_(std::move(provider)), runner_(std::move(runner)), secret_(std::move(secret)) {}

// Secrets under 8 characters are left unmasked. The next search starts 3 past the match, just
// after the inserted "***", so the mask is never rescanned; with secret "abcdefgh", "x abcdefgh y
// abcdefgh" becomes "x *** y ***".
std::string RunEnv::scrub(std::string text) const {
  // Real tokens are long; a short one would mask ordinary words.
  if (secret_.size() < 8) return text;
  for (size_t at = text.find(secret_); at != std::string::npos; at = text.find(secret_, at + 3)) {
    text.replace(at, secret_.size(), "***");
  }
  return text;
}

void RunEnv::emit(Donation d) const {
  // Overwrites whatever provider the connector set, so the donation is filed under this runner's
  // provider.
  d.Provider = provider_;
  svc_->Emit(std::move(d));
}

void RunEnv::status(std::string_view state, std::string_view error) const {
  // stopRunner cancels this context before a successor starts, so a late status from the old
  // runner is dropped here.
  if (runner_.Done()) return;
  svc_->setStatus(provider_, state, scrub(std::string(error)));
}

void RunEnv::recoverMissed(const std::vector<Donation>& list,
                           const std::function<std::string(const Donation&)>& ownID, bool numeric) const {
  svc_->recoverMissed(provider_, list, ownID, numeric);
}

void RunEnv::advance(std::string_view ownID, Time t, bool numeric) const {
  svc_->advance(provider_, ownID, t, numeric);
}

bool RunEnv::owed(std::string_view ownID, Time t, bool numeric) const { return svc_->owed(provider_, ownID, t, numeric); }

void RunEnv::deliver(Donation d, std::string_view ownID, Time at, bool numeric, std::optional<std::string> pending) const {
  d.Provider = provider_;
  svc_->deliver(provider_, std::move(d), ownID, at, numeric, std::move(pending));
}

core::Backoff RunEnv::reconnect() const { return core::Backoff(ReconnectPolicy(svc_->timings())); }

// A test hook that returns true at once still yields false after cancellation, because ctx.Done()
// is checked as well.
bool RunEnv::sleep(const Context& ctx, std::chrono::steady_clock::duration d) const {
  auto hook = svc_->timings().sleep;
  if (hook) return hook(ctx, d) && !ctx.Done();
  return ctx.SleepFor(d);
}

// ---- Service ----

struct Service::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The flag is set under the mutex before notifying, so a waitFor that begins after signal sees
  // done and returns at once.
  void signal() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  // True when signalled within d, false on timeout.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return done; });
  }
};

// Capacity is max_: past it the oldest id is evicted and may be added again later. With max 2,
// adding a, b, c evicts a, and a then adds as new.
bool Service::SeenSet::add(const std::string& id) {
  if (set_.contains(id)) return false;
  order_.push_back(id);
  set_.insert(id);
  if (order_.size() > max_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

// Registers the built-in connector factories; SetConnector can replace any of them later. Loading
// the cursors is left to New.
Service::Service(BroadcastFn hub, std::string statePath)
    : hub_(std::move(hub)),
      statePath_(std::move(statePath)),
      client_(std::make_shared<net::HTTPClient>()),
      endpoints_(DefaultEndpoints()),
      clock_(SystemClock()) {
  factories_[std::string(kDonationAlerts)] = [](const std::string& token) {
    return std::make_shared<DonationAlertsConnector>(token);
  };
  factories_[std::string(kDonatePay)] = [](const std::string& token) {
    return std::make_shared<DonatePayConnector>(token);
  };
  factories_[std::string(kDonateX)] = [](const std::string& token) {
    return std::make_shared<DonateXConnector>(token);
  };
}

// The constructor is private, so every Service is owned by a shared_ptr, which shared_from_this in
// startRunner and weak_from_this in Subscribe need.
std::shared_ptr<Service> Service::New(BroadcastFn hub, std::string statePath) {
  std::shared_ptr<Service> svc(new Service(std::move(hub), std::move(statePath)));
  svc->loadCursors();
  return svc;
}

// Runners hold the service, so it ends only after they all have.
Service::~Service() = default;

void Service::SetEndpoints(Endpoints e) {
  std::lock_guard lk(mu_);
  endpoints_ = std::move(e);
}

void Service::SetHTTPClient(std::shared_ptr<const net::HTTPClient> client) {
  // A null client is ignored and the previous one kept; SetClock treats an empty function the same
  // way.
  if (!client) return;
  std::lock_guard lk(mu_);
  client_ = std::move(client);
}

void Service::SetTimings(Timings t) {
  std::lock_guard lk(mu_);
  timings_ = t;
}

void Service::SetClock(ClockFn clock) {
  if (!clock) return;
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

void Service::SetConnector(std::string_view provider, ConnectorFactory make) {
  std::lock_guard lk(mu_);
  factories_[std::string(provider)] = std::move(make);
}

std::shared_ptr<const net::HTTPClient> Service::httpClient() const {
  std::lock_guard lk(mu_);
  return client_;
}

Endpoints Service::urls() const {
  std::lock_guard lk(mu_);
  return endpoints_;
}

Timings Service::timings() const {
  std::lock_guard lk(mu_);
  return timings_;
}

// The clock is copied under mu_ and called after the lock is released.
Time Service::now() const {
  ClockFn clock;
  {
    std::lock_guard lk(mu_);
    clock = clock_;
  }
  return clock();
}

// ---- runners ----

void Service::Apply(const config::DonationsConfig& cfg) {
  // applyMu_ is held for the whole pass, so stopping and starting runners never interleaves with
  // another Apply or Stop.
  std::lock_guard apply(applyMu_);
  auto wanted = [&](std::string_view provider) -> std::string {
    if (provider == kDonationAlerts) {
      return cfg.DonationAlerts.Enabled ? std::string(TrimUnicodeSpace(cfg.DonationAlerts.AccessToken)) : "";
    }
    // Any provider other than DonationAlerts or DonatePay reads the DonateX settings; kProviders
    // holds only these three.
    const config::DonationTokenConfig& c = provider == kDonatePay ? cfg.DonatePay : cfg.DonateX;
    return c.Enabled ? std::string(TrimUnicodeSpace(c.Token)) : "";
  };
  for (std::string_view p : kProviders) {
    std::string provider(p);
    std::string token = wanted(provider);
    std::shared_ptr<Connector> conn;
    if (!token.empty()) {
      ConnectorFactory make;
      {
        std::lock_guard lk(mu_);
        if (auto it = factories_.find(provider); it != factories_.end()) make = it->second;
      }
      // A provider with no registered factory gets no connector and is treated as off.
      if (make) conn = make(token);
    }
    // An empty key stands for "no connector" and never equals a running connector's key.
    std::string key = conn ? conn->key() : "";
    bool running = false, same = false;
    {
      std::lock_guard lk(mu_);
      if (auto it = runners_.find(provider); it != runners_.end()) {
        running = true;
        same = it->second.key == key;
      }
    }
    // An unchanged key keeps the runner and its current status untouched.
    if (running && same) continue;
    // The old runner is removed before the new one is registered, since runners_ holds one entry
    // per provider.
    if (running) stopRunner(provider);
    if (conn) {
      startRunner(provider, key, std::move(conn));
    } else {
      setStatus(provider, kStateOff, "");
    }
  }
}

void Service::Stop() {
  std::lock_guard apply(applyMu_);
  for (std::string_view p : kProviders) stopRunner(std::string(p));
}

void Service::startRunner(const std::string& provider, const std::string& key, std::shared_ptr<Connector> c) {
  // A fresh cancellable context per runner; stopRunner cancels exactly this one.
  Context ctx = Context::Background().WithCancel();
  auto done = std::make_shared<Done>();
  {
    std::lock_guard lk(mu_);
    // Registered before the task is spawned, so a stopRunner racing with the spawn still finds it.
    runners_[provider] = Runner{key, ctx, done};
  }
  // Set before the task starts, so the connector's own first status cannot be overwritten by
  // "connecting".
  setStatus(provider, kStateConnecting, "");
  // The runner's own context, not the group's: each provider stops apart.
  runnerTasks_.Spawn([self = shared_from_this(), provider, key, ctx, done, c = std::move(c)](const Context&) {
    // The key is the provider's prefix and the token.
    std::string secret = key.size() > 3 ? key.substr(3) : std::string();
    // The task holds `self`, keeping the service alive until run returns; for key "da:xyz" the
    // secret is "xyz".
    c->run(ctx, RunEnv(self, provider, ctx, std::move(secret)));
    // Ends a waitFor in stopRunner; if that wait already timed out, the signal goes unheard.
    done->signal();
  });
}

void Service::stopRunner(const std::string& provider) {
  Runner r;
  std::chrono::milliseconds wait;
  {
    std::lock_guard lk(mu_);
    auto it = runners_.find(provider);
    if (it == runners_.end()) return;
    // The entry is taken out under mu_, but cancelling and waiting happen outside it, so other
    // calls proceed while the runner winds down.
    r = std::move(it->second);
    runners_.erase(it);
    wait = timings_.stopWait;
  }
  r.ctx.Cancel();
  // On timeout the runner is abandoned: it keeps running and keeps its reference to the service.
  if (!r.done->waitFor(wait)) {
    applog::Warn("donation runner did not stop in time", {{"provider", provider}});
  }
}

void Service::setStatus(std::string_view provider, std::string_view state, std::string_view error) {
  ProviderStatus st{std::string(provider), ProviderLabel(provider), std::string(state), std::string(error)};
  {
    std::lock_guard lk(mu_);
    auto it = statuses_.find(provider);
    // An equal status is neither stored again nor broadcast.
    if (it != statuses_.end() && it->second == st) return;
    statuses_[std::string(provider)] = st;
  }
  // Broadcast outside mu_.
  if (hub_) hub_("donation:status", json(st));
}

std::vector<ProviderStatus> Service::Statuses() const {
  std::vector<ProviderStatus> out;
  std::lock_guard lk(mu_);
  for (std::string_view p : kProviders) {
    if (auto it = statuses_.find(p); it != statuses_.end()) {
      out.push_back(it->second);
    } else {
      // Providers never given a status are reported as off.
      out.push_back({std::string(p), ProviderLabel(p), std::string(kStateOff), ""});
    }
  }
  return out;
}

// ---- delivery ----

core::Subscription Service::Subscribe(Subscriber fn) {
  // An empty function gets an empty subscription and takes no handle.
  if (!fn) return {};
  Handle h;
  {
    std::lock_guard lk(mu_);
    // Handles start at 1, so 0 never names a subscriber and Unsubscribe ignores it.
    h = ++next_;
    subs_[h] = std::move(fn);
  }
  // A handle kept past the service does nothing when dropped.
  return core::Subscription(h, [weak = weak_from_this(), h] {
    // A weak reference, so the subscription does not keep the service alive.
    if (auto self = weak.lock()) self->Unsubscribe(h);
  });
}

void Service::Unsubscribe(Handle h) {
  if (h == 0) return;
  std::lock_guard lk(mu_);
  subs_.erase(h);
}

// Even without a save callback, a live provider's donation still joins the delivered window and
// triggers a state-file write.
void Service::Emit(Donation in) { emitOne(std::move(in), nullptr); }

bool Service::emitOne(Donation in, const std::function<void(Kept&)>& save) {
  // A blank id is dropped without a log line.
  if (TrimUnicodeSpace(in.ID).empty()) return false;
  Status ok = CheckAmount(in.Amount);
  if (ok) ok = CheckAmount(in.AmountMain);
  // A sum of 0 is also what a missing or empty sum reads as: neither is money.
  if (ok && !(in.Amount > 0)) ok = Failf("сумма доната должна быть больше нуля: {}", FormatPlain(in.Amount));
  if (!ok) {
    applog::Warn("donation refused", {{"provider", in.Provider}, {"id", in.ID}, {"error", ok.error().Message()}});
    return false;
  }
  Donation d = in.normalized();
  std::vector<Subscriber> subs;
  std::map<std::string, Kept> copy;
  std::uint64_t gen = 0;
  // Only the three live providers are persistent; test donations skip deliverMu_, the delivered
  // window and the state file, and rely on seen_ alone.
  bool persistent = std::find(std::begin(kProviders), std::end(kProviders), d.Provider) != std::end(kProviders);
  // One live delivery at a time: the state file then never holds a
  // donation whose hand-out has not begun behind one that is being handed
  // out, so what a stop leaves is exactly what was delivered.
  std::unique_lock<std::recursive_mutex> one;
  // Taken before mu_, as the lock order requires.
  if (persistent) one = std::unique_lock(deliverMu_);
  {
    std::lock_guard lk(mu_);
    auto kept = cursors_.find(d.Provider);
    // A repeat found in the persisted window returns before seen_ is touched.
    if (persistent && kept != cursors_.end() &&
        std::find(kept->second.delivered.begin(), kept->second.delivered.end(), d.ID) != kept->second.delivered.end())
      return false;
    // seen_ is shared by all providers, test included.
    if (!seen_.add(d.ID)) return false;
    if (persistent) {
      Kept& k = cursors_[d.Provider];
      k.delivered.push_back(d.ID);
      while (k.delivered.size() > kDeliveredWindow) k.delivered.pop_front();
      // Runs under mu_ on the same Kept, so the cursor and pending changes land in the same
      // snapshot as the id.
      if (save) save(k);
      copy = cursors_;
      // Copy and generation are taken together under mu_, so a higher generation always holds the
      // newer state.
      gen = ++cursorGeneration_;
    }
    subs.reserve(subs_.size());
    // Subscribers are copied, so they run outside mu_ and may subscribe or unsubscribe while being
    // called.
    for (const auto& [h, fn] : subs_) subs.push_back(fn);
  }
  // Saved before anyone hears of it: a stop at any later point finds the id
  // in the window and does not hand the donation out again.
  if (gen != 0) writeCursors(std::move(copy), gen);
  applog::Info("donation received", {{"provider", d.Provider},
                                     {"id", d.ID},
                                     {"amount", FormatPlain(d.Amount)},
                                     {"currency", d.Currency},
                                     {"missed", d.Missed}});
  // Hub first, then each subscriber, all on the calling thread.
  if (hub_) hub_("donation:new", json(d));
  for (const Subscriber& fn : subs) fn(d);
  return true;
}

bool Service::deliver(std::string_view provider, Donation d, std::string_view ownID, Time at, bool numeric,
                      std::optional<std::string> pending) {
  d.Provider = std::string(provider);
  // Computed before emitOne so the cursor is clamped to the clock at arrival.
  Cursor next = cursorFor(ownID, at, numeric);
  Time arrived = now();
  bool handed = emitOne(std::move(d), [&](Kept& k) {
    // Only forward: a cursor already past `next` is left alone.
    if (after(next.LastID, next.LastAt, numeric, k.cursor)) k.cursor = next;
    if (pending) {
      k.pending.push_back(PendingKey{std::move(*pending), arrived});
      // Pending keys are capped at kDeliveredWindow by dropping the oldest.
      if (k.pending.size() > kDeliveredWindow) k.pending.erase(k.pending.begin());
    }
  });
  // A refused or repeated donation still moves the cursor forward, through setCursor.
  if (!handed) advance(provider, next.LastID, next.LastAt, numeric);
  return handed;
}

Donation Service::SendTest(std::string_view user, double amount, std::string_view message) {
  Time at = now();
  Donation d;
  // The id comes from the configured clock in nanoseconds since the epoch.
  d.ID = fmt::format("test:{}", std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  d.Provider = std::string(kTestProvider);
  d.User = TrimUnicodeSpace(user).empty() ? std::string(kTestUser) : std::string(user);
  d.Message = std::string(message);
  // Zero or negative amounts become 100.
  d.Amount = amount > 0 ? amount : 100;
  d.Currency = "RUB";
  d.Test = true;
  Emit(d);
  // Returns its own normalised copy; Emit's refusal or acceptance is not reported.
  return d.normalized();
}

// ---- cursors ----

void Service::loadCursors() {
  // Every early return below leaves cursors_ as constructed (empty): `loaded` is only stored when
  // the whole file has been read.
  if (statePath_.empty()) return;
  auto text = platform::ReadFile(statePath_);
  if (!text) return;
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return;
  // A file with any member of the wrong type is ignored as a whole, as a
  // damaged one is.
  JSONReader r(*doc);
  std::map<std::string, Kept> loaded;
  for (const auto& [provider, v] : r.Members()) {
    if (!v.Expect(JSONKind::Object)) return;
    Kept k;
    // A missing "lastAt" leaves the zero time.
    k.cursor.LastID = v.Str("lastId");
    if (JSONReader at = v.Member("lastAt"); at.Present()) {
      auto t = ParseRFC3339(at.AsStr());
      if (!t) return;
      k.cursor.LastAt = *t;
    }
    // Files written before the window was kept have neither list.
    if (JSONReader ids = v.Member("delivered"); ids.Present()) {
      for (std::string& id : ids.AsStrs()) k.delivered.push_back(std::move(id));
    }
    if (JSONReader keys = v.Member("pending"); keys.Present()) {
      if (!keys.Expect(JSONKind::Array)) return;
      for (const JSONReader& e : keys.Elements()) {
        PendingKey p{e.Str("key"), {}};
        auto t = ParseRFC3339(e.Str("at"));
        // Each check against r.Ok() returns before anything is stored, so a type failure noticed
        // by the reader discards the whole file.
        if (!r.Ok() || !t) return;
        p.At = *t;
        k.pending.push_back(std::move(p));
      }
    }
    if (!r.Ok()) return;
    while (k.delivered.size() > kDeliveredWindow) k.delivered.pop_front();
    loaded[provider] = std::move(k);
  }
  std::lock_guard lk(mu_);
  cursors_ = std::move(loaded);
}

Cursor Service::cursor(std::string_view provider) const {
  std::lock_guard lk(mu_);
  auto it = cursors_.find(std::string(provider));
  // A provider never recorded yields an empty Cursor.
  return it == cursors_.end() ? Cursor{} : it->second.cursor;
}

std::vector<std::string> Service::delivered(std::string_view provider) const {
  std::lock_guard lk(mu_);
  auto it = cursors_.find(std::string(provider));
  if (it == cursors_.end()) return {};
  return {it->second.delivered.begin(), it->second.delivered.end()};
}

std::vector<PendingKey> Service::pendingKeys(std::string_view provider) const {
  std::lock_guard lk(mu_);
  auto it = cursors_.find(std::string(provider));
  return it == cursors_.end() ? std::vector<PendingKey>{} : it->second.pending;
}

bool Service::takePending(std::string_view provider, std::string_view key,
                          const std::function<bool(const PendingKey&)>& fits) {
  std::lock_guard lk(mu_);
  auto it = cursors_.find(std::string(provider));
  if (it == cursors_.end()) return false;
  auto& list = it->second.pending;
  // Takes the first match in list order, which is oldest first; the removal is only in memory
  // until the next snapshot is written.
  auto hit = std::find_if(list.begin(), list.end(), [&](const PendingKey& p) { return p.Key == key && fits(p); });
  if (hit == list.end()) return false;
  list.erase(hit);
  return true;
}

void Service::setCursor(std::string_view provider, std::string_view id, Time t) {
  Cursor next{std::string(id), t};
  std::map<std::string, Kept> copy;
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    // Creates the provider's record when absent.
    Kept& kept = cursors_[std::string(provider)];
    if (kept.cursor == next) return;
    kept.cursor = next;
    copy = cursors_;
    gen = ++cursorGeneration_;
  }
  writeCursors(std::move(copy), gen);
}

void Service::writeCursors(std::map<std::string, Kept> copy, std::uint64_t generation) {
  // Without a state path nothing is written.
  if (statePath_.empty()) return;
  std::lock_guard lk(writeMu_);
  // A later change was written already: this copy is stale.
  if (generation <= writtenGeneration_) return;
  json doc = json::object();
  for (const auto& [provider, k] : copy) {
    // "lastAt" is always written, even the zero time; "lastId", "delivered" and "pending" only
    // when non-empty.
    json v = {{"lastAt", FormatJSONTime(k.cursor.LastAt)}};
    if (!k.cursor.LastID.empty()) v["lastId"] = k.cursor.LastID;
    if (!k.delivered.empty()) v["delivered"] = json(std::vector<std::string>(k.delivered.begin(), k.delivered.end()));
    if (!k.pending.empty()) {
      json list = json::array();
      for (const PendingKey& p : k.pending) list.push_back({{"at", FormatJSONTime(p.At)}, {"key", p.Key}});
      v["pending"] = std::move(list);
    }
    doc[provider] = v;
  }
  if (auto ok = platform::WriteFileAtomic(statePath_, EncodeJSON(doc, {.indent = 2}), 0600); !ok) {
    applog::Warn("donation cursors not saved", {{"error", ok.error()}});
    // On failure writtenGeneration_ stays put, so the next snapshot, older or newer, is still
    // attempted.
    return;
  }
  writtenGeneration_ = generation;
}

Cursor Service::cursorFor(std::string_view ownID, Time t, bool numeric) const {
  (void)numeric;
  Time arrived = now();
  // Clamped to now: a donation stamped five minutes ahead yields a cursor at the current time.
  return Cursor{std::string(ownID), t > arrived ? arrived : t};
}

namespace {

bool owedFrom(const Cursor& c, std::string_view ownID, Time t, bool numeric) {
  if (numeric) return after(ownID, t, true, c);
  // In time mode the cursor's own donation is never owed again.
  if (ownID == c.LastID) return false;
  // From the cursor's whole second: with LastAt 12:00:05.700, a donation at 12:00:05.200 is owed,
  // and the delivered window drops it if it was already handed out.
  return t >= std::chrono::floor<std::chrono::seconds>(c.LastAt);
}

}  // namespace

bool Service::owed(std::string_view provider, std::string_view ownID, Time t, bool numeric) const {
  return owedFrom(cursor(provider), ownID, t, numeric);
}

void Service::recoverMissed(std::string_view provider, const std::vector<Donation>& list,
                            const std::function<std::string(const Donation&)>& ownID, bool numeric) {
  Cursor stored = cursor(provider);
  bool hasCursor = !stored.empty();
  Time cutoff = now() - kMissedCutoff;
  Cursor best = stored;
  // Walked in reverse, since lists come newest first, so owed donations are delivered oldest
  // first.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    std::string id = ownID(*it);
    // One dated ahead of the clock comes up in every list: it is handed out
    // once (the window knows it) but moves no time-ordered cursor, which
    // would otherwise jump to each list's reading time.
    bool ahead = !numeric && it->CreatedAt > now();
    if (!ahead && after(id, it->CreatedAt, numeric, best)) best = Cursor{id, it->CreatedAt};
    // Owed by the cursor as it was: the deliveries below move it, and a
    // list is in the service's order, not always in time order.
    if (hasCursor && owedFrom(stored, id, it->CreatedAt, numeric) && it->CreatedAt >= cutoff) {
      Donation d = *it;
      d.Missed = true;
      if (ahead) {
        // An empty id and the zero time are never after any cursor in time mode, so this delivery
        // leaves the cursor where it is.
        deliver(provider, std::move(d), "", Time{}, numeric);
      } else {
        deliver(provider, std::move(d), id, it->CreatedAt, numeric);
      }
    }
  }
  // A first run with an empty list still stores a cursor ("0", now), so the next list is caught up
  // against it.
  if (!hasCursor && best.empty()) best = Cursor{"0", now()};
  // Only forward: a delivery above may have moved the cursor already.
  if (!hasCursor || after(best.LastID, best.LastAt, numeric, cursor(provider))) setCursor(provider, best.LastID, best.LastAt);
}

void Service::advance(std::string_view provider, std::string_view ownID, Time t, bool numeric) {
  // Goes through cursorFor, so a live donation dated in the future moves the cursor no further
  // than now.
  Cursor next = cursorFor(ownID, t, numeric);
  if (after(next.LastID, next.LastAt, numeric, cursor(provider))) setCursor(provider, next.LastID, next.LastAt);
}

// ---- pacing ----

bool Service::waitTurn(const Context& ctx, const std::string& key, std::chrono::steady_clock::duration interval) {
  for (;;) {
    std::chrono::steady_clock::duration left{};
    std::function<void(const std::string&, std::chrono::steady_clock::time_point)> taken;
    std::chrono::steady_clock::time_point nowT;
    bool got = false;
    {
      std::lock_guard lk(mu_);
      nowT = std::chrono::steady_clock::now();
      // An unknown key reads as the epoch, which is never after now, so a key's first request goes
      // at once.
      auto slot = turns_.contains(key) ? turns_[key] : std::chrono::steady_clock::time_point{};
      if (nowT >= slot) {
        // Reserves the next slot one interval ahead: with interval 1 s, a turn taken at t makes
        // the next caller wait until t + 1 s.
        turns_[key] = nowT + interval;
        taken = timings_.turnTaken;
        got = true;
      } else {
        left = slot - nowT;
      }
    }
    if (got) {
      // Called outside mu_ with the moment the slot was counted from.
      if (taken) taken(key, nowT);
      return true;
    }
    // After sleeping, the slot is checked again, since another waiter may have taken it meanwhile;
    // false when ctx ended.
    if (!ctx.SleepFor(left)) return false;
  }
}

void Service::delayTurn(const std::string& key, std::chrono::steady_clock::duration d) {
  std::lock_guard lk(mu_);
  auto until = std::chrono::steady_clock::now() + d;
  auto& slot = turns_[key];
  // Only ever pushes the slot later: a delay ending before an existing reservation leaves the
  // reservation in place.
  if (until > slot) slot = until;
}

}  // namespace qelm::donations
