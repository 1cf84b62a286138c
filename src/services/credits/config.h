#pragma once
// credits.json: the settings record of the credits plugin, its catalogue of
// section kinds and fixed patterns, the defaults, bringing any content into
// range, the checks before a save, reading the file, the atomic write and
// the name key the whole plugin compares viewers by. Nothing here holds a
// lock; the service serialises saves and guards its cached copy.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"

namespace qelm::credits {

// One section of the credits.
struct Section {
  std::string ID;
  std::string Kind;  // one of SectionKinds()
  bool Enabled = false;
  std::string Title;  // empty: the catalogue title of the kind
  double Min = 0;     // 0: no threshold
  int64_t Limit = 0;  // 0: all names
  bool ShowCount = false;
  std::vector<std::string> Lines;  // the names of a "custom" section
  bool operator==(const Section&) const = default;
};

struct Look {
  std::string Style;
  std::string TextColor, TitleColor, AccentColor;
  std::string FontFamily;
  int64_t FontSize = 0;
  std::string Background;
  std::string BackgroundKind;
  int64_t Dim = 0;
  std::string Music;
  int64_t Volume = 0;
  int64_t DurationSec = 0;
  int64_t Speed = 0;
  int64_t PageSec = 0;
  int64_t Columns = 0;
  std::string StartTitle, EndTitle, EndText;
  bool Loop = false;
  bool operator==(const Look&) const = default;
};

struct Trigger {
  bool OnVisible = false;
  std::string Command;  // without "!", lower case; empty: no chat command
  std::string Role;     // "broadcaster", "mod", "vip", "everyone"
  std::string Scene;
  bool operator==(const Trigger&) const = default;
};

struct FileConfig {
  std::vector<Section> Sections;
  credits::Look Look;
  credits::Trigger Trigger;
  std::vector<std::string> Excluded;  // name keys
  void normalize();
  // The first problem of normalised settings, nothing when they are valid.
  qelm::Status validate() const;
  bool operator==(const FileConfig&) const = default;
};

struct SectionKind {
  std::string Kind;
  std::string Title;
  std::string MinLabel;
  bool operator==(const SectionKind&) const = default;
};

inline constexpr size_t kMaxSections = 30;
inline constexpr int64_t kMaxLimit = 500;
inline constexpr size_t kMaxTitle = 80;

// The 14 kinds, in the order of the default sections.
const std::vector<SectionKind>& SectionKinds();
std::string kindTitle(std::string_view kind);
bool validKind(std::string_view kind);

bool validSectionID(std::string_view id);
bool validColour(std::string_view c);
bool validFontName(std::string_view name);
// The names the service gives imported files.
bool validAssetName(std::string_view name);
// A direct http(s) address with a host.
bool AssetLink(std::string_view value);

// The import's accepted extensions (with the dot, lower case).
const std::vector<std::string_view>& PictureExtensions();
const std::vector<std::string_view>& VideoExtensions();
const std::vector<std::string_view>& MusicExtensions();

// Trimmed, one leading "@" dropped, inner white space joined to one blank,
// lower case, "ё" as "е": two names with one key are one viewer.
std::string nameKey(std::string_view name);
int64_t clamp(int64_t v, int64_t lo, int64_t hi);

Look DefaultLook();
FileConfig DefaultConfig();

// A missing file gives DefaultConfig (nothing written); another read
// failure comes back unchanged; text that does not decode fails with
// "credits.json: <why>". Absent keys keep the starting value: the default
// look, no sections, an all-empty trigger. What is read comes back
// normalised, not validated.
Result<FileConfig> loadConfig(const std::string& path);
Result<FileConfig> parseConfig(std::string_view text);
// The JSON form (two-space indent, final newline) through a synced
// temporary file in the same folder renamed over path, creating the
// folder; a failure leaves the old file and no temporary file.
qelm::Status writeJSONFile(const std::string& path, const ordered_json& value);
// A copy that shares no list with c.
FileConfig cloneConfig(const FileConfig& c);

void to_json(ordered_json& j, const Section& s);
void to_json(ordered_json& j, const Look& l);
void to_json(ordered_json& j, const Trigger& t);
void to_json(ordered_json& j, const FileConfig& c);
void to_json(ordered_json& j, const SectionKind& k);
// Decodes over what out holds: a present key replaces the value.
void ReadJSON(const JSONReader& r, Section& out);
void ReadJSON(const JSONReader& r, Look& out);
void ReadJSON(const JSONReader& r, Trigger& out);
void ReadJSON(const JSONReader& r, FileConfig& out);

}  // namespace qelm::credits
