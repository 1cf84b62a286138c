/*
 * Forwards each PluginBus call to a shared Bus, and implements BusHold's counted start. Take
 * starts the bus before it subscribes anything. Release ends both subscriptions before Stop, and
 * it empties the hold so that a later Release or the destructor stops nothing.
 */
#include "core/chat/plugin_bus.h"

#include <utility>

#include "core/chat/bus.h"

namespace qelm::chat {

namespace {

// Holds a share of the Bus, so the bus lives as long as any plugin interface to it.
class RealBus : public PluginBus {
 public:
  explicit RealBus(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  core::Subscription OnMessage(MessageHandler fn) override { return bus_->OnMessage(std::move(fn)); }
  core::Subscription OnEvent(EventHandler fn) override { return bus_->OnEvent(std::move(fn)); }
  Status Start() override { return bus_->Start(); }
  Status Stop() override { return bus_->Stop(); }
  StreamState Stream() const override { return bus_->Stream(); }
  Status Send(const Context& ctx, const SendRequest& req) override { return bus_->Send(ctx, req); }

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace

std::shared_ptr<PluginBus> PluginBusOf(std::shared_ptr<Bus> bus) {
  if (!bus) return nullptr;
  return std::make_shared<RealBus>(std::move(bus));
}

// The self-check keeps a self-move from stopping its own bus. The old hold is given back first,
// and its Stop error is dropped.
BusHold& BusHold::operator=(BusHold&& o) noexcept {
  if (this != &o) {
    (void)Release();
    bus_ = std::move(o.bus_);
    message_ = std::move(o.message_);
    event_ = std::move(o.event_);
  }
  return *this;
}

Result<BusHold> BusHold::Take(std::shared_ptr<PluginBus> bus, MessageHandler onMessage, EventHandler onEvent) {
  if (!bus) return Fail("no chat bus");
  if (auto st = bus->Start(); !st) return Fail(st.error());
  BusHold h;
  if (onMessage) h.message_ = bus->OnMessage(std::move(onMessage));
  if (onEvent) h.event_ = bus->OnEvent(std::move(onEvent));
  h.bus_ = std::move(bus);
  return h;
}

// The subscriptions end before Stop, so no handler runs after Release. Taking bus_ out makes every
// later Release return success without a Stop.
Status BusHold::Release() {
  message_.Reset();
  event_.Reset();
  auto bus = std::move(bus_);
  bus_ = nullptr;
  if (!bus) return {};
  return bus->Stop();
}

}  // namespace qelm::chat
