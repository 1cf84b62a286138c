#pragma once
// announce.json: who receives announcements, the messages and their
// timing, the stream plan, the schedule picture and the weekly post.
// Secrets (bot tokens, access tokens, web-hook addresses) stay in the
// file, written for this account only; the screen gets flags instead.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "schedule/image.h"
#include "schedule/schedule.h"

namespace qelm::announce {

struct Target {
  std::string ID;
  std::string Kind;  // "telegram", "discord", "vk", "webhook"
  std::string Name;
  bool Enabled = false;
  std::string ChatID;
  std::string Token;  // a secret
  std::string URL;    // a secret
  bool Silent = false;
  bool Button = false;
  std::string Via;  // "" or "qelm"
  int64_t LinkID = 0;
  std::string ChannelID;

  // Sent through the gateway service's own bots (Telegram and Discord
  // only; the other kinds go directly whatever Via says).
  bool ViaQELM() const;
};

struct Message {
  std::string ID;
  std::string Kind;  // "before", "start", "reminder", "end"
  bool Enabled = false;
  std::string Text;
  int64_t AfterMin = 0;
  int64_t RepeatMin = 0;
  bool Preview = false;
  std::vector<std::string> Targets;  // empty: every enabled target
  std::string Picture;               // "none", "file", "dade", "week", "twitch"
  std::string PictureFile;
  std::string DadePrompt;
};

// Zero values throughout, as a file that lacks a member reads: normalize
// and DefaultConfig give the defaults.
struct Publish {
  bool Enabled = false;
  int64_t Weekday = 0;           // ISO, 1..7
  std::string Time;              // "H:MM" or "HH:MM"
  std::string Week;              // "current" or "next"
  std::string Text;
  bool DadeFresh = false;
  std::vector<std::string> Targets;
};

struct FileConfig {
  std::vector<Target> Targets;
  std::vector<Message> Messages;
  int64_t EndDelayMin = 0;
  int64_t LateStartMin = 0;
  schedule::Config Schedule;
  bool TwitchSync = false;
  schedule::ImageSettings Image;
  announce::Publish Publish;
};

// A target as the screen sees it: no secrets, only whether they are set.
struct TargetView {
  Target T;  // Token and URL always empty
  bool HasToken = false;
  bool HasURL = false;
  bool ViaQELM() const { return T.ViaQELM(); }
};

struct View {
  FileConfig Config;  // its Targets empty; the screen's are below
  std::vector<TargetView> Targets;
};

inline constexpr size_t kMaxMessageText = 4000;
inline constexpr std::string_view kDefaultPublishText =
    "Расписание стримов на {week} 📅\nВремя {tz}\n\n{schedule}\n\n{link}";

FileConfig DefaultConfig();
// Repairs in place; never fails. now: the computer's date for the plan's
// cancels.
void normalize(FileConfig& c, Time now = Clock::now());
// The first problem, in Russian, for the streamer.
Status validate(const FileConfig& c);
// announce.json's text: decoded over zero values, then normalised.
Result<FileConfig> parseConfig(std::string_view text, Time now = Clock::now());
// The settings of path; the defaults when the file does not exist.
Result<FileConfig> loadConfig(const std::string& path, Time now = Clock::now());
// Writes a settings or state file whole: two-space JSON, mode 0600, over
// a temporary file and a rename, so a failure leaves the old file.
Status writeFile(const std::string& path, const ordered_json& value);
View MakeView(const FileConfig& c);

// A VK community reference (a link, a screen name, a number): the
// community id, or 0 and the screen name to resolve.
std::pair<int64_t, std::string> vkOwner(std::string_view text);

void to_json(ordered_json& j, const Target& t);
void to_json(ordered_json& j, const Message& m);
void to_json(ordered_json& j, const announce::Publish& p);
void to_json(ordered_json& j, const FileConfig& c);
void to_json(ordered_json& j, const TargetView& t);
void to_json(ordered_json& j, const View& v);
void ReadJSON(const JSONReader& r, Target& out);
void ReadJSON(const JSONReader& r, Message& out);
void ReadJSON(const JSONReader& r, announce::Publish& out);
void ReadJSON(const JSONReader& r, FileConfig& out);

}  // namespace qelm::announce
