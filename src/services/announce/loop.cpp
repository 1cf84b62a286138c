// The announcement loop and delivery: Start and Stop of the plugin, the
// pass every 20 s, the state file, the delivery log, and the two actions
// of the screen that send at once.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/task_group.h"
#include "platform/platform.h"
#include "services/announce/service.h"

namespace qelm::announce {

namespace {

// How many of a reminder's posts are due after elapsed since the start.
int64_t due(const Message& m, std::chrono::nanoseconds elapsed) {
  // Example: AfterMin 60, RepeatMin 30 and 125 minutes elapsed give (65 / 30) + 1 = 3. Before 60
  // minutes the result is 0; with no repeat it is 1.
  if (elapsed < std::chrono::minutes(m.AfterMin)) return 0;
  if (m.RepeatMin <= 0) return 1;
  return (elapsed - std::chrono::minutes(m.AfterMin)) / std::chrono::minutes(m.RepeatMin) + 1;
}

// An event's payload: its JSON text first, so a byte that is no UTF-8 (an
// error answer quoted as it came) is replaced, never thrown over.
json payload(const ordered_json& v) { return ParseJSON(EncodeJSON(v)).value_or(json()); }

}  // namespace

// Disabled targets are always skipped. An empty Targets list on the message means every enabled
// target. Ids that match no target are ignored, and the order of c.Targets is kept.
std::vector<Target> selected(const FileConfig& c, const Message& m) {
  std::vector<Target> out;
  for (const auto& t : c.Targets) {
    if (!t.Enabled) continue;
    if (m.Targets.empty() || std::find(m.Targets.begin(), m.Targets.end(), t.ID) != m.Targets.end()) out.push_back(t);
  }
  return out;
}

// The setters swap shared pointers under mu_; users copy them out under the same lock and call
// them unlocked.
void Service::SetHub(std::shared_ptr<core::EventSink> hub) {
  std::lock_guard lock(mu_);
  hub_ = std::move(hub);
}

void Service::SetBus(std::shared_ptr<chat::PluginBus> bus) {
  std::lock_guard lock(mu_);
  bus_ = std::move(bus);
}

void Service::SetSender(std::shared_ptr<const Sender> sender) {
  std::lock_guard lock(mu_);
  sender_ = std::move(sender);
}


void Service::SetRetryWait(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  retryWait_ = wait;
}

Time Service::now() {
  std::lock_guard lock(mu_);
  return clock_();
}

// The hub is not copied here; broadcastStatus calls this after releasing mu_, because std::mutex
// is not recursive.
core::ServiceStatus Service::Status() {
  std::lock_guard lock(mu_);
  return {.Name = "schedule", .Running = running_, .LastError = lastError_};
}

// The hub is copied under the lock and used outside it, because Status() takes mu_ itself.
void Service::broadcastStatus() {
  std::shared_ptr<core::EventSink> hub;
  {
    std::lock_guard lock(mu_);
    hub = hub_;
  }
  if (hub) hub->Broadcast("service:status", json(Status()));
}

void Service::setError(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    lastError_ = text;
  }
  broadcastStatus();
}

qelm::Status Service::Start() {
  // A settings file that does not load stops the start before running_ is touched; the error is
  // shown as the last error.
  if (auto c = config(); !c) {
    setError(c.error().Message());
    return Fail(c.error());
  }
  std::shared_ptr<chat::PluginBus> bus;
  {
    std::lock_guard lock(mu_);
    if (running_) return Fail("announce is already running");
    running_ = true;
    lastError_.clear();
    bus = bus_;
  }
  chat::BusHold hold;
  if (bus) {
    // The bus is taken outside mu_; if that fails, running_ is reset so a later Start can try
    // again.
    auto taken = chat::BusHold::Take(bus, nullptr);
    if (!taken) {
      {
        std::lock_guard lock(mu_);
        running_ = false;
        lastError_ = taken.error().Message();
      }
      broadcastStatus();
      return Fail(taken.error());
    }
    hold = std::move(*taken);
  }
  {
    std::lock_guard lock(mu_);
    busHold_ = std::move(hold);
    // Each start gets a fresh cancellable context. The thread holds shared_from_this, so the
    // Service must be owned by a shared_ptr and stays alive while the loop runs.
    loopCtx_ = Context::Background().WithCancel();
    loopRunning_ = true;
    loop_ = core::StartThread([self = shared_from_this(), ctx = loopCtx_](std::stop_token stop) {
      self->loop(std::move(stop), ctx);
    });
  }
  broadcastStatus();
  return {};
}

