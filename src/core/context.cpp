/*
 * Implements Context's cancellation tree. Each cancelable context shares one State guarded by its
 * mutex, and a parent keeps its children only as weak pointers, so a discarded child is not kept
 * alive. Cancel runs State::CancelTree, which runs the registered callbacks and then moves down
 * the tree. Deadlines are not held in State: each Context copy carries its own optional deadline,
 * passed on and tightened when a child is made, and checked against the steady clock on each
 * query.
 */
#include "core/context.h"

#include <algorithm>

namespace qelm {

void Context::State::CancelTree() {
  // Children and callbacks are moved out under the lock and run only after it is released, so a
  // callback that touches this state cannot deadlock.
  std::vector<std::shared_ptr<State>> kids;
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu);
    // The flag makes the work run once: a later call returns here, so no callback fires twice.
    if (canceled) return;
    canceled = true;
    for (auto& w : children)
      if (auto c = w.lock()) kids.push_back(std::move(c));
    children.clear();
    for (auto& [id, f] : callbacks) fns.push_back(std::move(f));
    callbacks.clear();
  }
  cv.notify_all();
  for (auto& f : fns) f();
  // Children are canceled after this node's callbacks, depth first, each under its own lock only.
  for (auto& k : kids) k->CancelTree();
}

Context::Callback::~Callback() {
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    // Removes only its own entry, by id; after a cancel the list is already empty and nothing
    // happens.
    std::erase_if(s->callbacks, [&](auto& p) { return p.first == id_; });
  }
}

// The child gets a fresh State and takes the parent's deadline. It registers with the parent only
// while the parent is live, and expired entries are pruned first so the list does not grow with
// discarded children.
Context Context::WithCancel() const {
  Context c;
  c.state_ = std::make_shared<State>();
  c.deadline_ = deadline_;
  if (state_) {
    bool parentCanceled;
    {
      std::lock_guard lk(state_->mu);
      parentCanceled = state_->canceled;
      if (!parentCanceled) {
        std::erase_if(state_->children, [](auto& w) { return w.expired(); });
        state_->children.push_back(c.state_);
      }
    }
    // The parent's CancelTree will never reach this child, so it starts canceled; no lock is
    // needed because c is not yet shared.
    if (parentCanceled) c.state_->canceled = true;
  }
  return c;
}

Context Context::WithStopToken(std::stop_token token) const {
  Context c = WithCancel();
  std::weak_ptr<State> weak = c.state_;
  // The weak pointer stops the state from keeping itself alive through its own stop callback; if
  // the token was already asked to stop, the callback runs during emplace.
  c.state_->stopCallback.emplace(std::move(token), std::function<void()>([weak] {
                                   if (auto s = weak.lock()) s->CancelTree();
                                 }));
  return c;
}

Context Context::WithTimeout(std::chrono::steady_clock::duration d) const {
  return WithDeadline(std::chrono::steady_clock::now() + d);
}

Context Context::WithDeadline(SteadyTime deadline) const {
  // A scope of its own: canceling it (as a caller's CancelOnReturn does)
  // must not reach the parent or the parent's other children.
  Context c = WithCancel();
  // Keeps the earlier deadline: if the parent's is now+1s, asking for now+10s leaves now+1s.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

void Context::Cancel() const {
  if (state_) state_->CancelTree();
}

bool Context::Canceled() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->canceled;
}

bool Context::Done() const {
  return Canceled() || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
}

Status Context::Err() const {
  if (Canceled()) return Fail(Error(std::string(kind::kCanceled), "context canceled"));
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_)
    return Fail(Error(std::string(kind::kDeadline), "context deadline exceeded"));
  return {};
}

std::chrono::milliseconds Context::Remaining(std::chrono::milliseconds cap) const {
  if (!deadline_) return cap;
  // Example: with 1500 ms left and the default cap, the result is 1500 ms; a deadline already
  // passed gives 0, never a negative value.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  if (left.count() < 0) return std::chrono::milliseconds(0);
  return std::min(left, cap);
}

bool Context::SleepFor(std::chrono::steady_clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  auto start = std::chrono::steady_clock::now();
  // A private cv and a predicate that is never true mean that only cancel, the deadline or d ends
  // the wait; the result also requires the full d to have passed.
  WaitFor(cv, lk, d, [] { return false; });
  return !Done() && std::chrono::steady_clock::now() - start >= d;
}

std::shared_ptr<Context::Callback> Context::OnCancel(std::function<void()> f) const {
  // The background context has no state and can never be canceled, so the handle is inert.
  if (!state_) return std::make_shared<Callback>(std::weak_ptr<State>(), 0);
  uint64_t id;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->canceled) {
      id = state_->nextID++;
      state_->callbacks.emplace_back(id, std::move(f));
      return std::make_shared<Callback>(state_, id);
    }
  }
  // The context is already canceled: f runs at once, outside the lock, and the handle returned is
  // inert.
  f();
  return std::make_shared<Callback>(std::weak_ptr<State>(), 0);
}

}  // namespace qelm
