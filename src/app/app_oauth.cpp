// Signing accounts in through the browser: the Twitch streamer and bot by
// the implicit grant, the gateway service by its own Twitch sign-in, and the
// DonationAlerts completion handed on to the donation intake. Every sign-in
// shares the one pending session and ends at the local server's
// "/oauth/callback" and "/oauth/complete".
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "app/app_oauth.h"

#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "applog/log.h"
#include "buildinfo/buildinfo.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "core/chat/bus.h"
#include "core/hub.h"
#include "core/json_reader.h"
#include "core/manager.h"
#include "core/task_group.h"
#include "core/text.h"
#include "core/window_kinds.h"
#include "net/http.h"
#include "platform/open.h"
#include "platform/platform.h"
#include "server/server.h"
#include "twitch/client.h"
#include "updates/service.h"

namespace qelm::app {

namespace {

constexpr std::string_view kBadKind = "kind must be user or bot";
constexpr std::string_view kSessionLost =
    "Сессия входа истекла или state не совпал. Нажмите кнопку авторизации ещё раз.";
constexpr std::string_view kSaveFailed = "Не удалось сохранить вход";
// Bodies over this size, 65,536 bytes, get the invalid-response reply before any JSON parsing is
// tried.
constexpr size_t kCompleteBodyLimit = 64 * 1024;
// Caps the gateway session query in GetAuthStatus, so a gateway that does not answer delays the
// status by at most eight seconds.
constexpr auto kGatewayStatusLimit = std::chrono::seconds(8);

// "user" or "bot" from what the front end sent, else empty.
std::string twitchKind(const std::string& kind) {
  // Trimming and lowering turn " Bot " and "BOT" into "bot". Anything else, including "gateway" or
  // "donationalerts", yields empty, so callers reject it.
  std::string k = AsciiLower(TrimSpace(kind));
  return k == "user" || k == "bot" ? k : std::string();
}

// What the gateway says about the signed-in channel. The bus asks it with
// the stored address and token whether or not it runs.
Result<chat::GatewaySession> askGatewaySession(const std::shared_ptr<chat::Bus>& bus, const Context& ctx) {
  // With no bus there is nothing to ask. GetAuthStatus treats this failure like an unreachable
  // gateway.
  if (!bus) return Fail("chat bus is not ready");
  auto [session, st] = bus->GatewaySession(ctx);
  if (!st) return Fail(st.error());
  return session;
}

// The updates directory under the data dir holds the relogin marker. persistGateway clears it and
// GetAuthStatus reads it.
std::string updatesDir(const config::Paths& p) { return platform::Join(p.DataDir, "updates"); }

}  // namespace

// ---- the pending session ----

namespace {

// Step 11, with the server's other handlers: the flow, and the server's
// two sign-in pages handed to it.
Status createOAuthFlow(Startup& w) {
  // The handlers capture only a weak pointer, so the server never keeps the flow alive. Once the
  // flow is gone, a request reaching either handler gets nothing written by it.
  auto flow = std::make_shared<OAuthFlow>(w.app);
  std::weak_ptr<OAuthFlow> weak = flow;
  w.server->SetOAuthComplete([weak](server::Request& q, server::ResponseWriter& r) {
    if (auto f = weak.lock()) f->handleComplete(q, r);
  });
  w.server->SetOAuthReturn([weak](server::Request& q, server::ResponseWriter& r) {
    if (auto f = weak.lock()) f->handleReturn(q, r);
  });
  // The stored flow is what oauthFlow and the shutdown step later fetch through
  // app.service<OAuthFlow>().
  w.Put(flow);
  return {};
}
const StartupRegistration kOAuthStep({11, 1}, "sign-in", createOAuthFlow);

// Right after the background work is cancelled: a pending sign-in is
// abandoned.
const ShutdownRegistration kOAuthStop({kShutdownCancel, 1}, "sign-in", [](App& app) {
  // stop also runs from the destructor. A second call only repeats the cancel and finds no task to
  // join.
  if (auto flow = app.service<OAuthFlow>()) flow->stop();
});

std::shared_ptr<OAuthFlow> oauthFlow(App& app) { return app.service<OAuthFlow>(); }

}  // namespace

// Joins any expiry task before the members go away, since that task uses this object.
OAuthFlow::~OAuthFlow() { stop(); }

// A clock set in the options replaces the system clock, so session deadlines and token expiry
// times follow it.
Time OAuthFlow::now() const { return app_.options().clock ? app_.options().clock() : Clock::now(); }

std::string OAuthFlow::configDir() const {
  auto paths = app_.paths();
  // Empty when the app has no paths; the pending-file helpers are then handed an empty directory.
  return paths ? paths->ConfigDir : std::string();
}

void OAuthFlow::begin(const std::string& kind, const std::string& state) {
  // The deadline is fixed here as now() plus kOAuthSessionTTL. Both expire and the takes compare
  // against it.
  oauthSession s{kind, state, now() + kOAuthSessionTTL};
  Context background = app_.background();
  std::string dir = configDir();
  Context ctx;
  {
    std::lock_guard lock(mu_);
    // Cancelling the old context ends the previous expiry task's wait, so only the newest session
    // can expire. The new context is derived from the app's background, so app cancellation ends
    // it as well.
    if (cancel_) cancel_->Cancel();
    ctx = background.WithCancel();
    cancel_ = ctx;
    sess_ = s;
  }
  // The file is what lets a return arriving after a restart still find the session through take.
  if (auto st = writeOAuthPendingFile(dir, s); !st) {
    // The session lives in memory only; a file left by the replaced one
    // must not stand in for it after a restart.
    applog::Warn("oauth: keep pending sign-in", {{"error", st.error()}});
    clearOAuthPendingFile(dir);
  }
  // The task is started outside the lock and stored only afterwards. Storing it hands back the
  // previous task, which must be joined after the lock is released.
  std::jthread task = core::StartThread([this, ctx, s] { expire(ctx, s); });
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      // Stopped meanwhile: nobody would join it later.
      ctx.Cancel();
      previous = std::move(task);
    } else {
      previous = std::exchange(expiry_, std::move(task));
    }
  }
  // previous, already cancelled, is joined here, outside the lock its last
  // step takes.
}

