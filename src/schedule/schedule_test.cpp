/*
 * Tests the plan calculations of schedule.h and the image settings of image.h against fixed
 * instants, so no result depends on the real clock. Before each schedule test the fixture points
 * TZDIR at a missing directory and sets TZ to UTC, and afterwards it clears both. Zone lookups
 * therefore rest on the program's own data, and the computer's zone starts as UTC unless a test
 * sets TZ itself. Small helpers build enabled weekly slots and turn occurrences into key strings
 * that compare in one assertion.
 */
#include "schedule/schedule.h"
#include "schedule/image.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qelm::schedule {
namespace {

// Every literal in these tests is meant to parse, so value() is taken without a check.
Time At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

// A weekly slot: enabled, with no date, so it repeats on the given ISO weekdays and lasts 120
// minutes.
Slot Weekly(std::string id, std::vector<int> days, std::string start, std::string title = "Вечер") {
  return {.ID = std::move(id), .Enabled = true, .Title = std::move(title), .Weekdays = std::move(days),
          .Start = std::move(start), .DurationMin = 120};
}

// The " cancelled" suffix lets a single vector comparison check both each stream's key and its
// cancel flag.
std::vector<std::string> Keys(const std::vector<Occurrence>& occ) {
  std::vector<std::string> out;
  for (const auto& o : occ) out.push_back(o.Key() + (o.Cancelled ? " cancelled" : ""));
  return out;
}

// Zone data comes from the program itself: the system's files are out of
// reach in every test here.
class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The third argument 1 overwrites any value already set, so every test starts from the same
    // environment.
    setenv("TZDIR", "/nonexistent", 1);
    setenv("TZ", "UTC", 1);
  }
  void TearDown() override {
    // Clearing both keeps a TZ set in the middle of one test (as ZoneLabels and Normalize do) from
    // reaching the next test.
    unsetenv("TZDIR");
    unsetenv("TZ");
  }
};

TEST_F(Schedule, WeeklySlotsKeepTheirWallClockAcrossAClockChange) {
  Config c{.TimeZone = "Europe/Berlin", .Slots = {Weekly("eve", {7}, "19:00")}};
  // Summer time begins on Sunday 30 March 2025 at 02:00.
  auto occ = c.Occurrences(At("2025-03-22T00:00:00Z"), At("2025-04-07T00:00:00Z"));
  // The wall clock stays at 19:00 across the change, while the offset moves from +01:00 to +02:00,
  // so the UTC instant moves from 18:00 to 17:00.
  EXPECT_EQ(Keys(occ), (std::vector<std::string>{"eve@2025-03-23T19:00:00+01:00", "eve@2025-03-30T19:00:00+02:00",
                                                "eve@2025-04-06T19:00:00+02:00"}));
  // The 120 minutes are added after the change: 19:00+02:00 plus two hours gives 21:00 at the same
  // offset.
  EXPECT_EQ(occ[1].End.RFC3339(), "2025-03-30T21:00:00+02:00");
  EXPECT_TRUE(occ[1].Weekly);
}

