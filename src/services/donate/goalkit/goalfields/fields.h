#pragma once
// The look fields of the goal designs: the catalogue that describes each
// look key to the front end's look editor, the description of keys it does
// not know, the checks and conversions of a typed value, and HEX colours.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qelm::donate::goalfields {

inline constexpr std::string_view kString = "string";
inline constexpr std::string_view kNumber = "number";
inline constexpr std::string_view kBool = "bool";
inline constexpr std::string_view kColor = "color";
inline constexpr std::string_view kGradient = "gradient";
inline constexpr std::string_view kEnum = "enum";
inline constexpr std::string_view kOnOff = "onoff";

// The editor's groups, in display order.
const std::vector<std::string>& Groups();

struct Field {
  std::string Name;
  std::string Label;
  std::string Desc;
  std::string Kind;
  std::vector<std::string> Options;
  std::string Group;
  int Order = 1000;
  std::string Unit;
  std::optional<double> Min;
  std::optional<double> Max;
  std::vector<std::pair<std::string, std::string>> OptionLabels;  // option to caption
  std::string DependsOn;
  ordered_json DependsValue;  // null when none
  std::string Help;

  // The value to store for a typed text, or the streamer's message.
  Result<ordered_json> Parse(std::string_view text) const;
};
// The JSON keys are the field names themselves ("Name", "Label", …).
void to_json(ordered_json& j, const Field& f);

// How a design's manifest describes one key.
struct Spec {
  std::string Label, Help, Kind;
  std::vector<std::string> Options;
  std::optional<std::vector<std::pair<std::string, std::string>>> OptionLabels;
  std::string Group, Unit;
  std::optional<double> Min, Max;
};

// The catalogue's field of a key, if it has one.
std::optional<Field> Catalogue(std::string_view key);
// A key outside the catalogue, described from its value.
Field Describe(const std::string& key, const ordered_json& value);
// Laid over a field in the documented order.
void Adjust(Field& f, const Spec& s);
// The fields to show for a look, in key order (before the design's
// adjustments; goalTitle and cur are still in it).
std::vector<Field> Visible(const ordered_json& look);

struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const RGBA&) const = default;
};
Result<RGBA> ParseHex(std::string_view text);

// A value printed plainly: numbers in shortest form, true/false, text as is.
std::string Plain(const ordered_json& v);

}  // namespace qelm::donate::goalfields
