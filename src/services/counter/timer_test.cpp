// Timer counters on the injected clock: the four modes' values, start,
// pause and reset, changes that keep the part of a second, what a failed
// write leaves, the page's view, durations and the chat formats.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/counter/test_support.h"

namespace qelm::counter {
namespace {

using namespace std::chrono_literals;

// Negative seconds show as zero in every format. "hms" lets hours pass 24 (100000 s is 27:46:40)
// and "ms" lets minutes pass 60 (1666:40). "words" drops the seconds once there are hours (3723 s
// is "1 ч 2 мин"). An unknown format name falls back to "hms", as the fourth check shows.
TEST(CounterTimerFormat, SecondsInTheThreeFormats) {
  struct Case {
    int64_t s;
    std::string hms, ms, words;
  } cases[] = {
      {-5, "00:00:00", "00:00", "0 с"},
      {45, "00:00:45", "00:45", "45 с"},
      {3600, "01:00:00", "60:00", "1 ч 0 мин"},
      {3723, "01:02:03", "62:03", "1 ч 2 мин"},
      {100000, "27:46:40", "1666:40", "27 ч 46 мин"},
      {150, "00:02:30", "02:30", "2 мин 30 с"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSeconds(c.s, "hms"), c.hms) << c.s;
    EXPECT_EQ(FormatSeconds(c.s, "ms"), c.ms) << c.s;
    EXPECT_EQ(FormatSeconds(c.s, "words"), c.words) << c.s;
    EXPECT_EQ(FormatSeconds(c.s, "other"), c.hms) << c.s;
  }
}

// A bare number counts as seconds, alone ("90") or after an hour unit ("1ч30" is 3630). Repeated
// units add ("1ч 2ч" is 10800), and case and outer spaces don't matter. Clock form, words, the
// unit "минут", a leading unit, a sign and any sum too large for int64 all give no value.
TEST(CounterTimerDuration, WhatCountsAsADuration) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"1ч 30м", 5400},  {"90", 90},       {"2m30s", 150},    {"1ч30", 3630},   {"5 мин", 300},
      {"45сек", 45},     {"1ч 2ч", 10800}, {" 1H ", 3600},    {"10:00", {}},    {"полчаса", {}},
      {"5 минут", {}},   {"", {}},         {"м5", {}},        {"-5", {}},
      // A number too long to count is no duration, not a wrapped one.
      {"99999999999999999999", {}},      {"9223372036854775807ч", {}},
      {"9223372036854775807 9223372036854775807", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
}

class CounterTimers : public test::Bench {
 protected:
  // One timer "t" of the mode beside the default counter.
  Service& WithTimer(const std::string& mode, int64_t startSec, std::string zero = "") {
    // The settings are written before Make so that the new service loads "t" with its zero text in
    // OnZero.Text.
    FileConfig cfg = DefaultConfig();
    Counter t = test::TimerCounter(mode, startSec);
    t.Timer.OnZero.Text = std::move(zero);
    cfg.Counters.push_back(t);
    WriteSettings(cfg);
    auto& svc = Make();
    // The stream start is read under mu_ on every call, so a test opens a stream just by assigning
    // stream_. The default Time{} leaves a stream timer stopped at 0.
    svc.SetStreamStart([this] {
      std::lock_guard lock(mu_);
      return stream_;
    });
    return svc;
  }
  // Gives the millisecond value of the view of "t" at the injected clock's current time.
  int64_t Ms() { return svc_->TimerView("t").value().Ms; }
  // Gives the injected clock in milliseconds since the epoch, the stamp each expected view
  // carries.
  int64_t NowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count(); }
  Time stream_{};
};