// The disabled slot, the slot starting at "25:00" and the weekly slot with no weekdays give no
// streams, and none of them makes Occurrences fail. The cancel marks the Wednesday stream but does
// not remove it.
TEST_F(Schedule, OccurrencesBoundsCancelsOneOffsAndOrder) {
  Config c{.TimeZone = "Europe/Moscow",
           .Slots = {Weekly("evening", {1, 3}, "19:00"), Weekly("same", {1}, "19:00", "Второй"),
                     {.ID = "once", .Enabled = true, .Weekdays = {1, 2, 3}, .Date = "2025-03-05", .Start = "12:00"},
                     {.ID = "off", .Enabled = false, .Weekdays = {1}, .Start = "10:00"},
                     {.ID = "bad", .Enabled = true, .Weekdays = {1}, .Start = "25:00"},
                     {.ID = "nodays", .Enabled = true, .Start = "10:00"}},
           .Cancels = {{"evening", "2025-03-05"}}};
  // Monday 3 March 2025 19:00 МСК is 16:00 UTC.
  auto occ = c.Occurrences(At("2025-03-03T16:00:00Z"), At("2025-03-10T16:00:00Z"));
  EXPECT_EQ(Keys(occ), (std::vector<std::string>{
                           "evening@2025-03-03T19:00:00+03:00",  // at from: in
                           "same@2025-03-03T19:00:00+03:00",     // the same minute: plan order
                           "once@2025-03-05T12:00:00+03:00",     // its date only, weekdays ignored
                           "evening@2025-03-05T19:00:00+03:00 cancelled",
                           // Monday 10 March 19:00 is `to`: out
                       }));
  // A slot with a date counts as a one-off even when it also lists weekdays.
  EXPECT_FALSE(occ[2].Weekly);
  // Monday 23:00 does not give that Monday's 19:00.
  auto late = c.Occurrences(At("2025-03-03T20:00:00Z"), At("2025-03-04T20:00:00Z"));
  // The window runs from Monday 23:00 to Tuesday 23:00 МСК. Monday's 19:00 lies before it and
  // Wednesday's lies after it.
  EXPECT_TRUE(late.empty());
}

TEST_F(Schedule, NextSkipsCancelledStreamsAndLooksFifteenDaysAhead) {
  Config c{.TimeZone = "Europe/Moscow", .Slots = {Weekly("w", {1}, "19:00")}, .Cancels = {{"w", "2025-03-03"}}};
  // The cancel removes Monday 3 March, so the search moves on to 10 March.
  auto [next, found] = c.Next(At("2025-03-01T00:00:00Z"));
  ASSERT_TRUE(found);
  EXPECT_EQ(next.Key(), "w@2025-03-10T19:00:00+03:00");
  // A stream already started is never the next one.
  auto [after, found2] = c.Next(At("2025-03-10T16:30:00Z"));
  ASSERT_TRUE(found2);
  EXPECT_EQ(after.Key(), "w@2025-03-17T19:00:00+03:00");
  Config onlyCancelled{.TimeZone = "UTC",
                       .Slots = {Weekly("w", {1}, "19:00")},
                       .Cancels = {{"w", "2025-03-03"}, {"w", "2025-03-10"}, {"w", "2025-03-17"}}};
  // Every Monday stream inside the look-ahead is cancelled, so nothing is found.
  EXPECT_FALSE(onlyCancelled.Next(At("2025-03-02T00:00:00Z")).second);
  // The look-ahead ends 15 calendar days after `after`, that instant out.
  Config far{.TimeZone = "UTC", .Slots = {{.ID = "o", .Enabled = true, .Date = "2025-03-18", .Start = "00:00"}}};
  // From 3 March 00:00 the window ends at 18 March 00:00, which is excluded. One second later the
  // window ends one second after the stream starts, so the stream is inside it.
  EXPECT_FALSE(far.Next(At("2025-03-03T00:00:00Z")).second);
  EXPECT_TRUE(far.Next(At("2025-03-03T00:00:01Z")).second);
}

TEST_F(Schedule, WeekStartIsMondayMidnightInThePlansZone) {
  Config c{.TimeZone = "Europe/Moscow"};
  // Sunday 9 March 23:59 МСК.
  EXPECT_EQ(c.WeekStart(At("2025-03-09T20:59:00Z")).RFC3339(), "2025-03-03T00:00:00+03:00");
  // 21:00 UTC on 2 March is exactly Monday 00:00 МСК, so that instant already belongs to its own
  // week.
  EXPECT_EQ(c.WeekStart(At("2025-03-02T21:00:00Z")).RFC3339(), "2025-03-03T00:00:00+03:00");
  Config utc{.TimeZone = "UTC"};
  // At offset zero the zone prints as "Z", not "+00:00".
  EXPECT_EQ(utc.WeekStart(At("2025-03-05T10:00:00Z")).RFC3339(), "2025-03-03T00:00:00Z");
}

