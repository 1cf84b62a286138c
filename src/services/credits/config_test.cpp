// credits.json: the defaults, loading over the starting values,
// normalisation, the checks before a save, the write and the copy.
#include "services/credits/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::credits {
namespace {

// Concatenates n copies of s. It is used to build titles with an exact number of Cyrillic letters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Returns an enabled section with the given id, of kind "custom" unless another kind is named.
// Title and Lines stay empty.
Section sec(std::string id, std::string kind = "custom") {
  return {.ID = std::move(id), .Kind = std::move(kind), .Enabled = true};
}

// The path sits in a folder that does not exist, so loadConfig takes the missing-file branch.
// Every default section is then checked against the catalogue entry at the same index.
TEST(CreditsConfig, NoFileGivesTheDefaultsAndWritesNothing) {
  qelm::testing::TempDir dir;
  const std::string path = dir / "config/credits.json";
  auto cfg = loadConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Sections.size(), 14u);
  for (size_t i = 0; i < 14; ++i) {
    const Section& s = cfg->Sections[i];
    const SectionKind& k = SectionKinds()[i];
    EXPECT_EQ(s.ID, k.Kind);
    EXPECT_EQ(s.Kind, k.Kind);
    EXPECT_EQ(s.Title, k.Title);
    EXPECT_EQ(s.Enabled, k.Kind != "custom") << k.Kind;
    EXPECT_EQ(s.Min, 0);
    const bool counted = k.Kind == "chatters" || k.Kind == "gacha-new" || k.Kind == "gacha-spins";
    // Counted kinds have limit 5, "gacha-rare" has 3, and all others have 0.
    EXPECT_EQ(s.Limit, counted ? 5 : k.Kind == "gacha-rare" ? 3 : 0) << k.Kind;
    EXPECT_EQ(s.ShowCount, counted) << k.Kind;
  }
  EXPECT_EQ(cfg->Look, DefaultLook());
  EXPECT_EQ(cfg->Trigger, (Trigger{true, "титры", "mod", ""}));
  EXPECT_TRUE(cfg->Excluded.empty());
  // Checked through the JSON form, so an empty list must be written as an empty array.
  EXPECT_EQ(ordered_json(*cfg)["excluded"], ordered_json::array());
  EXPECT_FALSE(platform::Exists(dir / "config").value());
  // The defaults must pass validate unchanged.
  EXPECT_TRUE(cfg->validate());
}

// Pins the catalogue order, which DefaultConfig and the first test depend on.
TEST(CreditsConfig, CatalogueOrderAndLookups) {
  std::vector<std::string> kinds;
  for (const auto& k : SectionKinds()) kinds.push_back(k.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"donors", "subs", "gifts", "raids", "bits", "follows", "gacha-spins",
                                             "gacha-new", "gacha-rare", "chatters", "first-chatter", "mods",
                                             "achievements", "custom"}));
  EXPECT_EQ(kindTitle("gifts"), "Подарили подписки");
  EXPECT_EQ(SectionKinds()[0].MinLabel, "Донаты от суммы, ₽");
  // Lookups are exact: a capital letter or a leading blank matches no kind.
  EXPECT_EQ(kindTitle("Gifts"), "");
  EXPECT_TRUE(validKind("first-chatter"));
  EXPECT_FALSE(validKind(" custom"));
}

// An empty object is not "no file": no sections, no command, not started on
// visibility; only the look keeps its defaults.
TEST(CreditsConfig, EmptyObjectLoadsTheStartingValues) {
  // Role is "mod" only because normalize replaces the empty role of the starting trigger.
  auto cfg = parseConfig("{}");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->Sections.empty());
  EXPECT_EQ(cfg->Look, DefaultLook());
  EXPECT_EQ(cfg->Trigger, (Trigger{false, "", "mod", ""}));
  EXPECT_EQ(ordered_json(*cfg)["excluded"], ordered_json::array());
  // A look given in part keeps the defaults of the rest.
  auto part = parseConfig(R"({"look": {"fontSize": 50}})");
  ASSERT_TRUE(part);
  Look want = DefaultLook();
  want.FontSize = 50;
  EXPECT_EQ(part->Look, want);
}

