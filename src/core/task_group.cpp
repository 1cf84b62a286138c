#include "core/task_group.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

namespace qelm::core {

namespace {
std::atomic<ThreadStartHook> gThreadStartHook{nullptr};
}  // namespace

void SetThreadStartHook(ThreadStartHook hook) { gThreadStartHook.store(hook); }

void RunThreadStartHook() {
  if (auto hook = gThreadStartHook.load()) hook();
}

// Lock: mu guards every field below it; tasks run without it.
struct TaskGroup::State {
  struct Worker {
    std::jthread thread;
    bool done = false;
  };

  std::mutex mu;
  std::condition_variable changed;
  size_t maxRunning = 0;
  // closed: Spawn refuses; stopping: queued tasks start no more.
  bool closed = false;
  bool stopping = false;
  std::deque<Task> queue;
  std::list<std::shared_ptr<Worker>> workers;
  size_t running = 0;
  size_t peak = 0;
  Context ctx;

  // Starts queued tasks while a slot is free. Called with mu held.
  void startLocked(const std::shared_ptr<State>& self);
  // Takes the finished workers' threads out, to be joined without the lock.
  std::vector<std::jthread> reapLocked();
  void runWorker(Worker& me, Task first, Context c);
};

namespace {
// The group state whose worker is running on this thread, if any.
thread_local const void* tGroup = nullptr;
}  // namespace

void TaskGroup::State::startLocked(const std::shared_ptr<State>& self) {
  while (!stopping && !queue.empty() && (maxRunning == 0 || running < maxRunning)) {
    Task t = std::move(queue.front());
    queue.pop_front();
    ++running;
    if (running > peak) peak = running;
    auto w = std::make_shared<Worker>();
    workers.push_back(w);
    // The thread holds the state and its own entry: a task that stops its
    // own group is detached by it and still finds both.
    w->thread = std::jthread([self, w, t = std::move(t), c = ctx]() mutable {
      self->runWorker(*w, std::move(t), std::move(c));
    });
  }
}

void TaskGroup::State::runWorker(Worker& me, Task task, Context c) {
  RunThreadStartHook();
  tGroup = this;
  // A worker whose task ends takes the next queued one itself, so a bounded
  // group keeps its order without a thread per waiting task.
  for (;;) {
    task(c);
    task = nullptr;
    std::lock_guard lock(mu);
    if (!stopping && !queue.empty()) {
      task = std::move(queue.front());
      queue.pop_front();
      c = ctx;
      continue;
    }
    --running;
    me.done = true;
    changed.notify_all();
    break;
  }
}

std::vector<std::jthread> TaskGroup::State::reapLocked() {
  std::vector<std::jthread> out;
  for (auto it = workers.begin(); it != workers.end();) {
    if ((*it)->done) {
      out.push_back(std::move((*it)->thread));
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

TaskGroup::TaskGroup(size_t maxRunning, const Context& parent)
    : state_(std::make_shared<State>()), parent_(parent), ctx_(parent.WithCancel()) {
  state_->maxRunning = maxRunning;
  state_->ctx = ctx_;
}

TaskGroup::~TaskGroup() {
  Stop();
  std::lock_guard lock(state_->mu);
  for (auto& w : state_->workers) {
    // Only a task destroying its own group is left here. Its thread holds
    // the shared state and its own entry, returns from the task and ends;
    // nothing else is left for it to touch, so it is let go.
    if (w->thread.joinable()) w->thread.detach();
  }
}

bool TaskGroup::Spawn(Task fn) {
  if (!fn) return false;
  std::vector<std::jthread> finished;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    finished = state_->reapLocked();
    state_->queue.push_back(std::move(fn));
    state_->startLocked(state_);
  }
  // Joining a finished thread returns at once.
  return true;
}

void TaskGroup::Stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->stopping = true;
    dropped.swap(state_->queue);
  }
  ctx_.Cancel();
  // Dropped tasks are destroyed outside the lock: their captures may be
  // anything.
  dropped.clear();
  std::list<std::shared_ptr<State::Worker>> workers, own;
  {
    std::unique_lock lock(state_->mu);
    workers.swap(state_->workers);
  }
  for (auto& entry : workers) {
    auto& w = *entry;
    if (!w.thread.joinable()) continue;
    if (w.thread.get_id() == std::this_thread::get_id()) {
      // The calling task's own thread cannot join itself: it stays listed
      // and a later Stop, Wait or Spawn on another thread joins it.
      own.push_back(entry);
      continue;
    }
    w.thread.join();
  }
  if (!own.empty()) {
    std::lock_guard lock(state_->mu);
    state_->workers.splice(state_->workers.end(), own);
  }
}

void TaskGroup::Reopen() {
  std::lock_guard lock(state_->mu);
  if (!state_->closed) return;
  ctx_ = parent_.WithCancel();
  state_->ctx = ctx_;
  state_->closed = false;
  state_->stopping = false;
}

size_t TaskGroup::Drain(std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  size_t dropped = 0;
  {
    std::unique_lock lock(state_->mu);
    // Take no new work but let the queue run.
    state_->closed = true;
    const bool own = tGroup == state_.get();
    state_->changed.wait_until(lock, until, [&] {
      return state_->queue.empty() && state_->running <= (own ? 1u : 0u);
    });
    dropped = state_->queue.size();
  }
  Stop();
  return dropped;
}

void TaskGroup::Wait() {
  const bool own = tGroup == state_.get();
  std::vector<std::jthread> finished;
  {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->queue.empty() && state_->running <= (own ? 1u : 0u); });
    finished = state_->reapLocked();
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

size_t TaskGroup::Queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

size_t TaskGroup::PeakRunning() const {
  std::lock_guard lock(state_->mu);
  return state_->peak;
}

}  // namespace qelm::core
