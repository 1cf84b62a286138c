/*
 * Tests the settings loader, repair on load, validation, writing, cloning and the two JSON
 * readers. The ConfigFile fixture writes settings text into a temporary folder and checks the
 * Config that comes back. Partial files keep absent objects at their defaults, while absent lists
 * come back empty. Every repair is checked on one file. Damaged files must fail with the file name
 * as a prefix. Validation reports only the first failure. A written file must read back equal and
 * leave no temporary behind. Mistyped members must give an error that names their path instead of
 * throwing.
 */
#include "donstats/config.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "donstats/service.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::donstats {
namespace {

class ConfigFile : public ::testing::Test {
 protected:
  // Writes text to path_ and loads it. A failed write is only a nonfatal expectation, so
  // loadConfig still runs and both failures are reported.
  Result<Config> load(const std::string& text) {
    EXPECT_TRUE(platform::WriteFile(path_, text));
    return loadConfig(path_);
  }
  // dir_ is declared before path_ and so is constructed first, which path_'s initializer needs
  // because it reads dir_.
  qelm::testing::TempDir dir_;
  std::string path_ = dir_ / "config/donate-stats.json";
  // Runs before each test body, so the config folder exists while the file itself does not until
  // load() writes it.
  void SetUp() override { ASSERT_TRUE(platform::MkdirAll(dir_ / "config")); }
};

// With no file present, the loader must return the default settings without creating the file, as
// the last check shows.
TEST_F(ConfigFile, MissingFileGivesTheDefaults) {
  auto c = loadConfig(path_);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->Widgets.size(), 2u);
  EXPECT_EQ(c->Widgets[0].ID, "top-stream");
  EXPECT_EQ(c->Widgets[0].Texts.Title, "Топ донатеров {period}");
  EXPECT_EQ(c->Widgets[1].ID, "biggest-month");
  EXPECT_EQ(c->Widgets[1].Design, "card");
  ASSERT_EQ(c->Thresholds.size(), 1u);
  EXPECT_FALSE(c->Thresholds[0].Enabled);
  EXPECT_EQ(c->Thresholds[0].ID, "every-1000");
  EXPECT_TRUE(c->Notices.Record.Enabled);
  EXPECT_EQ(c->Notices.Record.Periods, (std::vector<std::string>{"stream", "all"}));
  EXPECT_FALSE(c->Notices.Leader.Enabled);
  EXPECT_FALSE(platform::Exists(path_).value());  // nothing written
}