// Four texts that do not decode: broken syntax, a number where the section list belongs, a string
// for a numeric field, and a top-level array. Each must fail with the file name as a prefix and
// leave the file's bytes untouched.
TEST(CreditsConfig, UndecodableTextFailsNamingTheFileAndLeavesIt) {
  qelm::testing::TempDir dir;
  for (const char* text : {"{", R"({"sections": 5})", R"({"look": {"fontSize": "x"}})", "[1]"}) {
    const std::string path = dir / "credits.json";
    ASSERT_TRUE(platform::WriteFile(path, text));
    auto cfg = loadConfig(path);
    ASSERT_FALSE(cfg) << text;
    EXPECT_TRUE(cfg.error().Message().starts_with("credits.json: ")) << cfg.error().Message();
    EXPECT_EQ(platform::ReadFile(path).value(), text);
  }
}

// Only two of the five sections have catalogue kinds spelled exactly. "Custom", " donors" and ""
// are dropped, and the two survivors keep their order.
TEST(CreditsConfig, SectionNormalisation) {
  FileConfig c;
  Section odd = sec("  a  ", "custom");
  odd.Title = "  Спасибо  ";
  odd.Min = -1;
  odd.Limit = 900;
  odd.Lines = {"  Мама ", "", "   ", "Папа"};
  Section low = sec("b", "donors");
  low.Limit = -3;
  c.Sections = {sec("x", "Custom"), odd, sec("y", " donors"), low, sec("z", "")};
  c.normalize();
  ASSERT_EQ(c.Sections.size(), 2u);
  EXPECT_EQ(c.Sections[0].ID, "a");
  EXPECT_EQ(c.Sections[0].Title, "Спасибо");
  EXPECT_EQ(c.Sections[0].Min, 0);
  // Limit 900 is cut to kMaxLimit, 500, and Min -1 has become 0.
  EXPECT_EQ(c.Sections[0].Limit, 500);
  EXPECT_EQ(c.Sections[0].Lines, (std::vector<std::string>{"Мама", "Папа"}));
  EXPECT_EQ(c.Sections[1].ID, "b");
  // Limit -3 is raised to 0.
  EXPECT_EQ(c.Sections[1].Limit, 0);
  // A dropped section's id is never checked.
  FileConfig bad;
  bad.Sections = {sec("BAD ID", "Custom")};
  bad.normalize();
  // "BAD ID" would fail the id pattern, but its kind "Custom" drops it first, leaving no sections
  // and nothing to fail.
  EXPECT_TRUE(bad.validate());
}

