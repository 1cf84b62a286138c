#pragma once
// The donation history download: one provider's past donations, page by
// page from the newest back to a date, repeats and test donations dropped,
// rate-limited pages retried, each page's new donations handed to a
// callback. It shares the intake's HTTP client and addresses but none of its
// runners, cursors or de-duplication.
#include <functional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "core/context.h"
#include "core/error.h"
#include "donations/donation.h"

namespace qelm::donations {

class Service;

// One page: its donations (normalised) and whether a further page may exist.
struct HistoryPage {
  std::vector<Donation> donations;
  bool more = false;
};
using PageLoader = std::function<Result<HistoryPage>(const Context& ctx, int page)>;
// A wait of the download (1.5 s between pages, rate-limit retries); false
// when ctx ended first.
using HistorySleep = std::function<bool(const Context& ctx, std::chrono::steady_clock::duration d)>;

// "donationalerts", "donatepay", "donatex" (in that order) for each enabled
// provider with a token.
std::vector<std::string> HistoryProviders(const config::DonationsConfig& cfg);

// Loads one page, retrying a rate limit up to five times after the wait it
// carries (20 s in place of a wait of 0 or over 120 s).
Result<HistoryPage> loadWithRetry(const Context& ctx, const PageLoader& load, int page, const HistorySleep& sleep);

// The page readers of the three services.
Result<HistoryPage> donationAlertsHistoryPage(const Context& ctx, const Service& svc, std::string_view token, int page);
Result<HistoryPage> donatePayHistoryPage(const Context& ctx, const Service& svc, std::string_view key, int page);
Result<HistoryPage> donateXHistoryPage(const Context& ctx, const Service& svc, std::string_view token, int page);

}  // namespace qelm::donations
