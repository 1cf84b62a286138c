#pragma once
// chat.json: the chat plugin's settings, their JSON form and the rules that
// read them. Keys are written in the order of the fields below.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qelm::chatsvc {

inline constexpr std::string_view kClassic = "classic";
inline constexpr std::string_view kBubbles = "bubbles";

// What the chat overlay page hides and how.
struct OverlayBehavior {
  bool HideCommands = false;
  bool HideBots = false;
  std::string IgnoredUsers;  // logins or names split by spaces, commas or semicolons
  int64_t HideAfterSec = 0;  // 0: never
  int64_t EdgeFadePx = 0;    // 0: no fade
  bool HideThirdPartyEmotes = false;
  bool HideGifs = false;
  // Event kind to the streamer's own overlay text; left out when empty.
  std::map<std::string, std::string> EventTemplates;
  bool operator==(const OverlayBehavior&) const = default;
};

struct OverlaySettings {
  std::string Style{kClassic};
  // The streamer's values for the selected style's fields; left out when empty.
  std::map<std::string, std::string> Fields;
  OverlayBehavior Behavior;
  bool operator==(const OverlaySettings&) const = default;
};

// The reply shared by commands, timers and stream events; its keys follow
// the owner's own keys in one object.
struct ReplySpec {
  std::string Text;
  std::string Kind;  // "message" (or blank), "announcement"
  std::string As;    // "auto", "user", "bot"
  bool Pin = false;
  std::string AnnounceColor;
  bool Reply = false;  // commands only: answer as a reply to the chatter
  bool operator==(const ReplySpec&) const = default;
};

struct Command : ReplySpec {
  std::string Trigger;
  bool Enabled = false;
  int64_t CooldownSec = 0;  // 0 or less: none
  std::string Permission;   // "mod", "vip", "sub", anything else: everyone
  bool operator==(const Command&) const = default;
};

struct Timer : ReplySpec {
  std::string ID;
  bool Enabled = false;
  int64_t EverySec = 0;  // 0 or less: never runs
  bool OnlyLive = false;
  bool operator==(const Timer&) const = default;
};

struct StreamEvent : ReplySpec {
  std::string On;  // an event kind, or any name CanonicalKind maps to one
  bool Enabled = false;
  bool operator==(const StreamEvent&) const = default;
};

struct DonationSettings {
  bool ShowInOverlay = false;
  double MinAmount = 0;  // roubles; 0 or less shows all
  bool operator==(const DonationSettings&) const = default;
};

struct FileConfig {
  OverlaySettings Overlay;
  std::vector<Command> Commands;
  std::vector<Timer> Timers;
  std::vector<StreamEvent> StreamEvents;
  DonationSettings Donations;
  // The chat speech settings, kept as written; the speech normalises them.
  std::optional<ordered_json> TTS;
  bool operator==(const FileConfig&) const = default;
};

// The file form, keys in their written order.
ordered_json ToJSON(const FileConfig& c);
// Reads the file form: missing lists become empty, a blank style "classic",
// and a value of the wrong type fails naming its key.
Result<FileConfig> FileConfigFromJSON(const json& j);
// The same from text: "parse chat.json: <cause>" for bad JSON or types.
Result<FileConfig> ParseFileConfig(std::string_view text);

// A whole number without a fraction ("0", not "0.0"), else the number.
ordered_json plainNumber(double v);

// Trimmed; blank reads as "classic".
std::string EffectiveStyle(std::string_view style);
// Whether a save changes what open chat overlay pages show.
bool overlaySettingsEqual(const OverlaySettings& a, const OverlaySettings& b);

// One stream event kind of the settings screen.
struct EventKindSpec {
  std::string ID;
  std::string Label;
  bool operator==(const EventKindSpec&) const = default;
};
std::vector<EventKindSpec> EventKinds();

void to_json(ordered_json& j, const EventKindSpec& k);
void to_json(ordered_json& j, const FileConfig& c);

}  // namespace qelm::chatsvc