void OAuthFlow::expire(Context ctx, oauthSession s) {
  // The wall clock decides, so a machine that slept through the ten minutes
  // expires the session as soon as it wakes.
  auto poll = app_.options().oauthExpiryPoll;
  // A positive poll caps each sleep. For example, with a one-second poll and ten minutes left, the
  // task wakes every second to recheck the wall clock instead of sleeping ten minutes on the
  // steady clock.
  for (;;) {
    if (ctx.Done()) return;
    auto left = s.expiresAt - now();
    if (left <= Time::duration::zero()) break;
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
    if (poll > std::chrono::milliseconds::zero()) wait = std::min<std::chrono::steady_clock::duration>(wait, poll);
    // A sleep cut short without cancellation just loops and recomputes the time left.
    if (!ctx.SleepFor(wait) && ctx.Done()) return;
  }
  bool cleared = false;
  {
    std::lock_guard lock(mu_);
    // Comparing with s clears only the session this task was started for. If begin replaced it or
    // a take consumed it, nothing is cleared or broadcast.
    if (sess_ && *sess_ == s) {
      sess_.reset();
      cancel_.reset();
      cleared = true;
    }
  }
  if (!cleared) return;
  clearOAuthPendingFile(configDir());
  // The broadcast carries an empty kind and no login, so the front end learns only that the
  // pending sign-in ran out of time.
  finish("", false, "", "время авторизации истекло");
}

