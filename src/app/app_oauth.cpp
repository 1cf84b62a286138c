// Signing accounts in through the browser: the Twitch streamer and bot by
// the implicit grant, the gateway service by its own Twitch sign-in, and the
// DonationAlerts completion handed on to the donation intake. Every sign-in
// shares the one pending session and ends at the local server's
// "/oauth/callback" and "/oauth/complete".
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "app/app.h"
#include "app/ops.h"
#include "applog/log.h"
#include "buildinfo/buildinfo.h"
#include "net/http.h"
#include "platform/open.h"
#include "platform/platform.h"
#include "twitch/client.h"
#include "updates/service.h"

namespace qelm::app {

namespace {

const OpsRegistration kOAuthOps([](Ops& ops) {
  ops.Add("StartTwitchOAuth", &App::StartTwitchOAuth);
  ops.Add("StartGatewayOAuth", &App::StartGatewayOAuth);
  ops.Add("DisconnectTwitchOAuth", &App::DisconnectTwitchOAuth);
  ops.Add("DisconnectGateway", &App::DisconnectGateway);
  ops.Add("GetAuthStatus", &App::GetAuthStatus);
});

constexpr std::string_view kNotInitialized = "app is not initialized";
constexpr std::string_view kBadKind = "kind must be user or bot";
constexpr std::string_view kSessionLost =
    "Сессия входа истекла или state не совпал. Нажмите кнопку авторизации ещё раз.";
constexpr std::string_view kSaveFailed = "Не удалось сохранить вход";
constexpr size_t kCompleteBodyLimit = 64 * 1024;
constexpr auto kGatewayStatusLimit = std::chrono::seconds(8);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "user" or "bot" from what the front end sent, else empty.
std::string twitchKind(const std::string& kind) {
  std::string k = lower(trimBlank(kind));
  return k == "user" || k == "bot" ? k : std::string();
}

// What the gateway says about the signed-in channel. The bus asks it with
// the stored address and token whether or not it runs.
Result<chat::GatewaySession> askGatewaySession(const std::shared_ptr<chat::Bus>& bus, const Context& ctx) {
  if (!bus) return Fail("chat bus is not ready");
  auto [session, st] = bus->GatewaySession(ctx);
  if (!st) return Fail(st.error());
  return session;
}

std::string updatesDir(const config::Paths& p) { return platform::Join(p.DataDir, "updates"); }

}  // namespace

// ---- the pending session ----

Time App::now() const { return opts_.clock ? opts_.clock() : Clock::now(); }

void App::beginOAuthSession(const std::string& kind, const std::string& state) {
  oauthSession s{kind, state, now() + kOAuthSessionTTL};
  Context ctx;
  std::string dir;
  {
    std::unique_lock lock(mu_);
    if (oauthCancel_) oauthCancel_->Cancel();
    ctx = background_.WithCancel();
    oauthCancel_ = ctx;
    oauthSess_ = s;
    dir = paths_ ? paths_->ConfigDir : std::string();
  }
  if (auto st = writeOAuthPendingFile(dir, s); !st) {
    // The session lives in memory only; a file left by the replaced one
    // must not stand in for it after a restart.
    applog::Warn("oauth: keep pending sign-in", {{"error", st.error()}});
    clearOAuthPendingFile(dir);
  }
  std::jthread task([this, ctx, s] { expireOAuth(ctx, s); });
  std::jthread previous;
  {
    std::unique_lock lock(mu_);
    if (phase_ == Phase::shutDown) {
      // Shut down meanwhile: nobody would join it later.
      ctx.Cancel();
      previous = std::move(task);
    } else {
      previous = std::exchange(oauthExpiry_, std::move(task));
    }
  }
  // previous, already cancelled, is joined here, outside the lock its last
  // step takes.
}

void App::expireOAuth(Context ctx, oauthSession s) {
  // The wall clock decides, so a machine that slept through the ten minutes
  // expires the session as soon as it wakes.
  for (;;) {
    if (ctx.Done()) return;
    auto left = s.expiresAt - now();
    if (left <= Time::duration::zero()) break;
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
    if (opts_.oauthExpiryPoll > std::chrono::milliseconds::zero()) wait = std::min<std::chrono::steady_clock::duration>(wait, opts_.oauthExpiryPoll);
    if (!ctx.SleepFor(wait) && ctx.Done()) return;
  }
  bool cleared = false;
  std::string dir;
  {
    std::unique_lock lock(mu_);
    if (oauthSess_ && *oauthSess_ == s) {
      oauthSess_.reset();
      oauthCancel_.reset();
      cleared = true;
    }
    dir = paths_ ? paths_->ConfigDir : std::string();
  }
  if (!cleared) return;
  clearOAuthPendingFile(dir);
  finishOAuth("", false, "", "время авторизации истекло");
}

std::optional<oauthSession> App::takeOAuthSession() {
  std::lock_guard take(oauthTakeMu_);
  std::optional<oauthSession> taken;
  std::string dir;
  {
    std::unique_lock lock(mu_);
    taken = std::exchange(oauthSess_, std::nullopt);
    if (oauthCancel_) oauthCancel_->Cancel();
    oauthCancel_.reset();
    dir = paths_ ? paths_->ConfigDir : std::string();
  }
  Time t = now();
  if (taken && t < taken->expiresAt) {
    clearOAuthPendingFile(dir);
    return taken;
  }
  auto file = readOAuthPendingFile(dir, t);
  if (!file) return std::nullopt;
  clearOAuthPendingFile(dir);
  return file;
}

std::optional<oauthSession> App::takeOAuthSessionIf(const std::string& state) {
  // One step against every other take: two completions with the same state
  // never both find the session.
  std::lock_guard take(oauthTakeMu_);
  std::optional<oauthSession> pending;
  std::string dir;
  {
    std::shared_lock lock(mu_);
    pending = oauthSess_;
    dir = paths_ ? paths_->ConfigDir : std::string();
  }
  Time t = now();
  if (!oauthSessionMatches(pending, state, t) && !oauthSessionMatches(readOAuthPendingFile(dir, t), state, t))
    return std::nullopt;
  auto s = takeOAuthSession();
  if (oauthSessionMatches(s, state, now())) return s;
  return std::nullopt;
}

void App::stopOAuthSession() {
  std::jthread task;
  {
    std::unique_lock lock(mu_);
    if (oauthCancel_) oauthCancel_->Cancel();
    oauthCancel_.reset();
    oauthSess_.reset();
    task = std::move(oauthExpiry_);
  }
}

OAuthResult App::finishOAuth(std::string kind, bool ok, std::string login, std::string error) {
  OAuthResult r{std::move(kind), ok, std::move(login), std::move(error)};
  if (auto h = hub()) h->Broadcast("twitch:oauth", json(r));
  return r;
}

void App::setDonationAlertsOAuth(OAuthCompleteFn fn) {
  std::unique_lock lock(mu_);
  donationAlertsOAuth_ = std::move(fn);
}

// ---- starting a sign-in ----

namespace {

twitch::Client twitchClient(const std::string& clientID, const std::string& oauthURL, const std::string& helixURL) {
  return twitch::Client(clientID, "", "", nullptr, twitch::ClientEndpoints{oauthURL, helixURL});
}

}  // namespace

Result<OAuthPending> App::StartTwitchOAuth(const std::string& kind) {
  if (auto st = requireReady(); !st) return Fail(st.error());
  std::string k = twitchKind(kind);
  if (k.empty()) return Fail(std::string(kBadKind));
  auto cfg = currentConfig();
  if (detail::IsBlank(cfg.TwitchClientID)) return Fail("укажите Twitch Client ID");
  auto state = twitch::NewState();
  if (!state) return Fail(state.error());
  std::string redirect = oauthRedirectURI();
  auto client = twitchClient(cfg.TwitchClientID, opts_.twitchOAuthURL, opts_.helixURL);
  std::string url = client.AuthorizeURL(redirect, *state, k == "bot" ? TwitchBotScopes() : TwitchUserScopes());
  beginOAuthSession(k, *state);
  openBrowser(url);
  return OAuthPending{k, redirect};
}

Result<OAuthPending> App::StartGatewayOAuth() {
  if (auto st = requireReady(); !st) return Fail(st.error());
  std::string base = gatewayBase(currentConfig().GatewayURL);
  if (base.empty()) base = gatewayBase(config::DefaultGatewayURL());
  auto state = twitch::NewState();
  if (!state) return Fail(state.error());
  std::string redirect = oauthRedirectURI();
  std::string url =
      base + "/oauth/twitch?" + net::EncodeQuery({{"desktop_redirect", redirect}, {"desktop_state", *state}});
  beginOAuthSession("gateway", *state);
  openBrowser(url);
  return OAuthPending{"gateway", redirect};
}

// The browser opens on its own; the sign-in waits for its return, not for
// the browser program.
void App::openBrowser(const std::string& url) {
  auto st = opts_.openURL ? opts_.openURL(url) : platform::OpenURL(url);
  if (!st) applog::Warn("oauth: open browser", {{"error", st.error()}});
}

// ---- completing a sign-in ----

void App::handleOAuthReturn(server::Request& req, server::ResponseWriter& w) {
  std::string code = trimBlank(req.Query("code"));
  std::string gatewayToken = trimBlank(req.Query("gateway_token"));
  std::string state = trimBlank(req.Query("state"));
  std::string login = trimBlank(req.Query("login"));
  if (!gatewayToken.empty() || code.empty()) {
    auto done = applyOAuthComplete(req.ctx, "", gatewayToken, state, login, "");
    if (done.result.ok) {
      net::Headers q = {{"done", "1"}};
      if (!done.result.login.empty()) q.emplace_back("login", done.result.login);
      return server::Redirect(w, "/oauth/callback?" + net::EncodeQuery(q), 302);
    }
    std::string err = done.result.error.empty() ? std::string(kSaveFailed) : done.result.error;
    return server::Redirect(w, "/oauth/callback?" + net::EncodeQuery({{"error", err}}), 302);
  }
  // A code: the gateway service exchanges it and comes back with its token.
  std::string base = gatewayBase(currentConfig().GatewayURL);
  if (base.empty()) return server::WriteError(w, 400, "не задан URL сервиса бота");
  server::Redirect(w, base + "/oauth/twitch/callback?" + net::EncodeQuery({{"code", code}, {"state", state}}), 302);
}

void App::handleOAuthComplete(server::Request& req, server::ResponseWriter& w) {
  auto reply = [&w](const OAuthResult& r, int status) {
    ordered_json j;
    to_json(j, r);
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    w.Write(EncodeJSON(j, {.finalNewline = true}));
  };
  const OAuthResult invalid{"", false, "", "некорректный ответ Twitch"};
  if (req.body.size() > kCompleteBodyLimit) return reply(invalid, 400);
  auto body = ParseJSON(req.body);
  if (!body || !body->is_object()) return reply(invalid, 400);
  std::array<std::string, 5> in;
  constexpr std::array<const char*, 5> keys = {"access_token", "gateway_token", "state", "login", "expires_in"};
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = body->find(keys[i]);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) return reply(invalid, 400);
    in[i] = it->get<std::string>();
  }
  auto done = applyOAuthComplete(req.ctx, in[0], in[1], in[2], in[3], in[4]);
  reply(done.result, done.status);
}

