/*
 * Turns a double sum into the donation texts and into a rounded number. Rounding is done by
 * roundKopecks, which works on the digits of the sum's shortest round-trip decimal text rather
 * than on its binary value, and returns them as a whole-digit string plus kopecks. FormatNumber
 * and FormatPlain add their own sign, grouping and separators, FormatAmount appends the currency
 * symbol, and RoundKopecks parses the rounded text back into a double. Each sign-adding caller
 * drops the sign when the sum rounds to zero.
 */
#include "donations/format.h"

#include <charconv>
#include <cmath>

#include "core/text.h"
#include "donations/donation.h"

namespace qelm::donations {
namespace {

constexpr std::string_view kNBSP = "\u00A0";
constexpr std::string_view kMinus = "\u2212";

// |x| rounded to two decimals, half away from zero on the shortest decimal
// text of x: the whole digits and the two kopeck digits.
struct Kopecks {
  // whole carries no leading zeros unless it is the single "0", and cents stays in 0..99. The
  // defaults stand for zero, which is what non-finite input gets.
  std::string whole = "0";
  int cents = 0;
  bool zero() const { return whole == "0" && cents == 0; }
};

Kopecks roundKopecks(double x) {
  Kopecks k;
  // NaN, the infinities, 0 and -0.0 all return zero. Because -0.0 == 0 holds, -0.0 never reaches
  // to_chars.
  if (!std::isfinite(x) || x == 0) return k;
  // The shortest round-trip form, "d.ddddde±x".
  char buf[64];
  // For 12.345 this gives "1.2345e+01", so digits is "12345", exp is 1 and keep is 4. scaled
  // becomes "1234" with next 5, rounds to "1235", and the result is whole "12" and 35 kopecks.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars for int accepts '-' but not '+', so a '+' after 'e' is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // The value is 0.digits × 10^(exp+1): pointPos digits lie before the point.
  int pointPos = exp + 1;
  // Digits of |x| × 100, cut after the point, and the first digit cut off.
  int keep = pointPos + 2;
  std::string scaled;
  int next = 0;
  // With keep 0, every digit lies below the kopeck place and the first digit decides the rounding.
  // For 0.005 ("5e-03"), next is 5, so the result is 0,01. With keep below 0 the sum is zero.
  if (keep <= 0) {
    scaled = "0";
    next = keep == 0 ? digits[0] - '0' : 0;
  } else {
    // Places past the shortest form are zeros. 1e20 has digits "1" and keep 23, so scaled is a 1
    // followed by 22 zeros.
    for (int i = 0; i < keep; ++i) scaled += i < static_cast<int>(digits.size()) ? digits[static_cast<size_t>(i)] : '0';
    next = keep < static_cast<int>(digits.size()) ? digits[static_cast<size_t>(keep)] - '0' : 0;
  }
  // The carry turns trailing nines into zeros and prepends a 1 when every digit was a nine. For
  // 99.995, "9999" becomes "10000", which is 100 whole and 00 kopecks.
  if (next >= 5) {
    int i = static_cast<int>(scaled.size()) - 1;
    while (i >= 0 && scaled[static_cast<size_t>(i)] == '9') scaled[static_cast<size_t>(i--)] = '0';
    if (i < 0) {
      scaled.insert(scaled.begin(), '1');
    } else {
      ++scaled[static_cast<size_t>(i)];
    }
  }
  while (scaled.size() < 3) scaled.insert(scaled.begin(), '0');
  // After padding to three places there is always a whole digit, and the last two places are the
  // kopecks.
  k.cents = (scaled[scaled.size() - 2] - '0') * 10 + (scaled.back() - '0');
  k.whole = scaled.substr(0, scaled.size() - 2);
  size_t nz = k.whole.find_first_not_of('0');
  k.whole = nz == std::string::npos ? "0" : k.whole.substr(nz);
  return k;
}

// cents must be in 0..99; for example, 5 gives "05".
std::string twoDigits(int cents) { return {static_cast<char>('0' + cents / 10), static_cast<char>('0' + cents % 10)}; }

}  // namespace

std::string FormatNumber(double amount) {
  Kopecks k = roundKopecks(amount);
  std::string out;
  // Kopecks holds |x|, so the sign comes from the input. -0.004 rounds to zero and prints "0" with
  // no minus.
  if (amount < 0 && !k.zero()) out += kMinus;
  for (size_t i = 0; i < k.whole.size(); ++i) {
    // A separator goes before each digit that has a multiple of three digits from it to the end.
    // For "1234567" that means before indices 1 and 4.
    if (i > 0 && (k.whole.size() - i) % 3 == 0) out += kNBSP;
    out += k.whole[i];
  }
  if (k.cents > 0) out += "," + twoDigits(k.cents);
  return out;
}

std::string FormatAmount(double amount, std::string_view currency) {
  return FormatNumber(amount) + std::string(kNBSP) + CurrencySymbol(currency);
}

std::string FormatPlain(double amount) {
  if (!std::isfinite(amount) || amount == 0) return "0";
  std::string sign = amount < 0 ? "-" : "";
  // Whole doubles print exactly in fixed form with no decimals. 400 bytes hold the 309 digits of
  // the largest double.
  if (std::trunc(amount) == amount) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(amount), std::chars_format::fixed, 0);
    return sign + std::string(buf, res.ptr);
  }
  Kopecks k = roundKopecks(amount);
  return (k.zero() ? "" : sign) + k.whole + "." + twoDigits(k.cents);
}

double RoundKopecks(double amount) {
  if (!std::isfinite(amount) || amount == 0) return 0;
  Kopecks k = roundKopecks(amount);
  // Parsing the decimal text gives the double nearest to it, which prints
  // back as that text.
  std::string text = (amount < 0 ? "-" : "") + k.whole + "." + twoDigits(k.cents);
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  // -0.001 gives the text "-0.00", which parses to -0.0. The comparison returns plain 0 instead.
  return v == 0 ? 0 : v;
}

std::string CurrencySymbol(std::string_view currency) {
  // Only ASCII letters are upper-cased.
  std::string code(TrimUnicodeSpace(currency));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (code.empty() || code == "RUB" || code == "RUR") return "\u20BD";
  if (code == "USD") return "$";
  if (code == "EUR") return "\u20AC";
  return code;
}

}  // namespace qelm::donations
