// counters.json: the defaults, loading over zero values, normalisation,
// the checks before a save and the atomic write.
#include "services/counter/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::counter {
namespace {

// Plain gives a counter of kind "number" with step 1 and the default look, so a case sets only the
// id, the name and, if it matters, the command. Rules, bounds and timer fields keep the struct's
// own defaults, and the command stays empty unless one is passed.
Counter Plain(std::string id, std::string name, std::string command = "") {
  Counter c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Kind = "number";
  c.Command = std::move(command);
  c.Step = 1;
  c.Look = DefaultLook();
  return c;
}

// A path that does not exist is not an error: loadConfig returns the single default counter and
// the default command settings. It creates neither the file nor its config folder, so reading
// settings alone leaves the disk untouched.
TEST(CounterConfig, NoFileGivesTheDefaultsAndWritesNothing) {
  qelm::testing::TempDir dir;
  const std::string path = dir / "config/counters.json";
  auto cfg = loadConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Counters.size(), 1u);
  const Counter& c = cfg->Counters[0];
  EXPECT_EQ(c.ID, "deaths");
  EXPECT_EQ(c.Name, "Смерти");
  EXPECT_EQ(c.Kind, "number");
  EXPECT_EQ(c.Command, "смерти");
  EXPECT_EQ(c.Step, 1);
  EXPECT_TRUE(c.Rules.empty());
  EXPECT_EQ(c.Look, DefaultLook());
  // Commands is compared as a whole. Its second field is the role, its fourth the cooldown in
  // seconds and its sixth the message template, as the Normalisation test shows; the default
  // cooldown here is 10.
  EXPECT_EQ(cfg->Commands, (Commands{true, "mod", true, 10, true, "{name}: {value}"}));
  EXPECT_FALSE(platform::Exists(path).value());
  EXPECT_FALSE(platform::Exists(dir / "config").value());
  // The defaults pass validate, so a first save of them unchanged cannot be refused.
  EXPECT_TRUE(cfg->validate());
}

// Missing keys read as zero values: only what normalisation fixes gets a
// default.
TEST(CounterConfig, MissingKeysReadAsZeroValues) {
  // Role and template come back filled although the JSON names neither, while the command flags
  // and the cooldown stay false and 0. The parsed result has already been through normalisation.
  auto cfg = parseConfig(R"({"counters": [{"id": "a", "name": "A"}]})");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Commands, (Commands{false, "mod", false, 0, false, "{name}: {value}"}));
  const Look& l = cfg->Counters[0].Look;
  EXPECT_EQ(l.Design, "plate");
  EXPECT_EQ(l.TextColor, "#FFFFFF");
  EXPECT_EQ(l.AccentColor, "#FF5C7A");
  EXPECT_EQ(l.StrokeColor, "#000000");
  EXPECT_EQ(l.FontSize, 72);
  // A width of 0 becomes 600, the default, while a width of 10 is clamped up to 50 in the
  // Normalisation test. Zero is treated as unset, not as out of range. NumberX, NumberY and
  // StrokeWidth stay 0, so zero is a kept value for them.
  EXPECT_EQ(l.Width, 600);
  EXPECT_EQ(l.Height, 300);
  EXPECT_EQ(l.Icon, "");
  EXPECT_FALSE(l.ShowLabel);
  EXPECT_FALSE(l.Animate);
  EXPECT_EQ(l.NumberX, 0);
  EXPECT_EQ(l.NumberY, 0);
  EXPECT_EQ(l.StrokeWidth, 0);
  // The step read as 0 is raised to 1, as in the "step 0" normalisation case.
  EXPECT_EQ(cfg->Counters[0].Step, 1);
  // An empty rule list is written as an array, never null.
  EXPECT_EQ(ordered_json(*cfg)["counters"][0]["rules"], ordered_json::array());
}

