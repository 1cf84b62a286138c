#pragma once
// The goal event stream: one server-sent-event client per open goal page,
// keyed by the design the page shows. Every publish is encoded once and the
// same bytes offered to each client's queue of 8 without waiting, so a
// stalled page never holds up the others; the last published message is
// kept for pages that connect later.
//
// Locking: mu_ (readers-writer) guards clients_ and last_; each client's
// own lock guards its queue. No lock is held while writing to a page.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/json.h"
#include "server/http.h"

namespace qelm::donate {

class GoalHub {
 public:
  static constexpr size_t kQueue = 8;

  struct Client {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool closed = false;
  };
  using Filter = std::function<bool(const std::string& design)>;

  explicit GoalHub(std::chrono::milliseconds keepalive = std::chrono::seconds(25));
  ~GoalHub();

  std::shared_ptr<Client> subscribe(std::string design);
  void unsubscribe(const std::shared_ptr<Client>& c);
  // Encodes v, keeps it as the cached message and offers it to every client.
  void publish(const ordered_json& v);
  // Offers v to the clients the filter accepts; nothing is cached.
  void notify(const ordered_json& v, const Filter& filter);
  void emit(std::shared_ptr<const std::string> bytes, const Filter& filter);
  std::string cached() const;
  // Runs one stream until the page goes (its request ends, or a write
  // fails) or the hub closes.
  void serve(server::Request& req, server::ResponseWriter& w, const std::string& design);
  // Ends every stream; a second call does nothing.
  void close();
  size_t clientCount() const;

 private:
  const std::chrono::milliseconds keepalive_;
  mutable std::shared_mutex mu_;
  std::map<std::shared_ptr<Client>, std::string> clients_;
  std::string last_;
  bool closed_ = false;
};

}  // namespace qelm::donate
