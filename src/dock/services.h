#pragma once
// What the dock panels need of the three plugins they drive: the AI
// picture queue ("dade"), the quote book ("zareriva") and the counters.
// Each is a small interface so that the panels work with any of them
// missing (the plugin is not built, or not registered) and so that tests
// can hand in fakes. The plugins implement these when they land.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/service.h"

namespace qelm::dock {

// One stored AI request row, as far as the panels show it.
struct DadeRequest {
  int64_t ID = 0;
  std::string Feature;  // "draw", "ask", "fact", …
  std::string Source;   // "schedule" rows are never offered again
  std::string User;
  std::string Prompt;
  std::string Result;
  std::string Verdict;  // stored verdict: "true", "false", other
  std::string Image;    // picture file name, empty when none
  std::string Status;   // "pending", "shown", "rejected", …
  std::string CreatedAt;  // RFC 3339
};

struct DadeQueueItem {
  DadeRequest Request;
  std::string VerdictLabel;  // "Верно", "Неверно", "Спорно" for facts
};

class Dade {
 public:
  virtual ~Dade() = default;
  virtual core::ServiceStatus Status() = 0;
  // Pending requests, oldest first.
  virtual Result<std::vector<DadeQueueItem>> Queue() = 0;
  // The newest stored requests of any status, newest first.
  virtual Result<std::vector<DadeRequest>> Log(int limit) = 0;
  virtual qelm::Status Approve(int64_t id) = 0;
  virtual qelm::Status Reject(int64_t id) = 0;
  virtual qelm::Status ShowAgain(int64_t id) = 0;
  // Drops the card on screen ("dade:skip" through the plugin's hub).
  virtual void SkipOnScreen() = 0;
  virtual Result<std::string> ImagePath(int64_t id) = 0;
};

// One show of the quote book.
struct PlaybackJob {
  std::string ID;
  std::string Text;
  std::string Author;
  std::string User;
  std::string QuoteID;
  json Look = json::object();  // the resolved look, owned by the quote book
  std::string Status;          // "queued", "playing", "played", "error", "skipped"
  std::string Error;
  std::string CreatedAt;
  std::string RedemptionID;
  std::string Attempt;
};

struct QuoteQueue {
  bool Paused = false;
  std::vector<PlaybackJob> Jobs;
  std::string LastError;
  // Reading the stored jobs failed: the panel state fails with it.
  std::optional<Error> ReadError;
};

class QuoteBook {
 public:
  virtual ~QuoteBook() = default;
  virtual core::ServiceStatus Status() = 0;
  virtual QuoteQueue Queue() = 0;
  virtual qelm::Status Pause(bool paused) = 0;
  virtual qelm::Status Skip(const std::string& id) = 0;
  virtual qelm::Status Repeat(const std::string& id) = 0;
};

struct CounterDef {
  std::string ID;
  std::string Name;
  std::string Kind;  // "timer" for timers
  int64_t Step = 0;
};

struct TimerView {
  std::string Mode;
  bool Running = false;
  int64_t Ms = 0;
  int64_t At = 0;  // Unix milliseconds at which Ms was taken
  std::string Format;
  std::string Zero;  // left out of JSON when empty
};

class Counters {
 public:
  virtual ~Counters() = default;
  virtual core::ServiceStatus Status() = 0;
  // The counters in their configured order.
  virtual Result<std::vector<CounterDef>> List() = 0;
  virtual Result<std::map<std::string, int64_t>> Values() = 0;
  virtual Result<TimerView> Timer(const std::string& id) = 0;
  virtual Result<int64_t> Add(const std::string& id, int64_t delta) = 0;
  virtual Result<int64_t> Set(const std::string& id, int64_t value) = 0;
  // op: "start", "pause" or "reset".
  virtual Result<TimerView> ControlTimer(const std::string& id, const std::string& op) = 0;
};

// The services the panels reach; any may be null.
struct Services {
  std::shared_ptr<Dade> dade;
  std::shared_ptr<QuoteBook> quotes;
  std::shared_ptr<Counters> counters;
};

ordered_json ToJSON(const PlaybackJob& j);
ordered_json ToJSON(const TimerView& t);

}  // namespace qelm::dock
