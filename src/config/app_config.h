#pragma once
// The main settings file app.json: its record, the rules that normalise it
// after loading, and loading and saving.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace qelm::config {

struct DonationAlertsConfig {
  bool Enabled = false;
  std::string ClientID;
  std::string AccessToken;
  std::string ExpiresAt;  // RFC 3339
  std::string Account;
  bool operator==(const DonationAlertsConfig&) const = default;
};

struct DonationTokenConfig {
  bool Enabled = false;
  std::string Token;
  std::string Account;
  bool operator==(const DonationTokenConfig&) const = default;
};

struct DonationsConfig {
  DonationAlertsConfig DonationAlerts;
  DonationTokenConfig DonatePay;
  DonationTokenConfig DonateX;
  bool operator==(const DonationsConfig&) const = default;
};

struct OBSConfig {
  std::string Host;
  int Port = 0;
  std::string Password;
  bool operator==(const OBSConfig&) const = default;
};

struct AppConfig {
  std::string TwitchChannel;
  std::string TwitchUser;
  std::string TwitchOAuth;
  std::string TwitchClientID;
  std::string TwitchUserID;
  std::string TwitchUserRefresh;
  std::string TwitchUserExpiresAt;
  std::string TwitchBotUser;
  std::string TwitchBotUserID;
  std::string TwitchBotOAuth;
  std::string TwitchBotRefresh;
  std::string TwitchBotExpiresAt;
  std::string GatewayURL;
  std::string GatewayToken;
  int HTTPPort = 0;
  std::vector<std::string> EnabledPlugins;
  bool GachaSiteHidden = false;
  bool AchievementsSiteHidden = false;
  bool Autostart = false;
  bool StartMinimized = false;
  DonationsConfig Donations;
  OBSConfig OBS;
  std::string DockKey;

  bool operator==(const AppConfig&) const = default;

  // Renames the old "announce" plugin, repairs the port and fills a blank
  // gateway address. Loading runs it; so does every copy the shell hands out.
  void ApplyDefaults();
  bool PluginEnabled(std::string_view name) const;
  void SetPluginEnabled(std::string_view name, bool on);
  // Both the gateway address and its token are non-blank.
  bool GatewayConfigured() const;
};

inline constexpr int kDefaultHTTPPort = 8080;
// The kind of a LoadAppConfig failure where app.json is there but does not
// read as settings (the file is left as it was).
inline constexpr std::string_view kConfigUnreadable = "config_unreadable";

// The built-in gateway address (a build setting). The self-updater asks this
// address, never the stored one.
std::string_view DefaultGatewayURL();

// The file form: keys in their fixed order, empty optional keys left out.
ordered_json ToJSON(const AppConfig& cfg);
// Reads the file form; unknown keys are ignored, missing ones stay empty, a
// value of the wrong type is an error naming its key.
Result<AppConfig> AppConfigFromJSON(const json& j);

// Reads app.json, creating it from the embedded default when missing, and
// applies the defaults.
Result<AppConfig> LoadAppConfig(const std::string& path);
// Writes app.json whole (it holds tokens: owner-only, replaced atomically).
Status SaveAppConfig(const std::string& path, const AppConfig& cfg);

}  // namespace qelm::config