std::optional<oauthSession> OAuthFlow::take() {
  // takeMu_ is recursive because takeIf already holds it when it calls take.
  std::lock_guard take(takeMu_);
  std::optional<oauthSession> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::exchange(sess_, std::nullopt);
    // The session is consumed here, so its expiry task is cancelled and would find nothing to
    // clear anyway.
    if (cancel_) cancel_->Cancel();
    cancel_.reset();
  }
  std::string dir = configDir();
  Time t = now();
  // An in-memory session past its deadline is dropped and the file is consulted instead. That file
  // is also the only route after a restart, when memory holds nothing.
  if (taken && t < taken->expiresAt) {
    clearOAuthPendingFile(dir);
    return taken;
  }
  // The file is removed once its session is taken, so the same session cannot be taken twice.
  auto file = readOAuthPendingFile(dir, t);
  if (!file) return std::nullopt;
  clearOAuthPendingFile(dir);
  return file;
}

std::optional<oauthSession> OAuthFlow::takeIf(const std::string& state) {
  // One step against every other take: two completions with the same state
  // never both find the session.
  std::lock_guard take(takeMu_);
  std::optional<oauthSession> pending;
  {
    std::lock_guard lock(mu_);
    pending = sess_;
  }
  std::string dir = configDir();
  Time t = now();
  // The session is only looked at here. A wrong or stale state leaves it pending, so a stray
  // request cannot end a real sign-in in progress.
  if (!oauthSessionMatches(pending, state, t) && !oauthSessionMatches(readOAuthPendingFile(dir, t), state, t))
    return std::nullopt;
  // No other take can run between the check and this take, but the deadline can pass. The result
  // is therefore checked again with a fresh now().
  auto s = this->take();
  if (oauthSessionMatches(s, state, now())) return s;
  return std::nullopt;
}

void OAuthFlow::stop() {
  // The task leaves the member under the lock and is joined when task goes out of scope, after the
  // unlock. The join must happen there because the expiry task's last step locks mu_.
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    // Once this is set, begin still records sessions, but it cancels and joins the expiry task it
    // starts instead of keeping it.
    stopped_ = true;
    if (cancel_) cancel_->Cancel();
    cancel_.reset();
    sess_.reset();
    task = std::move(expiry_);
  }
}

OAuthResult OAuthFlow::finish(std::string kind, bool ok, std::string login, std::string error) {
  OAuthResult r{std::move(kind), ok, std::move(login), std::move(error)};
  // Without a hub the outcome is only returned.
  if (auto h = app_.hub()) h->Broadcast("twitch:oauth", json(r));
  return r;
}

void OAuthFlow::setDonationAlertsOAuth(OAuthCompleteFn fn) {
  // applyComplete reads this under the same lock and calls its copy after unlocking.
  std::lock_guard lock(mu_);
  donationAlertsOAuth_ = std::move(fn);
}

// ---- starting a sign-in ----

namespace {

twitch::Client twitchClient(const std::string& clientID, const std::string& oauthURL, const std::string& helixURL) {
  // A client built from only an id and the two endpoints in the options. It serves the authorize
  // address here and the token checks in applyComplete.
  return twitch::Client(clientID, "", "", nullptr, twitch::ClientEndpoints{oauthURL, helixURL});
}

Result<OAuthPending> StartTwitchOAuth(App& app, const std::string& kind) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  std::string k = twitchKind(kind);
  if (k.empty()) return Fail(std::string(kBadKind));
  auto cfg = app.currentConfig();
  if (detail::IsBlank(cfg.TwitchClientID)) return Fail("укажите Twitch Client ID");
  // A new state for each attempt; applyComplete accepts only a completion that carries it back.
  auto state = twitch::NewState();
  if (!state) return Fail(state.error());
  std::string redirect = app.oauthRedirectURI();
  auto client = twitchClient(cfg.TwitchClientID, app.options().twitchOAuthURL, app.options().helixURL);
  // A bot sign-in asks for TwitchBotScopes and a user sign-in for TwitchUserScopes.
  std::string url = client.AuthorizeURL(redirect, *state, k == "bot" ? TwitchBotScopes() : TwitchUserScopes());
  auto flow = oauthFlow(app);
  // The session is recorded before the browser opens, so even an instant return finds it. Any
  // sign-in still pending is replaced.
  flow->begin(k, *state);
  flow->openBrowser(url);
  return OAuthPending{k, redirect};
}

