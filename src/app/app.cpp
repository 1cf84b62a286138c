#include "app/app.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "app/ops.h"
#include "app/overlay_sizes.h"
#include "applog/log.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "core/chat/bus.h"
#include "core/hub.h"
#include "core/json.h"
#include "core/manager.h"
#include "core/service.h"
#include "core/window_kinds.h"
#include "server/server.h"
#include "storage/db.h"
#include "updates/install.h"

namespace qelm::app {

namespace {

constexpr std::string_view kNotInitialized = "app is not initialized";
constexpr std::string_view kShutDown = "app is shut down";
// How many replaced token sets per account are remembered; a page that old
// is long gone.
constexpr size_t kReplacedTokensKept = 16;
constexpr auto kServerShutdownLimit = std::chrono::seconds(3);

}  // namespace

std::string keepExistingSecret(const std::string& stored, const std::string& incoming) {
  return detail::IsBlank(incoming) && !detail::IsBlank(stored) ? stored : incoming;
}

App::App(Options opts) : opts_(std::move(opts)) {}

App::~App() { shutdown(); }

// ---- start-up ----

void App::startup(WindowContext window) {
  if (!window.logError) window.logError = [](std::string_view m) { applog::Error(m); };
  {
    std::unique_lock lock(mu_);
    if (phase_ != Phase::created) return;
    ctx_ = window;
    phase_ = Phase::starting;
  }
  auto st = init(window);
  if (!st) {
    {
      std::unique_lock lock(mu_);
      if (phase_ == Phase::starting) phase_ = Phase::failed;
    }
    window.logError(st.error().Message());
    // The front end only: no overlay page should show a start-up failure.
    if (window.events) window.events->Emit("app:error", json(ErrorMembers(st.error())));
    return;
  }
  applog::Info("application started", {{"address", httpBaseURL()}});
  if (!opts_.updateReadyMarker.empty()) (void)updates::AcknowledgeStartup(opts_.updateReadyMarker);
}

// The shell's steps and the features' registered steps, merged by their
// documented numbers; the first failing step ends start-up.
Status App::init(const WindowContext& window) {
  auto shell = [this](Status (App::*step)(Startup&)) { return [this, step](Startup& w) { return (this->*step)(w); }; };
  std::vector<StartupStep> steps = {
      {{1}, "settings", shell(&App::loadSettings)},       // steps 1 to 5
      {{6}, "database", shell(&App::openDatabase)},       // steps 6 and 7
      {{8}, "hub", shell(&App::createHub)},
      {{9}, "server", shell(&App::startServer)},
      {{10}, "bus", shell(&App::createBus)},              // and the chat state of step 11
      {{kStepRegisterPlugins}, "plugins", shell(&App::registerPlugins)},
      {{kStepPublish}, "publish", shell(&App::publish)},
      {{kStepBackground}, "background", shell(&App::startBackground)},
      {{30}, "enabled plugins", shell(&App::startEnabledPlugins)},
      {{32}, "autostart", shell(&App::syncAutostart)},
  };
  for (auto& s : StartupSteps()) steps.push_back(std::move(s));
  std::stable_sort(steps.begin(), steps.end(), [](const StartupStep& a, const StartupStep& b) {
    return a.key != b.key ? a.key < b.key : a.name < b.name;
  });
  Startup w{.app = *this, .options = opts_, .window = window};
  for (const auto& step : steps) {
    if (auto st = step.run(w); !st) {
      // A step that already says what the streamer can do about it keeps
      // its own kind; any other failure is just "a start-up step failed".
      if (!WindowErrorOf(st.error()).kind.empty()) return Fail(st.error());
      return Fail(Error(std::string(kind::kStartupStep), st.error().Message()));
    }
  }
  return {};
}

// Data folder and app.json; each feature seeds its own settings in its step.
Status App::loadSettings(Startup& w) {
  auto paths = config::Resolve();
  if (!paths) return FailWrap("resolve config paths", paths.error());
  if (auto st = paths->EnsureLayout(); !st) {
    std::string text = "create data directories: " + st.error().Message();
    return Fail(Error::WithCause(
        text, Error(std::string(kind::kDataNotWritable), text).WithDetail(ErrorSubject{paths->Root})));
  }
  auto cfg = config::LoadAppConfig(paths->AppJSON);
  if (!cfg) {
    std::string text = "load app config: " + cfg.error().Message();
    // A file that is there but does not read is the streamer's to mend;
    // anything else (the folder, the disk) is a plain start-up failure.
    if (!cfg.error().Is(config::kConfigUnreadable)) return FailWrap("load app config", cfg.error());
    return Fail(Error::WithCause(
        text, Error(std::string(kind::kSettingsDamaged), text).WithDetail(ErrorSubject{paths->AppJSON})));
  }
  w.paths = std::make_shared<const config::Paths>(std::move(*paths));
  w.cfg = std::make_shared<config::AppConfig>(std::move(*cfg));
  return {};
}

Status App::openDatabase(Startup& w) {
  auto db = storage::DB::Open(w.paths->DBFile);
  if (!db) return FailWrap("open database", db.error());
  w.db = std::move(*db);
  return {};
}

Status App::createHub(Startup& w) {
  w.hub = std::make_shared<core::Hub>();
  w.hub->SetContext(w.window.events);
  return {};
}

// A listener that fails (a port another program holds) is reported through
// the hub; start-up goes on and the overlay pages stay unreachable.
Status App::startServer(Startup& w) {
  w.server = std::make_shared<server::Server>(w.cfg->HTTPPort, w.paths->MediaDir, opts_.serverTimings);
  w.hub->SetBroadcaster(w.server);
  std::weak_ptr<core::Hub> hub = w.hub;
  std::string addr = w.server->Addr();
  // The server stops on shut-down before App goes, so this outlives no App.
  w.server->Start([this, hub, addr](const Error& err) {
    applog::Error("overlay server is not listening", {{"address", addr}, {"error", err}});
    {
      std::unique_lock lock(mu_);
      listenError_ = err.Message();
    }
    if (auto h = hub.lock()) h->Broadcast("app:error", json(ErrorMembers(err)));
  });
  return {};
}

Status App::createBus(Startup& w) {
  w.bus = std::make_shared<chat::Bus>(
      w.hub, w.db, [this] { return currentConfig(); },
      [this](const std::string& kind, const std::string& access, const std::string& refresh,
             const std::string& login, const std::string& userID, const std::string& expiresAt) {
        return persistTokens(kind, access, refresh, login, userID, expiresAt);
      });
  return {};
}

// Registration order is the order GetServices lists, StopAll reverses and
// the overlay pages follow: the documented order, then any other plugin,
// then the test plugins.
Status App::registerPlugins(Startup& w) {
  SortForRegistration(w.plugins);
  for (const auto& p : opts_.extraPlugins) w.plugins.push_back(p);
  w.manager = std::make_shared<core::Manager>();
  for (const auto& p : w.plugins) {
    if (auto st = w.manager->Register(p); !st) {
      (void)w.db->Close();
      return st;
    }
  }
  return {};
}

Status App::publish(Startup& w) {
  std::unique_lock lock(mu_);
  if (phase_ != Phase::starting) {
    // Shut down while starting: nothing of this run may keep going.
    lock.unlock();
    w.hub->SetBroadcaster(nullptr);
    w.hub->SetContext(nullptr);
    (void)w.server->Shutdown(Context::Background().WithTimeout(kServerShutdownLimit));
    (void)w.db->Close();
    return Fail(std::string(kShutDown));
  }
  paths_ = w.paths;
  cfg_ = w.cfg;
  db_ = w.db;
  hub_ = w.hub;
  bus_ = w.bus;
  manager_ = w.manager;
  sizes_ = std::make_shared<OverlaySizes>(w.paths->OverlaySizesJSON);
  httpServer_ = w.server;
  overlayPlugins_.clear();
  for (const auto& p : w.plugins) {
    if (auto pages = std::dynamic_pointer_cast<core::OverlayPlugin>(p)) overlayPlugins_.push_back(std::move(pages));
  }
  slots_ = std::move(w.slots);
  w.published = true;
  phase_ = Phase::ready;
  return {};
}

Status App::startBackground(Startup&) {
  std::unique_lock lock(mu_);
  background_ = ctx_.ctx.WithCancel();
  return {};
}

Status App::startEnabledPlugins(Startup& w) {
  std::vector<std::string> names;
  std::shared_ptr<core::Manager> manager;
  std::shared_ptr<core::Hub> hub;
  {
    std::shared_lock lock(mu_);
    if (!cfg_ || !manager_) return {};
    names = cfg_->EnabledPlugins;
    manager = manager_;
    hub = hub_;
  }
  std::set<std::string, std::less<>> registered;
  for (const auto& s : manager->GetServices()) registered.insert(s.Name);
  for (const auto& name : names) {
    if (!requireReady()) return {};  // shut down meanwhile
    if (name.empty() || !registered.contains(name)) continue;
    if (auto st = manager->Start(name); !st) {
      Error err = PluginStartError(name, st.error());
      w.window.logError(err.Message());
      hub->Broadcast("app:error", json(ErrorMembers(err)));
    }
  }
  return {};
}

Status App::syncAutostart(Startup& w) {
  if (!opts_.syncAutostart) return {};
  if (auto st = opts_.syncAutostart(currentConfig().Autostart); !st)
    w.window.logError("autostart: " + st.error().Message());
  return {};
}

// ---- shut-down ----

void App::shutdown() {
  std::call_once(shutdownOnce_, [this] { shutdownOnce(); });
}

void App::shutdownOnce() {
  {
    std::unique_lock lock(mu_);
    if (phase_ == Phase::created) {
      phase_ = Phase::shutDown;
      return;
    }
  }
  auto shell = [this](void (App::*step)()) { return [step](App& app) { (app.*step)(); }; };
  std::vector<ShutdownStep> steps = {
      {{kShutdownCancel}, "background", shell(&App::cancelBackground)},
      {{kShutdownRefuse}, "operations", shell(&App::refuseOperations)},
      {{kShutdownStopPlugins}, "plugins", shell(&App::stopPlugins)},
      {{9}, "server", shell(&App::stopServer)},
      {{10}, "database", shell(&App::closeDatabase)},
  };
  for (auto& s : ShutdownSteps()) steps.push_back(std::move(s));
  std::stable_sort(steps.begin(), steps.end(), [](const ShutdownStep& a, const ShutdownStep& b) {
    return a.key != b.key ? a.key < b.key : a.name < b.name;
  });
  for (const auto& step : steps) step.run(*this);
  applog::Info("shutdown: done");
}

void App::cancelBackground() {
  applog::Info("shutdown: cancel background work");
  background().Cancel();
}

// From here on every operation fails through requireReady, so nothing new
// reaches the services being closed.
void App::refuseOperations() {
  std::unique_lock lock(mu_);
  phase_ = Phase::shutDown;
}

void App::stopPlugins() {
  auto m = manager();
  if (m) {
    applog::Info("shutdown: stop services");
    m->StopAll();
  }
  if (auto h = hub()) {
    // Threads still running (bus readers, late requests) broadcast into
    // nothing from here on instead of reaching a closed server or window.
    h->SetBroadcaster(nullptr);
    h->SetContext(nullptr);
  }
}

void App::stopServer() {
  if (auto srv = server()) {
    applog::Info("shutdown: stop server");
    if (auto st = srv->Shutdown(Context::Background().WithTimeout(kServerShutdownLimit)); !st)
      applog::Warn("shutdown: server did not stop in time", {{"error", st.error()}});
  }
}

void App::closeDatabase() {
  // Chat lines the bus read but has not committed yet go in before the file
  // closes, also those dispatched while no feature held the bus.
  if (auto b = bus()) b->FlushStore();
  if (auto d = db()) {
    applog::Info("shutdown: close database");
    (void)d->Close();
  }
}

// ---- shared state ----

Status App::requireReady() const {
  std::shared_lock lock(mu_);
  if (phase_ == Phase::ready) return {};
  return Fail(Error(std::string(kind::kNotReady), std::string(phase_ == Phase::shutDown ? kShutDown : kNotInitialized)));
}

config::AppConfig App::currentConfig() const {
  config::AppConfig c;
  {
    std::shared_lock lock(mu_);
    if (cfg_) c = *cfg_;
  }
  c.ApplyDefaults();
  return c;
}

std::shared_ptr<core::Hub> App::hub() const {
  std::shared_lock lock(mu_);
  return hub_;
}

std::shared_ptr<chat::Bus> App::bus() const {
  std::shared_lock lock(mu_);
  return bus_;
}

std::shared_ptr<storage::DB> App::db() const {
  std::shared_lock lock(mu_);
  return db_;
}

std::shared_ptr<server::Server> App::server() const {
  std::shared_lock lock(mu_);
  return httpServer_;
}

std::shared_ptr<core::Manager> App::manager() const {
  std::shared_lock lock(mu_);
  return manager_;
}

std::shared_ptr<const config::Paths> App::paths() const {
  std::shared_lock lock(mu_);
  return paths_;
}

std::shared_ptr<OverlaySizes> App::overlaySizes() const {
  std::shared_lock lock(mu_);
  return sizes_;
}

std::vector<std::shared_ptr<core::OverlayPlugin>> App::overlayPlugins() const {
  std::shared_lock lock(mu_);
  return overlayPlugins_;
}

std::string App::overlayServerError() const {
  std::shared_lock lock(mu_);
  return listenError_;
}

WindowContext App::window() const {
  std::shared_lock lock(mu_);
  return ctx_;
}

Context App::background() const {
  std::shared_lock lock(mu_);
  return background_;
}

std::shared_ptr<void> App::serviceSlot(std::type_index key) const {
  std::shared_lock lock(mu_);
  return slots_.find(key);
}

void App::putServiceSlot(std::type_index key, std::shared_ptr<void> svc) {
  std::unique_lock lock(mu_);
  slots_.put(key, std::move(svc));
}

void App::setUnsavedChanges(bool on) {
  std::unique_lock lock(mu_);
  unsavedChanges_ = on;
}

bool App::unsavedChanges() const {
  std::shared_lock lock(mu_);
  return unsavedChanges_;
}

void App::confirmUpdate() {
  std::unique_lock lock(mu_);
  updateConfirmed_ = true;
}

bool App::beforeClose(const std::function<bool()>& askKeepOpen) {
  {
    std::shared_lock lock(mu_);
    if (updateConfirmed_ || !unsavedChanges_) return false;
  }
  return askKeepOpen ? askKeepOpen() : false;
}

App::TokenFields App::tokenFields(config::AppConfig& c, bool bot) {
  if (bot) return {&c.TwitchBotOAuth, &c.TwitchBotRefresh, &c.TwitchBotUser, &c.TwitchBotUserID, &c.TwitchBotExpiresAt};
  return {&c.TwitchOAuth, &c.TwitchUserRefresh, &c.TwitchUser, &c.TwitchUserID, &c.TwitchUserExpiresAt};
}

App::TokenSet App::TokenFields::get() const { return {*access, *refresh, *login, *userID, *expiresAt}; }

void App::TokenFields::set(const TokenSet& s) const {
  *access = s.access, *refresh = s.refresh, *login = s.login, *userID = s.userID, *expiresAt = s.expiresAt;
}

Status App::persistTokens(const std::string& kind, const std::string& access, const std::string& refresh,
                          const std::string& login, const std::string& userID, const std::string& expiresAt) {
  std::unique_lock lock(mu_);
  if (!cfg_) return Fail(std::string(kNotInitialized));
  bool bot = kind == "bot";
  TokenSet next = tokenFields(*cfg_, bot).get();
  auto keep = [](std::string& field, const std::string& arg) {
    if (!arg.empty()) field = arg;
  };
  keep(next.access, access);
  keep(next.refresh, refresh);
  keep(next.login, login);
  keep(next.userID, userID);
  keep(next.expiresAt, expiresAt);
  replaceTokensLocked(bot, next);
  return saveLocked(lock);
}

Status App::forgetTokens(const std::string& kind) {
  std::unique_lock lock(mu_);
  if (!cfg_) return Fail(std::string(kNotInitialized));
  replaceTokensLocked(kind == "bot", {});
  return saveLocked(lock);
}

void App::replaceTokensLocked(bool bot, const TokenSet& next) {
  auto fields = tokenFields(*cfg_, bot);
  TokenSet old = fields.get();
  if (next == old) return;
  fields.set(next);
  auto& replaced = replacedTokens_[bot ? 1 : 0];
  replaced.push_back(std::move(old));
  if (replaced.size() > kReplacedTokensKept) replaced.pop_front();
}

bool App::replacedLocked(bool bot, const TokenSet& set) const {
  const auto& replaced = replacedTokens_[bot ? 1 : 0];
  return std::find(replaced.begin(), replaced.end(), set) != replaced.end();
}

Status App::persistPluginEnabled(const std::string& name, bool on) {
  std::unique_lock lock(mu_);
  if (!cfg_) return Fail(std::string(kNotInitialized));
  cfg_->SetPluginEnabled(name, on);
  auto st = saveLocked(lock);  // releases the lock
  if (st) RunPluginSwitchHooks(*this, name);
  return st;
}

Status App::updateConfig(const std::function<Status(config::AppConfig&)>& change) {
  std::unique_lock lock(mu_);
  if (!cfg_) return Fail(std::string(kNotInitialized));
  config::AppConfig next = *cfg_;
  if (auto st = change(next); !st) return st;
  *cfg_ = std::move(next);
  return saveLocked(lock);
}

// Saves a copy of the settings taken under the write lock, after releasing
// it. Saves are numbered so that two racing writers cannot leave the older
// copy on disk: a copy older than the last one written is not written.
Status App::saveLocked(std::unique_lock<std::shared_mutex>& lock) {
  config::AppConfig copy = *cfg_;
  std::string path = paths_ ? paths_->AppJSON : "";
  uint64_t gen = ++saveGen_;
  lock.unlock();
  if (path.empty()) return Fail(std::string(kNotInitialized));
  std::lock_guard save(saveMu_);
  if (gen < writtenGen_) return {};
  auto st = config::SaveAppConfig(path, copy);
  if (st) writtenGen_ = gen;
  return st;
}

// ---- addresses ----

std::string App::httpBaseURL() const {
  std::shared_lock lock(mu_);
  if (httpServer_) return "http://" + httpServer_->Addr();
  return fmt::format("http://127.0.0.1:{}", cfg_ && cfg_->HTTPPort > 0 ? cfg_->HTTPPort : config::kDefaultHTTPPort);
}

std::string App::oauthRedirectURI() const {
  int port = 0;
  {
    std::shared_lock lock(mu_);
    if (httpServer_) port = httpServer_->Port();
    else if (cfg_) port = cfg_->HTTPPort;
  }
  if (port <= 0) port = config::kDefaultHTTPPort;
  return fmt::format("http://localhost:{}/oauth/callback", port);
}

}  // namespace qelm::app
