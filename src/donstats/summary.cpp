// Reading the stored donations back: the end-of-stream summary with its
// thank-you text, the overview of a period by day and service, and the CSV
// export.
#include <algorithm>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include "donations/format.h"
#include "donstats/service.h"
#include "storage/db.h"
#include "storage/donations_store.h"
#include "storage/json_forms.h"

namespace qelm::donstats {

namespace {

using std::chrono::hours;

std::string rub(double v) { return donations::FormatAmount(v, "RUB"); }

// Truncates to whole seconds and converts to the machine's local zone. Every date and day boundary
// below depends on that zone.
cctz::civil_second local(Time t) {
  return cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(t), cctz::local_time_zone());
}

// Overview labels; the CSV writes "manual" as stored.
std::string overviewLabel(std::string_view p) { return p == "manual" ? "Вручную" : ProviderLabel(p); }
std::string csvLabel(std::string_view p) { return p == "manual" ? "manual" : ProviderLabel(p); }

// Quotes a field that contains ";", a double quote, CR or LF, or that starts with whitespace.
// Inner quotes are doubled, so a"b is written as "a""b".
std::string csvField(std::string_view v) {
  bool quote = v.find_first_of(";\"\r\n") != std::string_view::npos ||
               (!v.empty() && std::isspace(static_cast<unsigned char>(v.front())));
  if (!quote) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csvAmount(double v) {
  std::string s = donations::FormatPlain(v);
  // Decimal comma, for example "957.96" becomes "957,96".
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

ordered_json days(const std::vector<DayPoint>& d) {
  ordered_json a = ordered_json::array();
  for (const auto& p : d) a.push_back({{"day", p.Day}, {"total", p.Total}, {"count", p.Count}});
  return a;
}

}  // namespace

// An unknown provider name is returned as given.
std::string ProviderLabel(std::string_view p) {
  if (p == "donationalerts") return "DonationAlerts";
  if (p == "donatepay") return "DonatePay";
  if (p == "donatex") return "DonateX";
  if (p == "test") return "Тест";
  return std::string(p);
}

ordered_json ToJSON(const StreamSummary& s) {
  ordered_json top = ordered_json::array();
  for (const auto& d : s.Top) top.push_back(ToJSON(d));
  ordered_json donors = ordered_json::array();
  for (const auto& d : s.Donors) donors.push_back(d);
  ordered_json stream;
  storage::to_json(stream, s.Stream);
  // "biggest" is null when the range has no biggest donation.
  return {{"stream", stream},   {"total", s.Total}, {"count", s.Count},
          {"top", top},         {"biggest", s.Biggest ? ToJSON(*s.Biggest) : ordered_json(nullptr)},
          {"donors", donors},   {"text", s.Text}};
}

ordered_json ToJSON(const Overview& o) {
  ordered_json providers = ordered_json::array();
  for (const auto& p : o.Providers)
    providers.push_back({{"provider", p.Provider}, {"label", p.Label}, {"total", p.Total}, {"count", p.Count}});
  return {{"stats", ToJSON(o.Stats)}, {"days", days(o.Days)}, {"providers", providers}, {"stored", o.Stored}};
}

Result<StreamSummary> Service::Summary(int64_t streamID) {
  auto found = StreamRangeByID(streamID);
  if (!found) return std::unexpected(found.error());
  auto [range, row] = *found;
  auto st = statsIn(range.From, range.To, "");
  if (!st) return std::unexpected(st.error());
  donstats::Config cfg = config();
  StreamSummary s;
  s.Stream = row;
  s.Total = st->Stats.Total;
  s.Count = st->Stats.Count;
  s.Biggest = st->Stats.Biggest;
  const auto& ranked = st->Stats.Donors;
  // Top holds at most the first three ranked donors.
  for (size_t i = 0; i < ranked.size() && i < 3; ++i) s.Top.push_back(ranked[i]);
  std::vector<Donor> byFirst = ranked;
  // The donor list is ordered by each donor's first donation in the stream. The stable sort keeps
  // ranking order for equal times.
  std::stable_sort(byFirst.begin(), byFirst.end(), [&](const Donor& a, const Donor& b) {
    return st->FirstAt[a.Key] < st->FirstAt[b.Key];
  });
  std::vector<std::string> names;
  for (const auto& d : byFirst) {
    s.Donors.push_back(d.Name);
    names.push_back(cfg.Summary.ShowAmounts ? d.Name + " (" + rub(d.Amount) + ")" : d.Name);
  }
  // With "lines", names A and B become "\nA\nB\n", one per line; otherwise they become "A, B".
  bool lines = cfg.Summary.Separator == "lines";
  std::string donors;
  for (size_t i = 0; i < names.size(); ++i) donors += (i ? (lines ? "\n" : ", ") : "") + names[i];
  if (lines && !donors.empty()) donors = "\n" + donors + "\n";
  std::string top;
  for (size_t i = 0; i < s.Top.size(); ++i) top += (i ? ", " : "") + s.Top[i].Name + " — " + rub(s.Top[i].Amount);
  std::string biggest = s.Biggest ? s.Biggest->Name + " — " + rub(s.Biggest->Amount) : "";
  auto c = local(row.StartedAt);
  // The stream's start date in local time, as DD.MM.YYYY.
  std::string date = fmt::format("{:02}.{:02}.{:04}", c.day(), c.month(), c.year());
  // Trimming removes the spaces or newlines left at the ends when a placeholder comes out empty.
  s.Text = std::string(TrimUnicodeSpace(fillText(cfg.Summary.Template, {{"donors", donors},
                                                                        {"total", rub(s.Total)},
                                                                        {"count", donations::FormatNumber(s.Count)},
                                                                        {"top", top},
                                                                        {"biggest", biggest},
                                                                        {"date", date}})));
  return s;
}

Result<donstats::Overview> Service::Overview(std::string_view periodName) {
  auto stats = period(periodName, "");
  if (!stats) return std::unexpected(stats.error());
  donstats::Overview o;
  o.Stats = *stats;
  if (db_) {
    auto n = db_->DonationCount();
    // A failed count is shown as 0 instead of failing the overview.
    o.Stored = n ? *n : 0;
  }
  Time t = now();
  donstats::Config cfg = config();
  Time from = stats->Range.From;
  // A zero From (all time) becomes 30 days back at the same local time of day. For example,
  // 2025-03-12 15:30 gives 2025-02-10 15:30.
  if (IsZero(from)) {
    auto c = local(t);
    from = cctz::convert(cctz::civil_second(cctz::civil_day(c) - 30) + (c - cctz::civil_second(cctz::civil_day(c))),
                         cctz::local_time_zone());
  }
  Time to = stats->Range.To;
  // The end is clamped to now, so no future days are listed.
  if (IsZero(to) || to > t) to = t;
  auto rows = db_ ? db_->DonationsBetween(from, to) : Result<std::vector<storage::DonationRow>>(Fail("database is closed"));
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, DayPoint> byDay;
  std::vector<ProviderTotal> providers;
  for (const auto& r : *rows) {
    // Excluded and record-only rows are left out of the day and service totals.
    if (r.Excluded || r.RecordOnly) continue;
    double amount = EffectiveRUB(r);
    // Each donation counts toward the local date of the day start it falls in, as shifted by
    // DayStartHour.
    std::string day = LocalDate(dayStart(r.CreatedAt, cfg.DayStartHour));
    auto& p = byDay[day];
    p.Total += amount;
    p.Count += 1;
    // Services are kept in first-seen order, which the stable sort below keeps for equal totals.
    auto it = std::find_if(providers.begin(), providers.end(), [&](const auto& x) { return x.Provider == r.Provider; });
    if (it == providers.end()) {
      providers.push_back({r.Provider, overviewLabel(r.Provider), 0, 0});
      it = providers.end() - 1;
    }
    it->Total += amount;
    it->Count += 1;
  }
  // The days of the shown range, at most the last 62.
  auto tz = cctz::local_time_zone();
  Time first = dayStart(from, cfg.DayStartHour);
  // A range longer than 62 days starts 61 days before the date of `to`, so at most 62 points are
  // produced.
  if (to - first > hours(62 * 24)) {
    auto c = local(to);
    Time back = cctz::convert(cctz::civil_second(cctz::civil_day(c) - 61) + (c - cctz::civil_second(cctz::civil_day(c))), tz);
    first = dayStart(back, cfg.DayStartHour);
  }
  cctz::civil_day day(local(first));
  // Each day starts at DayStartHour local time, and days with no donations get zero points. The
  // walk stops at the first start at or after `to`; the guard caps it at 400 days.
  for (int guard = 0; guard < 400; ++guard, ++day) {
    Time start = cctz::convert(cctz::civil_second(day) + cfg.DayStartHour * 3600, tz);
    if (start >= to) break;
    std::string key = LocalDate(start);
    DayPoint p{key, 0, 0};
    // Day sums are rounded to kopecks only here, after all additions.
    if (auto it = byDay.find(key); it != byDay.end()) p = {key, donations::RoundKopecks(it->second.Total), it->second.Count};
    o.Days.push_back(p);
  }
  for (auto& p : providers) p.Total = donations::RoundKopecks(p.Total);
  std::stable_sort(providers.begin(), providers.end(), [](const auto& a, const auto& b) { return a.Total > b.Total; });
  o.Providers = std::move(providers);
  return o;
}

std::string LocalDate(Time t) {
  auto c = local(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year(), c.month(), c.day());
}

Result<std::string> Service::CSV(std::string_view periodName) {
  Range range;
  // An empty period or "all" leaves the range zero.
  if (!periodName.empty() && periodName != "all") range = PeriodRange(periodName, now()).Range;
  if (!db_) return Fail("database is closed");
  auto rows = db_->DonationsBetween(range.From, range.To);
  if (!rows) return std::unexpected(rows.error());
  // A stream range that is empty (no stream yet) holds nothing.
  bool none = !IsZero(range.From) && range.From == range.To;
  // The UTF-8 byte order mark, so spreadsheet programs read the Cyrillic text correctly.
  std::string out = "\xEF\xBB\xBF";
  out += "Дата;Сервис;Ник;Сумма;Валюта;Сумма в рублях;Сообщение;Исключён;Источник\n";
  if (none) return out;
  for (const auto& r : *rows) {
    auto c = local(r.CreatedAt);
    std::string date =
        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year(), c.month(), c.day(), c.hour(), c.minute(), c.second());
    // Unlike the overview, every row is written, excluded and record-only ones included, with "да"
    // in the excluded column.
    std::vector<std::string> f{date,
                               csvLabel(r.Provider),
                               r.User,
                               csvAmount(r.Amount),
                               r.Currency,
                               csvAmount(EffectiveRUB(r)),
                               r.Message,
                               r.Excluded ? "да" : "",
                               r.Source};
    for (size_t i = 0; i < f.size(); ++i) out += (i ? ";" : "") + csvField(f[i]);
    out += "\n";
  }
  return out;
}

}  // namespace qelm::donstats
