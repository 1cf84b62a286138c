// gacha.json: the seed, older layouts, normalisation, the checks before a
// save, typography and the keys that decide what a save broadcasts.
#include "services/gacha/config.h"

#include <gtest/gtest.h>

#include "config/defaults.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::gacha {
namespace {

// Reads a fixture by building its path from the source directory instead of the working directory,
// so the test finds the file from any build folder.
std::string Fixture(const std::string& name) {
  return platform::ReadFile(qelm::testing::SourceDir() + "/src/services/gacha/testdata/" + name).value();
}

// Encodes through the to_json overloads and the shared file encoder, so a result can be compared
// byte for byte with a file's text.
std::string Written(const FileConfig& c) { return EncodeJSONFile(ordered_json(c)); }

// The shipped default goes through ParseConfig and its migration, so every test that starts from
// Seed sees what a fresh install loads.
FileConfig Seed() { return ParseConfig(config::ReadDefault("defaults/gacha.json").value()).value(); }

// Parsing and validating the seed must both leave it unchanged: any normalisation step that
// rewrites a shipped value makes one of the two byte comparisons below fail.
TEST(GachaConfig, SeedLoadsAndWritesBackByteForByte) {
  std::string text(config::ReadDefault("defaults/gacha.json").value());
  FileConfig c = Seed();
  ASSERT_EQ(c.Rarities.size(), 4u);
  EXPECT_EQ(c.Rarities[3].ID, "legendary");
  ASSERT_EQ(c.Collections.size(), 1u);
  EXPECT_EQ(c.Collections[0].ID, "stream_pack");
  EXPECT_EQ(c.Collections[0].Items.size(), 12u);
  EXPECT_EQ(c.Collections[0].Items[0].Assets.at("face"), "gacha/stream_tea/face.png");
  EXPECT_EQ(c.Commands.Info.Trigger, "гача");
  EXPECT_EQ(Written(c), text);
  auto valid = validateFileConfig(c);
  ASSERT_TRUE(valid) << valid.error().Message();
  EXPECT_EQ(Written(*valid), text);
}

TEST(GachaConfig, OlderLayoutsMigrateOnLoadAndSaveWithoutOldKeys) {
  auto c = ParseConfig(Fixture("legacy.json"));
  ASSERT_TRUE(c) << c.error().Message();
  // Rarities: trimmed, named, coloured; the blank one dropped; "rare" and
  // "mythic" added after the highest order as cards name them.
  ASSERT_EQ(c->Rarities.size(), 3u);
  // Orders come out 0, 1, 2: the blank rarity is dropped, and each rarity that cards name but the
  // list lacks is appended one past the highest order seen so far.
  EXPECT_EQ(c->Rarities[0], (Rarity{"common", "Common", "#b8c0cc", 0}));
  EXPECT_EQ(c->Rarities[1], (Rarity{"rare", "Rare", "#5b9dff", 1}));
  EXPECT_EQ(c->Rarities[2], (Rarity{"mythic", "Mythic", "#ff6b6b", 2}));

  const Collection& old = c->Collections[0];
  EXPECT_EQ(old.Style, "items");
  EXPECT_EQ(old.Reveal, "drop");
  EXPECT_EQ(old.RarityWeights, (std::map<std::string, int64_t>{{"common", 5}, {"rare", 1}}));
  // The single legacy RewardID becomes one binding with one pull and is then cleared, which is why
  // the next line expects it empty.
  EXPECT_EQ(old.Rewards, (std::vector<RewardBinding>{{"reward-old", 1}}));
  EXPECT_TRUE(old.RewardID.empty());
  EXPECT_EQ(old.Items[0].Rarity, "common");
  // The legacy weight is zeroed and the legacy image path moves into Assets under the "image" key.
  EXPECT_EQ(old.Items[0].Weight, 0);
  EXPECT_EQ(old.Items[0].Assets, (std::map<std::string, std::string>{{"image", "gacha/a/pic.png"}}));

  const Collection& bound = c->Collections[1];
  EXPECT_EQ(bound.Style, "cards");
  EXPECT_EQ(bound.RarityWeights, (std::map<std::string, int64_t>{{"rare", 5}}));
  // Bindings keep their file order. The low pull count comes first even though it is not the
  // collection's only binding.
  EXPECT_EQ(bound.Rewards, (std::vector<RewardBinding>{{"r-low", 1}, {"r-high", 50}}));

  // The older flat typography.
  EXPECT_EQ(c->Overlay.Title.FontFamily, "\"Arial\", \"Segoe UI\", system-ui, sans-serif");
  // The older flat size and colour keys land in the Title and Sub groups, and shadow defaults to
  // off.
  EXPECT_EQ(c->Overlay.Title.Size, 30);
  EXPECT_EQ(c->Overlay.Title.ColorMode, "rarity");
  EXPECT_EQ(c->Overlay.Sub.Size, 10);
  EXPECT_EQ(c->Overlay.Sub.ColorMode, "custom");
  EXPECT_FALSE(c->Overlay.Title.Shadow);

  auto valid = validateFileConfig(*c);
  ASSERT_TRUE(valid) << valid.error().Message();
  std::string out = Written(*valid);
  json written = json::parse(out);
  // The saved text is checked key by key for the legacy names. Finding one would mean a later load
  // migrates the same data a second time.
  for (const auto& col : written["collections"]) {
    EXPECT_FALSE(col.contains("rewardId")) << out;
    EXPECT_TRUE(col.contains("rewards")) << out;
    for (const auto& item : col["items"]) EXPECT_FALSE(item.contains("weight") || item.contains("image")) << out;
  }
  EXPECT_FALSE(written["overlay"].contains("titleSize"));
  // Written and read again, nothing changes.
  EXPECT_EQ(Written(ParseConfig(out).value()), out);

  FileConfig empty;
  // An empty config still writes "collections" as an empty list, not as a missing key, so the
  // saved file keeps the full layout.
  EXPECT_NE(Written(*validateFileConfig(empty)).find("\"collections\": []"), std::string::npos);
}

TEST(GachaConfig, ReadFailuresNameTheKey) {
  // rfind with position 0 tests for a prefix: even empty text fails in the parse step and carries
  // the wrapper's prefix.
  EXPECT_EQ(ParseConfig("").error().Message().rfind("parse gacha config: ", 0), 0u);
  auto bad = ParseConfig(R"({"collections": [{"id": 5}]})");
  ASSERT_FALSE(bad);
  // A wrong type is reported with the full path down to the key, after the same prefix.
  EXPECT_EQ(bad.error().Message(), "parse gacha config: collections[0].id: expected string, got number");
}

// What the screen saves: every top-level key or nothing is saved, so a
// record that lost its lists never empties the game.
TEST(GachaConfig, ASavedRecordNeedsEveryKeyTheScreenSends) {
  // The reader collects failures rather than stopping, so Ok is checked only after ReadJSON has
  // walked the whole record.
  auto read = [](const json& v) -> Result<SavedConfig> {
    JSONReader r(v);
    SavedConfig out;
    ReadJSON(r, out);
    if (!r.Ok()) return Fail(r.Err());
    return out;
  };
  // Dumping the seed and parsing it again gives a plain json holding every top-level key, the
  // shape the screen sends.
  json full = json::parse(ordered_json(Seed()).dump());
  struct Row {
    const char* name;
    json value;
    std::string error;
  };
  json noCollections = full;
  noCollections.erase("collections");
  json nullRarities = full;
  // A null list counts as a missing key, not as an empty list.
  nullRarities["rarities"] = nullptr;
  // An empty object fails on overlay, so the top-level keys are checked in a fixed order and the
  // first missing one is the one named.
  std::vector<Row> rows = {
      {"null", nullptr, "нет настроек гачи"},
      {"a list", json::array(), "expected object, got array"},
      {"an empty object", json::object(), "overlay: ключ отсутствует"},
      {"no collections", noCollections, "collections: ключ отсутствует"},
      {"null rarities", nullRarities, "rarities: ключ отсутствует"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = read(row.value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), row.error);
  }
  // With every key present, the saved form reads to the same value the file reader gives.
  auto whole = read(full);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->Config, Seed());
  // Explicit empty lists are the streamer's own choice.
  json emptied = full;
  // Only a real empty array empties the collections. A missing or null key fails, as the rows
  // above show.
  emptied["collections"] = json::array();
  auto empty = read(emptied);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Config.Collections.empty());
}

