/*
 * Turns a schedule config of weekly and one-off slots into concrete timed occurrences,
 * Russian-language labels and text, and JSON. Every time goes through the config's zone from
 * Location. Wall-clock times become instants through wallTime, which settles clock-change gaps and
 * repeated hours the same way for Occurrences, Next, WeekStart and desired. Normalize is meant to
 * run before Validate: it trims text, fills in a default duration, cleans weekday lists and drops
 * cancels older than the keep window. Cancels are matched by slot ID and by the start's calendar
 * date, both written as "YYYY-MM-DD" text. desired lists the next start of each enabled slot,
 * keyed by a text built from the fields that define it.
 */
#include "schedule/schedule.h"
#include "schedule/twitch.h"

#include <cctz/civil_time.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/localtime.h"
#include "core/text.h"
#include "core/zones.h"

namespace qelm::schedule {

namespace {

using std::chrono::seconds;

// Normalize puts this in for any duration of zero or less.
constexpr int64_t kDefaultDurationMin = 180;
// Normalize drops cancels dated more than this many days before today.
constexpr int kCancelKeepDays = 14;
// Next looks this many calendar days ahead.
constexpr int kNextDays = 15;

// Names that ZoneLabel labels by their offset from Moscow instead of from UTC.
constexpr std::string_view kRussianZones[] = {
    "Europe/Kaliningrad", "Europe/Moscow",     "Europe/Simferopol", "Europe/Kirov",       "Europe/Volgograd",
    "Europe/Astrakhan",   "Europe/Saratov",    "Europe/Ulyanovsk",  "Europe/Samara",      "Asia/Yekaterinburg",
    "Asia/Omsk",          "Asia/Novosibirsk",  "Asia/Barnaul",      "Asia/Tomsk",         "Asia/Novokuznetsk",
    "Asia/Krasnoyarsk",   "Asia/Irkutsk",      "Asia/Chita",        "Asia/Yakutsk",       "Asia/Khandyga",
    "Asia/Vladivostok",   "Asia/Ust-Nera",     "Asia/Magadan",      "Asia/Sakhalin",      "Asia/Srednekolymsk",
    "Asia/Kamchatka",     "Asia/Anadyr",       "W-SU",
};

// Moscow, loaded once; without it the labels take the UTC form.
const std::pair<cctz::time_zone, bool>& moscowZone() {
  // A function-local static, so the zone is loaded once, on first use; the bool records whether
  // loading worked.
  static const std::pair<cctz::time_zone, bool> z = [] {
    cctz::time_zone tz;
    bool ok = core::LoadZone("Europe/Moscow", &tz);
    return std::pair{tz, ok};
  }();
  return z;
}

// Drops the part below a second, because cctz works in whole seconds.
cctz::time_point<seconds> secs(Time t) { return std::chrono::time_point_cast<seconds>(t); }
Time fromSecs(cctz::time_point<seconds> t) { return Time(std::chrono::duration_cast<Time::duration>(t.time_since_epoch())); }

// The wall-clock time of t in its own zone.
cctz::civil_second civil(const ZonedTime& t) { return cctz::convert(secs(t.At), t.In.TZ); }

// The instant of a wall-clock time in z; in a gap, the moment the clocks
// moved past it; a repeated hour takes its first pass.
Time wallTime(const cctz::time_zone& z, const cctz::civil_second& cs) {
  auto at = z.lookup(cs);
  // SKIPPED gives the transition instant; for example, when clocks jump from 02:00 to 03:00, 02:30
  // maps to the 03:00 instant. For a repeated hour, pre is the earlier offset's reading.
  return fromSecs(at.kind == cctz::time_zone::civil_lookup::SKIPPED ? at.trans : at.pre);
}

bool number(std::string_view s, int& out) {
  // Accepts digits only, so signs and spaces, which from_chars would handle differently, are
  // rejected first; a number too large for int fails through ec.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "YYYY-MM-DD" of a real day.
bool parseDate(std::string_view s, cctz::civil_day& out) {
  int y = 0, m = 0, d = 0;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !number(s.substr(0, 4), y) || !number(s.substr(5, 2), m) ||
      !number(s.substr(8, 2), d))
    return false;
  // civil_day normalises out-of-range fields, so month 2 day 30 rolls into the next month; the
  // comparison below catches it.
  cctz::civil_day day(y, m, d);
  if (day.year() != y || day.month() != m || day.day() != d) return false;
  out = day;
  return true;
}

// Zero-padded, so the text reads back through parseDate and sorts as text in date order, which
// Normalize's cutoff relies on.
std::string dateText(const cctz::civil_day& d) { return fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day()); }

int isoOf(cctz::weekday w) {
  switch (w) {
    case cctz::weekday::monday: return 1;
    case cctz::weekday::tuesday: return 2;
    case cctz::weekday::wednesday: return 3;
    case cctz::weekday::thursday: return 4;
    case cctz::weekday::friday: return 5;
    case cctz::weekday::saturday: return 6;
    case cctz::weekday::sunday: return 7;
  }
  // Reached only for a value outside the seven enumerators.
  return 1;
}

std::string trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

}  // namespace

