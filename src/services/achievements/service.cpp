// The achievements service: start and stop, settings, the silent grant,
// who counts, the open stream, due subjects and the credits' hooks.
#include "services/achievements/service.h"

#include "core/chat/bus.h"
#include "core/chat/rules.h"
#include "core/hub.h"
#include "core/text.h"
#include "services/common/weakly.h"
#include "storage/ach_store.h"
#include "storage/db.h"

namespace qelm::achievements {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStreamer = "#streamer";
// How long the silent grant waits for a recount that runs.
constexpr auto kRecountWait = 120s;
constexpr auto kIgnoredFor = 5s;
constexpr auto kStreamFor = 15s;

}  // namespace

std::shared_ptr<Service> Service::New(std::shared_ptr<Broadcaster> hub, std::shared_ptr<ChatBus> bus,
                                      std::string configPath, std::string assetsDir, Sources src, Options opts) {
  return std::shared_ptr<Service>(
      new Service(std::move(hub), std::move(bus), std::move(configPath), std::move(assetsDir), std::move(src),
                  std::move(opts)));
}

Service::Service(std::shared_ptr<Broadcaster> hub, std::shared_ptr<ChatBus> bus, std::string configPath,
                 std::string assetsDir, Sources src, Options opts)
    : hub_(std::move(hub)),
      bus_(std::move(bus)),
      configPath_(std::move(configPath)),
      assetsDir_(std::move(assetsDir)),
      src_(std::move(src)),
      opts_(std::move(opts)) {}

Service::~Service() {
  silent_.Stop();
  tasks_.Stop();
}

Time Service::now() const { return now_(); }

void Service::SetClock(ClockFn now) {
  if (now) now_ = std::move(now);
}

void Service::SetDonations(std::shared_ptr<donations::DonationSource> source) {
  std::lock_guard lock(mu_);
  donSrc_ = std::move(source);
}

void Service::SetGateway(GatewayFn fn) {
  std::lock_guard lock(mu_);
  gateway_ = std::move(fn);
}

void Service::SetSiteHidden(std::function<bool()> fn) {
  std::lock_guard lock(mu_);
  siteHidden_ = std::move(fn);
}

void Service::broadcast(std::string_view event, const json& payload) {
  if (hub_) hub_->Broadcast(event, payload);
}

void Service::broadcastStatus() { broadcast("service:status", json(Status())); }

core::ServiceStatus Service::Status() {
  std::lock_guard lock(mu_);
  return run_.Of(Name());
}

// The popup page, served by Handler.
core::PluginManifest Service::Manifest() {
  return {Name(), {{"achievements", "Достижения", "/overlay/achievements", 520, 140}}};
}

core::Size Service::OverlaySize(std::string_view) { return {520, 140}; }

void Service::setError(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    run_.LastError = text;
  }
  broadcastStatus();
}

bool Service::isRunning() {
  std::lock_guard lock(mu_);
  return run_.Running;
}

// ---- start and stop ----

qelm::Status Service::Start() {
  auto cfg = config();
  if (!cfg) {
    setError(cfg.error().Message());
    return Fail(cfg.error());
  }
  if (!src_.DB) return Fail("база данных недоступна");
  // No-ops while a run is on; after a stop, the groups take tasks again
  // before any save can ask for a silent grant.
  tasks_.Reopen();
  silent_.Reopen();
  {
    std::lock_guard lock(mu_);
    if (auto st = run_.Begin("achievements"); !st) return st;
  }
  std::weak_ptr<Service> weak = weak_from_this();
  if (bus_) {
    auto hold = chat::BusHold::Take(bus_, plugin::Weakly(weak, &Service::onChat), plugin::Weakly(weak, &Service::onEvent));
    if (!hold) {
      {
        std::lock_guard lock(mu_);
        run_.Abort(hold.error());
      }
      broadcastStatus();
      return Fail(hold.error());
    }
    std::lock_guard lock(mu_);
    busHold_ = std::move(*hold);
  }
  // Pulls made while the plugin was stopped are never fed to it.
  auto maxGacha = src_.DB->MaxGachaHistoryID();
  int64_t lastGacha = maxGacha ? *maxGacha : 0;

  std::shared_ptr<donations::DonationSource> donations;
  {
    std::lock_guard lock(mu_);
    lastGacha_ = lastGacha;
    donations = donSrc_;
  }
  // Subscribed outside mu_: the source may deliver on another thread at once.
  core::Subscription donSub;
  if (donations) {
    donSub = donations->Subscribe(plugin::Weakly(weak, &Service::onDonation));
  }
  {
    std::lock_guard lock(mu_);
    donSub_ = std::move(donSub);
  }
  if (!cfg->HistoryDone) startRecount();
  startLoop();
  broadcastStatus();
  return {};
}

