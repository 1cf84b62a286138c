// Timer counters: the stored state, the value computed from it and the
// clock, start, pause and reset, changes of the time, and the formats.
// A timer's value is never advanced by a loop: it is baseMs moved on by
// the time since startedAt, so a timer runs on while the program is shut.
#include <fmt/format.h>

#include <limits>

#include "core/text.h"
#include "services/counter/service.h"

namespace qelm::counter {

namespace {

// Milliseconds since the Unix epoch; StartedAt and StreamAt are stored in these units.
int64_t unixMs(Time t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// The state of a timer with nothing stored: a count-down timer starts at StartSec (90 gives BaseMs
// 90000), a count-up timer at 0, and neither is running.
TimerState freshState(const Counter& c) {
  TimerState t;
  if (countsDown(c)) t.BaseMs = c.Timer.StartSec * 1000, t.Set = true;
  return t;
}

// For a running timer, the time since StartedAt is added to BaseMs, or subtracted when counting
// down. For example, BaseMs 90000 started at 1000 reads 60000 at 31000. The value is floored at 0,
// so an overdue countdown reads 0.
int64_t msOf(const TimerState& t, const Counter& c, int64_t nowMs) {
  int64_t v = t.BaseMs;
  if (t.Running) {
    int64_t passed = nowMs - t.StartedAt;
    v = countsDown(c) ? v - passed : v + passed;
  }
  return std::max<int64_t>(v, 0);
}

// Shared by json and ordered_json; the "zero" key is present only when the view carries zero text.
template <class J>
void viewJSON(J& j, const TimerView& v) {
  j = J{{"mode", v.Mode}, {"running", v.Running}, {"ms", v.Ms}, {"at", v.At}, {"format", v.Format}};
  if (!v.Zero.empty()) j["zero"] = v.Zero;
}

}  // namespace

void to_json(json& j, const TimerView& v) { viewJSON(j, v); }
void to_json(ordered_json& j, const TimerView& v) { viewJSON(j, v); }

// A subathon counts down just as a countdown does.
bool countsDown(const Counter& c) { return c.Timer.Mode == "countdown" || c.Timer.Mode == "subathon"; }

// Negative seconds show as 0. For 3725 s, "ms" gives "62:05" with minutes not wrapped at the hour,
// "words" gives "1 ч 2 мин" with the seconds dropped, and the default gives "01:02:05".
std::string FormatSeconds(int64_t s, std::string_view format) {
  s = std::max<int64_t>(s, 0);
  int64_t h = s / 3600, m = (s % 3600) / 60, r = s % 60;
  if (format == "ms") return fmt::format("{:02}:{:02}", s / 60, r);
  if (format == "words") {
    if (h > 0) return fmt::format("{} ч {} мин", h, m);
    if (m == 0) return fmt::format("{} с", r);
    return fmt::format("{} мин {} с", m, r);
  }
  return fmt::format("{:02}:{:02}:{:02}", h, m, r);
}

// Sums number-and-unit pairs into seconds: "1ч 30м" gives 3600 + 1800 = 5400, and a bare number
// counts as seconds, so "90" gives 90. Empty text, text without a leading number, unknown unit
// letters (as in "5x", which next finds no digits) and any overflow give nullopt.
std::optional<int64_t> parseDuration(std::string_view text) {
  std::string s = AsciiLower(TrimUnicodeSpace(text));
  if (s.empty()) return std::nullopt;
  // The longest unit first: "мин" before "м".
  static const std::pair<std::string_view, int64_t> kUnits[] = {
      {"мин", 60}, {"сек", 1}, {"ч", 3600}, {"h", 3600}, {"м", 60}, {"m", 60}, {"с", 1}, {"s", 1},
  };
  std::string_view rest = s;
  int64_t total = 0;
  auto skipSpace = [&] {
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  };
  while (!rest.empty()) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    int64_t n = 0;
    for (size_t i = 0; i < digits; ++i)
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, rest[i] - '0', &n)) return std::nullopt;
    rest.remove_prefix(digits);
    skipSpace();
    int64_t unit = 1;
    for (const auto& [word, mult] : kUnits) {
      if (rest.starts_with(word)) {
        unit = mult;
        rest.remove_prefix(word.size());
        break;
      }
    }
    int64_t part = 0;
    // Both the unit multiplication and the running total can overflow.
    if (__builtin_mul_overflow(n, unit, &part) || __builtin_add_overflow(total, part, &total)) return std::nullopt;
    skipSpace();
  }
  return total;
}

// ---- state, value and view (mu_ held) ----

