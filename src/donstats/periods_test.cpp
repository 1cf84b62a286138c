/*
 * Tests the period and name helpers with the local zone pinned. The LocalZone fixture saves TZ,
 * sets a fixed UTC+3 zone before each test, and restores or unsets it afterwards. The calendar
 * cases cover the turn of the statistics day, Monday-based weeks, months with year rollover and
 * rolling windows. Further tests cover the stream window, Range bounds, name keys and display
 * names.
 */
#include "donstats/periods.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "donstats/config.h"

namespace qelm::donstats {
namespace {

// Periods are counted in the local zone: the tests pin it.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the value, since a later setenv may change the string getenv points to.
    if (const char* tz = std::getenv("TZ")) old_ = tz, had_ = true;
    setenv("TZ", "Europe/Moscow", 1);  // UTC+3, no daylight saving
  }
  void TearDown() override {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
  }
  // value() on a failed parse throws, which fails the test on a malformed constant.
  static Time At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }
  std::string old_;
  bool had_ = false;
};

TEST_F(LocalZone, CalendarPeriods) {
  struct Case {
    const char* name;
    const char* now;
    int hour;
    const char* from;
    const char* to;
  } cases[] = {
      // The day turns at 06:00 local time.
      {"day", "2025-03-12T05:59:00+03:00", 6, "2025-03-11T06:00:00+03:00", "2025-03-12T06:00:00+03:00"},
      {"day", "2025-03-12T06:00:00+03:00", 6, "2025-03-12T06:00:00+03:00", "2025-03-13T06:00:00+03:00"},
      {"day", "2025-03-12T00:00:00+03:00", 0, "2025-03-12T00:00:00+03:00", "2025-03-13T00:00:00+03:00"},
      // Weeks from Monday: 2025-03-10 is a Monday.
      {"week", "2025-03-12T12:00:00+03:00", 0, "2025-03-10T00:00:00+03:00", "2025-03-17T00:00:00+03:00"},
      {"week", "2025-03-16T23:59:00+03:00", 0, "2025-03-10T00:00:00+03:00", "2025-03-17T00:00:00+03:00"},
      // 03:00 on a Monday still belongs to the week before with day start 6.
      {"week", "2025-03-10T03:00:00+03:00", 6, "2025-03-03T06:00:00+03:00", "2025-03-10T06:00:00+03:00"},
      {"month", "2025-03-01T02:00:00+03:00", 6, "2025-02-01T06:00:00+03:00", "2025-03-01T06:00:00+03:00"},
      {"month", "2025-03-15T12:00:00+03:00", 6, "2025-03-01T06:00:00+03:00", "2025-04-01T06:00:00+03:00"},
      {"month", "2025-12-31T23:00:00+03:00", 0, "2025-12-01T00:00:00+03:00", "2026-01-01T00:00:00+03:00"},
      {"days7", "2025-03-12T12:00:00+03:00", 6, "2025-03-05T12:00:00+03:00", ""},
      {"days30", "2025-03-31T12:00:00+03:00", 6, "2025-03-01T12:00:00+03:00", ""},
      {"all", "2025-03-12T12:00:00+03:00", 6, "", ""},
      {"stream", "2025-03-12T12:00:00+03:00", 6, "", ""},
  };
  // Empty from or to strings stand for zero bounds. Both sides are compared as formatted times, so
  // a failure prints readable instants.
  for (const Case& c : cases) {
    Range r = CalendarRange(c.name, At(c.now), c.hour);
    Range want{*c.from ? At(c.from) : Time{}, *c.to ? At(c.to) : Time{}};
    EXPECT_EQ(FormatJSONTime(r.From), FormatJSONTime(want.From)) << c.name << " " << c.now;
    EXPECT_EQ(FormatJSONTime(r.To), FormatJSONTime(want.To)) << c.name << " " << c.now;
  }
}