TEST(GachaConfig, ValidationStopsAtTheFirstFailure) {
  // Each case adds a second collection with one common card to the seed, applies its edit, and
  // returns "ok" or the first error message.
  auto with = [](auto edit) {
    FileConfig c = Seed();
    Collection second;
    second.ID = "second";
    second.Items = {{"x1", "X", "common"}};
    c.Collections.push_back(second);
    edit(c);
    auto r = validateFileConfig(c);
    return r ? std::string("ok") : r.error().Message();
  };
  struct Case {
    const char* name;
    std::function<void(FileConfig&)> edit;
    std::string want;
  };
  // With INT64_MAX plus 1 the weights would overflow, so validation must detect the sum exceeding
  // the limit instead of letting it wrap.
  const int64_t big = std::numeric_limits<int64_t>::max();
  std::vector<Case> cases = {
      {"fine", [](FileConfig&) {}, "ok"},
      {"reward bound twice",
       [](FileConfig& c) {
         // " rw " is trimmed to "rw", so it clashes with the first collection's binding, and the
         // message names that earlier collection.
         c.Collections[0].Rewards = {{"rw", 2}};
         c.Collections[1].Rewards = {{" rw ", 1}};
       },
       R"(reward "rw" is already bound to collection "stream_pack")"},
      {"item id twice", [](FileConfig& c) { c.Collections[1].Items[0].ID = "stream_tea"; },
       R"(duplicate item "stream_tea")"},
      {"collection id twice", [](FileConfig& c) { c.Collections[1].ID = "stream_pack"; },
       R"(duplicate collection "stream_pack")"},
      {"blank collection id", [](FileConfig& c) { c.Collections[1].ID = " "; }, "collection id is required"},
      {"bad collection id", [](FileConfig& c) { c.Collections[1].ID = "-x"; },
       R"(collection "-x": invalid id "-x")"},
      {"long id", [](FileConfig& c) { c.Collections[1].ID = std::string(65, 'a'); },
       "collection \"" + std::string(65, 'a') + "\": id is too long"},
      {"card without id", [](FileConfig& c) { c.Collections[1].Items[0].ID = ""; },
       R"(collection "second" has an item without id)"},
      {"bad card id", [](FileConfig& c) { c.Collections[1].Items[0].ID = "a b"; }, R"(item "a b": invalid id "a b")"},
      {"unknown style", [](FileConfig& c) { c.Collections[1].Style = "Мой стиль!"; },
       R"(collection "second" has unknown style "Мой стиль!")"},
      {"package style", [](FileConfig& c) { c.Collections[1].Style = "Neon-Pack"; }, "ok"},
      {"Cyrillic ids", [](FileConfig& c) { c.Collections[1].Items[0].ID = "карта_1"; }, "ok"},
      {"weights overflow",
       [big](FileConfig& c) { c.Collections[1].RarityWeights = {{"common", big}, {"rare", 1}}; },
       "collection \"second\": rarity weights add up to more than " + std::to_string(big)},
  };
  // Failing cases list the message they expect. Reordering the checks in validateFileConfig
  // changes which message comes first.
  for (const auto& tc : cases) EXPECT_EQ(with(tc.edit), tc.want) << tc.name;
}

