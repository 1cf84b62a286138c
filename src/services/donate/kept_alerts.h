#pragma once
// The alerts no alert page has handled yet. An alert sent while no page is
// connected (OBS starting, the program restarting, a page reconnecting) is
// kept for a few minutes, and the first page that connects takes it; a
// page reports each alert it showed or dropped by its own queue rule, and
// the alert is no longer kept.
//
// Locking: mu_ guards the list; it is held only for the list's own work.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qelm::donate {

class KeptAlerts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kKeepFor{5};
  // As many as a page queues and shows at once, and a little more.
  static constexpr size_t kMax = 100;

  // Keeps an event ("donate:alert", "donate:notice") whose payload has an
  // id; the oldest goes when kMax are held.
  void Add(std::string_view event, const json& payload, Clock::time_point now = Clock::now());
  // A page handled the alert: it is no longer kept.
  void Handled(std::string_view id);
  // The alerts kept and not older than kKeepFor, oldest first, each as
  // {"event", "data"}.
  json Pending(Clock::time_point now = Clock::now());

 private:
  struct Entry {
    std::string id;
    std::string event;
    json payload;
    Clock::time_point at;
  };
  void expire(Clock::time_point now);

  std::mutex mu_;
  std::deque<Entry> list_;
};

}  // namespace qelm::donate
