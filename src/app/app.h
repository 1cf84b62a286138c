#pragma once
// The application object: the shell every feature plugs into. It holds
// readiness, the settings and their lock, the shared objects (hub, bus,
// database, server, paths, plugin manager), the window's context and the
// features' services by type. Start-up and shut-down run the steps the
// feature files register (app/feature.h); their bound operations are free
// functions taking App& (app/ops.h). This header names no feature.
//
// Locking: mu_ guards the settings and every reference. An operation copies
// the references it needs under the read lock and calls the services after
// releasing it; mu_ is never held while a service, the hub, the bus or the
// server is called, so a service holding a lock of its own may call back
// into currentConfig without deadlock.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "app/feature.h"
#include "app/options.h"
#include "app/window_context.h"
#include "core/context.h"
#include "core/error.h"

namespace qelm::core {
class Hub;
class Manager;
class OverlayPlugin;
struct ServiceStatus;
}  // namespace qelm::core
namespace qelm::config {
struct AppConfig;
struct Paths;
}  // namespace qelm::config
namespace qelm::donations {
class Service;
}

namespace qelm::app {

class OverlaySizes;

// The incoming secret, unless it is blank while the stored one is not: a
// blank field in a form keeps the stored secret.
std::string keepExistingSecret(const std::string& stored, const std::string& incoming);

namespace detail {
// Empty or white space only.
inline bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }
}  // namespace detail

