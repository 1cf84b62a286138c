#pragma once
// The computer's local time, for rules that speak of the streamer's clock
// (the hour of a message, the calendar date of a stream). The zone is
// looked up at every call (core/zones.h; loaded zones are cached), so a
// change of TZ (tests set it) takes effect at once.
#include <string>
#include <string_view>

#include "core/timefmt.h"

namespace qelm::core {

// The local hour of t, 0 to 23.
int LocalHour(Time t);
// The local calendar date of t as "YYYY-MM-DD".
std::string LocalDate(Time t);
// Local midnight at the start of a "YYYY-MM-DD" date (the zero time for
// text of another form). On a day that begins in a clock change, the
// first moment of the day.
Time LocalMidnight(std::string_view date);

}  // namespace qelm::core
