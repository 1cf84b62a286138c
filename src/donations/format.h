#pragma once
// The one way sums and currency signs are written: chat lines, alert
// captions, statistics widgets, summaries and credits use FormatAmount and
// FormatNumber; CSV files use FormatPlain.
//
// Sums are rounded to kopecks half away from zero on their shortest decimal
// form, the way a person reads the number: 12.345 is 12,35 and 99.995 is
// 100, even though neither is exact in binary.
#include <string>
#include <string_view>

namespace qelm::donations {

// "1 234 567,89": groups of three split by U+00A0, a comma and two digits
// only when the kopecks are not zero, U+2212 for negative sums that do not
// round to zero. A sum that is not finite is written "0".
std::string FormatNumber(double amount);
// FormatNumber, U+00A0, then CurrencySymbol of the code: "1 500 ₽".
std::string FormatAmount(double amount, std::string_view currency);
// "1234.57", "-3", "99.50": no grouping, a point, an ASCII minus; whole sums
// without decimals, others with exactly two. Not finite: "0".
std::string FormatPlain(double amount);
// The sum taken to whole kopecks by the same rule as the texts above (half
// away from zero on the shortest decimal form), as a number: 100.005 gives
// 100.01 and 0.1 + 0.2 gives 0.3. Not finite: 0.
double RoundKopecks(double amount);
// "₽" for empty, RUB and RUR; "$" for USD; "€" for EUR; else the code
// itself, trimmed and upper-cased.
std::string CurrencySymbol(std::string_view currency);

}  // namespace qelm::donations
