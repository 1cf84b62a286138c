// counters.json: defaults, normalisation, checks, reading and writing.
#include "services/counter/config.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/text.h"
#include "services/common/settings.h"

namespace qelm::counter {

namespace {

// validSource compares exactly, so a source differing in case or spaces is invalid, and
// Rule::normalize turns it into "donation".
constexpr std::array<std::string_view, 8> kRuleSources = {"donation", "subscribe", "resub",    "subgift",
                                                          "cheer",    "redemption", "raid",    "follow"};
// Any role outside this list is turned into "mod" by FileConfig::normalize.
constexpr std::array<std::string_view, 4> kRoles = {"mod", "vip", "everyone", "broadcaster"};
// An unknown timer mode or format falls back to "countdown" or "hms".
constexpr std::array<std::string_view, 4> kTimerModes = {"countdown", "stopwatch", "subathon", "stream"};
constexpr std::array<std::string_view, 3> kTimerFormats = {"hms", "ms", "words"};
// validate measures the name with CountCodePoints rather than its byte length.
constexpr size_t kMaxName = 60;
// 2,592,000 s is 30 days; TimerSettings::normalize clamps StartSec to 0 through this.
constexpr int64_t kMaxStartSec = 2'592'000;

// A function-local static, built on the first call; validAssetName checks names against it.
const settings::AssetNames& assetNames() {
  static const settings::AssetNames names({"font", "background", "sound"});
  return names;
}

// An exact, case-sensitive linear search over a fixed table.
template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

void trimIn(std::string& s) { s = std::string(TrimUnicodeSpace(s)); }

// An invalid colour is replaced by the given default, not repaired.
void fixColour(std::string& value, std::string_view def) {
  if (!settings::ValidColour(value)) value = std::string(def);
}

}  // namespace

// Built once. The first entry, "plate", is canvasSize's fallback. For "custom", canvasSize takes
// the size from the look instead of this table.
const std::vector<DesignInfo>& Designs() {
  static const std::vector<DesignInfo> table = {{"plate", "Плашка", 480, 140},
                                                {"big", "Крупная цифра", 360, 240},
                                                {"neon", "Неон", 480, 180},
                                                {"board", "Табло", 420, 170},
                                                {"custom", "Своё: картинка и шрифт", 600, 300}};
  return table;
}

// Returns a copy of the entry whose ID equals id exactly. Look::normalize uses the empty result to
// reset an unknown design.
std::optional<DesignInfo> designInfo(std::string_view id) {
  for (const auto& d : Designs())
    if (d.ID == id) return d;
  return std::nullopt;
}

// Width and Height are int64 cast to int; after Look::normalize they lie in 50 to 3840, so the
// cast keeps them. Example: "neon" gives 480×180, and an unknown design "x" gives plate's 480×140.
core::Size canvasSize(const Counter& c) {
  if (c.Look.Design == "custom") return {static_cast<int>(c.Look.Width), static_cast<int>(c.Look.Height)};
  auto d = designInfo(c.Look.Design).value_or(Designs().front());
  return {d.Width, d.Height};
}

bool validID(std::string_view id) { return settings::ValidID(id); }
bool validSource(std::string_view source) { return oneOf(kRuleSources, source); }
bool validAssetName(std::string_view name) { return assetNames().Valid(name); }

// Raises to lo first, then lowers to hi, so when lo exceeds hi the result is hi. Example:
// clamp(-3, 0, 100) is 0 and clamp(250, 0, 100) is 100.
int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

const std::vector<std::string_view>& FontExtensions() {
  static const std::vector<std::string_view> v = {".ttf", ".otf", ".woff", ".woff2"};
  return v;
}
const std::vector<std::string_view>& PictureExtensions() {
  static const std::vector<std::string_view> v = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
  return v;
}
const std::vector<std::string_view>& SoundExtensions() {
  static const std::vector<std::string_view> v = {".mp3", ".wav", ".ogg"};
  return v;
}

// The 600×300 size matches the "custom" entry of Designs. Label, FontFamily, FontFile and
// Background start empty.
Look DefaultLook() {
  return {.Design = "plate",
          .Label = "",
          .ShowLabel = true,
          .Icon = "💀",
          .TextColor = "#FFFFFF",
          .AccentColor = "#FF5C7A",
          .FontSize = 72,
          .FontFamily = "",
          .FontFile = "",
          .Background = "",
          .Width = 600,
          .Height = 300,
          .NumberX = 50,
          .NumberY = 50,
          .StrokeColor = "#000000",
          .StrokeWidth = 4,
          .Animate = true};
}

// One number counter, "deaths", whose command "смерти" is stored without "!". Commands start on
// for moderators, with a 10 s cooldown on value replies.
FileConfig DefaultConfig() {
  Counter deaths;
  deaths.ID = "deaths";
  deaths.Name = "Смерти";
  deaths.Kind = "number";
  deaths.Command = "смерти";
  deaths.Step = 1;
  deaths.Timer.Mode = "countdown";
  deaths.Timer.Format = "hms";
  deaths.Look = DefaultLook();
  FileConfig c;
  c.Counters.push_back(std::move(deaths));
  c.Commands = {.Enabled = true,
                .Role = "mod",
                .ShowValue = true,
                .CooldownSec = 10,
                .Reply = true,
                .Template = std::string(kDefaultTemplate)};
  return c;
}

// Never fails; each field is brought into range or set to a fallback. Mode keeps only "per", and
// anything else, empty included, becomes "each".
void Rule::normalize() {
  trimIn(ID);
  if (!validSource(Source)) Source = "donation";
  if (Mode != "per") Mode = "each";
  // Written so that NaN becomes 0 as well.
  if (!(Per >= 0)) Per = 0;
  if (!(MinAmount >= 0)) MinAmount = 0;
  if (!(MaxAmount >= 0)) MaxAmount = 0;
  // Example: a Delta of 5,000,000,000 becomes 1,000,000,000, and −5,000,000,000 becomes
  // −1,000,000,000.
  Delta = clamp(Delta, -kValueLimit, kValueLimit);
  trimIn(Keyword);
  trimIn(Reward);
}

// An empty sound file name is kept, while a non-empty one that validAssetName rejects is cleared.
void TimerSettings::normalize() {
  if (!oneOf(kTimerModes, Mode)) Mode = "countdown";
  StartSec = clamp(StartSec, 0, kMaxStartSec);
  if (!oneOf(kTimerFormats, Format)) Format = "hms";
  trimIn(OnZero.Chat);
  trimIn(OnZero.Scene);
  trimIn(OnZero.Text);
  if (!OnZero.SoundFile.empty() && !validAssetName(OnZero.SoundFile)) OnZero.SoundFile.clear();
}

// Zero or negative sizes take the default before clamping. So FontSize 0 becomes 72 rather than 8,
// FontSize 2 becomes 8 and 1000 becomes 600. Width 0 becomes 600 and Width 20 becomes 50.
void Look::normalize() {
  const Look def = DefaultLook();
  if (!designInfo(Design)) Design = def.Design;
  trimIn(Label);
  trimIn(Icon);
  fixColour(TextColor, def.TextColor);
  fixColour(AccentColor, def.AccentColor);
  fixColour(StrokeColor, def.StrokeColor);
  if (FontSize <= 0) FontSize = def.FontSize;
  FontSize = clamp(FontSize, 8, 600);
  trimIn(FontFamily);
  if (Width <= 0) Width = def.Width;
  if (Height <= 0) Height = def.Height;
  Width = clamp(Width, 50, 3840);
  Height = clamp(Height, 50, 3840);
  NumberX = clamp(NumberX, 0, 100);
  NumberY = clamp(NumberY, 0, 100);
  StrokeWidth = clamp(StrokeWidth, 0, 40);
}

// IDs and names are only trimmed here; their validity, uniqueness and length are left to validate.
void FileConfig::normalize() {
  for (auto& c : Counters) {
    trimIn(c.ID);
    trimIn(c.Name);
    std::string command(TrimUnicodeSpace(c.Command));
    // Only one leading "!" is removed before lower-casing. "  !Смерти " becomes "смерти", but
    // "!!x" stays "!x", which validate then rejects.
    if (!command.empty() && command.front() == '!') command.erase(0, 1);
    c.Command = LowerUnicode(command);
    // A zero or negative step becomes 1; a positive step is kept as it is.
    if (c.Step <= 0) c.Step = 1;
    if (c.Kind != "timer") c.Kind = "number";
    c.Timer.normalize();
    for (auto& r : c.Rules) r.normalize();
    c.Look.normalize();
  }
  // An unknown role becomes "mod", the cooldown is held to 0–3600 s, and a template that is empty
  // after trimming becomes kDefaultTemplate.
  if (!oneOf(kRoles, Commands.Role)) Commands.Role = "mod";
  Commands.CooldownSec = clamp(Commands.CooldownSec, 0, 3600);
  trimIn(Commands.Template);
  if (Commands.Template.empty()) Commands.Template = std::string(kDefaultTemplate);
}

// Checks run in order and only the first failure is returned, so several problems are reported one
// at a time. Command uniqueness relies on normalize having run, since it compares the lower-cased
// form without "!".
qelm::Status FileConfig::validate() const {
  if (Counters.size() > kMaxCounters) return Failf("счётчиков не больше {}", kMaxCounters);
  for (size_t i = 0; i < Counters.size(); ++i) {
    const Counter& c = Counters[i];
    if (!validID(c.ID)) return Failf("неверный id счётчика {}", Quote(c.ID));
    // Each id is compared with every earlier one; with at most kMaxCounters entries this quadratic
    // loop stays small.
    for (size_t k = 0; k < i; ++k)
      if (Counters[k].ID == c.ID) return Failf("id счётчика {} повторяется", Quote(c.ID));
    if (c.Name.empty()) return Fail("у счётчика должно быть название");
    if (CountCodePoints(c.Name) > kMaxName) return Failf("название «{}» длиннее 60 символов", c.Name);
    if (!c.Command.empty()) {
      // The command grammar reads spaces, tabs and the signs + - = after the name and needs the
      // leading "!", so a name containing them could not be told apart from its argument.
      if (c.Command.find_first_of(" \t+-=!") != std::string::npos)
        return Failf("команда «{}»: без пробелов и знаков + - = !", c.Command);
      for (size_t k = 0; k < i; ++k)
        if (Counters[k].Command == c.Command)
          return Failf("команда !{} уже занята счётчиком «{}»", c.Command, Counters[k].Name);
    }
    // The bounds are compared only when both are in use; Min equal to Max passes.
    if (c.UseMin && c.UseMax && c.Max < c.Min) return Failf("«{}»: нижняя граница больше верхней", c.Name);
    if (c.Rules.size() > kMaxRules) return Failf("«{}»: правил не больше {}", c.Name, kMaxRules);
    std::set<std::string> ruleIDs;
    for (const auto& r : c.Rules) {
      // An empty rule id fails, and so does a repeated one, because insert's second is false for a
      // repeat.
      if (r.ID.empty() || !ruleIDs.insert(r.ID).second)
        return Failf("«{}»: у каждого правила должен быть свой id", c.Name);
      // Written as !(Per > 0) so that a NaN Per fails as well.
      if (r.Mode == "per" && !(r.Per > 0)) return Failf("«{}»: укажите, за сколько начислять", c.Name);
      // A MaxAmount of 0 means no upper end, so the order is checked only when MaxAmount is
      // positive.
      if (r.MaxAmount > 0 && r.MaxAmount < r.MinAmount) return Failf("«{}»: «от» больше «до» в правиле", c.Name);
    }
    if (!settings::ValidFontName(c.Look.FontFamily))
      return Fail("в названии шрифта только буквы, цифры, пробел, точка, дефис");
    // Empty file names are allowed; a non-empty one must pass validAssetName.
    if ((!c.Look.FontFile.empty() && !validAssetName(c.Look.FontFile)) ||
        (!c.Look.Background.empty() && !validAssetName(c.Look.Background)))
      return Fail("файл оформления указан неверно, выберите его заново");
  }
  return {};
}

// Decoding starts from FileConfig{}, so a missing key gives a zero value. normalize then turns
// such zeros into fallbacks where it has one: an empty role into "mod", Step 0 into 1, FontSize 0
// into 72. A failed decode is returned without normalising.
Result<FileConfig> parseConfig(std::string_view text) {
  auto c = settings::Decode(text, "counters.json", FileConfig{},
                            [](const JSONReader& r, FileConfig& out) { ReadJSON(r, out); });
  if (c) c->normalize();
  return c;
}

// settings::LoadFile receives DefaultConfig for the missing-file case and parseConfig to decode
// the text.
Result<FileConfig> loadConfig(const std::string& path) { return settings::LoadFile(path, DefaultConfig, parseConfig); }

// The values and the change log say what happened on stream: this
// account's only, like the rest of the data folder.
qelm::Status writeJSONFile(const std::string& path, const ordered_json& value) {
  return settings::WriteFile(path, value, 0600);
}

// Only values, no pointers: a copy shares no storage.
FileConfig cloneConfig(const FileConfig& c) { return c; }

// The pointer points into c.Counters and is invalid once that vector changes or c is destroyed.
// Returns nullptr when no id matches.
const Counter* findCounter(const FileConfig& c, std::string_view id) {
  for (const auto& k : c.Counters)
    if (k.ID == id) return &k;
  return nullptr;
}

// ordered_json keeps insertion order, so the keys are written in this order; they are the keys
// ReadJSON for Rule reads.
void to_json(ordered_json& j, const Rule& r) {
  j = ordered_json{{"id", r.ID},           {"enabled", r.Enabled},     {"source", r.Source},
                   {"mode", r.Mode},       {"per", r.Per},             {"delta", r.Delta},
                   {"minAmount", r.MinAmount}, {"maxAmount", r.MaxAmount}, {"keyword", r.Keyword},
                   {"reward", r.Reward},   {"tests", r.Tests}};
}

void to_json(ordered_json& j, const ZeroActions& z) {
  j = ordered_json{
      {"sound", z.Sound}, {"soundFile", z.SoundFile}, {"chat", z.Chat}, {"scene", z.Scene}, {"text", z.Text}};
}

// onZero is written as a nested object; followStream sits beside it in the timer object, which is
// where ReadJSON for TimerSettings reads it.
void to_json(ordered_json& j, const TimerSettings& t) {
  j = ordered_json{{"mode", t.Mode},
                   {"startSec", t.StartSec},
                   {"format", t.Format},
                   {"onZero", ordered_json(t.OnZero)},
                   {"followStream", t.FollowStream}};
}

void to_json(ordered_json& j, const Look& l) {
  j = ordered_json{{"design", l.Design},           {"label", l.Label},         {"showLabel", l.ShowLabel},
                   {"icon", l.Icon},               {"textColor", l.TextColor}, {"accentColor", l.AccentColor},
                   {"fontSize", l.FontSize},       {"fontFamily", l.FontFamily}, {"fontFile", l.FontFile},
                   {"background", l.Background},   {"width", l.Width},         {"height", l.Height},
                   {"numberX", l.NumberX},         {"numberY", l.NumberY},     {"strokeColor", l.StrokeColor},
                   {"strokeWidth", l.StrokeWidth}, {"animate", l.Animate}};
}

// Rules are written as an array in list order, so an empty list writes [].
void to_json(ordered_json& j, const Counter& c) {
  ordered_json rules = ordered_json::array();
  for (const auto& r : c.Rules) rules.push_back(ordered_json(r));
  j = ordered_json{{"id", c.ID},
                   {"name", c.Name},
                   {"kind", c.Kind},
                   {"command", c.Command},
                   {"step", c.Step},
                   {"allowNegative", c.AllowNegative},
                   {"useMin", c.UseMin},
                   {"min", c.Min},
                   {"useMax", c.UseMax},
                   {"max", c.Max},
                   {"rules", std::move(rules)},
                   {"timer", ordered_json(c.Timer)},
                   {"look", ordered_json(c.Look)}};
}

void to_json(ordered_json& j, const Commands& c) {
  j = ordered_json{{"enabled", c.Enabled},         {"role", c.Role},   {"showValue", c.ShowValue},
                   {"cooldownSec", c.CooldownSec}, {"reply", c.Reply}, {"template", c.Template}};
}

// Writes the two top-level keys that ReadJSON for FileConfig reads: "counters" and "commands".
void to_json(ordered_json& j, const FileConfig& c) {
  ordered_json list = ordered_json::array();
  for (const auto& k : c.Counters) list.push_back(ordered_json(k));
  j = ordered_json{{"counters", std::move(list)}, {"commands", ordered_json(c.Commands)}};
}

// Only written; this file has no ReadJSON for DesignInfo.
void to_json(ordered_json& j, const DesignInfo& d) {
  j = ordered_json{{"id", d.ID}, {"name", d.Name}, {"width", d.Width}, {"height", d.Height}};
}

// Each key falls back to the value already in out, so a missing key keeps that value.
void ReadJSON(const JSONReader& r, Rule& out) {
  r.Expect(JSONKind::Object);
  out.ID = r.Str("id", out.ID);
  out.Enabled = r.Bool("enabled", out.Enabled);
  out.Source = r.Str("source", out.Source);
  out.Mode = r.Str("mode", out.Mode);
  out.Per = r.Num("per", out.Per);
  out.Delta = r.Int("delta", out.Delta, kJSONSaturate);
  out.MinAmount = r.Num("minAmount", out.MinAmount);
  out.MaxAmount = r.Num("maxAmount", out.MaxAmount);
  out.Keyword = r.Str("keyword", out.Keyword);
  out.Reward = r.Str("reward", out.Reward);
  out.Tests = r.Bool("tests", out.Tests);
}

void ReadJSON(const JSONReader& r, TimerSettings& out) {
  r.Expect(JSONKind::Object);
  out.Mode = r.Str("mode", out.Mode);
  out.StartSec = r.Int("startSec", out.StartSec, kJSONSaturate);
  out.Format = r.Str("format", out.Format);
  // The onZero keys are read from the nested object z, each defaulting to the current OnZero
  // field.
  JSONReader z = r.Obj("onZero");
  out.OnZero.Sound = z.Bool("sound", out.OnZero.Sound);
  out.OnZero.SoundFile = z.Str("soundFile", out.OnZero.SoundFile);
  out.OnZero.Chat = z.Str("chat", out.OnZero.Chat);
  out.OnZero.Scene = z.Str("scene", out.OnZero.Scene);
  out.OnZero.Text = z.Str("text", out.OnZero.Text);
  // followStream is read from the timer object itself, matching the to_json layout.
  out.FollowStream = r.Bool("followStream", out.FollowStream);
}

void ReadJSON(const JSONReader& r, Look& out) {
  r.Expect(JSONKind::Object);
  out.Design = r.Str("design", out.Design);
  out.Label = r.Str("label", out.Label);
  out.ShowLabel = r.Bool("showLabel", out.ShowLabel);
  out.Icon = r.Str("icon", out.Icon);
  out.TextColor = r.Str("textColor", out.TextColor);
  out.AccentColor = r.Str("accentColor", out.AccentColor);
  out.FontSize = r.Int("fontSize", out.FontSize, kJSONSaturate);
  out.FontFamily = r.Str("fontFamily", out.FontFamily);
  out.FontFile = r.Str("fontFile", out.FontFile);
  out.Background = r.Str("background", out.Background);
  out.Width = r.Int("width", out.Width, kJSONSaturate);
  out.Height = r.Int("height", out.Height, kJSONSaturate);
  out.NumberX = r.Int("numberX", out.NumberX, kJSONSaturate);
  out.NumberY = r.Int("numberY", out.NumberY, kJSONSaturate);
  out.StrokeColor = r.Str("strokeColor", out.StrokeColor);
  out.StrokeWidth = r.Int("strokeWidth", out.StrokeWidth, kJSONSaturate);
  out.Animate = r.Bool("animate", out.Animate);
}

// Timer and Look are decoded over their current values by their own overloads; the rules list goes
// through ReadListOver.
void ReadJSON(const JSONReader& r, Counter& out) {
  r.Expect(JSONKind::Object);
  out.ID = r.Str("id", out.ID);
  out.Name = r.Str("name", out.Name);
  out.Kind = r.Str("kind", out.Kind);
  out.Command = r.Str("command", out.Command);
  out.Step = r.Int("step", out.Step, kJSONSaturate);
  out.AllowNegative = r.Bool("allowNegative", out.AllowNegative);
  out.UseMin = r.Bool("useMin", out.UseMin);
  out.Min = r.Int("min", out.Min, kJSONSaturate);
  out.UseMax = r.Bool("useMax", out.UseMax);
  out.Max = r.Int("max", out.Max, kJSONSaturate);
  ReadListOver(r, "rules", out.Rules);
  ReadJSON(r.Obj("timer"), out.Timer);
  ReadJSON(r.Obj("look"), out.Look);
}

// Role and Template are taken as written; normalize later replaces an unknown role or an empty
// template.
void ReadJSON(const JSONReader& r, Commands& out) {
  r.Expect(JSONKind::Object);
  out.Enabled = r.Bool("enabled", out.Enabled);
  out.Role = r.Str("role", out.Role);
  out.ShowValue = r.Bool("showValue", out.ShowValue);
  out.CooldownSec = r.Int("cooldownSec", out.CooldownSec, kJSONSaturate);
  out.Reply = r.Bool("reply", out.Reply);
  out.Template = r.Str("template", out.Template);
}

// The top level is expected to be an object holding "counters" and "commands".
void ReadJSON(const JSONReader& r, FileConfig& out) {
  r.Expect(JSONKind::Object);
  ReadListOver(r, "counters", out.Counters);
  ReadJSON(r.Obj("commands"), out.Commands);
}

}  // namespace qelm::counter
