/*
 * Converts amounts in other currencies to roubles with a table of roubles per unit, fetched from a
 * JSON feed only when a lookup needs it. ToRUB handles rouble codes without the lock. For other
 * codes it takes mu_ and calls loadLocked, which refetches only when the table is stale and no
 * failure happened in the last ten minutes. A failed refresh leaves any earlier table in use.
 * SetStatic installs a caller's table, stamped in the future so it outlasts the feed's usual
 * freshness.
 */
#include "donstats/rates.h"

#include "applog/log.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "net/endpoints.h"

namespace qelm::donstats {

namespace {
// A table younger than this answers without a request; at exactly 12 hours the check in loadLocked
// fails and a refresh starts.
constexpr auto kFresh = std::chrono::hours(12);
// Backoff after a failed refresh, during which lookups use the old table or report no rate.
constexpr auto kRetryAfterFailure = std::chrono::minutes(10);
constexpr auto kStaticFresh = std::chrono::hours(1000);
}  // namespace

Rates::Rates(std::string url, std::shared_ptr<const net::HTTPClient> client, ClockFn clock)
    : url_(url.empty() ? net::Endpoint("RATES") : std::move(url)), client_(std::move(client)), now_(std::move(clock)) {
  // An empty clock falls back to the system clock, so now_() can be called unconditionally.
  if (!now_) now_ = SystemClock();
}

std::pair<double, bool> Rates::ToRUB(double amount, std::string_view codeIn) {
  std::string code = AsciiUpper(TrimSpace(codeIn));
  // Rouble codes return before the lock and the fetch, so they work even while the feed is down.
  if (code.empty() || code == "RUB" || code == "RUR") return {amount, true};
  std::lock_guard lock(mu_);
  loadLocked();
  // rates_ stays empty only until the first successful fetch or SetStatic.
  if (!rates_) return {0, false};
  auto it = rates_->find(code);
  // The negated comparison rejects zero, negative and NaN rates; SetStatic does not filter values,
  // so this is where a bad static entry is refused.
  if (it == rates_->end() || !(it->second > 0)) return {0, false};
  return {amount * it->second, true};
}

void Rates::SetStatic(std::map<std::string, double> table) {
  std::lock_guard lock(mu_);
  std::map<std::string, double> up;
  // Keys get the same trimming and upper-casing as looked-up codes; when two keys normalise to one
  // code, the later one in the map's sorted order wins.
  for (auto& [k, v] : table) up[AsciiUpper(TrimSpace(k))] = v;
  rates_ = std::move(up);
  // Counted as taken 1000 hours ahead, so the 12 hours of freshness last
  // 1012 hours from now.
  fetched_ = now_() + kStaticFresh;
  failed_ = Time{};
}

void Rates::loadLocked() {
  Time now = now_();
  // A fresh table wins over any recorded failure.
  if (rates_ && now - fetched_ < kFresh) return;
  if (!IsZero(failed_) && now - failed_ < kRetryAfterFailure) return;
  // Records the failure time but keeps rates_, so a stale table keeps answering through the
  // backoff.
  auto fail = [&](std::string_view why) {
    failed_ = now;
    applog::Warn("currency rates: refresh failed", {{"error", std::string(why)}});
  };
  const net::HTTPClient& client = client_ ? *client_ : net::HTTPClient::Default();
  net::HTTPRequest req{.url = url_};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRatesTimeout);
  req.maxBody = kRatesMaxBody;
  // The request runs with mu_ held, so concurrent lookups wait for it and then find the new table
  // instead of sending their own.
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return fail(resp.error().Message());
  if (resp->statusCode != 200) return fail("status " + resp->status);
  auto doc = ParseJSON(resp->body);
  if (!doc) return fail(doc.error().Message());
  if (!doc->is_object()) return fail("not an object");
  JSONReader valute = JSONReader(*doc).Member("Valute");
  // An empty "Valute" counts as a failure, so it cannot replace a good table with an empty one.
  if (!valute.IsObject() || valute.Value()->empty()) return fail("no Valute entries");
  // Loose: an entry that does not read is left out, the others count.
  std::map<std::string, double> table;
  for (const auto& [code, e] : valute.Members()) {
    if (!e.IsObject()) continue;
    JSONReader nom = e.Member("Nominal"), val = e.Member("Value");
    if (!nom.IsNumber() || !val.IsNumber()) continue;
    double n = nom.AsNum(), v = val.AsNum();
    if (!(n > 0) || !(v > 0)) continue;
    // Per-unit rate: Nominal 100 and Value 18.5 give 0.185 roubles per unit.
    table[AsciiUpper(code)] = v / n;
  }
  // The new table replaces the old one entirely; codes absent from the feed drop out.
  rates_ = std::move(table);
  fetched_ = now;
  failed_ = Time{};
}

}  // namespace qelm::donstats
