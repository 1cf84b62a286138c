#pragma once
// Backoff: the wait between reconnect attempts. Each peer keeps its own
// numbers (a BackoffPolicy); the schedule's mechanism is this one type.
//
// Not thread-safe: one reconnect loop owns one Backoff.
#include <algorithm>
#include <chrono>

#include "core/context.h"

namespace qelm::core {

struct BackoffPolicy {
  // How the wait grows after each failure.
  enum class Growth {
    // Doubles, never above Limit.
    kDoubleToLimit,
    // Doubles while below Limit, so the longest wait is the first doubling
    // at or past it (1 s doubling below 30 s ends at 32 s).
    kDoubleWhileBelow,
  };
  std::chrono::milliseconds Start{1000};
  std::chrono::milliseconds Limit{30000};
  Growth Grow = Growth::kDoubleToLimit;
  // An attempt that lasted at least this long starts the schedule again
  // (zero: only Reset does).
  std::chrono::milliseconds ResetAfter{0};
};

class Backoff {
 public:
  explicit Backoff(BackoffPolicy p) : policy_(p), delay_(p.Start) {}

  // The wait the next Sleep would use.
  std::chrono::milliseconds Current() const { return delay_; }
  // Back to the first wait (a connection came up).
  void Reset() { delay_ = policy_.Start; }
  // Tells how long the attempt that just failed lasted.
  void AttemptLasted(std::chrono::steady_clock::duration d) {
    if (policy_.ResetAfter.count() > 0 && d >= policy_.ResetAfter) Reset();
  }
  // The current wait, growing the schedule for the time after.
  std::chrono::milliseconds Next() {
    auto d = delay_;
    switch (policy_.Grow) {
      case BackoffPolicy::Growth::kDoubleToLimit:
        delay_ = std::min(delay_ * 2, policy_.Limit);
        break;
      case BackoffPolicy::Growth::kDoubleWhileBelow:
        if (delay_ < policy_.Limit) delay_ *= 2;
        break;
    }
    return d;
  }
  // Sleeps the next wait; false when ctx ended first.
  bool Sleep(const Context& ctx) { return ctx.SleepFor(Next()); }

 private:
  BackoffPolicy policy_;
  std::chrono::milliseconds delay_;
};

}  // namespace qelm::core
