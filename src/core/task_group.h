#pragma once
// TaskGroup: background work that is cancelled and joined, never left running.
//
// Spawn runs a task on a thread of its own with the group's context; Stop
// cancels that context, drops tasks still waiting and joins every thread;
// Wait joins without cancelling; destruction stops. A bounded group runs at
// most N tasks at once and starts the rest in the order they were spawned,
// each on a thread as soon as one is free, so a slow task never holds back
// more than one slot.
//
// Threads: any thread may call Spawn, Stop and Wait. A task may spawn into
// its own group. A task that stops (or destroys) its own group is not joined
// by itself: its thread ends on its own once the task returns, holding only
// the group's shared state.
//
// Every thread a group starts first runs the process's thread-start hook
// (SetThreadStartHook), so per-thread set-up such as a crash handler's
// signal stack reaches background work too.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/context.h"

namespace qelm::core {

// Called at the start of every thread the task group (or StartThread)
// starts, before the task. Set it once at start-up; nullptr clears it.
using ThreadStartHook = void (*)();
void SetThreadStartHook(ThreadStartHook hook);
// Runs the hook, if any, on the calling thread.
void RunThreadStartHook();

// The one way the program starts a thread: a jthread that runs the
// thread-start hook before fn, so a fault on it (a stack overflow above all)
// still leaves its report. fn may take the thread's std::stop_token.
template <class F>
std::jthread StartThread(F&& fn) {
  if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
    return std::jthread([f = std::forward<F>(fn)](std::stop_token stop) mutable {
      RunThreadStartHook();
      f(std::move(stop));
    });
  } else {
    return std::jthread([f = std::forward<F>(fn)]() mutable {
      RunThreadStartHook();
      f();
    });
  }
}

class TaskGroup {
 public:
  using Task = std::function<void(const Context&)>;

  // maxRunning 0: no bound. The group's context is a child of parent.
  explicit TaskGroup(size_t maxRunning = 0, const Context& parent = Context::Background());
  // Stops and joins.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues fn; false (and fn never runs) once the group is stopping.
  bool Spawn(Task fn);

  // Cancels the context, drops queued tasks and joins every running one.
  void Stop();
  // Takes no new tasks, lets queued ones start until `limit` has passed,
  // then stops. Returns the number of queued tasks dropped.
  size_t Drain(std::chrono::steady_clock::duration limit);
  // Joins every task spawned so far (queued ones included) without
  // cancelling. The group takes new tasks afterwards.
  void Wait();

  // After Stop or Drain: takes tasks again, with a fresh context.
  void Reopen();

  // The current context (a new one after Reopen). Not for use while
  // another thread may call Reopen.
  const Context& Ctx() const { return ctx_; }
  size_t Running() const;
  size_t Queued() const;
  // The most tasks that ran at once (for tests and logs).
  size_t PeakRunning() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Context parent_;
  Context ctx_;
};

}  // namespace qelm::core