TEST_F(Schedule, ZoneLabels) {
  struct Case {
    const char* zone;
    const char* at;
    const char* want;
  } cases[] = {
      {"Europe/Moscow", "2025-03-03T12:00:00Z", "МСК"},      {"W-SU", "2025-03-03T12:00:00Z", "МСК"},
      {"Asia/Yekaterinburg", "2025-03-03T12:00:00Z", "МСК+2"}, {"Europe/Kaliningrad", "2025-03-03T12:00:00Z", "МСК-1"},
      {"Asia/Kolkata", "2025-03-03T12:00:00Z", "UTC+5:30"},  {"UTC", "2025-03-03T12:00:00Z", "UTC"},
      {"Europe/Berlin", "2025-01-15T12:00:00Z", "UTC+1"},    {"America/St_Johns", "2025-01-15T12:00:00Z", "UTC-3:30"},
      {"America/New_York", "2025-01-15T12:00:00Z", "UTC-5"},
  };
  for (const auto& c : cases) {
    Config cfg{.TimeZone = c.zone};
    // Kaliningrad at UTC+2 is one hour behind Moscow, hence "МСК-1". Half-hour zones show their
    // minutes after the hour.
    EXPECT_EQ(ZoneLabel({At(c.at), cfg.Location()}), c.want) << c.zone;
  }
  // The computer's own zone has no name: never the Moscow form.
  setenv("TZ", "Europe/Moscow", 1);
  // With no zone name the Moscow form is never chosen, even though the computer's zone is Moscow.
  EXPECT_EQ(ZoneLabel({At("2025-03-03T12:00:00Z"), Config{}.Location()}), "UTC+3");
  // A name outside the database falls back to the computer's zone.
  EXPECT_EQ(ZoneLabel({At("2025-03-03T12:00:00Z"), Config{.TimeZone = "Mars/Base"}.Location()}), "UTC+3");
}

TEST_F(Schedule, NormalizeTidiesAndKeepsTwoWeeksOfCancels) {
  // With the computer's zone at Moscow, the cancel cut-off comes from the local date, not the UTC
  // date.
  setenv("TZ", "Europe/Moscow", 1);
  Config c{.Slots = {{.ID = " a ", .Title = "  Вечер ", .Game = "\tMinecraft ", .Weekdays = {7, 0, 3, 3, 9, 1},
                      .Date = " ", .Start = " 19:00", .DurationMin = 0},
                     {.ID = "b", .Weekdays = {2}, .Start = "10:00", .DurationMin = -5}},
           .Cancels = {{"a", "2025-03-01"}, {"a", "2025-02-28"}, {"a", ""}, {"a", "2025-03-20"}}};
  // 15 March 01:00 МСК is still 14 March in UTC: the computer's calendar counts.
  c.Normalize(At("2025-03-14T22:00:00Z"));
  // ID and Start are left untrimmed, while Title, Game and Date are trimmed.
  EXPECT_EQ(c.Slots[0].ID, " a ");
  EXPECT_EQ(c.Slots[0].Start, " 19:00");
  EXPECT_EQ(c.Slots[0].Title, "Вечер");
  EXPECT_EQ(c.Slots[0].Game, "Minecraft");
  EXPECT_EQ(c.Slots[0].Date, "");
  // The weekdays 0 and 9 lie outside 1..7 and are dropped, and the duplicate 3 is kept once.
  EXPECT_EQ(c.Slots[0].Weekdays, (std::vector<int>{1, 3, 7}));
  EXPECT_EQ(c.Slots[0].DurationMin, 180);
  // Both zero and negative durations become the 180-minute default.
  EXPECT_EQ(c.Slots[1].DurationMin, 180);
  // The cancel dated 28 February is 15 days old and is dropped, as is the one with an empty date.
  ASSERT_EQ(c.Cancels.size(), 2u);
  EXPECT_EQ(c.Cancels[0].Date, "2025-03-01");  // exactly 14 days before 15 March
  EXPECT_EQ(c.Cancels[1].Date, "2025-03-20");
}

