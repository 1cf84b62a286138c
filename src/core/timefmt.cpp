/*
 * Formats and parses RFC 3339 timestamps in two forms. The database form uses whole seconds in UTC
 * and turns a zero Time into an empty string. The JSON form keeps the fraction and an optional
 * offset, and writes a zero Time as year 1 midnight UTC. FormatWith builds both forms.
 * ParseRFC3339 reads fields at fixed positions, then an optional fraction and a zone, and maps
 * year 1 midnight UTC back to a zero Time, so each form reads back as what was written.
 */
#include "core/timefmt.h"

#include <cctype>

#include <fmt/format.h>

namespace qelm {

using namespace std::chrono;

namespace {

std::string FormatWith(Time t, seconds offset, bool fraction) {
  // Shifting by the offset makes the calendar fields show local wall time. floor, not truncation,
  // keeps times before 1970 on the right day.
  auto local = t + offset;
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<nanoseconds>(local - day)};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (fraction) {
    auto ns = hms.subseconds().count();
    if (ns != 0) {
      // The fraction is padded to nine digits and trailing zeros are cut, so 500000000 ns prints
      // ".5".
      std::string frac = fmt::format("{:09d}", ns);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
  }
  if (offset.count() == 0) {
    out += "Z";
  } else {
    auto off = offset.count();
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of -19800 s prints "-05:30": 19800 / 3600 = 5 and (19800 % 3600) / 60 = 30.
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Returns false when the field runs past the end or holds a non-digit; out is written only on
// success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatDBTime(Time t) {
  if (IsZero(t)) return "";
  // Sub-seconds are dropped and the zone is always "Z".
  return FormatWith(floor<seconds>(t), seconds(0), false);
}

Result<Time> ParseDBTime(std::string_view s) {
  if (s.empty()) return Time{};
  return ParseRFC3339(s);
}

std::string FormatJSONTime(Time t, seconds offset) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  return FormatWith(t, offset, true);
}

Result<Time> ParseRFC3339(std::string_view s, seconds* offsetOut) {
  auto bad = [&] { return Failf("parsing time {}: not RFC 3339", Quote(s)); };
  int y, mo, d, h, mi, se;
  // 20 is the 19-character date and time plus at least a zone letter. The size check comes before
  // any fixed index is read, and Digits checks its own bounds.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long v = 0;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits past the ninth are consumed but ignored. Short fractions are padded, so ".123"
      // gives 123000000 ns.
      if (digits < 9) { v = v * 10 + (s[pos] - '0'); ++digits; }
      ++pos;
    }
    if (pos == start) return bad();
    while (digits < 9) { v *= 10; ++digits; }
    frac = nanoseconds(v);
  }
  seconds offset{0};
  if (pos >= s.size()) return bad();
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // pos + 3 is checked against the size before s[pos + 3] is read.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
      return bad();
    if (oh > 23 || om > 59) return bad();
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // A second of 60 is allowed, for a leap second. ymd.ok() rejects a month of 13 or a day the
  // month lacks.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
  if (offsetOut) *offsetOut = offset;
  // Year 1 midnight UTC, which FormatJSONTime writes for a zero Time, reads back as a zero Time.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac.count() == 0 && offset.count() == 0)
    return Time{};
  // Subtracting the offset turns local wall time into UTC.
  sys_seconds at = sys_days{ymd} + hours(h) + minutes(mi) + seconds(se) - offset;
  // Nanoseconds since 1970 hold only the years 1678 to 2261; converting a
  // time beyond them overflowed into some other time.
  constexpr auto kLimit = duration_cast<seconds>(Clock::duration::max()) - seconds(1);
  if (at.time_since_epoch() > kLimit || at.time_since_epoch() < -kLimit)
    return Failf("parsing time {}: out of range", Quote(s));
  // The one second kept spare in kLimit leaves room for adding the fraction after the range check.
  return time_point_cast<Clock::duration>(at) + duration_cast<Clock::duration>(frac);
}

}  // namespace qelm
