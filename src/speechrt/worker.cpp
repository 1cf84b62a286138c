/*
 * Runs a long-lived engine process that reads one JSON request per line on standard input and
 * writes one JSON answer per line on standard output. A Worker starts the process on its first
 * Call through the Start callback and waits for a ready line. Calls then run under one mutex, so
 * exchanges never interleave. Process owns the child and two reader threads, one queuing complete
 * output lines and one keeping the tail of standard error for messages. A broken exchange stops
 * the process so the next call starts afresh, and a timer thread stops a process left idle for
 * Idle.
 */
#include "speechrt/worker.h"

#include <deque>
#include <vector>

#include "core/json_reader.h"
#include "core/task_group.h"
#include "core/text.h"

namespace qelm::speechrt {

using namespace std::chrono_literals;

namespace {

// Only this many trailing bytes of standard error are kept, so the buffer stays bounded.
constexpr size_t kTailMax = 4096;

}  // namespace

// Trims the text and cuts it after 200 code points by counting UTF-8 lead bytes, those not of the
// form 10xxxxxx, so a cut never splits a character. For example, 250 ASCII letters give the first
// 200 plus "…", while 200 or fewer come back unchanged.
std::string Shorten(std::string_view text) {
  std::string_view t = TrimSpace(text);
  size_t points = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
      if (points == 200) return std::string(t.substr(0, i)) + "…";
      ++points;
    }
  }
  return std::string(t);
}

struct Worker::Process {
  platform::PipedChild child;

  // Complete output lines, at most one ahead of the reader of answers.
  std::mutex qmu;
  std::condition_variable_any qcv;
  std::deque<std::string> lines;
  bool closed = false;    // the output ended
  bool stopping = false;  // the owner is stopping: the reader must not wait

  // The last bytes of the standard error.
  std::mutex tmu;
  std::string tail;

  std::jthread reader;
  std::jthread errReader;

  // Splits output into lines, skips blank ones, and hands each line to read through the queue.
  // push blocks while a line is still unread, so at most one line waits. It returns false once
  // stop sets stopping, which ends the thread even if the child keeps writing.
  void readOutput() {
    std::vector<char> buf(64 * 1024);
    std::string pending;
    auto push = [this](std::string line) {
      std::unique_lock l(qmu);
      qcv.wait(l, [this] { return lines.empty() || stopping; });
      if (stopping) return false;
      lines.push_back(std::move(line));
      qcv.notify_all();
      return true;
    };
    for (;;) {
      auto n = child.ReadStdout(buf.data(), buf.size());
      if (!n || *n == 0) break;
      pending.append(buf.data(), *n);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (TrimSpace(line).empty()) continue;
        if (!push(std::string(line))) return;
      }
      // Keeps only the partial line after the last newline for the next read.
      pending.erase(0, start);
    }
    // A last line without a newline is still delivered; closed is set after it, so read sees that
    // line before the end.
    if (!TrimSpace(pending).empty()) push(pending);
    std::lock_guard l(qmu);
    closed = true;
    qcv.notify_all();
  }

  void readErrors() {
    char buf[4096];
    for (;;) {
      auto n = child.ReadStderr(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard l(tmu);
      tail.append(buf, *n);
      if (tail.size() > kTailMax) tail.erase(0, tail.size() - kTailMax);
    }
  }

  // The last non-blank line of the standard-error tail, shortened; WithLine appends it to failure
  // messages, and it is empty when standard error was.
  std::string lastLine() {
    std::lock_guard l(tmu);
    std::string_view t = TrimSpace(tail);
    if (auto nl = t.find_last_of('\n'); nl != std::string_view::npos) t = t.substr(nl + 1);
    return Shorten(t);
  }

  // Waits for the next line; with limit, "движок не ответил вовремя" after it.
  Result<json> read(const Context& ctx, std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock l(qmu);
    auto ready = [this] { return !lines.empty() || closed; };
    bool got = false;
    if (limit) {
      got = ctx.WaitFor(qcv, l, *limit, ready);
    } else {
      // Without a limit, waits in 24-hour slices until a line arrives or the context ends, so only
      // the context can end the wait.
      while (!(got = ctx.WaitFor(qcv, l, 24h, ready)) && !ctx.Done()) {
      }
    }
    if (!got) {
      // Cancellation is reported ahead of the timeout message.
      if (ctx.Done()) return Fail(ctx.Err().error());
      return Fail("движок не ответил вовремя");
    }
    // Woken by closed with nothing queued: the engine's output has ended.
    if (lines.empty()) return Fail("движок завершился");
    std::string line = std::move(lines.front());
    lines.pop_front();
    // Wakes a reader blocked in push so it can queue the next line; parsing then happens outside
    // the lock.
    qcv.notify_all();
    l.unlock();
    auto v = ParseJSON(line);
    if (!v) return Failf("непонятный ответ движка: {}", Shorten(line));
    return std::move(*v);
  }

  // Kills the child and ends both readers.
  void stop() {
    // The child is killed and reaped first so its pipes end and both read loops return; stopping
    // then releases a reader blocked in push, so both joins finish.
    child.CloseStdin();
    (void)child.Kill();
    (void)child.Wait();
    {
      std::lock_guard l(qmu);
      stopping = true;
      qcv.notify_all();
    }
    if (reader.joinable()) reader.join();
    if (errReader.joinable()) errReader.join();
  }
};

