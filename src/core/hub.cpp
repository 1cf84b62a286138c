/*
 * Implements the hub's two audiences and the fan-out to them. The setters replace an audience
 * under the exclusive lock. Each broadcast takes a shared lock only to copy both shared_ptrs, then
 * calls the audiences with no lock held, and the copies keep an audience alive even if a setter
 * replaces it during the call. Each delivery is wrapped so that an exception from the first
 * audience does not stop the second from being called. SinkOf adapts a Hub to the EventSink
 * interface.
 */
#include "core/hub.h"
#include "core/json.h"

#include <mutex>

namespace qelm::core {

void Hub::SetContext(std::shared_ptr<UIEmitter> ui) {
  std::unique_lock lk(mu_);
  ui_ = std::move(ui);
}

void Hub::SetBroadcaster(std::shared_ptr<Broadcaster> b) {
  std::unique_lock lk(mu_);
  broadcaster_ = std::move(b);
}

namespace {

// A broadcast never fails its caller, whatever an audience does.
template <class F>
void Deliver(F&& send) {
  try {
    send();
  } catch (...) {
  }
}

}  // namespace

void UIEmitter::EmitEncoded(std::string_view event, const std::string& payload) {
  // Text that does not parse is dropped without any call to Emit.
  if (auto v = ParseJSON(payload)) Emit(event, *v);
}

void Broadcaster::BroadcastEncoded(std::string_view event, const std::string& payload) {
  if (auto v = ParseJSON(payload)) BroadcastJSON(event, *v);
}

std::pair<std::shared_ptr<UIEmitter>, std::shared_ptr<Broadcaster>> Hub::audiences() const {
  std::shared_lock lk(mu_);
  return {ui_, broadcaster_};
}

void Hub::Broadcast(std::string_view event, const json& payload) const {
  auto [ui, b] = audiences();
  if (ui) Deliver([&] { ui->Emit(event, payload); });
  if (b) Deliver([&] { b->BroadcastJSON(event, payload); });
}

void Hub::BroadcastEncoded(std::string_view event, const std::string& payload) const {
  auto [ui, b] = audiences();
  if (ui) Deliver([&] { ui->EmitEncoded(event, payload); });
  if (b) Deliver([&] { b->BroadcastEncoded(event, payload); });
}

namespace {

class HubSink : public EventSink {
 public:
  explicit HubSink(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  void Broadcast(std::string_view event, const json& payload) override { hub_->Broadcast(event, payload); }

 private:
  std::shared_ptr<Hub> hub_;
};

}  // namespace

std::shared_ptr<EventSink> SinkOf(std::shared_ptr<Hub> hub) {
  if (!hub) return nullptr;
  return std::make_shared<HubSink>(std::move(hub));
}

}  // namespace qelm::core
