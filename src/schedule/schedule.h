#pragma once
// The streamer's plan of streams and the concrete streams it gives on the
// calendar. A plan is a list of slots, each repeating on weekdays or
// happening once on a date, at a wall-clock time of the plan's one zone.
// Everything here is computation over values: any thread may call it.
#include <cctz/time_zone.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/timefmt.h"

namespace qelm::schedule {

// A zone and its database name; the computer's own zone has no name.
struct Zone {
  cctz::time_zone TZ;
  std::string Name;
};

// An instant as the plan's zone shows it.
struct ZonedTime {
  Time At{};
  Zone In;
  // RFC 3339 with the zone's offset at that instant ("Z" at offset zero),
  // a fraction only when it is not zero.
  std::string RFC3339() const;
  std::chrono::seconds Offset() const;
};

struct Slot {
  std::string ID;
  bool Enabled = false;
  std::string Title, Game;
  std::vector<int> Weekdays;  // ISO, 1 Monday to 7 Sunday
  std::string Date;           // "YYYY-MM-DD" for a one-off stream, else empty
  std::string Start;          // "HH:MM"
  int64_t DurationMin = 0;
};

struct Cancel {
  std::string SlotID;
  std::string Date;  // the cancelled stream's start date in the plan's zone
};

struct Occurrence {
  std::string SlotID;
  ZonedTime Start, End;
  std::string Title, Game;
  bool Cancelled = false;
  bool Weekly = false;
  // "<slot id>@<start as RFC 3339 in the plan's zone>": names one stream
  // for the facts other parts remember about it.
  std::string Key() const;
};

struct Config {
  std::string TimeZone;  // empty: the computer's zone
  std::vector<Slot> Slots;
  std::vector<Cancel> Cancels;

  // The zone of TimeZone; the computer's zone when it is empty or names no
  // zone of the database.
  Zone Location() const;
  // Tidies the plan: trimmed texts, default durations, weekdays once each
  // and sorted, cancels older than 14 days (by the computer's calendar
  // at now) dropped.
  void Normalize(Time now = Clock::now());
  // The first problem of the plan, in Russian, for the streamer.
  Status Validate() const;
  // Every stream of every enabled slot starting in [from, to), by start;
  // streams starting at once keep their slots' order.
  std::vector<Occurrence> Occurrences(Time from, Time to) const;
  // The first stream not cancelled that starts within 15 calendar days
  // of after (never one that already started).
  std::pair<Occurrence, bool> Next(Time after) const;
  // Monday 00:00 in the plan's zone of the week holding t.
  ZonedTime WeekStart(Time t) const;
};

// A slot's "HH:MM" (or "H:MM"), surrounding white space allowed.
Result<std::pair<int, int>> parseClock(std::string_view text);
// The ISO weekday of t's date in its own zone, 1 Monday to 7 Sunday.
int isoWeekday(const ZonedTime& t);
// "3 марта".
std::string DayMonth(const ZonedTime& t);
// One line per stream: "Пт 7 марта, 20:30 — Вечер кооператива (Minecraft) — отменён".
std::string Text(const std::vector<Occurrence>& occurrences);
// The offset at t in t's zone: "МСК", "МСК+2" for the Russian zones,
// else "UTC", "UTC+1", "UTC+5:30".
std::string ZoneLabel(const ZonedTime& t);

extern const std::string_view weekdayShort[8];
extern const std::string_view monthGenitive[13];

// JSON, fields in the order the settings file keeps them.
void to_json(ordered_json& j, const Slot& s);
void to_json(ordered_json& j, const Cancel& c);
void to_json(ordered_json& j, const Config& c);
void to_json(ordered_json& j, const Occurrence& o);
void ReadJSON(const JSONReader& r, Slot& out);
void ReadJSON(const JSONReader& r, Cancel& out);
void ReadJSON(const JSONReader& r, Config& out);

}  // namespace qelm::schedule
