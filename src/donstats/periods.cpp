/*
 * Computes local-time windows for the named statistics periods and for a stream, and turns donor
 * names into comparison keys and display names. Civil time goes through cctz in a zone looked up
 * at each call. Text goes through ICU UTF-16 strings and back to UTF-8. SafeName builds on
 * CollapseSpace, NameKey and CodePoints.
 */
#include "donstats/periods.h"

#include <array>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "donstats/config.h"

namespace qelm::donstats {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The zone is looked up at every call: TZ may change (tests set it), and
// cctz keeps loaded zones cached.
cctz::time_zone localZone() { return cctz::local_time_zone(); }

// Truncates to whole seconds before splitting into local calendar fields.
cctz::civil_second toCivil(Time t, const cctz::time_zone& tz) {
  return cctz::convert(std::chrono::time_point_cast<seconds>(t), tz);
}

Time fromCivil(const cctz::civil_second& cs, const cctz::time_zone& tz) {
  return Time(std::chrono::duration_cast<Time::duration>(cctz::convert(cs, tz).time_since_epoch()));
}

icu::UnicodeString toICU(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string fromICU(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

ordered_json ToJSON(const Range& r) { return {{"from", FormatJSONTime(r.From)}, {"to", FormatJSONTime(r.To)}}; }

// Takes t's local date at hour:00, and if t is earlier, the same hour on the date before. With
// hour 6, 05:59 on the 12th gives 06:00 on the 11th. Day arithmetic in civil_day handles month and
// year rollover.
Time dayStart(Time t, int hour) {
  auto tz = localZone();
  cctz::civil_second cs = toCivil(t, tz);
  cctz::civil_second cand(cs.year(), cs.month(), cs.day(), hour, 0, 0);
  Time start = fromCivil(cand, tz);
  if (t < start) start = fromCivil(cctz::civil_second(cctz::civil_day(cand) - 1) + hour * 3600, tz);
  return start;
}

// days7 and days30 are rolling windows of 168 and 720 hours back from now, with an open end. day,
// week and month start from the statistics day holding now, so their bounds fall at hour:00 local.
// Other names get both bounds zero, which is open on both sides.
Range CalendarRange(std::string_view name, Time now, int hour) {
  if (name == "days7") return {now - hours(168), Time{}};
  if (name == "days30") return {now - hours(720), Time{}};
  if (name != "day" && name != "week" && name != "month") return {};
  auto tz = localZone();
  Time start = dayStart(now, hour);
  cctz::civil_day day(toCivil(start, tz));
  auto at = [&](cctz::civil_day d) { return fromCivil(cctz::civil_second(d) + hour * 3600, tz); };
  if (name == "day") return {at(day), at(day + 1)};
  if (name == "week") {
    // Days since Monday.
    int back = 0;
    // For example, a Wednesday gives back 2, so the week starts two days earlier.
    switch (cctz::get_weekday(day)) {
      case cctz::weekday::monday: back = 0; break;
      case cctz::weekday::tuesday: back = 1; break;
      case cctz::weekday::wednesday: back = 2; break;
      case cctz::weekday::thursday: back = 3; break;
      case cctz::weekday::friday: back = 4; break;
      case cctz::weekday::saturday: back = 5; break;
      case cctz::weekday::sunday: back = 6; break;
    }
    cctz::civil_day monday = day - back;
    return {at(monday), at(monday + 7)};
  }
  cctz::civil_month month(day);
  // month + 1 rolls December into January of the next year.
  return {at(cctz::civil_day(month)), at(cctz::civil_day(month + 1))};
}

Range StreamRange(const StreamRules& rules, Time now, const storage::StreamRow& row) {
  Time end = IsZero(row.EndedAt) ? now : row.EndedAt;
  // The extra second keeps a donation at exactly end plus afterMin inside Range's half-open bound.
  return {row.StartedAt - minutes(rules.BeforeMin), end + minutes(rules.AfterMin) + seconds(1)};
}

std::string PeriodLabel(std::string_view name) {
  if (name == "day") return "дня";
  if (name == "week") return "недели";
  if (name == "month") return "месяца";
  if (name == "days7") return "за 7 дней";
  if (name == "days30") return "за 30 дней";
  if (name == "stream") return "стрима";
  return "за всё время";
}

// Trims leading and trailing white space and turns each inner run into one space. pending is set
// only once output exists, and a space is written only before the next visible character.
std::string CollapseSpace(std::string_view s) {
  icu::UnicodeString u = toICU(s), out;
  bool pending = false;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      pending = !out.isEmpty();
      continue;
    }
    if (pending) out.append(static_cast<UChar>(' '));
    pending = false;
    out.append(c);
  }
  return fromICU(out);
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so "ёж", four bytes long, counts
// 2.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Lower-casing turns Ё into ё first, so both upper and lower case end up as е (U+0435).
std::string NameKey(std::string_view name) {
  icu::UnicodeString u = toICU(CollapseSpace(name));
  u.toLower(icu::Locale::getRoot());
  u.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x0451)), icu::UnicodeString(static_cast<UChar>(0x0435)));
  return fromICU(u);
}

bool IsAnonymousKey(std::string_view key) {
  // The empty key is included, so a name made only of spaces counts as anonymous.
  static constexpr std::array<std::string_view, 6> kKeys = {"", "аноним", "анонимно", "anonymous", "anon", "аноним."};
  for (auto k : kKeys)
    if (k == key) return true;
  return false;
}

// Checks anonymity on the key, links on the collapsed name, then banned words as substrings of the
// key, so a banned word inside a longer name hides it. A non-positive NameMaxLen turns cutting
// off.
std::string SafeName(std::string_view name, const Config& cfg) {
  std::string s = CollapseSpace(name);
  std::string key = NameKey(s);
  if (s.empty() || IsAnonymousKey(key)) return cfg.AnonymousName;
  if (re2::RE2::PartialMatch(s, patterns::Link())) return "***";
  for (const auto& w : cfg.BannedWords) {
    std::string word = NameKey(w);
    if (!word.empty() && key.find(word) != std::string::npos) return "***";
  }
  size_t n = CodePoints(s);
  if (cfg.NameMaxLen <= 0 || n <= static_cast<size_t>(cfg.NameMaxLen)) return s;
  // Cut after NameMaxLen - 1 code points.
  size_t keep = static_cast<size_t>(cfg.NameMaxLen - 1), pos = 0, seen = 0;
  while (pos < s.size()) {
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) {
      if (seen == keep) break;
      ++seen;
    }
    ++pos;
  }
  std::string cut(TrimUnicodeSpace(std::string_view(s).substr(0, pos)));
  return cut + "\u2026";
}

}  // namespace qelm::donstats
