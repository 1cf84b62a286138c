#pragma once
// Roubles per unit of foreign currencies, from the daily feed of the
// official rates (a JSON object whose "Valute" maps codes to "Nominal" and
// "Value"), cached for 12 hours; after a failed refresh the feed is left
// alone for 10 minutes.
//
// Threads: safe for concurrent use. mu_ guards the table and both times and
// is held across a refresh, so concurrent look-ups wait for the one request
// instead of each starting their own.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "net/http.h"

namespace qelm::donstats {

inline constexpr std::chrono::seconds kRatesTimeout{10};
inline constexpr std::size_t kRatesMaxBody = 1 << 20;

class Rates {
 public:
  // url: the feed (default: the RATES endpoint). client may be null (the
  // process-wide one).
  explicit Rates(std::string url, std::shared_ptr<const net::HTTPClient> client = nullptr, ClockFn clock = SystemClock());

  // The amount in roubles: rouble codes (blank, RUB, RUR) as they are;
  // others by the table; false when the code is unknown or has no rate.
  std::pair<double, bool> ToRUB(double amount, std::string_view code);
  // A fixed table, fresh for 1000 hours (tests, and callers with rates of
  // their own).
  void SetStatic(std::map<std::string, double> table);

 private:
  void loadLocked();

  std::string url_;
  std::shared_ptr<const net::HTTPClient> client_;
  ClockFn now_;
  std::mutex mu_;
  std::optional<std::map<std::string, double>> rates_;
  Time fetched_{};
  Time failed_{};
};

}  // namespace qelm::donstats
