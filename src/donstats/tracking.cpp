// Stream rows: opened, kept alive, reopened and closed by a tracker that
// reads the chat bus's polled live state, or by hand from the front end.
#include <charconv>

#include <re2/re2.h>

#include "core/task_group.h"
#include "donstats/service.h"
#include "storage/db.h"
#include "storage/donations_store.h"

namespace qelm::donstats {

namespace {
// If a stream goes offline and its row was last seen longer ago than this, the row is ended at the
// last sighting rather than at now.
constexpr auto kStaleLastSeen = std::chrono::seconds(60);
constexpr std::string_view kStreamRunning = "стрим уже идёт";
constexpr std::string_view kNoStream = "сейчас стрим не идёт";
constexpr std::string_view kNoStreamsYet = "стримов ещё не было";

// Parses leading decimal digits. An empty or non-numeric string leaves v at 0, so a missing hours
// or minutes group subtracts nothing.
int64_t number(std::string_view digits) {
  int64_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}
}  // namespace

// Sends the stream event first, then changed(); the tests see "donstats:stream" followed by
// "donate:stats".
void Service::streamChanged() {
  broadcast("donstats:stream", json{{"changed", true}});
  changed();
}

void Service::SetTrackInterval(std::chrono::milliseconds every) {
  std::lock_guard lock(mu_);
  trackEvery_ = every;
}

void Service::StartTracking(std::shared_ptr<LiveSource> source) {
  // Any previous tracker is stopped first, so at most one tracker thread runs per Service.
  StopTracking();
  std::lock_guard lock(mu_);
  live_ = std::move(source);
  tracker_ = std::make_unique<std::jthread>(core::StartThread([this](std::stop_token stop) { trackLoop(stop); }));
}

// The thread is taken out under mu_ but joined only after the lock is released. trackLoop locks
// mu_ to read the interval, so joining while holding the lock could deadlock.
void Service::StopTracking() {
  std::unique_ptr<std::jthread> t;
  {
    std::lock_guard lock(mu_);
    t = std::move(tracker_);
  }
  if (t) {
    t->request_stop();
    t->join();
  }
}

void Service::trackLoop(std::stop_token stop) {
  // m and cv exist only to wait. The predicate never holds, so wait_for returns either after the
  // interval or as soon as a stop is requested.
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    TrackOnce();
    std::chrono::milliseconds every;
    {
      std::lock_guard lock(mu_);
      every = trackEvery_;
    }
    // A tick that ran long simply delays the next one; ticks never overlap.
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, every, [] { return false; });
  }
}

void Service::TrackOnce() {
  std::shared_ptr<LiveSource> src;
  {
    std::lock_guard lock(mu_);
    src = live_;
  }
  // Until the bus has polled at least once the live state is unknown, and the tick leaves the
  // database alone.
  if (!src || !src->LiveKnown()) return;
  applyLive(src->Stream());
}

// A nonzero StartedAt wins. Otherwise the hours and minutes parsed from the uptime text are
// subtracted from t: "2ч 5м" at 20:00 gives 17:55. With no match, or a match where neither group
// is present, the result is t itself.
Time Service::liveStart(const LiveState& st, Time t) const {
  if (!IsZero(st.StartedAt)) return st.StartedAt;
  std::string h, m;
  if (!re2::RE2::PartialMatch(st.Uptime, patterns::Uptime(), &h, &m) || (h.empty() && m.empty())) return t;
  return t - std::chrono::hours(number(h)) - std::chrono::minutes(number(m));
}