// Index 0 is empty, so ISO weekdays 1 to 7 index directly.
const std::string_view weekdayShort[8] = {"", "Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"};
// Index 0 is empty, so months 1 to 12 index directly.
const std::string_view monthGenitive[13] = {"",        "января",   "февраля", "марта",  "апреля", "мая",    "июня",
                                            "июля",    "августа",  "сентября", "октября", "ноября", "декабря"};

// The offset in force at At, so it changes across daylight-saving changes.
std::chrono::seconds ZonedTime::Offset() const { return seconds(In.TZ.lookup(secs(At)).offset); }

std::string ZonedTime::RFC3339() const { return FormatJSONTime(At, Offset()); }

std::string Occurrence::Key() const {
  // Whole seconds always, as the key is compared as text.
  ZonedTime s{Time(std::chrono::time_point_cast<seconds>(Start.At)), Start.In};
  // Slot ID, '@' and the start with its offset.
  return SlotID + "@" + s.RFC3339();
}

// Falls back to the local zone with an empty Name when TimeZone is empty or fails to load;
// ZoneLabel then never uses the Moscow form.
Zone Config::Location() const {
  Zone z;
  if (!TimeZone.empty() && core::LoadZone(TimeZone, &z.TZ)) {
    z.Name = TimeZone;
    return z;
  }
  z.TZ = core::LocalZone();
  return z;
}

// Hours take one or two digits and minutes exactly two, after trimming: "9:05" passes, while
// "09:5" and "24:00" fail. The error quotes the text as it was given.
Result<std::pair<int, int>> parseClock(std::string_view text) {
  std::string_view s = TrimUnicodeSpace(text);
  auto bad = [&] { return Fail("время " + Quote(text) + ": нужно ЧЧ:ММ"); };
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view hs = s.substr(0, colon), ms = s.substr(colon + 1);
  int h = 0, m = 0;
  if (hs.empty() || hs.size() > 2 || ms.size() != 2 || !number(hs, h) || !number(ms, m) || h > 23 || m > 59)
    return bad();
  return std::pair{h, m};
}

// Weekdays become unique, sorted values from 1 to 7; for example {5, 0, 2, 5} becomes {2, 5}.
void Config::Normalize(Time now) {
  for (auto& s : Slots) {
    s.Title = trimmed(s.Title);
    s.Game = trimmed(s.Game);
    s.Date = trimmed(s.Date);
    if (s.DurationMin <= 0) s.DurationMin = kDefaultDurationMin;
    std::vector<int> days;
    for (int d : s.Weekdays)
      if (d >= 1 && d <= 7 && std::find(days.begin(), days.end(), d) == days.end()) days.push_back(d);
    std::sort(days.begin(), days.end());
    s.Weekdays = std::move(days);
  }
  // The cutoff uses the local zone, not the plan's TimeZone.
  cctz::civil_day today = cctz::civil_day(cctz::convert(secs(now), core::LocalZone()));
  std::string cutoff = dateText(today - kCancelKeepDays);
  // A text comparison; a cancel whose date is empty or shorter sorts below the cutoff and is
  // dropped too.
  std::erase_if(Cancels, [&](const Cancel& c) { return c.Date < cutoff; });
}

