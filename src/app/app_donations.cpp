// Donation services: the intake's place in start-up and shut-down, the
// settings card's operations and the test donation.
#include <fmt/format.h>

#include <mutex>

#include "app/app.h"
#include "app/app_donations.h"
#include "app/app_oauth.h"
#include "app/feature.h"
#include "app/ops.h"
#include "applog/log.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "core/hub.h"
#include "core/text.h"
#include "donations/donation.h"
#include "donations/donationalerts.h"
#include "donations/service.h"
#include "services/chat/service.h"
#include "twitch/client.h"

namespace qelm::app {

namespace {

// Shared message for a missing intake or sign-in flow.
constexpr std::string_view kNotInitialized = "app is not initialized";
// Each DonateX or DonationAlerts token check gets at most 15 s.
constexpr auto kTokenCheckLimit = std::chrono::seconds(15);

auto unknownProvider(std::string_view id) { return Failf("неизвестный сервис донатов {}", Quote(id)); }

// 2^30, the cap parsePositiveInt saturates at.
constexpr int kMaxPositiveInt = 1073741824;
constexpr size_t kMaxClientIDLength = 20;
constexpr std::string_view kDonationAlertsKind = "donationalerts";

}  // namespace

// Returns 0 for anything but plain digits after trimming, so callers test > 0. Examples: " 42 "
// gives 42, "-5", "4.2" and "" give 0, "0" gives 0, and "99999999999" gives 1073741824.
int parsePositiveInt(std::string_view text) {
  std::string_view s = TrimUnicodeSpace(text);
  if (s.empty()) return 0;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    // Clamping on every digit keeps v small, so any length of digits cannot overflow long long.
    if (v > kMaxPositiveInt) v = kMaxPositiveInt;
  }
  return static_cast<int>(v);
}

std::string donationAlertsClientID(const std::string& stored, const std::string& builtin) {
  std::string id(TrimUnicodeSpace(stored));
  // A stored ID is kept only if it is non-blank, at most 20 characters, all digits and positive. A
  // redirect address or "000" therefore falls back to the built-in ID.
  if (!id.empty() && id.size() <= kMaxClientIDLength && parsePositiveInt(id) > 0) return id;
  return builtin;
}

// Key names here are what the window reads from GetDonationSettings.
void to_json(ordered_json& j, const DonationProviderView& v) {
  j = ordered_json{{"id", v.ID},           {"label", v.Label},     {"enabled", v.Enabled}, {"connected", v.Connected},
                   {"account", v.Account}, {"state", v.State},     {"error", v.Error}};
}

void to_json(ordered_json& j, const DonationSettings& s) {
  j = ordered_json{{"providers", s.Providers},
                   {"donationAlertsClientId", s.DonationAlertsClientID},
                   {"donationAlertsBuiltinApp", s.DonationAlertsBuiltinApp},
                   {"donationAlertsRedirectUri", s.DonationAlertsRedirectURI}};
}

// Null until step 14 has stored the intake.
std::shared_ptr<donations::Service> App::donationIntake() const { return service<donations::Service>(); }

