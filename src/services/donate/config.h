#pragma once
// donate.json: every setting of the "donations" plugin (the donation alert
// with its voice and amount tiers, the donation goal, the Twitch event
// alerts), its JSON form in file key order, the corrections applied on every
// load and change, the checks of a save from the window, and how the file is
// read and written.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"

namespace qelm::donate {

// Optional overrides of the base alert for one amount tier: an absent value
// leaves the base setting in force, a present one replaces it (an empty
// imageUrl means no picture, an empty soundUrl the built-in chime).
struct AlertLook {
  std::optional<std::string> Title;
  std::optional<std::string> ImageURL;
  std::optional<bool> Sound;
  std::optional<std::string> SoundURL;
  std::optional<int64_t> Volume;
  std::optional<int64_t> DurationSec;
  std::optional<std::string> Animation;
  std::optional<std::string> AccentColor;
  std::optional<std::string> TextColor;
  std::optional<int64_t> FontSize;
  bool operator==(const AlertLook&) const = default;
};

struct AlertTier {
  std::string ID;
  bool Enabled = false;
  double MinAmount = 0;
  AlertLook Look;  // its keys sit beside id, enabled and minAmount
  bool operator==(const AlertTier&) const = default;
};

struct VoiceSettings {
  bool Enabled = false;
  std::string Engine = "service";  // "service", "piper", "vosk", "yandex"
  int64_t Volume = 80;
  double MinAmount = 0;
  bool ReadName = false;
  std::string DonatePayWidgetURL;
  std::string DonationAlertsWidgetURL;
  double Speed = 1;
  std::string PiperVoice = "denis";
  std::string VoskVoice = "0";
  std::string YandexKey;
  std::string YandexVoice = "marina";
  bool operator==(const VoiceSettings&) const = default;
};

struct AlertSettings {
  double MinAmount = 0;
  int64_t DurationSec = 8;
  std::string Title = "{user} — {amount}";
  bool ShowMessage = true;
  std::string ImageURL;
  bool Sound = true;
  std::string SoundURL;
  int64_t Volume = 70;
  std::string Layout = "center";
  std::string Animation = "pop";
  std::string AccentColor = "#91AFFF";
  std::string TextColor = "#FFFFFF";
  int64_t FontSize = 32;
  std::string FontFamily;
  VoiceSettings Voice;
  std::vector<AlertTier> Tiers;  // written as null when empty
  bool operator==(const AlertSettings&) const = default;
};

struct GoalSettings {
  std::string Design = "bar-h";
  std::string Source = "donations";  // "donations" or "widget"
  std::string Title = "Сбор на стрим";
  double Target = 10000;
  double Collected = 0;
  std::string Currency = "₽";
  std::string WidgetURL;
  // Design id to an object of look values by field name; not written when
  // empty.
  ordered_json Looks = ordered_json::object();
  bool operator==(const GoalSettings&) const = default;
};

struct TwitchAlert {
  bool Enabled = false;
  std::string Title;
  int64_t Min = 0;
  std::string ImageURL;
  std::string SoundURL;
  bool operator==(const TwitchAlert&) const = default;
};

// The six event kinds, in file order.
inline constexpr std::array<std::string_view, 6> kEventKinds = {"follow", "subscribe", "resub",
                                                                "subgift", "cheer",     "raid"};
// Their labels in messages, by the same index.
inline constexpr std::array<std::string_view, 6> kEventLabels = {
    "Фоллоу", "Подписка", "Продление подписки", "Подарочные подписки", "Биты", "Рейд"};
// The index of a kind in kEventKinds, or -1.
int EventIndex(std::string_view kind);
std::string_view DefaultEventTitle(size_t index);

struct TwitchAlerts {
  std::array<TwitchAlert, 6> Kinds;  // by kEventKinds
  TwitchAlert& Of(std::string_view kind) { return Kinds[static_cast<size_t>(EventIndex(kind))]; }
  const TwitchAlert& Of(std::string_view kind) const { return Kinds[static_cast<size_t>(EventIndex(kind))]; }
  bool operator==(const TwitchAlerts&) const = default;
};

struct FileConfig {
  AlertSettings Alerts;
  GoalSettings Goal;
  TwitchAlerts Events;

  // Corrects the record in place, never failing: the alert fields, the
  // voice, the tiers, the goal, then the events.
  void normalize();
  // The first failure of a save from the window, as the Russian message the
  // window shows. Runs after normalize.
  Status validate() const;
  bool operator==(const FileConfig&) const = default;
};

FileConfig DefaultConfig();

// The hosts behind the widget links and their examples in messages:
// settings of the program (QELM_ENDPOINT_* overrides).
struct SiteDomains {
  std::string DonatePay;       // "donatepay.ru"
  std::string DonationAlerts;  // "donationalerts.com"
  std::string DonateX;         // "donatex.gg"
  std::string DonatePayWidgetHost;  // host of the example link, "widget.donatepay.ru"
  std::string DonationAlertsWebHost;  // "www.donationalerts.com"
};
// The program's domains: the built-in ones or their overrides.
const SiteDomains& Domains();

// Validation with the given domains (tests use their own).
Status Validate(const FileConfig& c, const SiteDomains& domains);

std::vector<AlertTier> normalizeTiers(std::vector<AlertTier> tiers);
bool validColor(std::string_view s);
bool mediaPath(std::string_view s);
bool httpURL(std::string_view s);
// The family-name rule: 0 to 60 characters, each a letter or digit of any
// script, a space, "_", "." or "-".
bool validFontFamily(std::string_view s);

// A whole number stays a whole number in JSON (1500, not 1500.0).
ordered_json Number(double v);

ordered_json ToJSON(const AlertLook& l);  // only the present keys
ordered_json ToJSON(const AlertTier& t);
ordered_json ToJSON(const AlertSettings& a);
ordered_json ToJSON(const GoalSettings& g);
ordered_json ToJSON(const TwitchAlerts& e);
ordered_json ToJSON(const FileConfig& c);
void to_json(ordered_json& j, const FileConfig& c);
void to_json(ordered_json& j, const AlertLook& l);

// Reads over what out already holds: an absent key keeps its value, a
// present tiers list replaces the list (its items start empty). The first
// value of a wrong type is recorded on the reader.
void ReadJSON(const JSONReader& r, FileConfig& out);
void ReadJSON(const JSONReader& r, AlertLook& out);

// Reads the file: missing gives the defaults (normalised, nothing written);
// other read failures come back as they are; JSON that does not decode
// (an empty file included) gives "donate.json повреждён: <cause>".
Result<FileConfig> loadConfig(const std::string& path);

// A step of a save to fail in tests: "write" or "rename".
using SaveFault = std::function<Status(std::string_view step)>;
// Writes the whole record (two-space indent, final newline) to a temporary
// ".donate-*.json" made 0600 beside the file, syncs it and renames it over
// the file. On any failure the old file stays as it was and no temporary is
// left.
Status saveConfig(const std::string& path, const FileConfig& c, const SaveFault& fault = {});

}  // namespace qelm::donate