qelm::Status Service::Stop() {
  core::Subscription donSub;
  chat::BusHold hold;
  {
    std::lock_guard lock(mu_);
    run_.Running = false;
    hold = std::move(busHold_);
    donSub = std::move(donSub_);
  }
  // Every task of this run ends before Stop returns, so a quick stop and
  // start never has two of them at once.
  silent_.Stop();
  tasks_.Stop();
  {
    // A pass the group dropped before it began leaves no claim behind.
    std::lock_guard lock(mu_);
    silentActive_ = false;
    silentAgain_ = false;
  }
  donSub.Reset();
  qelm::Status busErr = hold.Release();
  broadcastStatus();
  return busErr;
}

// ---- settings ----

Result<FileConfig> Service::config() {
  std::lock_guard lock(mu_);
  return cfg_.Get([this] { return loadConfig(configPath_); });
}

Result<FileConfig> Service::GetConfig() { return config(); }

qelm::Status Service::SaveConfig(FileConfig next) {
  std::lock_guard save(saveMu_);
  FileConfig current;
  if (auto cur = config()) current = std::move(*cur);
  next.HistoryDone = current.HistoryDone;
  normalize(next);
  if (auto st = validate(next); !st) return st;
  if (auto st = writeJSONFile(configPath_, ordered_json(next)); !st) return st;
  {
    std::lock_guard lock(mu_);
    cfg_.Set(cloneConfig(next));
  }
  {
    std::lock_guard lock(ignMu_);
    ignAt_ = Time{};
  }
  if (src_.DB) {
    for (const auto& a : current.Achievements)
      if (!byID(next, a.ID)) (void)src_.DB->DeleteAchGrantsOf(a.ID);
  }
  removeOrphanAssets(next);
  markCloudFull();
  broadcast("achievement:config", json{{"changed", true}});
  requestSilentGrant();
  return {};
}

void Service::setHistoryDone() {
  std::lock_guard save(saveMu_);
  auto cfg = config();
  if (!cfg || cfg->HistoryDone) return;
  cfg->HistoryDone = true;
  if (!writeJSONFile(configPath_, ordered_json(*cfg))) return;
  std::lock_guard lock(mu_);
  cfg_.Set(cloneConfig(*cfg));
}

// ---- the silent grant ----

// The screen saves 600 ms after each pause in typing, so saves come in
// bursts. A pass walks every viewer: one runs, one more may wait, and every
// save while one waits joins it (its pass reads the settings when it
// begins, so it covers them all).
void Service::requestSilentGrant() {
  {
    std::lock_guard lock(mu_);
    if (!run_.Running) return;
    if (silentActive_) {
      silentAgain_ = true;
      return;
    }
    silentActive_ = true;
    silentAgain_ = false;
  }
  std::weak_ptr<Service> weak = weak_from_this();
  bool spawned = silent_.Spawn(plugin::Weakly(weak, &Service::runSilentGrants));
  if (!spawned) {
    std::lock_guard lock(mu_);
    silentActive_ = false;
    silentAgain_ = false;
  }
}

void Service::runSilentGrants(const Context& ctx) {
  for (;;) {
    grantReachedSilently(ctx);
    std::lock_guard lock(mu_);
    if (silentAgain_ && !ctx.Done()) continue;
    silentActive_ = false;
    silentAgain_ = false;
    return;
  }
}

void Service::waitSilentGrant() { silent_.Wait(); }