TEST(GachaConfig, CardsNamingAnUnknownRarityBringItAlong) {
  FileConfig c = Seed();
  // The padded id is trimmed to "shiny" and appended with order 4, one past the seed's highest.
  // Its name is title-cased and it gets a default colour.
  c.Collections[0].Items[0].Rarity = " shiny ";
  auto v = validateFileConfig(c);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Rarities.back(), (Rarity{"shiny", "Shiny", "#e8eef7", 4}));
  EXPECT_EQ(v->Collections[0].Items[0].Rarity, "shiny");
}

TEST(GachaConfig, NormalisationRules) {
  // Donation rules.
  struct Rule {
    std::optional<DonationRule> in, want;
  };
  // Expected results: a disabled rule with price 0 is dropped, a disabled rule with a price is
  // kept as it is, 99.995 rounds to 100 with 0 pulls raised to 10, a negative price becomes 0 and
  // 70 pulls are capped at 50, and NaN becomes 0.
  for (const auto& [in, want] : std::vector<Rule>{
           {std::nullopt, std::nullopt},
           {DonationRule{false, 0, 5}, std::nullopt},
           {DonationRule{false, 10, 5}, DonationRule{false, 10, 5}},
           {DonationRule{true, 99.995, 0}, DonationRule{true, 100, 10}},
           {DonationRule{true, -3, 70}, DonationRule{true, 0, 50}},
           {DonationRule{true, std::nan(""), 3}, DonationRule{true, 0, 3}},
       })
    EXPECT_EQ(normalizeDonationRule(in), want);

  // Commands: blank entries get their defaults, set ones keep their switch.
  CommandsConfig cmds;
  // Stats is explicitly set but disabled and must stay disabled. Dust has a blank trigger and a
  // negative cooldown. Complete has a blank chat message.
  cmds.Stats = {false, "стат", 0};
  cmds.Dust = {true, "   ", -5};
  cmds.Complete = {false, " ", "Готово, {user}"};
  CommandsConfig n = normalizeCommands(cmds);
  // Info was left empty, so it takes all its defaults, including being enabled. Dust gets only its
  // default trigger and a cooldown of 0, and keeps its own switch.
  EXPECT_EQ(n.Info, (CommandSpec{true, "гача", 15}));
  EXPECT_EQ(n.Stats, (CommandSpec{false, "стат", 0}));
  EXPECT_EQ(n.Dust, (CommandSpec{true, "распылить", 0}));
  EXPECT_EQ(n.Complete, (CompleteAnnounce{false, std::string(kDefaultCompleteChat), "Готово, {user}"}));

  // titleRarity trims, then upper-cases the first letter, including letters outside ASCII.
  EXPECT_EQ(titleRarity(" épique "), "Épique");
  EXPECT_EQ(titleRarity("редкая"), "Редкая");

  std::vector<Collection> cols(2);
  cols[0].ID = "a";
  cols[0].Rewards = {{"x", 0}};
  cols[1].ID = "b";
  cols[1].RewardID = "y";
  // A binding with 0 pulls is reported as 1 pull, and the reward id is trimmed before matching.
  EXPECT_EQ(bindingForReward(cols, " x ")->second, 1);
  // A legacy RewardID that was never migrated is still found, and pendingRewardIDs lists it too.
  EXPECT_EQ(bindingForReward(cols, "y")->first.ID, "b");
  EXPECT_FALSE(bindingForReward(cols, " "));
  EXPECT_EQ(pendingRewardIDs(cols[1]), std::vector<std::string>{"y"});
}