TEST_F(Schedule, ValidateGivesTheFirstProblem) {
  // Builds a slot titled "Вечер" whose ID, start, date, enabled flag and weekdays each case sets.
  auto slot = [](std::string id, std::string start, std::string date = "", bool enabled = true,
                 std::vector<int> days = {1}) {
    return Slot{.ID = std::move(id), .Enabled = enabled, .Title = "Вечер", .Weekdays = std::move(days),
                .Date = std::move(date), .Start = std::move(start)};
  };
  struct Case {
    Config cfg;
    const char* want;  // "" for none
  } cases[] = {
      {{.TimeZone = "Europe/Moscow", .Slots = {slot("a", "9:30")}}, ""},
      {{.TimeZone = "Mars/Base"}, "неизвестный часовой пояс \"Mars/Base\""},
      {{.Slots = {slot("a", "19:00"), slot("a", "20:00")}}, "у слотов расписания должны быть разные id"},
      {{.Slots = {slot("", "19:00")}}, "у слотов расписания должны быть разные id"},
      {{.Slots = {slot("a", "09:3")}}, "время \"09:3\": нужно ЧЧ:ММ"},
      {{.Slots = {slot("a", "24:00")}}, "время \"24:00\": нужно ЧЧ:ММ"},
      {{.Slots = {slot("a", "19:00:00")}}, "время \"19:00:00\": нужно ЧЧ:ММ"},
      {{.Slots = {slot("a", "19:00", "2025-02-30")}}, "дата \"2025-02-30\": нужно ГГГГ-ММ-ДД"},
      {{.Slots = {slot("a", "19:00", "2025-3-05")}}, "дата \"2025-3-05\": нужно ГГГГ-ММ-ДД"},
      {{.Slots = {slot("a", "19:00", "2024-02-29", true, {})}}, ""},
      {{.Slots = {slot("a", "19:00", "", true, {})}}, "у слота «Вечер» не выбраны дни недели"},
      {{.Slots = {slot("a", "19:00", "", false, {})}}, ""},
  };
  for (const auto& c : cases) {
    auto st = c.cfg.Validate();
    // A passing Status tests as true and is mapped to the empty string that the cases use for "no
    // problem".
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want);
  }
}

TEST_F(Schedule, TextListsOneLinePerStream) {
  Config c{.TimeZone = "Europe/Moscow",
           .Slots = {{.ID = "a", .Enabled = true, .Title = "Вечер кооператива", .Game = "Minecraft", .Date = "2025-03-07",
                      .Start = "20:30", .DurationMin = 60},
                     {.ID = "b", .Enabled = true, .Date = "2025-03-09", .Start = "12:00", .DurationMin = 60}},
           .Cancels = {{"a", "2025-03-07"}}};
  auto occ = c.Occurrences(At("2025-03-03T00:00:00Z"), At("2025-03-10T00:00:00Z"));
  // The second stream has no title or game, so its line ends after the time. Lines are joined by
  // "\n", with none after the last line.
  EXPECT_EQ(Text(occ), "Пт 7 марта, 20:30 — Вечер кооператива (Minecraft) — отменён\nВс 9 марта, 12:00");
  EXPECT_EQ(DayMonth(occ[0].Start), "7 марта");
  EXPECT_EQ(isoWeekday(occ[1].Start), 7);
}

