#pragma once
// How many gifted subscriptions one "subgift" notice stands for, the one
// rule every feature counting gifts shares. Twitch announces a bundle of N
// gifts once and then each of its N gifts on its own: counted naively, a
// bundle adds 2N.
//
// A notice that says what it is counts by that: one gift of a bundle adds
// nothing (the bundle counted it), a lone gift one, a bundle its size. A
// notice that says neither (some paths carry only an amount) falls back to
// a window per gifter: an amount of 2 or more is a bundle, counted by its
// size unless the same bundle was already counted within the window, and
// the next single notices of that gifter inside the window (up to the
// bundle's size) count nothing; any other notice counts one.
//
// Threads: one lock guards the windows; Count may be called from any
// thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/chat/types.h"
#include "core/timefmt.h"

namespace qelm::chat {

class GiftBundles {
 public:
  // How long after a bundle its single notices are expected.
  static constexpr std::chrono::seconds kWindow{120};

  // The gifts ev adds for this gifter at the moment now.
  int64_t Count(const std::string& gifter, const OverlayEvent& ev, Time now) {
    if (ev.InGiftBatch) return 0;
    if (ev.GiftCount > 0) return ev.GiftCount;
    return CountAmount(gifter, ev.Amount, now);
  }

  // The window rule alone, for a notice that carries only its amount.
  int64_t CountAmount(const std::string& gifter, int64_t amount, Time now) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(gifter);
    const bool active = it != windows_.end() && now < it->second.until;
    if (amount >= 2) {
      if (active && it->second.total == amount) return 0;
      windows_[gifter] = {amount, amount, now + kWindow};
      return amount;
    }
    if (active && it->second.left >= 1) {
      --it->second.left;
      return 0;
    }
    return 1;
  }

 private:
  struct Window {
    int64_t total = 0, left = 0;
    Time until{};
  };
  std::mutex mu_;
  std::map<std::string, Window> windows_;
};

}  // namespace qelm::chat