// Ticks are spaced on the steady clock, so changes to the wall clock do not shift them; each pass
// still reads the time through now().
void Service::loop(std::stop_token stop, Context ctx) {
  Context run = ctx.WithStopToken(std::move(stop));
  auto next = std::chrono::steady_clock::now();
  while (!run.Done()) {
    Tick(run);
    next += kTickEvery;
    auto at = std::chrono::steady_clock::now();
    // A pass longer than the interval: the next one follows at once, and
    // the missed ticks are not made up.
    if (next <= at) {
      next = at;
      continue;
    }
    run.SleepFor(next - at);
  }
  // Clears loopRunning_ under the lock and wakes Wait.
  std::lock_guard lock(mu_);
  loopRunning_ = false;
  loopEnded_.notify_all();
}

// Safe to call when nothing is running; the thread is joined outside mu_ because Tick and the end
// of loop both take mu_.
qelm::Status Service::Stop() {
  chat::BusHold hold;
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    hold = std::move(busHold_);
    loopCtx_.Cancel();
    loop = std::move(loop_);
  }
  // The pass in progress sees the cancelled context and ends early; its
  // thread is joined before the bus is let go.
  if (loop.joinable()) loop.join();
  // The bus is released only after the loop has stopped and can no longer use it.
  qelm::Status result = hold.Release();
  broadcastStatus();
  return result;
}

void Service::Wait() {
  std::unique_lock lock(mu_);
  loopEnded_.wait(lock, [this] { return !loopRunning_; });
}

// Loads lazily, once, and the caller must hold mu_. stateOK_ is set before the read, so a missing
// or unreadable state file is not retried and the in-memory state is used.
void Service::loadState() {
  if (stateOK_) return;
  stateOK_ = true;
  auto text = platform::ReadFile(statePath_);
  if (text) state_ = ParseState(*text);
}

// Copies the state under mu_ and writes without it; saveMu_ keeps two writes from interleaving on
// disk.
void Service::saveState() {
  StateFile snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = state_;
  }
  std::lock_guard save(saveMu_);
  (void)writeFile(statePath_, ordered_json(snapshot));  // a failed write only costs a repeat after a restart
}

// The caller holds mu_. Only the next occurrence is considered. For a "before" message, AfterMin
// means minutes ahead of the start: with 58 minutes left, a 60-minute message is due, and the 2
// minutes it is late must be within kCatchUp. Marks are keyed by occurrence and message id, so
// each posts once.
std::vector<Service::Job> Service::beforeJobs(const FileConfig& c, Time now, bool& dirty) {
  std::vector<Job> jobs;
  auto [next, found] = c.Schedule.Next(now);
  if (!found) return jobs;
  // Marks older than kMarkKeep are pruned, so the state file does not grow without bound.
  for (auto it = state_.Before.begin(); it != state_.Before.end();) {
    if (it->second < now - kMarkKeep) {
      it = state_.Before.erase(it);
      dirty = true;
    } else {
      ++it;
    }
  }
  const auto lead = next.Start.At - now;
  for (const auto& m : c.Messages) {
    if (m.Kind != "before" || !m.Enabled) continue;
    const auto ahead = std::chrono::minutes(m.AfterMin);
    if (ahead < lead) continue;
    std::string key = next.Key() + "|" + m.ID;
    if (state_.Before.contains(key)) continue;
    state_.Before[key] = now;
    dirty = true;
    // A moment missed by more than the catch-up (the program was not
    // running then) is marked, never posted late.
    if (ahead - lead <= kCatchUp) jobs.push_back({next, m});
  }
  return jobs;
}