// Traced: 600 s started, two minutes later reads 480000 ms. Paused for a minute it stays at
// 480000, and thirty more running seconds give 450000. Values reports the same time in whole
// seconds, 480.
TEST_F(CounterTimers, ACountdownStartsPausesAndContinues) {
  auto& svc = WithTimer("countdown", 600);
  auto fresh = svc.TimerView("t").value();
  EXPECT_EQ(fresh, (TimerView{"countdown", false, 600000, NowMs(), "hms", ""}));
  ASSERT_TRUE(svc.ControlTimer("t", "start"));
  Advance(2min);
  EXPECT_EQ(Ms(), 480000);
  EXPECT_EQ(svc.Values().value().at("t"), 480);
  auto paused = svc.ControlTimer("t", "pause").value();
  EXPECT_FALSE(paused.Running);
  Advance(1min);
  EXPECT_EQ(Ms(), 480000);
  ASSERT_TRUE(svc.ControlTimer("t", "start"));
  Advance(30s);
  EXPECT_EQ(Ms(), 450000);
  // A start of a running timer changes nothing but still tells the pages.
  size_t before = rec_->Of("counter:update").size();
  ASSERT_TRUE(svc.ControlTimer("t", "start"));
  ASSERT_EQ(rec_->Of("counter:update").size(), before + 1);
  json last = rec_->Of("counter:update").back();
  EXPECT_EQ(last["value"], 450);
  EXPECT_EQ(last["delta"], 0);
  EXPECT_EQ(last["timer"]["ms"], 450000);
  EXPECT_EQ(last["timer"]["running"], true);
  // The state is in the values file, and no control is logged.
  json file = ValuesFile()["timers"]["t"];
  // While the timer runs, the file keeps baseMs from the last start, 480000, not the 450000 shown
  // now.
  EXPECT_EQ(file["running"], true);
  EXPECT_EQ(file["baseMs"], 480000);
  EXPECT_TRUE(svc.Log("t", 100).empty());
  // Reset: back to the start time, stopped.
  EXPECT_EQ(svc.ControlTimer("t", "reset").value(), (TimerView{"countdown", false, 600000, NowMs(), "hms", ""}));
}

// A stopwatch ignores the start time of 600 and counts up from 0, and reset brings it back to 0.
TEST_F(CounterTimers, TheModesAndWhatTheyRefuse) {
  auto& svc = WithTimer("stopwatch", 600);
  EXPECT_EQ(Ms(), 0);
  ASSERT_TRUE(svc.ControlTimer("t", "start"));
  Advance(90s);
  EXPECT_EQ(Ms(), 90000);
  EXPECT_EQ(svc.ControlTimer("t", "reset").value().Ms, 0);

  // "deaths" exists as the default counter but is no timer, so it gets the same not-found message
  // as an unknown id.
  struct Case {
    std::string id, action, want;
  } cases[] = {
      {"deaths", "start", "таймер \"deaths\" не найден"},
      {"nobody", "start", "таймер \"nobody\" не найден"},
      {"t", "jump", "неизвестное действие \"jump\""},
  };
  for (const auto& c : cases) {
    auto r = svc.ControlTimer(c.id, c.action);
    ASSERT_FALSE(r) << c.id << " " << c.action;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(svc.TimerView("deaths").error().Message(), "таймер \"deaths\" не найден");
}

// With no stream the view is stopped at 0; once stream_ lies 75 s back, it runs and shows 75000.
// Both start and Add are refused, and neither creates the values file.
TEST_F(CounterTimers, AStreamTimerFollowsTheOpenStream) {
  auto& svc = WithTimer("stream", 0);
  EXPECT_EQ(svc.TimerView("t").value(), (TimerView{"stream", false, 0, NowMs(), "hms", ""}));
  stream_ = now_ - 75s;
  auto v = svc.TimerView("t").value();
  EXPECT_TRUE(v.Running);
  EXPECT_EQ(v.Ms, 75000);
  EXPECT_EQ(svc.ControlTimer("t", "start").error().Message(), "«Таймер» идёт сам вместе со стримом");
  auto change = svc.Add("t", 10);
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().Message(), "«Таймер» показывает время стрима, его нельзя изменить");
  EXPECT_FALSE(platform::Exists(valuesPath_).value());
}