TEST_F(Schedule, JSONKeepsItsOrderAndNeverNullLists) {
  Config c;
  c.Normalize(At("2025-03-14T22:00:00Z"));
  // Empty lists are written as [], never as null, and the keys keep the declared order.
  EXPECT_EQ(ordered_json(c).dump(), R"({"timeZone":"","slots":[],"cancels":[]})");
  // The second weekday does not fit an int, yet reading succeeds, and "cancels": null is accepted
  // as well. The next check shows that Normalize then drops the out-of-range weekday.
  auto read = ReadAs<Config>(ParseJSON(R"({"timeZone":"UTC","slots":[{"id":"a","enabled":true,"weekdays":[1,99999999999],
      "start":"19:00","durationMin":90}],"cancels":null})").value());
  ASSERT_TRUE(read) << read.error().Message();
  read->Normalize(At("2025-03-14T22:00:00Z"));
  EXPECT_EQ(read->Slots[0].Weekdays, (std::vector<int>{1}));
  EXPECT_EQ(ordered_json(read->Slots[0]).dump(),
            R"({"id":"a","enabled":true,"title":"","game":"","weekdays":[1],"date":"","start":"19:00","durationMin":90})");
  // 17 March 2025 is a Monday. 19:00 UTC plus 90 minutes gives the end at 20:30.
  auto occ = read->Occurrences(At("2025-03-17T00:00:00Z"), At("2025-03-18T00:00:00Z"));
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(ordered_json(occ[0]).dump(),
            R"({"slotId":"a","start":"2025-03-17T19:00:00Z","end":"2025-03-17T20:30:00Z","title":"","game":"","cancelled":false,"weekly":true})");
  // A slots object in place of an array makes reading fail.
  EXPECT_FALSE(ReadAs<Config>(ParseJSON(R"({"slots":{}})").value()));
}

}  // namespace
}  // namespace qelm::schedule

namespace qelm::schedule {
namespace {

TEST(ScheduleImage, NormalizeFillsDefaultsAndKeepsValidValues) {
  // The width 320 is kept while the height 4001 is replaced, so 320 is an accepted width and 4001
  // is not an accepted height.
  ImageSettings s{.Design = "Neon-2", .Heading = "  ", .Width = 320, .Height = 4001};
  s.Normalize();
  EXPECT_EQ(s.Design, "Neon-2") << "a valid design stays as written";
  EXPECT_EQ(s.Heading, "Расписание стримов");
  EXPECT_EQ(s.Accent, "#9146ff");
  EXPECT_EQ(s.Width, 320);
  EXPECT_EQ(s.Height, 1350);
  // "red" is kept as written, while a width of 319 is replaced by the 1080 default.
  ImageSettings t{.Design = "-bad", .Accent = "red", .Width = 319, .Height = 900};
  t.Normalize();
  EXPECT_EQ(t.Design, "night");
  EXPECT_EQ(t.Accent, "red");
  EXPECT_EQ(t.Width, 1080);
  EXPECT_EQ(t.Height, 900);
  ImageSettings u{.Width = 4001};
  u.Normalize();
  EXPECT_EQ(u.Width, 1080);
}

// DesignID trims and lowercases its input before checking it, and the error message quotes the
// lowercased text.
TEST(ScheduleImage, DesignIDs) {
  struct Case {
    const char* in;
    const char* id;  // "" when refused
    const char* err;
  } cases[] = {
      {" Neon_Week ", "neon_week", ""},
      {"a-1", "a-1", ""},
      {"", "", "у дизайна нужен id до 64 символов"},
      {"Neon Week", "", "id дизайна \"neon week\": только латиница, цифры, - и _"},
      {"_x", "", "id дизайна \"_x\": только латиница, цифры, - и _"},
      {"Неон", "", "id дизайна \"неон\": только латиница, цифры, - и _"},
      {"../x", "", "id дизайна \"../x\": только латиница, цифры, - и _"},
  };
  for (const auto& c : cases) {
    auto r = DesignID(c.in);
    EXPECT_EQ(r ? *r : "", c.id) << c.in;
    EXPECT_EQ(r ? "" : r.error().Message(), c.err) << c.in;
  }
  // 64 characters are the most that DesignID accepts.
  EXPECT_TRUE(DesignID(std::string(64, 'a')));
  EXPECT_FALSE(DesignID(std::string(65, 'a')));
}

}  // namespace
}  // namespace qelm::schedule
