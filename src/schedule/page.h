#pragma once
// The schedule picture's page: one week of the plan as the page sees it,
// and the page of a built-in look or of the streamer's own template.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "schedule/image.h"
#include "schedule/schedule.h"

namespace qelm::schedule {

struct Stream {
  std::string Time, Title, Game;
  bool Cancelled = false;
};

struct Day {
  std::string Name, Short, Date;
  std::vector<Stream> Streams;
};

struct ImageData {
  std::string Heading, Footer, Week, Zone, Channel, Link;
  std::string Accent;      // a checked colour: written into the page's CSS as it is
  std::string Background;  // an address the program made (a data address): written as it is
  int64_t Width = 0, Height = 0;
  std::vector<Day> Days;
  std::string JSON;  // this record's JSON form, for pages that want it whole
};

// The JSON form (without JSON itself); "<", ">" and "&" in strings are
// escaped so that it can stand inside a script element.
void to_json(ordered_json& j, const ImageData& d);

extern const std::string_view weekdayFull[8];
inline constexpr std::string_view kTwitchSite = "twitch.tv";

// The week starting at start (Monday 00:00 in the plan's zone).
ImageData WeekData(const Config& plan, const ImageSettings& settings, const ZonedTime& start, std::string_view channel);

// The page of a built-in look or, for the design "custom", of the
// settings' own template. Fills data.JSON.
Result<std::string> HTML(const ImageSettings& settings, ImageData& data);

// Monday 00:00 in the plan's zone of the week holding now, moved by offset
// weeks.
ZonedTime WeekStartAt(const Config& plan, Time now, int offset);

// Where a week page finds its pictures and design files.
struct WeekAssets {
  std::string Dir;  // the schedule assets folder ("" none); its "designs" holds the imported designs
  std::string URL;  // the local server's base address ("" none), without a final "/"
};

// The page of the week starting at start: the background read from the
// assets folder into a data address, then a built-in look, the streamer's
// own template, or an imported design loading its files from the server.
Result<std::string> WeekHTML(const Config& plan, const ImageSettings& settings, const ZonedTime& start,
                             std::string_view channel, const WeekAssets& assets);

// The built-in week template.
extern const std::string_view weekTemplate;

}  // namespace qelm::schedule
