#pragma once
// The statistics settings file, donate-stats.json: the record with every key
// in file order, its defaults, the repairs applied after each load and before
// each save, the checks of a save, the load, and the atomic write.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace re2 {
class RE2;
}

namespace qelm::donstats {

// Members start at their zero values, as a file entry decodes over them;
// DefaultConfig and DefaultLook give the defaults.
struct StreamRules {
  int BeforeMin = 0;
  int AfterMin = 0;
  int MergeGapMin = 0;
};

struct Slide {
  std::string Type, Period;
};

struct WidgetTexts {
  std::string Title, Row, Empty;
};

struct WidgetLook {
  std::string TextColor, AccentColor, BgColor;
  int BgOpacity = 0;
  std::string FontFamily;
  int FontSize = 0;
  std::string Align;
  bool ShowAmounts = false;
  std::string AmountFormat;
  bool ShowTitle = false;
  bool ShowMessage = false;
  int TickerSpeed = 0;
  bool Animate = false;
};

struct Widget {
  std::string ID, Name, Type, Period;
  int Count = 0;
  std::string Design;
  std::vector<Slide> Slides;
  int SlideSec = 0;
  WidgetTexts Texts;
  WidgetLook Look;

  void normalize();
};

struct Threshold {
  std::string ID;
  bool Enabled = false;
  std::string Mode;
  double Amount = 0;
  std::string Period;
  std::string Text;
  bool Chat = false, Alert = false, Sound = false;
};

struct NoticeRule {
  bool Enabled = false;
  std::vector<std::string> Periods;
  std::string Text;
  bool Chat = false, Alert = false, Sound = false;
};

struct Notices {
  NoticeRule Record, Leader;
};

struct SummarySettings {
  std::string Template;
  bool ShowAmounts = false;
  std::string Separator;
};

struct Config {
  int DayStartHour = 0;
  std::string Anonymous;
  std::string AnonymousName;
  int NameMaxLen = 0;
  std::vector<std::string> BannedWords;
  std::vector<std::string> Hidden;
  std::map<std::string, std::string> Aliases;
  donstats::StreamRules Stream;
  std::vector<donstats::Widget> Widgets;
  std::vector<donstats::Threshold> Thresholds;
  donstats::Notices Notices;
  donstats::SummarySettings Summary;

  void normalize();
  Status validate() const;
};

inline constexpr int kMaxWidgets = 30;
inline constexpr int kMaxThresholds = 30;
inline constexpr std::string_view kDefaultAnonymousName = "Аноним";

// Default title, row and empty texts of a widget type; "carousel" and
// unknown types take those of "top".
WidgetTexts DefaultTexts(std::string_view type);
WidgetLook DefaultLook();
Config DefaultConfig();

// Missing file: the defaults. Damaged file: "donate-stats.json: <cause>".
Result<Config> loadConfig(const std::string& path);
// Two-space JSON with a final newline, written to a ".donate-stats-*.json"
// file in the same folder, flushed, then renamed over path.
Status writeJSONFile(const std::string& path, const ordered_json& value);
// A deep copy through the JSON form.
Config cloneConfig(const Config& c);

ordered_json ToJSON(const Config& c);
ordered_json ToJSON(const Widget& w);
ordered_json ToJSON(const WidgetLook& l);
// Decodes over the values already in out; a value of the wrong type fails
// with its key path.
Status FromJSON(const json& j, Config& out);
Status FromJSON(const json& j, Widget& out);

// The patterns compiled once.
namespace patterns {
const re2::RE2& WidgetID();
const re2::RE2& Colour();
const re2::RE2& FontName();
const re2::RE2& Placeholder();
const re2::RE2& TrailingSeparator();
const re2::RE2& Link();
const re2::RE2& Uptime();
}  // namespace patterns

// True for the seven period names.
bool IsPeriod(std::string_view p);

}  // namespace qelm::donstats
