#include "config/app_config.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "config/internal.h"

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

// Reads fields out of one JSON object; the first value of a wrong type
// stops reading and names its key.
class Reader {
 public:
  Reader(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  Status Text(const char* key, std::string& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) return Mismatch(key, "string", *v);
    out = v->get<std::string>();
    return {};
  }
  Status Bool(const char* key, bool& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_boolean()) return Mismatch(key, "bool", *v);
    out = v->get<bool>();
    return {};
  }
  Status Int(const char* key, int& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      // A number no port can be: keep it out of range so the defaults repair it.
      out = u > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                        : static_cast<int>(u);
      return {};
    }
    if (v->is_number_integer()) {
      auto i = v->get<int64_t>();
      out = i < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min() : static_cast<int>(i);
      return {};
    }
    return Mismatch(key, "integer", *v);
  }
  Status TextList(const char* key, std::vector<std::string>& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_array()) return Mismatch(key, "list of strings", *v);
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get<std::string>());
      } else {
        return Mismatch(key, "list of strings", *v);
      }
    }
    out = std::move(list);
    return {};
  }
  // A nested object; absent or null yields no reader (the record stays empty).
  Result<std::optional<Reader>> Object(const char* key) const {
    const json* v = Find(key);
    if (!v) return std::optional<Reader>();
    if (!v->is_object()) return Mismatch(key, "object", *v);
    return std::optional<Reader>(Reader(*v, Path(key)));
  }

 private:
  const json* Find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string Path(const char* key) const { return where_.empty() ? key : where_ + "." + key; }
  std::unexpected<Error> Mismatch(const char* key, const char* want, const json& got) const {
    return Failf("{}: expected {}, got {}", Path(key), want, got.type_name());
  }

  const json& obj_;
  std::string where_;
};

Status ReadDonationAlerts(const Reader& r, DonationAlertsConfig& c) {
  if (auto s = r.Bool("enabled", c.Enabled); !s) return s;
  if (auto s = r.Text("clientId", c.ClientID); !s) return s;
  if (auto s = r.Text("accessToken", c.AccessToken); !s) return s;
  if (auto s = r.Text("expiresAt", c.ExpiresAt); !s) return s;
  return r.Text("account", c.Account);
}

Status ReadDonationToken(const Reader& r, DonationTokenConfig& c) {
  if (auto s = r.Bool("enabled", c.Enabled); !s) return s;
  if (auto s = r.Text("token", c.Token); !s) return s;
  return r.Text("account", c.Account);
}

Status ReadDonations(const Reader& r, DonationsConfig& c) {
  auto da = r.Object("donationAlerts");
  if (!da) return Fail(da.error());
  if (*da) {
    if (auto s = ReadDonationAlerts(**da, c.DonationAlerts); !s) return s;
  }
  for (auto [key, rec] : {std::pair{"donatePay", &c.DonatePay}, std::pair{"donateX", &c.DonateX}}) {
    auto sub = r.Object(key);
    if (!sub) return Fail(sub.error());
    if (*sub) {
      if (auto s = ReadDonationToken(**sub, *rec); !s) return s;
    }
  }
  return {};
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
  if (!j.is_object()) return Failf("expected object, got {}", j.type_name());
  Reader r(j, "");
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
  for (auto [key, field] : texts) {
    if (auto s = r.Text(key, *field); !s) return Fail(s.error());
  }
  std::pair<const char*, bool*> flags[] = {
      {"gachaSiteHidden", &c.GachaSiteHidden},
      {"achievementsSiteHidden", &c.AchievementsSiteHidden},
      {"autostart", &c.Autostart},
      {"startMinimized", &c.StartMinimized},
  };
  for (auto [key, field] : flags) {
    if (auto s = r.Bool(key, *field); !s) return Fail(s.error());
  }
  if (auto s = r.Int("httpPort", c.HTTPPort); !s) return Fail(s.error());
  if (auto s = r.TextList("enabledPlugins", c.EnabledPlugins); !s) return Fail(s.error());

  auto don = r.Object("donations");
  if (!don) return Fail(don.error());
  if (*don) {
    if (auto s = ReadDonations(**don, c.Donations); !s) return Fail(s.error());
  }
  auto obs = r.Object("obs");
  if (!obs) return Fail(obs.error());
  if (*obs) {
    if (auto s = (*obs)->Text("host", c.OBS.Host); !s) return Fail(s.error());
    if (auto s = (*obs)->Int("port", c.OBS.Port); !s) return Fail(s.error());
    if (auto s = (*obs)->Text("password", c.OBS.Password); !s) return Fail(s.error());
  }
  return c;
}

Result<AppConfig> LoadAppConfig(const std::string& path) {
  auto raw = internal::LoadOrCreate(path, "defaults/app.json", kAppJSONMode);
  if (!raw) return Fail(raw.error());
  auto parsed = ParseJSON(*raw);
  if (!parsed) return FailWrap(fmt::format("parse {}", path), parsed.error());
  auto cfg = AppConfigFromJSON(*parsed);
  if (!cfg) return FailWrap(fmt::format("parse {}", path), cfg.error());
  cfg->ApplyDefaults();
  return cfg;
}

Status SaveAppConfig(const std::string& path, const AppConfig& cfg) {
  return internal::SaveJSON(path, ToJSON(cfg), kAppJSONMode);
}

}  // namespace qelm::config