TEST(GachaTypography, GroupsAreBoundedAndChecked) {
  OverlayTextStyle base{"Arial, Helvetica, sans-serif", 22, "custom", "#123456", true, "#000000", true};
  struct Case {
    const char* name;
    std::function<void(OverlayTextStyle&)> edit;
    std::function<bool(const OverlayTextStyle&)> want;
  };
  std::vector<Case> cases = {
      {"too big", [](auto& s) { s.Size = 100; }, [](auto& s) { return s.Size == 48; }},
      {"too small", [](auto& s) { s.Size = 5; }, [](auto& s) { return s.Size == 12; }},
      {"upper-case colour", [](auto& s) { s.Color = " #ABCDEF "; }, [](auto& s) { return s.Color == "#abcdef"; }},
      {"colour name", [](auto& s) { s.Color = "red"; }, [](auto& s) { return s.Color == "#ffffff"; }},
      {"mode", [](auto& s) { s.ColorMode = "Rarity"; }, [](auto& s) { return s.ColorMode == "rarity"; }},
      {"odd mode", [](auto& s) { s.ColorMode = "neon"; }, [](auto& s) { return s.ColorMode == "rarity"; }},
      {"bare family", [](auto& s) { s.FontFamily = "Roboto"; },
       [](auto& s) { return s.FontFamily == "\"Roboto\", \"Segoe UI\", system-ui, sans-serif"; }},
      {"quoted family", [](auto& s) { s.FontFamily = "\"Open Sans\", \"Segoe UI\", system-ui, sans-serif"; },
       [](auto& s) { return s.FontFamily == "\"Open Sans\", \"Segoe UI\", system-ui, sans-serif"; }},
      {"markup", [](auto& s) { s.FontFamily = "x;}</style><script>"; },
       [](auto& s) { return s.FontFamily == kDefaultFont; }},
      {"only visible off", [](auto& s) { s = OverlayTextStyle{}; s.Visible = false; },
       [](auto& s) { return s.Visible && s.Size == 22 && s.FontFamily == kDefaultFont; }},
  };
  for (const auto& tc : cases) {
    // Both groups start from base and only Title is edited, so each case checks one field's
    // normalisation.
    OverlaySettings in{base, base};
    tc.edit(in.Title);
    EXPECT_TRUE(tc.want(migrateOverlay(in).Title)) << tc.name;
  }
  OverlaySettings a{base, base}, b = a;
  b.Sub.Color = "#123457";
  EXPECT_NE(overlayTypographyKey(a), overlayTypographyKey(b));
  // The key is built from normalised values, so a trailing space in a colour does not count as a
  // change and causes no reload.
  b.Sub.Color = "#123456 ";
  EXPECT_EQ(overlayTypographyKey(a), overlayTypographyKey(b));
}

