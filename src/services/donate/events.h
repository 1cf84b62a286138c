#pragma once
// Twitch event alerts of the "donations" plugin: what the plugin needs of
// the chat bus, the ledger that lets a community gift swallow its single
// gift notices, and the cleaning of cheer messages.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/chat/types.h"
#include "core/error.h"
#include "core/subscription.h"

namespace qelm::donate {

// The plugin's view of the chat bus: the event handler's registration
// (dropping the subscription unregisters it) and the counted start and stop.
class ChatBus {
 public:
  virtual ~ChatBus() = default;
  virtual core::Subscription OnEvent(std::function<void(const chat::OverlayEvent&)> fn) = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

// Gift batches by gifter (lower case): a community gift of n swallows the
// next n single gift notices of that gifter within 60 s.
class GiftLedger {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  void announce(const std::string& gifter, int64_t n, TimePoint now);
  bool covered(const std::string& gifter, TimePoint now);

 private:
  struct Batch {
    int64_t n = 0;
    TimePoint until;
  };
  std::mutex mu_;
  std::map<std::string, Batch> left_;
};

// The cheer text without its cheermotes, words joined by single spaces.
std::string cleanCheer(std::string_view text);

}  // namespace qelm::donate
