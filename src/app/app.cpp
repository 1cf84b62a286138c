#include "app/app.h"

#include <fmt/format.h>

#include <set>

#include "applog/log.h"
#include "config/seed.h"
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

// Everything init builds before publishing it in one step. A feature's step
// adds its service here, wires it from what earlier steps built and, when
// it is a plugin, appends it to plugins in registration order.
struct App::Wiring {
  config::Paths paths;
  config::AppConfig cfg;
  std::shared_ptr<storage::DB> db;
  std::shared_ptr<core::Hub> hub;
  std::shared_ptr<server::Server> server;
  std::shared_ptr<chat::Bus> bus;
  std::shared_ptr<fonts::Store> fonts;
  std::shared_ptr<chatsvc::Service> chat;
  std::shared_ptr<donations::Service> donations;
  std::shared_ptr<core::Manager> manager;
  std::vector<std::shared_ptr<core::Service>> plugins;
};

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
    if (window.events) window.events->Emit("app:error", st.error().Message());
    return;
  }
  applog::Info("application started", {{"address", httpBaseURL()}});
  if (!opts_.updateReadyMarker.empty()) (void)updates::AcknowledgeStartup(opts_.updateReadyMarker);
}

Status App::init(const WindowContext& window) {
  Wiring w;
  if (auto st = loadSettings(w); !st) return st;
  if (auto st = openDatabase(w); !st) return st;
  createHub(w, window);
  startServer(w);
  createBus(w);
  // The feature services, their adapters and routes are built here, each
  // in its own step, in the order chat, gacha, donation intake, donation
  // alerts, statistics, counters, credits, achievements, dade, quote book,
  // dock panels, announcements, fonts.
  w.chat = createChat(w.hub, w.bus, *w.server, w.paths);
  w.plugins.push_back(w.chat);
  w.donations = createDonationIntake(w.hub, w.paths);
  w.chat->SetDonations(w.donations);
  w.fonts = createFontStore(*w.server, w.paths);
  addExtraPlugins(w);
  if (auto st = registerPlugins(w); !st) return st;
  if (auto st = publish(w); !st) return st;
  startBackground(window);
  startUpdates();
  // The gateway publishing of gacha and achievements starts here with the
  // background context.
  startEnabledPlugins(window);
  applyDonations();
  syncAutostart(window);
  return {};
}

// Data folder, first-run seeding and app.json.
Status App::loadSettings(Wiring& w) {
  auto paths = config::Resolve();
  if (!paths) return FailWrap("resolve config paths", paths.error());
  if (auto st = paths->EnsureLayout(); !st) return FailWrap("create data directories", st.error());
  if (auto st = config::SeedGachaConfig(paths->GachaJSON, paths->MediaDir); !st)
    return FailWrap("seed gacha config", st.error());
  if (auto st = config::SeedChatConfig(paths->ChatJSON); !st) return FailWrap("seed chat config", st.error());
  auto cfg = config::LoadAppConfig(paths->AppJSON);
  if (!cfg) return FailWrap("load app config", cfg.error());
  w.paths = std::move(*paths);
  w.cfg = std::move(*cfg);
  return {};
}

// The database, and the one-time upgrade of the early default gacha
// collection while nobody has pulled a card yet.
Status App::openDatabase(Wiring& w) {
  auto db = storage::DB::Open(w.paths.DBFile);
  if (!db) return FailWrap("open database", db.error());
  w.db = std::move(*db);
  auto pulls = w.db->GachaHistoryCount();
  if (pulls && *pulls == 0) {
    if (auto up = config::UpgradeLegacyGachaDefault(w.paths.GachaJSON, w.paths.MediaDir); !up)
      applog::Warn("upgrade default gacha collection", {{"error", up.error()}});
  }
  return {};
}

void App::createHub(Wiring& w, const WindowContext& window) {
  w.hub = std::make_shared<core::Hub>();
  w.hub->SetContext(window.events);
}

// A listener that fails (a port another program holds) is reported through
// the hub; start-up goes on and the overlay pages stay unreachable.
void App::startServer(Wiring& w) {
  server::Server::TestOptions so;
  so.timings = opts_.serverTimings;
  w.server = std::make_shared<server::Server>(w.cfg.HTTPPort, w.paths.MediaDir, so);
  w.hub->SetBroadcaster(w.server);
  std::weak_ptr<core::Hub> hub = w.hub;
  w.server->Start([hub](const Error& err) {
    if (auto h = hub.lock()) h->Broadcast("app:error", err.Message());
  });
}

void App::createBus(Wiring& w) {
  w.bus = std::make_shared<chat::Bus>(
      w.hub, w.db, [this] { return currentConfig(); },
      [this](const std::string& kind, const std::string& access, const std::string& refresh,
             const std::string& login, const std::string& userID, const std::string& expiresAt) {
        return persistTokens(kind, access, refresh, login, userID, expiresAt);
      });
  std::weak_ptr<chat::Bus> bus = w.bus;
  w.server->SetChatStateProvider([bus]() -> json {
    auto b = bus.lock();
    if (!b) return nullptr;
    return json(ordered_json(b->Snapshot()));
  });
  w.server->SetOAuthComplete([this](server::Request& q, server::ResponseWriter& r) { handleOAuthComplete(q, r); });
  w.server->SetOAuthReturn([this](server::Request& q, server::ResponseWriter& r) { handleOAuthReturn(q, r); });
}

