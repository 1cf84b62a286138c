/*
 * Builds the three built-in overlay styles once and serves them by copy or by id, and settles user
 * choices to values the page knows: style and reveal, enter and exit motion, and rarity colour.
 * The typography half reads caption settings in either the grouped or the older flat JSON form. It
 * then sanitises each group's font, colour, colour mode and size through migrateOverlay. Both the
 * typography key and the public JSON are built from that migrated form, so raw settings that
 * migrate alike give the same output.
 */
#include "services/gacha/styles.h"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/chat/text.h"
#include "core/text.h"

namespace qelm::gacha {

namespace {

StyleSpec builtin(std::string id, std::string label, bool catalog, std::vector<AssetSlot> slots,
                  std::vector<RevealSpec> reveals) {
  StyleSpec s;
  // Script is built from id before ID takes the moved string; swapping these lines would build the
  // path from a moved-from string.
  s.Script = "/overlay/gacha/styles/" + id + ".js";
  s.ID = std::move(id);
  s.Label = std::move(label);
  s.Builtin = true;
  s.Catalog = catalog;
  s.Width = kPageWidth;
  s.Height = kPageHeight;
  s.Slots = std::move(slots);
  s.Reveals = std::move(reveals);
  return s;
}

const std::vector<StyleSpec>& builtinStyles() {
  // A function-local static, built on the first call; only "figurines" is marked Catalog. Every
  // entry has at least one reveal, which NormalizeStyleReveal relies on.
  static const std::vector<StyleSpec> styles = {
      builtin("cards", "Карты", false, {{"face", "Лицо", true}, {"back", "Рубашка", true}},
              {{"flip", "Переворот"}, {"deal", "Раздача"}, {"reel", "Лента"}, {"pack", "Конверт"}}),
      builtin("items", "Предметы", false, {{"image", "Картинка", true}},
              {{"drop", "Падение"},
               {"burst", "Вспышка"},
               {"bounce", "Прыжок"},
               {"zoom", "Масштаб"},
               {"confetti", "Конфетти"}}),
      builtin("figurines", "Статуэтки", true, {{"figure", "Статуэтка", true}},
              {{"spotlight", "Свет"}, {"color-fill", "Проявление цвета"}, {"rise", "Подъём"}, {"shatter", "Осколки"}}),
  };
  return styles;
}

// Both cases pass here; sanitizeOverlayColor lowercases afterwards, so "#FFAA00" is stored as
// "#ffaa00".
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One family name: 1 to 60 letters, numbers, spaces, "_", "." or "-".
bool familyName(std::string_view s) {
  // The 60 limit counts code points, not bytes: a 30-letter Cyrillic name is 60 bytes and still
  // passes.
  std::u32string cps = chat::CodePoints(s);
  if (cps.empty() || cps.size() > 60) return false;
  for (char32_t c : cps) {
    if (c == 0xFFFD) return false;
    auto u = static_cast<UChar32>(c);
    // Beyond "_", "." and "-", this admits any Unicode alphabetic character, letter numbers such
    // as Roman numerals, and other numbers such as superscripts. Quotes and commas fail, so a name
    // can't break out of the quoted stack.
    if (!(u_isalpha(u) || u_isdigit(u) || u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_charType(u) == U_LETTER_NUMBER ||
          u_charType(u) == U_OTHER_NUMBER || c == ' ' || c == '_' || c == '.' || c == '-'))
      return false;
  }
  return true;
}

// Missing keys give empty strings and size 0, which together make the group blank. Shadow and
// Visible default to true.
OverlayTextStyle readTextStyle(const JSONReader& r) {
  OverlayTextStyle s;
  s.FontFamily = r.Str("fontFamily");
  s.Size = r.Int("size", 0, kJSONFractionAsInt);
  s.ColorMode = r.Str("colorMode");
  s.Color = r.Str("color");
  s.Shadow = r.Bool("shadow", true);
  s.ShadowColor = r.Str("shadowColor");
  s.Visible = r.Bool("visible", true);
  return s;
}

OverlayTextStyle defaultGroup(int64_t size, std::string_view mode) {
  // Field order follows OverlayTextStyle: font, size, mode, white text, shadow on, black shadow,
  // visible.
  return {std::string(kDefaultFont), size, std::string(mode), "#ffffff", true, "#000000", true};
}

OverlayTextStyle migrateGroup(const OverlayTextStyle& in, int64_t def, int64_t lo, int64_t hi, std::string_view mode) {
  // Shadow and Visible are copied unchanged. Example: size 60 for the title clamps to 48, and size
  // 0 with a font set clamps up to 12.
  if (blankTextStyle(in)) return defaultGroup(def, mode);
  OverlayTextStyle s = in;
  s.FontFamily = sanitizeOverlayFont(in.FontFamily);
  s.Size = std::clamp(in.Size, lo, hi);
  s.ColorMode = sanitizeColorMode(in.ColorMode, mode);
  s.Color = sanitizeOverlayColor(in.Color, "#ffffff");
  s.ShadowColor = sanitizeOverlayColor(in.ShadowColor, "#000000");
  return s;
}

std::string groupKey(std::string_view name, const OverlayTextStyle& s) {
  // Tab-separated in a fixed field order, so equal groups always give identical strings.
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", name, s.FontFamily, s.Size, s.ColorMode, s.Color,
                     s.Shadow ? "true" : "false", s.ShadowColor, s.Visible ? "true" : "false");
}

}  // namespace