void Service::Tick(const Context& ctx) {
  auto cfg = config();
  // Does nothing without loadable settings or a source for the current stream.
  if (!cfg || !sources_.Current) return;
  const Time at = now();
  auto open = sources_.Current();
  // Both the open stream and, when present, the stream source must report live.
  bool live = open.OK;
  if (live && sources_.Stream) live = sources_.Stream().Live;

  std::vector<Job> jobs;
  std::chrono::nanoseconds duration{0};
  bool dirty = false, publishDue = false;
  Time start;
  {
    std::lock_guard lock(mu_);
    loadState();
    StreamMark& s = state_.Stream;
    if (live) {
      // A new stream id. If it is first seen later than LateStartMin, start messages are skipped,
      // and each reminder is marked with its due count so nothing is sent late; with LateStartMin
      // 15, a stream noticed 20 minutes in records 0 for a 60-minute reminder.
      if (open.ID != s.ID) {
        const auto elapsed = at - open.StartedAt;
        const bool late = elapsed > std::chrono::minutes(cfg->LateStartMin);
        s = StreamMark{.ID = open.ID, .StartedAt = open.StartedAt};
        dirty = true;
        for (const auto& m : cfg->Messages) {
          if (m.Kind == "start" && !late && m.Enabled) jobs.push_back({std::nullopt, m});
          // Reminders that fell due before the stream was noticed are
          // skipped, not sent late.
          if (m.Kind == "reminder" && late) s.Sent[m.ID] = due(m, elapsed);
        }
      }
      // Remembers which stream this run has seen live, so an unended stream from an earlier run
      // can be told apart.
      watched_ = open.ID;
      if (!IsZero(s.OfflineSince)) {
        s.OfflineSince = Time{};  // back before it counted as ended: the same stream
        dirty = true;
      }
      const auto elapsed = at - s.StartedAt;
      // Disabled reminders still advance their count, so enabling one later does not release a
      // backlog. A jump of several repeats in one pass yields a single post.
      for (const auto& m : cfg->Messages) {
        if (m.Kind != "reminder") continue;
        int64_t n = due(m, elapsed);
        auto it = s.Sent.find(m.ID);
        if ((it == s.Sent.end() ? 0 : it->second) >= n) continue;
        s.Sent[m.ID] = n;
        dirty = true;
        if (m.Enabled) jobs.push_back({std::nullopt, m});
      }
    } else if (s.ID != 0 && !s.Ended) {
      if (s.ID != watched_) {
        // Left over from an earlier run of the program: closed quietly.
        s.Ended = true;
        dirty = true;
      } else {
        if (IsZero(s.OfflineSince)) {
          s.OfflineSince = at;
          dirty = true;
        }
        // The stream ends only after EndDelayMin minutes offline in a row. Its duration runs to
        // when it went offline, so a stream from 18:00 that dropped at 21:00 reports three hours.
        if (at - s.OfflineSince >= std::chrono::minutes(cfg->EndDelayMin)) {
          s.Ended = true;
          dirty = true;
          duration = s.OfflineSince - s.StartedAt;
          for (const auto& m : cfg->Messages)
            if (m.Kind == "end" && m.Enabled) jobs.push_back({std::nullopt, m});
        }
      }
    }
    // Posts ahead of a stream are only planned while nothing is live.
    if (!live) {
      auto before = beforeJobs(*cfg, at, dirty);
      jobs.insert(jobs.end(), before.begin(), before.end());
    }
    publishDue = this->publishDue(at, *cfg);
    // A failed weekly post waits before its next try instead of taking
    // (and logging) every pass of its window.
    if (publishDue) publishTry_ = at;
    // The start is copied under the lock for rendering outside it.
    start = s.StartedAt;
  }
  // Saved before anything is sent: a crash while sending must not repeat
  // the posts.
  if (dirty) saveState();

  for (const auto& job : jobs) {
    // Jobs are already marked as sent, so a cancelled pass drops the rest instead of sending them
    // later.
    if (ctx.Done()) return;
    Post post = render(ctx, sources_, start, duration, job.message, at);
    if (job.occurrence) post = renderOccurrence(*job.occurrence, job.message, post);
    attachPicture(ctx, job.occurrence, *cfg, job.message, post);
    deliver(ctx, *cfg, job.message, post);
  }
  if (publishDue) {
    // A failed weekly post is recorded under its own label with a dash as the target.
    if (auto [entries, st] = publish(ctx, *cfg, publishMoment(at, *cfg)); !st) record("Расписание на неделю", "—", st);
  }
}