OAuthCompletion App::applyOAuthComplete(const Context& ctx, const std::string& accessToken,
                                        const std::string& gatewayToken, const std::string& state,
                                        const std::string& login, const std::string& expiresIn) {
  std::string st = trimBlank(state);
  if (st.empty()) return {{"", false, "", "Twitch не вернул state"}, 400};
  auto session = takeOAuthSessionIf(st);
  if (!session) return {{"", false, "", std::string(kSessionLost)}, 400};
  const std::string& kind = session->kind;

  if (std::string gw = trimBlank(gatewayToken); !gw.empty()) {
    std::string who = trimBlank(login);
    if (auto saved = persistGateway(gw, who); !saved)
      return {finishOAuth(kind, false, "", saved.error().Message()), 500};
    return {finishOAuth("gateway", true, who, ""), 200};
  }

  if (kind == "donationalerts") {
    OAuthCompleteFn complete;
    {
      std::shared_lock lock(mu_);
      complete = donationAlertsOAuth_;
    }
    if (!complete) return {finishOAuth(kind, false, "", "вход DonationAlerts недоступен"), 503};
    return complete(ctx, accessToken, gatewayToken, state, login, expiresIn);
  }

  std::string token = twitch::BareToken(accessToken);
  if (token.empty()) return {{"", false, "", "Twitch не вернул токен"}, 400};

  auto cfg = currentConfig();
  auto client = twitchClient(cfg.TwitchClientID, opts_.twitchOAuthURL, opts_.helixURL);
  std::string who, userID, expiresAt;
  if (auto v = client.Validate(ctx, token)) {
    who = v->Login;
    userID = v->UserID;
    if (v->ExpiresIn > 0) expiresAt = FormatDBTime(now() + std::chrono::seconds(v->ExpiresIn));
  } else if (auto u = client.GetCurrentUser(ctx, token)) {
    who = u->Login;
    userID = u->ID;
  } else {
    applog::Warn("oauth: check token", {{"kind", kind}, {"validate", v.error()}, {"user", u.error()}});
    return {finishOAuth(kind, false, "", "не удалось проверить токен Twitch"), 400};
  }
  if (auto saved = persistTokens(kind, token, "", who, userID, expiresAt); !saved)
    return {finishOAuth(kind, false, "", saved.error().Message()), 500};
  return {finishOAuth(kind, true, who, ""), 200};
}

