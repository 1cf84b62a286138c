#pragma once
// DonatePay: a Centrifugo socket that pushes each donation at once, and the
// list of the latest transactions, read after every push, every 300 s, and
// every 5 s while the socket is down, so nothing the socket missed is lost.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "donations/donation.h"
#include "donations/service.h"

namespace qelm::donations {

inline constexpr std::string_view kDonatePayLabel = "DonatePay";
inline constexpr std::string_view kDonatePayRefused = "DonatePay отклонил API-ключ: проверьте ключ";

// The user id in a JWT's payload ("sub", text or number); "" for anything
// that is not a three-part token with a readable payload.
std::string jwtSubject(std::string_view token);

// A transaction's created_at: RFC 3339-like text, or {date, timezone} read
// in that zone; the zero time when neither reads.
Time donatePayTime(const json& raw);

// The message tests, on the lower-cased text.
bool isDonatePayAuthMessage(std::string_view message);
bool isDonatePayRateLimit(std::string_view message);

// One transaction as a record (not normalised); test is left to the caller.
// An error naming the member when the entry is no object of the expected
// field types.
struct dpTransaction {
  Donation record;
  std::string type;
  std::string status;
};
Result<dpTransaction> decodeDPTransaction(const json& v);

// The id without "donatepay:".
std::string dpRawID(const Donation& d);

// The list answer of the transactions request: kept records (normalised)
// and how many entries the service listed before filtering. `keepStatus`
// tells which statuses count (the live list also takes "user").
struct dpPage {
  std::vector<Donation> donations;
  size_t listed = 0;
};
Result<dpPage> readDonatePayAnswer(const json& answer, bool liveList);

// Name (trimmed, lower case), amount with two decimals, message: the key
// that matches a pushed donation with its later transaction.
std::string pushedKey(const Donation& normalised);

// Timings of the connector (tests shorten them).
struct DonatePayTimings {
  std::chrono::milliseconds listSpacing{5000};
  std::chrono::milliseconds degradedExtra{300000};
  std::chrono::milliseconds pollTicker{300000};
  std::chrono::milliseconds rateLimitWait{10000};
};

class DonatePayConnector : public Connector {
 public:
  explicit DonatePayConnector(std::string token, DonatePayTimings t = {}) : token_(std::move(token)), t_(t) {}
  std::string key() const override { return "dp:" + token_; }
  void run(const Context& ctx, const RunEnv& env) override;

 private:
  struct Pushed {
    std::string key;
    Time at;
  };
  Status socketOnce(const Context& ctx, const RunEnv& env);
  // Reads the list back to the cursor and reconciles it.
  Status refresh(const Context& ctx, const RunEnv& env);
  // One page of the list (0: the newest), paced, rate limits retried.
  Result<std::vector<Donation>> fetchPaced(const Context& ctx, const RunEnv& env, int page);
  // byMessage: a failure is the service's own rate-limit answer.
  Result<std::vector<Donation>> fetch(const Context& ctx, const Service& svc, int page, bool* byMessage);
  void recoverPolled(const RunEnv& env, const std::vector<Donation>& list);
  // Degraded polling until the deadline; false when the key was refused.
  bool poll(const Context& ctx, const RunEnv& env, std::chrono::steady_clock::time_point until,
            const std::string& text);
  void fromSocket(const RunEnv& env, const json& data);
  // Listed transactions whose push has not come yet (the list can be read
  // between a payment and its push); in memory, as a push missed while
  // the program was off never comes.
  void rememberListed(std::string key, Time now);
  bool alreadyListed(const std::string& key, Time now);
  Result<json> socketCall(const Context& ctx, const Service& svc, json body);

  std::string token_;
  DonatePayTimings t_;
  // Guards listed_.
  std::mutex mu_;
  std::vector<Pushed> listed_;
};

}  // namespace qelm::donations