qelm::Status Service::sendOne(const Context& ctx, const Target& t, const Post& p) {
  std::shared_ptr<const Sender> sender;
  {
    std::lock_guard lock(mu_);
    sender = sender_;
  }
  if (!sender) return Fail("announce: no sender");
  // Each send has its own kSendTimeout on top of ctx.
  return sender->send(ctx.WithTimeout(kSendTimeout), t, p);
}

// sendMu_ serialises deliveries with one another and with SyncTwitch. Each target gets one retry
// after retryWait_, unless the context is cancelled during the wait, and each outcome is logged.
std::vector<LogEntry> Service::deliver(const Context& ctx, const FileConfig& c, const Message& m, const Post& p) {
  std::lock_guard send(sendMu_);
  std::chrono::milliseconds wait;
  {
    std::lock_guard lock(mu_);
    wait = retryWait_;
  }
  std::vector<LogEntry> out;
  for (const auto& t : selected(c, m)) {
    auto st = sendOne(ctx, t, p);
    if (!st && !ctx.Done() && ctx.SleepFor(wait)) st = sendOne(ctx, t, p);
    out.push_back(record(messageLabel(m), targetLabel(t), st));
  }
  return out;
}

// New entries go first, and the log is cut to kLogSize. The state is saved and the entry broadcast
// outside mu_.
LogEntry Service::record(const std::string& label, const std::string& target, const qelm::Status& err) {
  LogEntry e{.At = now(), .Message = label, .Target = target, .OK = err.has_value()};
  if (!err) e.Error = err.error().Message();
  std::shared_ptr<core::EventSink> hub;
  {
    std::lock_guard lock(mu_);
    loadState();
    state_.Log.insert(state_.Log.begin(), e);
    if (state_.Log.size() > kLogSize) state_.Log.resize(kLogSize);
    hub = hub_;
  }
  saveState();
  if (hub) hub->Broadcast("announce:log", payload(ordered_json(e)));
  return e;
}

std::vector<LogEntry> Service::Log() {
  std::lock_guard lock(mu_);
  loadState();
  return state_.Log;
}

// Disabled targets can be tested too. A test gets no retry and is logged under "Проверка".
qelm::Status Service::Test(const Context& ctx, const std::string& targetID) {
  auto c = config();
  if (!c) return Fail(c.error());
  auto t = std::find_if(c->Targets.begin(), c->Targets.end(), [&](const Target& x) { return x.ID == targetID; });
  if (t == c->Targets.end()) return Fail("получатель не найден");
  Post p{.Kind = "test", .Text = std::string(kTestText), .Link = channelLink(channelLogin(sources_))};
  auto st = sendOne(ctx, *t, p);
  record("Проверка", targetLabel(*t), st);
  return st;
}

qelm::Status Service::SendNow(const Context& ctx, const std::string& messageID) {
  auto c = config();
  if (!c) return Fail(c.error());
  auto m = std::find_if(c->Messages.begin(), c->Messages.end(), [&](const Message& x) { return x.ID == messageID; });
  if (m == c->Messages.end()) return Fail("сообщение не найдено");
  // Refuses before rendering when no enabled target matches, so the check costs nothing.
  if (selected(*c, *m).empty()) return Fail("нет включённых получателей для этого сообщения");
  auto [p, occurrence, note] = postNow(ctx, *c, *m);
  attachPicture(ctx, occurrence, *c, *m, p);
  std::vector<std::string> failed;
  for (const auto& e : deliver(ctx, *c, *m, p))
    if (!e.OK) failed.push_back(e.Target + ": " + e.Error);
  // Reports every failed target together as "target: error", joined with "; ".
  if (!failed.empty()) return Fail(fmt::format("{}", fmt::join(failed, "; ")));
  return {};
}

}  // namespace qelm::announce

