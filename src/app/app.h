#pragma once
// The application object: it builds and wires every service at start-up,
// holds the references the bound operations use, and stops everything in
// order at shut-down.
//
// Locking: mu_ guards the settings and every reference. An operation copies
// the references it needs under the read lock and calls the services after
// releasing it; mu_ is never held while a service, the hub, the bus or the
// server is called, so a service holding a lock of its own may call back
// into currentConfig without deadlock.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_donations.h"
#include "app/oauth_session.h"
#include "app/overlay_sizes.h"
#include "buildinfo/buildinfo.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "core/chat/bus.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/hub.h"
#include "core/manager.h"
#include "desktop/file_dialog.h"
#include "desktop/window.h"
#include "fonts/fonts.h"
#include "mediacheck/mediacheck.h"
#include "core/service.h"
#include "donations/service.h"
#include "services/chat/service.h"
#include "server/server.h"
#include "storage/db.h"
#include "updates/service.h"

namespace qelm::obs {
struct OBSSettings;
struct OBSAddResult;
}  // namespace qelm::obs

namespace qelm::app {

// The window's message dialog: the title of the chosen button.
using MessageDialogFn = std::function<Result<std::string>(const desktop::DialogOptions&)>;

// What the window layer hands to startup. Without a window (the headless
// run, tests) events is empty and logError writes to the process log.
struct WindowContext {
  // UI events to the front end.
  std::shared_ptr<core::UIEmitter> events;
  // The window framework's log at error level.
  std::function<void(std::string_view message)> logError;
  // Ends when the window closes; parent of the background context.
  Context ctx;
  // The window's open-file dialog; empty where there is none.
  desktop::OpenFileFn openFile;
  // The window's message dialog and its quit request; empty where there is
  // no window.
  MessageDialogFn messageDialog;
  std::function<void()> quit;
};

// One entry of GetOverlayURLs' page list.
struct OverlayPageURL {
  std::string ID;
  std::string Plugin;
  std::string Label;
  std::string URL;
  int Width = 0;
  int Height = 0;
  int RecommendedWidth = 0;
  int RecommendedHeight = 0;
  bool CustomSize = false;
  bool operator==(const OverlayPageURL&) const = default;
};

struct OverlayURLs {
  std::string Chat;
  std::string Gacha;
  std::string Viewers;
  std::string Media;
  std::string WS;
  std::string OAuth;
  std::vector<OverlayPageURL> Pages;
};

void to_json(ordered_json& j, const OverlayPageURL& p);
void to_json(ordered_json& j, const OverlayURLs& u);

// The pages of the given plugins in order (absent plugins skipped), each
// with the plugin's own size (the manifest's when the plugin gives none)
// and the stored override when there is one.
std::vector<OverlayPageURL> overlayPagesFrom(std::string_view baseURL, OverlaySizes* sizes,
                                             const std::vector<std::shared_ptr<core::OverlayPlugin>>& plugins);

// The smallest and largest side SetOverlaySize accepts.
inline constexpr int kMinOverlaySide = 40;
inline constexpr int kMaxOverlaySide = 7680;

struct Options {
  // Makes the start-with-Windows entry match the flag; empty: there is no
  // such entry on this platform build yet.
  std::function<Status(bool on)> syncAutostart;
  // Plugins registered after the built-in ones, with their overlay pages
  // listed last (tests drive the plugin operations through these).
  std::vector<std::shared_ptr<core::OverlayPlugin>> extraPlugins;
  // Server limits (tests shorten them).
  server::Timings serverTimings;
  // The marker file of "--qelm-update-ready <path>": written once start-up
  // has succeeded, so the updater knows the new version runs.
  std::string updateReadyMarker;
  // Sign-in: how the browser is opened (empty: the desktop's default
  // browser), the wall clock sessions expire by, how often a pending
  // session's expiry looks at that clock, and the Twitch addresses (empty:
  // the program's endpoints).
  std::function<Status(const std::string& url)> openURL;
  ClockFn clock;
  std::chrono::milliseconds oauthExpiryPoll{1000};
  std::string twitchOAuthURL;
  std::string helixURL;
  // Whether OBS runs (empty: the process list decides).
  std::function<Result<bool>()> obsRunning;
  // Called with the donation intake right after it is built (tests replace
  // its connectors and addresses).
  std::function<void(donations::Service&)> setupDonations;
  // Called with the update service's options before it is built (tests
  // point it at a local release peer).
  std::function<void(updates::ServiceOptions&)> setupUpdates;
};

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
  // The window's shut-down hook: stops everything in order and closes the
  // database. Runs once; later calls do nothing.
  void shutdown();

