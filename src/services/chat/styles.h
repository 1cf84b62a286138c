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
#include "overlaypkg/overlaypkg.h"

namespace qelm::chatsvc {

// The URL prefix under which the server serves the chat overlay folder.
inline constexpr std::string_view kCustomPrefix = "/overlay/chat/custom/";
// The "chat" page's own size, which a style without one gets.
inline constexpr int kChatWidth = 400;
inline constexpr int kChatHeight = 720;

using overlaypkg::FieldOption;
using overlaypkg::OverlayField;
using overlaypkg::sanitizeOverlayID;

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

void to_json(ordered_json& j, const OverlayStyle& s);

// "classic" then "bubbles".
std::vector<OverlayStyle> BuiltinStyles();
bool IsBuiltinID(std::string_view id);

// fields.json in the file's key order, "hidden" fields and members that
// are no object left out; an empty list when missing or not an object.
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