TEST_F(LocalZone, DayStartFollowsTheZone) {
  // At UTC+9, 20:30Z is 05:30 local on the 13th, before 06:00, so the day began at 06:00 local on
  // the 12th, which is 21:00Z on the 11th. An hour later it is 06:30 local, and the day starts at
  // 21:00Z on the 12th.
  setenv("TZ", "Asia/Tokyo", 1);  // UTC+9
  EXPECT_EQ(FormatJSONTime(dayStart(At("2025-03-12T20:30:00Z"), 6)), "2025-03-11T21:00:00Z");
  EXPECT_EQ(FormatJSONTime(dayStart(At("2025-03-12T21:30:00Z"), 6)), "2025-03-12T21:00:00Z");
}

TEST(StreamRange, WindowAroundTheStream) {
  // The results show beforeMin 15 and afterMin 30: 18:00 less 15 minutes gives 17:45, and 21:00
  // plus 30 minutes and one second gives 21:30:01. An open stream ends at now plus the same.
  StreamRules rules{15, 30, 30};
  storage::StreamRow ended;
  ended.StartedAt = ParseRFC3339("2025-03-12T18:00:00Z").value();
  ended.EndedAt = ParseRFC3339("2025-03-12T21:00:00Z").value();
  Time now = ParseRFC3339("2025-03-13T10:00:00Z").value();
  Range r = StreamRange(rules, now, ended);
  EXPECT_EQ(FormatJSONTime(r.From), "2025-03-12T17:45:00Z");
  EXPECT_EQ(FormatJSONTime(r.To), "2025-03-12T21:30:01Z");
  storage::StreamRow open = ended;
  open.EndedAt = Time{};
  EXPECT_EQ(FormatJSONTime(StreamRange(rules, now, open).To), "2025-03-13T10:30:01Z");
}

TEST(RangeContains, BoundsAndOpenSides) {
  Time a = ParseRFC3339("2025-01-01T00:00:00Z").value(), b = ParseRFC3339("2025-01-02T00:00:00Z").value();
  // Zero bounds are open; From is included and To is excluded.
  EXPECT_TRUE(Range{}.Contains(a));
  EXPECT_TRUE((Range{a, b}).Contains(a));
  EXPECT_FALSE((Range{a, b}).Contains(b));
  EXPECT_TRUE((Range{a, Time{}}).Contains(b + std::chrono::hours(1000)));
  EXPECT_FALSE((Range{Time{}, b}).Contains(b));
}

TEST(NameKey, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Big \t  Fox  ", "big fox"}, {"ЁЖИК ёлка", "ежик елка"}, {"@Streamer", "@streamer"},
      {"Fox!", "fox!"},               {"\u00A0Ann\u2003Lee\u00A0", "ann lee"}, {"", ""},
  };
  // Covers tabs, no-break and em spaces, Cyrillic upper case with ё, kept punctuation, and the
  // empty name.
  for (const Case& c : cases) EXPECT_EQ(NameKey(c.in), c.want) << c.in;
}

TEST(SafeName, Table) {
  Config cfg = DefaultConfig();
  cfg.BannedWords = {"дурак"};
  cfg.AnonymousName = "Гость";
  struct Case {
    const char* in;
    int maxLen;
    const char* want;
  } cases[] = {
      {"Аноним", 24, "Гость"},
      {"anon", 24, "Гость"},
      {"   ", 24, "Гость"},
      {"  Big   Fox ", 24, "Big Fox"},
      {"visit http://x.io", 24, "***"},
      {"www.site", 24, "***"},
      {"shop.ru", 24, "***"},
      {"CASINO.COM/bonus", 24, "***"},
      {"name.rus", 24, "name.rus"},  // not a domain ending
      {"Главный ДУРАК", 24, "***"},
      {"Дурачок", 24, "Дурачок"},
      {"Абвгдеж", 5, "Абвг…"},
      {"Ab de fg", 5, "Ab d…"},
      {"Abc d ef", 5, "Abc…"},  // the space before the cut is dropped
      {"Abcde", 5, "Abcde"},
  };
  // The cases go from anonymous names to links, then banned words, where "Дурачок" passes because
  // "дурак" is not a substring of it, then cutting at each maxLen.
  for (const Case& c : cases) {
    cfg.NameMaxLen = c.maxLen;
    EXPECT_EQ(SafeName(c.in, cfg), c.want) << c.in;
  }
}

}  // namespace
}  // namespace qelm::donstats
