// achievements.json: reading (over the defaults), normalising, the checks
// before a save with their order and texts, and the written form.
#include "services/achievements/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::achievements {
namespace {

// A custom achievement that passes validate as it is, with a valid id, a known metric and a
// positive threshold, so each case changes just the field it tests.
Achievement Custom(std::string id = "my-one") {
  return {.ID = std::move(id),
          .Name = "Своё",
          .Description = "",
          .Icon = "🎯",
          .Metric = "messages",
          .Threshold = 5,
          .Enabled = true};
}

// Normalised settings from the text of a file.
FileConfig Parsed(const std::string& text) {
  auto c = parseConfig(text);
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().Message());
  // On failure, EXPECT_TRUE has already marked the test failed; an empty config is returned so the
  // remaining checks still run instead of aborting.
  return c.value_or(FileConfig{});
}

TEST(AchievementsConfig, MissingFileGivesTheDefaultsAndWritesNothing) {
  qelm::testing::TempDir dir;
  const std::string path = dir / "config/achievements.json";
  // Neither the file nor its "config" folder exists, and loading must not create them (see the
  // checks at the end).
  auto c = loadConfig(path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, DefaultConfig());
  // 56 built-ins; the checked positions pin the catalogue order, from "chat-100" at 0 through
  // "ach-10" at 34, then "s-first-donation" at 35 through "s-chatters-50" at 55.
  ASSERT_EQ(c->Achievements.size(), 56u);
  EXPECT_EQ(c->Achievements[0].ID, "chat-100");
  EXPECT_EQ(c->Achievements[34].ID, "ach-10");
  EXPECT_EQ(c->Achievements[35].ID, "s-first-donation");
  EXPECT_EQ(c->Achievements[55].ID, "s-chatters-50");
  EXPECT_EQ(c->Look.Title, "Достижение получено");
  EXPECT_EQ(c->Look.Position, "bottom-right");
  EXPECT_EQ(c->Look.DurationSec, 6);
  EXPECT_EQ(c->Look.Volume, 60);
  EXPECT_EQ(c->Look.Background, "#171A21EE");
  EXPECT_TRUE(c->Look.Sound && c->Look.ShowDescription && c->Look.ShowRarity);
  EXPECT_FALSE(c->Chat.Announce);
  EXPECT_TRUE(c->Chat.CommandEnabled);
  EXPECT_EQ(c->Chat.Command, "ачивки");
  EXPECT_EQ(c->Chat.CooldownSec, 30);
  EXPECT_EQ(c->Chat.EmptyTemplate, "{user}: достижений пока нет");
  EXPECT_EQ(c->IgnoredUsers, "");
  EXPECT_FALSE(c->HistoryDone);
  EXPECT_FALSE(platform::Exists(path).value());
  EXPECT_FALSE(platform::Exists(dir / "config").value());
}

// Each text goes through loadConfig from a real file, so the message prefix and the path of the
// bad value (such as "achievements[0].reward.spins") are both checked.
TEST(AchievementsConfig, TextThatDoesNotDecodeIsRefusedWithItsPlace) {
  struct Case {
    const char* text;
    const char* reason;  // after "achievements.json: "
  } cases[] = {
      {"", ""},
      {"{", ""},
      {"[]", "expected object"},
      {R"({"look": {"durationSec": "6"}})", "look.durationSec"},
      {R"({"look": {"durationSec": 6.5}})", "look.durationSec"},
      {R"({"achievements": {"id": "x"}})", "achievements"},
      {R"({"achievements": [{"threshold": "ten"}]})", "achievements[0].threshold"},
      {R"({"achievements": [{"reward": {"spins": true}}]})", "achievements[0].reward.spins"},
      {R"({"chat": []})", "chat"},
      {R"({"historyDone": "yes"})", "historyDone"},
  };
  qelm::testing::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / "achievements.json";
    ASSERT_TRUE(platform::WriteFile(path, c.text));
    auto got = loadConfig(path);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().Message().starts_with("achievements.json: ")) << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.reason), std::string::npos) << c.text << ": " << got.error().Message();
    // A failed read must leave the file byte for byte as it was.
    EXPECT_EQ(platform::ReadFile(path).value(), c.text) << "reading never changes the file";
  }
}

