// The shared checks of the plugins' looks, and reading, decoding and
// writing a settings file.
#include "services/common/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::settings {
namespace {

// ValidColour accepts "#" and then 3, 4, 6 or 8 hex digits of either case, with nothing before or
// after. ValidFontName accepts the empty string and up to 60 characters, but no ";" or quote of
// either kind. ValidID accepts 1 to 40 lower-case letters, digits and "-", but not a leading "-".
TEST(PluginSettings, ValuesOfALookAreCheckedByTheirForm) {
  struct Case {
    bool (*check)(std::string_view);
    std::string value;
    bool want;
  };
  // Each "ж" is two bytes in UTF-8, so cyr60 has 120 bytes. Its passing, next to sixty + "x"
  // failing at 61, shows that the font-name bound counts characters, not bytes.
  const std::string sixty(60, 'x'), cyr60 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "ж";
    return s;
  }();
  for (const auto& c : std::vector<Case>{
           {ValidColour, "#fff", true},          {ValidColour, "#FFFA", true},
           {ValidColour, "#a1B2c3", true},       {ValidColour, "#a1B2c3D4", true},
           {ValidColour, "#ff", false},          {ValidColour, "#fffff", false},
           {ValidColour, "fff", false},          {ValidColour, "#ggg", false},
           {ValidColour, " #fff", false},        {ValidColour, "#fff;}", false},
           {ValidColour, "", false},             {ValidFontName, "", true},
           {ValidFontName, "PT Sans_2.0-Bold", true}, {ValidFontName, "Шрифт 1", true},
           {ValidFontName, sixty, true},         {ValidFontName, cyr60, true},
           {ValidFontName, sixty + "x", false},  {ValidFontName, "a;b", false},
           {ValidFontName, "a'b", false},        {ValidFontName, "a\"b", false},
           {ValidID, "a", true},                 {ValidID, "deaths-2", true},
           {ValidID, std::string(40, 'a'), true}, {ValidID, std::string(41, 'a'), false},
           {ValidID, "-a", false},               {ValidID, "A", false},
           {ValidID, "", false},                 {ValidID, "a_b", false}}) {
    // The value is streamed so that a failing case names its input.
    EXPECT_EQ(c.check(c.value), c.want) << c.value;
  }
}

TEST(PluginSettings, AnImportedFileNameCarriesOneOfThePluginsKinds) {
  // Only "font" and "background" are given, so a well-formed "sound-1.mp3" must still be refused.
  const AssetNames names({"font", "background"});
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {"font-1.ttf", true},
           {"background-1712345678--my-photo-2.webp", true},
           {"background-12.jpeg", true},
           {"sound-1.mp3", false},  // another plugin's kind
           {"font-.ttf", false},
           {"font-1.t", false},
           {"font-1.abcdef", false},
           {"font-1--.ttf", false},
           {"font-1--My.ttf", false},
           {"font-1.ttf/../x", false},
           {"../font-1.ttf", false},
           {"xfont-1.ttf", false},
           {"font|background-1.ttf", false}}) {
    // Per the cases, a valid name is "<kind>-<digits>", then an optional "--<lower-case slug>",
    // then an extension. An empty number, an empty or upper-case slug, a one- or six-letter
    // extension, or any text before the kind or after the extension fails.
    EXPECT_EQ(names.Valid(name), want) << name;
  }
}

// The starting values differ from anything in the test texts, so a field a reader left alone is
// easy to see.
struct Record {
  std::string Name = "start";
  int64_t Size = 7;
};
// Each key is read with the current field as its fallback, which is how an absent key keeps the
// start value.
void Read(const JSONReader& r, Record& out) {
  r.Expect(JSONKind::Object);
  out.Name = r.Str("name", out.Name);
  out.Size = r.Int("size", out.Size, kJSONSaturate);
}

TEST(PluginSettings, DecodingKeepsTheStartWhereAKeyIsAbsentAndNamesTheFile) {
  // Decode takes the text, the file name used in its errors, the start value and the reader.
  auto full = Decode(R"({"name": "x", "size": 3})", "thing.json", Record{}, Read);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->Name, "x");
  EXPECT_EQ(full->Size, 3);
  // Only "size" is present, so "name" must stay "start".
  auto partial = Decode(R"({"size": 4})", "thing.json", Record{}, Read);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Name, "start");

  // Text that is not JSON at all fails. The "wrong" case is good JSON with a number where a string
  // is read.
  auto broken = Decode("{", "thing.json", Record{}, Read);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("thing.json: ")) << broken.error().Message();
  auto wrong = Decode(R"({"name": 5})", "thing.json", Record{}, Read);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("thing.json: ")) << wrong.error().Message();
  // Both errors carry the file name, yet they differ, so the message tells a syntax fault from a
  // type fault.
  EXPECT_NE(wrong.error().Message(), broken.error().Message());
}

TEST(PluginSettings, AMissingFileIsTheDefaultAndAnUnreadableOneIsAnError) {
  qelm::testing::TempDir dir;
  // The default and the parser return different texts, so the result shows which path LoadFile
  // took.
  auto load = [](const std::string& path) {
    return LoadFile(
        path, [] { return Result<std::string>("default"); },
        [](std::string_view text) { return Result<std::string>("parsed " + std::string(text)); });
  };
  // An absent path gives the default without calling the parser.
  EXPECT_EQ(load(dir / "none.json").value(), "default");
  ASSERT_TRUE(platform::WriteFile(dir / "there.json", "{}"));
  EXPECT_EQ(load(dir / "there.json").value(), "parsed {}");
  // A folder where the file should be is not a missing file.
  ASSERT_TRUE(platform::MkdirAll(dir / "folder.json"));
  EXPECT_FALSE(load(dir / "folder.json"));
}

TEST(PluginSettings, TheWriteCreatesTheFolderAndGivesTheFileItsMode) {
  qelm::testing::TempDir dir;
  for (unsigned mode : {0600u, 0644u}) {
    // "a/b" does not exist yet, so the write must make both folders.
    std::string path = dir / (mode == 0600u ? "a/b/secret.json" : "c/open.json");
    ASSERT_TRUE(WriteFile(path, ordered_json{{"b", 1}, {"a", "ж"}}, mode));
    // The expected text has a two-space indent, keeps insertion order ("b" before "a"), writes "ж"
    // as raw UTF-8 rather than an escape, and ends in a newline.
    EXPECT_EQ(platform::ReadFile(path).value(), "{\n  \"b\": 1,\n  \"a\": \"ж\"\n}\n");
    // The mode is checked for each of the two values, so it is not just a fixed default.
    EXPECT_EQ(platform::FileMode(path).value(), mode);
  }
  // A file where the folder should be fails and writes nothing.
  ASSERT_TRUE(platform::WriteFile(dir / "plain", "x"));
  EXPECT_FALSE(WriteFile(dir / "plain/x.json", ordered_json::object(), 0644));
}

}  // namespace
}  // namespace qelm::settings
