// The counters service: start and stop, settings, values, changes and the
// change log.
#include "services/counter/service.h"

#include <limits>

#include "core/chat/bus.h"
#include "core/hub.h"
#include "core/text.h"
#include "platform/platform.h"
#include "services/common/weakly.h"

namespace qelm::counter {

namespace {

// Any JSON error is reported with the file name. The reader gathers type errors as it goes and
// they are checked once at the end, so one bad field fails the whole read.
Result<ValuesFile> parseValues(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return FailWrap("counter-values.json", parsed.error());
  JSONReader r(*parsed);
  r.Expect(JSONKind::Object);
  ValuesFile out;
  for (const auto& [id, v] : r.Obj("values").Members()) out.Values[id] = v.AsInt(0, kJSONSaturate);
  for (const auto& [key, v] : r.Obj("remainders").Members()) out.Remainders[key] = v.AsNum();
  for (const auto& [id, v] : r.Obj("timers").Members()) {
    // A timer written as null is no timer.
    if (!v.Present()) continue;
    v.Expect(JSONKind::Object);
    TimerState t;
    t.Running = v.Bool("running");
    t.BaseMs = v.Int("baseMs", 0, kJSONSaturate);
    t.StartedAt = v.Int("startedAt", 0, kJSONSaturate);
    t.Fired = v.Bool("fired");
    t.Set = v.Bool("set");
    t.StreamAt = v.Int("streamAt", 0, kJSONSaturate);
    out.Timers[id] = t;
  }
  if (!r.Ok()) return Fail(Error("counter-values.json: " + r.Err()));
  return out;
}

// Text that is not JSON or not an array gives an empty log rather than an error.
std::vector<LogEntry> parseLog(std::string_view text) {
  std::vector<LogEntry> out;
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_array()) return out;
  JSONReader r(*parsed);
  for (const JSONReader& el : r.Elements()) {
    LogEntry e;
    if (auto at = ParseRFC3339(el.Str("at"))) e.At = *at;
    e.ID = el.Str("id");
    e.Name = el.Str("name");
    e.Delta = el.Int("delta", 0, kJSONSaturate);
    e.Value = el.Int("value", 0, kJSONSaturate);
    e.By = el.Str("by");
    e.Reason = el.Str("reason");
    out.push_back(std::move(e));
  }
  // A file that does not read as a log is replaced by the next entry.
  if (!r.Ok()) out.clear();
  // Keeps the newest kLogKeep entries: of 350 entries the first 50 go.
  if (out.size() > kLogKeep) out.erase(out.begin(), out.end() - kLogKeep);
  return out;
}

// Shared by the json and ordered_json forms; by and reason are left out when empty.
template <class J>
void logJSON(J& j, const LogEntry& e) {
  j = J{{"at", FormatJSONTime(e.At)}, {"id", e.ID}, {"name", e.Name}, {"delta", e.Delta}, {"value", e.Value}};
  if (!e.By.empty()) j["by"] = e.By;
  if (!e.Reason.empty()) j["reason"] = e.Reason;
}

}  // namespace

std::string pageID(std::string_view counterID) { return "counter-" + std::string(counterID); }
std::string PagePath(std::string_view counterID) { return "/overlay/counter/" + std::string(counterID); }

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  // An addition overflows only when both operands share a sign, so b's sign tells which end was
  // passed: INT64_MAX + 1 gives INT64_MAX.
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  // Operands of different signs overflow towards the minimum, so -2 × INT64_MAX gives INT64_MIN.
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Order matters. Max is applied last, so with Min 10 and Max 5 a value of 7 rises to 10 and ends
// at 5. Without UseMin a timer never goes below 0, even with AllowNegative.
int64_t bounds(const Counter& c, int64_t v) {
  v = clamp(v, -kValueLimit, kValueLimit);
  if (c.UseMin) v = std::max(v, c.Min);
  else if (v < 0 && (!c.AllowNegative || c.Kind == "timer")) v = 0;
  if (c.UseMax) v = std::min(v, c.Max);
  return v;
}

void to_json(ordered_json& j, const TimerState& t) {
  j = ordered_json{{"running", t.Running}, {"baseMs", t.BaseMs}, {"startedAt", t.StartedAt},
                   {"fired", t.Fired},     {"set", t.Set}};
  // Leaving out a zero StreamAt round-trips, as parseValues reads a missing one as 0.
  if (t.StreamAt != 0) j["streamAt"] = t.StreamAt;
}

void to_json(ordered_json& j, const ValuesFile& v) {
  j = ordered_json{{"values", ordered_json::object()}};
  for (const auto& [id, n] : v.Values) j["values"][id] = n;
  if (!v.Remainders.empty()) {
    j["remainders"] = ordered_json::object();
    for (const auto& [k, n] : v.Remainders) j["remainders"][k] = n;
  }
  if (!v.Timers.empty()) {
    j["timers"] = ordered_json::object();
    for (const auto& [id, t] : v.Timers) j["timers"][id] = ordered_json(t);
  }
}

