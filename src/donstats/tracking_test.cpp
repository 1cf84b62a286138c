/*
 * Tests the stream tracker: how live state read from a fake source opens, refreshes, reopens and
 * closes stream rows, how manual starts and ends interact with it, and the time ranges derived
 * from rows. SetUp starts the tracker thread and stops it at once, so each test drives ticks
 * itself through TrackOnce. A shared clock is moved by at(), and every broadcast name is collected
 * for take(). Cases that loop build a fresh database and Service per iteration so rows from one
 * iteration never affect the next.
 */
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "donstats/service.h"
#include "storage/db.h"
#include "testing/support.h"

namespace qelm::donstats {
namespace {

using namespace std::chrono_literals;

// A live source whose state the tests set directly. It reports unknown until the first Set, and
// every accessor locks because tracker and test threads read it concurrently.
class FakeLive : public LiveSource {
 public:
  bool LiveKnown() const override {
    std::lock_guard lock(mu_);
    return known_;
  }
  LiveState Stream() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  void Set(bool live, std::string uptime = "", std::string title = "", Time started = Time{}) {
    std::lock_guard lock(mu_);
    known_ = true;
    // The braces follow LiveState's member order: live flag, title, start time, uptime.
    state_ = {live, std::move(title), started, std::move(uptime)};
  }
  // Not polled yet: a tracker that ticks at its start leaves the database
  // alone (a case may not find the state its predecessor left).
  void Forget() {
    std::lock_guard lock(mu_);
    known_ = false;
  }

