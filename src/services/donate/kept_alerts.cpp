/*
 * Keeps alerts until a page handles them or they age out. Each call takes the mutex. Add and
 * Pending first drop expired entries from the front, since Add appends in arrival order and the
 * front is oldest. Add also trims the list to kMax.
 */
#include "services/donate/kept_alerts.h"

#include <algorithm>

namespace qelm::donate {

void KeptAlerts::Add(std::string_view event, const json& payload, Clock::time_point now) {
  if (!payload.is_object()) return;
  auto id = payload.find("id");
  // A non-object payload, or one with a missing, non-string or empty id, is silently not kept.
  if (id == payload.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return;
  std::lock_guard lk(mu_);
  expire(now);
  // The same id added twice is kept twice; Handled removes both.
  list_.push_back({id->get<std::string>(), std::string(event), payload, now});
  while (list_.size() > kMax) list_.pop_front();
}

void KeptAlerts::Handled(std::string_view id) {
  std::lock_guard lk(mu_);
  std::erase_if(list_, [&](const Entry& e) { return e.id == id; });
}

json KeptAlerts::Pending(Clock::time_point now) {
  std::lock_guard lk(mu_);
  expire(now);
  json out = json::array();
  for (const Entry& e : list_) out.push_back({{"event", e.event}, {"data", e.payload}});
  return out;
}

// Only entries older than kKeepFor go, so one exactly 5 minutes old is still pending. Pruning
// stops at the first entry that is young enough.
void KeptAlerts::expire(Clock::time_point now) {
  while (!list_.empty() && now - list_.front().at > kKeepFor) list_.pop_front();
}

}  // namespace qelm::donate
