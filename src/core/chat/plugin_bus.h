#pragma once
// What a plugin uses of the chat bus, and its hold on the bus while it
// runs. Plugins take a PluginBus rather than the Bus itself so their tests
// can deliver messages and keep what is sent without a network.
#include <memory>

#include "core/chat/types.h"
#include "core/context.h"
#include "core/error.h"
#include "core/subscription.h"

namespace qelm::chat {

class Bus;

class PluginBus {
 public:
  virtual ~PluginBus() = default;
  // Handlers end with their subscription.
  virtual core::Subscription OnMessage(MessageHandler fn) = 0;
  virtual core::Subscription OnEvent(EventHandler fn) = 0;
  // Counted starts: the bus connects for its first user and leaves for
  // its last.
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  virtual StreamState Stream() const = 0;
  virtual Status Send(const Context& ctx, const SendRequest& req) = 0;
};

// The real bus behind the interface; null for a null bus.
std::shared_ptr<PluginBus> PluginBusOf(std::shared_ptr<Bus> bus);

// One counted start of the bus and the plugin's two subscriptions, given
// back together: the subscriptions end before the bus is stopped, so no
// handler runs once Release returns. A plugin keeps it while it runs and
// moves it out of its lock to release it, as the bus calls back on its
// own threads.
class BusHold {
 public:
  BusHold() = default;
  BusHold(BusHold&&) noexcept = default;
  BusHold& operator=(BusHold&& o) noexcept;
  BusHold(const BusHold&) = delete;
  BusHold& operator=(const BusHold&) = delete;
  ~BusHold() { (void)Release(); }

  // Starts the bus, then subscribes the handlers that are set. A failed
  // start holds nothing and subscribes nothing.
  static Result<BusHold> Take(std::shared_ptr<PluginBus> bus, MessageHandler onMessage, EventHandler onEvent = {});

  bool Held() const { return bus_ != nullptr; }
  // Ends the subscriptions and stops the bus once; the bus's error, if any.
  Status Release();

 private:
  std::shared_ptr<PluginBus> bus_;
  core::Subscription message_, event_;
};

}  // namespace qelm::chat