void to_json(json& j, const Update& u) {
  j = json{{"id", u.ID}, {"value", u.Value}, {"delta", u.Delta}};
  if (!u.By.empty()) j["by"] = u.By;
  if (u.Timer) j["timer"] = json(*u.Timer);
}

void to_json(json& j, const LogEntry& e) { logJSON(j, e); }
void to_json(ordered_json& j, const LogEntry& e) { logJSON(j, e); }

// The constructor is private, so every Service is owned by a shared_ptr, which Start's
// weak_from_this needs.
std::shared_ptr<Service> Service::New(std::shared_ptr<Broadcaster> hub, std::shared_ptr<ChatBus> bus,
                                      std::string configPath, std::string valuesPath, std::string assetsDir) {
  return std::shared_ptr<Service>(new Service(std::move(hub), std::move(bus), std::move(configPath),
                                              std::move(valuesPath), std::move(assetsDir)));
}

Service::Service(std::shared_ptr<Broadcaster> hub, std::shared_ptr<ChatBus> bus, std::string configPath,
                 std::string valuesPath, std::string assetsDir)
    : hub_(std::move(hub)),
      bus_(std::move(bus)),
      configPath_(std::move(configPath)),
      valuesPath_(std::move(valuesPath)),
      assetsDir_(std::move(assetsDir)) {
  std::string dir = assetsDir_;
  // The default sweep captures a copy of the folder path, not this.
  orphanSweep_ = [dir](const FileConfig& saved) { removeOrphanAssets(dir, saved); };
}

Service::~Service() = default;

void Service::SetLogPath(std::string path) {
  std::lock_guard lock(mu_);
  logPath_ = std::move(path);
}

void Service::SetDonations(std::shared_ptr<donations::DonationSource> source) {
  std::lock_guard lock(mu_);
  donations_ = std::move(source);
}

void Service::SetStreamStart(std::function<Time()> fn) {
  std::lock_guard lock(mu_);
  streamStart_ = std::move(fn);
}

void Service::SetSceneSwitcher(std::function<qelm::Status(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  setScene_ = std::move(fn);
}

void Service::SetClock(ClockFn now) {
  // An empty function keeps the clock already set.
  if (now) now_ = std::move(now);
}

void Service::SetTickWait(std::function<bool(const Context&, std::chrono::milliseconds)> fn) {
  tickWait_ = std::move(fn);
}

void Service::SetPagesServed(bool on) {
  std::lock_guard lock(mu_);
  pagesServed_ = on;
}

void Service::SetOrphanSweep(std::function<void(const FileConfig&)> fn) {
  std::lock_guard lock(mu_);
  orphanSweep_ = std::move(fn);
}

void Service::broadcast(std::string_view event, const json& payload) {
  if (hub_) hub_->Broadcast(event, payload);
}

void Service::broadcastStatus() { broadcast("service:status", json(Status())); }

core::ServiceStatus Service::Status() {
  std::lock_guard lock(mu_);
  return run_.Of(Name());
}

// broadcastStatus calls Status, which takes mu_ again, so it must run after the lock is released.
void Service::setError(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    run_.LastError = text;
  }
  broadcastStatus();
}

// ---- start and stop ----

qelm::Status Service::Start() {
  // Unreadable settings end Start before run_.Begin, with the error stored and broadcast.
  if (auto cfg = config(); !cfg) {
    setError(cfg.error().Message());
    return Fail(cfg.error());
  }
  {
    std::lock_guard lock(mu_);
    if (auto st = run_.Begin("counters"); !st) return st;
  }
  std::weak_ptr<Service> weak = weak_from_this();
  if (bus_) {
    // The bus handlers are built from a weak pointer, not from shared ownership of the service.
    auto hold = chat::BusHold::Take(bus_, plugin::Weakly(weak, &Service::onChat), plugin::Weakly(weak, &Service::onEvent));
    if (!hold) {
      {
        std::lock_guard lock(mu_);
        // The abort is recorded under mu_ and the status broadcast after it, for the same reason
        // as in setError.
        run_.Abort(hold.error());
      }
      broadcastStatus();
      return Fail(hold.error());
    }
    std::lock_guard lock(mu_);
    busHold_ = std::move(*hold);
  }
  std::shared_ptr<donations::DonationSource> source;
  {
    std::lock_guard lock(mu_);
    source = donations_;
  }
  // Subscribed outside mu_: a source may deliver on another thread at once.
  core::Subscription donSub;
  if (source) {
    donSub = source->Subscribe(plugin::Weakly(weak, &Service::onDonation));
  }
  {
    std::lock_guard lock(mu_);
    donSub_ = std::move(donSub);
  }
  // Stop stopped both task groups, so they are reopened before the watcher is spawned on a
  // restart.
  watcher_.Reopen();
  actions_.Reopen();
  watcher_.Spawn(plugin::Weakly(weak, &Service::watchTimers));
  broadcastStatus();
  return {};
}

