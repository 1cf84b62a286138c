// A stand-alone server with the real "/dock" handler over fake plugins, for
// the browser test of the dock page. Arguments: --key <dock key>
// [--picture <file>]. It prints "listening <port>", then one line per
// request the page makes of the backend:
//   state                              a state poll
//   action <plugin> <op> <id> <delta> <paused>
// and takes commands on standard input, one a line:
//   quit                               shut down and exit
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "dock/dock.h"
#include "server/server.h"

namespace {

using namespace qelm;
using namespace qelm::dock;

// Serialises output lines, because state and action lines come from the server's threads.
std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard l(outMu);
  std::printf("%s\n", line.c_str());
  // Flushes at once so the driving script sees each line as it is written.
  std::fflush(stdout);
}

// Milliseconds since the epoch, the unit of each TimerView "at" value.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The queue holds a draw request whose user and prompt contain HTML markup and which has the only
// picture, plus a fact request with verdict "Верно".
class FakeDade : public Dade {
 public:
  explicit FakeDade(std::string picture) : picture_(std::move(picture)) {}
  core::ServiceStatus Status() override { return {"dade", true, ""}; }
  Result<std::vector<DadeQueueItem>> Queue() override {
    DadeRequest r{.ID = 7, .Feature = "draw", .User = "viewer<b>", .Prompt = "<img src=x onerror=alert(1)>",
                  .Image = "1-2.png", .Status = "pending", .CreatedAt = "2026-12-01T10:00:00Z"};
    DadeRequest f{.ID = 8, .Feature = "fact", .User = "fact_fan", .Prompt = "Земля круглая",
                  .Result = "Да, почти шар.", .Status = "pending", .CreatedAt = "2026-12-01T10:01:00Z"};
    return std::vector<DadeQueueItem>{{r, ""}, {f, "Верно"}};
  }
  Result<std::vector<DadeRequest>> Log(int) override {
    return std::vector<DadeRequest>{{.ID = 5, .Feature = "ask", .User = "old", .Prompt = "вопрос", .Result = "ответ",
                                     .Status = "shown", .CreatedAt = "2026-12-01T09:00:00Z"}};
  }
  qelm::Status Approve(int64_t) override { return {}; }
  qelm::Status Reject(int64_t) override { return {}; }
  qelm::Status ShowAgain(int64_t) override { return {}; }
  void SkipOnScreen() override {}
  Result<std::string> ImagePath(int64_t id) override {
    // A picture exists only for request 7, and only when --picture was given.
    if (id != 7 || picture_.empty()) return Fail("у запроса нет картинки");
    return picture_;
  }

 private:
  std::string picture_;
};

// Reports the plugin as not running, with one queued job and one failed job that carries an error
// text.
class FakeQuotes : public QuoteBook {
 public:
  core::ServiceStatus Status() override { return {"zareriva", false, ""}; }
  QuoteQueue Queue() override {
    QuoteQueue q;
    q.Jobs.push_back({.ID = "a1", .Text = "цитата", .Author = "автор", .User = "зритель", .Status = "queued",
                      .CreatedAt = "2026-12-01T10:00:00Z"});
    q.Jobs.push_back({.ID = "a0", .Text = "старая", .User = "x", .Status = "error", .Error = "Медиа не воспроизводится",
                      .CreatedAt = "2026-12-01T09:00:00Z"});
    return q;
  }
  qelm::Status Pause(bool) override { return {}; }
  qelm::Status Skip(const std::string&) override { return {}; }
  qelm::Status Repeat(const std::string&) override { return {}; }
};

// mu_ guards deaths_, which both the state polls and the actions read or change from the server's
// threads.
class FakeCounters : public Counters {
 public:
  core::ServiceStatus Status() override { return {"counters", true, ""}; }
  Result<std::vector<CounterDef>> List() override {
    return std::vector<CounterDef>{{"deaths", "Смерти", "number", 2},
                                   {"cd", "Обратный отсчёт", "timer", 1},
                                   {"long", "Час", "timer", 0}};
  }
  Result<std::map<std::string, int64_t>> Values() override {
    std::lock_guard l(mu_);
    return std::map<std::string, int64_t>{{"deaths", deaths_}};
  }
  Result<dock::TimerView> Timer(const std::string& id) override {
    // The countdown has 65000 ms with "at" set 70000 ms before started_. The stopwatch is stopped
    // with an hour at started_.
    if (id == "cd") return dock::TimerView{"countdown", true, 65000, started_ - 70000, "mm:ss", ""};
    if (id == "long") return dock::TimerView{"stopwatch", false, 3600000, started_, "hh:mm:ss", ""};
    return Fail("таймер \"" + id + "\" не найден");
  }
  Result<int64_t> Add(const std::string& id, int64_t delta) override {
    // Add accepts only "deaths". Set ignores its id and always overwrites deaths_.
    if (id != "deaths") return Fail("счётчик \"" + id + "\" не найден");
    std::lock_guard l(mu_);
    return deaths_ += delta;
  }
  Result<int64_t> Set(const std::string&, int64_t value) override {
    std::lock_guard l(mu_);
    return deaths_ = value;
  }
  // Ignores the op and returns the current view, so timer buttons never change what the page
  // shows.
  Result<dock::TimerView> ControlTimer(const std::string& id, const std::string&) override { return Timer(id); }

 private:
  std::mutex mu_;
  int64_t deaths_ = 3;
  // Fixed when the process builds its services; both timers measure from it.
  int64_t started_ = nowMs();
};

// Prints one line per state poll and per action, then runs the real logic. Picture requests are
// not logged.
class LoggingBackend : public Backend {
 public:
  explicit LoggingBackend(Services s) : s_(std::move(s)) {}
  qelm::Status DockAction(const Action& a) override {
    // An empty ID prints as "-", so every action line has exactly five fields after "action".
    say("action " + a.Plugin + " " + a.Op + " " + (a.ID.empty() ? "-" : a.ID) + " " + std::to_string(a.Delta) + " " +
        (a.Paused ? "true" : "false"));
    return Dispatch(s_, a);
  }
  Result<std::string> DockDadeImage(int64_t id) override { return DadeImage(s_, id); }
  Result<ordered_json> DockState() override {
    say("state");
    return BuildState(s_, std::chrono::system_clock::now());
  }

 private:
  Services s_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string key, picture;
  // Reads arguments in pairs. Unknown flags are skipped, and a final flag with no value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--key") key = argv[i + 1];
    else if (a == "--picture") picture = argv[i + 1];
  }
  server::Server srv(0, "");  // port 0: any free port
  auto backend = std::make_shared<LoggingBackend>(Services{std::make_shared<FakeDade>(picture),
                                                           std::make_shared<FakeQuotes>(),
                                                           std::make_shared<FakeCounters>()});
  // Captures the key by value, so it stays fixed for the life of the process.
  auto handler = NewHandler([key] { return key; }, backend);
  srv.Mount("/dock", handler);
  srv.Mount("/dock/", handler);
  int failed = 0;
  // A listen error goes to stderr and sets failed. If failed is set when Start returns, the
  // process exits with 1 before printing a port.
  srv.Start([&](const Error& e) {
    std::fprintf(stderr, "listen failed: %s\n", e.Message().c_str());
    failed = 1;
  });
  if (failed) return 1;
  // Tells the driving script which port to load.
  say("listening " + std::to_string(srv.Port()));
  std::string line;
  // Ignores any line other than "quit"; the end of input also ends the loop.
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
  }
  return 0;
}
