#include "donstats/rates.h"

#include "applog/log.h"
#include "core/json.h"
#include "core/text.h"
#include "net/endpoints.h"

namespace qelm::donstats {

namespace {
constexpr auto kFresh = std::chrono::hours(12);
constexpr auto kRetryAfterFailure = std::chrono::minutes(10);
constexpr auto kStaticFresh = std::chrono::hours(1000);
}  // namespace

Rates::Rates(std::string url, std::shared_ptr<const net::HTTPClient> client, ClockFn clock)
    : url_(url.empty() ? net::Endpoint("RATES") : std::move(url)), client_(std::move(client)), now_(std::move(clock)) {
  if (!now_) now_ = SystemClock();
}

std::pair<double, bool> Rates::ToRUB(double amount, std::string_view codeIn) {
  std::string code = AsciiUpper(TrimSpace(codeIn));
  if (code.empty() || code == "RUB" || code == "RUR") return {amount, true};
  std::lock_guard lock(mu_);
  loadLocked();
  if (!rates_) return {0, false};
  auto it = rates_->find(code);
  if (it == rates_->end() || !(it->second > 0)) return {0, false};
  return {amount * it->second, true};
}

void Rates::SetStatic(std::map<std::string, double> table) {
  std::lock_guard lock(mu_);
  std::map<std::string, double> up;
  for (auto& [k, v] : table) up[AsciiUpper(TrimSpace(k))] = v;
  rates_ = std::move(up);
  // Counted as taken 1000 hours ahead, so the 12 hours of freshness last
  // 1012 hours from now.
  fetched_ = now_() + kStaticFresh;
  failed_ = Time{};
}

void Rates::loadLocked() {
  Time now = now_();
  if (rates_ && now - fetched_ < kFresh) return;
  if (!IsZero(failed_) && now - failed_ < kRetryAfterFailure) return;
  auto fail = [&](std::string_view why) {
    failed_ = now;
    applog::Warn("currency rates: refresh failed", {{"error", std::string(why)}});
  };
  const net::HTTPClient& client = client_ ? *client_ : net::HTTPClient::Default();
  net::HTTPRequest req{.url = url_};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRatesTimeout);
  req.maxBody = kRatesMaxBody;
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return fail(resp.error().Message());
  if (resp->statusCode != 200) return fail("status " + resp->status);
  auto doc = ParseJSON(resp->body);
  if (!doc) return fail(doc.error().Message());
  if (!doc->is_object()) return fail("not an object");
  auto valute = doc->find("Valute");
  if (valute == doc->end() || !valute->is_object() || valute->empty()) return fail("no Valute entries");
  std::map<std::string, double> table;
  for (auto it = valute->begin(); it != valute->end(); ++it) {
    if (!it->is_object()) continue;
    auto nom = it->find("Nominal");
    auto val = it->find("Value");
    if (nom == it->end() || val == it->end() || !nom->is_number() || !val->is_number()) continue;
    double n = nom->get<double>(), v = val->get<double>();
    if (!(n > 0) || !(v > 0)) continue;
    table[AsciiUpper(it.key())] = v / n;
  }
  rates_ = std::move(table);
  fetched_ = now;
  failed_ = Time{};
}

}  // namespace qelm::donstats
