// The background loop of a run: due subjects evaluated every 1.5 s, new
// gacha pulls fed every 3 s, and every 30 s (and once at start) the
// stream-wide records: the viewer peak, the chatters and messages of the
// open stream, the top chatters of a stream that ended, reached goals.
#include <algorithm>

#include "core/text.h"
#include "services/achievements/service.h"
#include "services/common/weakly.h"
#include "storage/db.h"

namespace qelm::achievements {

using namespace std::chrono_literals;

namespace {

// The subject key the stream-wide counters are stored under; every slow tick and every gacha poll
// with new rows marks it dirty.
constexpr std::string_view kStreamer = "#streamer";
// Holds the goal target already counted, so a reached goal adds to s_goals once, until the goal
// falls below its target again.
constexpr std::string_view kGoalTarget = "_goal_target";
constexpr auto kFastTick = 1500ms;
// The slow ticker's 30 s in fast ticks.
constexpr int64_t kSlowEvery = 20;
// At most this many pulls are read per poll; a longer backlog is read by later polls, since the
// cursor moves to the last row read.
constexpr int kGachaRows = 500;

}  // namespace

void Service::startLoop() {
  // weak_from_this yields an empty pointer unless the Service is owned by a shared_ptr.
  std::weak_ptr<Service> weak = weak_from_this();
  tasks_.Spawn(plugin::Weakly(weak, &Service::loop));
}

void Service::loop(const Context& ctx) {
  // An injected wait replaces the context's sleep; when either returns false, the loop ends.
  auto wait = opts_.tickWait ? opts_.tickWait : [](const Context& c, std::chrono::milliseconds d) {
    return c.SleepFor(d);
  };
  // The slow tick runs once before the first wait, so stream records and the goal are checked at
  // start.
  tick();
  // n counts fast ticks of 1.5 s. Even ticks poll gacha, which is every 3 s, and every tick
  // flushes. Every 20th tick also runs the slow tick; for example, n = 20 polls, flushes and then
  // ticks.
  for (int64_t n = 1; wait(ctx, kFastTick) && !ctx.Done(); ++n) {
    if (n % 2 == 0) pollGacha();
    flush();
    if (n % kSlowEvery == 0) tick();
  }
}

void Service::flush() {
  const Time t = now();
  std::vector<std::string> subjects;
  {
    std::lock_guard lock(mu_);
    // While a recount runs, nothing leaves dirty_, so due subjects wait for a later flush.
    if (recounting_) return;
    for (auto it = dirty_.begin(); it != dirty_.end();) {
      if (it->second <= t) {
        subjects.push_back(it->first);
        it = dirty_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (subjects.empty()) return;
  // One evaluation context serves every subject of this flush. A failure is passed to setError and
  // does not stop the rest.
  EvalContext ec = newEvalContext();
  for (const auto& s : subjects)
    if (auto n = evaluate(ec, s, false); !n) setError(n.error().Message());
}

void Service::pollGacha() {
  auto db = src_.DB;
  if (!db) return;
  int64_t cursor = 0;
  {
    std::lock_guard lock(mu_);
    cursor = lastGacha_;
  }
  auto rows = db->GachaHistoryAfter(cursor, kGachaRows);
  if (!rows || rows->empty()) return;
  for (const auto& r : *rows) {
    cursor = r.ID;
    // A row with a blank user id is skipped but still moves the cursor, so it is not read again.
    if (TrimUnicodeSpace(r.UserID).empty()) continue;
    if (auto subject = db->TouchAchViewer(r.UserID, "", r.User, r.CreatedAt, maxMetrics)) markDirty(*subject, 0ms);
  }
  {
    std::lock_guard lock(mu_);
    lastGacha_ = cursor;
  }
  markDirty(std::string(kStreamer), 0ms);
}

void Service::tick() {
  int64_t tracked = 0;
  {
    std::lock_guard lock(mu_);
    stream_.checked = Time{};
    tracked = stream_.tracked;
  }
  auto [id, open] = currentStream();
  // A tracked stream that has closed, or that another id has replaced, gets its final records,
  // including the top chatters.
  if (tracked != 0 && (!open || id != tracked)) closeStream(tracked);
  {
    std::lock_guard lock(mu_);
    stream_.tracked = open ? id : 0;
  }
  auto db = src_.DB;
  if (open && db) {
    if (bus_) {
      auto state = bus_->Stream();
      if (state.Live && state.Viewers > 0)
        (void)db->RaiseAchCounter(kStreamer, "s_viewers", static_cast<double>(state.Viewers));
    }
    if (auto row = db->Stream(id)) streamRecords(false, *row);
  }
  checkGoal();
  markDirty(std::string(kStreamer), 0ms);
}

void Service::closeStream(int64_t id) {
  if (!src_.DB) return;
  if (auto row = src_.DB->Stream(id)) streamRecords(true, *row);
}

void Service::streamRecords(bool final, const storage::StreamRow& stream) {
  auto db = src_.DB;
  if (!db) return;
  const Time end = stream.Open() ? now() : stream.EndedAt;
  auto rows = db->ChatActivityBetween(stream.StartedAt, end + 1s);
  if (!rows) return;
  double chatters = 0, messages = 0;
  int64_t best = 0;
  std::vector<const storage::ChatterActivity*> leaders;
  for (const auto& r : *rows) {
    if (skipChatter("", r.User, false)) continue;
    ++chatters;
    messages += static_cast<double>(r.Messages);
    // Ties at the highest count all become leaders, and a zero count never leads; counts 5, 7, 7
    // give two leaders with 7.
    if (r.Messages > best) {
      best = r.Messages;
      leaders = {&r};
    } else if (r.Messages == best && best > 0) {
      leaders.push_back(&r);
    }
  }
  (void)db->RaiseAchCounter(kStreamer, "s_chatters", chatters);
  (void)db->RaiseAchCounter(kStreamer, "s_messages", messages);
  if (!final || leaders.empty()) return;
  // The stream's "top" mark keeps a repeated close from granting the top chatters twice.
  if (auto has = db->HasAchMark(stream.ID, "top"); has && *has) return;
  for (const auto* r : leaders) {
    auto subject = db->TouchAchViewer(r->UserID, "", r->User, now(), maxMetrics);
    if (!subject) continue;
    (void)db->AddAchMark(*subject, stream.ID, "top");
    markDirty(*subject, 0ms);
  }
}

void Service::checkGoal() {
  auto db = src_.DB;
  if (!src_.Goal || !db) return;
  auto g = src_.Goal();
  if (!g.OK || g.Target <= 0) return;
  auto stored = db->AchCounters(kStreamer);
  if (!stored) return;
  auto it = stored->find(std::string(kGoalTarget));
  const double counted = it == stored->end() ? 0 : it->second;
  // For example, with target 100 and current 100 while 0 is stored, s_goals rises by 1 and 100 is
  // stored. The same numbers next tick do nothing. If current falls to 80, the stored value resets
  // to 0, so reaching 100 again counts anew.
  if (g.Current >= g.Target && counted != g.Target) {
    (void)db->AddAchCounter(kStreamer, "s_goals", 1);
    (void)db->SetAchCounter(kStreamer, kGoalTarget, g.Target);
  } else if (g.Current < g.Target && counted == g.Target) {
    (void)db->SetAchCounter(kStreamer, kGoalTarget, 0);
  }
}

}  // namespace qelm::achievements