// dayStartHour 30 is clamped to 23. The widget and threshold lists, absent from the file, come
// back empty rather than defaulted. Absent objects such as notices, summary and stream keep their
// default values.
TEST_F(ConfigFile, OnlyADayStartHourKeepsTheRestButEmptiesTheLists) {
  auto c = load(R"({"dayStartHour": 30})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->DayStartHour, 23);
  EXPECT_TRUE(c->Widgets.empty());
  EXPECT_TRUE(c->Thresholds.empty());
  EXPECT_EQ(c->Notices.Record.Text, DefaultConfig().Notices.Record.Text);
  EXPECT_EQ(c->Summary.Template, DefaultConfig().Summary.Template);
  EXPECT_EQ(c->Summary.Separator, "comma");
  EXPECT_EQ(c->Stream.AfterMin, 30);
}

// One file holding every repair, each checked below.
TEST_F(ConfigFile, RepairsOnLoad) {
  // The input mixes many repairs at once: an unknown anonymous mode, blank and zero values, padded
  // and duplicate list entries, out-of-range numbers, a bad colour, unknown widget and slide
  // kinds, and a notice period outside the allowed set.
  auto c = load(R"({
    "anonymous": "Show", "nameMaxLen": 0, "anonymousName": "  ",
    "bannedWords": ["  Spam ", "", "spam"],
    "hidden": ["  Big   Fox ", "big fox", "", "Ёжик"],
    "aliases": {"  Lazy   CAT ": "  Cat  ", "same": "SAME", "": "x", "empty": " "},
    "stream": {"beforeMin": -5, "afterMin": 999},
    "widgets": [
      {"id": " a ", "count": -3, "slideSec": 1, "look": {"fontSize": 300, "bgOpacity": 0, "textColor": "red",
        "accentColor": "#abc", "align": "middle", "amountFormat": "SHORT", "tickerSpeed": 5}},
      {"id": "b", "count": 50, "type": "carousel", "period": "year", "design": "grid",
       "slides": [{"type": "carousel", "period": "day"}, {"type": "wat"}, {"type": "total", "period": "x"}]}
    ],
    "thresholds": [{"id": " t ", "period": "all", "mode": "ONCE", "text": "  go  "}],
    "notices": {"record": {"periods": ["stream", "year", "all"], "text": " "}, "leader": {"enabled": true}}
  })");
  ASSERT_TRUE(c) << c.error().Message();
  // "Show" is not an accepted mode and falls back to exclude. The blank anonymous name gets its
  // default, and nameMaxLen 0 becomes 24.
  EXPECT_EQ(c->Anonymous, "exclude");
  EXPECT_EQ(c->AnonymousName, "Аноним");
  EXPECT_EQ(c->NameMaxLen, 24);
  // Banned words are trimmed and lower-cased and the empty entry is dropped, but duplicates stay:
  // "  Spam " and "spam" both give "spam".
  EXPECT_EQ(c->BannedWords, (std::vector<std::string>{"spam", "spam"}));
  // Hidden names are reduced to name keys and deduplicated: "  Big   Fox " and "big fox" both give
  // "big fox", and "Ёжик" gives "ежик".
  EXPECT_EQ(c->Hidden, (std::vector<std::string>{"big fox", "ежик"}));
  // Alias keys become name keys and values are trimmed. Entries with an empty key or a blank value
  // are dropped, and so is a name mapped to itself in other case ("same" to "SAME").
  EXPECT_EQ(c->Aliases, (std::map<std::string, std::string>{{"lazy cat", "Cat"}}));
  // beforeMin -5 rises to 0 and afterMin 999 falls to 240. mergeGapMin, which the file does not
  // give, keeps 30.
  EXPECT_EQ(c->Stream.BeforeMin, 0);
  EXPECT_EQ(c->Stream.AfterMin, 240);
  EXPECT_EQ(c->Stream.MergeGapMin, 30);

  // Widget a has its padded id trimmed and takes type top and period stream. Count -3 becomes 5,
  // slideSec 1 becomes 2 and fontSize 300 becomes 200. The colour name falls back while a
  // three-digit hex colour stays. Unknown align and amount format fall back, and tickerSpeed 5
  // rises to 10.
  const Widget& a = c->Widgets[0];
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.Type, "top");
  EXPECT_EQ(a.Period, "stream");
  EXPECT_EQ(a.Count, 5);
  EXPECT_EQ(a.SlideSec, 2);
  EXPECT_EQ(a.Texts.Title, "Топ донатеров {period}");
  EXPECT_EQ(a.Texts.Empty, "");  // a blank empty text stays blank
  EXPECT_EQ(a.Look.FontSize, 200);
  EXPECT_EQ(a.Look.BgOpacity, 0);
  EXPECT_EQ(a.Look.TextColor, "#FFFFFF");
  EXPECT_EQ(a.Look.AccentColor, "#abc");
  EXPECT_EQ(a.Look.BgColor, "#101522");
  EXPECT_EQ(a.Look.Align, "left");
  EXPECT_EQ(a.Look.AmountFormat, "full");
  EXPECT_EQ(a.Look.TickerSpeed, 10);
  EXPECT_FALSE(a.Look.ShowAmounts);  // flags missing from the file read false
  EXPECT_FALSE(a.Look.Animate);

  // Widget b's count 50 falls to 20, and period year and design grid fall back. Of its three
  // slides, the nested carousel and the unknown type are dropped, and the total slide's bad period
  // becomes stream.
  const Widget& b = c->Widgets[1];
  EXPECT_EQ(b.Count, 20);
  EXPECT_EQ(b.Period, "stream");
  EXPECT_EQ(b.Design, "list");
  EXPECT_EQ(b.Texts.Title, "");  // a carousel's title may stay blank
  EXPECT_EQ(b.Texts.Row, "{place}. {user} — {amount}");
  ASSERT_EQ(b.Slides.size(), 1u);
  EXPECT_EQ(b.Slides[0].Type, "total");
  EXPECT_EQ(b.Slides[0].Period, "stream");

  // The threshold's id and text are trimmed, period all becomes stream, and mode "ONCE" is not
  // accepted as written and becomes every.
  const Threshold& t = c->Thresholds[0];
  EXPECT_EQ(t.ID, "t");
  EXPECT_EQ(t.Period, "stream");
  EXPECT_EQ(t.Mode, "every");
  EXPECT_EQ(t.Text, "go");

  // "year" is dropped from the record periods and the blank record text returns to its default.
  // The leader notice gets enabled from the file but keeps its default periods.
  EXPECT_EQ(c->Notices.Record.Periods, (std::vector<std::string>{"stream", "all"}));
  EXPECT_EQ(c->Notices.Record.Text, "Новый рекорд {period}: {user} — {amount}!");
  EXPECT_TRUE(c->Notices.Leader.Enabled);
  EXPECT_EQ(c->Notices.Leader.Periods, (std::vector<std::string>{"stream"}));  // key by key
}

