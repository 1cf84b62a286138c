// The counters service: values within their bounds, the one change path
// (write, event, log, the old value kept on a failed write), the change
// log, the manifest and the plugin's start and stop.
#include <gtest/gtest.h>

#include <limits>

#include "services/counter/test_support.h"

namespace qelm::counter {
namespace {

using namespace std::chrono_literals;
using test::Bench;

// Each test gets Bench's temporary folder, event recorder, fake chat bus and hand-moved clock;
// Make builds a fresh Service on them.
class CounterService : public Bench {};

// The default settings with only the first counter's bounds changed; useMax defaults to false, so
// max matters only when a case turns it on.
FileConfig WithBounds(bool allowNegative, bool useMin, int64_t min, bool useMax = false, int64_t max = 0) {
  FileConfig cfg = DefaultConfig();
  auto& c = cfg.Counters[0];
  c.AllowNegative = allowNegative;
  c.UseMin = useMin;
  c.Min = min;
  c.UseMax = useMax;
  c.Max = max;
  return cfg;
}

// saturatingAdd holds results at the int64 limits instead of wrapping, and bounds then clamps to
// the counter's range: the default counter stops at 1'000'000'000, and at -1'000'000'000 once
// negatives are allowed.
TEST(CounterBounds, SaturatingAddThenBounds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(saturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(saturatingAdd(1'000'000'000, kMax), kMax);
  EXPECT_EQ(saturatingAdd(-5, kMin), kMin);
  EXPECT_EQ(saturatingAdd(-5, 3), -2);
  Counter c = DefaultConfig().Counters[0];
  EXPECT_EQ(bounds(c, kMax), 1'000'000'000);
  c.AllowNegative = true;
  EXPECT_EQ(bounds(c, kMin), -1'000'000'000);
  // AllowNegative is still true from above, yet a timer is held at 0: timers never go negative.
  c.Kind = "timer";
  EXPECT_EQ(bounds(c, -3), 0);
}

// Each case starts from a fresh values file and a new service, optionally sets a start value, then
// adds or sets and checks both the returned and the stored value.
TEST_F(CounterService, AddAndSetKeepTheBounds) {
  struct Case {
    const char* what;
    FileConfig cfg;
    int64_t start;
    bool add;
    int64_t amount;
    int64_t want;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // With UseMin on, the minimum is the floor even when AllowNegative is false: 3 - 5 gives -1, not
  // 0. Adding the int64 maximum to 5 saturates first and then clamps to 1'000'000'000.
  const std::vector<Case> cases = {
      {"below 0 without negatives", WithBounds(false, false, 0), 3, true, -5, 0},
      {"negatives allowed", WithBounds(true, false, 0), 3, true, -5, -2},
      {"a minimum wins over negatives", WithBounds(false, true, -1), 3, true, -5, -1},
      {"a minimum with negatives on", WithBounds(true, true, -1), 3, true, -5, -1},
      {"the maximum", WithBounds(false, false, 0, true, 10), 7, true, 100, 10},
      {"set beyond the limit", DefaultConfig(), 0, false, 2'000'000'000, 1'000'000'000},
      {"the 64-bit maximum added at the limit", DefaultConfig(), 1'000'000'000, true, kMax, 1'000'000'000},
      {"the 64-bit maximum added to 5", DefaultConfig(), 5, true, kMax, 1'000'000'000},
      {"the 64-bit minimum added", WithBounds(true, false, 0), -7, true, std::numeric_limits<int64_t>::min(),
       -1'000'000'000},
  };
  // Removing the values file makes every case start at 0, so no case sees the previous one's
  // value.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    (void)platform::Remove(valuesPath_);
    WriteSettings(tc.cfg);
    Service& s = Make();
    // A start of 0 is already the value, so no Set is needed.
    if (tc.start != 0) {
      ASSERT_EQ(s.Set("deaths", tc.start).value(), tc.start);
    }
    auto got = tc.add ? s.Add("deaths", tc.amount) : s.Set("deaths", tc.amount);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, tc.want);
    EXPECT_EQ(s.Value("deaths"), tc.want);
  }
}

// One change writes the values file with owner-only permissions, sends one update carrying the
// applied delta, and sends one log event that is also the log file's only entry.
TEST_F(CounterService, AChangeWritesTheValuesSendsTheUpdateAndLogsIt) {
  Service& s = Make();
  ASSERT_EQ(s.Add("deaths", 2).value(), 2);
  EXPECT_EQ(ValuesFile(), json({{"values", {{"deaths", 2}}}}));
  EXPECT_EQ(platform::FileMode(valuesPath_).value(), 0600u);
  auto updates = rec_->Of("counter:update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], json({{"id", "deaths"}, {"value", 2}, {"delta", 2}}));
  auto logged = rec_->Of("counter:log");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], json({{"at", "2026-03-01T12:00:00Z"}, {"id", "deaths"}, {"name", "Смерти"}, {"delta", 2},
                             {"value", 2}, {"reason", "панель"}}));
  EXPECT_EQ(LogFile(), json::array({logged[0]}));

  // With the maximum at 10: 7 + 100 stores 10 and logs a delta of 3.
  WriteSettings(WithBounds(false, false, 0, true, 10));
  // Make replaces the service, so the new settings are read; the delta logged is what was applied
  // (10 - 7 = 3), not the 100 asked for.
  Service& bounded = Make();
  ASSERT_EQ(bounded.Set("deaths", 7).value(), 7);
  ASSERT_EQ(bounded.Add("deaths", 100).value(), 10);
  // Log takes an id and a limit and returns entries newest first.
  EXPECT_EQ(bounded.Log("deaths", 1)[0].Delta, 3);
}

// Adding 0, setting the current value, and an add clamped back to 0 all leave the value unchanged,
// so no file is created and no event is sent.
TEST_F(CounterService, NothingChangedWritesAndSendsNothing) {
  Service& s = Make();
  ASSERT_EQ(s.Add("deaths", 0).value(), 0);
  ASSERT_EQ(s.Set("deaths", 0).value(), 0);
  ASSERT_EQ(s.Add("deaths", -3).value(), 0);  // held at 0
  EXPECT_FALSE(platform::Exists(valuesPath_).value());
  EXPECT_FALSE(platform::Exists(logPath_).value());
  EXPECT_EQ(rec_->Size(), 0u);
  // An empty id means every counter.
  EXPECT_TRUE(s.Log("", 0).empty());
}

TEST_F(CounterService, AFailedWriteKeepsTheOldValueAndSaysSo) {
  Service& s = Make();
  ASSERT_EQ(s.Add("deaths", 1).value(), 1);
  const size_t events = rec_->Size();
  // A folder in the way of the rename, which fails for any user.
  ASSERT_TRUE(platform::Remove(valuesPath_));
  // A folder with content at the values path makes the rename onto it fail.
  ASSERT_TRUE(platform::MkdirAll(valuesPath_ + "/inside"));
  // change returns the value now held together with the status; on failure that is the old value
  // 1.
  auto [value, st] = s.change("deaths", "", kReasonPanel, [](int64_t old) { return old + 5; });
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(st);
  auto added = s.Add("deaths", 5);
  EXPECT_FALSE(added);
  // The in-memory value is not left at 6 after the failed write.
  EXPECT_EQ(s.Values().value(), (std::map<std::string, int64_t>{{"deaths", 1}}));
  EXPECT_EQ(rec_->Size(), events);
  // Only the first add was logged; the failed changes add no entry.
  EXPECT_EQ(s.Log("", 300).size(), 1u);
}

// An unknown id is an error, and so is a values file that cannot be parsed.
TEST_F(CounterService, UnknownCounterAndUnreadableValues) {
  Service& s = Make();
  auto missing = s.Add("nope", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(счётчик "nope" не найден)");

  // The config folder does not exist yet, since nothing has been written in this test.
  ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
  ASSERT_TRUE(platform::WriteFile(valuesPath_, "{not json"));
  auto broken = s.Add("deaths", 1);
  ASSERT_FALSE(broken);
  // Parse errors are prefixed with the values file's name.
  EXPECT_TRUE(broken.error().Message().starts_with("counter-values.json: ")) << broken.error().Message();
  EXPECT_FALSE(s.Values());
  // A broken file is left as it is, never overwritten.
  EXPECT_EQ(platform::ReadFile(valuesPath_).value(), "{not json");
  // Mended by hand, it is read at the next use.
  ASSERT_TRUE(platform::WriteFile(valuesPath_, R"({"values": {"deaths": 4, "gone": 9}, "timers": {"t": null}})"));
  // 4 + 1 = 5. The value of "gone", which no counter has, is kept.
  ASSERT_EQ(s.Add("deaths", 1).value(), 5);
  EXPECT_EQ(s.Values().value(), (std::map<std::string, int64_t>{{"deaths", 5}, {"gone", 9}}));
  // The null timer is no timer: it is not written back.
  EXPECT_EQ(ValuesFile(), json({{"values", {{"deaths", 5}, {"gone", 9}}}}));
}

// Each change is one second later than the previous one.
TEST_F(CounterService, TheLogKeepsTheNewest300) {
  Service& s = Make();
  for (int i = 1; i <= 301; ++i) {
    ASSERT_EQ(s.Set("deaths", i).value(), i);
    Advance(1s);
  }
  json file = LogFile();
  ASSERT_EQ(file.size(), 300u);
  // 301 entries were written; the oldest one, with value 1, was dropped.
  EXPECT_EQ(file.front()["value"], 2);  // the first entry is gone
  EXPECT_EQ(file.back()["value"], 301);
  struct Limit {
    int limit;
    size_t want;
  };
  // A limit of 0, a negative one or one above 300 falls back to 100; results always start from the
  // newest entry.
  for (auto [limit, want] : std::vector<Limit>{{0, 100}, {500, 100}, {300, 300}, {1, 1}, {-1, 100}}) {
    auto got = s.Log("", limit);
    EXPECT_EQ(got.size(), want) << limit;
    EXPECT_EQ(got.front().Value, 301) << limit;
  }
  EXPECT_TRUE(s.Log("other", 300).empty());

  // A new service reads the same log back.
  Service& again = Make();
  // The entries persist in the log file; the oldest one kept has value 2.
  auto read = again.Log("deaths", 300);
  ASSERT_EQ(read.size(), 300u);
  EXPECT_EQ(read.front().Value, 301);
  EXPECT_EQ(read.back().Value, 2);
}

// The manifest lists overlay pages only once pages are served, but OverlaySize answers before
// that; an unknown page, or settings that cannot be read, give a size of 0 by 0.
TEST_F(CounterService, ManifestAndOverlaySize) {
  Service& s = Make();
  EXPECT_TRUE(s.Manifest().Overlays.empty());  // no page is served yet
  EXPECT_EQ(s.OverlaySize("counter-deaths"), (core::Size{480, 140}));
  s.SetPagesServed(true);
  auto m = s.Manifest();
  EXPECT_EQ(m.Name, "counters");
  ASSERT_EQ(m.Overlays.size(), 1u);
  EXPECT_EQ(m.Overlays[0], (core::OverlayPage{"counter-deaths", "Счётчик «Смерти»", "/overlay/counter/deaths", 480, 140}));
  EXPECT_EQ(s.OverlaySize("counter-deaths"), (core::Size{480, 140}));
  EXPECT_EQ(s.OverlaySize("counter-nope"), (core::Size{0, 0}));

  ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
  ASSERT_TRUE(platform::WriteFile(configPath_, "{"));
  Service& broken = Make();
  broken.SetPagesServed(true);
  EXPECT_TRUE(broken.Manifest().Overlays.empty());
  EXPECT_EQ(broken.OverlaySize("counter-deaths"), (core::Size{0, 0}));
}

// A config that fails the checks writes nothing and announces nothing. A good one is written,
// announced with an empty id, passed to the orphan sweep and stored with its names trimmed.
TEST_F(CounterService, SaveConfigChecksWritesAndAnnounces) {
  Service& s = Make();
  FileConfig bad = DefaultConfig();
  bad.Counters[0].ID = "Bad Id";
  EXPECT_FALSE(s.SaveConfig(bad));
  EXPECT_FALSE(platform::Exists(configPath_).value());
  EXPECT_TRUE(rec_->Of("counter:config").empty());

  ASSERT_TRUE(s.Add("deaths", 3));
  FileConfig next = DefaultConfig();
  next.Counters[0].ID = "wins";
  next.Counters[0].Name = " Победы ";
  std::vector<std::string> swept;
  s.SetOrphanSweep([&](const FileConfig& c) { swept.push_back(c.Counters[0].ID); });
  ASSERT_TRUE(s.SaveConfig(next));
  EXPECT_EQ(rec_->Of("counter:config"), std::vector<json>{json({{"id", ""}})});
  EXPECT_EQ(swept, std::vector<std::string>{"wins"});
  EXPECT_EQ(s.config().value().Counters[0].Name, "Победы");
  // The values file is not written by a save; the removed counter's value stays.
  EXPECT_EQ(ValuesFile(), json({{"values", {{"deaths", 3}}}}));
  EXPECT_EQ(s.Values().value(), (std::map<std::string, int64_t>{{"deaths", 3}}));
}

// Start takes one user of the bus, a second Start is refused, Stop can be called twice, and three
// status events are sent: the first running, the last stopped.
TEST_F(CounterService, StartAndStop) {
  Service& s = Make();
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(bus_->users, 1);
  auto again = s.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "counters is already running");
  ASSERT_TRUE(s.Stop());
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(bus_->users, 0);
  auto statuses = rec_->Of("service:status");
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], json({{"name", "counters"}, {"running", true}, {"lastError", ""}}));
  EXPECT_EQ(statuses[2], json({{"name", "counters"}, {"running", false}, {"lastError", ""}}));
  // While stopped the panel still changes values.
  ASSERT_EQ(s.Add("deaths", 1).value(), 1);
  EXPECT_EQ(s.Log("", 1)[0].Reason, "панель");

  // The bus's start error becomes the status's LastError.
  bus_->startError = "twitch channel is not configured";
  EXPECT_FALSE(s.Start());
  EXPECT_EQ(s.Status(), (core::ServiceStatus{"counters", false, "twitch channel is not configured"}));
}

// A JSON array is not valid settings, so Start fails and reports the error in the status. Once the
// file is removed, the next Start succeeds, because the settings are read again at each start.
TEST_F(CounterService, UnreadableSettingsFailTheStartAndAreReadAgain) {
  ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
  ASSERT_TRUE(platform::WriteFile(configPath_, "[]"));
  Service& s = Make();
  auto st = s.Start();
  ASSERT_FALSE(st);
  EXPECT_FALSE(s.Status().Running);
  EXPECT_EQ(s.Status().LastError, st.error().Message());
  EXPECT_EQ(rec_->Of("service:status").size(), 1u);
  ASSERT_TRUE(platform::Remove(configPath_));
  EXPECT_TRUE(s.Start());
}

}  // namespace
}  // namespace qelm::counter