qelm::Status Service::Stop() {
  core::Subscription donSub;
  chat::BusHold hold;
  {
    std::lock_guard lock(mu_);
    // Running goes false first; the hold and the subscription are moved out here and released
    // below, outside mu_.
    run_.Running = false;
    hold = std::move(busHold_);
    donSub = std::move(donSub_);
  }
  // The donation subscription ends before the threads are joined.
  donSub.Reset();
  // Joined before the actions, so no tick starts one after they stopped.
  watcher_.Stop();
  actions_.Stop();
  qelm::Status busErr = hold.Release();
  broadcastStatus();
  // Only the bus release can make Stop fail; every other step always goes through.
  return busErr;
}

// ---- settings ----

Result<FileConfig> Service::configLocked() { return cfg_.Get([this] { return loadConfig(configPath_); }); }

Result<FileConfig> Service::config() {
  std::lock_guard lock(mu_);
  return configLocked();
}

// saveMu_ orders this save against every values write. The file is written before cfg_ is
// replaced, so invalid settings or a failed write leave the held copy as it was.
qelm::Status Service::SaveConfig(FileConfig next) {
  std::lock_guard save(saveMu_);
  next.normalize();
  if (auto st = next.validate(); !st) return st;
  if (auto st = writeJSONFile(configPath_, ordered_json(next)); !st) return st;
  std::function<void(const FileConfig&)> sweep;
  {
    std::lock_guard lock(mu_);
    cfg_.Set(cloneConfig(next));
    // The sweep is copied under mu_ and run after it is released, since it works on files.
    sweep = orphanSweep_;
  }
  if (sweep) sweep(next);
  broadcast("counter:config", json{{"id", ""}});
  return {};
}

core::PluginManifest Service::Manifest() {
  core::PluginManifest m{Name(), {}};
  {
    std::lock_guard lock(mu_);
    // Until pages are served the manifest lists no overlays; unreadable settings give the same
    // empty list.
    if (!pagesServed_) return m;
  }
  auto cfg = config();
  if (!cfg) return m;
  for (const auto& c : cfg->Counters) {
    auto size = canvasSize(c);
    m.Overlays.push_back({pageID(c.ID), "Счётчик «" + c.Name + "»", PagePath(c.ID), size.Width, size.Height});
  }
  return m;
}

core::Size Service::OverlaySize(std::string_view page) {
  auto cfg = config();
  if (!cfg) return {};
  for (const auto& c : cfg->Counters)
    if (pageID(c.ID) == page) return canvasSize(c);
  return {};
}

// ---- values ----

Result<std::map<std::string, int64_t>*> Service::valuesLocked() {
  // Loaded once. A missing file means no values yet; any other read or parse error returns with
  // valuesOK_ still false, so the next call tries again and memory is left as it was.
  if (!valuesOK_) {
    ValuesFile read;
    auto text = platform::ReadFile(valuesPath_);
    if (!text) {
      if (!text.error().Is(platform::kNotExist)) return Fail(text.error());
    } else {
      auto parsed = parseValues(*text);
      if (!parsed) return Fail(parsed.error());
      read = std::move(*parsed);
    }
    values_ = std::move(read.Values);
    remainders_ = std::move(read.Remainders);
    timers_ = std::move(read.Timers);
    valuesOK_ = true;
  }
  return &values_;
}

ValuesFile Service::snapshotLocked() const { return {values_, remainders_, timers_}; }

qelm::Status Service::writeValues(const ValuesFile& snap, uint64_t gen) {
  // The file is written outside mu_, and savedGen_ is raised only after success.
  if (auto st = writeJSONFile(valuesPath_, ordered_json(snap)); !st) return st;
  std::lock_guard lock(mu_);
  // Writes happen in snapshot order (saveMu_), so this only moves on.
  savedGen_ = std::max(savedGen_, gen);
  return {};
}

qelm::Status Service::saveIfBehind() {
  std::lock_guard save(saveMu_);
  ValuesFile snap;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    // There is nothing to write when the values were never read or the last write already carried
    // generation gen_.
    if (!valuesOK_ || gen_ == savedGen_) return {};
    snap = snapshotLocked();
    gen = gen_;
  }
  return writeValues(snap, gen);
}