void Service::grantReachedSilently(const Context& ctx) {
  {
    // The last look at the flag and its setting are one step, so two
    // passes never both find it clear.
    std::unique_lock lock(mu_);
    bool clear = ctx.WaitFor(recountDone_, lock, kRecountWait, [&] { return !recounting_; });
    if (!clear || ctx.Done()) return;
    recounting_ = true;
    silentAgain_ = false;
  }
  struct Clear {
    Service* s;
    ~Clear() { s->endRecounting(); }
  } clear{this};
  if (opts_.silentPass) opts_.silentPass();
  if (!src_.DB) return;
  auto viewers = src_.DB->AchViewers();
  if (!viewers) return;
  EvalContext ec = newEvalContext();
  int64_t granted = 0;
  for (const auto& v : *viewers) {
    if (ctx.Done()) return;
    if (auto n = evaluate(ec, v.Subject, true)) granted += *n;
  }
  if (auto n = evaluate(ec, std::string(kStreamer), true)) granted += *n;
  if (granted > 0) broadcast("achievement:granted", json{{"recount", true}, {"count", granted}});
}

// ---- who counts ----

std::string Service::channelKey() {
  if (!src_.Channel) return "";
  std::string_view channel = TrimUnicodeSpace(src_.Channel());
  if (!channel.empty() && channel.front() == '#') channel.remove_prefix(1);
  return nameKey(channel);
}

std::set<std::string> Service::ignored() {
  std::lock_guard lock(ignMu_);
  Time t = now();
  if (!IsZero(ignAt_) && t - ignAt_ < kIgnoredFor) return ignSet_;
  std::set<std::string> set;
  if (auto cfg = config())
    for (auto& key : SplitLogins(cfg->IgnoredUsers)) set.insert(std::move(key));
  if (src_.Ignored) {
    for (const auto& login : src_.Ignored()) {
      std::string key = nameKey(login);
      if (!key.empty()) set.insert(std::move(key));
    }
  }
  ignSet_ = set;
  ignAt_ = t;
  return set;
}

bool Service::skipChatter(std::string_view login, std::string_view displayName, bool broadcaster) {
  if (broadcaster) return true;
  std::string candidate = LowerUnicode(TrimUnicodeSpace(login));
  if (candidate.empty()) candidate = LowerUnicode(TrimUnicodeSpace(displayName));
  if (chat::IsKnownChatBot(candidate)) return true;
  const std::string candidateKey = nameKey(candidate);
  const std::string displayKey = nameKey(displayName);
  if (std::string ck = channelKey(); !ck.empty() && (ck == candidateKey || ck == displayKey)) return true;
  auto set = ignored();
  return set.contains(candidateKey) || set.contains(displayKey);
}

// ---- the open stream and due subjects ----

std::pair<int64_t, bool> Service::currentStream() {
  Time t = now();
  {
    std::lock_guard lock(mu_);
    if (!IsZero(stream_.checked) && t - stream_.checked < kStreamFor) return {stream_.id, stream_.open};
  }
  int64_t id = 0;
  bool open = false;
  if (src_.Stats) {
    auto [row, ok] = src_.Stats->CurrentStream();
    if (ok) {
      id = row.ID;
      open = true;
    }
  }
  std::lock_guard lock(mu_);
  stream_.id = id;
  stream_.open = open;
  stream_.checked = t;
  return {id, open};
}

void Service::markDirty(const std::string& subject, std::chrono::milliseconds delay) {
  if (subject.empty()) return;
  Time at = now() + delay;
  {
    std::lock_guard lock(mu_);
    auto [it, added] = dirty_.try_emplace(subject, at);
    if (!added && it->second < at) it->second = at;
  }
  markCloudDirty(subject);
}

std::map<std::string, Time> Service::due() {
  std::lock_guard lock(mu_);
  return dirty_;
}

// ---- the credits' hooks ----

void Service::SettleStream() {
  if (!src_.DB) return;
  auto [id, open] = currentStream();
  if (!open) return;
  auto row = src_.DB->Stream(id);
  if (!row) return;
  streamRecords(true, *row);
  flush();
}

void Service::CreditsPlayed() {
  if (!src_.DB) return;
  (void)src_.DB->AddAchCounter(kStreamer, "s_credits", 1);
  markDirty(std::string(kStreamer), 0ms);
}

}  // namespace qelm::achievements
