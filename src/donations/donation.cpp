/*
 * Holds the shared rules for donation records. normalized tidies text and fills defaults, fill
 * writes the JSON form, and DonationFromJSON reads it back. The flex helpers turn loosely typed
 * provider members into numbers, strings, times and integer ids. Numbers accept quoted text and a
 * comma as decimal point, but anything non-finite is an error; times accept RFC 3339 and zone-less
 * forms read as UTC.
 */
#include "donations/donation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"

namespace qelm::donations {
namespace {

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The raw text of a JSON value as a payload would carry it.
std::string rawText(const JSONReader& raw) {
  // String values are re-quoted so that flexNumberText sees the same text for "10" and 10 after
  // trimming quotes.
  if (raw.IsString()) return "\"" + raw.AsStr() + "\"";
  return raw.AsText();
}

}  // namespace

// Works on a copy: names and messages are trimmed, an empty user becomes kAnonymous, and the
// currency is upper-cased with RUB as default. For RUB or RUR, a non-positive AmountMain takes
// Amount, and a zero time becomes now.
Donation Donation::normalized() const {
  Donation d = *this;
  d.User = std::string(TrimUnicodeSpace(User));
  if (d.User.empty()) d.User = std::string(kAnonymous);
  d.Message = std::string(TrimUnicodeSpace(Message));
  d.Currency = AsciiUpper(TrimUnicodeSpace(Currency));
  if (d.Currency.empty()) d.Currency = "RUB";
  if (d.AmountMain <= 0 && (d.Currency == "RUB" || d.Currency == "RUR")) d.AmountMain = d.Amount;
  if (IsZero(d.CreatedAt)) d.CreatedAt = Clock::now();
  return d;
}

namespace {
// Shared by both JSON flavours; test and missed are written only when true, so absent means false
// on reading.
template <class J>
void fill(J& j, const Donation& d) {
  j = J::object();
  j["id"] = d.ID;
  j["provider"] = d.Provider;
  j["user"] = d.User;
  j["message"] = d.Message;
  j["amount"] = d.Amount;
  j["currency"] = d.Currency;
  j["amountMain"] = d.AmountMain;
  j["createdAt"] = FormatJSONTime(d.CreatedAt);
  if (d.Test) j["test"] = true;
  if (d.Missed) j["missed"] = true;
}
}  // namespace

void to_json(ordered_json& j, const Donation& d) { fill(j, d); }
void to_json(json& j, const Donation& d) { fill(j, d); }

// A missing or unparsable createdAt leaves the zero time rather than failing; the boolean flags'
// type errors are reported after the amounts are read.
Result<Donation> DonationFromJSON(const json& j) {
  if (!j.is_object()) return Fail("donation: not a JSON object");
  Donation d;
  JSONReader r(j);
  auto text = [&](const char* key) { return r.Member(key).AsText(); };
  d.ID = text("id");
  d.Provider = text("provider");
  d.User = text("user");
  d.Message = text("message");
  d.Currency = text("currency");
  for (auto [key, dst] : {std::pair{"amount", &d.Amount}, std::pair{"amountMain", &d.AmountMain}}) {
    auto v = flexNumber(r.Member(key));
    if (!v) return FailWrap("donation", v.error());
    *dst = *v;
  }
  if (auto t = ParseRFC3339(text("createdAt"))) d.CreatedAt = *t;
  d.Test = r.Bool("test");
  d.Missed = r.Bool("missed");
  if (!r.Ok()) return FailWrap("donation", Error(r.Err()));
  return d;
}

Status CheckAmount(double amount) {
  if (!std::isfinite(amount)) return Failf("сумма доната не является числом: {}", amount);
  if (std::fabs(amount) >= kMaxAmount) return Failf("сумма доната слишком велика: {}", amount);
  return {};
}

// Spaces are trimmed before quotes, so ' "10,5" ' gives 10.5; empty text and "null" count as 0.
Result<double> flexNumberText(std::string_view rawTextIn) {
  std::string text(trimQuotes(TrimUnicodeSpace(rawTextIn)));
  if (text.empty() || text == "null") return 0.0;
  std::string num = text;
  std::replace(num.begin(), num.end(), ',', '.');
  std::string_view s = num;
  // from_chars refuses a leading '+', so "+5" is read as 5, while "+-5" keeps its '+' and fails.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  auto fail = [&](std::string_view cause) { return Failf("number {}: {}", Quote(text), cause); };
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc() || ptr != s.data() + s.size()) return fail("invalid syntax");
  // "NaN" and "Inf" parse, but no sum can be one.
  if (!std::isfinite(v)) return fail("not a finite number");
  return v;
}

Result<double> flexNumber(const JSONReader& raw) {
  // An absent member counts as 0, not as an error.
  if (!raw.Present()) return 0.0;
  Result<double> v;
  if (raw.IsNumber()) {
    v = raw.AsNum();
    if (!std::isfinite(*v)) v = Failf("number {}: value out of range", Quote(raw.AsText()));
  } else {
    v = flexNumberText(rawText(raw));
  }
  // Errors are prefixed with the member's path when the reader has one.
  if (!v && !raw.Path().empty()) return FailWrap(raw.Path(), v.error());
  return v;
}

Result<double> flexNumber(const json& raw) { return flexNumber(JSONReader(raw)); }

std::string flexString(const JSONReader& raw) { return raw.AsText(); }

std::string flexString(const json& raw) { return flexString(JSONReader(raw)); }

Time parseTime(std::string_view textIn) {
  std::string_view text = TrimUnicodeSpace(textIn);
  if (text.empty()) return {};
  if (auto t = ParseRFC3339(text)) return *t;
  // The zone-less forms: the same text with "T" between date and time and
  // "Z" added parses exactly when the original had no zone of its own.
  if (text.size() > 10 && (text[10] == 'T' || text[10] == ' ')) {
    std::string utc(text);
    utc[10] = 'T';
    utc += 'Z';
    if (auto t = ParseRFC3339(utc)) return *t;
  }
  return {};
}

// Returns 0 for empty, malformed or out-of-range text, the same as for a real "0".
std::int64_t numericID(std::string_view textIn) {
  std::string_view s = TrimUnicodeSpace(textIn);
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

}  // namespace qelm::donations