Result<std::map<std::string, int64_t>> Service::Values() {
  std::lock_guard lock(mu_);
  auto cfg = configLocked();
  if (!cfg) return Fail(cfg.error());
  auto values = valuesLocked();
  if (!values) return Fail(values.error());
  std::map<std::string, int64_t> out = **values;
  Time now = now_();
  // Timer entries are replaced by their current whole seconds, all computed at one now.
  for (const auto& c : cfg->Counters) {
    if (c.Kind != "timer") continue;
    if (auto sec = timerSecondsLocked(c, now)) out[c.ID] = *sec;
  }
  return out;
}

int64_t Service::Value(const std::string& id) {
  auto values = Values();
  if (!values) return 0;
  auto it = values->find(id);
  return it == values->end() ? 0 : it->second;
}

Result<int64_t> Service::Add(const std::string& id, int64_t delta) {
  // saturatingAdd keeps a huge delta from wrapping before bounds clamps it.
  auto [v, st] = change(id, "", kReasonPanel, [delta](int64_t old) { return saturatingAdd(old, delta); });
  if (!st) return Fail(st.error());
  return v;
}

Result<int64_t> Service::Set(const std::string& id, int64_t value) {
  auto [v, st] = change(id, "", kReasonPanel, [value](int64_t) { return value; });
  if (!st) return Fail(st.error());
  return v;
}

std::pair<int64_t, qelm::Status> Service::change(const std::string& id, const std::string& by,
                                                 std::string_view reason,
                                                 const std::function<int64_t(int64_t)>& fn) {
  auto cfg = config();
  if (!cfg) return {0, Fail(cfg.error())};
  const Counter* found = findCounter(*cfg, id);
  if (!found) return {0, Failf("счётчик {} не найден", Quote(id))};
  const Counter c = *found;
  // Timer counters leave here, before saveMu_ is taken.
  if (c.Kind == "timer") return changeTimer(c, by, reason, fn);

  std::lock_guard save(saveMu_);
  int64_t old = 0, next = 0;
  ValuesFile snap;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    auto values = valuesLocked();
    if (!values) return {0, Fail(values.error())};
    auto& map = **values;
    if (auto it = map.find(c.ID); it != map.end()) old = it->second;
    // The new value is bounded before the comparison. A counter at its Max of 10 given +1 stays 10
    // and returns with no write, event or log.
    next = bounds(c, fn(old));
    if (next == old) return {next, {}};
    map[c.ID] = next;
    snap = snapshotLocked();
    // gen is the generation this snapshot carries; writeValues records it as saved once the write
    // succeeds.
    gen = gen_;
  }
  // The write runs under saveMu_ but outside mu_; on failure the old value is put back in memory.
  if (auto st = writeValues(snap, gen); !st) {
    std::lock_guard lock(mu_);
    values_[c.ID] = old;
    return {old, st};
  }
  // The event and the log entry follow only a successful write, and their delta is next - old
  // after bounds.
  broadcast("counter:update", json(Update{c.ID, next, next - old, by}));
  addLog(next - old, next, by, reason, c);
  return {next, {}};
}

// ---- the change log ----

std::vector<LogEntry>& Service::logLocked() {
  if (!logOK_) {
    // The log is marked read before the attempt, so a missing or unreadable log file is not tried
    // again. An empty logPath_ keeps the log in memory only.
    logOK_ = true;
    if (!logPath_.empty()) {
      if (auto text = platform::ReadFile(logPath_)) log_ = parseLog(*text);
    }
  }
  return log_;
}

void Service::addLog(int64_t delta, int64_t value, const std::string& by, std::string_view reason,
                     const Counter& c) {
  LogEntry e{now_(), c.ID, c.Name, delta, value, by, std::string(reason)};
  std::vector<LogEntry> copy;
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto& log = logLocked();
    log.push_back(e);
    // Trimmed to the newest kLogKeep entries before the copy is written.
    if (log.size() > kLogKeep) log.erase(log.begin(), log.end() - kLogKeep);
    copy = log;
    path = logPath_;
  }
  if (!path.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& entry : copy) list.push_back(ordered_json(entry));
    // One writer at a time (change holds saveMu_), so the file ends with
    // the newest copy; a lost write is made good by the next entry.
    (void)writeJSONFile(path, list);
  }
  broadcast("counter:log", json(e));
}

std::vector<LogEntry> Service::Log(const std::string& id, int limit) {
  // Out-of-range limits become 100. The walk starts at the end, so the newest entries come first.
  if (limit < 1 || limit > static_cast<int>(kLogKeep)) limit = 100;
  std::lock_guard lock(mu_);
  const auto& log = logLocked();
  std::vector<LogEntry> out;
  for (auto it = log.rbegin(); it != log.rend() && static_cast<int>(out.size()) < limit; ++it)
    if (id.empty() || it->ID == id) out.push_back(*it);
  return out;
}

}  // namespace qelm::counter