void to_json(ordered_json& j, const AssetSlot& s) {
  j = ordered_json{{"key", s.Key}, {"label", s.Label}, {"required", s.Required}};
}
void to_json(ordered_json& j, const RevealSpec& s) { j = ordered_json{{"id", s.ID}, {"label", s.Label}}; }
void to_json(ordered_json& j, const MotionPresets& m) { j = ordered_json{{"enter", m.Enter}, {"exit", m.Exit}}; }
void to_json(ordered_json& j, const StyleSpec& s) {
  j = ordered_json{{"id", s.ID}, {"label", s.Label}, {"script", s.Script}};
  // css, html, fields and catalog are written only when set; builtin, width and height are always
  // written.
  if (!s.CSS.empty()) j["css"] = s.CSS;
  if (!s.HTML.empty()) j["html"] = s.HTML;
  j["builtin"] = s.Builtin;
  if (s.Catalog) j["catalog"] = true;
  j["width"] = s.Width;
  j["height"] = s.Height;
  j["slots"] = s.Slots;
  j["reveals"] = s.Reveals;
  if (!s.Fields.empty()) j["fields"] = s.Fields;
}

std::vector<StyleSpec> Styles() { return builtinStyles(); }

std::optional<StyleSpec> StyleByID(std::string_view id) {
  for (const auto& s : builtinStyles())
    if (s.ID == id) return s;
  return std::nullopt;
}

MotionPresets Motions() {
  return {{{"fade", "Затухание"}, {"slide", "Сдвиг"}, {"zoom", "Масштаб"}, {"bounce", "Прыжок"}},
          {{"fade", "Затухание"}, {"slide", "Сдвиг"}, {"shrink", "Сжатие"}}};
}

std::pair<std::string, std::string> NormalizeStyleReveal(std::string_view style, std::string_view reveal) {
  // An unknown style id, such as a package's, is returned with its trimmed reveal unchecked.
  // Example: ("", "x") becomes ("cards", "flip"), and ("cards", "deal") stays as given.
  std::string s = chat::Trim(style), r = chat::Trim(reveal);
  if (s.empty()) s = "cards";
  auto spec = StyleByID(s);
  if (!spec) return {s, r};
  for (const auto& rv : spec->Reveals)
    if (rv.ID == r) return {s, r};
  return {s, spec->Reveals.front().ID};
}

std::pair<std::string, std::string> NormalizeEnterExit(std::string_view enter, std::string_view exit) {
  std::string e = chat::Trim(enter), x = chat::Trim(exit);
  // These lists repeat the ids in Motions(); a motion added there but not here would still play as
  // "fade".
  if (e != "fade" && e != "slide" && e != "zoom" && e != "bounce") e = "fade";
  if (x != "fade" && x != "slide" && x != "shrink") x = "fade";
  return {e, x};
}

std::string defaultRarityColor(std::string_view rarityID) {
  static const std::map<std::string, std::string, std::less<>> colors = {
      {"common", "#b8c0cc"}, {"uncommon", "#3dd68c"},  {"rare", "#5b9dff"},
      {"epic", "#c084fc"},   {"legendary", "#ffd24a"}, {"mythic", "#ff6b6b"}};
  // Matched trimmed and lowercased, so " Rare " gives "#5b9dff"; any other id gets "#e8eef7".
  auto it = colors.find(chat::TrimLower(rarityID));
  return it != colors.end() ? it->second : "#e8eef7";
}

// ---- typography ----

void to_json(ordered_json& j, const OverlayTextStyle& s) {
  j = ordered_json{{"fontFamily", s.FontFamily}, {"size", s.Size}};
  if (!s.ColorMode.empty()) j["colorMode"] = s.ColorMode;
  j["color"] = s.Color;
  j["shadow"] = s.Shadow;
  j["shadowColor"] = s.ShadowColor;
  j["visible"] = s.Visible;
}
void to_json(ordered_json& j, const OverlaySettings& s) { j = ordered_json{{"title", s.Title}, {"sub", s.Sub}}; }

