#include "config/app_config.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "applog/log.h"
#include "config/internal.h"
#include "core/json_reader.h"

#ifndef QELM_GATEWAY_URL
#error "QELM_GATEWAY_URL must be set by the build"
#endif

namespace qelm::config {

namespace {

constexpr unsigned kAppJSONMode = 0600;

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Omitted keys are written only when they hold something.
void PutText(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void PutBool(ordered_json& o, const char* key, bool v) {
  if (v) o[key] = true;
}

ordered_json DonationAlertsJSON(const DonationAlertsConfig& c) {
  ordered_json o = ordered_json::object();
  o["enabled"] = c.Enabled;
  PutText(o, "clientId", c.ClientID);
  PutText(o, "accessToken", c.AccessToken);
  PutText(o, "expiresAt", c.ExpiresAt);
  PutText(o, "account", c.Account);
  return o;
}

ordered_json DonationTokenJSON(const DonationTokenConfig& c) {
  ordered_json o = ordered_json::object();
  o["enabled"] = c.Enabled;
  PutText(o, "token", c.Token);
  PutText(o, "account", c.Account);
  return o;
}

// Settings keep the value they already hold when a key is absent or null.
void ReadText(const JSONReader& r, const char* key, std::string& out) { out = r.Str(key, std::move(out)); }
void ReadBool(const JSONReader& r, const char* key, bool& out) { out = r.Bool(key, out); }
void ReadInt(const JSONReader& r, const char* key, int& out) {
  // A number no port can be stays out of range so that the defaults repair it.
  int64_t v = r.Int(key, out, kJSONSaturate);
  out = static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void ReadDonationAlerts(const JSONReader& r, DonationAlertsConfig& c) {
  ReadBool(r, "enabled", c.Enabled);
  ReadText(r, "clientId", c.ClientID);
  ReadText(r, "accessToken", c.AccessToken);
  ReadText(r, "expiresAt", c.ExpiresAt);
  ReadText(r, "account", c.Account);
}

void ReadDonationToken(const JSONReader& r, DonationTokenConfig& c) {
  ReadBool(r, "enabled", c.Enabled);
  ReadText(r, "token", c.Token);
  ReadText(r, "account", c.Account);
}

void ReadDonations(const JSONReader& r, DonationsConfig& c) {
  ReadDonationAlerts(r.Obj("donationAlerts"), c.DonationAlerts);
  ReadDonationToken(r.Obj("donatePay"), c.DonatePay);
  ReadDonationToken(r.Obj("donateX"), c.DonateX);
}

}  // namespace

std::string_view DefaultGatewayURL() { return QELM_GATEWAY_URL; }

void AppConfig::ApplyDefaults() {
  std::replace(EnabledPlugins.begin(), EnabledPlugins.end(), std::string("announce"), std::string("schedule"));
  if (HTTPPort < 1 || HTTPPort > 65535) HTTPPort = kDefaultHTTPPort;
  if (Blank(GatewayURL)) GatewayURL = std::string(DefaultGatewayURL());
}

bool AppConfig::PluginEnabled(std::string_view name) const {
  if (name.empty()) return false;
  return std::find(EnabledPlugins.begin(), EnabledPlugins.end(), name) != EnabledPlugins.end();
}

void AppConfig::SetPluginEnabled(std::string_view name, bool on) {
  if (name.empty()) return;
  if (on) {
    if (!PluginEnabled(name)) EnabledPlugins.emplace_back(name);
    return;
  }
  std::erase(EnabledPlugins, name);
}

bool AppConfig::GatewayConfigured() const { return !Blank(GatewayURL) && !Blank(GatewayToken); }

ordered_json ToJSON(const AppConfig& c) {
  ordered_json o = ordered_json::object();
  o["twitchChannel"] = c.TwitchChannel;
  o["twitchUser"] = c.TwitchUser;
  o["twitchOAuth"] = c.TwitchOAuth;
  PutText(o, "twitchClientId", c.TwitchClientID);
  PutText(o, "twitchUserId", c.TwitchUserID);
  PutText(o, "twitchUserRefresh", c.TwitchUserRefresh);
  PutText(o, "twitchUserExpiresAt", c.TwitchUserExpiresAt);
  PutText(o, "twitchBotUser", c.TwitchBotUser);
  PutText(o, "twitchBotUserId", c.TwitchBotUserID);
  PutText(o, "twitchBotOAuth", c.TwitchBotOAuth);
  PutText(o, "twitchBotRefresh", c.TwitchBotRefresh);
  PutText(o, "twitchBotExpiresAt", c.TwitchBotExpiresAt);
  PutText(o, "gatewayUrl", c.GatewayURL);
  PutText(o, "gatewayToken", c.GatewayToken);
  o["httpPort"] = c.HTTPPort;
  if (!c.EnabledPlugins.empty()) o["enabledPlugins"] = c.EnabledPlugins;
  PutBool(o, "gachaSiteHidden", c.GachaSiteHidden);
  PutBool(o, "achievementsSiteHidden", c.AchievementsSiteHidden);
  PutBool(o, "autostart", c.Autostart);
  PutBool(o, "startMinimized", c.StartMinimized);
  o["donations"] = ordered_json{{"donationAlerts", DonationAlertsJSON(c.Donations.DonationAlerts)},
                                {"donatePay", DonationTokenJSON(c.Donations.DonatePay)},
                                {"donateX", DonationTokenJSON(c.Donations.DonateX)}};
  ordered_json obs = ordered_json::object();
  PutText(obs, "host", c.OBS.Host);
  if (c.OBS.Port != 0) obs["port"] = c.OBS.Port;
  PutText(obs, "password", c.OBS.Password);
  o["obs"] = std::move(obs);
  PutText(o, "dockKey", c.DockKey);
  return o;
}

Result<AppConfig> AppConfigFromJSON(const json& j) {
  AppConfig c;
  if (j.is_null()) return c;
  JSONReader r(j);
  if (!r.Expect(JSONReader::Kind::Object)) return Fail(r.Err());
  std::pair<const char*, std::string*> texts[] = {
      {"twitchChannel", &c.TwitchChannel},
      {"twitchUser", &c.TwitchUser},
      {"twitchOAuth", &c.TwitchOAuth},
      {"twitchClientId", &c.TwitchClientID},
      {"twitchUserId", &c.TwitchUserID},
      {"twitchUserRefresh", &c.TwitchUserRefresh},
      {"twitchUserExpiresAt", &c.TwitchUserExpiresAt},
      {"twitchBotUser", &c.TwitchBotUser},
      {"twitchBotUserId", &c.TwitchBotUserID},
      {"twitchBotOAuth", &c.TwitchBotOAuth},
      {"twitchBotRefresh", &c.TwitchBotRefresh},
      {"twitchBotExpiresAt", &c.TwitchBotExpiresAt},
      {"gatewayUrl", &c.GatewayURL},
      {"gatewayToken", &c.GatewayToken},
      {"dockKey", &c.DockKey},
  };
  for (auto [key, field] : texts) ReadText(r, key, *field);
  std::pair<const char*, bool*> flags[] = {
      {"gachaSiteHidden", &c.GachaSiteHidden},
      {"achievementsSiteHidden", &c.AchievementsSiteHidden},
      {"autostart", &c.Autostart},
      {"startMinimized", &c.StartMinimized},
  };
  for (auto [key, field] : flags) ReadBool(r, key, *field);
  ReadInt(r, "httpPort", c.HTTPPort);
  if (JSONReader plugins = r.Member("enabledPlugins"); plugins.Present()) {
    auto list = plugins.AsStrs();
    if (r.Ok()) c.EnabledPlugins = std::move(list);
  }
  ReadDonations(r.Obj("donations"), c.Donations);
  JSONReader obs = r.Obj("obs");
  ReadText(obs, "host", c.OBS.Host);
  ReadInt(obs, "port", c.OBS.Port);
  ReadText(obs, "password", c.OBS.Password);
  if (!r.Ok()) return Fail(r.Err());
  return c;
}

Result<AppConfig> LoadAppConfig(const std::string& path) {
  auto raw = internal::LoadOrCreate(path, "defaults/app.json", kAppJSONMode);
  if (!raw) return Fail(raw.error());
  auto parsed = ParseJSON(*raw);
  auto unreadable = [&](const Error& cause) {
    Error wrapped = Error::Wrap(fmt::format("parse {}", path), cause);
    return Fail(Error::WithCause(wrapped.Message(), Error(std::string(kConfigUnreadable), wrapped.Message())));
  };
  if (!parsed) return unreadable(parsed.error());
  auto cfg = AppConfigFromJSON(*parsed);
  if (!cfg) return unreadable(cfg.error());
  if (cfg->HTTPPort < 1 || cfg->HTTPPort > 65535)
    applog::Warn("app config: httpPort is out of range; using the default",
                 {{"httpPort", cfg->HTTPPort}, {"default", kDefaultHTTPPort}});
  cfg->ApplyDefaults();
  return cfg;
}

Status SaveAppConfig(const std::string& path, const AppConfig& cfg) {
  return internal::SaveJSON(path, ToJSON(cfg), kAppJSONMode);
}

}  // namespace qelm::config
