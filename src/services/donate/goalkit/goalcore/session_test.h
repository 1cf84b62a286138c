#pragma once
// Test support of the goal sessions and their watcher: a back-off wait that
// notes every wait asked for, and the next snapshot of a stream.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/donate/goalkit/goalcore/session.h"

namespace qelm::donate::goaltest {

// The back-off waits asked for, with the text status() gave at each (when
// set); each waits `sleep` instead, or until its context ends.
struct Waits {
  explicit Waits(std::chrono::milliseconds s = std::chrono::milliseconds(20)) : sleep(s) {}

  std::mutex mu;
  std::vector<std::chrono::milliseconds> list;
  std::vector<std::string> errors;
  std::function<std::string()> status;
  std::chrono::milliseconds sleep;

  goalcore::BackoffWaitFn fn() {
    return [this](const Context& ctx, std::chrono::milliseconds w) {
      std::chrono::milliseconds d;
      {
        std::lock_guard lock(mu);
        list.push_back(w);
        errors.push_back(status ? status() : "");
        d = sleep;
      }
      return ctx.SleepFor(d);
    };
  }
  std::vector<std::chrono::milliseconds> get() {
    std::lock_guard lock(mu);
    return list;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    return errors;
  }
};

// The stream's next snapshot within 5 s.
inline std::optional<goalcore::ProgressSnapshot> NextSnapshot(const Context& ctx, goalcore::SnapshotStream& s) {
  goalcore::ProgressSnapshot out;
  if (s.Next(ctx, std::chrono::steady_clock::now() + std::chrono::seconds(5), out) !=
      goalcore::SnapshotStream::Got::Snapshot)
    return std::nullopt;
  return out;
}

}  // namespace qelm::donate::goaltest