Result<OAuthPending> StartGatewayOAuth(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  std::string base = gatewayBase(app.currentConfig().GatewayURL);
  // When gatewayBase cannot use the stored gateway address, the default one is used.
  if (base.empty()) base = gatewayBase(config::DefaultGatewayURL());
  auto state = twitch::NewState();
  if (!state) return Fail(state.error());
  std::string redirect = app.oauthRedirectURI();
  // The gateway is given this app's callback address and the state. A later return to handleReturn
  // with gateway_token and that state completes the session as kind "gateway".
  std::string url =
      base + "/oauth/twitch?" + net::EncodeQuery({{"desktop_redirect", redirect}, {"desktop_state", *state}});
  auto flow = oauthFlow(app);
  flow->begin("gateway", *state);
  flow->openBrowser(url);
  return OAuthPending{"gateway", redirect};
}

}  // namespace

// The browser opens on its own; the sign-in waits for its return, not for
// the browser program.
void OAuthFlow::openBrowser(const std::string& url) {
  const auto& open = app_.options().openURL;
  // A failure is only logged; the session stays pending until it expires or is replaced.
  auto st = open ? open(url) : platform::OpenURL(url);
  if (!st) applog::Warn("oauth: open browser", {{"error", st.error()}});
}

// ---- completing a sign-in ----

void OAuthFlow::handleReturn(server::Request& req, server::ResponseWriter& w) {
  std::string code(TrimSpace(req.Query("code")));
  std::string gatewayToken(TrimSpace(req.Query("gateway_token")));
  std::string state(TrimSpace(req.Query("state")));
  std::string login(TrimSpace(req.Query("login")));
  // A gateway token wins over a code. A request with neither still goes to applyComplete, whose
  // state and session checks supply the error the callback page shows.
  if (!gatewayToken.empty() || code.empty()) {
    auto done = applyComplete(req.ctx, "", gatewayToken, state, login, "");
    if (done.result.ok) {
      net::Headers q = {{"done", "1"}};
      if (!done.result.login.empty()) q.emplace_back("login", done.result.login);
      // Success lands back on the same path, e.g. /oauth/callback?done=1&login=name, with the
      // login only when one is known.
      return server::Redirect(w, "/oauth/callback?" + net::EncodeQuery(q), 302);
    }
    // An empty error falls back to kSaveFailed, so the callback page always has text.
    std::string err = done.result.error.empty() ? std::string(kSaveFailed) : done.result.error;
    return server::Redirect(w, "/oauth/callback?" + net::EncodeQuery({{"error", err}}), 302);
  }
  // A code: the gateway service exchanges it and comes back with its token.
  std::string base = gatewayBase(app_.currentConfig().GatewayURL);
  if (base.empty()) return server::WriteError(w, 400, "не задан URL сервиса бота");
  // The session is not taken on this path. It stays pending until the gateway sends the browser
  // back here with a gateway token and the same state.
  server::Redirect(w, base + "/oauth/twitch/callback?" + net::EncodeQuery({{"code", code}, {"state", state}}), 302);
}

void OAuthFlow::handleComplete(server::Request& req, server::ResponseWriter& w) {
  // Every answer, errors included, is an OAuthResult as JSON with a trailing newline.
  auto reply = [&w](const OAuthResult& r, int status) {
    ordered_json j;
    to_json(j, r);
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    w.Write(EncodeJSON(j, {.finalNewline = true}));
  };
  const OAuthResult invalid{"", false, "", "некорректный ответ Twitch"};
  // Oversized, unparsable and non-object bodies, and any field the reader rejects, all get the
  // same 400 without touching the session.
  if (req.body.size() > kCompleteBodyLimit) return reply(invalid, 400);
  auto body = ParseJSON(req.body);
  if (!body || !body->is_object()) return reply(invalid, 400);
  std::array<std::string, 5> in;
  constexpr std::array<const char*, 5> keys = {"access_token", "gateway_token", "state", "login", "expires_in"};
  JSONReader r(*body);
  // The key order matches applyComplete's parameters: in[0] is the access token and in[4] is
  // expires_in.
  for (size_t i = 0; i < keys.size(); ++i) in[i] = r.Str(keys[i]);
  if (!r.Ok()) return reply(invalid, 400);
  auto done = applyComplete(req.ctx, in[0], in[1], in[2], in[3], in[4]);
  reply(done.result, done.status);
}

