/*
 * Reads the chat.json "tts" section into TTSSettings, normalises it, writes it back in a fixed key
 * order, and holds the per-message rules: command matching, who may be heard, text cleaning and
 * the duplicate key. TTSFromJSON reads each key through OrderedJSONReader and then passes the
 * record to NormalizeTTS, so a record read from a file always comes out in range. ttsLogin shapes
 * logins both for the banned list and for the login that ttsAllowed is given. Text work is done on
 * code points, so emote ranges, runs and length limits count characters, not bytes.
 */
#include "services/chat/tts.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include <re2/re2.h>

#include "core/chat/text.h"
#include "core/json_reader.h"

namespace qelm::chatsvc {

namespace {

// The only role names NormalizeTTS keeps; any other entry, such as "admin", is dropped.
constexpr std::string_view kRoles[] = {"mod", "sub", "vip", "everyone"};

// Joins the pieces with single blanks; cleanTTSText relies on this, so "  много \t  пробелов \n "
// comes out as "много пробелов".
std::string joinSpace(std::string_view s) {
  std::string out;
  for (const auto& part : chat::SplitSpace(s)) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// Each kept once, in first-seen order.
std::vector<std::string> unique(std::vector<std::string> in) {
  // A linear search per item keeps first-seen order: ["mod","sub","mod"] gives ["mod","sub"].
  std::vector<std::string> out;
  for (auto& v : in) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

// A voice name that is blank after trimming falls back to the default, so "  " for the piper voice
// becomes "denis".
std::string orDefault(std::string v, std::string_view def) {
  v = chat::Trim(v);
  return v.empty() ? std::string(def) : v;
}

}  // namespace

TTSSettings DefaultTTS() { return TTSSettings{}; }

TTSSettings NormalizeTTS(TTSSettings s) {
  // The member initializers of TTSSettings supply every fallback below, so changing one of them
  // changes what invalid values become.
  const TTSSettings def;
  std::vector<std::string> roles;
  for (const auto& r : s.Roles) {
    std::string v = chat::TrimLower(r);
    // Entries are trimmed and lower-cased before the check, so " MOD " counts as "mod"; an empty
    // result stays empty, which ttsAllowed treats as broadcaster only.
    if (std::find(std::begin(kRoles), std::end(kRoles), v) != std::end(kRoles)) roles.push_back(v);
  }
  s.Roles = unique(std::move(roles));
  std::vector<std::string> banned;
  for (const auto& b : s.Banned) {
    // Going through ttsLogin makes "@Vasya " and "vasya" one entry, and drops "@" because it is
    // empty once stripped.
    std::string v = ttsLogin(b);
    if (!v.empty()) banned.push_back(v);
  }
  s.Banned = unique(std::move(banned));
  s.Command = chat::Trim(s.Command);
  // Empty, or only "!" with nothing after it, falls back to "!tts": " ! " trims to "!", whose
  // remainder is empty. A command without "!" is stored as given; ttsCommandText adds the "!" when
  // matching.
  if (chat::Trim(s.Command.starts_with('!') ? std::string_view(s.Command).substr(1) : s.Command).empty())
    s.Command = def.Command;
  s.RewardID = chat::Trim(s.RewardID);
  // No fallback here: an empty SkipCommand means there is none.
  s.SkipCommand = chat::Trim(s.SkipCommand);
  if (s.CooldownSec < 0) s.CooldownSec = 0;
  // Below 1 returns to the default rather than 1, so 0 gives 200, and 900 is capped to 500.
  if (s.MaxLength < 1) s.MaxLength = def.MaxLength;
  if (s.MaxLength > 500) s.MaxLength = 500;
  // The comparison is case-sensitive: "Yandex" becomes "piper".
  if (s.Engine != "yandex" && s.Engine != "vosk") s.Engine = "piper";
  s.PiperVoice = orDefault(s.PiperVoice, def.PiperVoice);
  s.VoskVoice = orDefault(s.VoskVoice, def.VoskVoice);
  s.YandexVoice = orDefault(s.YandexVoice, def.YandexVoice);
  s.YandexKey = chat::Trim(s.YandexKey);
  // NaN, infinities, zero and negatives become 1 first; the clamp then turns 0.2 into 0.5 and 7
  // into 2.
  if (!std::isfinite(s.Speed) || s.Speed <= 0) s.Speed = 1;
  s.Speed = std::clamp(s.Speed, 0.5, 2.0);
  s.Volume = std::clamp<int64_t>(s.Volume, 0, 100);
  return s;
}

Result<TTSSettings> TTSFromJSON(const std::optional<ordered_json>& section) {
  if (!section || section->is_null()) return DefaultTTS();
  OrderedJSONReader r(*section, "tts", JSONWording::Want);
  if (!r.Expect(JSONKind::Object)) return Fail(r.Err());
  // Every key below is assigned whether present or not, so a missing key replaces the member
  // default with the reader's zero value: "{}" gives empty Roles and CommandEnabled false.
  TTSSettings s;
  s.Enabled = r.Bool("enabled");
  s.Roles = r.Strs("roles");
  s.Banned = r.Strs("banned");
  s.AllMessages = r.Bool("allMessages");
  s.CommandEnabled = r.Bool("commandEnabled");
  s.Command = r.Str("command");
  s.RewardEnabled = r.Bool("rewardEnabled");
  s.RewardID = r.Str("rewardId");
  s.RewardTitle = r.Str("rewardTitle");
  s.SkipCommand = r.Str("skipCommand");
  s.CooldownSec = r.Int("cooldownSec");
  s.MaxLength = r.Int("maxLength");
  s.ReadName = r.Bool("readName");
  s.SkipEmotes = r.Bool("skipEmotes");
  s.SkipLinks = r.Bool("skipLinks");
  s.Engine = r.Str("engine");
  s.PiperVoice = r.Str("piperVoice");
  s.VoskVoice = r.Str("voskVoice");
  s.YandexVoice = r.Str("yandexVoice");
  s.YandexKey = r.Str("yandexKey");
  s.Speed = r.Num("speed");
  s.Volume = r.Int("volume", 0, kJSONFractionAsInt | kJSONSaturate);
  // Reader errors are checked once, after all reads; a string where a list is wanted fails naming
  // "tts.roles".
  if (!r.Ok()) return Fail(r.Err());
  return NormalizeTTS(std::move(s));
}

ordered_json ToJSON(const TTSSettings& s) {
  // The file's key order; TTSFromJSON reads these 22 keys back into an equal record.
  return ordered_json{{"enabled", s.Enabled},
                      {"roles", s.Roles},
                      {"banned", s.Banned},
                      {"allMessages", s.AllMessages},
                      {"commandEnabled", s.CommandEnabled},
                      {"command", s.Command},
                      {"rewardEnabled", s.RewardEnabled},
                      {"rewardId", s.RewardID},
                      {"rewardTitle", s.RewardTitle},
                      {"skipCommand", s.SkipCommand},
                      {"cooldownSec", s.CooldownSec},
                      {"maxLength", s.MaxLength},
                      {"readName", s.ReadName},
                      {"skipEmotes", s.SkipEmotes},
                      {"skipLinks", s.SkipLinks},
                      {"engine", s.Engine},
                      {"piperVoice", s.PiperVoice},
                      {"voskVoice", s.VoskVoice},
                      {"yandexVoice", s.YandexVoice},
                      {"yandexKey", s.YandexKey},
                      {"speed", s.Speed},
                      {"volume", s.Volume}};
}

void to_json(ordered_json& j, const TTSItem& it) {
  j = ordered_json{{"id", it.id}, {"user", it.user}, {"text", it.text}, {"voice", it.voice}, {"volume", it.volume}};
}
// Built from the ordered form, so both overloads share one key list.
void to_json(json& j, const TTSItem& it) {
  ordered_json o;
  to_json(o, it);
  j = json(o);
}

std::string ttsLogin(std::string_view login) {
  std::string v = chat::TrimLower(login);
  if (v.starts_with('@')) v.erase(0, 1);
  return v;
}

std::optional<std::string> ttsCommandText(std::string_view message, std::string_view command) {
  // The command is trimmed, lower-cased and given a "!" when it lacks one, so command "тест"
  // matches "!Тест привет".
  std::string cmd = chat::TrimLower(command);
  if (cmd.empty()) return std::nullopt;
  if (!cmd.starts_with('!')) cmd.insert(0, "!");
  std::u32string want = chat::CodePoints(cmd);
  std::u32string msg = chat::CodePoints(chat::Trim(message));
  if (msg.size() < want.size()) return std::nullopt;
  for (size_t i = 0; i < want.size(); ++i) {
    // The command is already lower case, so a message code point matches when it is equal or its
    // ICU lower-case form is.
    if (static_cast<char32_t>(u_tolower(static_cast<UChar32>(msg[i]))) != want[i] && msg[i] != want[i])
      return std::nullopt;
  }
  // A message that is exactly the command yields an empty string, not nullopt.
  if (msg.size() == want.size()) return std::string();
  char32_t next = msg[want.size()];
  char32_t last = want.back();
  std::string rest = chat::ToUTF8(std::u32string_view(msg).substr(want.size()));
  // White space after the command always ends it.
  if (chat::IsSpace(next)) return chat::Trim(rest);
  // A command ending in a sign is also ended by any other character: "!say:привет" gives "привет",
  // "!say::привет" nothing. A command ending in a letter or digit needs white space, so "!ttsabc"
  // fails.
  if (!u_isalnum(static_cast<UChar32>(last)) && next != last) return chat::Trim(rest);
  return std::nullopt;
}

bool ttsAllowed(const TTSSettings& s, const chat::Incoming& msg, std::string_view login) {
  // The ban is checked first, so it holds even for the broadcaster.
  if (std::find(s.Banned.begin(), s.Banned.end(), login) != s.Banned.end()) return false;
  if (msg.IsBroadcaster) return true;
  auto has = [&](std::string_view role) { return std::find(s.Roles.begin(), s.Roles.end(), role) != s.Roles.end(); };
  // A flag counts only when its role is listed: a VIP passes only with "vip" or "everyone" in
  // Roles.
  return has("everyone") || (has("mod") && msg.IsMod) || (has("sub") && msg.IsSub) || (has("vip") && msg.IsVIP);
}

std::string blankEmotes(std::string_view text, const std::vector<chat::MessageEmote>& emotes) {
  std::u32string cps = chat::CodePoints(text);
  const auto size = static_cast<int64_t>(cps.size());
  for (const auto& e : emotes) {
    // A negative Start counts from 0, End is inclusive and capped at the text's end, and Start
    // greater than End blanks nothing.
    for (int64_t i = std::max<int64_t>(e.Start, 0); i <= e.End && i < size; ++i) cps[static_cast<size_t>(i)] = U' ';
  }
  return chat::ToUTF8(cps);
}

std::string cleanTTSText(std::string_view text, const std::vector<chat::MessageEmote>& emotes, const TTSSettings& s) {
  // Emotes are blanked before links are replaced and runs cut, so their positions refer to the
  // text as received.
  std::string out = s.SkipEmotes && !emotes.empty() ? blankEmotes(text, emotes) : std::string(text);
  if (s.SkipLinks) {
    // Case-insensitive, the whole run up to white space is replaced, query included; the padding
    // blanks are collapsed later by joinSpace.
    static const RE2 link(R"((?i)\b(?:https?://|www\.)\S+)");
    RE2::GlobalReplace(&out, link, " ссылка ");
  }
  // Runs of one character ("аааааа", "!!!!!!") are cut to three.
  std::u32string cut;
  size_t run = 0;
  for (char32_t c : chat::CodePoints(out)) {
    // The fourth and later repeats of one code point are dropped: "ааааааа" gives "ааа".
    run = !cut.empty() && cut.back() == c ? run + 1 : 1;
    if (run <= 3) cut.push_back(c);
  }
  out = joinSpace(chat::ToUTF8(cut));
  // Counted in code points and trimmed again, so a cut just after a blank leaves none: "абвгдежзи
  // клмн" at 10 gives "абвгдежзи".
  if (s.MaxLength > 0 && chat::CodePoints(out).size() > static_cast<size_t>(s.MaxLength))
    out = chat::Trim(chat::CutCodePoints(out, static_cast<size_t>(s.MaxLength)));
  return out;
}

std::string ttsRecentKey(std::string_view login, std::string_view raw) {
  std::string key(login);
  // The NUL keeps login and text apart in the key; only the text is collapsed and lower-cased.
  key += '\0';
  key += chat::Lower(joinSpace(raw));
  return key;
}

}  // namespace qelm::chatsvc
