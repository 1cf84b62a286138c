#pragma once
// Chat speech: the "tts" section of chat.json and the rules that decide
// which chat text is read aloud and how it is cleaned first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/types.h"
#include "core/error.h"
#include "core/json.h"

namespace qelm::chatsvc {

struct TTSSettings {
  bool Enabled = false;
  // "everyone", "mod", "sub", "vip"; empty: only the broadcaster.
  std::vector<std::string> Roles{"everyone"};
  std::vector<std::string> Banned;  // logins
  bool AllMessages = false;
  bool CommandEnabled = true;
  std::string Command = "!tts";
  bool RewardEnabled = false;
  std::string RewardID;
  std::string RewardTitle;
  std::string SkipCommand = "!ttsskip";  // empty: none
  int64_t CooldownSec = 10;
  int64_t MaxLength = 200;
  bool ReadName = true;
  bool SkipEmotes = true;
  bool SkipLinks = true;
  std::string Engine = "piper";  // "piper", "vosk", "yandex"
  std::string PiperVoice = "denis";
  std::string VoskVoice = "0";
  std::string YandexVoice = "marina";
  std::string YandexKey;  // blank: the spoken alerts' key
  double Speed = 1;
  int64_t Volume = 80;
  bool operator==(const TTSSettings&) const = default;
};

TTSSettings DefaultTTS();
// Every value brought into its allowed range.
TTSSettings NormalizeTTS(TTSSettings s);
// The section as chat.json holds it: absent or null gives the defaults; a
// present section starts from zero values, so a missing key reads as its
// zero value before normalising. A value of the wrong type fails naming its
// key.
Result<TTSSettings> TTSFromJSON(const std::optional<ordered_json>& section);
ordered_json ToJSON(const TTSSettings& s);

// The payload of "tts:speak".
struct TTSItem {
  std::string id;
  std::string user;
  std::string text;
  std::string voice;
  int64_t volume = 0;
  bool operator==(const TTSItem&) const = default;
};
void to_json(ordered_json& j, const TTSItem& it);
void to_json(json& j, const TTSItem& it);

inline constexpr std::string_view kTTSVoicePrefix = "/overlay/tts/voice/";

// Trimmed, lower-cased, one leading "@" removed.
std::string ttsLogin(std::string_view login);
// The text after the speech command when the message starts with it;
// nullopt when it does not ("!ttsabc" is no "!tts").
std::optional<std::string> ttsCommandText(std::string_view message, std::string_view command);
// Whether the sender (login already normalised) may have text read.
bool ttsAllowed(const TTSSettings& s, const chat::Incoming& msg, std::string_view login);
// Every character from an emote's start to its end (code points, both
// included) made a blank; positions outside the text are ignored.
std::string blankEmotes(std::string_view text, const std::vector<chat::MessageEmote>& emotes);
// The text as it is spoken: emotes blanked when skipEmotes (positions in code points),
// links read as a word, long runs of one character cut, white space
// collapsed, and cut to maxLength characters.
std::string cleanTTSText(std::string_view text, const std::vector<chat::MessageEmote>& emotes, const TTSSettings& s);
// The key of the duplicate check: white-space runs collapsed, lower case.
std::string ttsRecentKey(std::string_view login, std::string_view raw);

}  // namespace qelm::chatsvc
