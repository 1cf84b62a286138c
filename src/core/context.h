#pragma once
// Context: cancellation plus an optional deadline, passed to blocking calls.
// A child context is canceled with its parent; canceling a child leaves the
// parent alone. Waits end early when the context is done.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/error.h"

namespace qelm {

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The background context: never canceled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // A child that Cancel() on the returned context (or on any copy) ends.
  Context WithCancel() const;
  // A child canceled when the stop token is asked to stop.
  Context WithStopToken(std::stop_token token) const;
  // A child whose deadline is the earlier of its parent's and now + d.
  Context WithTimeout(std::chrono::steady_clock::duration d) const;
  Context WithDeadline(SteadyTime deadline) const;

  // Cancels this context and its children (no effect on the background).
  void Cancel() const;

  bool Done() const;
  // Why it is done: kind::kCanceled ("context canceled") or kind::kDeadline
  // ("context deadline exceeded"); an empty Status while not done.
  Status Err() const;
  std::optional<SteadyTime> Deadline() const { return deadline_; }
  // Time left before the deadline (capped at `cap` when there is none).
  std::chrono::milliseconds Remaining(std::chrono::milliseconds cap = std::chrono::hours(24)) const;

  // Sleeps for d or until done; true when the full time passed.
  bool SleepFor(std::chrono::steady_clock::duration d) const;
  // Waits on cv (with lock held by the caller) until pred, done, or d.
  // Returns pred().
  template <class Lock, class Pred>
  bool WaitFor(std::condition_variable_any& cv, Lock& lock, std::chrono::steady_clock::duration d,
               Pred pred) const;

  // Registers f to run (once) when this context is canceled; runs it at once
  // when already canceled. The registration ends with the returned object.
  class Callback;
  [[nodiscard]] std::shared_ptr<Callback> OnCancel(std::function<void()> f) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::optional<SteadyTime> deadline_;
  bool Canceled() const;
  friend struct State;
};

struct Context::State {
  std::mutex mu;
  std::condition_variable_any cv;
  bool canceled = false;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t nextID = 1;
  std::optional<std::stop_callback<std::function<void()>>> stopCallback;
  void CancelTree();
};

class Context::Callback {
 public:
  Callback(std::weak_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  ~Callback();
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

 private:
  std::weak_ptr<State> state_;
  uint64_t id_;
};

template <class Lock, class Pred>
bool Context::WaitFor(std::condition_variable_any& cv, Lock& lock, std::chrono::steady_clock::duration d,
                      Pred pred) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  // Wake the waiter when the context is canceled. The canceler notifies
  // without the waiter's lock (it cannot know it, and may hold it), so a
  // cancel landing between the check below and the wait would be missed:
  // the wait is cut into slices, and a missed wake costs one slice, not the
  // whole duration (an hour-long wait once kept a Stop waiting that long).
  constexpr auto kSlice = std::chrono::milliseconds(200);
  auto cb = OnCancel([&cv] { cv.notify_all(); });
  while (!pred()) {
    if (Canceled()) return pred();
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return pred();
    cv.wait_until(lock, std::min<std::chrono::steady_clock::time_point>(until, now + kSlice));
  }
  return true;
}

}  // namespace qelm