// Every case resets, runs 9.6 s of the 100 s and pauses at 90400 ms, leaving 400 ms beyond whole
// seconds. Adding 10 s gives 100400 and setting 3600 s gives 3600400, both keeping the 400. Taking
// 120 s stops at 0, fraction included, and +0 leaves 90400.
TEST_F(CounterTimers, ChangesKeepThePartOfASecond) {
  struct Case {
    std::string what;
    bool set;
    int64_t amount;
    int64_t wantMs;
  } cases[] = {
      {"+10", false, 10, 100400},
      {"-2м", false, -120, 0},
      {"=1ч", true, 3600, 3600400},
      {"+0", false, 0, 90400},
  };
  auto& svc = WithTimer("countdown", 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(svc.ControlTimer("t", "reset"));
    ASSERT_TRUE(svc.ControlTimer("t", "start"));
    Advance(9600ms);
    ASSERT_TRUE(svc.ControlTimer("t", "pause"));
    ASSERT_EQ(Ms(), 90400);
    auto before = rec_->Of("counter:update").size();
    auto logged = svc.Log("t", 300).size();
    auto r = c.set ? svc.Set("t", c.amount) : svc.Add("t", c.amount);
    ASSERT_TRUE(r) << r.error().Message();
    // The result is in whole seconds, and the sent delta below is counted against the 90 s shown
    // before the change.
    EXPECT_EQ(*r, c.wantMs / 1000);
    EXPECT_EQ(Ms(), c.wantMs);
    // Paused it stays paused; every change is written and sent.
    EXPECT_FALSE(svc.TimerView("t").value().Running);
    EXPECT_EQ(ValuesFile()["timers"]["t"]["baseMs"], c.wantMs);
    ASSERT_EQ(rec_->Of("counter:update").size(), before + 1);
    json u = rec_->Of("counter:update").back();
    EXPECT_EQ(u["delta"], c.wantMs / 1000 - 90);
    EXPECT_EQ(u["timer"]["ms"], c.wantMs);
    // Only a change that moved the value is logged.
    EXPECT_EQ(svc.Log("t", 300).size(), logged + (c.amount == 0 ? 0u : 1u));
  }
}

// Sixty seconds into a 600 s countdown, a pause and an Add of 300 both fail to write. The timer
// still runs and reads 540000, as if neither call was made.
TEST_F(CounterTimers, AFailedWriteLeavesTheTimerAsItWas) {
  auto& svc = WithTimer("countdown", 600);
  ASSERT_TRUE(svc.ControlTimer("t", "start"));
  Advance(1min);
  // The values file cannot be replaced while a folder stands in its place.
  std::filesystem::remove(valuesPath_);
  std::filesystem::create_directory(valuesPath_);
  auto paused = svc.ControlTimer("t", "pause");
  ASSERT_FALSE(paused);
  EXPECT_TRUE(svc.TimerView("t").value().Running);
  auto added = svc.Add("t", 300);
  ASSERT_FALSE(added);
  EXPECT_EQ(Ms(), 540000);
  // The next write that succeeds carries neither failed change.
  std::filesystem::remove(valuesPath_);
  // A write for another counter succeeds and stores "t" as it stood after its start: running, with
  // baseMs 600000. A further minute then reads 480000.
  ASSERT_TRUE(svc.Add("deaths", 1));
  json t = ValuesFile()["timers"]["t"];
  EXPECT_EQ(t["running"], true);
  EXPECT_EQ(t["baseMs"], 600000);
  Advance(1min);
  EXPECT_EQ(Ms(), 480000);
}

// The page of a 90 s countdown, ten seconds after its start, gets a running view of 80000 ms and
// the value 80.
TEST_F(CounterTimers, APageOfATimerGetsItsView) {
  auto& svc = WithTimer("countdown", 90, "Время вышло!");
  Counter c = *findCounter(svc.config().value(), "t");
  ASSERT_TRUE(svc.ControlTimer("t", "start"));
  Advance(10s);
  auto page = svc.pageConfig(c);
  ASSERT_TRUE(page.Timer);
  EXPECT_EQ(*page.Timer, (TimerView{"countdown", true, 80000, NowMs(), "hms", ""}));
  EXPECT_EQ(page.Value, 80);
  // At zero and fired, the view carries the zero text.
  ASSERT_TRUE(platform::WriteFile(valuesPath_, R"({"values": {}, "timers": {"t": {"running": false, "baseMs": 0,
      "startedAt": 0, "fired": true, "set": true}}})"));
  auto again = Make().pageConfig(c);
  ASSERT_TRUE(again.Timer);
  EXPECT_EQ(again.Timer->Zero, "Время вышло!");
  EXPECT_EQ(ordered_json(*again.Timer).dump(),
            R"({"mode":"countdown","running":false,"ms":0,"at":)" + std::to_string(NowMs()) +
                R"(,"format":"hms","zero":"Время вышло!"})");
}

}  // namespace
}  // namespace qelm::counter
