#pragma once
// The two time forms of the system: the database form (UTC, whole seconds,
// "Z"; the zero time as empty text, so comparing texts compares times) and
// the JSON form (RFC 3339 in the time's own offset, a fraction only when it
// is not zero; the zero time as the first instant of year 1).
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qelm {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;  // Time{} is the zero time.

inline bool IsZero(Time t) { return t == Time{}; }

// "2006-01-02T15:04:05Z"; "" for the zero time.
std::string FormatDBTime(Time t);
// Accepts "" (zero) and any RFC 3339 text; the result is UTC.
Result<Time> ParseDBTime(std::string_view s);

// RFC 3339 with the given offset, fraction only when non-zero (trailing
// zeros dropped); "0001-01-01T00:00:00Z" for the zero time.
std::string FormatJSONTime(Time t, std::chrono::seconds offset = std::chrono::seconds(0));
// Strict RFC 3339 ("Z" or ±hh:mm, optional fraction). Year 1 at its first
// instant reads as the zero time. The offset found is stored when asked.
Result<Time> ParseRFC3339(std::string_view s, std::chrono::seconds* offset = nullptr);

}  // namespace qelm