namespace {
Status persistGateway(App& app, const std::string& token, const std::string& login);
}  // namespace

OAuthCompletion OAuthFlow::applyComplete(const Context& ctx, const std::string& accessToken,
                                         const std::string& gatewayToken, const std::string& state,
                                         const std::string& login, const std::string& expiresIn) {
  std::string st(TrimSpace(state));
  // An empty state fails before the session is touched. Like the other early 400s here, it sends
  // no "twitch:oauth" broadcast.
  if (st.empty()) return {{"", false, "", "Twitch не вернул state"}, 400};
  auto session = takeIf(st);
  // From here on the session is consumed, so any failure below needs a fresh sign-in.
  if (!session) return {{"", false, "", std::string(kSessionLost)}, 400};
  const std::string& kind = session->kind;

  // A gateway token completes a session of any kind as a gateway sign-in. A save failure is
  // reported under the session's kind, a success under "gateway".
  if (std::string gw(TrimSpace(gatewayToken)); !gw.empty()) {
    std::string who(TrimSpace(login));
    if (auto saved = persistGateway(app_, gw, who); !saved)
      return {finish(kind, false, "", saved.error().Message()), 500};
    return {finish("gateway", true, who, ""), 200};
  }

  if (kind == "donationalerts") {
    OAuthCompleteFn complete;
    {
      std::lock_guard lock(mu_);
      // The completion is copied under mu_ and called after unlocking, so mu_ is never held across
      // the call.
      complete = donationAlertsOAuth_;
    }
    if (!complete) return {finish(kind, false, "", "вход DonationAlerts недоступен"), 503};
    // The original untrimmed arguments are passed on. The DonationAlerts completion decides the
    // result, the status and any broadcast.
    return complete(ctx, accessToken, gatewayToken, state, login, expiresIn);
  }

  // An empty result from BareToken ends with a 400 and no broadcast.
  std::string token = twitch::BareToken(accessToken);
  if (token.empty()) return {{"", false, "", "Twitch не вернул токен"}, 400};

  auto cfg = app_.currentConfig();
  auto client = twitchClient(cfg.TwitchClientID, app_.options().twitchOAuthURL, app_.options().helixURL);
  std::string who, userID, expiresAt;
  // Validate is tried first, and only it supplies an expiry. For example, ExpiresIn 3600 stores
  // now() plus one hour in FormatDBTime form, while zero leaves expiresAt empty. If Validate
  // fails, the current-user lookup still gives the login and id, but no expiry.
  if (auto v = client.Validate(ctx, token)) {
    who = v->Login;
    userID = v->UserID;
    if (v->ExpiresIn > 0) expiresAt = FormatDBTime(now() + std::chrono::seconds(v->ExpiresIn));
  } else if (auto u = client.GetCurrentUser(ctx, token)) {
    who = u->Login;
    userID = u->ID;
  } else {
    // Both lookup errors are logged, but the front end gets one generic message.
    applog::Warn("oauth: check token", {{"kind", kind}, {"validate", v.error()}, {"user", u.error()}});
    return {finish(kind, false, "", "не удалось проверить токен Twitch"), 400};
  }
  // The token is stored under the session's kind with an empty second value. The success broadcast
  // follows only a successful save.
  if (auto saved = app_.persistTokens(kind, token, "", who, userID, expiresAt); !saved)
    return {finish(kind, false, "", saved.error().Message()), 500};
  return {finish(kind, true, who, ""), 200};
}

// ---- the gateway link ----

