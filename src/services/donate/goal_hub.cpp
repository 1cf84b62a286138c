/*
 * Fans goal messages out to server-sent-event streams. publish and notify encode a message once,
 * and emit offers the same shared bytes to the queue of each matching client. serve runs one
 * stream per page: it writes a greeting and the cached last message, then waits on the client's
 * condition variable and writes each queued message or a keep-alive comment. close marks the hub
 * and every client closed, which ends each serve loop. Where both locks are held, the hub lock is
 * taken before a client's lock.
 */
#include "services/donate/goal_hub.h"

#include <fmt/format.h>

namespace qelm::donate {

namespace {

// Drops the message instead of waiting when the client is closed or already holds kQueue messages,
// so the newest messages are lost and queued ones are kept.
bool offer(GoalHub::Client& c, const std::shared_ptr<const std::string>& bytes) {
  std::lock_guard lock(c.mu);
  if (c.closed || c.queue.size() >= GoalHub::kQueue) return false;
  c.queue.push_back(bytes);
  c.cv.notify_one();
  return true;
}

}  // namespace

GoalHub::GoalHub(std::chrono::milliseconds keepalive) : keepalive_(keepalive) {}

GoalHub::~GoalHub() { close(); }

std::shared_ptr<GoalHub::Client> GoalHub::subscribe(std::string design) {
  auto c = std::make_shared<Client>();
  std::unique_lock lock(mu_);
  // A client that subscribes after close starts closed, so its serve loop ends at the first wait.
  if (closed_) c->closed = true;
  clients_[c] = std::move(design);
  return c;
}

void GoalHub::unsubscribe(const std::shared_ptr<Client>& c) {
  std::unique_lock lock(mu_);
  clients_.erase(c);
}

void GoalHub::publish(const ordered_json& v) {
  auto bytes = std::make_shared<const std::string>(EncodeJSON(v));
  {
    std::unique_lock lock(mu_);
    last_ = *bytes;
  }
  emit(bytes, {});
}

void GoalHub::notify(const ordered_json& v, const Filter& filter) {
  emit(std::make_shared<const std::string>(EncodeJSON(v)), filter);
}

void GoalHub::emit(std::shared_ptr<const std::string> bytes, const Filter& filter) {
  // The shared lock lets emits run alongside each other; offer then takes each client's own lock
  // in turn.
  std::shared_lock lock(mu_);
  for (const auto& [c, design] : clients_) {
    if (!filter || filter(design)) offer(*c, bytes);
  }
}

std::string GoalHub::cached() const {
  std::shared_lock lock(mu_);
  return last_;
}

size_t GoalHub::clientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

void GoalHub::close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (const auto& [c, design] : clients_) {
    std::lock_guard cl(c->mu);
    c->closed = true;
    c->cv.notify_all();
  }
}

void GoalHub::serve(server::Request& req, server::ResponseWriter& w, const std::string& design) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  auto stream = w.StartStream();
  // Without streaming support, the event-stream content type is replaced and the page gets a
  // plain-text 500.
  if (!stream) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    return server::WriteError(w, 500, "streaming unsupported");
  }
  auto client = subscribe(design);
  // A page that leaves is noticed at the next write; the request's own end
  // (the server shutting down) wakes the wait at once.
  auto wake = req.ctx.OnCancel([client] {
    std::lock_guard lock(client->mu);
    client->cv.notify_all();
  });
  bool alive = stream->Write(": connected\n\n");
  if (alive) {
    if (std::string last = cached(); !last.empty()) alive = stream->Write(fmt::format("data: {}\n\n", last));
  }
  while (alive) {
    std::shared_ptr<const std::string> next;
    {
      std::unique_lock lock(client->mu);
      // Wakes on a queued message, on close, on request cancel, or after keepalive_; a timeout
      // with an empty queue leaves next empty, so a keep-alive comment is written.
      req.ctx.WaitFor(client->cv, lock, keepalive_, [&] { return client->closed || !client->queue.empty(); });
      // Closing wins over queued messages: anything still queued when the client closes is not
      // written.
      if (client->closed || req.ctx.Done()) break;
      if (!client->queue.empty()) {
        next = client->queue.front();
        client->queue.pop_front();
      }
    }
    alive = next ? stream->Write(fmt::format("data: {}\n\n", *next)) : stream->Write(": keepalive\n\n");
  }
  // Runs on every exit from the loop, which is what brings clientCount back to 0 after a page
  // leaves.
  unsubscribe(client);
}

}  // namespace qelm::donate