TimerState* Service::stateLocked(const Counter& c, qelm::Status* err) {
  // Timer states come from the values file, so they must be loaded first; on failure the error
  // goes to err when the caller passed one.
  auto values = valuesLocked();
  if (!values) {
    if (err) *err = Fail(values.error());
    return nullptr;
  }
  // The first use creates the entry. A count-down timer's BaseMs is filled from StartSec only
  // once, because Set stays true, so a fired timer left at 0 is not refilled here.
  auto [it, created] = timers_.try_emplace(c.ID);
  TimerState& t = it->second;
  if (countsDown(c) && !t.Set) {
    t.BaseMs = c.Timer.StartSec * 1000;
    t.Set = true;
  }
  return &t;
}

// Stream mode reads the stream's start through streamStart_ and gives 0 when there is no callback,
// no stream (a zero Time) or a start later than now. Other modes use the stored state, or a fresh
// one when the values cannot be read.
int64_t Service::timerMsLocked(Time now, const Counter& c) {
  if (c.Timer.Mode == "stream") {
    Time start = streamStart_ ? streamStart_() : Time{};
    if (start == Time{} || start > now) return 0;
    return unixMs(now) - unixMs(start);
  }
  const TimerState* t = stateLocked(c, nullptr);
  TimerState fresh = freshState(c);
  return msOf(t ? *t : fresh, c, unixMs(now));
}

// Folds the elapsed time into BaseMs and restarts the count from now, so a later pause or change
// works on the current value; Running is left as it is.
void Service::settleLocked(TimerState& t, Time now, const Counter& c) {
  t.BaseMs = msOf(t, c, unixMs(now));
  t.StartedAt = unixMs(now);
}

// Zero text is shown only for a count-down timer that has fired, is stopped and reads 0.
TimerView Service::viewLocked(Time now, const Counter& c) {
  counter::TimerView v{c.Timer.Mode, false, timerMsLocked(now, c), unixMs(now), c.Timer.Format, ""};
  if (c.Timer.Mode == "stream") {
    v.Running = streamStart_ && streamStart_() != Time{};
    return v;
  }
  const TimerState* t = stateLocked(c, nullptr);
  TimerState fresh = freshState(c);
  const TimerState& s = t ? *t : fresh;
  v.Running = s.Running;
  if (countsDown(c) && s.Fired && !s.Running && v.Ms == 0) v.Zero = c.Timer.OnZero.Text;
  return v;
}

// Truncates toward zero: 1999 ms gives 1 s.
std::optional<int64_t> Service::timerSecondsLocked(const Counter& c, Time now) { return timerMsLocked(now, c) / 1000; }

// ---- operations ----

Result<TimerView> Service::TimerView(const std::string& id) {
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  const Counter* c = findCounter(*cfg, id);
  if (!c || c->Kind != "timer") return Failf("таймер {} не найден", Quote(id));
  // The time is taken before mu_ is locked; the config has already been read without it.
  Time now = now_();
  std::lock_guard lock(mu_);
  return viewLocked(now, *c);
}

// Stream timers follow the stream by themselves and cannot be controlled.
Result<TimerView> Service::ControlTimer(const std::string& id, const std::string& action) {
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  const Counter* c = findCounter(*cfg, id);
  if (!c || c->Kind != "timer") return Failf("таймер {} не найден", Quote(id));
  if (c->Timer.Mode == "stream") return Failf("«{}» идёт сам вместе со стримом", c->Name);
  return controlTimer(action, {}, *c);
}

Result<TimerView> Service::controlTimer(const std::string& action, const std::function<void(TimerState&)>& edit,
                                        const Counter& c) {
  // saveMu_ keeps the whole edit and write in one sequence, so writes land in call order. mu_ is
  // held only for the in-memory edit and is released while the file is written.
  std::lock_guard save(saveMu_);
  const Time now = now_();
  const int64_t nowMs = unixMs(now);
  counter::TimerView view;
  ValuesFile snap;
  uint64_t gen = 0;
  TimerState before;
  {
    std::lock_guard lock(mu_);
    qelm::Status err;
    TimerState* t = stateLocked(c, &err);
    if (!t) return Fail(err.error());
    before = *t;
    // Pausing a paused timer changes nothing but is still written and broadcast.
    if (action == "pause") {
      if (t->Running) {
        settleLocked(*t, now, c);
        t->Running = false;
      }
    } else if (action == "reset") {
      t->Running = false;
      t->Fired = false;
      t->BaseMs = countsDown(c) ? c.Timer.StartSec * 1000 : 0;
      t->StartedAt = nowMs;
    } else if (action == "start") {
      if (!t->Running) {
        if (countsDown(c) && t->BaseMs <= 0) t->BaseMs = c.Timer.StartSec * 1000;
        t->StartedAt = nowMs;
        t->Running = true;
        t->Fired = false;
      }
    } else {
      return Failf("неизвестное действие {}", Quote(action));
    }
    // The edit runs after the action, so that fields such as followStream's StreamAt go out in the
    // same write.
    if (edit) edit(*t);
    view = viewLocked(now, c);
    snap = snapshotLocked();
    gen = gen_;
  }
  if (auto st = writeValues(snap, gen); !st) {
    // Kept, the new state would reach the file with the next write of
    // anything else although the caller was told it failed.
    std::lock_guard lock(mu_);
    // Restores the whole state taken before the action, edit included.
    timers_[c.ID] = before;
    return Fail(st.error());
  }
  // A control action sends the timer's seconds with a delta of 0 and no author.
  broadcast("counter:update", json(Update{c.ID, view.Ms / 1000, 0, "", view}));
  return view;
}