void ReadOverlaySettings(const JSONReader& r, OverlaySettings& out) {
  // Absent, or present but not an object: out keeps its value. Otherwise out is replaced whole, so
  // an object with neither form resets both groups to blank.
  if (!r.Present()) return;
  if (!r.Expect(JSONKind::Object)) return;
  OverlaySettings s;
  JSONReader t = r.Obj("title"), u = r.Obj("sub");
  if (t.Present()) s.Title = readTextStyle(t);
  if (u.Present()) s.Sub = readTextStyle(u);
  std::string font = r.Str("fontFamily"), color = r.Str("color");
  int64_t titleSize = r.Int("titleSize", 0, kJSONFractionAsInt), subSize = r.Int("subSize", 0, kJSONFractionAsInt);
  // The flat form's shadow defaults to false, unlike the grouped form's true.
  bool shadow = r.Bool("shadow", false);
  // The flat form is used only when both groups are blank and at least one flat key carries a
  // value. The flat title takes the "rarity" colour mode and the sub takes "custom".
  bool older = !chat::Trim(font).empty() || !chat::Trim(color).empty() || titleSize != 0 || subSize != 0;
  if (blankTextStyle(s.Title) && blankTextStyle(s.Sub) && older) {
    s.Title = {font, titleSize, "rarity", color, shadow, "#000000", true};
    s.Sub = {font, subSize, "custom", color, shadow, "#000000", true};
  }
  out = s;
}

const std::vector<std::string>& FontStacks() {
  static const std::vector<std::string> stacks = {std::string(kDefaultFont),
                                                  "Arial, Helvetica, sans-serif",
                                                  "Tahoma, Geneva, sans-serif",
                                                  "Verdana, Geneva, sans-serif",
                                                  "\"Trebuchet MS\", sans-serif",
                                                  "Georgia, serif",
                                                  "\"Times New Roman\", Times, serif",
                                                  "Impact, Haettenschweiler, sans-serif",
                                                  "\"Comic Sans MS\", cursive, sans-serif",
                                                  "\"Courier New\", Courier, monospace",
                                                  "system-ui, sans-serif"};
  return stacks;
}

std::string sanitizeOverlayFont(std::string_view raw) {
  std::string f = chat::Trim(raw);
  // An offered stack is kept exactly as written.
  for (const auto& s : FontStacks())
    if (s == f) return f;
  const std::string tail = fmt::format("\", {}", kDefaultFont);
  // Accepts a quoted custom family followed by the default stack, as produced on the fallback line
  // below. The size test leaves at least one character between the quote and the tail. Example:
  // "Roboto" becomes "\"Roboto\", " plus kDefaultFont, and a second pass keeps that result
  // unchanged.
  if (f.size() > tail.size() + 1 && f.front() == '"' && f.ends_with(tail)) {
    std::string_view name = std::string_view(f).substr(1, f.size() - 1 - tail.size());
    if (familyName(name)) return f;
  }
  if (familyName(f)) return fmt::format("\"{}\", {}", f, kDefaultFont);
  return std::string(kDefaultFont);
}

std::string sanitizeOverlayColor(std::string_view raw, std::string_view fallback) {
  std::string c = chat::Trim(raw);
  // Only the six-digit "#rrggbb" form passes; "#fff" or "red" gets the fallback, and an empty
  // fallback means white.
  if (c.size() == 7 && c[0] == '#' && std::all_of(c.begin() + 1, c.end(), isHex)) return AsciiLower(c);
  return fallback.empty() ? "#ffffff" : std::string(fallback);
}

std::string sanitizeColorMode(std::string_view mode, std::string_view def) {
  // Trimmed and lowercased first, so " Rarity" gives "rarity".
  std::string m = chat::TrimLower(mode);
  if (m == "custom" || m == "rarity") return m;
  return def.empty() ? "custom" : std::string(def);
}

bool blankTextStyle(const OverlayTextStyle& s) {
  // ColorMode, Shadow and Visible are not looked at, so a group can be blank while hidden or
  // shadowless.
  return chat::Trim(s.FontFamily).empty() && chat::Trim(s.Color).empty() && chat::Trim(s.ShadowColor).empty() &&
         s.Size == 0;
}

OverlaySettings migrateOverlay(const OverlaySettings& in) {
  // The title defaults to 22 within 12–48 in "rarity" mode; the sub defaults to 13 within 10–28 in
  // "custom" mode.
  return {migrateGroup(in.Title, 22, 12, 48, "rarity"), migrateGroup(in.Sub, 13, 10, 28, "custom")};
}

OverlaySettings defaultOverlay() { return {defaultGroup(22, "rarity"), defaultGroup(13, "custom")}; }

std::string overlayTypographyKey(const OverlaySettings& in) {
  // Keyed after migration, so a blank title and one spelling out the defaults give equal keys.
  OverlaySettings s = migrateOverlay(in);
  return groupKey("title", s.Title) + "\n" + groupKey("sub", s.Sub);
}

ordered_json OverlayPublicJSON(const OverlaySettings& in) {
  OverlaySettings s = migrateOverlay(in);
  // The width and height sent are the page canvas, not the size of any one style.
  return ordered_json{{"title", s.Title}, {"sub", s.Sub}, {"width", kPageWidth}, {"height", kPageHeight}};
}

}  // namespace qelm::gacha
