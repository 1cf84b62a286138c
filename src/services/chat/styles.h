#pragma once
// Chat overlay styles: the two built-in ones and the design packages the
// streamer imported into the chat overlay folder. Packages live only on
// disk: every listing reads the folder and each package again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qelm::chatsvc {

// The URL prefix under which the server serves the chat overlay folder.
inline constexpr std::string_view kCustomPrefix = "/overlay/chat/custom/";
// The "chat" page's own size, which a style without one gets.
inline constexpr int kChatWidth = 400;
inline constexpr int kChatHeight = 720;

struct FieldOption {
  std::string Value;
  std::string Label;
  bool operator==(const FieldOption&) const = default;
};

struct OverlayField {
  std::string Key;
  std::string Type;  // lower case
  std::string Label;
  std::string Value;  // every default is text; "true"/"false" for switches
  double Min = 0, Max = 0, Step = 0;
  std::string Group;
  std::vector<FieldOption> Options;
  bool operator==(const OverlayField&) const = default;
};

struct OverlayStyle {
  std::string ID;
  std::string Label;
  bool Builtin = false;
  std::string HTML, CSS, Script;  // URL paths
  int Width = 0, Height = 0;
  std::vector<OverlayField> Fields;
  std::string Version;  // packages only: a change marker
  bool operator==(const OverlayStyle&) const = default;
};

void to_json(ordered_json& j, const FieldOption& o);
void to_json(ordered_json& j, const OverlayField& f);
void to_json(ordered_json& j, const OverlayStyle& s);

// manifest.json of a package.
struct overlayManifest {
  std::string ID, Name, HTML, CSS, JS, Script;
  int64_t Width = 0, Height = 0;
};
ordered_json ToJSON(const overlayManifest& m);

// "classic" then "bubbles".
std::vector<OverlayStyle> BuiltinStyles();
bool IsBuiltinID(std::string_view id);

// Trimmed and lower-cased; letters and digits of any script, and "-" or
// "_" after the first character; at most 64 bytes.
Result<std::string> sanitizeOverlayID(std::string_view id);

// The manifest of the package folder: nullopt when it has none but has a
// widget.js; "overlay package is missing widget.js" when it has neither.
Result<std::optional<overlayManifest>> loadOverlayManifest(const std::string& pkgDir);
// fields.json in its key order; an empty list when missing or not an object.
std::vector<OverlayField> loadOverlayFields(const std::string& path);
// The package in folder `folder` of dir, listed under id.
Result<OverlayStyle> readOverlayStyle(const std::string& dir, const std::string& folder, const std::string& id);
// The built-in styles, then every readable package of dir in name order.
std::vector<OverlayStyle> listStyles(const std::string& dir);
// The listed style whose id equals the trimmed id exactly.
std::optional<OverlayStyle> styleByID(const std::vector<OverlayStyle>& styles, std::string_view id);

// Nanoseconds in base 36 (lower case).
std::string base36(int64_t v);

}  // namespace qelm::chatsvc
