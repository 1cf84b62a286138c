// chat.json: the seed loads as written, missing pieces read as their
// defaults, damage is reported, and the writer keeps the key order.
#include <gtest/gtest.h>

#include "config/defaults.h"
#include "services/chat/config.h"

namespace qelm::chatsvc {
namespace {

// The seed is parsed and every value it sets is checked, then ToJSON writes it back and the text
// is scanned for keys in a fixed order; parsing that text again must give a config equal to the
// first, so reading and writing form a round trip.
TEST(ChatConfig, SeedLoadsAsWrittenAndWritesBackInKeyOrder) {
  auto seed = config::ReadDefault("defaults/chat.json");
  ASSERT_TRUE(seed);
  auto cfg = ParseFileConfig(*seed);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Overlay.Style, "classic");
  EXPECT_TRUE(cfg->Overlay.Fields.empty());
  ASSERT_EQ(cfg->Commands.size(), 1u);
  const Command& c = cfg->Commands[0];
  EXPECT_EQ(c.Trigger, "!зрители");
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.CooldownSec, 10);
  EXPECT_EQ(c.Permission, "everyone");
  EXPECT_EQ(c.Text, "Сейчас на стриме {chat_viewers} зрителей!");
  EXPECT_EQ(c.As, "auto");
  EXPECT_EQ(c.AnnounceColor, "primary");
  ASSERT_EQ(cfg->Timers.size(), 1u);
  EXPECT_EQ(cfg->Timers[0].ID, "viewers-15m");
  EXPECT_FALSE(cfg->Timers[0].Enabled);
  EXPECT_EQ(cfg->Timers[0].EverySec, 900);
  EXPECT_TRUE(cfg->Timers[0].OnlyLive);
  ASSERT_EQ(cfg->StreamEvents.size(), 2u);
  EXPECT_EQ(cfg->StreamEvents[0].On, "online");
  EXPECT_EQ(cfg->StreamEvents[0].Kind, "announcement");
  EXPECT_EQ(cfg->StreamEvents[0].AnnounceColor, "green");
  EXPECT_EQ(cfg->StreamEvents[1].Text, "Стрим окончен. Спасибо, что были с нами!");
  EXPECT_TRUE(cfg->Donations.ShowInOverlay);
  EXPECT_EQ(cfg->Donations.MinAmount, 0);
  // The seed has no speech settings, so the optional TTS stays unset rather than holding an empty
  // object.
  EXPECT_FALSE(cfg->TTS);

  // The check works on the encoded text rather than on the JSON value, because only the text shows
  // the order in which keys were written.
  std::string written = EncodeJSONFile(ToJSON(*cfg));
  // Key order as the settings screen and older files have it.
  std::vector<std::string> order = {"\"overlay\"", "\"style\"", "\"behavior\"", "\"hideCommands\"", "\"commands\"",
                                    "\"trigger\"", "\"enabled\"", "\"cooldownSec\"", "\"permission\"", "\"text\"",
                                    "\"kind\"", "\"as\"", "\"pin\"", "\"announceColor\"", "\"reply\"", "\"timers\"",
                                    "\"streamEvents\"", "\"donations\"", "\"showInOverlay\"", "\"minAmount\": 0\n"};
  // Each key is searched from where the previous one was found, so a key written before its
  // predecessor in the list is not found and the test fails; for example "trigger" must come after
  // "commands", and "reply" before "timers".
  size_t at = 0;
  // The last entry, "minAmount": 0 followed by a line break, also shows that plainNumber wrote 0
  // without a fraction and that no key follows minAmount in its object, since a following key
  // would put a comma before the break.
  for (const auto& key : order) {
    size_t next = written.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " out of order in\n" << written;
    at = next;
  }
  // Empty Fields and EventTemplates maps and an unset TTS are left out of the written file
  // entirely.
  EXPECT_EQ(written.find("\"fields\""), std::string::npos) << "empty fields are left out";
  EXPECT_EQ(written.find("eventTemplates"), std::string::npos);
  EXPECT_EQ(written.find("\"tts\""), std::string::npos);
  auto again = ParseFileConfig(written);
  ASSERT_TRUE(again);
  // The defaulted operator== compares every field, the ReplySpec base included, so any value lost
  // in the round trip fails here.
  EXPECT_EQ(*again, *cfg);
}

