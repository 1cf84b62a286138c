// Donation services: the intake's place in start-up and shut-down, the
// settings card's operations and the test donation.
#include <fmt/format.h>

#include <mutex>

#include "app/app.h"
#include "app/ops.h"
#include "applog/log.h"
#include "donations/donation.h"

namespace qelm::app {

namespace {

const OpsRegistration kDonationOps([](Ops& ops) {
  ops.Add("GetDonationSettings", &App::GetDonationSettings);
  ops.Add("SetDonationProviderEnabled", &App::SetDonationProviderEnabled);
  ops.Add("ConnectDonationToken", &App::ConnectDonationToken);
  ops.Add("DisconnectDonationProvider", &App::DisconnectDonationProvider);
  ops.Add("SendTestDonation", &App::SendTestDonation);
});

constexpr std::string_view kNotInitialized = "app is not initialized";
constexpr auto kTokenCheckLimit = std::chrono::seconds(15);

std::string trimmed(std::string_view s) { return std::string(donations::trimBlanks(s)); }

auto unknownProvider(std::string_view id) { return Failf("неизвестный сервис донатов {}", Quote(id)); }

}  // namespace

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

// ---- start-up and shut-down ----

// Built after the gacha service; the chat and gacha services take it as
// their donation source, the statistics subscribe to it for good.
std::shared_ptr<donations::Service> App::createDonationIntake(const std::shared_ptr<core::Hub>& hubIn,
                                                               const config::Paths& paths) {
  std::weak_ptr<core::Hub> hub = hubIn;
  auto intake = donations::Service::New(
      [hub](std::string_view event, const json& payload) {
        if (auto h = hub.lock()) h->Broadcast(event, payload);
      },
      donations::StatePath(paths.ConfigDir));
  if (opts_.setupDonations) opts_.setupDonations(*intake);
  return intake;
}

// Before the plugins stop: the connections end, waiting up to 5 s each.
void App::stopDonations() {
  if (auto intake = donationIntake()) intake->Stop();
}

// At the end of start-up: connect every enabled service that has its token,
// whatever plugins run.
void App::applyDonations() {
  // Reading the settings and applying them is one step, so two racing
  // changes cannot apply the older settings last.
  static std::mutex applyMu;
  auto intake = donationIntake();
  if (!intake || !requireReady()) return;
  std::lock_guard apply(applyMu);
  intake->Apply(currentConfig().Donations);
}

std::shared_ptr<donations::Service> App::donationIntake() const {
  std::shared_lock lock(mu_);
  return donations_;
}

// ---- settings ----

Status App::updateDonations(const std::function<Status(config::DonationsConfig&)>& change) {
  if (auto st = requireReady(); !st) return st;
  std::unique_lock lock(mu_);
  if (!cfg_) return Fail(std::string(kNotInitialized));
  config::DonationsConfig next = cfg_->Donations;
  if (auto st = change(next); !st) return st;
  cfg_->Donations = next;
  // Releases the lock; a failed save leaves the connections as they were.
  if (auto st = saveLocked(lock); !st) return st;
  applyDonations();
  return {};
}

Result<DonationSettings> App::GetDonationSettings() {
  if (auto st = requireReady(); !st) return Fail(st.error());
  config::AppConfig cfg = currentConfig();
  auto intake = donationIntake();
  std::vector<donations::ProviderStatus> statuses = intake ? intake->Statuses() : std::vector<donations::ProviderStatus>{};
  auto status = [&](std::string_view id) {
    for (const auto& s : statuses) {
      if (s.Provider == id) return s;
    }
    return donations::ProviderStatus{std::string(id), donations::ProviderLabel(id), "off", ""};
  };
  const config::DonationsConfig& d = cfg.Donations;
  auto view = [&](std::string_view id, bool enabled, const std::string& token, const std::string& account) {
    auto s = status(id);
    return DonationProviderView{std::string(id), donations::ProviderLabel(id), enabled, !trimmed(token).empty(),
                                account,         s.State,                      s.Error};
  };
  DonationSettings out;
  out.Providers = {
      view(donations::kDonationAlerts, d.DonationAlerts.Enabled, d.DonationAlerts.AccessToken, d.DonationAlerts.Account),
      view(donations::kDonatePay, d.DonatePay.Enabled, d.DonatePay.Token, d.DonatePay.Account),
      view(donations::kDonateX, d.DonateX.Enabled, d.DonateX.Token, d.DonateX.Account),
  };
  out.DonationAlertsClientID = trimmed(d.DonationAlerts.ClientID);
  out.DonationAlertsBuiltinApp = !donations::BuiltinDonationAlertsClientID().empty();
  out.DonationAlertsRedirectURI = oauthRedirectURI();
  return out;
}

Status App::SetDonationProviderEnabled(const std::string& provider, bool enabled) {
  return updateDonations([&](config::DonationsConfig& d) -> Status {
    if (provider == donations::kDonationAlerts) {
      d.DonationAlerts.Enabled = enabled;
    } else if (provider == donations::kDonatePay) {
      d.DonatePay.Enabled = enabled;
    } else if (provider == donations::kDonateX) {
      d.DonateX.Enabled = enabled;
    } else {
      return unknownProvider(provider);
    }
    return {};
  });
}

Status App::ConnectDonationToken(const std::string& provider, const std::string& keyIn) {
  if (auto st = requireReady(); !st) return st;
  std::string key = trimmed(keyIn);
  if (key.empty()) return Fail("вставьте ключ API");
  std::string account;
  if (provider == donations::kDonateX) {
    auto intake = donationIntake();
    if (!intake) return Fail(std::string(kNotInitialized));
    Context ctx;
    {
      std::shared_lock lock(mu_);
      ctx = background_;
    }
    auto name = intake->FetchDonateXAccount(ctx.WithTimeout(kTokenCheckLimit), key);
    if (!name) {
      // A build without the DonateX link says so instead of blaming the token.
      if (name.error().Is(donations::kUnavailable)) return Fail(name.error());
      return Failf("DonateX не принял токен: {}", name.error().Message());
    }
    account = *name;
  } else if (provider != donations::kDonatePay) {
    return Failf("сервис {} подключается не по ключу", Quote(provider));
  }
  return updateDonations([&](config::DonationsConfig& d) -> Status {
    config::DonationTokenConfig& c = provider == donations::kDonateX ? d.DonateX : d.DonatePay;
    c.Enabled = true;
    c.Token = key;
    c.Account = account;
    return {};
  });
}

Status App::DisconnectDonationProvider(const std::string& provider) {
  return updateDonations([&](config::DonationsConfig& d) -> Status {
    if (provider == donations::kDonationAlerts) {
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

Status App::SendTestDonation(const std::string& user, double amount, const std::string& message) {
  if (auto st = requireReady(); !st) return st;
  auto intake = donationIntake();
  if (!intake) return Fail(std::string(kNotInitialized));
  // The intake drops a sum it cannot add up; say so rather than report a
  // donation that never arrives.
  if (auto st = donations::CheckAmount(amount); !st) return st;
  intake->SendTest(user, amount, message);
  return {};
}

}  // namespace qelm::app
