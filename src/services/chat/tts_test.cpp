// The chat speech's settings section and its text rules.
#include <gtest/gtest.h>

#include "services/chat/tts.h"

namespace qelm::chatsvc {
namespace {

// A parse or read failure fails the test and returns a default record so the test goes on; "null"
// parses to a JSON null, which reads like an absent section.
TTSSettings Read(std::string_view text) {
  auto j = ParseOrderedJSON(text);
  EXPECT_TRUE(j) << text;
  auto s = TTSFromJSON(j ? std::optional<ordered_json>(*j) : std::nullopt);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s.value_or(TTSSettings{});
}

TEST(TTSSettings, AbsentOrNullGivesDefaultsWhilePresentStartsFromZeroValues) {
  // Absent and null give the member initializers as they stand.
  EXPECT_EQ(TTSFromJSON(std::nullopt).value(), DefaultTTS());
  EXPECT_EQ(Read("null"), DefaultTTS());
  const TTSSettings def;
  EXPECT_EQ(def.Roles, std::vector<std::string>{"everyone"});
  EXPECT_EQ(def.CooldownSec, 10);
  EXPECT_EQ(def.Volume, 80);

  // An empty section: zero values, then normalised.
  TTSSettings zero = Read("{}");
  // CommandEnabled and ReadName default to true, yet a present section without them reads false:
  // the member defaults are not used.
  EXPECT_FALSE(zero.Enabled);
  EXPECT_FALSE(zero.CommandEnabled);
  EXPECT_FALSE(zero.ReadName);
  EXPECT_TRUE(zero.Roles.empty()) << "an empty list stays empty: only the broadcaster";
  // An empty command falls back to "!tts", while an empty SkipCommand has no fallback.
  EXPECT_EQ(zero.Command, "!tts");
  EXPECT_EQ(zero.SkipCommand, "");
  EXPECT_EQ(zero.CooldownSec, 0);
  // MaxLength 0 is out of range and returns to 200; CooldownSec and Volume keep 0, which lies
  // inside their ranges.
  EXPECT_EQ(zero.MaxLength, 200);
  EXPECT_EQ(zero.Volume, 0);
  // Speed 0 is not positive and becomes 1.
  EXPECT_EQ(zero.Speed, 1);
  EXPECT_EQ(zero.Engine, "piper");
  EXPECT_EQ(zero.PiperVoice, "denis");
  EXPECT_EQ(zero.VoskVoice, "0");
  EXPECT_EQ(zero.YandexVoice, "marina");

  // The file form round-trips and keeps every key in its order.
  ordered_json j = ToJSON(def);
  EXPECT_EQ(j.begin().key(), "enabled");
  EXPECT_EQ((--j.end()).key(), "volume");
  // One key per TTSSettings member; a new member needs a key in ToJSON and a new count here.
  EXPECT_EQ(j.size(), 22u);
  // The defaults pass NormalizeTTS unchanged, so the round trip is equal.
  EXPECT_EQ(TTSFromJSON(j).value(), def);
}

TEST(TTSSettings, EachValueIsBroughtIntoRange) {
  TTSSettings s = Read(R"({
    "roles": [" MOD ", "sub", "admin", "mod", "Everyone"],
    "banned": ["@Vasya ", " ", "vasya", "Petya", "@"],
    "command": " ! ", "skipCommand": "  !пропуск ", "rewardId": " rw1 ",
    "cooldownSec": -5, "maxLength": 900, "engine": "Yandex", "piperVoice": "  ",
    "yandexKey": " key ", "speed": 7, "volume": 140
  })");
  // "admin" is dropped, the second "mod" merges into the first, and "Everyone" lower-cases.
  EXPECT_EQ(s.Roles, (std::vector<std::string>{"mod", "sub", "everyone"}));
  // " " and "@" are empty after ttsLogin and dropped.
  EXPECT_EQ(s.Banned, (std::vector<std::string>{"vasya", "petya"}));
  // " ! " trims to a bare "!", which falls back to the default.
  EXPECT_EQ(s.Command, "!tts");
  EXPECT_EQ(s.SkipCommand, "!пропуск");
  EXPECT_EQ(s.RewardID, "rw1");
  EXPECT_EQ(s.CooldownSec, 0);
  EXPECT_EQ(s.MaxLength, 500);
  EXPECT_EQ(s.Engine, "piper");
  EXPECT_EQ(s.PiperVoice, "denis");
  EXPECT_EQ(s.YandexKey, "key");
  EXPECT_EQ(s.Speed, 2);
  EXPECT_EQ(s.Volume, 100);

  // Keys a row leaves out read as zero, so rows without volume expect 0 and rows without maxLength
  // expect 200.
  struct Case {
    const char* json;
    double speed;
    int64_t maxLength;
    int64_t volume;
  } cases[] = {
      {R"({"speed": 0, "maxLength": 0, "volume": -3})", 1, 200, 0},
      {R"({"speed": -1, "maxLength": 10, "volume": 55})", 1, 10, 55},
      {R"({"speed": 0.2, "maxLength": 500})", 0.5, 500, 0},
      {R"({"speed": 1.3})", 1.3, 200, 0},
  };
  for (const auto& c : cases) {
    TTSSettings t = Read(c.json);
    // 1.3 lies inside 0.5 to 2 and passes through as it was read.
    EXPECT_DOUBLE_EQ(t.Speed, c.speed) << c.json;
    EXPECT_EQ(t.MaxLength, c.maxLength) << c.json;
    EXPECT_EQ(t.Volume, c.volume) << c.json;
  }
  EXPECT_EQ(Read(R"({"engine": "vosk"})").Engine, "vosk");
  EXPECT_EQ(Read(R"({"engine": "yandex"})").Engine, "yandex");
}

TEST(TTSSettings, AValueOfTheWrongTypeFailsNamingItsKey) {
  auto bad = TTSFromJSON(ParseOrderedJSON(R"({"roles": "mod"})").value());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("tts.roles"), std::string::npos) << bad.error().Message();
  EXPECT_FALSE(TTSFromJSON(ParseOrderedJSON(R"({"volume": "loud"})").value()));
  // A top-level array is not an object and fails.
  EXPECT_FALSE(TTSFromJSON(ParseOrderedJSON(R"([1])").value()));
}

