#pragma once
// UI events sent before any page can receive them. Start-up begins while the
// page is still loading, and what it reports then (a failed start-up's error
// above all) would otherwise reach nobody. The newest events are kept, a fixed
// number of them, for the first page that arrives.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>

#include "applog/log.h"

namespace qelm::desktop {

template <class T>
class EventBacklog {
 public:
  static constexpr size_t kLimit = 64;

  explicit EventBacklog(size_t limit = kLimit) : limit_(limit) {}

  // Keeps the event, dropping the oldest one when the backlog is full. An
  // error ("app:error") is what the first page must not miss, so a full
  // backlog drops the oldest other event first; errors give way only to
  // newer errors.
  void Keep(T event, bool error = false) {
    if (events_.size() == limit_) {
      auto victim = std::find_if(events_.begin(), events_.end(), [](const Kept& k) { return !k.error; });
      if (victim == events_.end()) victim = events_.begin();
      events_.erase(victim);
      ++dropped_;
    }
    events_.push_back({std::move(event), error});
  }

  // Hands the kept events to send, oldest first, and empties the backlog.
  template <class F>
  void Deliver(F send) {
    for (auto& kept : events_) send(std::move(kept.event));
    events_.clear();
    if (dropped_ > 0) applog::Warn("UI events sent before the page opened were dropped", {{"count", dropped_}});
    dropped_ = 0;
  }

 private:
  struct Kept {
    T event;
    bool error;
  };
  size_t limit_;
  std::deque<Kept> events_;
  size_t dropped_ = 0;
};

}  // namespace qelm::desktop
