#pragma once
// An injectable clock: behaviour that depends on the time of day takes a
// ClockFn, so tests move time instead of sleeping.
#include <functional>

#include "core/timefmt.h"

namespace qelm {

using ClockFn = std::function<Time()>;
inline ClockFn SystemClock() {
  return [] { return Clock::now(); };
}

}  // namespace qelm
