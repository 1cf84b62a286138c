/*
 * Tests the embedded defaults and the seeding. The gacha settings must name exactly the embedded
 * card pictures, first-run seeding writes the defaults with their modes, and later runs keep the
 * streamer's files. The early built-in gacha collection must be recognised and upgraded, and
 * Legacy builds variants of it for the table-driven recognition test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "config/defaults.h"
#include "config/seed.h"
#include "core/json.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::config {
namespace {

using ::testing::ElementsAre;

std::string Read(const std::string& path) { return platform::ReadFile(path).value(); }

// The twelve card ids of the default gacha collection; each has one face picture.
const char* const kCards[] = {"stream_afk",  "stream_clip",  "stream_echo",        "stream_hot_mic",
                              "stream_hype", "stream_lag",   "stream_mod",         "stream_raid",
                              "stream_ruble", "stream_silent_chat", "stream_streamer", "stream_tea"};

// Paths relative to the media folder: twelve faces plus the card back, thirteen in all, matching
// the count of embedded picture files.
std::vector<std::string> CardPictures() {
  std::vector<std::string> out;
  for (const char* c : kCards) out.push_back(std::string("gacha/") + c + "/face.png");
  out.push_back("gacha/stream_pack_back/back.png");
  return out;
}

uint32_t BigEndian(std::string_view s, size_t at) {
  // Each byte goes through unsigned char first, so bytes above 0x7F do not sign-extend into the
  // higher bits.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  // For example, bytes 00 00 02 1C give 540.
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(DefaultsTest, GachaSettingsNameTheEmbeddedPictures) {
  auto gacha = ParseJSON(ReadDefault("defaults/gacha.json").value()).value();
  std::set<std::string> named;
  // Only the first collection is checked; its card back and each item's face asset form the named
  // set.
  const auto& col = gacha["collections"].at(0);
  named.insert(col["cardBack"].get<std::string>());
  for (const auto& item : col["items"]) named.insert(item["assets"]["face"].get<std::string>());
  auto want = CardPictures();
  EXPECT_EQ(named, std::set<std::string>(want.begin(), want.end()));
  EXPECT_EQ(col["items"].size(), 12u);

  auto files = DefaultsUnder("defaults/gacha-media/");
  ASSERT_EQ(files.size(), 13u);
  for (const auto& f : files) {
    SCOPED_TRACE(std::string(f.path));
    // The embedded path minus its prefix, with gacha/ in front, is how gacha.json names the
    // picture.
    EXPECT_TRUE(named.contains("gacha/" + std::string(f.path.substr(std::string_view("defaults/gacha-media/").size()))));
    // PNG signature, then IHDR: 540 x 756, bit depth 8, colour type 2 (RGB).
    ASSERT_GT(f.data.size(), 33u);
    EXPECT_EQ(f.data.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(BigEndian(f.data, 16), 540u);
    EXPECT_EQ(BigEndian(f.data, 20), 756u);
    EXPECT_EQ(f.data[24], 8);
    EXPECT_EQ(f.data[25], 2);
  }
  auto chat = ParseJSON(ReadDefault("defaults/chat.json").value()).value();
  EXPECT_EQ(chat["overlay"]["style"], "classic");
  EXPECT_EQ(chat["commands"][0]["trigger"], "!зрители");
  EXPECT_FALSE(chat.contains("tts"));
}

TEST(SeedTest, FirstRunSeedsAndLaterRunsKeepFiles) {
  qelm::testing::TempDir tmp;
  std::string media = tmp / "media", gacha = tmp / "gacha.json", chat = tmp / "chat.json";
  ASSERT_TRUE(SeedGachaConfig(gacha, media));
  ASSERT_TRUE(SeedChatConfig(chat));
  EXPECT_EQ(Read(gacha), ReadDefault("defaults/gacha.json").value());
  EXPECT_EQ(Read(chat), ReadDefault("defaults/chat.json").value());
  EXPECT_EQ(platform::FileMode(chat).value(), 0600u);
  for (const auto& pic : CardPictures()) {
    // pic.substr(6) drops the six-character "gacha/", so the picture maps back to its embedded
    // path.
    EXPECT_EQ(Read(platform::Join(media, pic)), ReadDefault("defaults/gacha-media/" + pic.substr(6)).value()) << pic;
    EXPECT_EQ(platform::FileMode(platform::Join(media, pic)).value(), 0644u);
  }

  // The streamer's own files survive every later seeding.
  ASSERT_TRUE(platform::WriteFile(gacha, "{\"mine\": 1}"));
  ASSERT_TRUE(platform::WriteFile(chat, "{\"mine\": 2}"));
  std::string tea = platform::Join(media, "gacha/stream_tea/face.png");
  ASSERT_TRUE(platform::WriteFile(tea, "my tea"));
  // Removing one picture shows that the later SeedGachaConfig copies nothing while gacha.json
  // exists; the direct SeedGachaMedia call below then restores it.
  ASSERT_TRUE(platform::Remove(platform::Join(media, "gacha/stream_afk/face.png")));
  ASSERT_TRUE(SeedGachaConfig(gacha, media));
  ASSERT_TRUE(SeedChatConfig(chat));
  EXPECT_EQ(Read(gacha), "{\"mine\": 1}");
  EXPECT_EQ(Read(chat), "{\"mine\": 2}");
  EXPECT_FALSE(platform::Exists(platform::Join(media, "gacha/stream_afk/face.png")).value())
      << "an existing gacha.json suppresses copying the pictures";

  ASSERT_TRUE(SeedGachaMedia(media));
  // The replaced picture keeps the streamer's bytes because SeedGachaMedia skips any file already
  // there.
  EXPECT_EQ(Read(tea), "my tea");
  EXPECT_TRUE(platform::Exists(platform::Join(media, "gacha/stream_afk/face.png")).value());
}

TEST(SeedTest, HasJSONValue) {
  // Each empty form must match exactly; the second list shows that whitespace or a falsy scalar
  // still counts as a value.
  for (std::string_view empty : {"", "null", "[]", "{}"}) EXPECT_FALSE(detail::HasJSONValue(empty)) << empty;
  for (std::string_view v : {"[ ]", "{ }", "0", "false", "\"\"", "[1]"}) EXPECT_TRUE(detail::HasJSONValue(v)) << v;
}

// The collections of the early built-in default, with one part replaced.
std::string Legacy(const std::string& extra = "", const std::string& items = "") {
  // The default items vary how emptiness is written (image "" with assets {}, both absent, assets
  // null), and all must still count as the early default.
  std::string it = items.empty()
                       ? R"([{"id":"common_potion","name":"Зелье","rarity":"common","image":"","assets":{}},
                            {"id":"rare_sword","name":"Меч","rarity":"rare"},
                            {"id":"legendary_crown","name":"Корона","rarity":"legendary","assets":null}])"
                       : items;
  // extra lands between cardBack and items inside the single collection object, so a case can add
  // keys such as rewards or rewardId.
  return R"([{"id":"default","name":"Стандарт","cardBack":"")" + extra + R"(,"items":)" + it + "}]";
}

TEST(SeedTest, IsLegacyGachaDefault) {
  // Each case changes one condition of IsLegacyGachaDefault. The rewards with a space fail because
  // HasJSONValue matches exact text. Two collections is built by splicing the collection object of
  // Legacy twice into one array.
  struct Case {
    const char* what;
    std::string raw;
    bool want;
  } cases[] = {
      {"plain", Legacy(), true},
      {"rewards null, no donation", Legacy(R"(,"rewards":null)"), true},
      {"empty rewards and donation", Legacy(R"(,"rewards":[],"donation":{},"rewardId":null)"), true},
      {"rewards with a space inside", Legacy(R"(,"rewards":[ ])"), false},
      {"a donation rule", Legacy(R"(,"donation":{"enabled":false})"), false},
      {"a reward id", Legacy(R"(,"rewardId":"r1")"), false},
      {"a repeated key, last wins", Legacy(R"(,"rewardId":"r1","rewardId":"")"), true},
      {"items reordered",
       Legacy("", R"([{"id":"rare_sword"},{"id":"common_potion"},{"id":"legendary_crown"}])"), false},
      {"an item image", Legacy("", R"([{"id":"common_potion","image":"a.png"},{"id":"rare_sword"},{"id":"legendary_crown"}])"),
       false},
      {"an item asset",
       Legacy("", R"([{"id":"common_potion","assets":{"face":"x"}},{"id":"rare_sword"},{"id":"legendary_crown"}])"),
       false},
      {"two items", Legacy("", R"([{"id":"common_potion"},{"id":"rare_sword"}])"), false},
      {"id of wrong type", R"([{"id":1,"items":[]}])", false},
      {"other id", R"([{"id":"stream_pack","items":[{"id":"common_potion"},{"id":"rare_sword"},{"id":"legendary_crown"}]}])",
       false},
      {"a card back", R"([{"id":"default","cardBack":"b.png","items":[{"id":"common_potion"},{"id":"rare_sword"},{"id":"legendary_crown"}]}])",
       false},
      {"two collections", "[" + Legacy().substr(1, Legacy().size() - 2) + "," + Legacy().substr(1), false},
      {"absent", "", false},
      {"null", "null", false},
      {"not an array", "{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::IsLegacyGachaDefault(c.raw), c.want) << c.what;
}

TEST(SeedTest, UpgradeLegacyGachaDefault) {
  qelm::testing::TempDir tmp;
  std::string media = tmp / "media", path = tmp / "gacha.json";

  // Nothing to upgrade: missing, not an object, not the old default.
  auto r = UpgradeLegacyGachaDefault(path, media);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  for (std::string text : {std::string("not json"), std::string("[1]"), std::string("null"),
                           R"({"collections": )" + Legacy(R"(,"rewards":[ ])") + "}"}) {
    ASSERT_TRUE(platform::WriteFile(path, text));
    r = UpgradeLegacyGachaDefault(path, media);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(*r) << text;
    // A file that is not the early default stays byte for byte as written.
    EXPECT_EQ(Read(path), text);
  }
  // The media folder was never made, because pictures are copied only after the collections match.
  EXPECT_FALSE(platform::Exists(media).value());

  std::string tea = platform::Join(media, "gacha/stream_tea/face.png");
  ASSERT_TRUE(platform::MkdirAll(platform::Join(media, "gacha/stream_tea")));
  ASSERT_TRUE(platform::WriteFile(tea, "my tea"));
  // The file starts at mode 0600 and holds extra keys, including uppercase Zeta and an old
  // rarities value, to show which values survive and how keys are ordered.
  ASSERT_TRUE(platform::WriteFile(path, R"({"overlay": {"title": {"size": 30, "fontFamily": "A"}},
    "collections": )" + Legacy() + R"(, "rarities": [], "commands": {"info": {"trigger": "g<"}}, "Zeta": 1.5})",
                                  0600));
  r = UpgradeLegacyGachaDefault(path, media);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);

  std::string text = Read(path);
  auto got = ParseOrderedJSON(text).value();
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  // Keys come out in byte order, so Zeta precedes the lowercase ones, and crafting appears even
  // though the file had none.
  EXPECT_THAT(keys, ElementsAre("Zeta", "collections", "commands", "crafting", "overlay", "rarities"));
  EXPECT_EQ(got["overlay"].dump(), R"({"title":{"size":30,"fontFamily":"A"}})") << "kept values keep their own order";
  EXPECT_EQ(got["commands"]["info"]["trigger"], "g<");
  EXPECT_EQ(got["Zeta"], 1.5);
  auto def = ParseOrderedJSON(ReadDefault("defaults/gacha.json").value()).value();
  for (const char* k : {"rarities", "crafting", "collections"}) EXPECT_EQ(got[k], def[k]) << k;
  EXPECT_TRUE(text.starts_with("{\n  \"Zeta\": 1.5,\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("\n}\n"));
  // The rewrite sets 0644 even though the file was written at 0600.
  EXPECT_EQ(platform::FileMode(path).value(), 0644u);

  EXPECT_EQ(Read(tea), "my tea") << "a replaced picture is not overwritten";
  // The card back was absent before, so finding it shows the missing pictures were copied during
  // the upgrade.
  EXPECT_TRUE(platform::Exists(platform::Join(media, "gacha/stream_pack_back/back.png")).value());

  // The upgraded file is no longer the old default.
  r = UpgradeLegacyGachaDefault(path, media);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace qelm::config
