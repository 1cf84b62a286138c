#pragma once
// Time ranges of the named periods (counted in the computer's local time
// zone, as the streamer reads the clock), donor-name keys and safe display
// names.
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "storage/donations_store.h"

namespace qelm::donstats {

struct Config;
struct StreamRules;

// [From, To); a zero bound is open.
struct Range {
  Time From{}, To{};
  bool Contains(Time t) const { return (IsZero(From) || t >= From) && (IsZero(To) || t < To); }
  bool operator==(const Range&) const = default;
};
ordered_json ToJSON(const Range& r);

// The start of the statistics day holding t: t's local date at hour:00, or
// the day before when t is earlier.
Time dayStart(Time t, int hour);
// "day", "week", "month", "days7", "days30"; both bounds zero otherwise.
Range CalendarRange(std::string_view name, Time now, int hour);
// The stream's start minus beforeMin, to its end (now while open) plus
// afterMin and one second.
Range StreamRange(const StreamRules& rules, Time now, const storage::StreamRow& row);
// The word that fills "{period}": "дня", "недели", … "за всё время".
std::string PeriodLabel(std::string_view name);

// Words joined by single spaces, Unicode lower case, "ё" as "е".
std::string NameKey(std::string_view name);
// True for the keys that stand for an anonymous donor.
bool IsAnonymousKey(std::string_view key);
// The name as shown on stream: the anonymous name, "***" for links and
// banned words, cut to nameMaxLen code points with "…".
std::string SafeName(std::string_view name, const Config& cfg);

// ---- text helpers (trimming and lower case: core/text.h) ----
// White-space runs collapsed to one space, trimmed.
std::string CollapseSpace(std::string_view s);
size_t CodePoints(std::string_view s);

}  // namespace qelm::donstats
