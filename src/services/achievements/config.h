#pragma once
// achievements.json: the plugin's settings record, its defaults, reading
// it (over the default look and chat), bringing any content into a valid
// shape, the checks before a save and the atomic write. Nothing here holds
// a lock or shares state; the service serialises saves itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "services/achievements/catalog.h"

namespace qelm::achievements {

// How the popup overlay page shows a grant.
struct Look {
  std::string Title;
  std::string Position;
  int64_t DurationSec = 0;
  bool Sound = false;
  int64_t Volume = 0;
  std::string Background, TextColor, MutedColor, PlainColor, BronzeColor, SilverColor, GoldColor;
  std::string FontFamily;
  bool ShowDescription = false;
  bool ShowRarity = false;
  bool operator==(const Look&) const = default;
};

// The chat line for new achievements and the viewers' chat command.
struct ChatSettings {
  bool Announce = false;
  std::string AnnounceTemplate;
  bool CommandEnabled = false;
  std::string Command;  // without "!", lower case; empty: no command
  int64_t CooldownSec = 0;
  std::string ReplyTemplate;
  std::string EmptyTemplate;
  bool operator==(const ChatSettings&) const = default;
};

struct FileConfig {
  std::vector<Achievement> Achievements;
  achievements::Look Look;
  ChatSettings Chat;
  std::string IgnoredUsers;  // name keys joined by ", "
  bool HistoryDone = false;  // the recount from history has run once
  bool operator==(const FileConfig&) const = default;
};

inline constexpr size_t kMaxAchievements = 300;

Look DefaultLook();
ChatSettings DefaultChat();
// The built-ins, the default look and chat, nothing ignored, no history yet.
FileConfig DefaultConfig();

// A missing file gives DefaultConfig as it is and writes nothing; another
// read failure is returned unchanged; text that does not decode fails with
// "achievements.json: <why>". What is read comes back normalised.
Result<FileConfig> loadConfig(const std::string& path);
// The text of a settings file, decoded over the default look and chat and
// normalised.
Result<FileConfig> parseConfig(std::string_view text);
// Brings any settings into a valid shape in place; never fails.
void normalize(FileConfig& c);
// The first problem of normalised settings, in the order the screen shows
// them (the achievements first, one after another, then the look and chat).
Status validate(const FileConfig& c);
// Writes the settings-file form (two-space indent, final newline) through
// a synced temporary file in the same folder renamed over path, creating
// the folder; a failure leaves the old file and no temporary file.
Status writeJSONFile(const std::string& path, const ordered_json& value);
// A copy that shares nothing with c.
FileConfig cloneConfig(const FileConfig& c);
// The first achievement with exactly this id.
std::optional<Achievement> byID(const FileConfig& c, std::string_view id);
// Splits at commas, semicolons and white space into name keys, each once,
// in order of first appearance.
std::vector<std::string> SplitLogins(std::string_view text);
// The form in which names compare: trimmed, one leading "@" dropped, inner
// white space one blank, lower case, "ё" read as "е".
std::string nameKey(std::string_view text);
// The donation statistics' test for an anonymous donor name: its key is
// empty or one of the anonymous words.
bool anonymousDonor(std::string_view name);

void to_json(ordered_json& j, const Look& l);
void to_json(ordered_json& j, const ChatSettings& c);
void to_json(ordered_json& j, const FileConfig& c);
// Decodes over what out holds: a present key replaces the value, a missing
// one keeps it.
void ReadJSON(const JSONReader& r, Look& out);
void ReadJSON(const JSONReader& r, ChatSettings& out);
void ReadJSON(const JSONReader& r, FileConfig& out);

}  // namespace qelm::achievements