std::pair<int64_t, qelm::Status> Service::changeTimer(const Counter& c, const std::string& by, std::string_view reason,
                                                      const std::function<int64_t(int64_t)>& fn) {
  if (c.Timer.Mode == "stream") return {0, Failf("«{}» показывает время стрима, его нельзя изменить", c.Name)};
  std::lock_guard save(saveMu_);
  const Time now = now_();
  int64_t old = 0, next = 0;
  counter::TimerView view;
  ValuesFile snap;
  uint64_t gen = 0;
  TimerState before;
  {
    std::lock_guard lock(mu_);
    qelm::Status err;
    TimerState* t = stateLocked(c, &err);
    if (!t) return {0, err};
    before = *t;
    // Settling first lets fn see the current seconds of a running timer, not the last stored ones.
    settleLocked(*t, now, c);
    old = t->BaseMs / 1000;
    // bounds keeps timers at 0 or more.
    next = bounds(c, fn(old));
    // The part of the current second stays: 90.4 s given +10 is 100.4 s.
    t->BaseMs = next == 0 ? 0 : next * 1000 + t->BaseMs % 1000;
    // Adding time to a countdown that has fired lets it fire again when it next reaches 0.
    if (countsDown(c) && t->BaseMs > 0) t->Fired = false;
    view = viewLocked(now, c);
    snap = snapshotLocked();
    gen = gen_;
  }
  if (auto st = writeValues(snap, gen); !st) {
    std::lock_guard lock(mu_);
    timers_[c.ID] = before;
    // On a failed write the old seconds are returned with the error.
    return {old, st};
  }
  broadcast("counter:update", json(Update{c.ID, next, next - old, by, view}));
  // A change within the same whole second is broadcast but not logged.
  if (next != old) addLog(next - old, next, by, reason, c);
  return {next, {}};
}

}  // namespace qelm::counter

// ---- the watcher ----

namespace qelm::counter {

namespace {

using namespace std::chrono_literals;

// checkZero runs twice a second.
constexpr auto kTick = 500ms;
// followStream runs on ticks 1, 5, 9, …: every 2 s.
constexpr int64_t kFollowEvery = 4;
// The time allowed for sending the chat line on zero.
constexpr auto kZeroChatLimit = 10s;
constexpr std::string_view kReasonZero = "таймер дошёл до нуля";
constexpr std::string_view kReasonStreamOn = "стрим начался — таймер запущен";
constexpr std::string_view kReasonStreamOff = "стрим закончился — таймер на паузе";

}  // namespace

void Service::watchTimers(const Context& ctx) {
  // Tests pass tickWait_ to drive ticks by hand. The loop ends once the wait returns false or ctx
  // is done.
  auto wait = tickWait_ ? tickWait_ : [](const Context& c, std::chrono::milliseconds d) { return c.SleepFor(d); };
  for (int64_t tick = 1; wait(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kTick)) && !ctx.Done();
       ++tick) {
    checkZero();
    // Since tick starts at 1, the stream is checked at the very first tick.
    if (tick % kFollowEvery == 1) followStream();
  }
}