TEST(TTSRules, CommandMatching) {
  struct Case {
    const char* message;
    const char* command;
    std::optional<std::string> text;
  } cases[] = {
      {"!tts привет", "!tts", "привет"},
      {"  !TTS   привет  ", "!tts", "привет"},
      {"!Тест привет", "тест", "привет"},
      {"!tts", "!tts", ""},
      {"!ttsпривет", "!tts", std::nullopt},
      {"!ttsabc", "!tts", std::nullopt},
      {"!tt", "!tts", std::nullopt},
      {"привет !tts", "!tts", std::nullopt},
      // A command ending in a sign is followed by anything but that sign.
      {"!say:привет", "!say:", "привет"},
      {"!say::привет", "!say:", std::nullopt},
      {"!tts привет", "  ", std::nullopt},
  };
  // "!ttsпривет" fails because the command ends in a letter and needs white space; "привет !tts"
  // fails because only the start is matched; a blank command never matches.
  for (const auto& c : cases) EXPECT_EQ(ttsCommandText(c.message, c.command), c.text) << c.message;
}

TEST(TTSRules, WhoMaySpeak) {
  auto msg = [](bool mod, bool sub, bool vip, bool broadcaster) {
    chat::Incoming m;
    m.IsMod = mod;
    m.IsSub = sub;
    m.IsVIP = vip;
    m.IsBroadcaster = broadcaster;
    return m;
  };
  // Left at the default Roles, {"everyone"}.
  TTSSettings everyone;
  TTSSettings none;
  none.Roles = {};
  TTSSettings subs;
  subs.Roles = {"sub"};
  TTSSettings banned;
  banned.Banned = {"vasya"};
  chat::Incoming viewer = msg(false, false, false, false);
  EXPECT_TRUE(ttsAllowed(everyone, viewer, "ann"));
  EXPECT_FALSE(ttsAllowed(none, viewer, "ann"));
  // With no roles listed, the mod, sub and VIP flags count for nothing.
  EXPECT_FALSE(ttsAllowed(none, msg(true, true, true, false), "ann"));
  EXPECT_TRUE(ttsAllowed(none, msg(false, false, false, true), "streamer"));
  EXPECT_TRUE(ttsAllowed(subs, msg(false, true, false, false), "ann"));
  EXPECT_FALSE(ttsAllowed(subs, msg(false, false, true, false), "ann"));
  EXPECT_FALSE(ttsAllowed(banned, viewer, "vasya"));
  EXPECT_FALSE(ttsAllowed(banned, msg(false, false, false, true), "vasya")) << "a ban holds for everyone";
}

TEST(TTSRules, Cleaning) {
  TTSSettings s;
  TTSSettings keep = s;
  keep.SkipLinks = false;
  keep.SkipEmotes = false;
  TTSSettings shortText = s;
  shortText.MaxLength = 10;
  // Alternating x and y keeps the run cut from shortening it, so only the 200-character limit
  // applies.
  std::string long600(600, 'x');
  for (size_t i = 1; i < long600.size(); i += 2) long600[i] = 'y';
  struct Case {
    std::string text;
    const TTSSettings* settings;
    std::string want;
  } cases[] = {
      {"ааааааа!!!!!", &s, "ааа!!!"},
      {"смотри https://example.com/a?b=1 тут", &s, "смотри ссылка тут"},
      {"HTTP://X.RU и www.site.org", &s, "ссылка и ссылка"},
      {"смотри https://example.com тут", &keep, "смотри https://example.com тут"},
      {"  много \t  пробелов \n ", &s, "много пробелов"},
      {long600, &s, long600.substr(0, 200)},
      {"абвгдежзий клмн", &shortText, "абвгдежзий"},
      {"абвгдежзи клмн", &shortText, "абвгдежзи"},
  };
  // The shortText rows show a cut landing on a blank trimmed away, and the link rows show the URL
  // replaced up to the next blank.
  for (const auto& c : cases) EXPECT_EQ(cleanTTSText(c.text, {}, *c.settings), c.want) << c.text;

  // Emote positions are code points: the emoji before it counts as one.
  std::vector<chat::MessageEmote> emotes = {{"", "25", "Kappa", 2, 6, "", "twitch"}, {"", "", "", 40, 50, "", ""}};
  // The blanked "Kappa" leaves blanks that collapse to one.
  EXPECT_EQ(cleanTTSText("😀 Kappa привет", emotes, s), "😀 привет");
  EXPECT_EQ(cleanTTSText("😀 Kappa привет", emotes, keep), "😀 Kappa привет");
  // Start 1 is after End 0.
  EXPECT_EQ(blankEmotes("ab", {{"", "", "", 1, 0, "", ""}}), "ab") << "an empty range blanks nothing";
}

TEST(TTSRules, RecentKeyIgnoresCaseAndSpacing) {
  EXPECT_EQ(ttsRecentKey("ann", "Привет   МИР"), ttsRecentKey("ann", "привет мир"));
  EXPECT_NE(ttsRecentKey("ann", "привет"), ttsRecentKey("bob", "привет"));
  EXPECT_EQ(ttsLogin("  @Vasya "), "vasya");
}

}  // namespace
}  // namespace qelm::chatsvc
