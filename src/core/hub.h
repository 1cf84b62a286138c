#pragma once
// The event hub: every application event goes to the desktop front end and
// to the overlay pages through the local server.
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_fwd.h"

namespace qelm::core {

// The window's side: delivers a UI event to the front end's listeners.
class UIEmitter {
 public:
  virtual ~UIEmitter() = default;
  virtual void Emit(std::string_view event, const json& payload) = 0;
  // The payload already encoded as JSON text. By default it is read back
  // into a document and handed to Emit; an audience that sends text anyway
  // takes it as it is.
  virtual void EmitEncoded(std::string_view event, const std::string& payload);
};

// The local server's side: queues the event for the overlay pages that take it.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual void BroadcastJSON(std::string_view event, const json& payload) = 0;
  // As UIEmitter::EmitEncoded.
  virtual void BroadcastEncoded(std::string_view event, const std::string& payload);
};

class Hub {
 public:
  Hub() = default;
  void SetContext(std::shared_ptr<UIEmitter> ui);
  void SetBroadcaster(std::shared_ptr<Broadcaster> b);
  // Sends event to the front end, then to the server, on the caller's thread.
  // An audience not yet joined gets nothing and nothing is kept for later.
  // Safe to call while holding a lock of one's own: the hub holds its lock
  // only to copy the two audiences.
  void Broadcast(std::string_view event, const json& payload) const;
  // The same with a payload already encoded as JSON text (EncodeJSON's
  // form): a large payload is then never built as a document, nor copied
  // for each audience.
  void BroadcastEncoded(std::string_view event, const std::string& payload) const;

 private:
  std::pair<std::shared_ptr<UIEmitter>, std::shared_ptr<Broadcaster>> audiences() const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<UIEmitter> ui_;
  std::shared_ptr<Broadcaster> broadcaster_;
};

// What a plugin sends its events through: the hub in the program, a
// recorder in a plugin's tests.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Broadcast(std::string_view event, const json& payload) = 0;
};

// The hub behind the interface; null for a null hub.
std::shared_ptr<EventSink> SinkOf(std::shared_ptr<Hub> hub);

}  // namespace qelm::core