// ---- the gateway link ----

Status App::persistGateway(const std::string& token, const std::string& login) {
  std::string updates;
  {
    std::unique_lock lock(mu_);
    if (!cfg_) return Fail(std::string(kNotInitialized));
    cfg_->GatewayToken = token;
    if (!login.empty()) cfg_->TwitchChannel = login;
    updates = paths_ ? updatesDir(*paths_) : std::string();
    if (auto st = saveLocked(lock); !st) return st;
  }
  if (!token.empty() && !updates.empty()) updates::ClearRelogin(updates);
  reconnectAfterGateway();
  return {};
}

void App::reconnectAfterGateway() {
  std::shared_ptr<core::Manager> manager;
  std::shared_ptr<core::Hub> hub;
  std::function<void(std::string_view)> logError;
  std::vector<std::string> enabled;
  {
    std::shared_lock lock(mu_);
    if (!manager_) return;
    manager = manager_;
    hub = hub_;
    logError = ctx_.logError;
    if (cfg_) enabled = cfg_->EnabledPlugins;
  }
  restartBusPlugins(*manager, enabled, [&](const std::string& text) {
    if (logError) logError(text);
    if (hub) hub->Broadcast("app:error", text);
  });
}

// ---- signing out and the status ----

Status App::DisconnectGateway() {
  if (auto st = requireReady(); !st) return st;
  return persistGateway("", "");
}