TEST(ChatConfig, MissingPiecesReadAsDefaultsAndSpeechPassesThrough) {
  // A style of spaces, a null list and a speech object with an arbitrary key: null reads like a
  // missing key, the blank style becomes "classic", and the speech object is kept as written.
  auto cfg = ParseFileConfig(R"({"overlay": {"style": "  "}, "commands": null, "tts": {"engine": "piper", "x": [1]}})");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Overlay.Style, "classic");
  EXPECT_TRUE(cfg->Commands.empty());
  EXPECT_TRUE(cfg->Timers.empty());
  EXPECT_TRUE(cfg->StreamEvents.empty());
  EXPECT_FALSE(cfg->Donations.ShowInOverlay);
  ASSERT_TRUE(cfg->TTS);
  auto out = ToJSON(*cfg);
  // A missing list is written back as an empty list, not left out.
  EXPECT_EQ(out["commands"], ordered_json::array()) << "written back as an empty list";
  // The speech object keeps its written key order, "engine" then "x", because it is stored as
  // ordered_json.
  EXPECT_EQ(out["tts"].dump(), R"({"engine":"piper","x":[1]})");

  auto kept = ParseFileConfig(R"({"overlay": {"style": " bubbles "}, "donations": {"minAmount": 99.5}})");
  ASSERT_TRUE(kept);
  // A style that is not blank is not trimmed on read; trimming happens only in EffectiveStyle.
  EXPECT_EQ(kept->Overlay.Style, " bubbles ") << "a style that is not blank stays as written";
  // plainNumber keeps the fraction of 99.5; only whole values such as 50.0 are written as 50.
  EXPECT_EQ(ToJSON(*kept)["donations"]["minAmount"].dump(), "99.5");
}

// rfind(want, 0) == 0 checks that the message starts with want; for "{broken" only the prefix is
// fixed because the cause comes from the JSON parser.
TEST(ChatConfig, DamagedFilesNameTheirFault) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{broken", "parse chat.json: "},
      {"[]", "parse chat.json: want an object"},
      {R"({"commands": {}})", "parse chat.json: commands: want a list"},
      {R"({"commands": [{"cooldownSec": "10"}]})", "parse chat.json: commands[0].cooldownSec: want a whole number"},
      {R"({"timers": [{"everySec": 1.5}]})", "parse chat.json: timers[0].everySec: want a whole number"},
      {R"({"overlay": {"fields": {"a": 1}}})", "parse chat.json: overlay.fields.a: want a string"},
      {R"({"streamEvents": [7]})", "parse chat.json: streamEvents[0]: want an object"},
      {R"({"donations": {"showInOverlay": "yes"}})", "parse chat.json: donations.showInOverlay: want true or false"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseFileConfig(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().Message().rfind(c.want, 0), 0u) << c.text << " gave " << cfg.error().Message();
  }
}

// Each case copies base and applies one change; styles are compared after EffectiveStyle, so a
// blank or padded "classic" counts as equal, while a change to any field, template or switch
// counts as a reload.
TEST(ChatConfig, OverlayEqualityDecidesTheReload) {
  OverlaySettings base;
  base.Style = "classic";
  base.Fields = {{"messagesLimit", "20"}};
  base.Behavior.EventTemplates = {{"follow", "{user} с нами"}};
  struct Case {
    const char* name;
    std::function<void(OverlaySettings&)> change;
    bool equal;
  } cases[] = {
      {"same", [](OverlaySettings&) {}, true},
      {"blank style is classic", [](OverlaySettings& o) { o.Style = " "; }, true},
      {"style padded", [](OverlaySettings& o) { o.Style = " classic "; }, true},
      {"other style", [](OverlaySettings& o) { o.Style = "bubbles"; }, false},
      {"field value", [](OverlaySettings& o) { o.Fields["messagesLimit"] = "21"; }, false},
      {"extra field", [](OverlaySettings& o) { o.Fields["x"] = ""; }, false},
      {"event template", [](OverlaySettings& o) { o.Behavior.EventTemplates["follow"] = "x"; }, false},
      {"behavior switch", [](OverlaySettings& o) { o.Behavior.HideBots = true; }, false},
  };
  for (const auto& c : cases) {
    OverlaySettings other = base;
    c.change(other);
    EXPECT_EQ(overlaySettingsEqual(base, other), c.equal) << c.name;
  }
}

TEST(ChatConfig, EventKindsTable) {
  auto kinds = EventKinds();
  // Sixteen kinds, checked at the first, the eighth and the last entry.
  ASSERT_EQ(kinds.size(), 16u);
  EXPECT_EQ(kinds.front(), (EventKindSpec{"online", "стрим запущен"}));
  EXPECT_EQ(kinds[7], (EventKindSpec{"cheer", "чиры / bits"}));
  EXPECT_EQ(kinds.back(), (EventKindSpec{"donation", "донат"}));
}

}  // namespace
}  // namespace qelm::chatsvc