 private:
  mutable std::mutex mu_;
  bool known_ = false;
  LiveState state_;
};

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::Open(dir_ / "app.db");
    ASSERT_TRUE(db);
    db_ = *db;
    // The database reads the same clock, so stored timestamps such as last-seen follow at().
    db_->SetClock([this] { return clock(); });
    svc_ = std::make_shared<Service>(
        db_,
        [this](std::string_view name, const json&) {
          std::lock_guard lock(mu_);
          events_.emplace_back(name);
        },
        dir_ / "donate-stats.json", nullptr, [this] { return clock(); });
    live_ = std::make_shared<FakeLive>();
    // Stopping right away leaves live_ installed as the source but with no thread, so hand-driven
    // TrackOnce calls still read it.
    svc_->StartTracking(live_);
    svc_->StopTracking();  // ticks by hand below
  }
  Time clock() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void at(const char* rfc3339) {
    std::lock_guard lock(mu_);
    now_ = ParseRFC3339(rfc3339).value();
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  std::vector<storage::StreamRow> streams() { return svc_->Streams(0).value(); }
  static std::string T(Time t) { return FormatJSONTime(t); }

  qelm::testing::TempDir dir_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<FakeLive> live_;
  std::mutex mu_;
  Time now_ = ParseRFC3339("2025-03-12T20:00:00Z").value();
  std::vector<std::string> events_;
  // The two events every stream change produces, in order.
  const std::vector<std::string> kChanged{"donstats:stream", "donate:stats"};
};

TEST_F(TrackerTest, NothingUntilTheBusHasPolled) {
  svc_->StartTracking(live_);
  svc_->StopTracking();
  // The source has never been polled, so a tick creates no rows and sends no events.
  svc_->TrackOnce();
  EXPECT_TRUE(streams().empty());
  EXPECT_TRUE(take().empty());
}

TEST_F(TrackerTest, UptimeGivesTheStart) {
  // Each uptime is measured back from the 20:00 clock: "2ч 5м" gives 17:55, "45м" gives 19:15 and
  // "1ч" gives 19:00. An empty or digit-free uptime falls back to now.
  struct Case {
    const char* uptime;
    const char* want;
  } cases[] = {
      {"2ч 5м", "2025-03-12T17:55:00Z"}, {"45м", "2025-03-12T19:15:00Z"}, {"1ч", "2025-03-12T19:00:00Z"},
      {"", "2025-03-12T20:00:00Z"},      {"скоро", "2025-03-12T20:00:00Z"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto fresh = storage::DB::Open(dir_ / ("up" + std::to_string(n++) + ".db")).value();
    std::vector<std::string> events;
    Service s(fresh, [&](std::string_view e, const json&) { events.emplace_back(e); }, dir_ / "donate-stats.json",
              nullptr, [this] { return clock(); });
    live_->Forget();
    s.StartTracking(live_);
    s.StopTracking();
    live_->Set(true, c.uptime, "Title");
    s.TrackOnce();
    auto last = s.CurrentStream();
    ASSERT_TRUE(last.second) << c.uptime;
    EXPECT_EQ(T(last.first.StartedAt), c.want) << c.uptime;
    EXPECT_EQ(last.first.Source, "twitch");
    EXPECT_EQ(last.first.Title, "Title");
    EXPECT_EQ(events, kChanged);
  }
}

TEST_F(TrackerTest, OpenRowIsRefreshedWithoutEvents) {
  live_->Set(true, "", "First", ParseRFC3339("2025-03-12T19:00:00Z").value());
  svc_->TrackOnce();
  take();
  at("2025-03-12T20:00:30Z");
  live_->Set(true, "", "");  // an empty title keeps the stored one
  svc_->TrackOnce();
  // Refreshing an open row sends no events: last-seen moves to 20:00:30 while the 19:00 start
  // stays.
  EXPECT_TRUE(take().empty());
  auto row = streams().front();
  EXPECT_EQ(row.Title, "First");
  EXPECT_EQ(T(row.LastSeenAt), "2025-03-12T20:00:30Z");
  EXPECT_EQ(T(row.StartedAt), "2025-03-12T19:00:00Z");
  EXPECT_EQ(streams().size(), 1u);
}

TEST_F(TrackerTest, GapDecidesReopenOrNewRow) {
  // Each row ends at 19:00 and the stream returns gap minutes later. Gaps of 20 and 30 reopen the
  // single row with its 18:00 start kept. A gap of 31 exceeds the merge gap and adds a second row,
  // listed first.
  for (int gap : {20, 30, 31}) {
    auto fresh = storage::DB::Open(dir_ / ("gap" + std::to_string(gap) + ".db")).value();
    fresh->SetClock([this] { return clock(); });
    Service s(fresh, {}, dir_ / "donate-stats.json", nullptr, [this] { return clock(); });
    live_->Forget();
    s.StartTracking(live_);
    s.StopTracking();
    at("2025-03-12T18:00:00Z");
    live_->Set(true, "", "", ParseRFC3339("2025-03-12T18:00:00Z").value());
    s.TrackOnce();
    at("2025-03-12T19:00:00Z");
    s.TrackOnce();  // last seen at 19:00
    live_->Set(false);
    s.TrackOnce();  // ends at 19:00
    Time back = ParseRFC3339("2025-03-12T19:00:00Z").value() + std::chrono::minutes(gap);
    live_->Set(true, "", "", back);
    s.TrackOnce();
    auto rows = s.Streams(0).value();
    if (gap <= 30) {
      ASSERT_EQ(rows.size(), 1u) << gap;
      EXPECT_TRUE(rows[0].Open());
      EXPECT_EQ(T(rows[0].StartedAt), "2025-03-12T18:00:00Z");
    } else {
      ASSERT_EQ(rows.size(), 2u) << gap;
      EXPECT_TRUE(rows[0].Open());
      EXPECT_FALSE(rows[1].Open());
    }
  }
}

TEST_F(TrackerTest, OfflineClosesAtNowOrWhenLastSeen) {
  live_->Set(true, "", "", ParseRFC3339("2025-03-12T19:00:00Z").value());
  svc_->TrackOnce();
  at("2025-03-12T20:00:50Z");  // within a minute of the last sighting
  live_->Set(false);
  svc_->TrackOnce();
  EXPECT_EQ(T(streams().front().EndedAt), "2025-03-12T20:00:50Z");
  take();

  at("2025-03-12T22:00:00Z");
  live_->Set(true, "", "", ParseRFC3339("2025-03-12T22:00:00Z").value());
  svc_->TrackOnce();
  at("2025-03-12T22:10:00Z");  // the program was closed during the stream
  live_->Set(false);
  svc_->TrackOnce();
  // Ten minutes without a sighting exceeds the 60-second limit, so the end is pulled back to the
  // 22:00 last-seen time.
  auto row = streams().front();
  EXPECT_EQ(T(row.EndedAt), "2025-03-12T22:00:00Z");
  EXPECT_EQ(T(row.LastSeenAt), "2025-03-12T22:00:00Z");
  // After the earlier take(), the new row and its close each add one stream event pair.
  EXPECT_EQ(take(), (std::vector<std::string>{"donstats:stream", "donate:stats", "donstats:stream", "donate:stats"}));
}

TEST_F(TrackerTest, ManualRows) {
  auto [row, st] = svc_->StartManualStream();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(row.Source, "manual");
  EXPECT_EQ(take(), kChanged);
  // A second manual start fails and hands back the row that is already open.
  auto [open, again] = svc_->StartManualStream();
  EXPECT_EQ(again.error().Message(), "стрим уже идёт");
  EXPECT_EQ(open.ID, row.ID);
  // The tracker never closes a manual row, and refreshes it while live.
  live_->Set(false);
  svc_->TrackOnce();
  EXPECT_TRUE(streams().front().Open());
  at("2025-03-12T20:05:00Z");
  // The live tick only touches the open manual row: it keeps its source and start but takes the
  // live title.
  live_->Set(true, "1ч", "Live title");
  svc_->TrackOnce();
  auto now = streams().front();
  EXPECT_EQ(now.Source, "manual");
  EXPECT_EQ(now.Title, "Live title");
  EXPECT_EQ(T(now.LastSeenAt), "2025-03-12T20:05:00Z");
  EXPECT_TRUE(take().empty());
  ASSERT_TRUE(svc_->EndCurrentStream());
  // Ending twice fails the second time because no row is open any more.
  EXPECT_EQ(svc_->EndCurrentStream().error().Message(), "сейчас стрим не идёт");
  EXPECT_EQ(take(), kChanged);
}

TEST_F(TrackerTest, NoRowsAtAll) {
  // With an empty database, ending fails, the latest range has no row to use, an unknown id errors
  // and there is no current stream.
  EXPECT_EQ(svc_->EndCurrentStream().error().Message(), "сейчас стрим не идёт");
  EXPECT_EQ(svc_->StreamRangeByID(0).error().Message(), "стримов ещё не было");
  EXPECT_FALSE(svc_->StreamRangeByID(42));
  EXPECT_FALSE(svc_->CurrentStream().second);
}

TEST_F(TrackerTest, RangeOfAnOpenStreamEndsAfterNow) {
  auto [row, st] = svc_->StartManualStream();
  ASSERT_TRUE(st);
  at("2025-03-12T21:00:00Z");
  auto r = svc_->StreamRangeByID(row.ID).value();
  // The manual row started at 20:00 and the clock is now 21:00. The range opens 15 minutes before
  // the start and closes 30 minutes and one second after now, because the stream has not ended.
  EXPECT_EQ(T(r.first.From), "2025-03-12T19:45:00Z");
  EXPECT_EQ(T(r.first.To), "2025-03-12T21:30:01Z");
  EXPECT_EQ(svc_->StreamRangeByID(0)->second.ID, row.ID);
}

// A broadcast said to have begun before a closed manual row started would
// otherwise never become the last row, and every tick would open another.
TEST_F(TrackerTest, LiveStartBeforeAManualRowMakesOneRow) {
  at("2025-03-12T19:30:00Z");
  ASSERT_TRUE(svc_->StartManualStream().second);
  at("2025-03-12T19:40:00Z");
  ASSERT_TRUE(svc_->EndCurrentStream());
  at("2025-03-12T20:00:00Z");
  live_->Set(true, "2ч", "");  // began at 18:00, before the manual row
  // The live start of 18:00 is clamped to the manual row's 19:40 end, and a manual row is never
  // merged. After the first tick opens that row, later ticks only touch it, so exactly two rows
  // exist.
  for (int i = 0; i < 10; ++i) {
    svc_->TrackOnce();
    at(i % 2 ? "2025-03-12T20:01:00Z" : "2025-03-12T20:00:30Z");
  }
  auto rows = streams();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Source, "twitch");
  EXPECT_TRUE(rows[0].Open());
  EXPECT_EQ(T(rows[0].StartedAt), "2025-03-12T19:40:00Z");
}

// Ticks and manual operations from many threads never act on one row at once:
// at most one row is open at any time.
TEST_F(TrackerTest, TicksAndManualOperationsAreSerialised) {
  // Thread 0 ticks while offline, thread 1 starts manual rows, thread 2 ends them, and thread 3
  // flips the live flag before each tick, 25 rounds each.
  live_->Set(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (t == 0) {
          svc_->TrackOnce();
        } else if (t == 1) {
          (void)svc_->StartManualStream();
        } else if (t == 2) {
          (void)svc_->EndCurrentStream();
        } else {
          live_->Set(i % 2 == 0);
          svc_->TrackOnce();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  int open = 0;
  for (const auto& r : streams()) open += r.Open();
  EXPECT_LE(open, 1);
}

TEST_F(TrackerTest, TrackerTaskTicksUntilStopped) {
  // A 20 ms interval lets the thread open the row quickly.
  svc_->SetTrackInterval(20ms);
  live_->Set(true, "", "", ParseRFC3339("2025-03-12T19:00:00Z").value());
  svc_->StartTracking(live_);
  ASSERT_TRUE(qelm::testing::Eventually([&] { return svc_->CurrentStream().second; }));
  svc_->StopTracking();
  live_->Set(false);
  // 60 ms spans three intervals, so a tracker still running would have seen the offline state and
  // closed the row.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(svc_->CurrentStream().second);  // no tick after the stop
}

}  // namespace
}  // namespace qelm::donstats