TEST_F(ConfigFile, NameLengthBounds) {
  // Each pair is input and expected value: 0 and -1 fall back to 24, 2 rises to 4, 100 falls to
  // 60, and 30 passes unchanged.
  for (auto [in, want] : {std::pair{0, 24}, {2, 4}, {100, 60}, {-1, 24}, {30, 30}}) {
    // Doubled braces in the format string become literal braces, so in=2 writes {"nameMaxLen": 2}.
    auto c = load(fmt::format(R"({{"nameMaxLen": {}}})", in));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->NameMaxLen, want) << in;
  }
}

TEST_F(ConfigFile, DamagedFilesFailWithThePrefix) {
  // Each text must fail to load: a string or a fractional number where an integer is wanted,
  // broken JSON, an object where a list is wanted, a top-level array, and a non-string alias
  // value.
  for (const char* text : {R"({"dayStartHour": "6"})", "{not json", R"({"widgets": [{"count": "5"}]})",
                           R"({"widgets": {}})", R"({"dayStartHour": 6.5})", "[]", R"({"aliases": {"a": 1}})"}) {
    auto c = load(text);
    ASSERT_FALSE(c) << text;
    EXPECT_TRUE(c.error().Message().starts_with("donate-stats.json: ")) << c.error().Message();
  }
}

TEST(ConfigValidate, FirstFailureWins) {
  // Edits a default config, normalizes it, then validates it. Returns an empty string on success
  // or the message of the first failure.
  auto with = [](auto edit) {
    Config c = DefaultConfig();
    edit(c);
    c.normalize();
    auto st = c.validate();
    return st ? std::string() : st.error().Message();
  };
  EXPECT_EQ(with([](Config&) {}), "");
  // 31 widgets or 31 thresholds are too many. Further cases reject a widget id with an upper-case
  // letter, a leading hyphen, 41 characters, or a repeat, and a blank widget name. A 60-letter
  // ASCII name passes.
  EXPECT_EQ(with([](Config& c) { c.Widgets.resize(31, c.Widgets[0]); }), "виджетов не больше 30");
  EXPECT_EQ(with([](Config& c) { c.Thresholds.resize(31, c.Thresholds[0]); }), "порогов не больше 30");
  EXPECT_EQ(with([](Config& c) { c.Widgets[0].ID = "Top"; }), "неверный id виджета \"Top\"");
  EXPECT_EQ(with([](Config& c) { c.Widgets[0].ID = "-a"; }), "неверный id виджета \"-a\"");
  EXPECT_EQ(with([](Config& c) { c.Widgets[0].ID = std::string(41, 'a'); }),
            "неверный id виджета \"" + std::string(41, 'a') + "\"");
  EXPECT_EQ(with([](Config& c) { c.Widgets[1].ID = "top-stream"; }), "id виджета \"top-stream\" повторяется");
  EXPECT_EQ(with([](Config& c) { c.Widgets[0].Name = "  "; }), "у виджета должно быть название");
  EXPECT_EQ(with([](Config& c) { c.Widgets[0].Name = std::string(60, 'x'); }), "");
  // 61 two-byte Cyrillic letters, which the validator must refuse as longer than 60.
  std::string long61;
  for (int i = 0; i < 61; ++i) long61 += "ж";
  EXPECT_EQ(with([&](Config& c) { c.Widgets[0].Name = long61; }), "название «" + long61 + "» длиннее 60 символов");
  // Font names may mix scripts, digits, spaces, dots, underscores and hyphens. Semicolons and
  // braces are refused.
  EXPECT_EQ(with([](Config& c) { c.Widgets[0].Look.FontFamily = "Times New Roman"; }), "");
  EXPECT_EQ(with([](Config& c) { c.Widgets[0].Look.FontFamily = "Шрифт 2.0_x-y"; }), "");
  EXPECT_EQ(with([](Config& c) { c.Widgets[0].Look.FontFamily = "a;}body{x"; }),
            "в названии шрифта только буквы, цифры, пробел, точка, дефис");
  // A carousel with no slides fails, and thresholds need their own non-empty id and an amount
  // above zero.
  EXPECT_EQ(with([](Config& c) { c.Widgets[0].Type = "carousel"; }), "в карусели «Топ стрима» нет ни одного блока");
  EXPECT_EQ(with([](Config& c) { c.Thresholds.push_back(c.Thresholds[0]); }), "у каждого порога должен быть свой id");
  EXPECT_EQ(with([](Config& c) { c.Thresholds[0].ID = ""; }), "у каждого порога должен быть свой id");
  EXPECT_EQ(with([](Config& c) { c.Thresholds[0].Amount = 0; }), "сумма порога должна быть больше нуля");
}