void App::addExtraPlugins(Wiring& w) {
  for (const auto& p : opts_.extraPlugins) w.plugins.push_back(p);
}

// Registration order is the order GetServices lists and StopAll reverses.
Status App::registerPlugins(Wiring& w) {
  w.manager = std::make_shared<core::Manager>();
  for (const auto& p : w.plugins) {
    if (auto st = w.manager->Register(p); !st) {
      (void)w.db->Close();
      return st;
    }
  }
  return {};
}

Status App::publish(Wiring& w) {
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
  paths_ = std::make_shared<config::Paths>(w.paths);
  cfg_ = std::make_shared<config::AppConfig>(w.cfg);
  db_ = w.db;
  hub_ = w.hub;
  bus_ = w.bus;
  fonts_ = w.fonts;
  donations_ = w.donations;
  chat_ = w.chat;
  manager_ = w.manager;
  sizes_ = std::make_shared<OverlaySizes>(w.paths.OverlaySizesJSON);
  httpServer_ = w.server;
  phase_ = Phase::ready;
  return {};
}

void App::startBackground(const WindowContext& window) {
  std::unique_lock lock(mu_);
  background_ = window.ctx.WithCancel();
}

void App::startEnabledPlugins(const WindowContext& window) {
  std::vector<std::string> names;
  std::shared_ptr<core::Manager> manager;
  std::shared_ptr<core::Hub> hub;
  {
    std::shared_lock lock(mu_);
    if (!cfg_ || !manager_) return;
    names = cfg_->EnabledPlugins;
    manager = manager_;
    hub = hub_;
  }
  std::set<std::string, std::less<>> registered;
  for (const auto& s : manager->GetServices()) registered.insert(s.Name);
  for (const auto& name : names) {
    if (!requireReady()) return;  // shut down meanwhile
    if (name.empty() || !registered.contains(name)) continue;
    if (auto st = manager->Start(name); !st) {
      std::string text = fmt::format("start plugin {}: {}", Quote(name), st.error().Message());
      window.logError(text);
      hub->Broadcast("app:error", text);
    }
  }
}

void App::syncAutostart(const WindowContext& window) {
  if (!opts_.syncAutostart) return;
  if (auto st = opts_.syncAutostart(currentConfig().Autostart); !st)
    window.logError("autostart: " + st.error().Message());
}

// ---- shut-down ----

void App::shutdown() {
  std::call_once(shutdownOnce_, [this] { shutdownOnce(); });
}

void App::shutdownOnce() {
  std::shared_ptr<core::Manager> manager;
  std::shared_ptr<server::Server> server;
  std::shared_ptr<storage::DB> db;
  std::shared_ptr<core::Hub> hub;
  Context background;
  {
    std::unique_lock lock(mu_);
    if (phase_ == Phase::created) {
      phase_ = Phase::shutDown;
      return;
    }
    background = background_;
  }
  applog::Info("shutdown: cancel background work");
  background.Cancel();
  stopOAuthSession();
  {
    // From here on every operation fails through requireReady, so nothing
    // new reaches the services being closed.
    std::unique_lock lock(mu_);
    phase_ = Phase::shutDown;
    manager = manager_;
    server = httpServer_;
    db = db_;
    hub = hub_;
  }
  applog::Info("shutdown: stop donation connections");
  stopDonations();
  if (manager) {
    applog::Info("shutdown: stop services");
    manager->StopAll();
  }
  if (hub) {
    // Threads still running (bus readers, late requests) broadcast into
    // nothing from here on instead of reaching a closed server or window.
    hub->SetBroadcaster(nullptr);
    hub->SetContext(nullptr);
  }
  if (server) {
    applog::Info("shutdown: stop server");
    if (auto st = server->Shutdown(Context::Background().WithTimeout(kServerShutdownLimit)); !st)
      applog::Warn("shutdown: server did not stop in time", {{"error", st.error()}});
  }
  if (db) {
    applog::Info("shutdown: close database");
    (void)db->Close();
  }
  applog::Info("shutdown: done");
}

// ---- shared state ----

Status App::requireReady() const {
  std::shared_lock lock(mu_);
  if (phase_ == Phase::ready) return {};
  return Fail(std::string(phase_ == Phase::shutDown ? kShutDown : kNotInitialized));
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
  // Once gacha and achievements publish to the gateway site, a successful
  // save asks the one named for a publishing run: their site-hidden
  // adapters read enabledPlugins.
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

std::vector<std::shared_ptr<core::OverlayPlugin>> App::overlayPluginsLocked() const {
  // Each overlay plugin takes its place here as it is built: chat, gacha,
  // donation alerts, counters, credits, achievements, dade, quote book.
  std::vector<std::shared_ptr<core::OverlayPlugin>> out;
  if (chat_) out.push_back(chat_);
  out.insert(out.end(), opts_.extraPlugins.begin(), opts_.extraPlugins.end());
  return out;
}

}  // namespace qelm::app
