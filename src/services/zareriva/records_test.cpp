/*
 * Exercises the quote book's record layer through table-driven cases: media references per slot,
 * presentation limits, whole-file settings validation, the settings file's load and save on disk,
 * stored payload shapes and decoding, and identifier and channel normalisation. Each table test
 * starts from a default value and applies one edit through a lambda. It then compares the first
 * error message, so an empty expected string means the value must pass. The settings-file fixture
 * gives every test its own temporary directory, with the file placed in a config subfolder that
 * does not exist yet.
 */
#include "services/zareriva/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "platform/platform.h"
#include "platform/tempdir.h"

namespace qelm::zareriva {
namespace {

// Collapses a Status to one comparable string: the error message on failure, the empty string on
// success.
std::string errorOf(const Status& st) { return st ? "" : st.error().Message(); }

TEST(Media, ReferencesBySlot) {
  struct Case {
    std::string value, slot;
    bool ok;
  };
  // The cases show the rules. An empty reference passes in both slots. A remote reference needs an
  // http or https scheme (case-insensitive), a host and an extension that fits the slot, taken
  // from the path before any query or fragment. A local reference must sit directly under
  // /media/zareriva/ with a plain file name: no subfolder, escapes, backslash, colon or query.
  const Case cases[] = {
      {"", "visual", true},
      {"", "audio", true},
      {"https://cdn.example.org/clips/Intro.WEBM?sig=abc#t", "visual", true},
      {"HTTP://cdn.example.org/a.png", "visual", true},
      {"https://cdn.example.org/clip", "visual", false},
      {"https://cdn.example.org/", "visual", false},
      {"https:///a.png", "visual", false},
      {"ftp://cdn.example.org/a.png", "visual", false},
      {"https://cdn.example.org/a.mp3", "visual", false},
      {"https://cdn.example.org/a.mp3", "audio", true},
      {"https://cdn.example.org/a.png?x=.mp3", "audio", false},
      {"/media/zareriva/abc.webm", "visual", true},
      {"/media/zareriva/abc.webm", "audio", false},
      {"/media/zareriva/abc.ogg", "audio", true},
      {"/media/zareriva/sub/abc.png", "visual", false},
      {"/media/zareriva/..png", "visual", false},
      {"/media/zareriva/a%2e.png", "visual", false},
      {"/media/zareriva/a\\b.png", "visual", false},
      {"/media/zareriva/a:b.png", "visual", false},
      {"/media/zareriva/a.png?x", "visual", false},
      {"/media/zareriva/", "visual", false},
      {"/media/other/a.png", "visual", false},
      {"a.png", "visual", false},
      {"/media/zareriva/a.txt", "visual", false},
  };
  // Streaming the value and slot makes a failing row name itself.
  for (const auto& c : cases) EXPECT_EQ(validMedia(c.value, c.slot), c.ok) << c.value << " as " << c.slot;

  // The extension is the text after the last dot only when no slash or backslash follows that dot,
  // and it comes back lowercased.
  EXPECT_EQ(mediaExt("dir.v2/clip"), "") << "a dot before the last slash is no extension";
  EXPECT_EQ(mediaExt("C:\\dir.x\\Clip.JPEG"), ".jpeg");
  // mediaKind classifies by extension, giving an empty string for types outside both lists.
  EXPECT_EQ(mediaKind("a.GIF"), "image");
  EXPECT_EQ(mediaKind("a.wav"), "audio");
  EXPECT_EQ(mediaKind("a.mkv"), "");
}

TEST(Looks, EachRuleAndItsEdges) {
  struct Case {
    const char* name;
    std::function<void(Presentation&)> edit;
    std::string want;
  };
  // The same message is expected for wrong-kind media in either slot, so both slot cases share it.
  const std::string media =
      "выберите медиафайл подходящего типа или прямую ссылку на файл (.png, .gif, .mp4, .webm, .mp3…)";
  // Every numeric limit is inclusive at both ends: 1 to 600 seconds, 0 to 100 volume, 12 to 120
  // font size.
  const Case cases[] = {
      {"default", [](Presentation&) {}, ""},
      {"audio in visual", [](Presentation& p) { p.Visual = "/media/zareriva/a.mp3"; }, media},
      {"video in audio", [](Presentation& p) { p.Audio = "/media/zareriva/a.webm"; }, media},
      {"layout", [](Presentation& p) { p.Layout = "left"; }, "неизвестное расположение медиа"},
      {"background", [](Presentation& p) { p.Layout = "background"; }, ""},
      {"duration 0", [](Presentation& p) { p.DurationSec = 0; }, "длительность должна быть от 1 до 600 секунд"},
      {"duration 601", [](Presentation& p) { p.DurationSec = 601; }, "длительность должна быть от 1 до 600 секунд"},
      {"duration 1", [](Presentation& p) { p.DurationSec = 1; }, ""},
      {"duration 600", [](Presentation& p) { p.DurationSec = 600; }, ""},
      {"video -1", [](Presentation& p) { p.VideoVolume = -1; }, "громкость должна быть от 0 до 100"},
      {"audio 101", [](Presentation& p) { p.AudioVolume = 101; }, "громкость должна быть от 0 до 100"},
      {"volumes 0 and 100",
       [](Presentation& p) {
         p.VideoVolume = 0;
         p.AudioVolume = 100;
       },
       ""},
      {"font 11", [](Presentation& p) { p.FontSize = 11; }, "размер текста должен быть от 12 до 120"},
      {"font 121", [](Presentation& p) { p.FontSize = 121; }, "размер текста должен быть от 12 до 120"},
      {"font 12", [](Presentation& p) { p.FontSize = 12; }, ""},
      {"font 120", [](Presentation& p) { p.FontSize = 120; }, ""},
      {"first failure wins",
       [](Presentation& p) {
         // Layout is checked before font size, and validation reports only the first failing rule.
         p.Layout = "left";
         p.FontSize = 0;
       },
       "неизвестное расположение медиа"},
  };
  for (const auto& c : cases) {
    Presentation p;
    c.edit(p);
    EXPECT_EQ(errorOf(validateLook(p)), c.want) << c.name;
  }
}

// Builds a media binding with fixed non-empty text that passes validation on its own, so each case
// can break exactly one field.
RewardBinding media(std::string id, std::string reward) {
  return {.ID = std::move(id), .RewardID = std::move(reward), .Action = "media", .TextMode = "fixed", .Text = "Ура"};
}

TEST(Settings, ValidationOverTheWholeFile) {
  struct Case {
    const char* name;
    std::function<void(std::vector<ChannelConfig>&)> edit;
    std::string want;
  };
  const std::string channel = "некорректный или повторяющийся канал";
  const std::string oneWord = "укажите команду одним словом без !";
  const std::string unique = "укажите уникальную награду для каждого действия";
  // Channel names must already be normalised (lowercase, no '#', no surrounding spaces, non-empty)
  // and unique in the file. The command must be valid even when disabled. Reward IDs and binding
  // IDs must be non-empty and unique within one channel, but may repeat across channels.
  const Case cases[] = {
      {"two good channels", [](auto&) {}, ""},
      {"leading #", [](auto& l) { l[0].Channel = "#alpha"; }, channel},
      {"capitals", [](auto& l) { l[0].Channel = "Alpha"; }, channel},
      {"spaces", [](auto& l) { l[0].Channel = " alpha"; }, channel},
      {"empty", [](auto& l) { l[0].Channel = ""; }, channel},
      {"twice", [](auto& l) { l[1].Channel = "alpha"; }, channel},
      {"bad look", [](auto& l) { l[1].Look.FontSize = 200; }, "размер текста должен быть от 12 до 120"},
      {"bang", [](auto& l) { l[0].Command = "!цитата"; }, oneWord},
      {"space", [](auto& l) { l[0].Command = "моя цитата"; }, oneWord},
      {"empty command while off",
       [](auto& l) {
         l[0].CommandEnabled = false;
         l[0].Command = "";
       },
       oneWord},
      {"hyphen", [](auto& l) { l[0].Command = "add-quote"; }, "команда содержит недопустимый символ"},
      {"letters digits underscore", [](auto& l) { l[0].Command = "цитата_quote2"; }, ""},
      {"same reward twice",
       [](auto& l) { l[0].Rewards = {media("a", "r1"), media("b", "r1")}; }, unique},
      {"same binding id twice",
       [](auto& l) { l[0].Rewards = {media("a", "r1"), media("a", "r2")}; }, unique},
      {"empty reward id", [](auto& l) { l[0].Rewards = {media("a", "")}; }, unique},
      {"same reward in two channels",
       [](auto& l) {
         l[0].Rewards = {media("a", "r1")};
         l[1].Rewards = {media("a", "r1")};
       },
       ""},
      {"unknown action",
       [](auto& l) {
         l[0].Rewards = {media("a", "r1")};
         l[0].Rewards[0].Action = "dance";
       },
       "неизвестное действие награды"},
      {"addQuote needs nothing more",
       [](auto& l) { l[0].Rewards = {{.ID = "a", .RewardID = "r1", .Action = "addQuote"}}; }, ""},
      {"text mode",
       [](auto& l) {
         l[0].Rewards = {media("a", "r1")};
         l[0].Rewards[0].TextMode = "random";
       },
       "неизвестный источник текста"},
      {"nothing to show in fixed mode",
       [](auto& l) {
         l[0].Rewards = {media("a", "r1")};
         l[0].Rewards[0].Text = "  ";
       },
       "добавьте текст или медиа к награде"},
      {"viewer mode needs no text",
       [](auto& l) {
         l[0].Rewards = {media("a", "r1")};
         l[0].Rewards[0].Text = "";
         l[0].Rewards[0].TextMode = "viewer";
       },
       ""},
      {"2001 code points",
       [](auto& l) {
         l[0].Rewards = {media("a", "r1")};
         std::string t;
         // Each "ж" is two UTF-8 bytes, so 2001 of them is 4002 bytes; the 2000 limit counts code
         // points, not bytes.
         for (int i = 0; i < 2001; ++i) t += "ж";
         l[0].Rewards[0].Text = t;
       },
       "текст награды длиннее 2000 символов"},
      {"2000 code points",
       [](auto& l) {
         l[0].Rewards = {media("a", "r1")};
         std::string t;
         for (int i = 0; i < 2000; ++i) t += "ж";
         l[0].Rewards[0].Text = t;
       },
       ""},
      {"binding look",
       [](auto& l) {
         l[0].Rewards = {media("a", "r1")};
         l[0].Rewards[0].Look.DurationSec = 0;
       },
       "длительность должна быть от 1 до 600 секунд"},
  };
  for (const auto& c : cases) {
    // A fresh two-entry list per case keeps one case's edit from leaking into the next.
    std::vector<ChannelConfig> list = {defaultEntry("alpha"), defaultEntry("beta")};
    c.edit(list);
    EXPECT_EQ(errorOf(validateConfig(list)), c.want) << c.name;
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::TempDir::Make("zareriva").value();
    // The config subfolder is not created here, so saving must create missing parent directories.
    path_ = (std::filesystem::path(dir_.Path()) / "config" / "zareriva.json").string();
  }
  platform::TempDir dir_;
  std::string path_;
};

TEST_F(SettingsFile, MissingIsEmptyAndASaveReadsBackWithoutFinalNewline) {
  // A file that does not exist loads as an empty list rather than an error.
  auto none = loadConfig(path_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  auto a = defaultEntry("alpha");
  a.Rewards = {media("b1", "r1")};
  a.Look.Visual = "/media/zareriva/x.png";
  ASSERT_TRUE(saveConfig(path_, {a, defaultEntry("beta")}));
  auto text = platform::ReadFile(path_).value();
  // Saved JSON uses two-space indentation with the channels array first and fields in declaration
  // order.
  EXPECT_TRUE(text.starts_with("{\n  \"channels\": [\n    {\n      \"channel\": \"alpha\",")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The file is written with owner-only read and write permission.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = loadConfig(path_);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  // Round-trip equality covers the binding and the media reference, not only the channel name.
  EXPECT_EQ((*back)[0], a);
  // Nothing but the file is left in its folder.
  int entries = 0;
  // A single directory entry shows that saving leaves no temporary or backup file beside the
  // config.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFile, BadFilesFailWithTheirCauseAndAnInvalidSaveWritesNothing) {
  ASSERT_TRUE(platform::MkdirAll(std::filesystem::path(path_).parent_path().string()));
  ASSERT_TRUE(platform::WriteFile(path_, "{\"channels\": ["));
  auto broken = loadConfig(path_);
  ASSERT_FALSE(broken);
  // Parse errors and type errors carry the file name as a prefix.
  EXPECT_TRUE(broken.error().Message().starts_with("zareriva.json: ")) << broken.error().Message();

  ASSERT_TRUE(platform::WriteFile(path_, R"({"channels": [{"channel": 5}]})"));
  auto typed = loadConfig(path_);
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().Message().starts_with("zareriva.json: ")) << typed.error().Message();

  ASSERT_TRUE(platform::WriteFile(path_, R"({"channels": [{"channel": "#Alpha", "command": "q"}]})"));
  auto invalid = loadConfig(path_);
  ASSERT_FALSE(invalid);
  // A file that parses but fails validation yields the bare validation message, without the
  // file-name prefix.
  EXPECT_EQ(invalid.error().Message(), "некорректный или повторяющийся канал");

  auto bad = defaultEntry("alpha");
  bad.Command = "";
  // The empty command fails validation, so saveConfig must return before touching the file; the
  // next line checks the old bytes survive.
  EXPECT_FALSE(saveConfig(path_, {bad}));
  EXPECT_EQ(platform::ReadFile(path_).value(), R"({"channels": [{"channel": "#Alpha", "command": "q"}]})");
}

TEST(Payloads, KeysInStoredOrderAndOverridesOnlyWhenSet) {
  Quote q{.ID = "q", .Text = "t", .Source = "chat", .Status = "pending", .CreatedAt = "c"};
  // An unset look serialises as an empty object, and the other keys appear in stored order.
  EXPECT_EQ(record(kQuote, q.ID, q).Payload,
            R"({"id":"q","text":"t","author":"","submittedBy":"","userId":"","source":"chat","status":"pending",)"
            R"("createdAt":"c","look":{}})");
  q.Look.FontSize = 48;
  q.Look.Layout = "bottom";
  // Only fields set on the override appear in the look object; the substring starts at the look
  // key to check just that tail.
  EXPECT_EQ(record(kQuote, q.ID, q).Payload.substr(record(kQuote, q.ID, q).Payload.find("\"look\"")),
            R"("look":{"layout":"bottom","fontSize":48}})");
  Receipt r{.ID = "red", .RewardID = "rw"};
  EXPECT_EQ(record(kReceipt, r.ID, r).Payload,
            R"({"id":"red","rewardId":"rw","ready":false,"done":false,"error":"","retryAt":0})");
  // applyOverride copies only the set fields, so DurationSec keeps the Presentation default of 8.
  auto p = applyOverride(Presentation{}, q.Look);
  EXPECT_EQ(p.FontSize, 48);
  EXPECT_EQ(p.Layout, "bottom");
  EXPECT_EQ(p.DurationSec, 8);

  auto decoded = decodeAll<Quote>(kQuote, {record(kQuote, q.ID, q).Payload});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->front(), q);
  // One undecodable payload fails the whole batch, whether the JSON is broken or a field has the
  // wrong type.
  EXPECT_FALSE(decodeAll<Quote>(kQuote, {record(kQuote, q.ID, q).Payload, "{not json"}));
  EXPECT_FALSE(decodeAll<Quote>(kQuote, {R"({"id": 7})"}));
}

TEST(Ids, ThirtyTwoLowerHexAndDistinct) {
  std::set<std::string> seen;
  // 200 draws must all be 32 lowercase hex characters, and the set size proves none repeat.
  for (int i = 0; i < 200; ++i) {
    auto v = id();
    ASSERT_EQ(v.size(), 32u);
    for (char c : v) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << v;
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 200u);
  // normalizeChannel trims and lowercases but strips only one leading '#', so "##x" keeps its
  // second.
  EXPECT_EQ(normalizeChannel("  #StreamerName "), "streamername");
  EXPECT_EQ(normalizeChannel("##x"), "#x");
}

}  // namespace
}  // namespace qelm::zareriva
