#pragma once
// Presentation styles of the gacha overlay page and the typography of its
// pull captions. The three built-in styles are fixed; package styles are
// read from the gacha overlay folder at every call.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "overlaypkg/overlaypkg.h"

namespace qelm::gacha {

// The gacha overlay page's own canvas.
inline constexpr int kPageWidth = 960;
inline constexpr int kPageHeight = 540;
// The URL prefix of imported packages.
inline constexpr std::string_view kCustomPrefix = "/overlay/gacha/custom/";
// The default font stack of the captions.
inline constexpr std::string_view kDefaultFont = "\"Segoe UI\", system-ui, sans-serif";

struct AssetSlot {
  std::string Key, Label;
  bool Required = false;
  bool operator==(const AssetSlot&) const = default;
};

struct RevealSpec {
  std::string ID, Label;
  bool operator==(const RevealSpec&) const = default;
};

struct MotionPresets {
  std::vector<RevealSpec> Enter, Exit;
};

using overlaypkg::OverlayField;

struct StyleSpec {
  std::string ID, Label, Script, CSS, HTML;
  bool Builtin = false;
  bool Catalog = false;
  int Width = 0, Height = 0;
  std::vector<AssetSlot> Slots;
  std::vector<RevealSpec> Reveals;
  std::vector<OverlayField> Fields;
  bool operator==(const StyleSpec&) const = default;
};

void to_json(ordered_json& j, const AssetSlot& s);
void to_json(ordered_json& j, const RevealSpec& s);
void to_json(ordered_json& j, const MotionPresets& m);
void to_json(ordered_json& j, const StyleSpec& s);

// The built-in styles in their order (a fresh copy).
std::vector<StyleSpec> Styles();
std::optional<StyleSpec> StyleByID(std::string_view id);
// The enter and exit motions every style offers.
MotionPresets Motions();

// Both trimmed; a built-in style keeps a reveal it offers, else gets its
// first; a package id keeps its reveal; an empty style becomes "cards".
std::pair<std::string, std::string> NormalizeStyleReveal(std::string_view style, std::string_view reveal);
// Unknown motions play as "fade".
std::pair<std::string, std::string> NormalizeEnterExit(std::string_view enter, std::string_view exit);
// The colour of a rarity that has none of its own.
std::string defaultRarityColor(std::string_view rarityID);
using overlaypkg::sanitizeOverlayID;

// ---- typography ----

struct OverlayTextStyle {
  std::string FontFamily;
  int64_t Size = 0;
  std::string ColorMode, Color;
  bool Shadow = true;
  std::string ShadowColor;
  bool Visible = true;
  bool operator==(const OverlayTextStyle&) const = default;
};

struct OverlaySettings {
  OverlayTextStyle Title, Sub;
  bool operator==(const OverlaySettings&) const = default;
};

void to_json(ordered_json& j, const OverlayTextStyle& s);
void to_json(ordered_json& j, const OverlaySettings& s);
// A null or absent value leaves out unchanged; the older flat form is read
// when both groups are blank.
void ReadOverlaySettings(const JSONReader& r, OverlaySettings& out);

// The font stacks offered; the first is the default.
const std::vector<std::string>& FontStacks();
std::string sanitizeOverlayFont(std::string_view font);
std::string sanitizeOverlayColor(std::string_view color, std::string_view fallback = "#ffffff");
std::string sanitizeColorMode(std::string_view mode, std::string_view def = "custom");
bool blankTextStyle(const OverlayTextStyle& s);
OverlaySettings migrateOverlay(const OverlaySettings& in);
OverlaySettings defaultOverlay();
// Equal keys mean the same typography.
std::string overlayTypographyKey(const OverlaySettings& s);
// The answer of "/overlay/gacha/config".
ordered_json OverlayPublicJSON(const OverlaySettings& s);

}  // namespace qelm::gacha