// A failed exchange that leaves the process untrustworthy is "broken": the
// process is stopped and the error gets its last standard-error line.
struct Worker::Outcome {
  Status status;
  bool broken = false;
};

namespace {
// Gives "<message>: <line>" while keeping the original error as the cause; an empty line leaves
// the error as it was.
Error WithLine(const Error& err, const std::string& line) {
  if (line.empty()) return err;
  return Error::WithCause(fmt::format("{}: {}", err.Message(), line), err);
}
}  // namespace

Worker::Worker() : timer_(core::StartThread([this](std::stop_token st) { timerLoop(st); })) {}

// The timer thread is ended first, so it cannot take mu_ and stop the process while the final stop
// below runs.
Worker::~Worker() {
  timer_.request_stop();
  timerCv_.notify_all();
  if (timer_.joinable()) timer_.join();
  std::lock_guard l(mu_);
  stopLocked();
}

Status Worker::startLocked() {
  if (!Start) return Fail("движок остановлен");
  auto cmd = Start();
  if (!cmd) return Fail(cmd.error());
  auto child = platform::PipedChild::Start(*cmd);
  if (!child) return FailWrap("движок не запустился", child.error());
  auto p = std::make_unique<Process>();
  p->child = std::move(*child);
  // The readers hold raw pointers, which stays valid because stop joins both threads before any
  // path destroys the Process.
  p->reader = core::StartThread([raw = p.get()] { raw->readOutput(); });
  p->errReader = core::StartThread([raw = p.get()] { raw->readErrors(); });

  // The ready line must come within Load, or 60 s when Load is not positive; the wait uses a
  // background context because one start serves every later call.
  auto limit = Load > 0ms ? Load : std::chrono::milliseconds(60s);
  Status failure;
  auto line = p->read(Context::Background(), limit);
  if (!line) {
    failure = Fail(line.error());
  } else {
    JSONReader r(*line);
    // The ready line carries "ready" true; otherwise its "error" text, or a generic message,
    // becomes the failure.
    if (!r.Bool("ready")) {
      std::string text = r.Str("error");
      failure = Fail(text.empty() ? std::string("движок не загрузил модель") : text);
    }
  }
  // A failed start is stopped here and never stored, so the next Call tries a fresh start.
  if (!failure) {
    p->stop();
    Error cause = WithLine(failure.error(), p->lastLine());
    return FailWrap("модель не загрузилась", cause);
  }
  pid_ = p->child.Pid();
  proc_ = std::move(p);
  running_ = true;
  return {};
}