namespace {

// ---- start-up and shut-down ----

OAuthCompletion completeDonationAlertsOAuth(App& app, const Context& ctx, const std::string& accessToken,
                                            const std::string& expiresIn);

// Step 14, after the gacha service; the chat and gacha services take it as
// their donation source, the statistics subscribe to it for good.
Status createDonationIntake(Startup& w) {
  // The hub is captured weakly, as in the alerts plugin; broadcasts after the hub is gone are
  // dropped.
  std::weak_ptr<core::Hub> hub = w.hub;
  auto intake = donations::Service::New(
      [hub](std::string_view event, const json& payload) {
        if (auto h = hub.lock()) h->Broadcast(event, payload);
      },
      donations::StatePath(w.paths->ConfigDir));
  // The options hook sees the intake before any other service is given it.
  if (w.options.setupDonations) w.options.setupDonations(*intake);
  if (auto chat = w.Find<chatsvc::Service>()) chat->SetDonations(intake);
  // The shell's sign-in hands DonationAlerts completions to the intake's side.
  if (auto flow = w.Find<OAuthFlow>()) {
    App* app = &w.app;
    // Of the six strings, only the access token and expiresIn are passed on; the others are
    // ignored.
    flow->setDonationAlertsOAuth([app](const Context& ctx, const std::string& accessToken, const std::string&,
                                       const std::string&, const std::string&, const std::string& expiresIn) {
      return completeDonationAlertsOAuth(*app, ctx, accessToken, expiresIn);
    });
  }
  // Stored so step 15 (the alerts plugin) and the operations can find it.
  w.Put(intake);
  return {};
}
const StartupRegistration kDonationIntakeStep({14}, "donation intake", createDonationIntake);

// Connects every enabled service that has its token, whatever plugins run.
void applyDonations(App& app) {
  // Reading the settings and applying them is one step, so two racing
  // changes cannot apply the older settings last.
  static std::mutex applyMu;
  auto intake = app.donationIntake();
  // Nothing is applied without an intake or before the app is ready. The lock is taken after those
  // checks, and the config is read inside it.
  if (!intake || !app.requireReady()) return;
  std::lock_guard apply(applyMu);
  intake->Apply(app.currentConfig().Donations);
}

// Step 31, at the end of start-up.
const StartupRegistration kDonationConnectStep({31}, "donation connections", [](Startup& w) {
  // Always succeeds, even when applyDonations applied nothing.
  applyDonations(w.app);
  return Status{};
});

// Before the plugins stop: the connections end, waiting up to 5 s each.
const ShutdownRegistration kDonationStop({5}, "donation connections", [](App& app) {
  if (auto intake = app.donationIntake()) {
    applog::Info("shutdown: stop donation connections");
    intake->Stop();
  }
});

// ---- settings ----

// The one writer of the donation settings: applies the change to a copy
// under the write lock, saves app.json, then applies the settings to the
// running connections. A failing change stores nothing.
Status updateDonations(App& app, const std::function<Status(config::DonationsConfig&)>& change) {
  if (auto st = app.requireReady(); !st) return st;
  // The change edits the Donations part of the config inside updateConfig, and its own failure
  // status is returned as the save result.
  auto st = app.updateConfig([&](config::AppConfig& c) { return change(c.Donations); });
  // A failed save leaves the connections as they were.
  if (!st) return st;
  // Only after a successful save are the running connections brought in line.
  applyDonations(app);
  return {};
}

Result<DonationSettings> GetDonationSettings(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  config::AppConfig cfg = app.currentConfig();
  auto intake = app.donationIntake();
  // With no intake, every provider reports the default status below.
  std::vector<donations::ProviderStatus> statuses = intake ? intake->Statuses() : std::vector<donations::ProviderStatus>{};
  auto status = [&](std::string_view id) {
    for (const auto& s : statuses) {
      if (s.Provider == id) return s;
    }
    // A provider without a live status shows state "off" and no error.
    return donations::ProviderStatus{std::string(id), donations::ProviderLabel(id), "off", ""};
  };
  const config::DonationsConfig& d = cfg.Donations;
  auto view = [&](std::string_view id, bool enabled, const std::string& token, const std::string& account) {
    auto s = status(id);
    // "connected" means only that a non-blank token is stored; the token is not checked here.
    return DonationProviderView{std::string(id), donations::ProviderLabel(id), enabled, !TrimUnicodeSpace(token).empty(),
                                account,         s.State,                      s.Error};
  };
  DonationSettings out;
  // Fixed order: DonationAlerts, DonatePay, DonateX.
  out.Providers = {
      view(donations::kDonationAlerts, d.DonationAlerts.Enabled, d.DonationAlerts.AccessToken, d.DonationAlerts.Account),
      view(donations::kDonatePay, d.DonatePay.Enabled, d.DonatePay.Token, d.DonatePay.Account),
      view(donations::kDonateX, d.DonateX.Enabled, d.DonateX.Token, d.DonateX.Account),
  };
  out.DonationAlertsClientID = TrimUnicodeSpace(d.DonationAlerts.ClientID);
  // The built-in app is offered only when the built-in client ID is non-empty.
  out.DonationAlertsBuiltinApp = !donations::BuiltinDonationAlertsClientID().empty();
  out.DonationAlertsRedirectURI = app.oauthRedirectURI();
  return out;
}

Status SetDonationProviderEnabled(App& app, const std::string& provider, bool enabled) {
  return updateDonations(app, [&](config::DonationsConfig& d) -> Status {
    if (provider == donations::kDonationAlerts) {
      d.DonationAlerts.Enabled = enabled;
    } else if (provider == donations::kDonatePay) {
      d.DonatePay.Enabled = enabled;
    } else if (provider == donations::kDonateX) {
      d.DonateX.Enabled = enabled;
    } else {
      // An unknown provider fails inside the change, so nothing is saved or applied.
      return unknownProvider(provider);
    }
    return {};
  });
}

Status ConnectDonationToken(App& app, const std::string& provider, const std::string& keyIn) {
  if (auto st = app.requireReady(); !st) return st;
  std::string key(TrimUnicodeSpace(keyIn));
  if (key.empty()) return Fail("вставьте ключ API");
  std::string account;
  // A DonateX key is saved only after its account name is fetched with it. A DonatePay key is
  // saved unchecked with an empty account. Any other provider, including DonationAlerts, is
  // refused because it signs in another way.
  if (provider == donations::kDonateX) {
    auto intake = app.donationIntake();
    if (!intake) return Fail(std::string(kNotInitialized));
    Context ctx = app.background();
    auto name = intake->FetchDonateXAccount(ctx.WithTimeout(kTokenCheckLimit), key);
    if (!name) return Failf("DonateX не принял токен: {}", name.error().Message());
    account = *name;
  } else if (provider != donations::kDonatePay) {
    return Failf("сервис {} подключается не по ключу", Quote(provider));
  }
  return updateDonations(app, [&](config::DonationsConfig& d) -> Status {
    // Only DonateX or DonatePay reach here, since the checks above returned for every other
    // provider.
    config::DonationTokenConfig& c = provider == donations::kDonateX ? d.DonateX : d.DonatePay;
    c.Enabled = true;
    c.Token = key;
    c.Account = account;
    return {};
  });
}

Status DisconnectDonationProvider(App& app, const std::string& provider) {
  return updateDonations(app, [&](config::DonationsConfig& d) -> Status {
    if (provider == donations::kDonationAlerts) {
      // Disconnecting DonationAlerts clears its token and account but keeps the user's client ID.
      std::string clientID = d.DonationAlerts.ClientID;
      d.DonationAlerts = {};
      d.DonationAlerts.ClientID = clientID;
    } else if (provider == donations::kDonatePay) {
      d.DonatePay = {};
    } else if (provider == donations::kDonateX) {
      d.DonateX = {};
    } else {
      return unknownProvider(provider);
    }
    return {};
  });
}

Status SendTestDonation(App& app, const std::string& user, double amount, const std::string& message) {
  if (auto st = app.requireReady(); !st) return st;
  auto intake = app.donationIntake();
  if (!intake) return Fail(std::string(kNotInitialized));
  // The intake drops a sum it cannot add up; say so rather than report a
  // donation that never arrives.
  if (auto st = donations::CheckAmount(amount); !st) return st;
  // SendTest is reached only after CheckAmount accepts the sum.
  intake->SendTest(user, amount, message);
  return {};
}

// ---- the DonationAlerts sign-in ----

std::string currentDonationAlertsClientID(App& app) {
  // The effective ID: the stored one when valid, else the built-in one, which may be empty.
  return donationAlertsClientID(app.currentConfig().Donations.DonationAlerts.ClientID,
                                donations::BuiltinDonationAlertsClientID());
}

Status SetDonationAlertsClientID(App& app, const std::string& idIn) {
  if (auto st = app.requireReady(); !st) return st;
  std::string id(TrimUnicodeSpace(idIn));
  // Same validity rule as donationAlertsClientID. The error links to the clients page derived from
  // the intake's API base, or from the default endpoints when there is no intake.
  if (id.empty() || id.size() > kMaxClientIDLength || parsePositiveInt(id) <= 0) {
    auto intake = app.donationIntake();
    std::string web = intake ? intake->urls().DonationAlertsAPI : donations::DefaultEndpoints().DonationAlertsAPI;
    return Failf("ID приложения DonationAlerts — это число со страницы приложения ({}), а не адрес перенаправления",
                 donations::DonationAlertsClientsPage(web));
  }
  return updateDonations(app, [&](config::DonationsConfig& d) -> Status {
    d.DonationAlerts.ClientID = id;
    return {};
  });
}

Result<OAuthPending> StartDonationAlertsOAuth(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto intake = app.donationIntake();
  auto flow = app.service<OAuthFlow>();
  if (!intake || !flow) return Fail(std::string(kNotInitialized));
  std::string clientID = currentDonationAlertsClientID(app);
  // Empty only when the stored ID is invalid and no built-in ID exists.
  if (clientID.empty()) return Fail("укажите ID приложения DonationAlerts");
  auto state = twitch::NewState();
  if (!state) return Fail(state.error());
  std::string redirect = app.oauthRedirectURI();
  // The flow records kind and state before the browser opens, so the completion request can be
  // matched.
  flow->begin(std::string(kDonationAlertsKind), *state);
  flow->openBrowser(intake->DonationAlertsAuthorizeURL(clientID, redirect, *state));
  // The result is returned at once; the token arrives later through completeDonationAlertsOAuth.
  return OAuthPending{std::string(kDonationAlertsKind), redirect};
}

// Runs on the thread of the local server's completion request; only the
// token and its lifetime are used.
OAuthCompletion completeDonationAlertsOAuth(App& app, const Context& ctx, const std::string& accessToken,
                                            const std::string& expiresIn) {
  const std::string kind(kDonationAlertsKind);
  auto flow = app.service<OAuthFlow>();
  // With no flow, a plain result is built instead of finishing the flow.
  auto finish = [&](bool ok, const std::string& login, const std::string& error) {
    if (flow) return flow->finish(kind, ok, login, error);
    return OAuthResult{kind, ok, login, error};
  };
  std::string token(TrimUnicodeSpace(accessToken));
  // Each outcome pairs the result with an HTTP status: 400 for a bad or missing token, 500 for
  // internal failures, 200 on success.
  if (token.empty()) return {finish(false, "", "DonationAlerts не вернул токен"), 400};
  auto intake = app.donationIntake();
  if (!intake) return {finish(false, "", std::string(kNotInitialized)), 500};
  auto user = intake->FetchDonationAlertsUser(ctx.WithTimeout(kTokenCheckLimit), token);
  if (!user) return {finish(false, "", "не удалось проверить токен DonationAlerts: " + user.error().Message()), 400};
  std::string expiresAt;
  // expiresIn "3600" gives now + 1 h. Missing or non-numeric values leave ExpiresAt empty. The
  // clock option replaces the system clock when set.
  if (int secs = parsePositiveInt(expiresIn); secs > 0) {
    Time now = app.options().clock ? app.options().clock() : Clock::now();
    expiresAt = FormatDBTime(now + std::chrono::seconds(secs));
  }
  auto saved = updateDonations(app, [&](config::DonationsConfig& d) -> Status {
    d.DonationAlerts.Enabled = true;
    d.DonationAlerts.AccessToken = token;
    d.DonationAlerts.ExpiresAt = expiresAt;
    d.DonationAlerts.Account = user->Name;
    return {};
  });
  // A failed save reports failure even though the token was verified.
  if (!saved) return {finish(false, "", saved.error().Message()), 500};
  return {finish(true, user->Name, ""), 200};
}

const OpsRegistration kDonationOps([](Ops& ops) {
  ops.Add("GetDonationSettings", &GetDonationSettings);
  ops.Add("SetDonationProviderEnabled", &SetDonationProviderEnabled);
  ops.Add("ConnectDonationToken", &ConnectDonationToken);
  ops.Add("DisconnectDonationProvider", &DisconnectDonationProvider);
  ops.Add("SendTestDonation", &SendTestDonation);
  ops.Add("SetDonationAlertsClientID", &SetDonationAlertsClientID);
  ops.Add("StartDonationAlertsOAuth", &StartDonationAlertsOAuth);
});

}  // namespace

}  // namespace qelm::app
