#pragma once
// The schedule picture's settings as the announcement settings keep them,
// and the id rule of design packages.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"

namespace qelm::schedule {

struct ImageSettings {
  std::string Design;  // "night", "neon", "light", "photo", "custom" or an imported design's id
  std::string Heading;
  std::string Footer;
  std::string Accent;
  std::string Background;  // a file of the schedule assets folder
  bool HideZone = false;
  bool ShowOff = false;
  int64_t Width = 0, Height = 0;
  std::string HTML;  // the streamer's own template, for "custom"
  std::string DadePrompt;

  // Defaults for what is missing or out of range; a valid design stays as
  // written.
  void Normalize();
};

// A design package's id: trimmed, lower-cased, 1 to 64 bytes of Latin
// letters, digits, "-" and "_", not starting with "-" or "_".
Result<std::string> DesignID(std::string_view text);

// A background picture's name as the background route takes it: a bare
// file name, not hidden, of a raster picture kind.
bool BackgroundName(std::string_view name);
// The picture kind by the name's ending; PNG for anything unknown.
std::string ImageMIME(std::string_view name);

void to_json(ordered_json& j, const ImageSettings& s);
void ReadJSON(const JSONReader& r, ImageSettings& out);

}  // namespace qelm::schedule