Worker::Outcome Worker::exchange(const Context& ctx, const json& request, json* result) {
  std::string line;
  try {
    // Encoded on one line with a newline, because the engine reads one request per line; an
    // encoding failure sends nothing and keeps the process.
    line = EncodeJSON(request, {.indent = -1, .escapeHTML = false}) + "\n";
  } catch (const std::exception& e) {
    return {Fail(e.what()), false};
  }
  if (auto st = proc_->child.WriteStdin(line); !st) return {st, true};
  auto answer = proc_->read(ctx, std::nullopt);
  if (!answer && ctx.Done()) {
    // The caller gave up, the worker may still answer: consume that late
    // answer so the next request gets its own, and keep the loaded process.
    auto late = proc_->read(Context::Background(), Drain);
    // The late answer came within Drain, so replies stay in step: the process is kept and the
    // caller gets its cancellation.
    if (late) return {ctx.Err(), false};
    // No answer within Drain: a later answer would be taken as the reply to the next request, so
    // the process is broken.
    return {Fail(late.error()), true};
  }
  if (!answer) return {Fail(answer.error()), true};
  // An answer with an "error" field is the engine declining this request; the process stays
  // loaded.
  if (std::string err = JSONReader(*answer).Str("error"); !err.empty()) return {Fail(err), false};
  if (result != nullptr) *result = std::move(*answer);
  return {{}, false};
}

Status Worker::Call(const Context& ctx, const json& request, json* result) {
  std::lock_guard l(mu_);
  // The idle timer is off during the call, so it cannot stop the process mid-exchange; armTimer
  // restarts it afterwards.
  cancelTimer();
  if (!proc_) {
    if (auto st = startLocked(); !st) return st;
  }
  // A context that is already done skips the exchange and leaves the started process idle.
  if (ctx.Done()) {
    armTimer();
    return ctx.Err();
  }
  Outcome out = exchange(ctx, request, result);
  if (out.broken) {
    std::string last = stopLocked();
    out.status = Fail(WithLine(out.status.error(), last));
  }
  armTimer();
  return out.status;
}

void Worker::Close() {
  std::lock_guard l(mu_);
  stopLocked();
}

std::string Worker::stopLocked() {
  cancelTimer();
  if (!proc_) return "";
  proc_->stop();
  std::string last = proc_->lastLine();
  proc_.reset();
  running_ = false;
  pid_ = 0;
  return last;
}

// Every arm or cancel bumps timerGen_, which wakes the timer thread and voids the wait it was in.
// For example, a call arriving at generation 5 cancels to 6 and re-arms to 7, so the stop pending
// from 5 is dropped.
void Worker::armTimer() {
  if (!proc_ || Idle <= 0ms) return;
  std::lock_guard l(timerMu_);
  ++timerGen_;
  timerArmed_ = true;
  timerAt_ = std::chrono::steady_clock::now() + Idle;
  timerCv_.notify_all();
}

void Worker::cancelTimer() {
  std::lock_guard l(timerMu_);
  ++timerGen_;
  timerArmed_ = false;
  timerCv_.notify_all();
}

// Calls hold mu_ when they touch timerMu_, so this loop releases timerMu_ before it takes mu_,
// keeping the lock order the same on both sides.
void Worker::timerLoop(std::stop_token stop) {
  std::unique_lock l(timerMu_);
  while (!stop.stop_requested()) {
    if (!timerArmed_) {
      timerCv_.wait(l, stop, [this] { return timerArmed_; });
      continue;
    }
    uint64_t gen = timerGen_;
    auto at = timerAt_;
    // True when the generation changed before the deadline, meaning a re-arm or a cancel, so the
    // loop starts over.
    if (timerCv_.wait_until(l, stop, at, [this, gen] { return timerGen_ != gen; })) continue;
    if (stop.stop_requested()) return;
    // Fired: take the worker's lock as a call would, then make sure no call
    // re-armed or cancelled this stop while we waited for it.
    l.unlock();
    if (OnIdleFire) OnIdleFire();
    {
      std::lock_guard call(mu_);
      bool current;
      {
        std::lock_guard t(timerMu_);
        current = timerArmed_ && timerGen_ == gen;
      }
      // The process is stopped only if the timer is still armed at the same generation; a call
      // that ran in between has bumped it.
      if (current) stopLocked();
    }
    l.lock();
  }
}

}  // namespace qelm::speechrt
