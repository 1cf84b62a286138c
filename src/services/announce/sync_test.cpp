// The announcement service's side of the Twitch schedule sync: the debounce
// of saves, the state it keeps and broadcasts, and its timer at shut-down.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/platform.h"
#include "services/announce/service.h"
#include "testing/plugin_fakes.h"
#include "testing/support.h"

namespace qelm::announce {
namespace {

using namespace std::chrono_literals;

// Twitch's schedule in memory: what was made, and the answers to give.
class FakeTwitch : public schedule::Twitch, public schedule::CategorySearch {
 public:
  Result<std::string> Category(const Context&, const std::string&) override { return std::string("27471"); }
  Result<schedule::Segment> Create(const Context&, const schedule::SegmentInput& in) override {
    std::lock_guard lock(mu);
    ++creates;
    if (!createError.empty()) return Fail(createError);
    return schedule::Segment{.ID = "seg-" + std::to_string(creates), .StartTime = in.StartTime.At};
  }
  Status Delete(const Context&, const std::string&) override { return {}; }
  Result<std::vector<schedule::Segment>> List(const Context&, Time) override { return std::vector<schedule::Segment>{}; }
  Status Update(const Context&, const std::string&, const schedule::SegmentInput&) override { return {}; }
  Result<std::vector<schedule::Category>> Categories(const Context&, std::string_view) override {
    std::vector<schedule::Category> out;
    for (int i = 0; i < 12; ++i) out.push_back({std::to_string(i), i == 1 ? "Minecraft" : "Game " + std::to_string(i)});
    out.insert(out.begin() + 2, {"x", "Minecraft"});
    out.insert(out.begin(), {"y", ""});
    return out;
  }
  int Creates() {
    std::lock_guard lock(mu);
    return creates;
  }
  std::mutex mu;
  int creates = 0;
  std::string createError;
};

// Timers on the test's clock: armed with a due time, fired when the test
// moves the clock past it.
class FakeTimers {
 public:
  Service::TimerFn Fn() {
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      std::lock_guard lock(mu);
      auto t = std::make_shared<Armed>(Armed{now + d, std::move(fn)});
      armed.push_back(t);
      return std::function<void()>([t] { t->disarmed = true; });
    };
  }
  // Moves the clock and runs what fell due.
  void Advance(std::chrono::milliseconds d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu);
      now += d;
      for (auto& t : armed)
        if (!t->disarmed && !t->fired && t->at <= now) {
          t->fired = true;
          due.push_back(t->fn);
        }
    }
    for (auto& fn : due) fn();
  }
  int Live() {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& t : armed) n += !t->disarmed && !t->fired;
    return n;
  }
  struct Armed {
    std::chrono::milliseconds at;
    std::function<void()> fn;
    bool disarmed = false, fired = false;
  };
  std::mutex mu;
  std::chrono::milliseconds now{0};
  std::vector<std::shared_ptr<Armed>> armed;
};

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = DefaultConfig();
    cfg_.TwitchSync = true;
    cfg_.Schedule.TimeZone = "Europe/Moscow";
    cfg_.Schedule.Slots = {{.ID = "s1", .Enabled = true, .Title = "Вечер", .Weekdays = {7}, .Start = "19:00",
                            .DurationMin = 180}};
    svc_ = Service::New((dir_ / "announce.json"), (dir_ / "announce-state.json"), {});
    svc_->SetHub(events_);
    svc_->SetTwitch(twitch_);
  }
  FileConfig Retitled(const std::string& title) {
    FileConfig c = cfg_;
    c.Schedule.Slots[0].Title = title;
    return c;
  }

  qelm::testing::TempDir dir_;
  FileConfig cfg_;
  std::shared_ptr<FakeTwitch> twitch_ = std::make_shared<FakeTwitch>();
  std::shared_ptr<qelm::testing::EventRecorder> events_ = std::make_shared<qelm::testing::EventRecorder>();
  std::shared_ptr<Service> svc_;
};

TEST_F(SyncTest, SavesWithinFourSecondsCauseOneSyncFourSecondsAfterTheLast) {
  FakeTimers timers;
  svc_->SetTimer(timers.Fn());
  ASSERT_TRUE(svc_->SaveConfig(Retitled("Первый")));
  timers.Advance(1500ms);
  ASSERT_TRUE(svc_->SaveConfig(Retitled("Второй")));
  timers.Advance(1500ms);
  ASSERT_TRUE(svc_->SaveConfig(Retitled("Третий")));
  EXPECT_EQ(timers.Live(), 1);
  timers.Advance(3999ms);
  EXPECT_EQ(twitch_->Creates(), 0);
  timers.Advance(1ms);
  EXPECT_EQ(twitch_->Creates(), 1);
  // A save that keeps the plan asks for nothing.
  ASSERT_TRUE(svc_->SaveConfig(Retitled("Третий")));
  EXPECT_EQ(timers.Live(), 0);

  // The state was stored, written and broadcast.
  auto broadcast = events_->Of("schedule:twitch");
  ASSERT_EQ(broadcast.size(), 1u);
  EXPECT_EQ(broadcast[0]["segments"]["s1/7"]["id"], "seg-1");
  auto file = json::parse(platform::ReadFile((dir_ / "announce-state.json")).value());
  EXPECT_EQ(file["twitch"]["segments"]["s1/7"]["id"], "seg-1");
  EXPECT_EQ(svc_->TwitchState().Segments.at("s1/7").ID, "seg-1");
}

TEST_F(SyncTest, AFailedSyncIsKeptAndBroadcastToo) {
  ASSERT_TRUE(svc_->SaveConfig(cfg_));
  svc_->Close();  // the save's own timer is not wanted here
  twitch_->createError = "Twitch: Not allowed";
  auto [state, err] = svc_->SyncTwitch(Context::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "Twitch: Not allowed");
  EXPECT_EQ(state.LastError, "Twitch: Not allowed");
  ASSERT_EQ(events_->Of("schedule:twitch").size(), 1u);
  EXPECT_EQ(events_->Of("schedule:twitch")[0]["lastError"], "Twitch: Not allowed");

  auto bare = Service::New((dir_ / "other.json"), (dir_ / "other-state.json"), {});
  auto [none, missing] = bare->SyncTwitch(Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "расписание в Twitch недоступно");
}

TEST_F(SyncTest, CategorySuggestionsAreTenDistinctNames) {
  auto names = svc_->SearchCategories(Context::Background(), "Mine");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 10u);
  EXPECT_EQ((*names)[0], "Game 0");
  EXPECT_EQ((*names)[1], "Minecraft");
  EXPECT_EQ(std::count(names->begin(), names->end(), "Minecraft"), 1);
}

// A sync armed by a save must not run once the program is shutting down:
// Close disarms it and returns at once, the wait never having run out.
TEST_F(SyncTest, CloseDisarmsAPendingSync) {
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc_->SaveConfig(cfg_));  // the real timer: 4 s
  svc_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSyncDebounce);
  EXPECT_EQ(twitch_->Creates(), 0);
  // Nothing is armed after Close either.
  FakeTimers timers;
  svc_->SetTimer(timers.Fn());
  ASSERT_TRUE(svc_->SaveConfig(Retitled("после")));
  EXPECT_EQ(timers.Live(), 0);
}

}  // namespace
}  // namespace qelm::announce