namespace {

// Restarts the plugins that hold the chat bus.
void reconnectAfterGateway(App& app) {
  auto manager = app.manager();
  if (!manager) return;
  auto hub = app.hub();
  // Copied into its own function object so the error callback below can use it.
  std::function<void(std::string_view)> logError = app.window().logError;
  std::vector<std::string> enabled = app.currentConfig().EnabledPlugins;
  // Each error from the restart is logged through the window when it has a logger, and broadcast
  // as "app:error" when a hub exists.
  restartBusPlugins(*manager, enabled, [&](const Error& err) {
    if (logError) logError(err.Message());
    if (hub) hub->Broadcast("app:error", json(ErrorMembers(err)));
  });
}

// Saves the gateway token (and the login as the channel) and restarts the
// plugins that hold the chat bus.
Status persistGateway(App& app, const std::string& token, const std::string& login) {
  // An empty login keeps the stored channel, which is how DisconnectGateway clears only the token.
  auto st = app.updateConfig([&](config::AppConfig& c) -> Status {
    c.GatewayToken = token;
    if (!login.empty()) c.TwitchChannel = login;
    return {};
  });
  if (!st) return st;
  auto paths = app.paths();
  std::string updates = paths ? updatesDir(*paths) : std::string();
  // The relogin marker is cleared only when a token was saved; a disconnect leaves it in place.
  if (!token.empty() && !updates.empty()) updates::ClearRelogin(updates);
  // This also runs for a disconnect's empty token, so the bus plugins restart without a gateway
  // token.
  reconnectAfterGateway(app);
  return {};
}

// ---- signing out and the status ----

Status DisconnectGateway(App& app) {
  if (auto st = app.requireReady(); !st) return st;
  // Signing out is persistGateway with both values empty: the token is cleared, the channel is
  // kept and the bus plugins restart.
  return persistGateway(app, "", "");
}

Status DisconnectTwitchOAuth(App& app, const std::string& kind) {
  if (auto st = app.requireReady(); !st) return st;
  std::string k = twitchKind(kind);
  if (k.empty()) return Fail(std::string(kBadKind));
  // The channel and the client id stay: only the account goes.
  return app.forgetTokens(k);
}

Result<AuthStatus> GetAuthStatus(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto cfg = app.currentConfig();
  AuthStatus out;
  // This comes from the stored token even when the gateway is not configured. In that case the
  // early return leaves the other fields at their defaults.
  out.gatewayConnected = !detail::IsBlank(cfg.GatewayToken);
  if (!cfg.GatewayConfigured()) return out;
  std::string updates;
  if (auto paths = app.paths()) updates = updatesDir(*paths);
  Context background = app.background();
  std::shared_ptr<chat::Bus> bus = app.bus();
  // The marker is checked for the running build's version, and only when the updates directory is
  // known.
  bool relogin = !updates.empty() && updates::ReloginPending(updates, buildinfo::GetBuildInfo().version);
  // The query is bounded by kGatewayStatusLimit. If it fails, botIsModerator keeps its default and
  // only the local marker decides needsRelogin.
  auto session = askGatewaySession(bus, background.WithTimeout(kGatewayStatusLimit));
  if (session) {
    out.botIsModerator = session->BotIsModerator;
    // Either side can ask for a relogin: the local marker or the gateway's own flag.
    out.needsRelogin = relogin || session->NeedsRelogin;
  } else {
    out.needsRelogin = relogin;
  }
  return out;
}

const OpsRegistration kOAuthOps([](Ops& ops) {
  // These are the operation names the front end calls; each maps to a function in this file.
  ops.Add("StartTwitchOAuth", &StartTwitchOAuth);
  ops.Add("StartGatewayOAuth", &StartGatewayOAuth);
  ops.Add("DisconnectTwitchOAuth", &DisconnectTwitchOAuth);
  ops.Add("DisconnectGateway", &DisconnectGateway);
  ops.Add("GetAuthStatus", &GetAuthStatus);
});

}  // namespace

}  // namespace qelm::app