TEST(GachaStyles, RevealsAndMotionsNormalise) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(NormalizeStyleReveal("", ""), (P{"cards", "flip"}));
  EXPECT_EQ(NormalizeStyleReveal(" cards ", "reel"), (P{"cards", "reel"}));
  // "items" accepts no "reel" reveal and falls back to "drop". Unknown package styles such as
  // "neon" pass through with their own reveal.
  EXPECT_EQ(NormalizeStyleReveal("items", "reel"), (P{"items", "drop"}));
  EXPECT_EQ(NormalizeStyleReveal("figurines", "shatter"), (P{"figurines", "shatter"}));
  EXPECT_EQ(NormalizeStyleReveal("neon", "glow"), (P{"neon", "glow"}));
  // Enter and exit names are not case-folded: "Zoom" falls back to "fade". "zoom" is valid for
  // entering but not for exiting.
  EXPECT_EQ(NormalizeEnterExit("Zoom", "shrink"), (P{"fade", "shrink"}));
  EXPECT_EQ(NormalizeEnterExit("bounce", "zoom"), (P{"bounce", "fade"}));
  EXPECT_EQ(defaultRarityColor(" Legendary "), "#ffd24a");
  // Overlay ids are trimmed and lower-cased. A leading underscore or an inner space is rejected
  // with the raw id quoted.
  EXPECT_EQ(sanitizeOverlayID(" My-Pack ").value(), "my-pack");
  EXPECT_EQ(sanitizeOverlayID("_x").error().Message(), R"(invalid overlay id "_x")");
  EXPECT_EQ(sanitizeOverlayID("fancy pack").error().Message(), R"(invalid overlay id "fancy pack")");
}

TEST(GachaConfig, LayoutKeyIgnoresCardsAndWeights) {
  FileConfig a = Seed();
  FileConfig b = a;
  b.Collections[0].Items.pop_back();
  b.Collections[0].RarityWeights["common"] = 1;
  b.Collections[0].Name = "Другое";
  b.Collections[0].CardBack = "gacha/x.png";
  // Cards, weights, name and card back leave the layout key unchanged. The loop below shows that
  // reveal, style, enter and overlay fields each change it.
  EXPECT_EQ(overlayLayoutKey(a), overlayLayoutKey(b));
  for (auto edit : std::vector<std::function<void(Collection&)>>{
           [](Collection& c) { c.Reveal = "reel"; }, [](Collection& c) { c.Style = "items"; },
           [](Collection& c) { c.Enter = "zoom"; }, [](Collection& c) { c.OverlayFields["speed"] = "2"; }}) {
    FileConfig d = a;
    edit(d.Collections[0]);
    EXPECT_NE(overlayLayoutKey(a), overlayLayoutKey(d));
  }
}

}  // namespace
}  // namespace qelm::gacha