// Each case changes the default look, normalises, and compares the result with the default look
// plus the expected change. A want that does nothing means the value was reset to its default.
TEST(CreditsConfig, LookNormalisation) {
  struct Case {
    const char* what;
    std::function<void(Look&)> set;
    std::function<void(Look&)> want;
  };
  const std::vector<Case> cases = {
      {"font size 0", [](Look& l) { l.FontSize = 0; }, [](Look& l) { l.FontSize = 40; }},
      {"font size 5", [](Look& l) { l.FontSize = 5; }, [](Look& l) { l.FontSize = 12; }},
      {"font size 500", [](Look& l) { l.FontSize = 500; }, [](Look& l) { l.FontSize = 160; }},
      {"columns 0", [](Look& l) { l.Columns = 0; }, [](Look& l) { l.Columns = 1; }},
      {"columns 9", [](Look& l) { l.Columns = 9; }, [](Look& l) { l.Columns = 4; }},
      {"negative speed", [](Look& l) { l.Speed = -4; }, [](Look& l) { l.Speed = 90; }},
      {"speed 5", [](Look& l) { l.Speed = 5; }, [](Look& l) { l.Speed = 10; }},
      {"page 100 s", [](Look& l) { l.PageSec = 100; }, [](Look& l) { l.PageSec = 60; }},
      {"page 0 s", [](Look& l) { l.PageSec = 0; }, [](Look& l) { l.PageSec = 6; }},
      {"dim, volume, duration out of range",
       [](Look& l) {
         l.Dim = 95;
         l.Volume = -1;
         l.DurationSec = 5000;
       },
       [](Look& l) {
         l.Dim = 90;
         l.Volume = 0;
         l.DurationSec = 1800;
       }},
      {"three and eight digit colours stay",
       [](Look& l) {
         l.TextColor = "#abc";
         l.TitleColor = "#11223344";
       },
       [](Look& l) {
         l.TextColor = "#abc";
         l.TitleColor = "#11223344";
       }},
      {"colour with a blank, a colour name, an empty colour",
       [](Look& l) {
         // All three fail validColour, so each colour falls back to its default.
         l.TextColor = " #FFFFFF";
         l.TitleColor = "red";
         l.AccentColor = "";
       },
       [](Look&) {}},
      {"Pages with a capital", [](Look& l) { l.Style = "Pages"; }, [](Look&) {}},
      {"pages", [](Look& l) { l.Style = "pages"; }, [](Look& l) { l.Style = "pages"; }},
      {"VIDEO in capitals", [](Look& l) { l.BackgroundKind = "VIDEO"; }, [](Look&) {}},
      {"video", [](Look& l) { l.BackgroundKind = "video"; }, [](Look& l) { l.BackgroundKind = "video"; }},
      {"texts trimmed, assets as they are",
       [](Look& l) {
         l.StartTitle = "  Привет ";
         l.EndText = "\nпока\n";
         l.FontFamily = " Arial ";
         l.Background = " background-1.png";
       },
       [](Look& l) {
         l.StartTitle = "Привет";
         l.EndText = "пока";
         l.FontFamily = "Arial";
         // normalize does not trim Background, so the leading blank must survive.
         l.Background = " background-1.png";
       }},
  };
  for (const auto& tc : cases) {
    FileConfig c;
    c.Look = DefaultLook();
    tc.set(c.Look);
    c.normalize();
    Look want = DefaultLook();
    tc.want(want);
    EXPECT_EQ(c.Look, want) << tc.what;
  }
}

// Each trigger is normalised and then validated. A '!' or blank still left after normalising must
// fail the command check with its message.
TEST(CreditsConfig, TriggerAndExcludedNormalisation) {
  struct Case {
    Trigger in;
    Trigger want;
    bool valid;
  };
  // The second case loses only one of its two '!'. The third keeps the blank after '!', because
  // trimming happens before the '!' is removed. "admin" is not a known role and becomes "mod".
  const std::vector<Case> cases = {
      {{true, "  !ТИТРЫ  ", "vip", " Конец "}, {true, "титры", "vip", "Конец"}, true},
      {{false, "!!титры", "admin", ""}, {false, "!титры", "mod", ""}, false},
      {{false, "! титры", "broadcaster", ""}, {false, " титры", "broadcaster", ""}, false},
      {{false, "", "everyone", ""}, {false, "", "everyone", ""}, true},
  };
  for (const auto& tc : cases) {
    FileConfig c;
    c.Look = DefaultLook();
    c.Trigger = tc.in;
    c.normalize();
    EXPECT_EQ(c.Trigger, tc.want) << tc.in.Command;
    auto st = c.validate();
    EXPECT_EQ(bool(st), tc.valid) << tc.in.Command;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "команда титров: без пробелов и знаков + - = !");
    }
  }
  FileConfig c;
  c.Look = DefaultLook();
  // "@Вася" and "вася" share the key "вася", and "  " gives an empty key that is dropped. Inner
  // blanks collapse to one, and "Ёжик" and "ежик" share "ежик", so only the first of each key is
  // kept.
  c.Excluded = {"@Вася", "вася", "  ", "Иван   Петров", "Ёжик", "ежик"};
  c.normalize();
  EXPECT_EQ(c.Excluded, (std::vector<std::string>{"вася", "иван петров", "ежик"}));
}