Status Config::Validate() const {
  if (!TimeZone.empty()) {
    cctz::time_zone z;
    if (!core::LoadZone(TimeZone, &z)) return Fail("неизвестный часовой пояс " + Quote(TimeZone));
  }
  std::set<std::string> seen;
  for (const auto& s : Slots) {
    // Also rejects an empty ID.
    if (s.ID.empty() || !seen.insert(s.ID).second) return Fail("у слотов расписания должны быть разные id");
    if (auto c = parseClock(s.Start); !c) return Fail(c.error());
    cctz::civil_day d;
    if (!s.Date.empty() && !parseDate(s.Date, d)) return Fail("дата " + Quote(s.Date) + ": нужно ГГГГ-ММ-ДД");
    // Only enabled weekly slots need days; a disabled slot with none passes.
    if (s.Date.empty() && s.Weekdays.empty() && s.Enabled) return Fail("у слота «" + s.Title + "» не выбраны дни недели");
  }
  return {};
}

// Starts in [from, to) for every enabled slot with a valid start. A one-off slot gives at most one
// occurrence; a weekly slot is tried on each calendar day from from's day onward while that day's
// midnight is before to. Invalid slots are skipped without an error.
std::vector<Occurrence> Config::Occurrences(Time from, Time to) const {
  const Zone z = Location();
  std::vector<Occurrence> out;
  for (const auto& s : Slots) {
    if (!s.Enabled) continue;
    auto clock = parseClock(s.Start);
    if (!clock) continue;
    auto offer = [&](const cctz::civil_day& day, bool weekly) {
      // The slot's wall time on that day; in a gap it moves to the transition.
      Time start = wallTime(z.TZ, cctz::civil_second(day.year(), day.month(), day.day(), clock->first, clock->second, 0));
      if (start < from || start >= to) return;
      Occurrence o;
      o.SlotID = s.ID;
      o.Start = {start, z};
      // Minutes are added to the instant, so across a clock change the wall-clock length differs.
      o.End = {start + std::chrono::minutes(s.DurationMin), z};
      o.Title = s.Title;
      o.Game = s.Game;
      o.Weekly = weekly;
      // The start's date in the plan's zone, in the same text form the cancels use.
      std::string date = dateText(cctz::civil_day(civil(o.Start)));
      o.Cancelled = std::any_of(Cancels.begin(), Cancels.end(),
                                [&](const Cancel& c) { return c.SlotID == s.ID && c.Date == date; });
      out.push_back(std::move(o));
    };
    if (!s.Date.empty()) {
      cctz::civil_day day;
      // A Date that does not parse gives nothing, and the slot is not treated as weekly either.
      if (parseDate(s.Date, day)) offer(day, false);
      continue;
    }
    if (s.Weekdays.empty()) continue;
    // Stepping by calendar day, not by 24 hours: a day of a clock change
    // is counted once.
    for (cctz::civil_day day(cctz::convert(secs(from), z.TZ)); wallTime(z.TZ, cctz::civil_second(day)) < to; ++day) {
      int wd = isoOf(cctz::get_weekday(day));
      if (std::find(s.Weekdays.begin(), s.Weekdays.end(), wd) != s.Weekdays.end()) offer(day, true);
    }
  }
  // A stable sort keeps slot order for equal starts.
  std::stable_sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) { return a.Start.At < b.Start.At; });
  return out;
}

