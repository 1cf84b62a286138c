#pragma once
// The contract between the goal widget watcher and the goal widget
// providers: what a provider session reports (its snapshots on a bounded
// stream, its connection status) and what a provider must offer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/backoff.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task_group.h"
#include "services/donate/goalkit/goalcore/snapshot.h"

namespace qelm::donate::goalcore {

inline constexpr std::string_view kUnitCurrency = "currency";
inline constexpr std::string_view kSourceDonation = "donation";
inline constexpr std::string_view kDefaultGoalTitle = "Donation Goal";

// The state of one provider session. provider, goalId, userId and lastError
// are left out of the JSON while empty or 0.
struct ConnectionStatus {
  bool Connected = false;
  std::string Provider;
  int64_t GoalID = 0;
  int64_t UserID = 0;
  std::string LastError;
  bool operator==(const ConnectionStatus&) const = default;
};
void to_json(ordered_json& j, const ConnectionStatus& s);

// The provider configuration: {"widgetUrl": "..."}.
struct WidgetURLConfig {
  std::string WidgetURL;
};
std::string EncodeConfig(const WidgetURLConfig& c);
// Fails when the text is no JSON object or widgetUrl is no text.
Result<WidgetURLConfig> DecodeConfig(std::string_view raw);

// Snapshots from a session's tasks to the watcher, its only reader. Puts
// wait for room; the stream is closed once, by the session, when it can
// deliver no more.
//
// Locking: mu_ guards the queue and the closed flag.
class SnapshotStream {
 public:
  explicit SnapshotStream(std::size_t capacity = 8) : capacity_(capacity) {}

  // Waits for room; false (the snapshot dropped) when ctx ended first or
  // the stream is closed.
  bool Put(const Context& ctx, ProgressSnapshot s);
  void Close();

  enum class Got { Snapshot, Closed, Nothing };
  // The next snapshot, or Closed once the stream is closed and drained, or
  // Nothing when `until` passed or ctx ended first.
  Got Next(const Context& ctx, std::chrono::steady_clock::time_point until, ProgressSnapshot& out);

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ProgressSnapshot> queue_;
  bool closed_ = false;
};

// One open provider session for one widget.
class ProviderSession {
 public:
  virtual ~ProviderSession() = default;
  // Starts the session's run task, which ends when ctx is cancelled and
  // then closes the stream.
  virtual Result<std::shared_ptr<SnapshotStream>> Watch(const Context& ctx) = 0;
  // Called often; never blocks on the network.
  virtual ConnectionStatus Status() const = 0;
  // Ends the session: cancels its tasks and joins them.
  virtual qelm::Status Close() = 0;
};

// How a provider waits out one reconnect delay: false when ctx ended first.
// Empty: ctx.SleepFor(wait). Tests note the schedule through it.
using BackoffWaitFn = std::function<bool(const Context& ctx, std::chrono::milliseconds wait)>;
bool WaitBackoff(const BackoffWaitFn& fn, const Context& ctx, std::chrono::milliseconds wait);

// What the provider sessions share: Watch runs one task that makes
// attempt after attempt, waiting on the back-off schedule between them,
// until ctx ends, and then closes the stream.
class ReconnectingSession : public ProviderSession {
 public:
  Result<std::shared_ptr<SnapshotStream>> Watch(const Context& ctx) override;
  qelm::Status Close() override;

 protected:
  explicit ReconnectingSession(BackoffWaitFn wait) : wait_(std::move(wait)) {}
  // A derived destructor must call Close() first: the task runs its members.
  ~ReconnectingSession() override { (void)Close(); }

  // One connection, until it fails or ctx ends; resets backoff when the
  // provider wants its waits to start over after a good connection.
  virtual qelm::Status attempt(const Context& ctx, core::Backoff& backoff) = 0;
  // After an attempt that ended without ctx ending; before the wait.
  virtual void attemptEnded(const Context& ctx, const qelm::Status& st) = 0;

  std::shared_ptr<SnapshotStream> stream_;

 private:
  void run(const Context& ctx);

  const BackoffWaitFn wait_;
  std::unique_ptr<core::TaskGroup> tasks_;
};

// One goal widget provider.
class DataProvider {
 public:
  virtual ~DataProvider() = default;
  virtual std::string ID() const = 0;
  // The provider's own address rule; its error text is shown as it is.
  virtual qelm::Status ValidateURL(std::string_view widgetURL) const = 0;
  // The configuration decodes, holds an address ("widgetUrl is required")
  // and the address passes ValidateURL.
  virtual qelm::Status ValidateConfig(std::string_view raw) const;
  virtual Result<std::unique_ptr<ProviderSession>> Connect(const Context& ctx, std::string_view raw) const = 0;
};

// Removes what must never reach the streamer's screen, the pages or the
// log from an error text: every given secret (tokens) and the query string
// of every address in it.
std::string Redact(std::string text, std::initializer_list<std::string_view> secrets = {});

}  // namespace qelm::donate::goalcore