// Holds streamMu_ for the whole read-then-write, so a manual start or end
// never acts on a row this tick is changing.
void Service::applyLive(const LiveState& st) {
  if (!db_) return;
  std::lock_guard streams(streamMu_);
  Time t = now();
  auto lastRes = db_->LastStream();
  if (!lastRes) return;
  const std::optional<storage::StreamRow>& last = *lastRes;
  donstats::Config cfg = config();
  if (st.Live) {
    // An open row of either source is only touched: last-seen moves to t and the title may change.
    // No event is sent.
    if (last && last->Open()) {
      (void)db_->TouchStream(last->ID, t, st.Title);
      return;
    }
    Time start = liveStart(st, t);
    // A closed twitch row is reopened when the new start is within MergeGapMin of its end. The
    // tests see a 30-minute gap reopen the row and a 31-minute gap start a new one.
    if (last && last->Source == "twitch" && !IsZero(last->EndedAt) &&
        start - last->EndedAt <= std::chrono::minutes(cfg.Stream.MergeGapMin)) {
      if (!db_->ReopenStream(last->ID)) return;
      (void)db_->TouchStream(last->ID, t, st.Title);
      streamChanged();
      return;
    }
    // A new row must become the last one (latest start), or every later
    // tick would find the older row and open yet another: it starts no
    // earlier than the last row ended.
    if (last && start < last->EndedAt) start = last->EndedAt;
    if (!db_->StartStream(start, "twitch", st.Title)) return;
    streamChanged();
    return;
  }
  // Offline state closes only an open twitch row; manual rows stay open until ended by hand.
  if (!last || !last->Open() || last->Source != "twitch") return;
  Time end = t;
  // For example, a row last seen at 22:00 and reported offline at 22:10 ends at 22:00.
  if (!IsZero(last->LastSeenAt) && t - last->LastSeenAt > kStaleLastSeen) end = last->LastSeenAt;
  if (!db_->EndStream(last->ID, end)) return;
  streamChanged();
}

std::pair<storage::StreamRow, Status> Service::StartManualStream() {
  if (!db_) return {{}, Fail("database is closed")};
  std::unique_lock streams(streamMu_);
  auto last = db_->LastStream();
  if (!last) return {{}, std::unexpected(last.error())};
  // When a stream is already running, the open row is returned together with the error.
  if (*last && (*last)->Open()) return {**last, Fail(std::string(kStreamRunning))};
  Time start = now();
  if (*last && start < (*last)->EndedAt) start = (*last)->EndedAt;
  auto row = db_->StartStream(start, "manual", "");
  if (!row) return {{}, std::unexpected(row.error())};
  // streamMu_ is released before broadcasting, so event callbacks run outside the stream lock.
  streams.unlock();
  streamChanged();
  return {*row, {}};
}

Status Service::EndCurrentStream() {
  if (!db_) return Fail("database is closed");
  std::unique_lock streams(streamMu_);
  auto last = db_->LastStream();
  if (!last) return std::unexpected(last.error());
  if (!*last || !(*last)->Open()) return Fail(std::string(kNoStream));
  if (auto st = db_->EndStream((*last)->ID, now()); !st) return st;
  streams.unlock();
  streamChanged();
  return {};
}

Result<std::vector<storage::StreamRow>> Service::Streams(int limit) {
  if (!db_) return Fail("database is closed");
  // A zero or negative limit lists up to 50 rows.
  return db_->ListStreams(limit <= 0 ? 50 : limit);
}

std::pair<storage::StreamRow, bool> Service::CurrentStream() {
  // Any database error reads the same as having no current stream.
  if (!db_) return {{}, false};
  auto last = db_->LastStream();
  if (!last || !*last || !(*last)->Open()) return {{}, false};
  return {**last, true};
}

Result<std::pair<donstats::Range, storage::StreamRow>> Service::StreamRangeByID(int64_t id) {
  if (!db_) return Fail("database is closed");
  storage::StreamRow row;
  // A positive id selects that row. Zero or negative means the latest row, which fails with the
  // no-streams message when the table is empty.
  if (id > 0) {
    auto r = db_->Stream(id);
    if (!r) return std::unexpected(r.error());
    row = *r;
  } else {
    auto last = db_->LastStream();
    if (!last) return std::unexpected(last.error());
    if (!*last) return Fail(std::string(kNoStreamsYet));
    row = **last;
  }
  return std::pair{StreamRange(config().Stream, now(), row), row};
}

}  // namespace qelm::donstats
