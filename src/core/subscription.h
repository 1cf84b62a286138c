#pragma once
// Subscription: the handle of a registered handler. Dropping it (or Reset)
// unregisters the handler, so a feature releases all of its handlers by
// letting go of its handles in Stop. A handle that outlives its registry
// does nothing when released.
//
// Threads: Reset may run on any thread. Once it returns the handler is not
// started again; a call already running on another thread may still finish.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace qelm::core {

class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  // release runs once, when the handle is dropped or reset.
  Subscription(int64_t id, std::function<void()> release) : id_(id), release_(std::move(release)) {}
  ~Subscription() { Reset(); }
  Subscription(Subscription&& o) noexcept : id_(std::exchange(o.id_, 0)), release_(std::exchange(o.release_, {})) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Reset();
      id_ = std::exchange(o.id_, 0);
      release_ = std::exchange(o.release_, {});
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void Reset() {
    auto f = std::exchange(release_, {});
    id_ = 0;
    if (f) f();
  }
  // The registry's id of the handler (1, 2, ...); 0 when none is held.
  int64_t ID() const { return id_; }
  explicit operator bool() const { return id_ != 0; }

 private:
  int64_t id_ = 0;
  std::function<void()> release_;
};

// The registry's side: handles made here call unregister while the scope
// is open; Close (in the registry's destructor) makes later releases do
// nothing. Close waits for a release already running.
class SubscriptionScope {
 public:
  SubscriptionScope() : state_(std::make_shared<State>()) {}
  ~SubscriptionScope() { Close(); }
  SubscriptionScope(const SubscriptionScope&) = delete;
  SubscriptionScope& operator=(const SubscriptionScope&) = delete;

  Subscription Make(int64_t id, std::function<void(int64_t)> unregister) const {
    if (id == 0) return {};
    std::weak_ptr<State> weak = state_;
    return Subscription(id, [weak, id, fn = std::move(unregister)] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      if (s->open) fn(id);
    });
  }
  void Close() {
    std::lock_guard lock(state_->mu);
    state_->open = false;
  }

 private:
  struct State {
    std::mutex mu;
    bool open = true;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qelm::core