namespace qelm::announce {

void Service::SetTwitch(std::shared_ptr<schedule::Twitch> twitch) {
  std::lock_guard lock(mu_);
  twitch_ = std::move(twitch);
}

// When a timer is set, scheduleSync uses it instead of starting its own threads.
void Service::SetTimer(TimerFn timer) {
  std::lock_guard lock(mu_);
  timer_ = std::move(timer);
}

std::pair<schedule::SyncState, qelm::Status> Service::SyncTwitch(const Context& ctx) {
  auto c = config();
  if (!c) return {{}, Fail(c.error())};
  std::shared_ptr<schedule::Twitch> tw;
  {
    std::lock_guard lock(mu_);
    tw = twitch_;
  }
  if (!tw) return {{}, Fail("расписание в Twitch недоступно")};
  // Syncs on a copy of the sync state, outside mu_ but under sendMu_, so it never overlaps a
  // delivery or another sync; the result is stored even when err reports a failure.
  std::lock_guard send(sendMu_);
  schedule::SyncState copy;
  {
    std::lock_guard lock(mu_);
    loadState();
    copy = state_.Twitch;
  }
  auto [result, err] = schedule::Sync(ctx, *tw, c->Schedule, std::move(copy), now());
  std::shared_ptr<core::EventSink> hub;
  {
    std::lock_guard lock(mu_);
    state_.Twitch = result;
    hub = hub_;
  }
  saveState();
  if (hub) hub->Broadcast("schedule:twitch", payload(ordered_json(result)));
  return {result, err};
}

// Debounces: each call disarms the pending sync, so a burst of saves runs one sync kSyncDebounce
// after the last. A weak_ptr keeps the pending timer from holding the Service alive, and nothing
// is scheduled after Close.
void Service::scheduleSync() {
  std::weak_ptr<Service> weak = weak_from_this();
  auto fire = [weak] {
    if (auto self = weak.lock()) (void)self->SyncTwitch(Context::Background().WithTimeout(kSyncLimit));
  };
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (disarm_) disarm_();
  if (timer_) {
    disarm_ = timer_(kSyncDebounce, fire);
    return;
  }
  // Threads of timers that ended are joined here, so they never pile up.
  std::erase_if(timerThreads_, [](const TimerThread& t) { return t.done->load(); });
  Context wait = Context::Background().WithCancel();
  disarm_ = [wait] { wait.Cancel(); };
  auto done = std::make_shared<std::atomic<bool>>(false);
  timerThreads_.push_back({done, core::StartThread([wait, fire, done] {
                             // A cancelled wait skips the sync; done is set either way so the
                             // thread can be reaped.
                             if (wait.SleepFor(kSyncDebounce)) fire();
                             done->store(true);
                           })});
}

// Timer threads are joined outside mu_, because the sync they may be running takes mu_.
void Service::Close() {
  std::vector<TimerThread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (disarm_) disarm_();
    disarm_ = nullptr;
    threads = std::move(timerThreads_);
  }
  threads.clear();  // joins: a sync under way ends first
}

schedule::SyncState Service::TwitchState() {
  std::lock_guard lock(mu_);
  loadState();
  return state_.Twitch;
}

Result<std::vector<std::string>> Service::SearchCategories(const Context& ctx, std::string_view text) {
  std::shared_ptr<schedule::Twitch> tw;
  {
    std::lock_guard lock(mu_);
    tw = twitch_;
  }
  std::vector<std::string> out;
  // Category search is optional; a Twitch client that lacks it, or no client at all, gives an
  // empty list rather than an error.
  auto* search = dynamic_cast<schedule::CategorySearch*>(tw.get());
  if (search == nullptr) return out;
  auto found = search->Categories(ctx, text);
  if (!found) return Fail(found.error());
  for (const auto& c : *found) {
    // Empty and repeated names are skipped; up to 10 names are kept in the order they arrived.
    if (c.Name.empty() || std::find(out.begin(), out.end(), c.Name) != out.end()) continue;
    out.push_back(c.Name);
    if (out.size() == 10) break;
  }
  return out;
}

}  // namespace qelm::announce
