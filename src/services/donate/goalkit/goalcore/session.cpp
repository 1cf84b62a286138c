/*
 * Holds the pieces the goal providers share: JSON for connection status and widget configs, a
 * bounded queue of progress snapshots between a session's producer and its watcher, a reconnect
 * loop that sessions run in one task, and the redaction of error texts. ReconnectingSession::Watch
 * makes the stream and starts run in a task group. run repeats attempt on a backoff from 1 s up to
 * 30 s and closes the stream when it ends, so the reader of Next then gets Closed. Close stops
 * that task group.
 */
#include "services/donate/goalkit/goalcore/session.h"

#include <re2/re2.h>

#include "core/json_reader.h"
#include "services/donate/goalkit/goalcore/widget_url.h"

namespace qelm::donate::goalcore {

void to_json(ordered_json& j, const ConnectionStatus& s) {
  j = ordered_json{{"connected", s.Connected}};
  if (!s.Provider.empty()) j["provider"] = s.Provider;
  if (s.GoalID != 0) j["goalId"] = s.GoalID;
  if (s.UserID != 0) j["userId"] = s.UserID;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
}

std::string EncodeConfig(const WidgetURLConfig& c) { return EncodeJSON(ordered_json{{"widgetUrl", c.WidgetURL}}); }

Result<WidgetURLConfig> DecodeConfig(std::string_view raw) {
  auto v = ParseJSON(raw);
  if (!v) return Fail(v.error());
  JSONReader r(*v);
  if (!r.IsObject()) return Fail("widget config: expected object");
  WidgetURLConfig c{r.Str("widgetUrl")};
  if (!r.Ok()) return Fail(r.Err());
  return c;
}

// Blocks while the queue is full until there is room, a close or a cancel, checking ctx each
// round. Returns false once closed or cancelled, so a producer stops when no one reads.
bool SnapshotStream::Put(const Context& ctx, ProgressSnapshot s) {
  std::unique_lock lock(mu_);
  while (!closed_ && queue_.size() >= capacity_) {
    if (ctx.Done()) return false;
    ctx.WaitFor(cv_, lock, std::chrono::hours(1), [&] { return closed_ || queue_.size() < capacity_; });
  }
  if (closed_ || ctx.Done()) return false;
  queue_.push_back(std::move(s));
  cv_.notify_all();
  return true;
}

void SnapshotStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

SnapshotStream::Got SnapshotStream::Next(const Context& ctx, std::chrono::steady_clock::time_point until,
                                         ProgressSnapshot& out) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || !queue_.empty(); };
  auto left = until - std::chrono::steady_clock::now();
  // Waits only when nothing is ready and time is left. Queued snapshots are still handed out after
  // a close, so Closed comes only once the queue is empty.
  if (!ready() && left > std::chrono::steady_clock::duration::zero()) ctx.WaitFor(cv_, lock, left, ready);
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    // Wakes a Put waiting for room.
    cv_.notify_all();
    return Got::Snapshot;
  }
  return closed_ ? Got::Closed : Got::Nothing;
}

bool WaitBackoff(const BackoffWaitFn& fn, const Context& ctx, std::chrono::milliseconds wait) {
  // Without fn this is a real sleep; false means ctx ended during the wait.
  return fn ? fn(ctx, wait) : ctx.SleepFor(wait);
}

Result<std::shared_ptr<SnapshotStream>> ReconnectingSession::Watch(const Context& ctx) {
  stream_ = std::make_shared<SnapshotStream>(8);
  tasks_ = std::make_unique<core::TaskGroup>(0, ctx);
  tasks_->Spawn([this](const Context& c) { run(c); });
  return stream_;
}

qelm::Status ReconnectingSession::Close() {
  if (tasks_) tasks_->Stop();
  return {};
}

void ReconnectingSession::run(const Context& ctx) {
  using namespace std::chrono_literals;
  core::Backoff backoff({.Start = 1s, .Limit = 30s, .Grow = core::BackoffPolicy::Growth::kDoubleWhileBelow});
  while (!ctx.Done()) {
    auto st = attempt(ctx, backoff);
    // A cancelled attempt ends the loop without attemptEnded or another wait.
    if (ctx.Done() || (!st && st.error().Is(qelm::kind::kCanceled))) break;
    attemptEnded(ctx, st);
    if (!WaitBackoff(wait_, ctx, backoff.Next())) break;
  }
  stream_->Close();
}

qelm::Status DataProvider::ValidateConfig(std::string_view raw) const {
  auto c = DecodeConfig(raw);
  if (!c) return Fail(c.error());
  if (IsWidgetURLMissing(c->WidgetURL)) return Fail("widgetUrl is required");
  return ValidateURL(c->WidgetURL);
}

std::string Redact(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes just past the "***" written, so "bad s3cr3t" becomes "bad ***" and the
    // replacement is never searched again.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  // An address's query may carry a token of its own (a widget token, a hub
  // connection id), so only the part before "?" is shown.
  // A colon or comma right after the address belongs to the sentence.
  static const RE2 kQuery(R"(((?:https?|wss?)://[^\s?"']*)\?[^\s"']*?([:,;.)]?)(\s|"|'|$))");
  // Group 1 is the address up to "?", group 2 optional punctuation, group 3 the space, quote or
  // end; the lazy query between them is dropped.
  RE2::GlobalReplace(&text, kQuery, R"(\1\2\3)");
  return text;
}

}  // namespace qelm::donate::goalcore
