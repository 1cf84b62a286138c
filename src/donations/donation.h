#pragma once
// The one donation record every feature receives, whichever service it came
// from, and the lenient readers the connectors share to build it from the
// services' payloads.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/timefmt.h"

namespace qelm::donations {

// Provider ids; a donation id is the provider id, a colon and the
// service's own id, so ids never collide across services.
inline constexpr std::string_view kDonationAlerts = "donationalerts";
inline constexpr std::string_view kDonatePay = "donatepay";
inline constexpr std::string_view kDonateX = "donatex";
inline constexpr std::string_view kTestProvider = "test";

// The donor name used when a service gives none.
inline constexpr std::string_view kAnonymous = "Аноним";

struct Donation {
  std::string ID;
  std::string Provider;
  std::string User;
  std::string Message;
  double Amount = 0;
  std::string Currency;
  // The sum in roubles; 0 while unknown (no conversion happens here).
  double AmountMain = 0;
  Time CreatedAt{};
  bool Test = false;
  bool Missed = false;

  // A copy with the name, message and currency tidied, the rouble sum
  // filled for rouble donations and a missing time set to now (UTC).
  Donation normalized() const;

  bool operator==(const Donation&) const = default;
};

// "test" and "missed" appear only when set; createdAt is RFC 3339 in UTC
// with a fraction when there is one.
void to_json(ordered_json& j, const Donation& d);
void to_json(json& j, const Donation& d);
// The reverse, for callers that read the hub payload back; a malformed
// createdAt reads as the zero time.
Result<Donation> DonationFromJSON(const json& j);

// Sums beyond this magnitude are refused: their kopecks would not fit a
// signed 64-bit integer, so no total could hold them.
inline constexpr double kMaxAmount = 9e16;
// Refuses sums that are NaN, infinite or beyond kMaxAmount, so they are
// never stored, summed or shown.
Status CheckAmount(double amount);

// A JSON number, or a string holding one ("1500,50" reads as 1500.5);
// empty, "null" and null read as 0. Anything else fails with
// "number \"<text>\": <cause>", as do texts that are not finite numbers.
// Through a reader, a failure names the value's key path ("amount: number
// \"x\": invalid syntax").
Result<double> flexNumber(const json& raw);
Result<double> flexNumber(const JSONReader& raw);
Result<double> flexNumberText(std::string_view rawText);
// A JSON string as is (null: ""); any other value as its compact JSON text.
// Never fails, so ids may come as numbers or strings.
std::string flexString(const json& raw);
std::string flexString(const JSONReader& raw);

// RFC 3339 (with zone), or the same without a zone with "T" or one blank
// between date and time, taken as UTC; the zero time when none fits.
Time parseTime(std::string_view text);

// The decimal value of a trimmed text; 0 when it is not a valid signed
// 64-bit decimal integer.
std::int64_t numericID(std::string_view text);

}  // namespace qelm::donations
