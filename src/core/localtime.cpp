/*
 * Converts instants to and from the streamer's local civil time, looking up LocalZone() on every
 * call. civil() drops the sub-second part of an instant and maps it to a civil second, from which
 * LocalHour and LocalDate read their fields. LocalMidnight goes the other way: it takes only a
 * strict "YYYY-MM-DD" text and gives the instant that day begins.
 */
#include "core/localtime.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include "core/zones.h"

#include <charconv>

namespace qelm::core {

namespace {

cctz::civil_second civil(Time t) {
  return cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(t), LocalZone());
}

// Succeeds only when the whole text is a number, so "1x" fails because from_chars stops before the
// end.
bool number(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int LocalHour(Time t) { return civil(t).hour(); }

std::string LocalDate(Time t) {
  auto cs = civil(t);
  return fmt::format("{:04}-{:02}-{:02}", cs.year(), cs.month(), cs.day());
}

Time LocalMidnight(std::string_view date) {
  int y = 0, m = 0, d = 0;
  // Any other shape, such as a one-digit month that shortens the text, gives the zero time.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !number(date.substr(0, 4), y) ||
      !number(date.substr(5, 2), m) || !number(date.substr(8, 2), d))
    return Time{};
  cctz::civil_day day(y, m, d);
  // cctz normalizes out-of-range fields (month 2, day 30 becomes a day of month 3), so a field
  // that changed means the date does not exist.
  if (day.year() != y || day.month() != m || day.day() != d) return Time{};
  auto at = LocalZone().lookup(cctz::civil_second(day));
  // A day that starts in a gap begins at the transition.
  auto tp = at.kind == cctz::time_zone::civil_lookup::SKIPPED ? at.trans : at.pre;
  return Time(std::chrono::duration_cast<Time::duration>(tp.time_since_epoch()));
}

}  // namespace qelm::core