// Marks running countdowns that have reached 0 as stopped and fired, writes them, then sends their
// events and log entries under saveMu_. The OBS and chat actions start only after saveMu_ is
// released.
void Service::checkZero() {
  auto cfg = config();
  if (!cfg) return;
  const Time now = now_();
  std::vector<Counter> fired;
  std::vector<counter::TimerView> views;
  std::function<qelm::Status(const std::string&)> setScene;
  std::unique_lock save(saveMu_);
  ValuesFile snap;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : cfg->Counters) {
      if (c.Kind != "timer" || !countsDown(c)) continue;
      TimerState* t = stateLocked(c, nullptr);
      // Fired stops a timer from firing again on each tick while it sits at 0.
      if (!t || !t->Running || t->Fired || timerMsLocked(now, c) > 0) continue;
      t->Running = false;
      t->BaseMs = 0;
      t->Fired = true;
      fired.push_back(c);
      views.push_back(viewLocked(now, c));
    }
    if (!fired.empty()) ++gen_;
    // A firing whose write failed is written again at the next tick: kept
    // in memory only, a restart would fire it a second time.
    if (gen_ == savedGen_ || !valuesOK_) return;
    snap = snapshotLocked();
    gen = gen_;
    setScene = setScene_;
  }
  // A disk that stays broken is said with the firing, not twice a second
  // after it.
  if (auto st = writeValues(snap, gen); !st && !fired.empty()) setError(st.error().Message());
  for (size_t i = 0; i < fired.size(); ++i) {
    const Counter& c = fired[i];
    broadcast("counter:update", json(Update{c.ID, 0, 0, "", views[i]}));
    const auto& z = c.Timer.OnZero;
    broadcast("counter:zero", json{{"id", c.ID},
                                   {"sound", z.Sound},
                                   {"soundUrl", z.SoundFile.empty() ? "" : "asset/" + z.SoundFile},
                                   {"text", z.Text}});
    addLog(0, 0, "", kReasonZero, c);
  }
  // setScene was copied under mu_, so the actions need neither lock.
  save.unlock();
  for (const auto& c : fired) zeroActions(c, setScene);
}

// Neither the chat nor OBS is waited for here: each runs on its own thread,
// so one slow peer holds back no tick and no other timer.
void Service::zeroActions(const Counter& c, const std::function<qelm::Status(const std::string&)>& setScene) {
  // A chat line that is empty after trimming is not sent.
  std::string line(TrimUnicodeSpace(c.Timer.OnZero.Chat));
  if (!line.empty() && bus_) {
    actions_.Spawn([bus = bus_, line](const Context& ctx) {
      chat::SendRequest req{.As = "auto", .Kind = "message", .Text = line};
      (void)bus->Send(ctx.WithTimeout(kZeroChatLimit), req);
    });
  }
  const std::string scene = c.Timer.OnZero.Scene;
  if (!scene.empty() && setScene) {
    // The weak pointer lets a scene switch that ends after the service is gone skip reporting its
    // error.
    std::weak_ptr<Service> weak = weak_from_this();
    actions_.Spawn([weak, setScene, scene](const Context&) {
      qelm::Status st = setScene(scene);
      if (st) return;
      if (auto s = weak.lock()) s->setError("Не удалось переключить сцену OBS: " + st.error().Message());
    });
  }
}

// Blocks until every spawned chat and scene action has returned.
void Service::waitZeroActions() { actions_.Wait(); }

// Compares the stream's start time with each following timer's StreamAt. When a stream begins at
// T, StreamAt 0 differs, so the timer starts and records T; later rounds see equal values and
// skip; when the stream ends, 0 differs from T, so the timer pauses and StreamAt returns to 0.
void Service::followStream() {
  auto cfg = config();
  if (!cfg) return;
  std::function<Time()> streamStart;
  {
    std::lock_guard lock(mu_);
    // The callback is copied under mu_ and called after the lock is released.
    streamStart = streamStart_;
  }
  if (!streamStart) return;
  // Called without mu_: it reads the stream records.
  const Time start = streamStart();
  // A zero Time means no stream and maps to 0, the same as a timer that has never followed one.
  const int64_t stream = start == Time{} ? 0 : unixMs(start);
  for (const auto& c : cfg->Counters) {
    if (c.Kind != "timer" || c.Timer.Mode == "stream" || !c.Timer.FollowStream) continue;
    int64_t streamAt = 0;
    {
      std::lock_guard lock(mu_);
      // Values that cannot be read count as never following: the start
      // that would act then fails with their error, and is due again.
      if (const TimerState* t = stateLocked(c, nullptr)) streamAt = t->StreamAt;
    }
    if (stream == streamAt) continue;
    std::string action = stream == 0 ? "pause" : "start";
    std::string_view reason = stream == 0 ? kReasonStreamOff : kReasonStreamOn;
    auto view = controlTimer(action, [stream](TimerState& t) { t.StreamAt = stream; }, c);
    // StreamAt is saved only with a successful action, so a failed one is tried again two seconds
    // later.
    if (!view) {
      setError(view.error().Message());
      continue;
    }
    std::lock_guard save(saveMu_);
    // The log entry has delta 0 and the timer's current seconds; it is written under saveMu_, as
    // at the other callers of addLog.
    addLog(0, view->Ms / 1000, "", reason, c);
  }
}

}  // namespace qelm::counter