std::pair<Occurrence, bool> Config::Next(Time after) const {
  const Zone z = Location();
  cctz::civil_second at = cctz::convert(secs(after), z.TZ);
  // The same wall time fifteen days later: for example, 18:45 now gives 18:45 fifteen calendar
  // days ahead.
  cctz::civil_second later = cctz::civil_second(cctz::civil_day(at) + kNextDays) +
                             (at - cctz::civil_second(cctz::civil_day(at)));
  // from is inclusive, so an occurrence starting exactly at after is returned; cancelled ones are
  // skipped.
  for (auto& o : Occurrences(after, wallTime(z.TZ, later)))
    if (!o.Cancelled) return {std::move(o), true};
  return {Occurrence{}, false};
}

ZonedTime Config::WeekStart(Time t) const {
  const Zone z = Location();
  cctz::civil_day day(cctz::convert(secs(t), z.TZ));
  // For example, a Wednesday (ISO 3) goes back 2 days to Monday.
  day -= isoOf(cctz::get_weekday(day)) - 1;
  // Midnight through wallTime, so a clock change at midnight gives the transition instant.
  return {wallTime(z.TZ, cctz::civil_second(day)), z};
}

int isoWeekday(const ZonedTime& t) { return isoOf(cctz::get_weekday(cctz::civil_day(civil(t)))); }

std::string DayMonth(const ZonedTime& t) {
  auto cs = civil(t);
  // The day number without padding, then the month in genitive: day 4 of month 3 gives "4 марта".
  return fmt::format("{} {}", cs.day(), monthGenitive[cs.month()]);
}

std::string ZoneLabel(const ZonedTime& t) {
  const int64_t s = t.Offset().count();
  const auto& [moscow, haveMoscow] = moscowZone();
  // Only a named zone from the list; a local fallback with an empty Name gets the UTC form.
  bool russian = !t.In.Name.empty() &&
                 std::find(std::begin(kRussianZones), std::end(kRussianZones), t.In.Name) != std::end(kRussianZones);
  if (russian && haveMoscow) {
    // Whole hours from Moscow at that instant, truncated toward zero: an offset of +5 h against
    // Moscow's +3 h gives "МСК+2", and a half hour is dropped.
    int64_t k = (s - moscow.lookup(secs(t.At)).offset) / 3600;
    return k == 0 ? "МСК" : fmt::format("МСК{:+d}", k);
  }
  if (s == 0) return "UTC";
  // Truncation toward zero keeps the sign on the hours: 19800 s gives "UTC+5:30", -12600 s gives
  // "UTC-3:30".
  int64_t hours = s / 3600, minutes = std::abs(s % 3600) / 60;
  if (minutes != 0) return fmt::format("UTC{:+d}:{:02d}", hours, minutes);
  return fmt::format("UTC{:+d}", hours);
}

std::string Text(const std::vector<Occurrence>& occurrences) {
  std::string out;
  for (const auto& o : occurrences) {
    if (!out.empty()) out += "\n";
    auto cs = civil(o.Start);
    // For example "Пт 6 марта, 20:30", then the title, game and cancel mark if present.
    out += fmt::format("{} {}, {:02}:{:02}", weekdayShort[isoWeekday(o.Start)], DayMonth(o.Start), cs.hour(), cs.minute());
    if (!o.Title.empty()) out += " — " + o.Title;
    if (!o.Game.empty()) out += " (" + o.Game + ")";
    if (o.Cancelled) out += " — отменён";
  }
  return out;
}

// ---- JSON ----

void to_json(ordered_json& j, const Slot& s) {
  j = ordered_json{{"id", s.ID},     {"enabled", s.Enabled}, {"title", s.Title},          {"game", s.Game},
                   {"weekdays", s.Weekdays}, {"date", s.Date}, {"start", s.Start}, {"durationMin", s.DurationMin}};
}

void to_json(ordered_json& j, const Cancel& c) { j = ordered_json{{"slotId", c.SlotID}, {"date", c.Date}}; }

void to_json(ordered_json& j, const Config& c) {
  j = ordered_json{{"timeZone", c.TimeZone}, {"slots", c.Slots}, {"cancels", c.Cancels}};
  // Lists are never null, even when empty.
  if (c.Slots.empty()) j["slots"] = ordered_json::array();
  if (c.Cancels.empty()) j["cancels"] = ordered_json::array();
}

