#pragma once
// UI events sent before any page can receive them. Start-up begins while the
// page is still loading, and what it reports then (a failed start-up's error
// above all) would otherwise reach nobody. The newest events are kept, a fixed
// number of them, for the first page that arrives.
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

  // Keeps the event, dropping the oldest one when the backlog is full.
  void Keep(T event) {
    if (events_.size() == limit_) {
      events_.pop_front();
      ++dropped_;
    }
    events_.push_back(std::move(event));
  }

  // Hands the kept events to send, oldest first, and empties the backlog.
  template <class F>
  void Deliver(F send) {
    for (auto& event : events_) send(std::move(event));
    events_.clear();
    if (dropped_ > 0) applog::Warn("UI events sent before the page opened were dropped", {{"count", dropped_}});
    dropped_ = 0;
  }

 private:
  size_t limit_;
  std::deque<T> events_;
  size_t dropped_ = 0;
};

}  // namespace qelm::desktop