TEST(AchievementsConfig, ReadingDecodesOverTheDefaultsAndNormalises) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const FileConfig&)> check;
  } cases[] = {
      {"empty list gives the built-ins", R"({"achievements": []})",
       [](const FileConfig& c) { EXPECT_EQ(c.Achievements, Builtins()); }},
      {"custom comes first", R"({"achievements": [{"id": "mine", "name": "Моё", "metric": "bits", "threshold": 3,
         "enabled": true}]})",
       [](const FileConfig& c) {
         // 1 custom + 56 built-ins = 57; the custom entry comes first because built-ins are
         // appended after the file's entries.
         ASSERT_EQ(c.Achievements.size(), 57u);
         EXPECT_EQ(c.Achievements[0].ID, "mine");
         EXPECT_FALSE(c.Achievements[0].Builtin);
         EXPECT_EQ(c.Achievements[1].ID, "chat-100");
       }},
      {"a missing enabled is off", R"({"achievements": [{"id": "mine", "name": "Моё", "metric": "bits",
         "threshold": 3}]})",
       [](const FileConfig& c) { EXPECT_FALSE(c.Achievements[0].Enabled); }},
      {"the first of two ids stays", R"({"achievements": [{"id": "x", "name": "Первое"}, {"id": " x ", "name": "Второе"}]})",
       [](const FileConfig& c) {
         // " x " trims to "x" and collides with the first entry, so it is dropped: 1 + 56 = 57,
         // and index 1 is no longer an "x".
         EXPECT_EQ(c.Achievements.size(), 57u);
         EXPECT_EQ(c.Achievements[0].Name, "Первое");
         EXPECT_NE(c.Achievements[1].ID, "x");
       }},
      {"a built-in gets its gaps back", R"({"achievements": [{"id": " chat-1000 ", "name": " ", "metric": "nope",
         "threshold": 0, "description": "", "tier": "platinum", "icon": "", "enabled": false,
         "builtin": false}]})",
       [](const FileConfig& c) {
         // Traced through normalizeAchievement: the id is trimmed and found as a built-in; the
         // name " " trims to empty and takes the built-in name; "nope" is no metric and takes
         // "messages"; threshold 0 takes 1000; "platinum" is cleared; the empty icon gets the
         // trophy; "builtin": false is overridden.
         const auto& a = c.Achievements[0];
         EXPECT_EQ(a.ID, "chat-1000");
         EXPECT_EQ(a.Name, "Душа чата");
         EXPECT_EQ(a.Metric, "messages");
         EXPECT_EQ(a.Threshold, 1000);
         EXPECT_EQ(a.Description, "") << "an empty description of a built-in stays empty";
         EXPECT_EQ(a.Tier, "");
         EXPECT_EQ(a.Icon, "🏆");
         EXPECT_TRUE(a.Builtin);
         EXPECT_FALSE(a.Enabled) << "disabling is how a built-in is switched off";
         // chat-1000 is already listed, so its built-in is not appended a second time and the
         // count stays 56.
         EXPECT_EQ(c.Achievements.size(), 56u);
       }},
      {"a claimed builtin flag is recomputed", R"({"achievements": [{"id": "mine", "builtin": true}]})",
       [](const FileConfig& c) { EXPECT_FALSE(c.Achievements[0].Builtin); }},
      {"the old top descriptions are upgraded",
       R"({"achievements": [{"id": "top-1", "description": "Больше всех сообщений за стрим"},
          {"id": "top-10", "description": "Больше всех сообщений на 10 стримах"}]})",
       [](const FileConfig& c) {
         EXPECT_EQ(c.Achievements[0].Description, "Больше всех писал за стрим");
         EXPECT_EQ(c.Achievements[1].Description, "Больше всех писал на 10 стримах");
       }},
      {"another top description stays", R"({"achievements": [{"id": "top-1", "description": "Моё описание"},
         {"id": "top-10", "description": "Больше всех сообщений за стрим"}]})",
       [](const FileConfig& c) {
         // top-1 has its own wording, and top-10 holds top-1's old text; neither matches an (id,
         // text) pair, so both stay.
         EXPECT_EQ(c.Achievements[0].Description, "Моё описание");
         EXPECT_EQ(c.Achievements[1].Description, "Больше всех сообщений за стрим");
       }},
      {"rewards", R"({"achievements": [
         {"id": "a", "metric": "messages", "reward": {"spins": 15, "collection": " pack "}},
         {"id": "b", "metric": "messages", "reward": {"spins": 3, "collection": ""}},
         {"id": "c", "metric": "s_followers", "reward": {"spins": 2, "collection": "pack"}},
         {"id": "d", "metric": "messages", "reward": {"spins": -4, "collection": "pack"}}]})",
       [](const FileConfig& c) {
         // a: 15 spins clamp to 10 and " pack " trims to "pack". b: no collection, so the reward
         // is dropped. c: a streamer metric. d: -4 clamps to 0, so the reward is dropped.
         EXPECT_EQ(c.Achievements[0].Reward, (Reward{10, "pack"}));
         EXPECT_EQ(c.Achievements[1].Reward, Reward{});
         EXPECT_EQ(c.Achievements[2].Reward, Reward{}) << "streamer metrics have no reward";
         EXPECT_EQ(c.Achievements[3].Reward, Reward{});
       }},
      {"look", R"({"look": {"title": "  ", "position": "middle", "durationSec": 0, "volume": 150,
         "background": "red", "textColor": " #abc ", "goldColor": "#12345", "fontFamily": " Inter ",
         "sound": false}})",
       [](const FileConfig& c) {
         // Blank title, unknown position and duration 0 take defaults; volume 150 clamps to 100;
         // "red" and "#12345" fail ValidColour; " #abc " and " Inter " are only trimmed.
         EXPECT_EQ(c.Look.Title, "Достижение получено");
         EXPECT_EQ(c.Look.Position, "bottom-right");
         EXPECT_EQ(c.Look.DurationSec, 6);
         EXPECT_EQ(c.Look.Volume, 100);
         EXPECT_EQ(c.Look.Background, "#171A21EE");
         EXPECT_EQ(c.Look.TextColor, "#abc");
         EXPECT_EQ(c.Look.GoldColor, "#FFC94A");
         EXPECT_EQ(c.Look.FontFamily, "Inter");
         EXPECT_FALSE(c.Look.Sound);
         EXPECT_EQ(c.Look.MutedColor, "#A3ADBD") << "a missing key keeps its default";
         EXPECT_TRUE(c.Look.ShowRarity);
       }},
      {"durations", R"({"look": {"durationSec": 1, "volume": -3, "title": " Ура "}})",
       [](const FileConfig& c) {
         // 1 is not below 1, so it is clamped up to 2 instead of taking the default 6; -3 clamps
         // to 0.
         EXPECT_EQ(c.Look.DurationSec, 2);
         EXPECT_EQ(c.Look.Volume, 0);
         EXPECT_EQ(c.Look.Title, "Ура");
       }},
      {"long duration", R"({"look": {"durationSec": 100}})",
       [](const FileConfig& c) { EXPECT_EQ(c.Look.DurationSec, 30); }},
      {"chat", R"({"chat": {"command": " !Ачивки ", "cooldownSec": 5000, "replyTemplate": "  ",
         "announce": true}})",
       [](const FileConfig& c) {
         // Trim, drop one "!", lower case; 5000 clamps to 3600, and the blank reply template
         // returns to the default.
         EXPECT_EQ(c.Chat.Command, "ачивки");
         EXPECT_EQ(c.Chat.CooldownSec, 3600);
         EXPECT_EQ(c.Chat.ReplyTemplate, DefaultChat().ReplyTemplate);
         EXPECT_TRUE(c.Chat.Announce);
         EXPECT_TRUE(c.Chat.CommandEnabled) << "a missing key keeps its default";
       }},
      {"empty command and negative cooldown", R"({"chat": {"command": "", "cooldownSec": -1}})",
       [](const FileConfig& c) {
         // An empty command stays empty and is valid, and -1 clamps to 0.
         EXPECT_EQ(c.Chat.Command, "");
         EXPECT_EQ(c.Chat.CooldownSec, 0);
       }},
      {"ignored users", R"({"ignoredUsers": "Bob;alice, @Carol  BOB ёжик\tЁЖИК"})",
       [](const FileConfig& c) { EXPECT_EQ(c.IgnoredUsers, "bob, alice, carol, ежик"); }},
      {"nulls keep the defaults", R"({"look": null, "chat": null, "achievements": null, "ignoredUsers": null})",
       [](const FileConfig& c) { EXPECT_EQ(c, DefaultConfig()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Parsed(c.text));
  }
}