// Three kinds of bad text: broken JSON syntax, "counters" of the wrong type, and a field of the
// wrong type inside a counter. Each must be refused with a message that starts with the file's
// name.
TEST(CounterConfig, UnreadableTextFailsNamingTheFile) {
  for (const char* text : {"{", R"({"counters": 5})", R"({"counters": [{"step": "x"}]})"}) {
    auto cfg = parseConfig(text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_TRUE(cfg.error().Message().starts_with("counters.json: ")) << cfg.error().Message();
  }
}

// normalize repairs rather than refuses. Each case starts from the defaults, changes one field of
// the only counter, normalises and checks what came out; the Validation test covers what is
// refused.
TEST(CounterConfig, Normalisation) {
  struct Case {
    const char* what;
    std::function<void(Counter&)> set;
    std::function<void(const Counter&)> check;
  };
  const std::vector<Case> cases = {
      {"capital Timer", [](Counter& c) { c.Kind = "Timer"; }, [](const Counter& c) { EXPECT_EQ(c.Kind, "number"); }},
      {"timer stays", [](Counter& c) { c.Kind = "timer"; }, [](const Counter& c) { EXPECT_EQ(c.Kind, "timer"); }},
      {"timer mode Stream", [](Counter& c) { c.Timer.Mode = "Stream"; },
       [](const Counter& c) { EXPECT_EQ(c.Timer.Mode, "countdown"); }},
      {"command with blanks, ! and capitals", [](Counter& c) { c.Command = "  !СмЕрТи "; },
       [](const Counter& c) { EXPECT_EQ(c.Command, "смерти"); }},
      {"! alone", [](Counter& c) { c.Command = "!"; }, [](const Counter& c) { EXPECT_EQ(c.Command, ""); }},
      {"step 0", [](Counter& c) { c.Step = 0; }, [](const Counter& c) { EXPECT_EQ(c.Step, 1); }},
      {"negative step", [](Counter& c) { c.Step = -4; }, [](const Counter& c) { EXPECT_EQ(c.Step, 1); }},
      {"startSec above 30 days", [](Counter& c) { c.Timer.StartSec = 3'000'000; },
       [](const Counter& c) { EXPECT_EQ(c.Timer.StartSec, 2'592'000); }},
      {"rule delta", [](Counter& c) { c.Rules = {Rule{.ID = " r ", .Source = "x", .Mode = "x", .Per = -1, .Delta = 5'000'000'000}}; },
       [](const Counter& c) {
         // " r " is trimmed to "r", and a delta of 5,000,000,000 is cut to 1,000,000,000. The
         // unknown source and mode "x" fall back to "donation" and "each", and a per of -1 becomes
         // 0, which validate accepts only in mode "each".
         EXPECT_EQ(c.Rules[0].ID, "r");
         EXPECT_EQ(c.Rules[0].Delta, 1'000'000'000);
         EXPECT_EQ(c.Rules[0].Source, "donation");
         EXPECT_EQ(c.Rules[0].Mode, "each");
         EXPECT_EQ(c.Rules[0].Per, 0);
       }},
      {"three and eight hex digits stay", [](Counter& c) { c.Look.TextColor = "#abc"; c.Look.AccentColor = "#11223344"; },
       [](const Counter& c) {
         // Both the three-digit and the eight-digit forms are kept exactly as written, lower case
         // included, not expanded to six digits.
         EXPECT_EQ(c.Look.TextColor, "#abc");
         EXPECT_EQ(c.Look.AccentColor, "#11223344");
       }},
      {"colour name, five digits, blank in front",
       [](Counter& c) { c.Look.TextColor = "red"; c.Look.AccentColor = "#12345"; c.Look.StrokeColor = " #000"; },
       [](const Counter& c) {
         // An invalid colour is replaced by that field's default, not repaired. " #000" is not
         // trimmed to "#000" but reset, and the stroke's default happens to be "#000000".
         EXPECT_EQ(c.Look.TextColor, "#FFFFFF");
         EXPECT_EQ(c.Look.AccentColor, "#FF5C7A");
         EXPECT_EQ(c.Look.StrokeColor, "#000000");
       }},
      {"unknown design, sizes out of range",
       [](Counter& c) { c.Look.Design = "Neon"; c.Look.FontSize = 1000; c.Look.Width = 10; c.Look.NumberX = 150; },
       [](const Counter& c) {
         // Sizes are clamped rather than reset: a FontSize of 1000 goes down to 600, a Width of 10
         // up to 50, and a NumberX of 150 down to 100. An unknown design name, like "Neon" with
         // its capital, falls back to "plate".
         EXPECT_EQ(c.Look.Design, "plate");
         EXPECT_EQ(c.Look.FontSize, 600);
         EXPECT_EQ(c.Look.Width, 50);
         EXPECT_EQ(c.Look.NumberX, 100);
       }},
      {"plain sound file cleared", [](Counter& c) { c.Timer.OnZero.SoundFile = "beep.mp3"; },
       [](const Counter& c) { EXPECT_EQ(c.Timer.OnZero.SoundFile, ""); }},
  };
  // Every case gets a fresh DefaultConfig, so no change from one case can leak into the next.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    FileConfig cfg = DefaultConfig();
    tc.set(cfg.Counters[0]);
    cfg.normalize();
    tc.check(cfg.Counters[0]);
  }
  FileConfig cfg = DefaultConfig();
  // Role "admin" is not accepted and falls back to "mod". A cooldown of 5000 is capped at 3600. A
  // template of blanks only counts as empty and gets the default.
  cfg.Commands = {true, "admin", true, 5000, true, "   "};
  cfg.normalize();
  EXPECT_EQ(cfg.Commands.Role, "mod");
  EXPECT_EQ(cfg.Commands.CooldownSec, 3600);
  EXPECT_EQ(cfg.Commands.Template, "{name}: {value}");
}

// The cases are normalised before validate, as a save would do, and want holds the exact message
// expected; an empty want means the config must pass.
TEST(CounterConfig, Validation) {
  struct Case {
    const char* what;
    std::function<void(FileConfig&)> set;
    std::string want;  // empty: valid
  };
  // counters(n) gives n counters with ids c0, c1 and so on, all with the same name and an empty
  // command. This shows that neither repeated names nor several empty commands are refused.
  auto counters = [](size_t n) {
    FileConfig c;
    for (size_t i = 0; i < n; ++i) c.Counters.push_back(Plain("c" + std::to_string(i), "Счётчик"));
    return c;
  };
  // Each "я" takes two bytes in UTF-8, so long61 is 122 bytes. substr(2) drops one letter and
  // leaves 60 characters, which passes. The 60 limit counts characters, not bytes.
  std::string long61;
  for (int i = 0; i < 61; ++i) long61 += "я";
  // The cases sit at the edges: 50 counters pass and 51 fail. Commands clash regardless of case.
  // Crossed Min and Max fail only when both bounds are on. Per 0 fails only in mode "per". A
  // MaxAmount of 0 means no upper end. Asset names must be bare file names in the imported,
  // lower-case form.
  const std::vector<Case> cases = {
      {"51 counters", [&](FileConfig& c) { c = counters(51); }, "счётчиков не больше 50"},
      {"50 counters", [&](FileConfig& c) { c = counters(50); }, ""},
      {"bad id", [](FileConfig& c) { c.Counters[0].ID = "Deaths"; }, R"(неверный id счётчика "Deaths")"},
      {"repeated id", [](FileConfig& c) { c.Counters.push_back(Plain("deaths", "Ещё")); },
       R"(id счётчика "deaths" повторяется)"},
      {"no name", [](FileConfig& c) { c.Counters[0].Name = " "; }, "у счётчика должно быть название"},
      {"long name", [&](FileConfig& c) { c.Counters[0].Name = long61; }, "название «" + long61 + "» длиннее 60 символов"},
      {"name of 60 letters", [&](FileConfig& c) { c.Counters[0].Name = long61.substr(2); }, ""},
      {"command with +", [](FileConfig& c) { c.Counters[0].Command = "a+b"; }, "команда «a+b»: без пробелов и знаков + - = !"},
      {"same command in another case",
       [](FileConfig& c) { c.Counters.push_back(Plain("two", "Второй", "Смерти")); },
       "команда !смерти уже занята счётчиком «Смерти»"},
      {"crossed bounds",
       [](FileConfig& c) { auto& k = c.Counters[0]; k.UseMin = k.UseMax = true; k.Min = 10; k.Max = 5; },
       "«Смерти»: нижняя граница больше верхней"},
      {"crossed numbers, only the minimum on",
       [](FileConfig& c) { auto& k = c.Counters[0]; k.UseMin = true; k.Min = 10; k.Max = 5; }, ""},
      {"crossed numbers, only the maximum on",
       [](FileConfig& c) { auto& k = c.Counters[0]; k.UseMax = true; k.Min = 10; k.Max = 5; }, ""},
      {"21 rules",
       [](FileConfig& c) { for (int i = 0; i < 21; ++i) c.Counters[0].Rules.push_back({.ID = "r" + std::to_string(i)}); },
       "«Смерти»: правил не больше 20"},
      {"rule ids repeat", [](FileConfig& c) { c.Counters[0].Rules = {{.ID = "r"}, {.ID = "r"}}; },
       "«Смерти»: у каждого правила должен быть свой id"},
      {"per 0", [](FileConfig& c) { c.Counters[0].Rules = {{.ID = "r", .Mode = "per", .Per = 0}}; },
       "«Смерти»: укажите, за сколько начислять"},
      {"each with per 0", [](FileConfig& c) { c.Counters[0].Rules = {{.ID = "r", .Mode = "each", .Per = 0}}; }, ""},
      {"from above to", [](FileConfig& c) { c.Counters[0].Rules = {{.ID = "r", .MinAmount = 100, .MaxAmount = 50}}; },
       "«Смерти»: «от» больше «до» в правиле"},
      {"no upper end", [](FileConfig& c) { c.Counters[0].Rules = {{.ID = "r", .MinAmount = 100, .MaxAmount = 0}}; }, ""},
      {"font of two words", [](FileConfig& c) { c.Counters[0].Look.FontFamily = "Open Sans"; }, ""},
      {"font with a semicolon", [](FileConfig& c) { c.Counters[0].Look.FontFamily = "Open;Sans"; },
       "в названии шрифта только буквы, цифры, пробел, точка, дефис"},
      {"imported background", [](FileConfig& c) { c.Counters[0].Look.Background = "background-1700000000000--my-pic.png"; }, ""},
      {"background in a folder", [](FileConfig& c) { c.Counters[0].Look.Background = "x/background-1.png"; },
       "файл оформления указан неверно, выберите его заново"},
      {"font file in capitals", [](FileConfig& c) { c.Counters[0].Look.FontFile = "FONT-1.TTF"; },
       "файл оформления указан неверно, выберите его заново"},
      {"plain font file", [](FileConfig& c) { c.Counters[0].Look.FontFile = "beep.mp3"; },
       "файл оформления указан неверно, выберите его заново"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    FileConfig cfg = DefaultConfig();
    tc.set(cfg);
    cfg.normalize();
    auto st = cfg.validate();
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else if (st) {
      // An error was expected but validate passed, so there is no message to compare; the case is
      // reported as a failure on its own.
      ADD_FAILURE() << "passed";
    } else {
      EXPECT_EQ(st.error().Message(), tc.want);
    }
  }
}

// Sixty counters, over the limit of 50, still parse. The count is checked only by validate, so
// such a file loads, but it does not pass the checks before a save as it stands.
TEST(CounterConfig, SixtyCountersWrittenByHandStillLoad) {
  // Starting from the default config's JSON keeps the other top-level keys; only the counters are
  // replaced by bare id-and-name objects.
  ordered_json j = ordered_json(DefaultConfig());
  j["counters"] = ordered_json::array();
  for (int i = 0; i < 60; ++i) j["counters"].push_back({{"id", "c" + std::to_string(i)}, {"name", "N"}});
  auto cfg = parseConfig(EncodeJSONFile(j));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Counters.size(), 60u);
  EXPECT_FALSE(cfg->validate());
}

// canvasSize takes the design's fixed size from Designs() and ignores Look.Width and Look.Height,
// except for "custom", which uses them.
TEST(CounterConfig, DesignsAndCanvasSizes) {
  ASSERT_EQ(Designs().size(), 5u);
  EXPECT_EQ(Designs()[0], (DesignInfo{"plate", "Плашка", 480, 140}));
  EXPECT_EQ(Designs()[4], (DesignInfo{"custom", "Своё: картинка и шрифт", 600, 300}));
  Counter c = Plain("a", "A");
  EXPECT_EQ(canvasSize(c), (core::Size{480, 140}));
  c.Look.Design = "neon";
  EXPECT_EQ(canvasSize(c), (core::Size{480, 180}));
  c.Look.Design = "custom";
  c.Look.Width = 777;
  c.Look.Height = 99;
  EXPECT_EQ(canvasSize(c), (core::Size{777, 99}));
  // A design missing from the list falls back to the size of the first entry, "plate" at 480 by
  // 140.
  c.Look.Design = "gone";
  EXPECT_EQ(canvasSize(c), (core::Size{480, 140}));
}

// The fresh TempDir has no config folder, so writeJSONFile also creates the missing parent. The
// text is indented by two spaces and ends with a newline, and it reads back equal to what was
// written.
TEST(CounterConfig, WriteIsWholeOwnerOnlyAndLeavesNoTemporaryFile) {
  qelm::testing::TempDir dir;
  const std::string path = dir / "config/counters.json";
  FileConfig cfg = DefaultConfig();
  ASSERT_TRUE(writeJSONFile(path, ordered_json(cfg)));
  auto text = platform::ReadFile(path).value();
  EXPECT_TRUE(text.starts_with("{\n  \"counters\": [\n"));
  EXPECT_TRUE(text.ends_with("}\n"));
  // 0600 means read and write for the owner only.
  EXPECT_EQ(platform::FileMode(path).value(), 0600u);
  auto back = parseConfig(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cfg);
  size_t files = 0;
  // Counting the folder's entries shows that no temporary file is left beside counters.json.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "config")) ++files;
  EXPECT_EQ(files, 1u);

  // A rename that fails (the target is a folder in the way): nothing of
  // the attempt stays behind.
  const std::string blocked = dir / "config/blocked.json";
  // A folder with content at the target path makes the final rename fail.
  ASSERT_TRUE(platform::MkdirAll(blocked + "/inside"));
  EXPECT_FALSE(writeJSONFile(blocked, ordered_json(cfg)));
  files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "config")) ++files;
  // Two entries remain: counters.json and the blocking folder. The temporary file of the failed
  // attempt is gone.
  EXPECT_EQ(files, 2u);
  // The earlier file is untouched by the failed write.
  EXPECT_EQ(platform::ReadFile(path).value(), text);
}

// cloneConfig copies deeply: renaming a rule and adding a counter in the copy leaves the
// original's lists as they were.
TEST(CounterConfig, CloneSharesNoList) {
  FileConfig a = DefaultConfig();
  a.Counters[0].Rules.push_back({.ID = "r"});
  FileConfig b = cloneConfig(a);
  b.Counters[0].Rules[0].ID = "changed";
  b.Counters.push_back(Plain("x", "X"));
  EXPECT_EQ(a.Counters.size(), 1u);
  EXPECT_EQ(a.Counters[0].Rules[0].ID, "r");
}

}  // namespace
}  // namespace qelm::counter