void to_json(ordered_json& j, const Occurrence& o) {
  j = ordered_json{{"slotId", o.SlotID},       {"start", o.Start.RFC3339()}, {"end", o.End.RFC3339()},
                   {"title", o.Title},         {"game", o.Game},             {"cancelled", o.Cancelled},
                   {"weekly", o.Weekly}};
}

void ReadJSON(const JSONReader& r, Slot& out) {
  r.Expect(JSONKind::Object);
  out.ID = r.Str("id");
  out.Enabled = r.Bool("enabled");
  out.Title = r.Str("title");
  out.Game = r.Str("game");
  // Cleared first, so reading over an existing slot does not add to its old days.
  out.Weekdays.clear();
  for (const auto& el : r.List("weekdays").Elements()) {
    // Anything but 1 to 7 is dropped by Normalize; 0 stands for it here.
    int64_t d = el.AsInt(0, kJSONSaturate);
    out.Weekdays.push_back(d >= 1 && d <= 7 ? static_cast<int>(d) : 0);
  }
  out.Date = r.Str("date");
  out.Start = r.Str("start");
  // Zero or negative values are later replaced by the default in Normalize.
  out.DurationMin = r.Int("durationMin", 0, kJSONSaturate);
}

void ReadJSON(const JSONReader& r, Cancel& out) {
  r.Expect(JSONKind::Object);
  out.SlotID = r.Str("slotId");
  out.Date = r.Str("date");
}

void ReadJSON(const JSONReader& r, Config& out) {
  r.Expect(JSONKind::Object);
  out.TimeZone = r.Str("timeZone");
  ReadListOver(r, "slots", out.Slots);
  ReadListOver(r, "cancels", out.Cancels);
}

}  // namespace qelm::schedule

namespace qelm::schedule {

// One entry per future start: a one-off slot only if its start is strictly after now, and a weekly
// slot once per listed weekday at its next start. The key text joins title, game, start, duration
// and zone, so changing any of them gives a different key.
std::vector<Wanted> desired(const Config& plan, Time now) {
  const Zone z = plan.Location();
  std::vector<Wanted> out;
  for (const auto& s : plan.Slots) {
    if (!s.Enabled) continue;
    auto clock = parseClock(s.Start);
    if (!clock) continue;
    const std::string base =
        fmt::format("c2|{}|{}|{}|{}|{}", s.Title, s.Game, s.Start, s.DurationMin, plan.TimeZone);
    auto at = [&](const cctz::civil_day& day) {
      return wallTime(z.TZ, cctz::civil_second(day.year(), day.month(), day.day(), clock->first, clock->second, 0));
    };
    if (!s.Date.empty()) {
      cctz::civil_day day;
      if (!parseDate(s.Date, day)) continue;
      Time start = at(day);
      if (start > now) out.push_back({s.ID, s, {start, z}, base + "|" + s.Date, false});
      continue;
    }
    // A sorted copy, so the output follows weekday order even when Normalize has not run.
    std::vector<int> days = s.Weekdays;
    std::sort(days.begin(), days.end());
    for (int w : days) {
      cctz::civil_day day(cctz::convert(secs(now), z.TZ));
      // Steps forward from today at most seven days until the weekday matches.
      for (int i = 0; i < 7 && isoOf(cctz::get_weekday(day)) != w; ++i) ++day;
      Time start = at(day);
      // For example, now Wednesday 21:00 and a Wednesday 20:30 slot: today's start has passed, so
      // the start is a week later, taken again as the slot's wall time.
      if (start <= now) start = at(day + 7);
      // The ID carries the weekday, for example "eve/5", and the key ends with it.
      out.push_back({s.ID + "/" + std::to_string(w), s, {start, z}, base + "|" + std::to_string(w), true});
    }
  }
  return out;
}

}  // namespace qelm::schedule