// "@@x" loses only one '@', and " @ " leaves nothing once its blanks and its '@' are gone.
TEST(CreditsConfig, NameKey) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& tc : std::vector<Case>{{"  @Вася  ", "вася"},
                                          {"Иван \t  Петров", "иван петров"},
                                          {"ЁЛКА", "елка"},
                                          {"@@x", "@x"},
                                          {" @ ", ""},
                                          {"", ""}})
    EXPECT_EQ(nameKey(tc.in), tc.want) << tc.in;
}

// Each case starts from the default look, no sections and role "mod", so only the case's own
// change can fail. An empty err means the settings must pass.
TEST(CreditsConfig, Validation) {
  // The message shared by every rejected Background or Music value.
  const std::string link =
      "файл оформления указан неверно, выберите его заново или вставьте прямую ссылку http:// или https://";
  struct Case {
    const char* what;
    std::function<void(FileConfig&)> set;
    std::string err;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"31 sections",
       [](FileConfig& c) {
         // kMaxSections is 30, so 31 sections fail and 30 pass.
         for (int i = 0; i < 31; ++i) c.Sections.push_back(sec("s" + std::to_string(i)));
       },
       "разделов не больше 30"},
      {"30 sections",
       [](FileConfig& c) {
         for (int i = 0; i < 30; ++i) c.Sections.push_back(sec("s" + std::to_string(i)));
       },
       ""},
      {"duplicate id", [](FileConfig& c) { c.Sections = {sec("custom"), sec("custom")}; },
       "id раздела \"custom\" повторяется"},
      {"id with a capital", [](FileConfig& c) { c.Sections = {sec("Custom")}; }, "неверный id раздела \"Custom\""},
      {"id with a leading hyphen", [](FileConfig& c) { c.Sections = {sec("-a")}; }, "неверный id раздела \"-a\""},
      {"empty id", [](FileConfig& c) { c.Sections = {sec("")}; }, "неверный id раздела \"\""},
      {"id of 41", [](FileConfig& c) { c.Sections = {sec(std::string(41, 'a'))}; },
       "неверный id раздела \"" + std::string(41, 'a') + "\""},
      {"title of 80 Cyrillic letters",
       [](FileConfig& c) {
         c.Sections = {sec("a")};
         // 80 copies of a two-byte letter make 160 bytes but 80 code points, exactly the limit.
         c.Sections[0].Title = repeat("ж", 80);
       },
       ""},
      {"title of 81 Cyrillic letters",
       [](FileConfig& c) {
         c.Sections = {sec("a")};
         c.Sections[0].Title = repeat("ж", 81);
       },
       "заголовок «" + repeat("ж", 81) + "» длиннее 80 символов"},
      {"bad id of the first before the second's title",
       [](FileConfig& c) {
         // The first section's title fails before the loop reaches the second section's duplicate
         // id, so the title message is expected.
         c.Sections = {sec("a"), sec("a")};
         c.Sections[0].Title = repeat("ж", 81);
       },
       "заголовок «" + repeat("ж", 81) + "» длиннее 80 символов"},
      {"font of words, digits, blanks, dots", [](FileConfig& c) { c.Look.FontFamily = "Open Sans 2.0 Ёлка_x-y"; },
       ""},
      {"font with a semicolon", [](FileConfig& c) { c.Look.FontFamily = "Arial;"; },
       "в названии шрифта только буквы, цифры, пробел, точка, дефис"},
      {"font of 61", [](FileConfig& c) { c.Look.FontFamily = std::string(61, 'a'); },
       "в названии шрифта только буквы, цифры, пробел, точка, дефис"},
      {"stored asset name", [](FileConfig& c) { c.Look.Background = "background-1712345678901.png"; }, ""},
      {"stored asset name with slug", [](FileConfig& c) { c.Look.Background = "background-17--my-song-2.webm"; },
       ""},
      {"music named background-", [](FileConfig& c) { c.Look.Music = "background-1.mp3"; }, ""},
      {"https with a host", [](FileConfig& c) { c.Look.Background = "https://cdn.example.com/bg.mp4"; }, ""},
      {"HTTP in capitals", [](FileConfig& c) { c.Look.Music = "HTTP://example.com/a.mp3"; }, ""},
      {"Windows path", [](FileConfig& c) { c.Look.Background = "C:\\Users\\me\\bg.png"; }, link},
      {"ftp", [](FileConfig& c) { c.Look.Background = "ftp://example.com/bg.png"; }, link},
      {"http without a host", [](FileConfig& c) { c.Look.Music = "http:///a.mp3"; }, link},
      {"slug with a capital", [](FileConfig& c) { c.Look.Music = "music-1--My.mp3"; }, link},
      {"path in the name", [](FileConfig& c) { c.Look.Music = "../music-1.mp3"; }, link},
      {"command with plus", [](FileConfig& c) { c.Trigger.Command = "ти+тры"; },
       "команда титров: без пробелов и знаков + - = !"},
  };
  for (const auto& tc : cases) {
    FileConfig c;
    c.Look = DefaultLook();
    // The role is set as normalize would leave it, since validate runs here without normalize.
    c.Trigger.Role = "mod";
    tc.set(c);
    auto st = c.validate();
    // gtest evaluates a streamed message only when the assertion fails, so st.error() is never
    // reached when st holds no error.
    if (tc.err.empty()) EXPECT_TRUE(st) << tc.what << ": " << st.error().Message();
    else {
      ASSERT_FALSE(st) << tc.what;
      EXPECT_EQ(st.error().Message(), tc.err) << tc.what;
    }
  }
}

