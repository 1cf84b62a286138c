/*
 * Table tests pin down the rounding and display rules: FormatNumber's grouping, minus sign and
 * kopecks, FormatAmount's currency symbols, FormatPlain's CSV form, and the number that
 * RoundKopecks returns. Expected texts pass through shown, which maps U+00A0 and U+2212 to ASCII
 * marks so the tables stay readable. Every loop streams the input into the failure message, which
 * names the failing row.
 */
#include "donations/format.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace qelm::donations {
namespace {

// Tests write the group separator as "_" and the minus sign as "~".
std::string shown(std::string s) {
  for (auto [from, to] : {std::pair{std::string("\u00A0"), std::string("_")}, std::pair{std::string("\u2212"), std::string("~")}}) {
    // The search restarts from the front each time. This ends because the ASCII replacement never
    // contains the searched text.
    for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
  }
  return s;
}

TEST(FormatNumber, Table) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1_000"},
      {1234567.891, "1_234_567,89"},
      {100000, "100_000"},
      {5.05, "5,05"},
      {12.5, "12,50"},
      // halves away from zero on the decimal value, not on the binary one
      {99.995, "100"},
      {12.345, "12,35"},
      {0.125, "0,13"},
      {1.005, "1,01"},
      {0.005, "0,01"},
      {0.0049, "0"},
      {-1500.5, "~1_500,50"},
      {-12.345, "~12,35"},
      {-0.004, "0"},
      {-0.005, "~0,01"},
      {-0.0, "0"},
      {999999.995, "1_000_000"},
      {1e20, "100_000_000_000_000_000_000"},
      {std::nan(""), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(FormatNumber(c.in)), c.want) << c.in;
}

TEST(FormatAmount, SymbolsAndSeparator) {
  struct Case {
    double in;
    const char* currency;
    const char* want;
  } cases[] = {
      {1500, "rub", "1_500_₽"}, {1500, "", "1_500_₽"},   {300, " RUR ", "300_₽"}, {12.5, "usd", "12,50_$"},
      {10, "EUR", "10_€"},      {7, "kzt", "7_KZT"},      {-2.5, "RUB", "~2,50_₽"},
  };
  // The " RUR " row checks that the code is trimmed before it is matched. "kzt" shows that an
  // unknown code comes back upper-cased.
  for (const Case& c : cases) EXPECT_EQ(shown(FormatAmount(c.in, c.currency)), c.want) << c.in << " " << c.currency;
}

TEST(FormatPlain, Table) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {100, "100"},         {-3, "-3"},        {0, "0"},          {99.5, "99.50"},     {1234.567, "1234.57"},
      {12.345, "12.35"},    {-12.345, "-12.35"}, {99.999, "100.00"}, {-0.001, "0.00"},  {1234567.891, "1234567.89"},
      {1e20, "100000000000000000000"}, {std::nan(""), "0"},
  };
  // 100 and 1e20 take the whole-number fixed path and get no decimals. 99.999 goes through kopeck
  // rounding and keeps ".00".
  for (const Case& c : cases) EXPECT_EQ(FormatPlain(c.in), c.want) << c.in;
}

TEST(RoundKopecks, HalvesAwayFromZeroOnTheDecimalForm) {
  struct Case {
    double in, want;
  } cases[] = {
      {100.005, 100.01}, {0.1 + 0.2, 0.3}, {-12.345, -12.35}, {12.344, 12.34},
      {-0.001, 0},       {99.995, 100},    {1500, 1500},      {std::nan(""), 0},
  };
  // Exact equality holds because RoundKopecks returns the double parsed from the rounded decimal
  // text, which is the same double a literal like 100.01 names.
  for (const Case& c : cases) EXPECT_EQ(RoundKopecks(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qelm::donations
