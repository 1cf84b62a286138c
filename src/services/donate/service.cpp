/*
 * Runs the plugin's lifecycle, its settings and its donation handling. The settings file is loaded
 * lazily and cached under mu_. Every change goes through update: it copies the settings, applies
 * the change, normalises, saves, swaps the cache in and then fans the difference out. Each
 * donation from the intake becomes a "donate:alert" when it passes the settings' checks, and it
 * can also be added to the goal's collected sum through update. broadcast keeps each non-preview
 * alert in kept_ before it goes to the hub, so a page that connects later can still show it.
 */
#include "services/donate/service.h"

#include <chrono>

#include "applog/log.h"
#include "core/text.h"
#include "donations/format.h"
#include "embed_donate_manifest.h"
#include "services/donate/goalkit/registry.h"

namespace qelm::donate {

namespace {

constexpr std::string_view kSampleName = "Зритель";
constexpr double kSampleAmount = 500;

const core::PluginManifest& embeddedManifest() {
  // Parsed once. When the manifest is missing or cannot be parsed, only the plugin name is kept,
  // with an empty second member.
  static const core::PluginManifest m = [] {
    auto text = embed::donate_manifest().Find("manifest.json");
    auto parsed = text ? core::ParsePluginManifest(*text) : Result<core::PluginManifest>(Fail("no manifest"));
    return parsed ? *parsed : core::PluginManifest{std::string(kPluginName), {}};
  }();
  return m;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- the alert record ----

void to_json(ordered_json& j, const Alert& a) {
  // These keys are always present, in this order.
  j = ordered_json{{"id", a.ID},
                   {"user", a.User},
                   {"message", a.Message},
                   {"amount", Number(a.Amount)},
                   {"currency", a.Currency},
                   {"amountText", a.AmountText},
                   {"sum", a.Sum},
                   {"symbol", a.Symbol},
                   {"provider", a.Provider}};
  if (a.Test) j["test"] = true;
  if (!a.Voice.empty()) j["voice"] = a.Voice;
  if (!a.Tier.empty()) j["tier"] = a.Tier;
  if (a.Look) j["look"] = ToJSON(*a.Look);
  if (!a.Kind.empty()) j["kind"] = a.Kind;
}

// Built through the ordered form, so both overloads give the same keys.
void to_json(json& j, const Alert& a) {
  ordered_json o;
  to_json(o, a);
  j = json(o);
}

// For example, AmountMain 0 with Amount 5 in USD compares as 5, while AmountMain 450 compares as
// 450.
double ComparedAmount(const donations::Donation& d) { return d.AmountMain > 0 ? d.AmountMain : d.Amount; }

const AlertTier* ChooseTier(const std::vector<AlertTier>& tiers, double amount) {
  const AlertTier* chosen = nullptr;
  for (const AlertTier& t : tiers) {
    if (!t.Enabled || t.MinAmount <= 0 || amount < t.MinAmount) continue;
    // Uses >=, so of tiers at 100, 500 and a second 500, an amount of 600 picks the second 500. An
    // amount of 50 picks none and gives null.
    if (!chosen || t.MinAmount >= chosen->MinAmount) chosen = &t;
  }
  return chosen;
}

// ---- construction and lifecycle ----

std::shared_ptr<Service> Service::New(BroadcastFn hub, std::string configPath, std::string mediaDir,
                                      std::string goalDir, Options opts) {
  // The constructor is private, so shared ownership is created here; Start and Handler depend on
  // weak_from_this.
  return std::shared_ptr<Service>(
      new Service(std::move(hub), std::move(configPath), std::move(mediaDir), std::move(goalDir), std::move(opts)));
}

// goals_ reads opts_.keepalive and designs_ reads goalDir_, so those must be declared, and
// therefore initialised, earlier.
Service::Service(BroadcastFn hub, std::string configPath, std::string mediaDir, std::string goalDir, Options opts)
    : hub_(std::move(hub)),
      configPath_(std::move(configPath)),
      mediaDir_(std::move(mediaDir)),
      goalDir_(std::move(goalDir)),
      opts_(std::move(opts)),
      goals_(opts_.keepalive),
      designs_(goalDir_),
      providers_(opts_.goalProviders ? opts_.goalProviders : goalkit::DefaultProviders()),
      sites_(opts_.goalSites ? *opts_.goalSites : goalcore::DefaultSites()) {}

Service::~Service() = default;

void Service::SetDonations(std::shared_ptr<donations::DonationSource> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

void Service::SetExtraPages(std::shared_ptr<core::ExtraPages> pages) {
  std::lock_guard lock(mu_);
  extraPages_ = std::move(pages);
}

// The settings are read first. If they cannot be read, the error is recorded and broadcast, and
// the plugin does not become running.
qelm::Status Service::Start() {
  auto cfg = config();
  if (!cfg) {
    setError(cfg.error().Message());
    return Fail(cfg.error());
  }
  {
    std::lock_guard lock(mu_);
    if (running_) return Fail(std::string(kAlreadyRunning));
    running_ = true;
    lastError_.clear();
    // Subscribes only once. The callback holds a weak pointer, so a donation that arrives after
    // the service is gone is dropped.
    if (source_ && !subscription_) {
      std::weak_ptr<Service> weak = weak_from_this();
      subscription_ = source_->Subscribe([weak](const donations::Donation& d) {
        if (auto s = weak.lock()) s->onDonation(d);
      });
    }
  }
  // Runs after mu_ is released, because these steps broadcast.
  syncEvents(cfg->Events);
  applyGoalSource(cfg->Goal);
  broadcastStatus();
  return {};
}

// Succeeds even when the plugin is not running. The subscription is taken out under mu_, so no
// further donation reaches onDonation once it is stopped.
qelm::Status Service::Stop() {
  core::Subscription dropped;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    dropped = std::move(subscription_);
    dropped.Reset();
  }
  stopWidget();
  // An empty TwitchAlerts turns every event alert off.
  syncEvents(TwitchAlerts{});
  broadcastStatus();
  return {};
}

void Service::Close() {
  (void)Stop();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // The stopped watcher was not awaited; it is joined here, so no late
  // task touches the service after Close.
  widgetTasks_.Stop();
  goals_.close();
  voices_.Close();
}

// The error stays after Stop; only a successful Start clears it.
core::ServiceStatus Service::Status() {
  std::lock_guard lock(mu_);
  return {std::string(kPluginName), running_, lastError_};
}

void Service::setError(std::string text) {
  {
    std::lock_guard lock(mu_);
    lastError_ = std::move(text);
  }
  broadcastStatus();
}

void Service::broadcast(std::string_view event, const json& payload) {
  // Kept until a page handles it; a preview is for the window's moment only.
  if (event == "donate:alert" && !payload.value("id", std::string()).starts_with("preview:")) kept_.Add(event, payload);
  if (hub_) hub_(event, payload);
}

void Service::broadcastStatus() { broadcast("service:status", json(ordered_json(Status()))); }

// ---- manifest ----

core::PluginManifest Service::Manifest() {
  // The extra pages are copied out under mu_ and appended outside it, on a fresh copy of the
  // manifest for each call.
  core::PluginManifest m = embeddedManifest();
  std::shared_ptr<core::ExtraPages> extra;
  {
    std::lock_guard lock(mu_);
    extra = extraPages_;
  }
  if (extra) {
    for (auto& p : extra->Pages()) m.Overlays.push_back(std::move(p));
  }
  return m;
}

core::Size Service::OverlaySize(std::string_view pageID) {
  if (auto page = embeddedManifest().Page(pageID)) {
    // The goal page takes the active design's size. When the settings cannot be read, it falls
    // back to the manifest's size.
    if (pageID == "donate-goal") {
      if (auto c = config()) {
        Design d = activeDesign(*c);
        return {d.Width, d.Height};
      }
    }
    return {page->Width, page->Height};
  }
  std::shared_ptr<core::ExtraPages> extra;
  {
    std::lock_guard lock(mu_);
    extra = extraPages_;
  }
  if (extra) {
    auto [w, h, known] = extra->PageSize(pageID);
    if (known) return {w, h};
  }
  // An unknown page gives 0 by 0.
  return {0, 0};
}

// ---- settings ----

Result<FileConfig> Service::configLocked() {
  // The file is loaded on the first call. A failed load is not cached, so the next call tries
  // again. The caller receives a copy.
  if (!loaded_) {
    auto c = loadConfig(configPath_);
    if (!c) return Fail(c.error());
    cfg_ = std::move(*c);
    loaded_ = true;
  }
  return cfg_;
}

Result<FileConfig> Service::config() {
  std::lock_guard lock(mu_);
  return configLocked();
}

Result<FileConfig> Service::GetConfig() { return config(); }

std::string Service::YandexKey() {
  auto c = config();
  return c ? c->Alerts.Voice.YandexKey : "";
}

bool Service::designKnown(std::string_view id) { return designs_.byID(id).has_value(); }

// saveMu_ is held from the read to the fan-out. The change works on a copy, so a failed change or
// save leaves cfg_ as it was; cfg_ is replaced only after the save succeeds.
qelm::Status Service::update(const std::function<qelm::Status(FileConfig&)>& change) {
  std::lock_guard save(saveMu_);
  auto old = config();
  if (!old) return Fail(old.error());
  FileConfig next = *old;
  if (auto st = change(next); !st) return st;
  next.normalize();
  if (auto st = saveConfig(configPath_, next, opts_.saveFault); !st) return FailWrap(kSaveFailed, st.error());
  bool running = false;
  {
    std::lock_guard lock(mu_);
    cfg_ = next;
    running = running_;
  }
  // Runs outside mu_ but still under saveMu_, so fan-outs happen in the same order as the saves.
  applyChange(running, *old, next);
  return {};
}

void Service::applyChange(bool running, const FileConfig& old, const FileConfig& next) {
  // Any difference in the alert settings sends an empty "donate:config", which tells the pages to
  // fetch the settings again.
  if (ToJSON(old.Alerts) != ToJSON(next.Alerts)) broadcast("donate:config", json::object());
  if (old.Events != next.Events) syncEvents(next.Events);
  goalReactions(running, old, next);
}

qelm::Status Service::SaveConfig(FileConfig next) {
  return update([&](FileConfig& current) -> qelm::Status {
    next.normalize();
    if (auto st = next.validate(); !st) return st;
    if (!designKnown(next.Goal.Design)) return Failf("оформление {} не найдено", Quote(next.Goal.Design));
    // The window's copy never overwrites the goal's progress or its stored looks.
    next.Goal.Collected = current.Goal.Collected;
    next.Goal.Looks = current.Goal.Looks;
    current = next;
    return {};
  });
}

// ---- donations ----

Alert Service::alert(const donations::Donation& d, const AlertSettings& settings) {
  Alert a;
  a.ID = d.ID;
  a.User = d.User;
  a.Message = d.Message;
  a.Amount = d.Amount;
  a.Currency = d.Currency;
  a.Provider = d.Provider;
  a.Test = d.Test;
  a.AmountText = donations::FormatAmount(d.Amount, d.Currency);
  a.Sum = donations::FormatNumber(d.Amount);
  a.Symbol = donations::CurrencySymbol(d.Currency);
  // The tier is chosen by the compared amount, but the amount text uses the donation's own
  // currency.
  if (const AlertTier* t = ChooseTier(settings.Tiers, ComparedAmount(d))) {
    a.Tier = t->ID;
    a.Look = t->Look;
  }
  // A voice is started only when voiceFor gives a request.
  if (auto req = voiceFor(d, settings.Voice)) a.Voice = voices_.start(std::move(*req));
  return a;
}

void Service::onDonation(const donations::Donation& d) {
  FileConfig cfg;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    // The settings are copied under mu_. When the plugin is stopped or the settings cannot be
    // read, the donation is dropped silently.
    auto c = configLocked();
    if (!c) return;
    cfg = std::move(*c);
  }
  double amount = ComparedAmount(d);
  // A missed donation gets no alert but can still count toward the goal. A test donation gets an
  // alert but never counts. MinAmount is compared against the compared amount.
  if (!d.Missed && amount >= cfg.Alerts.MinAmount) broadcast("donate:alert", json(alert(d, cfg.Alerts)));
  if (!d.Test && amount > 0 && cfg.Goal.Source == "donations") {
    auto st = update([amount](FileConfig& c) -> qelm::Status {
      // The sum is rounded to kopecks after each addition, so repeated additions do not drift.
      c.Goal.Collected = donations::RoundKopecks(c.Goal.Collected + amount);
      return {};
    });
    // A goal that silently misses money is worse than a visible error: the
    // streamer sees it as the plugin's last error.
    if (!st) {
      applog::Warn("donations: goal addition not saved", {{"donation", d.ID}, {"error", st.error()}});
      setError(st.error().Message());
    }
  }
}

Alert Service::SampleAlert(std::string_view user, double amount, std::string_view message) {
  donations::Donation d;
  std::string name(TrimSpace(user));
  // A blank or all-space name becomes kSampleName. An amount of 0, below 0 or NaN becomes 500.
  d.User = name.empty() ? std::string(kSampleName) : name;
  if (!(amount > 0)) amount = kSampleAmount;
  int64_t ns = opts_.unixNanos ? opts_.unixNanos() : nowNanos();
  // The "preview:" prefix keeps the sample out of kept_. The nanosecond clock gives each sample a
  // distinct id.
  d.ID = "preview:" + std::to_string(ns);
  d.Provider = "test";
  d.Message = std::string(message);
  d.Amount = amount;
  d.AmountMain = amount;
  d.Currency = "RUB";
  d.Test = true;
  auto cfg = config();
  // When the settings cannot be read, the sample gets no tier.
  return alert(d, cfg ? cfg->Alerts : AlertSettings{.Tiers = {}});
}

void Service::PreviewAlert(std::string_view user, double amount, std::string_view message) {
  broadcast("donate:alert", json(SampleAlert(user, amount, message)));
}

}  // namespace qelm::donate