// Writes two folders deep into a fresh directory, so writeJSONFile must create both folders.
TEST(CreditsConfig, WriteReadsBackAndLeavesNoTemporaryFile) {
  qelm::testing::TempDir dir;
  const std::string path = dir / "config/sub/credits.json";
  FileConfig c = DefaultConfig();
  // Index 13 is the last kind, "custom". These lines and the excluded key are already in normal
  // form, so they survive the load's normalize and the loaded config equals c.
  c.Sections[13].Lines = {"Мама", "Папа"};
  c.Excluded = {"вася"};
  ASSERT_TRUE(writeJSONFile(path, ordered_json(c)));
  std::string text = platform::ReadFile(path).value();
  EXPECT_TRUE(text.starts_with("{\n  \"sections\": [\n    {\n      \"id\": \"donors\",")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("}\n"));
  auto back = loadConfig(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
  size_t files = 0;
  // Counts every entry in the target folder. Exactly one means only credits.json is there, with no
  // temporary file left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir / "config/sub")) ++files, (void)e;
  EXPECT_EQ(files, 1u);
}

// A write that cannot create its folder must fail and leave the existing credits.json in the same
// directory still reading "old".
TEST(CreditsConfig, FailedWriteKeepsTheOldFile) {
  qelm::testing::TempDir dir;
  const std::string path = dir / "credits.json";
  ASSERT_TRUE(platform::WriteFile(path, "old"));
  // A folder where the file's folder should be: nothing can be created.
  ASSERT_TRUE(platform::WriteFile(dir / "blocked", "x"));
  EXPECT_FALSE(writeJSONFile(dir / "blocked/credits.json", ordered_json(DefaultConfig())));
  EXPECT_EQ(platform::ReadFile(path).value(), "old");
}

// Changes to the copy's nested lists and section list must not reach the original, which keeps its
// 14 sections and empty lists.
TEST(CreditsConfig, CloneSharesNothing) {
  FileConfig a = DefaultConfig();
  FileConfig b = cloneConfig(a);
  EXPECT_EQ(a, b);
  b.Sections[0].Lines.push_back("x");
  b.Excluded.push_back("y");
  b.Sections.pop_back();
  EXPECT_TRUE(a.Sections[0].Lines.empty());
  EXPECT_TRUE(a.Excluded.empty());
  EXPECT_EQ(a.Sections.size(), 14u);
}

}  // namespace
}  // namespace qelm::credits