class App {
 public:
  explicit App(Options opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The window's start-up hook: runs init; a failure is logged and sent to
  // the front end as "app:error", and the services stay unavailable.
  void startup(WindowContext window);
  // The window's shut-down hook: runs the shut-down steps in order. Runs
  // once; later calls do nothing.
  void shutdown();

  // "app is not initialized" until init has published the services (and
  // again once shutdown has begun).
  Status requireReady() const;
  // The stored settings with the defaults applied (the defaults alone
  // before init loaded them).
  config::AppConfig currentConfig() const;
  // The one writer of the stored settings for the features' own sections:
  // change runs on a copy under the write lock; when it succeeds the copy
  // replaces the stored settings and app.json is saved after the lock is
  // released. A failing change stores nothing.
  Status updateConfig(const std::function<Status(config::AppConfig&)>& change);
  // Stores refreshed or signed-in Twitch tokens ("bot", or the user's for
  // any other kind); empty arguments keep the stored value.
  Status persistTokens(const std::string& kind, const std::string& access, const std::string& refresh,
                       const std::string& login, const std::string& userID, const std::string& expiresAt);
  // Signs one account out ("bot", or the user's for any other kind): its
  // five token fields become empty.
  Status forgetTokens(const std::string& kind);
  Status persistPluginEnabled(const std::string& name, bool on);

  // "http://<server address>", or the stored port before the server exists.
  std::string httpBaseURL() const;
  // "http://localhost:<port>/oauth/callback".
  std::string oauthRedirectURI() const;

  // The shared objects, once published (null before).
  std::shared_ptr<core::Hub> hub() const;
  std::shared_ptr<chat::Bus> bus() const;
  std::shared_ptr<storage::DB> db() const;
  std::shared_ptr<server::Server> server() const;
  std::shared_ptr<core::Manager> manager() const;
  std::shared_ptr<const config::Paths> paths() const;
  std::shared_ptr<OverlaySizes> overlaySizes() const;
  // The registered plugins that have overlay pages, in registration order
  // (the order of GetOverlayURLs' page list).
  std::vector<std::shared_ptr<core::OverlayPlugin>> overlayPlugins() const;
  // The overlay server's listener error; empty while it listens.
  std::string overlayServerError() const;
  // The donation intake once published (the features' donation source).
  std::shared_ptr<donations::Service> donationIntake() const;
  // A feature's service by its type, once published (null before, and for
  // a feature that is not built).
  template <class T>
  std::shared_ptr<T> service() const {
    return std::static_pointer_cast<T>(serviceSlot(std::type_index(typeid(T))));
  }
  // What the window handed to startup (empty before).
  WindowContext window() const;
  // Cancelled at shut-down; child of the window's context (empty before
  // step 27).
  Context background() const;
  const Options& options() const { return opts_; }

  // Bound operations of the shell: plugins and the main settings.
  Result<std::vector<core::ServiceStatus>> GetServices();
  Status StartService(const std::string& name);
  Status StopService(const std::string& name);
  Result<config::AppConfig> GetAppConfig();
  Status SaveAppConfig(const config::AppConfig& in);

  // The front end sets it while any of its forms is unsaved.
  void setUnsavedChanges(bool on);
  bool unsavedChanges() const;
  // An update install was confirmed: quitting asks nothing any more.
  void confirmUpdate();
  // The window's before-close hook: true keeps the application open. With
  // something unsaved and no update install confirmed, askKeepOpen puts the
  // question (outside the lock); otherwise the application may close.
  bool beforeClose(const std::function<bool()>& askKeepOpen);

 private:
  enum class Phase { created, starting, ready, failed, shutDown };
  friend struct Startup;

  // The five token fields of one account.
  struct TokenSet {
    std::string access, refresh, login, userID, expiresAt;
    bool operator==(const TokenSet&) const = default;
  };
  struct TokenFields {
    std::string *access, *refresh, *login, *userID, *expiresAt;
    TokenSet get() const;
    void set(const TokenSet& s) const;
  };
  static TokenFields tokenFields(config::AppConfig& c, bool bot);

  Status init(const WindowContext& window);
  void shutdownOnce();
  // The shell's own steps (app.cpp), run among the features' steps by
  // their numbers.
  Status loadSettings(Startup& w);
  Status openDatabase(Startup& w);
  Status createHub(Startup& w);
  Status startServer(Startup& w);
  Status createBus(Startup& w);
  Status registerPlugins(Startup& w);
  Status publish(Startup& w);
  Status startBackground(Startup& w);
  Status startEnabledPlugins(Startup& w);
  Status syncAutostart(Startup& w);
  void cancelBackground();
  void refuseOperations();
  void stopPlugins();
  void stopServer();
  void closeDatabase();

  std::shared_ptr<void> serviceSlot(std::type_index key) const;
  // After step 26: a service a later step built joins the published ones.
  void putServiceSlot(std::type_index key, std::shared_ptr<void> svc);
  Status saveLocked(std::unique_lock<std::shared_mutex>& lock);
  // Every change of an account's stored tokens other than the settings
  // form's goes through here (refresh, sign-in, sign-out), so that a form
  // loaded before it cannot write the replaced set back.
  void replaceTokensLocked(bool bot, const TokenSet& next);
  bool replacedLocked(bool bot, const TokenSet& set) const;

  const Options opts_;

  mutable std::shared_mutex mu_;
  WindowContext ctx_;
  bool unsavedChanges_ = false;
  // Set once an update install was confirmed: quitting then asks nothing.
  bool updateConfirmed_ = false;
  Phase phase_ = Phase::created;
  std::shared_ptr<const config::Paths> paths_;
  std::shared_ptr<config::AppConfig> cfg_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<core::Hub> hub_;
  std::shared_ptr<chat::Bus> bus_;
  std::shared_ptr<core::Manager> manager_;
  std::shared_ptr<OverlaySizes> sizes_;
  std::shared_ptr<server::Server> httpServer_;
  std::vector<std::shared_ptr<core::OverlayPlugin>> overlayPlugins_;
  std::string listenError_;  // under mu_; see startServer
  Context background_;
  // Token sets persistTokens has replaced, newest last, per account
  // (user, bot): a page loaded before a refresh still holds one of them.
  std::deque<TokenSet> replacedTokens_[2];
  std::once_flag shutdownOnce_;
  // Orders the writes of app.json (see saveLocked).
  std::mutex saveMu_;
  uint64_t saveGen_ = 0;     // under mu_
  uint64_t writtenGen_ = 0;  // under saveMu_
  // Last, so that the features' services (an update check, a pending
  // sign-in's timer) end before anything of the shell they reach is gone.
  ServiceSlots slots_;  // under mu_
};

}  // namespace qelm::app
