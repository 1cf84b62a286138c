#pragma once
// Stand-ins a plugin's tests give its service in place of the hub and the
// chat bus: one records every event, the other delivers chat as the bus
// would and keeps what the plugin sends.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/chat/plugin_bus.h"
#include "core/hub.h"
#include "core/json.h"

namespace qelm::testing {

// Records events sent through a plugin's sink, or through a real hub whose
// broadcaster it is.
class EventRecorder : public core::EventSink, public core::Broadcaster {
 public:
  void Broadcast(std::string_view event, const json& payload) override { add(event, payload); }
  void BroadcastJSON(std::string_view event, const json& payload) override { add(event, payload); }
  // The payloads of one event, oldest first.
  std::vector<json> Of(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& [e, p] : events)
      if (e == name) out.push_back(p);
    return out;
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return events.size();
  }
  void Clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;

 private:
  void add(std::string_view event, const json& payload) {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), payload);
  }
};

// A chat bus without a network. Start fails with startError when set;
// Send keeps every request and fails with sendError when set.
class FakePluginBus : public chat::PluginBus {
 public:
  core::Subscription OnMessage(chat::MessageHandler fn) override {
    std::lock_guard lock(mu);
    onMessage = std::move(fn);
    return core::Subscription(1, [this] {
      std::lock_guard lock(mu);
      onMessage = nullptr;
    });
  }
  core::Subscription OnEvent(chat::EventHandler fn) override {
    std::lock_guard lock(mu);
    onEvent = std::move(fn);
    return core::Subscription(2, [this] {
      std::lock_guard lock(mu);
      onEvent = nullptr;
    });
  }
  Status Start() override {
    std::lock_guard lock(mu);
    if (!startError.empty()) return Fail(startError);
    ++users;
    return {};
  }
  Status Stop() override {
    std::lock_guard lock(mu);
    --users;
    return {};
  }
  chat::StreamState Stream() const override {
    std::lock_guard lock(mu);
    return stream;
  }
  Status Send(const Context&, const chat::SendRequest& req) override {
    std::lock_guard lock(mu);
    sent.push_back(req);
    if (!sendError.empty()) return Fail(sendError);
    return {};
  }
  // Delivers a chat message or an event as the bus would, to the handler
  // registered at the time (none once its subscription ended).
  void Deliver(const chat::Incoming& msg) {
    chat::MessageHandler fn;
    {
      std::lock_guard lock(mu);
      fn = onMessage;
    }
    if (fn) fn(msg);
  }
  void DeliverEvent(const chat::OverlayEvent& ev) {
    chat::EventHandler fn;
    {
      std::lock_guard lock(mu);
      fn = onEvent;
    }
    if (fn) fn(ev);
  }
  // The texts sent, oldest first.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : sent) out.push_back(r.Text);
    return out;
  }
  mutable std::mutex mu;
  chat::MessageHandler onMessage;
  chat::EventHandler onEvent;
  chat::StreamState stream;
  std::vector<chat::SendRequest> sent;
  std::string startError, sendError;
  int users = 0;
};

}  // namespace qelm::testing
