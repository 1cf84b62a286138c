#pragma once
// counters.json: the settings record of the counters plugin, its fixed
// design table and patterns, the defaults, bringing any content into range,
// the checks before a save, reading the file and the atomic JSON write the
// plugin uses for all three of its files. Nothing here holds a lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/service.h"

namespace qelm::counter {

// One automatic change from donations and stream events.
struct Rule {
  std::string ID;
  bool Enabled = false;
  std::string Source;  // one of kRuleSources
  std::string Mode;    // "each" or "per"
  double Per = 0;
  int64_t Delta = 0;
  double MinAmount = 0, MaxAmount = 0;  // MaxAmount 0: no upper end
  std::string Keyword;
  std::string Reward;
  bool Tests = false;
  void normalize();
  bool operator==(const Rule&) const = default;
};

struct ZeroActions {
  bool Sound = false;
  std::string SoundFile;
  std::string Chat;
  std::string Scene;
  std::string Text;
  bool operator==(const ZeroActions&) const = default;
};

struct TimerSettings {
  std::string Mode;  // "countdown", "stopwatch", "subathon", "stream"
  int64_t StartSec = 0;
  std::string Format;  // "hms", "ms", "words"
  ZeroActions OnZero;
  bool FollowStream = false;
  void normalize();
  bool operator==(const TimerSettings&) const = default;
};

struct Look {
  std::string Design;
  std::string Label;
  bool ShowLabel = false;
  std::string Icon;
  std::string TextColor, AccentColor;
  int64_t FontSize = 0;
  std::string FontFamily;
  std::string FontFile;
  std::string Background;
  int64_t Width = 0, Height = 0;
  int64_t NumberX = 0, NumberY = 0;
  std::string StrokeColor;
  int64_t StrokeWidth = 0;
  bool Animate = false;
  void normalize();
  bool operator==(const Look&) const = default;
};

struct Counter {
  std::string ID;
  std::string Name;
  std::string Kind;     // "number" or "timer"
  std::string Command;  // without "!", lower case; empty: none
  int64_t Step = 0;
  bool AllowNegative = false;
  bool UseMin = false;
  int64_t Min = 0;
  bool UseMax = false;
  int64_t Max = 0;
  std::vector<Rule> Rules;
  TimerSettings Timer;
  counter::Look Look;
  bool operator==(const Counter&) const = default;
};

// The chat-command settings all counters share.
struct Commands {
  bool Enabled = false;
  std::string Role;  // "mod", "vip", "everyone", "broadcaster"
  bool ShowValue = false;
  int64_t CooldownSec = 0;
  bool Reply = false;
  std::string Template;
  bool operator==(const Commands&) const = default;
};

struct FileConfig {
  std::vector<Counter> Counters;
  counter::Commands Commands;
  void normalize();
  // The first problem of normalised settings, nothing when they are valid.
  qelm::Status validate() const;
  bool operator==(const FileConfig&) const = default;
};

struct DesignInfo {
  std::string ID;
  std::string Name;
  int Width = 0, Height = 0;
  bool operator==(const DesignInfo&) const = default;
};

inline constexpr size_t kMaxCounters = 50;
inline constexpr size_t kMaxRules = 20;
inline constexpr int64_t kValueLimit = 1'000'000'000;
inline constexpr std::string_view kDefaultTemplate = "{name}: {value}";

// The fixed design table, in the order the screen offers it.
const std::vector<DesignInfo>& Designs();
std::optional<DesignInfo> designInfo(std::string_view id);
// The page size of a counter: the look's own for "custom", else its
// design's, else the first design's.
core::Size canvasSize(const Counter& c);

bool validID(std::string_view id);
bool validSource(std::string_view source);
bool validAssetName(std::string_view name);
int64_t clamp(int64_t v, int64_t lo, int64_t hi);

// The asset import's accepted extensions (with the dot, lower case).
const std::vector<std::string_view>& FontExtensions();
const std::vector<std::string_view>& PictureExtensions();
const std::vector<std::string_view>& SoundExtensions();

Look DefaultLook();
FileConfig DefaultConfig();

// A missing file gives DefaultConfig as it is (nothing written); another
// read failure is returned unchanged; text that does not decode fails with
// "counters.json: <why>". Missing keys read as zero values; what is read
// comes back normalised but not validated.
Result<FileConfig> loadConfig(const std::string& path);
Result<FileConfig> parseConfig(std::string_view text);
// The JSON form (two-space indent, final newline) through a synced
// owner-only temporary file in the same folder renamed over path, creating
// the folder; a failure leaves the old file and no temporary file.
qelm::Status writeJSONFile(const std::string& path, const ordered_json& value);
// A copy that shares no list with c.
FileConfig cloneConfig(const FileConfig& c);
// The first counter with exactly this id.
const Counter* findCounter(const FileConfig& c, std::string_view id);


void to_json(ordered_json& j, const Rule& r);
void to_json(ordered_json& j, const ZeroActions& z);
void to_json(ordered_json& j, const TimerSettings& t);
void to_json(ordered_json& j, const Look& l);
void to_json(ordered_json& j, const Counter& c);
void to_json(ordered_json& j, const Commands& c);
void to_json(ordered_json& j, const FileConfig& c);
void to_json(ordered_json& j, const DesignInfo& d);
// Decodes over what out holds: a present key replaces the value.
void ReadJSON(const JSONReader& r, Rule& out);
void ReadJSON(const JSONReader& r, TimerSettings& out);
void ReadJSON(const JSONReader& r, Look& out);
void ReadJSON(const JSONReader& r, Counter& out);
void ReadJSON(const JSONReader& r, Commands& out);
void ReadJSON(const JSONReader& r, FileConfig& out);

}  // namespace qelm::counter