Status App::DisconnectTwitchOAuth(const std::string& kind) {
  if (auto st = requireReady(); !st) return st;
  std::string k = twitchKind(kind);
  if (k.empty()) return Fail(std::string(kBadKind));
  std::unique_lock lock(mu_);
  if (!cfg_) return Fail(std::string(kNotInitialized));
  // The channel and the client id stay: only the account goes.
  replaceTokensLocked(k == "bot", {});
  return saveLocked(lock);
}

Result<AuthStatus> App::GetAuthStatus() {
  if (auto st = requireReady(); !st) return Fail(st.error());
  auto cfg = currentConfig();
  AuthStatus out;
  out.gatewayConnected = !detail::IsBlank(cfg.GatewayToken);
  if (!cfg.GatewayConfigured()) return out;
  std::string updates;
  Context background;
  std::shared_ptr<chat::Bus> bus;
  {
    std::shared_lock lock(mu_);
    if (paths_) updates = updatesDir(*paths_);
    background = background_;
    bus = bus_;
  }
  bool relogin = !updates.empty() && updates::ReloginPending(updates, buildinfo::GetBuildInfo().version);
  auto session = askGatewaySession(bus, background.WithTimeout(kGatewayStatusLimit));
  if (session) {
    out.botIsModerator = session->BotIsModerator;
    out.needsRelogin = relogin || session->NeedsRelogin;
  } else {
    out.needsRelogin = relogin;
  }
  return out;
}

}  // namespace qelm::app