TEST(AchievementsConfig, ValidationOrderAndTexts) {
  // Each case is normalised before validate, as on a save, so it checks what normalize leaves, not
  // the raw edit.
  auto with = [](std::function<void(FileConfig&)> change) {
    FileConfig c = DefaultConfig();
    change(c);
    normalize(c);
    return c;
  };
  auto custom = [&](std::function<void(Achievement&)> change) {
    return with([change](FileConfig& c) {
      Achievement a = Custom();
      change(a);
      // Inserted at the front so the custom achievement is the first one validate checks; the
      // built-ins behind it are valid.
      c.Achievements.insert(c.Achievements.begin(), a);
    });
  };
  // name60 is 60 ASCII bytes and cyr60 is 60 code points in 120 bytes, which shows that the limits
  // count code points.
  const std::string name60(60, 'a'), cyr60 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "я";
    return s;
  }();
  struct Case {
    const char* name;
    FileConfig cfg;
    const char* want;  // "" when valid
  } cases[] = {
      {"defaults", DefaultConfig(), ""},
      {"300 in all", with([](FileConfig& c) {
         // 56 built-ins + 244 = 300, exactly kMaxAchievements.
         for (int i = 0; i < 244; ++i) c.Achievements.push_back(Custom("c-" + std::to_string(i)));
       }),
       ""},
      {"301 in all", with([](FileConfig& c) {
         // 56 + 245 = 301; the empty name on the last entry shows the count is checked before any
         // achievement.
         for (int i = 0; i < 245; ++i) c.Achievements.push_back(Custom("c-" + std::to_string(i)));
         c.Achievements.back().Name = "";
       }),
       "достижений не больше 300"},
      {"bad id", custom([](Achievement& a) { a.ID = "Bad \"id\""; }), R"(неверный id достижения "Bad \"id\"")"},
      {"id with a leading hyphen", custom([](Achievement& a) { a.ID = "-x"; }), R"(неверный id достижения "-x")"},
      {"id of 41", custom([](Achievement& a) { a.ID = std::string(41, 'a'); }),
       "неверный id достижения \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""},
      {"id of 40", custom([](Achievement& a) { a.ID = std::string(40, 'a'); }), ""},
      {"every problem: the name first", custom([](Achievement& a) {
         a.Name = "";
         a.Metric = "nope";
         a.Threshold = 0;
       }),
       "у достижения должно быть название"},
      {"60 Cyrillic letters", custom([&](Achievement& a) { a.Name = cyr60; }), ""},
      {"61 letters", custom([&](Achievement& a) { a.Name = name60 + "b"; }),
       "название «aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab» длиннее 60 символов"},
      {"161 in the description", custom([&](Achievement& a) { a.Description = cyr60 + cyr60 + cyr60.substr(0, 82); }),
       "описание «Своё» длиннее 160 символов"},
      {"160 in the description", custom([&](Achievement& a) { a.Description = cyr60 + cyr60 + cyr60.substr(0, 80); }),
       ""},
      {"metric and threshold: the metric", custom([](Achievement& a) {
         // A custom id gets no metric or threshold fallback, so both stay bad, and the metric is
         // reported first.
         a.Metric = "nope";
         a.Threshold = 0;
       }),
       "у достижения «Своё» не выбрано, что считать"},
      {"threshold 0", custom([](Achievement& a) { a.Threshold = 0; }), "у достижения «Своё» порог должен быть больше нуля"},
      {"threshold above a billion", custom([](Achievement& a) { a.Threshold = 1e9 + 1; }),
       "у достижения «Своё» порог должен быть больше нуля"},
      {"threshold of a billion", custom([](Achievement& a) { a.Threshold = 1e9; }), ""},
      {"picture icon", custom([](Achievement& a) { a.Icon = "img:icon-123.png"; }), ""},
      {"other picture", custom([](Achievement& a) { a.Icon = "img:../app.db"; }),
       "картинка достижения «Своё» указана неверно, выберите её заново"},
      {"picture with another extension", custom([](Achievement& a) { a.Icon = "img:icon-1.jpeg"; }),
       "картинка достижения «Своё» указана неверно, выберите её заново"},
      {"emoji with a selector", custom([](Achievement& a) { a.Icon = "\U0001F5E8\uFE0F"; }), ""},
      {"eight characters", custom([](Achievement& a) { a.Icon = "абвгдежз"; }), ""},
      {"nine characters", custom([](Achievement& a) { a.Icon = "абвгдежзи"; }), "иконка достижения «Своё» — один эмодзи"},
      {"a bad achievement before a bad font", with([](FileConfig& c) {
         // Index 3 is a built-in; 2e9 is positive, so normalize keeps it, and validate reports it
         // before the font.
         c.Achievements[3].Threshold = 2e9;
         c.Look.FontFamily = "Comic;Sans";
       }),
       "у достижения «Завсегдатай» порог должен быть больше нуля"},
      {"font", with([](FileConfig& c) { c.Look.FontFamily = "Comic;Sans"; }),
       "в названии шрифта только буквы, цифры, пробел, точка, дефис"},
      {"font of letters, digits, blanks", with([](FileConfig& c) { c.Look.FontFamily = "Шрифт Sans_2.0-b"; }), ""},
      {"font of 61", with([&](FileConfig& c) { c.Look.FontFamily = name60 + "x"; }),
       "в названии шрифта только буквы, цифры, пробел, точка, дефис"},
      {"font and title: the font", with([&](FileConfig& c) {
         // The font is checked before the title, so only the font is reported.
         c.Look.FontFamily = "<b>";
         c.Look.Title = name60 + "x";
       }),
       "в названии шрифта только буквы, цифры, пробел, точка, дефис"},
      {"title", with([&](FileConfig& c) { c.Look.Title = cyr60 + "я"; }), "заголовок всплывашки длиннее 60 символов"},
      {"command of two words", with([](FileConfig& c) { c.Chat.Command = "мои ачивки"; }),
       "команда: одно слово без пробелов и «!»"},
      {"command with a tab", with([](FileConfig& c) { c.Chat.Command = "a\tb"; }),
       "команда: одно слово без пробелов и «!»"},
      {"command with an inner !", with([](FileConfig& c) { c.Chat.Command = "a!b"; }),
       "команда: одно слово без пробелов и «!»"},
      {"empty command", with([](FileConfig& c) { c.Chat.Command = ""; }), ""},
      {"announce template", with([](FileConfig& c) { c.Chat.AnnounceTemplate = std::string(301, 'x'); }),
       "шаблон сообщения длиннее 300 символов"},
      {"empty template", with([&](FileConfig& c) { c.Chat.EmptyTemplate = cyr60 + cyr60 + cyr60 + cyr60 + cyr60 + "я"; }),
       "шаблон сообщения длиннее 300 символов"},
      {"template of 300", with([&](FileConfig& c) { c.Chat.ReplyTemplate = cyr60 + cyr60 + cyr60 + cyr60 + cyr60; }), ""},
  };
  for (const auto& c : cases) {
    auto st = validate(c.cfg);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().Message());
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(AchievementsConfig, WrittenFileHoldsEveryFieldInOrderAndReadsBack) {
  qelm::testing::TempDir dir;
  const std::string path = dir / "config/achievements.json";
  FileConfig c = DefaultConfig();
  Achievement a = Custom();
  // A fractional threshold must be written as 2.5 and read back unchanged.
  a.Threshold = 2.5;
  a.Reward = {3, "pack"};
  c.Achievements.insert(c.Achievements.begin(), a);
  c.IgnoredUsers = "bot";
  c.HistoryDone = true;
  // Normalised before writing, so loadConfig, which normalises again, gives back an equal config.
  normalize(c);
  ASSERT_TRUE(validate(c));
  ASSERT_TRUE(writeJSONFile(path, ordered_json(c)));

  std::string text = platform::ReadFile(path).value();
  EXPECT_EQ(text.back(), '\n');
  // 22 characters: "{", newline, two spaces, the 14-character quoted key, ":", a blank, "[" and a
  // newline, which shows the two-space indent.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"achievements\": [\n");
  auto j = ParseOrderedJSON(text).value();
  auto keys = [](const ordered_json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(j), (V{"achievements", "look", "chat", "ignoredUsers", "historyDone"}));
  EXPECT_EQ(keys(j["achievements"][0]), (V{"id", "name", "description", "icon", "metric", "threshold", "tier", "secret",
                                           "enabled", "builtin", "reward"}));
  EXPECT_EQ(keys(j["achievements"][0]["reward"]), (V{"spins", "collection"}));
  EXPECT_EQ(keys(j["look"]), (V{"title", "position", "durationSec", "sound", "volume", "background", "textColor",
                                "mutedColor", "plainColor", "bronzeColor", "silverColor", "goldColor", "fontFamily",
                                "showDescription", "showRarity"}));
  EXPECT_EQ(keys(j["chat"]), (V{"announce", "announceTemplate", "commandEnabled", "command", "cooldownSec",
                                "replyTemplate", "emptyTemplate"}));
  // Empty and false fields are written too; whole thresholds stay whole.
  EXPECT_EQ(j["achievements"][0]["description"], "");
  EXPECT_EQ(j["achievements"][0]["threshold"], 2.5);
  // Index 1 is the first built-in; its empty reward is still written out in full.
  EXPECT_EQ(j["achievements"][1]["reward"], (ordered_json{{"spins", 0}, {"collection", ""}}));
  // A built-in threshold of 100 is written as a whole number, not 100.0.
  EXPECT_NE(text.find("\"threshold\": 100,"), std::string::npos);

  auto back = loadConfig(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
  // Nothing but the file is left in its folder.
  size_t files = 0;
  // Only regular files count, so a leftover temporary file would make this 2.
  for (const auto& e : std::filesystem::directory_iterator(dir / "config")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(AchievementsConfig, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  qelm::testing::TempDir dir;
  // The target is a folder: the rename over it fails after the temporary
  // file was written.
  const std::string path = dir / "achievements.json";
  // A folder with something inside sits at the target path, so renaming the written temporary file
  // over it fails.
  ASSERT_TRUE(platform::MkdirAll(path + "/inside"));
  EXPECT_FALSE(writeJSONFile(path, ordered_json(DefaultConfig())));
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "achievements.json");
  }
  // After the failure only the folder remains: no temporary file is left beside it.
  EXPECT_EQ(entries, 1u);
}

TEST(AchievementsConfig, SplitLoginsAndNameKeys) {
  // The no-break space separates, the empty pieces from ";;" and the trailing "," vanish, and
  // "ёлка" repeats "Ёлка".
  EXPECT_EQ(SplitLogins("Bob;alice, @Carol  BOB\u00A0Ёлка;;ёлка,"), (std::vector<std::string>{"bob", "alice", "carol", "елка"}));
  EXPECT_TRUE(SplitLogins(" ,; ").empty());
  EXPECT_EQ(nameKey("  @Иван   Грозный "), "иван грозный");
  // Only one leading "@" is dropped.
  EXPECT_EQ(nameKey("@@x"), "@x");
  FileConfig c = DefaultConfig();
  EXPECT_EQ(byID(c, "sub-3")->Name, "Три месяца");
  // byID compares exactly, so a different case finds nothing.
  EXPECT_FALSE(byID(c, "SUB-3"));
}

}  // namespace
}  // namespace qelm::achievements