// Writes a slightly edited default config into folders that do not exist yet, then reads it back
// and compares the JSON. The text starts with dayStartHour at two-space indentation and ends with
// a newline.
TEST_F(ConfigFile, WriteIsAtomicAndReadsBack) {
  Config c = DefaultConfig();
  c.Aliases["fox"] = "Лиса";
  c.Widgets[0].Look.ShowMessage = true;
  ASSERT_TRUE(writeJSONFile(dir_ / "new/sub/donate-stats.json", ToJSON(c)));
  auto back = loadConfig(dir_ / "new/sub/donate-stats.json");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ToJSON(*back), ToJSON(c));
  auto text = platform::ReadFile(dir_ / "new/sub/donate-stats.json").value();
  EXPECT_TRUE(text.starts_with("{\n  \"dayStartHour\": 6,\n  \"anonymous\""));
  EXPECT_EQ(text.back(), '\n');
  // No temporary file is left behind.
  DIR* d = opendir((dir_ / "new/sub").c_str());
  int files = 0;
  while (auto* e = readdir(d)) files += e->d_name[0] != '.' || std::string(e->d_name).starts_with(".donate");
  closedir(d);
  EXPECT_EQ(files, 1);
}

TEST_F(ConfigFile, FailedRenameLeavesNoTemporary) {
  // A folder in the file's place makes the final rename fail.
  ASSERT_TRUE(platform::MkdirAll(path_ + "/keep"));
  EXPECT_FALSE(writeJSONFile(path_, ToJSON(DefaultConfig())));
  DIR* d = opendir((dir_ / "config").c_str());
  std::vector<std::string> names;
  while (auto* e = readdir(d))
    if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) names.push_back(e->d_name);
  closedir(d);
  EXPECT_EQ(names, (std::vector<std::string>{"donate-stats.json"}));
}

// cloneConfig must give a deep copy: editing the clone's widgets and aliases leaves the source
// unchanged.
TEST(ConfigClone, CopiesShareNothing) {
  Config c = DefaultConfig();
  Config d = cloneConfig(c);
  d.Widgets[0].Name = "changed";
  d.Aliases["a"] = "b";
  EXPECT_EQ(c.Widgets[0].Name, "Топ стрима");
  EXPECT_TRUE(c.Aliases.empty());
}

// The settings file and the manual-donation form, fed a member of the wrong
// type: never an exception, and an error that names the member's path.
TEST(ConfigReaders, AMistypedMemberIsAnErrorNamingItsPath) {
  // Each case places one wrong-typed value at the member named by its path.
  const json obj = json::object(), list = json::array({1});
  const std::pair<const char*, json> cases[] = {
      {"dayStartHour", "6"},
      {"anonymousName", 5},
      {"bannedWords", list},
      {"hidden", obj},
      {"aliases", list},
      {"aliases.Ann", 1},
      {"stream", 5},
      {"stream.beforeMin", 1.5},
      {"widgets", obj},
      {"widgets[0]", 5},
      {"widgets[0].count", "5"},
      {"widgets[0].slides[0].type", 1},
      {"widgets[0].texts.title", list},
      {"widgets[0].look.animate", "yes"},
      {"thresholds[0].text", 1},
      {"notices.record.periods", "day"},
      {"summary.showAmounts", 1},
  };
  for (const auto& [path, value] : cases) {
    // Builds {"widgets":[{"slides":[{"type":1}]}]} and the like from the path.
    json doc = json::object();
    json* at = &doc;
    std::string_view rest = path;
    // Splits the path at dots and brackets. nlohmann operator[] turns a null into an object for a
    // key and into an array for an index, so "widgets[0].count" builds
    // {"widgets":[{"count":...}]}.
    while (!rest.empty()) {
      size_t end = rest.find_first_of(".[");
      std::string key(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      at = &(*at)[key];
      while (rest.starts_with("[")) {
        size_t close = rest.find(']');
        // For "[0]", close is 2, so substr(1, 1) is "0", and three characters are removed.
        at = &(*at)[std::stoul(std::string(rest.substr(1, close - 1)))];
        rest.remove_prefix(close + 1);
      }
      if (rest.starts_with(".")) rest.remove_prefix(1);
    }
    *at = value;
    Config c;
    Status st;
    ASSERT_NO_THROW(st = FromJSON(doc, c)) << path;
    ASSERT_FALSE(st) << doc.dump();
    EXPECT_TRUE(st.error().Message().starts_with(std::string(path) + ":")) << st.error().Message();
  }
}

// Each text has one mistyped member. The error must start with that member's key, which is the
// object's only key.
TEST(ConfigReaders, AMistypedManualDonationIsRefusedByName) {
  for (const char* text : {R"({"user":1})", R"({"message":{}})", R"({"amount":"5"})", R"({"at":5})",
                           R"({"recordOnly":"yes"})", R"({"currency":["RUB"]})"}) {
    json in = json::parse(text);
    Result<ManualDonation> m;
    ASSERT_NO_THROW(m = ManualFromJSON(in)) << text;
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().Message().starts_with(in.begin().key() + ": ")) << m.error().Message();
  }
}

}  // namespace
}  // namespace qelm::donstats
