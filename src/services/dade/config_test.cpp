// dade.json: reading over the defaults, the clean-up, the save checks, the
// file write and the view.
#include "services/dade/config.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::dade {
namespace {

// Checks how parseConfig reads dade.json text over DefaultConfig, how it pulls out-of-range or
// malformed values back into bounds, and which wrong JSON types make it fail. The next tests run
// validate on edited defaults, write the file with writeJSONFile, and load it back with
// loadConfig. They also look at the view built by viewOf and ViewJSON, the key checks of needKey,
// and which picture names validImageName accepts. Load is the shared helper: it records a failure
// with the parser's message and returns an empty FileConfig so the later expectations still run.
FileConfig Load(const std::string& text) {
  auto c = parseConfig(text);
  EXPECT_TRUE(c) << text << ": " << c.error().Message();
  return c ? *c : FileConfig{};
}

TEST(DadeConfig, OneKeyOverTheDefaults) {
  FileConfig c = Load(R"({"features": {"draw": {"enabled": true}}})");
  FileConfig want = DefaultConfig();
  // The parsed file is compared with normalised defaults plus the one changed key, so the
  // expectation is normalised first; raw defaults would also differ by whatever normalize changes.
  normalize(want);
  want.Features.Draw.Enabled = true;
  EXPECT_EQ(c, want);
  // The rest of the draw feature, the ask flag and the image and text settings all come from the
  // defaults, since the file names only draw.enabled.
  EXPECT_EQ(c.Features.Draw.Command, "нарисуй");
  EXPECT_EQ(c.Features.Draw.CooldownSec, 300);
  EXPECT_EQ(c.Features.Draw.DonationMin, 300);
  EXPECT_FALSE(c.Features.Draw.ToChat);
  EXPECT_TRUE(c.Features.Ask.ToChat);
  EXPECT_EQ(c.Image.Aspect, "16:9");
  EXPECT_EQ(c.Image.Quality, "medium");
  EXPECT_EQ(c.Text.Quality, "");

  // null keeps the default at every level; unknown keys are ignored.
  FileConfig nulls = Load(R"({"sd": null, "safety": {"maxQueue": null, "bannedWords": null}, "later": [1]})");
  FileConfig defaults = DefaultConfig();
  normalize(defaults);
  EXPECT_EQ(nulls, defaults);
}

TEST(DadeConfig, CleanUpTable) {
  // Each case pairs a file text with a predicate over the loaded config, and a label that is
  // printed when the predicate fails.
  struct Case {
    std::string file;
    std::function<bool(const FileConfig&)> holds;
    std::string what;
  };
  // Zero means the default and numbers past a bound are pulled back: steps 0 becomes 25 and 500 is
  // capped at 150, size 100 rises to 256, 5000 caps at 2048 and 1001 lands on 1000. URLs lose
  // spaces and trailing slashes, and an empty one returns to the local address. Commands are
  // trimmed and lowercased and lose one leading "!", so "!!Факт" keeps one. An unknown role or
  // donationDefault falls back.
  const Case cases[] = {
      {R"({"sd": {"steps": 0}})", [](auto& c) { return c.SD.Steps == 25; }, "steps 0 → 25"},
      {R"({"sd": {"steps": 500}})", [](auto& c) { return c.SD.Steps == 150; }, "steps 500 → 150"},
      {R"({"sd": {"size": 1001}})", [](auto& c) { return c.SD.Size == 1000; }, "size 1001 → 1000"},
      {R"({"sd": {"size": 100}})", [](auto& c) { return c.SD.Size == 256; }, "size 100 → 256"},
      {R"({"sd": {"size": 5000}})", [](auto& c) { return c.SD.Size == 2048; }, "size 5000 → 2048"},
      {R"({"sd": {"size": 0}})", [](auto& c) { return c.SD.Size == 768; }, "size 0 → 768"},
      {R"({"sd": {"url": " http://pc:7860/// "}})", [](auto& c) { return c.SD.URL == "http://pc:7860"; }, "sd url"},
      {R"({"sd": {"url": " / "}})", [](auto& c) { return c.SD.URL == "http://127.0.0.1:7860"; }, "empty sd url"},
      {R"({"features": {"draw": {"command": "  !Нарисуй "}}})",
       [](auto& c) { return c.Features.Draw.Command == "нарисуй"; }, "command form"},
      {R"({"features": {"ask": {"command": ""}}})", [](auto& c) { return c.Features.Ask.Command == "спроси"; },
       "empty command"},
      {R"({"features": {"fact": {"command": "!!Факт"}}})", [](auto& c) { return c.Features.Fact.Command == "!факт"; },
       "two !"},
      {R"({"features": {"draw": {"role": "Mod"}}})", [](auto& c) { return c.Features.Draw.Role == "everyone"; },
       "Mod"},
      {R"({"features": {"draw": {"role": "vip"}}})", [](auto& c) { return c.Features.Draw.Role == "vip"; }, "vip"},
      {R"({"features": {"donationDefault": "fact"}})", [](auto& c) { return c.Features.DonationDefault == "draw"; },
       "donationDefault"},
      {R"({"features": {"ask": {"cooldownSec": 100000}}})",
       [](auto& c) { return c.Features.Ask.CooldownSec == 86400; }, "cooldown"},
      {R"({"look": {"textColor": "red", "accentColor": "#abc", "cardColor": "#00112233"}})",
       [](auto& c) {
         // A named colour such as "red" resets to "#FFFFFF", while the three-digit and eight-digit
         // hex forms are kept as written.
         return c.Look.TextColor == "#FFFFFF" && c.Look.AccentColor == "#abc" && c.Look.CardColor == "#00112233";
       },
       "colours"},
      {R"({"look": {"volume": 0, "fontSize": 0, "durationSec": 500, "position": "left", "soundName": "pop"}})",
       [](auto& c) {
         // Volume 0 is kept as a real value, but fontSize 0 becomes 30, durationSec 500 is capped
         // at 120 and the unknown position "left" falls back to "center"; soundName "pop" passes
         // unchanged.
         return c.Look.Volume == 0 && c.Look.FontSize == 30 && c.Look.DurationSec == 120 &&
                c.Look.Position == "center" && c.Look.SoundName == "pop";
       },
       "look"},
      {R"({"safety": {"bannedWords": ["Ёж", "  ёж ", "", "Кот"], "maxQueue": 0, "maxPrompt": 5}})",
       [](auto& c) {
         // Banned words are trimmed, lowercased with Ё folded to е, and emptied entries are
         // dropped and duplicates merged, so four entries leave two; maxQueue 0 becomes 10 and
         // maxPrompt 5 rises to 20.
         return c.Safety.BannedWords == std::vector<std::string>{"еж", "кот"} && c.Safety.MaxQueue == 10 &&
                c.Safety.MaxPrompt == 20;
       },
       "safety"},
      {R"({"prices": {"usdRate": -1, "text": 20000}})",
       [](auto& c) { return c.Prices.USDRate == 100 && c.Prices.Text == 10000; }, "prices"},
      {R"({"text": {"provider": "sd"}, "image": {"provider": "anthropic", "quality": "ultra", "aspect": "4:3"}})",
       [](auto& c) {
         // A provider that does not fit its slot falls back to openrouter, here "sd" for text and
         // "anthropic" for images; an unknown quality or aspect returns to its default.
         return c.Text.Provider == "openrouter" && c.Image.Provider == "openrouter" && c.Image.Quality == "medium" &&
                c.Image.Aspect == "16:9";
       },
       "routes"},
      {R"({"features": {"summary": {"minutes": 0}, "translate": {"minLetters": 1}}})",
       [](auto& c) { return c.Features.Summary.Minutes == 15 && c.Features.Translate.MinLetters == 3; }, "texts"},
  };
  // Each case parses its own file over fresh defaults, so no case's key can reach another.
  for (const auto& c : cases) EXPECT_TRUE(c.holds(Load(c.file))) << c.what;

  // The prompt loses its leading spaces and is then cut to 2000 characters, so 2100 'x' leave
  // exactly 2000.
  std::string longPrompt(2100, 'x');
  FileConfig p = Load(R"({"features": {"draw": {"prompt": "  )" + longPrompt + R"("}}})");
  EXPECT_EQ(p.Features.Draw.Prompt, std::string(2000, 'x'));
}

TEST(DadeConfig, References) {
  json refs = json::array();
  // Thirteen entries with distinct ids: only the first twelve are kept, so the last one kept is
  // "p11".
  for (int i = 0; i < 13; ++i) refs.push_back({{"id", "p" + std::to_string(i)}, {"name", "N"}});
  FileConfig many = Load(json{{"references", refs}}.dump());
  ASSERT_EQ(many.References.size(), 12u);
  EXPECT_EQ(many.References.back().ID, "p11");

  // One list for the per-entry clean-up: the entry with id "Big" is dropped, " ok " is trimmed and
  // kept, and the later entry with the same id "ok" is dropped as a duplicate.
  json odd = json::parse(R"([
      {"id": "Big", "name": "dropped"},
      {"id": " ok ", "name": "  Вася  ", "words": ["Ёлка", "ёлка", "ab", "Кот"],
       "images": ["ref-1.png", "x.png", "ref-2-3.jpg", "ref-4.png", "ref-5.jpg", "ref-6.png"]},
      {"id": "ok", "name": "duplicate"}])");
  FileConfig c = Load(json{{"references", odd}}.dump());
  ASSERT_EQ(c.References.size(), 1u);
  const Reference& r = c.References[0];
  EXPECT_EQ(r.ID, "ok");
  EXPECT_EQ(r.Name, "Вася");
  // Words fold Ё, lowercase and merge like banned words, so "Ёлка" and "ёлка" become one; "ab" is
  // dropped.
  EXPECT_EQ(r.Words, (std::vector<std::string>{"елка", "кот"}));
  // "x.png" is dropped, and of the five names starting with "ref-" only the first four are kept.
  EXPECT_EQ(r.Images, (std::vector<std::string>{"ref-1.png", "ref-2-3.jpg", "ref-4.png", "ref-5.jpg"}));

  // cut trims first, then shortens to its limit with "…" counted as one of the characters: five
  // letters with limit 4 give three letters plus "…", while exactly four stay whole. Cyrillic
  // letters count as characters, not bytes.
  EXPECT_EQ(cut("  абвгд ", 4), "абв…");
  EXPECT_EQ(cut("абвг", 4), "абвг");
}

// A wrong type fails the load rather than falling back: a fractional or quoted number, a number
// where a string belongs, a string where a list belongs, a number in a reference's words, a list
// for keys, a top-level array, and text that is not JSON.
TEST(DadeConfig, WrongTypesFailTheLoad) {
  for (std::string text : {R"({"sd": {"steps": 2.5}})", R"({"sd": {"steps": "25"}})", R"({"look": {"sound": 1}})",
                           R"({"safety": {"bannedWords": "ёж"}})", R"({"references": [{"words": [1]}]})",
                           R"({"keys": []})", R"([])", "not json"}) {
    auto c = parseConfig(text);
    ASSERT_FALSE(c) << text;
    // Every load error starts with the file's name, so the message tells the user which file to
    // open.
    EXPECT_TRUE(c.error().Message().starts_with("dade.json: ")) << c.error().Message();
  }
}

TEST(DadeConfig, SaveChecks) {
  struct Case {
    // Each edit is applied to fresh defaults; an empty want means validate must pass.
    std::function<void(FileConfig&)> edit;
    std::string want;
  };
  // An empty custom URL passes, but any address needs an http or https scheme and a host, and the
  // scheme's case does not matter. Model names may hold spaces, brackets, "/", ":", "@" and "+",
  // but not angle brackets. validate does not strip a "!" or spaces from a command, and a command
  // equal to another feature's default clashes.
  const Case cases[] = {
      {[](FileConfig&) {}, ""},
      {[](FileConfig& c) { c.Custom.BaseURL = ""; }, ""},
      {[](FileConfig& c) { c.Custom.BaseURL = "127.0.0.1:1234"; },
       "адрес \"127.0.0.1:1234\": нужен вид http://127.0.0.1:7860"},
      {[](FileConfig& c) { c.Custom.BaseURL = "file:///etc"; }, "адрес \"file:///etc\": нужен вид http://127.0.0.1:7860"},
      {[](FileConfig& c) { c.SD.URL = "HTTPS://gpu.local:7860"; }, ""},
      {[](FileConfig& c) { c.SD.URL = "http://"; }, "адрес \"http://\": нужен вид http://127.0.0.1:7860"},
      {[](FileConfig& c) { c.Text.Model = "openai/gpt-4.1 (mini) [x]:free@1+2"; }, ""},
      {[](FileConfig& c) { c.Image.Model = "bad<model>"; }, "название модели \"bad<model>\" с недопустимыми знаками"},
      {[](FileConfig& c) { c.Features.Fact.Command = "!факт"; }, "команда: одно слово без пробелов и «!»"},
      {[](FileConfig& c) { c.Features.Summary.Command = "два слова"; }, "команда: одно слово без пробелов и «!»"},
      {[](FileConfig& c) { c.Features.Ask.Command = "нарисуй"; }, "команда !нарисуй указана дважды"},
      {[](FileConfig& c) { c.Features.Summary.Command = "факт"; }, "команда !факт указана дважды"},
      {[](FileConfig& c) { c.Look.FontFamily = "Comic<Sans>"; },
       "в названии шрифта только буквы, цифры, пробел, точка, дефис"},
      {[](FileConfig& c) { c.Look.FontFamily = "PT Sans-Caption 2.0"; }, ""},
  };
  for (const auto& c : cases) {
    FileConfig cfg = DefaultConfig();
    c.edit(cfg);
    Status st = validate(cfg);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
  // Disabled features take part: both are off by default.
  FileConfig off = DefaultConfig();
  // The clash counts even though both features are off, so switching one on later cannot create a
  // duplicate command.
  off.Features.Ask.Command = "нарисуй";
  ASSERT_FALSE(off.Features.Draw.Enabled || off.Features.Ask.Enabled);
  EXPECT_FALSE(validate(off));
}

TEST(DadeConfig, FileKeysAndView) {
  qelm::testing::TempDir dir;
  // The "sub" folder does not exist yet; the write has to create it.
  std::string path = dir / "sub/dade.json";
  FileConfig c = DefaultConfig();
  ASSERT_TRUE(c.Keys.set("openai", "sk-1"));
  // Keys.set knows only the AI services, so "sd" is refused with a message naming it.
  EXPECT_EQ(c.Keys.set("sd", "x").error().Message(), "неизвестная нейросеть \"sd\"");
  ASSERT_TRUE(writeJSONFile(path, ConfigJSON(c)));
  // The written file holds the API keys and is readable and writable by its owner alone.
  EXPECT_EQ(*platform::FileMode(path) & 0777, 0600u);
  auto text = platform::ReadFile(path);
  ASSERT_TRUE(text);
  // The output is indented by two spaces, ends in a newline, and writes empty lists as [].
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_NE(text->find("\n  \"keys\": {"), std::string::npos);
  EXPECT_NE(text->find("\"bannedWords\": []"), std::string::npos);
  EXPECT_NE(text->find("\"references\": []"), std::string::npos);
  auto back = loadConfig(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Keys.OpenAI, "sk-1");
  // A missing file loads as the defaults with no keys instead of failing.
  auto missing = loadConfig(dir / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Keys, Keys{});

  ordered_json view = ViewJSON(viewOf(*back));
  // The view blanks the value of every key but reports in hasKey which ones are set, in a fixed
  // service order.
  EXPECT_EQ(view["config"]["keys"], ordered_json({{"openrouter", ""}, {"openai", ""}, {"anthropic", ""}, {"gemini", ""}, {"custom", ""}}));
  EXPECT_EQ(view["hasKey"], ordered_json({{"openrouter", false}, {"openai", true}, {"anthropic", false}, {"gemini", false}, {"custom", false}}));
  EXPECT_EQ(view["builtin"]["ask"], std::string(kPromptAsk));
  EXPECT_EQ(view["builtin"].size(), 5u);

  // needKey passes for "sd" and "custom" with no key stored, and for openai because its key is
  // set; a service with no key fails with a message naming the service and the tab where keys are
  // added.
  EXPECT_TRUE(needKey("sd", *back));
  EXPECT_TRUE(needKey("custom", *back));
  EXPECT_TRUE(needKey("openai", *back));
  EXPECT_EQ(needKey("anthropic", *back).error().Message(),
            "нет ключа для Anthropic (Claude) — добавьте его на вкладке «Нейросети»");
  EXPECT_EQ(needKey("gemini", *back).error().Message(),
            "нет ключа для Google Gemini — добавьте его на вкладке «Нейросети»");

  // A name of digits, a dash, digits and ".png" passes; a path part or the ".gif" extension is
  // refused.
  EXPECT_TRUE(validImageName("12-1765900000123.png"));
  EXPECT_FALSE(validImageName("../12-1.png"));
  EXPECT_FALSE(validImageName("12-1.gif"));
}

}  // namespace
}  // namespace qelm::dade