  // "app is not initialized" until init has published the services (and
  // again once shutdown has begun).
  Status requireReady() const;
  // The stored settings with the defaults applied (the defaults alone
  // before init loaded them).
  config::AppConfig currentConfig() const;
  // Stores refreshed or signed-in Twitch tokens ("bot", or the user's for
  // any other kind); empty arguments keep the stored value.
  Status persistTokens(const std::string& kind, const std::string& access, const std::string& refresh,
                       const std::string& login, const std::string& userID, const std::string& expiresAt);
  Status persistPluginEnabled(const std::string& name, bool on);

  // "http://<server address>", or the stored port before the server exists.
  std::string httpBaseURL() const;
  // "http://localhost:<port>/oauth/callback".
  std::string oauthRedirectURI() const;

  // Bound operations: plugins, main settings, overlay addresses and sizes.
  Result<std::vector<core::ServiceStatus>> GetServices();
  Status StartService(const std::string& name);
  Status StopService(const std::string& name);
  Result<config::AppConfig> GetAppConfig();
  Status SaveAppConfig(const config::AppConfig& in);
  Result<OverlayURLs> GetOverlayURLs();

  // Bound operations: user fonts for overlays and media checks
  // (app_fonts.cpp).
  Result<fonts::List> ListFonts();
  // Asks for a font file; an empty result when the user cancels.
  Result<fonts::Uploaded> ImportFont();
  Status DeleteFont(const std::string& file);
  // Answers at once, before start-up too.
  mediacheck::Result CheckMedia(const std::string& ref, const std::string& kind);
  Status SetOverlaySize(const std::string& id, int width, int height);

  // Bound operations of the chat bus the frame reads (app_chat.cpp).
  Result<chat::State> GetChatState();
  Status GrantBotModerator();

  // Bound operations: donation services and the test donation
  // (app_donations.cpp).
  Result<DonationSettings> GetDonationSettings();
  Status SetDonationProviderEnabled(const std::string& provider, bool enabled);
  Status ConnectDonationToken(const std::string& provider, const std::string& key);
  Status DisconnectDonationProvider(const std::string& provider);
  Status SendTestDonation(const std::string& user, double amount, const std::string& message);
  // The one writer of the donation settings: applies the change to a copy
  // under the write lock, saves app.json, then applies the settings to the
  // running connections. A failing change stores nothing.
  Status updateDonations(const std::function<Status(config::DonationsConfig&)>& change);
  // The donation intake once published (its features' donation source).
  std::shared_ptr<donations::Service> donationIntake() const;

  // Bound operations: the OBS link (app_obs.cpp).
  Result<obs::OBSSettings> GetOBSSettings();
  Status SaveOBSSettings(const obs::OBSSettings& in);
  Result<std::string> TestOBSConnection(const obs::OBSSettings& form);
  Result<obs::OBSAddResult> AddOverlayToOBS(const std::string& id);
  Result<std::vector<std::string>> ListOBSScenes();
  Result<std::string> EnableOBSWebSocket();
  // Not bound: the scene switcher of the counters and the credits. Needs no
  // finished start-up.
  Status switchOBSScene(const std::string& scene);

  // Bound operations: sign-in and sign-out (app_oauth.cpp).
  Result<OAuthPending> StartTwitchOAuth(const std::string& kind);
  Result<OAuthPending> StartGatewayOAuth();
  Status DisconnectTwitchOAuth(const std::string& kind);
  Status DisconnectGateway();
  Result<AuthStatus> GetAuthStatus();

  // The one pending sign-in: begin replaces any other; the takes consume
  // it (from memory, or from oauth-pending.json after a restart).
  void beginOAuthSession(const std::string& kind, const std::string& state);
  std::optional<oauthSession> takeOAuthSessionIf(const std::string& state);
  std::optional<oauthSession> takeOAuthSession();
  // GET "/oauth/callback" with a code or a gateway token, and POST
  // "/oauth/complete".
  void handleOAuthReturn(server::Request& req, server::ResponseWriter& w);
  void handleOAuthComplete(server::Request& req, server::ResponseWriter& w);
  OAuthCompletion applyOAuthComplete(const Context& ctx, const std::string& accessToken,
                                     const std::string& gatewayToken, const std::string& state,
                                     const std::string& login, const std::string& expiresIn);
  // Saves the gateway token (and the login as the channel) and restarts the
  // plugins that hold the chat bus.
  Status persistGateway(const std::string& token, const std::string& login);
  void reconnectAfterGateway();
  // The DonationAlerts sign-in's completion, set by the donation intake.
  void setDonationAlertsOAuth(OAuthCompleteFn fn);

  // Bound operations: the running build and the logs for support
  // (app_logs.cpp). They answer before start-up has finished.
  buildinfo::BuildInfo GetBuildInfo();
  Result<std::string> CopyLogs();
  Status OpenLogsFolder();

