// The shared metric functions, in a zone with daylight saving (Berlin):
// the night hours across the spring change, the stream index's bounds,
// one viewer's gacha figures and the streamer's stream facts.
#include "services/achievements/metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qelm::achievements {
namespace {

using namespace std::chrono_literals;

// Parses a time with its offset; the cases give Berlin local times by their offsets.
Time T(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

class LocalZone : public ::testing::Test {
 protected:
  // Sets TZ and calls tzset, so the local-time functions use Berlin for each test. TearDown
  // restores or removes the earlier TZ value.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_ = tz, hadOld_ = true;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (hadOld_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string old_;
  bool hadOld_ = false;
};

// A null end leaves EndedAt unset; the cases treat such a row as open and measure it up to now.
storage::StreamRow Stream(int64_t id, const char* start, const char* end) {
  storage::StreamRow r;
  r.ID = id;
  r.StartedAt = T(start);
  if (end) r.EndedAt = T(end);
  return r;
}

// In January Berlin is +01:00, so 03:30+02:00 is 02:30 local, which is not night. On 29 March,
// 00:59:59Z is 01:59:59 local and 01:00:00Z is 03:00 local after the jump.
TEST_F(LocalZone, NightIsTheLocalHoursThreeAndFour) {
  struct Case {
    const char* at;
    bool night;
  } cases[] = {
      {"2026-07-01T02:59:59+02:00", false}, {"2026-07-01T03:00:00+02:00", true},
      {"2026-07-01T04:59:59+02:00", true},  {"2026-07-01T05:00:00+02:00", false},
      {"2026-01-15T03:30:00+01:00", true},  {"2026-01-15T03:30:00+02:00", false},
      // The spring change: 01:59:59 is followed by 03:00:00.
      {"2026-03-29T01:59:59+01:00", false}, {"2026-03-29T03:00:00+02:00", true},
      {"2026-03-29T00:59:59Z", false},      {"2026-03-29T01:00:00Z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isNight(T(c.at)), c.night) << c.at;
}

TEST_F(LocalZone, StreamIndexFindsTheLatestStartBothEndsIncluded) {
  const Time now = T("2026-05-01T20:00:00Z");
  // The streams are given out of order; the index sorts them by start.
  auto index = newStreamIndex({Stream(3, "2026-05-01T18:00:00Z", nullptr), Stream(1, "2026-04-01T10:00:00Z",
                                                                                     "2026-04-01T12:00:00Z"),
                               Stream(2, "2026-04-02T10:00:00Z", "2026-04-02T23:00:00Z"),
                               Stream(4, "2026-04-02T11:00:00Z", "2026-04-02T12:00:00Z")},
                              now);
  // 12:00:00 still finds stream 1 because the end is included. 11:30 on the 2nd finds stream 4,
  // the later start. The open stream 3 ends at now.
  struct Case {
    const char* at;
    std::optional<int64_t> id;
  } cases[] = {
      {"2026-04-01T09:59:59Z", std::nullopt}, {"2026-04-01T10:00:00Z", 1}, {"2026-04-01T12:00:00Z", 1},
      {"2026-04-01T12:00:01Z", std::nullopt}, {"2026-04-02T10:30:00Z", 2}, {"2026-04-02T11:30:00Z", 4},
      // Inside stream 2, but stream 4 started later and has ended.
      {"2026-04-02T13:00:00Z", std::nullopt}, {"2026-05-01T19:59:59Z", 3}, {"2026-05-01T20:00:00Z", 3},
      {"2026-05-01T20:00:01Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(at(index, T(c.at)), c.id) << c.at;
  // An empty index finds nothing.
  EXPECT_EQ(at(newStreamIndex({}, now), now), std::nullopt);
}

TEST(AchievementMetrics, GachaFigures) {
  auto pull = [](std::string collection, std::string item, std::string rarity) {
    storage::GachaHistoryRow r;
    r.Collection = std::move(collection);
    r.ItemID = std::move(item);
    r.Rarity = std::move(rarity);
    return r;
  };
  // common is the lowest order (0) and legendary the highest (3).
  const RarityInfo rarities = rarityInfo({{"common", 0}, {"rare", 1}, {"epic", 2}, {"legendary", 3}});
  const CollectionItems collections = {{"pack", {"a", "b"}}, {"empty", {}}, {"other", {"x"}}};
  // In "rarities and runs" the orders are 0, 0, 2, 0, 3 and 0 (nope is unlisted). Rare counts epic
  // and legendary, which is 2. The runs of commons are 2, then 1, then 1, so unlucky is 2. The
  // cards are (pack, a) and (other, x), so dupes is 4. Only "other" is complete, because pack
  // lacks b and empty is skipped. With no rarities, all three pulls form one run of 3.
  struct Case {
    const char* name;
    std::vector<storage::GachaHistoryRow> pulls;
    RarityInfo rarity;
    MetricValues want;
  } cases[] = {
      {"no pulls", {}, rarities, {}},
      {"without rarities nothing is rare",
       {pull("pack", "a", "legendary"), pull("pack", "b", "rare"), pull("pack", "a", "common")},
       {},
       {{"spins", 3}, {"cards", 2}, {"dupes", 1}, {"unlucky", 3}, {"collections", 1}}},
      {"rarities and runs",
       {pull("pack", "a", "common"), pull("pack", "a", "common"), pull("pack", "a", "epic"), pull("pack", "a", "common"),
        pull("other", "x", "legendary"), pull("pack", "a", "nope")},
       rarities,
       {{"spins", 6}, {"cards", 2}, {"dupes", 4}, {"unlucky", 2}, {"rare", 2}, {"legendary", 1}, {"collections", 1}}},
      {"one rarity is never rare", {pull("pack", "a", "common")}, rarityInfo({{"common", 5}}),
       {{"spins", 1}, {"cards", 1}, {"dupes", 0}, {"unlucky", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(gachaMetrics(c.pulls, c.rarity, &collections), c.want) << c.name;
  // Without collections the key is never set.
  EXPECT_EQ(gachaMetrics({pull("pack", "a", "")}, rarities, nullptr).count("collections"), 0u);
}

// The 1 h 20 min streams sum to 4.0 hours, while the longest rounds to 1.3. The autumn change
// makes the 25 to 26 October midnight gap 25 hours, so the run holds. Monday and Wednesday
// midnights are 48 hours apart, so the streak is 1. From 22:00 on the 1st to 01:00 on the 3rd is
// 27 hours over three dates.
TEST_F(LocalZone, StreamFacts) {
  const Time now = T("2026-06-10T12:00:00Z");
  struct Case {
    const char* name;
    std::vector<storage::StreamRow> streams;
    MetricValues want;
  } cases[] = {
      {"none", {}, {{"s_streams", 0}, {"s_hours", 0}, {"s_longest", 0}, {"s_streak", 0}}},
      {"over midnight touches two dates", {Stream(1, "2026-06-01T23:00:00+02:00", "2026-06-02T01:00:00+02:00")},
       {{"s_streams", 1}, {"s_hours", 2}, {"s_longest", 2}, {"s_streak", 2}}},
      {"monday and wednesday",
       {Stream(1, "2026-06-01T18:00:00+02:00", "2026-06-01T19:00:00+02:00"),
        Stream(2, "2026-06-03T18:00:00+02:00", "2026-06-03T19:00:00+02:00")},
       {{"s_streams", 2}, {"s_hours", 2}, {"s_longest", 1}, {"s_streak", 1}}},
      {"three days of 1 h 20 min",
       {Stream(1, "2026-06-01T18:00:00+02:00", "2026-06-01T19:20:00+02:00"),
        Stream(2, "2026-06-02T18:00:00+02:00", "2026-06-02T19:20:00+02:00"),
        Stream(3, "2026-06-03T18:00:00+02:00", "2026-06-03T19:20:00+02:00")},
       {{"s_streams", 3}, {"s_hours", 4}, {"s_longest", 1.3}, {"s_streak", 3}}},
      {"open for 90 minutes", {Stream(1, "2026-06-10T10:30:00Z", nullptr)},
       {{"s_streams", 1}, {"s_hours", 1.5}, {"s_longest", 1.5}, {"s_streak", 1}}},
      {"an end before the start is no length", {Stream(1, "2026-06-01T18:00:00Z", "2026-06-01T17:00:00Z")},
       {{"s_streams", 1}, {"s_hours", 0}, {"s_longest", 0}, {"s_streak", 1}}},
      {"a run over the autumn change (a 25-hour day)",
       {Stream(1, "2026-10-24T20:00:00+02:00", "2026-10-24T21:00:00+02:00"),
        Stream(2, "2026-10-25T20:00:00+01:00", "2026-10-25T21:00:00+01:00"),
        Stream(3, "2026-10-26T20:00:00+01:00", "2026-10-26T21:00:00+01:00")},
       {{"s_streams", 3}, {"s_hours", 3}, {"s_longest", 1}, {"s_streak", 3}}},
      {"a run over the spring change (a 23-hour day)",
       {Stream(1, "2026-03-28T20:00:00+01:00", "2026-03-28T21:00:00+01:00"),
        Stream(2, "2026-03-29T20:00:00+02:00", "2026-03-29T21:00:00+02:00")},
       {{"s_streams", 2}, {"s_hours", 2}, {"s_longest", 1}, {"s_streak", 2}}},
      {"three days in one stream", {Stream(1, "2026-06-01T22:00:00+02:00", "2026-06-03T01:00:00+02:00")},
       {{"s_streams", 1}, {"s_hours", 27}, {"s_longest", 27}, {"s_streak", 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(streamFacts(c.streams, now), c.want) << c.name;
}

// 1900 to 2026 is about 46000 days, but the walk stops once more than 20000 dates are gathered.
TEST_F(LocalZone, StreamFactsStopCountingDatesOfAnEndlessStream) {
  // A start decades ago that never ended: the date walk is capped.
  auto facts = streamFacts({Stream(1, "1900-01-01T00:00:00Z", nullptr)}, T("2026-01-01T00:00:00Z"));
  EXPECT_EQ(facts["s_streams"], 1);
  EXPECT_GE(facts["s_streak"], 1);
  EXPECT_LE(facts["s_streak"], 20002);
}

TEST(AchievementMetrics, Round1) {
  struct Case {
    double in, want;
  } cases[] = {{1.33, 1.3}, {1.35, 1.4}, {4.0, 4.0}, {0.04, 0.0}, {0.05, 0.1}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round1(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qelm::achievements
