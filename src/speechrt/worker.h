#pragma once
// One long-lived child process spoken to in JSON lines: one request and its
// answer at a time, started on demand, stopped when idle, thrown away when
// its pipe breaks or it writes what is not JSON.
//
// Protocol on the child's standard output, one JSON value per line (blank
// lines ignored): first a ready line {"ready": bool, "error": text}, then
// one answer per request; an answer object with a non-empty "error" text is
// a failure with that text. Requests are one compact JSON value and a line
// feed on its standard input. Its standard error is kept (the last 4096
// bytes) so failures can name its last line.
//
//   speechrt::Worker w;
//   w.Start = [&] { return python.Command(script, {"vosk-tts"}, {model}); };
//   w.Load = 180s; w.Idle = 300s;
//   json answer;
//   auto st = w.Call(ctx.WithTimeout(60s), {{"text", "привет"}}, &answer);
//
// Threads: mu_ is held for the whole of every call and every stop, so one
// request is in flight at a time and waiting callers queue on it (their own
// deadlines keep running). The idle stop runs on the worker's timer thread
// and takes mu_ too; each armed stop carries a generation, and a stop whose
// generation is no longer current (a call began meanwhile) does nothing.
// A reader thread per process is the only reader of its output; a second
// one keeps its standard error.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/process.h"

namespace qelm::speechrt {

// "text" trimmed and cut to 200 code points followed by "…".
std::string Shorten(std::string_view text);

class Worker {
 public:
  using StartFn = std::function<Result<platform::Command>()>;

  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Configure before the first call.
  StartFn Start;                             // empty: "движок остановлен"
  std::chrono::milliseconds Load{0};         // wait for the ready line; 0 or less: 60 s
  std::chrono::milliseconds Idle{0};         // stop after this long unused; 0 or less: never
  std::chrono::milliseconds Drain{120000};   // how long a late answer is waited for
  // Tests: runs on the timer thread when an idle stop fires, before it
  // waits for the worker's lock.
  std::function<void()> OnIdleFire;

  // One request and its answer (into result when given). A call has no
  // time limit of its own: bound it with the context's deadline.
  Status Call(const Context& ctx, const json& request, json* result = nullptr);
  // Whether a process is held (does not wait for a running call).
  bool Running() const { return running_.load(); }
  // The held process's id, 0 when none.
  pid_t Pid() const { return pid_.load(); }
  // Stops the process now.
  void Close();

 private:
  struct Process;
  struct Outcome;

  Status startLocked();
  Outcome exchange(const Context& ctx, const json& request, json* result);
  // Stops the process and returns the last line of its standard error.
  std::string stopLocked();
  void armTimer();
  void cancelTimer();
  void timerLoop(std::stop_token stop);

  std::mutex mu_;
  std::unique_ptr<Process> proc_;
  std::atomic<bool> running_{false};
  std::atomic<pid_t> pid_{0};

  // Guards the idle stop below.
  std::mutex timerMu_;
  std::condition_variable_any timerCv_;
  uint64_t timerGen_ = 0;
  bool timerArmed_ = false;
  std::chrono::steady_clock::time_point timerAt_{};
  std::jthread timer_;
};

}  // namespace qelm::speechrt