  // Bound operations: self-update (app_updates.cpp).
  updates::UpdateStatus GetUpdateStatus();
  std::pair<updates::UpdateStatus, Status> CheckForUpdates();
  // The downloaded file's path; empty when the streamer declined.
  Result<std::string> InstallUpdate();

  // The hub, once published (tests, the window layer's event bridge).
  std::shared_ptr<core::Hub> hub() const;

  // Bound: the front end sets it while any of its forms is unsaved.
  void SetUnsavedChanges(bool on);
  // The window's before-close hook: true keeps the application open. With
  // something unsaved and no update install confirmed, askKeepOpen puts the
  // question (outside the lock); otherwise the application may close.
  bool beforeClose(const std::function<bool()>& askKeepOpen);

 private:
  enum class Phase { created, starting, ready, failed, shutDown };

  struct Wiring;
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

  // The steps of init, in their order.
  Status init(const WindowContext& window);
  Status loadSettings(Wiring& w);
  Status openDatabase(Wiring& w);
  void createHub(Wiring& w, const WindowContext& window);
  void startServer(Wiring& w);
  void createBus(Wiring& w);
  // The font store, its route mounted and its scan started.
  std::shared_ptr<fonts::Store> createFontStore(server::Server& srv, const config::Paths& paths);
  Result<std::shared_ptr<fonts::Store>> fontStore() const;
  // "overlay:fonts" to the front end and every overlay page.
  void fontsChanged();
  void addExtraPlugins(Wiring& w);
  Status registerPlugins(Wiring& w);
  Status publish(Wiring& w);
  void startBackground(const WindowContext& window);
  void startEnabledPlugins(const WindowContext& window);
  void syncAutostart(const WindowContext& window);
  // The update service, built and started with the background context
  // (app_updates.cpp).
  void startUpdates();
  std::shared_ptr<updates::Service> updateService() const;
  // The data folder's root: the published one, else resolved now.
  Result<std::string> dataRoot() const;

  // The chat plugin's step of init (app_chat.cpp).
  std::shared_ptr<chatsvc::Service> createChat(const std::shared_ptr<core::Hub>& hub,
                                               const std::shared_ptr<chat::Bus>& bus, server::Server& server,
                                               const config::Paths& paths);
  // The donation intake's steps of init and shutdown (app_donations.cpp).
  std::shared_ptr<donations::Service> createDonationIntake(const std::shared_ptr<core::Hub>& hub,
                                                           const config::Paths& paths);
  void applyDonations();
  void stopDonations();

  void shutdownOnce();
  // Ends the pending sign-in's expiry task and forgets the session (the
  // file stays for the next run).
  void stopOAuthSession();
  void expireOAuth(Context ctx, oauthSession s);
  OAuthResult finishOAuth(std::string kind, bool ok, std::string login, std::string error);
  void openBrowser(const std::string& url);
  Time now() const;
  // Overlay plugins in page-list order: chat, gacha, donation alerts,
  // counters, credits, achievements, dade, quote book (then extras).
  std::vector<std::shared_ptr<core::OverlayPlugin>> overlayPluginsLocked() const;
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
  std::shared_ptr<config::Paths> paths_;
  std::shared_ptr<config::AppConfig> cfg_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<core::Hub> hub_;
  std::shared_ptr<chat::Bus> bus_;
  std::shared_ptr<core::Manager> manager_;
  std::shared_ptr<OverlaySizes> sizes_;
  std::shared_ptr<server::Server> httpServer_;
  std::shared_ptr<fonts::Store> fonts_;
  std::shared_ptr<donations::Service> donations_;
  std::shared_ptr<chatsvc::Service> chat_;
  Context background_;
  // Token sets persistTokens has replaced, newest last, per account
  // (user, bot): a page loaded before a refresh still holds one of them.
  std::deque<TokenSet> replacedTokens_[2];
  // The pending sign-in and the cancel of its expiry task (under mu_); the
  // task's thread is joined when replaced and at shut-down.
  std::optional<oauthSession> oauthSess_;
  std::optional<Context> oauthCancel_;
  std::jthread oauthExpiry_;
  // Makes each take one step, memory and file together.
  std::recursive_mutex oauthTakeMu_;
  OAuthCompleteFn donationAlertsOAuth_;  // under mu_
  std::once_flag shutdownOnce_;
  // Orders the writes of app.json (see saveLocked).
  std::mutex saveMu_;
  uint64_t saveGen_ = 0;     // under mu_
  uint64_t writtenGen_ = 0;  // under saveMu_
  // Last, so its daily check ends before anything it reaches is destroyed.
  std::shared_ptr<updates::Service> updates_;  // under mu_
};

}  // namespace qelm::app
