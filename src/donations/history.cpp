/*
 * Lists the providers whose history can be downloaded, and downloads one provider's donations page
 * by page. FetchHistory binds a page loader to the provider's trimmed token, then walks from page
 * 0 with a kPageGap pause between pages. Each page is read through loadWithRetry, which sleeps and
 * retries on rate-limit errors. One seen-ID set lasts the whole download, so overlapping or
 * repeated pages hand nothing out twice. The walk ends at the since date, at the last page, or at
 * a later page with nothing new.
 */
#include "donations/history.h"

#include <unordered_set>

#include "core/text.h"
#include "donations/api.h"
#include "donations/service.h"

namespace qelm::donations {

using namespace std::chrono_literals;

namespace {

constexpr int kMaxPages = 200;
constexpr int kMaxRetries = 5;
constexpr auto kPageGap = 1500ms;
constexpr auto kLongestWait = 120s;
constexpr auto kFallbackWait = 20s;

}  // namespace

std::vector<std::string> HistoryProviders(const config::DonationsConfig& cfg) {
  std::vector<std::string> out;
  // A provider counts only if it is enabled and its token is not blank after trimming. The order
  // of these checks fixes the order of the result.
  if (cfg.DonationAlerts.Enabled && !TrimUnicodeSpace(cfg.DonationAlerts.AccessToken).empty())
    out.emplace_back(kDonationAlerts);
  if (cfg.DonatePay.Enabled && !TrimUnicodeSpace(cfg.DonatePay.Token).empty()) out.emplace_back(kDonatePay);
  if (cfg.DonateX.Enabled && !TrimUnicodeSpace(cfg.DonateX.Token).empty()) out.emplace_back(kDonateX);
  return out;
}

Result<HistoryPage> loadWithRetry(const Context& ctx, const PageLoader& load, int page, const HistorySleep& sleep) {
  // retries counts the loads after the first, so at most six loads run, and a sixth rate-limited
  // error is returned as is.
  for (int retries = 0;; ++retries) {
    auto got = load(ctx, page);
    if (got || !got.error().Is(kRateLimitError) || retries >= kMaxRetries) return got;
    auto wait = rateLimitWait(got.error());
    // A zero, negative or oversized wait becomes 20 s; a Retry-After of 300 s, for example, falls
    // back to 20 s.
    if (wait <= 0s || wait > kLongestWait) wait = kFallbackWait;
    // A cut-short wait ends the retries with the context's error.
    if (!sleep(ctx, wait)) return Fail(ctx.Err().error());
  }
}

Status Service::FetchHistory(const Context& ctx, const config::DonationsConfig& cfg, std::string_view provider,
                             Time since, const std::function<void(const std::vector<Donation>&)>& callback) {
  PageLoader load;
  if (provider == kDonationAlerts) {
    std::string token(TrimUnicodeSpace(cfg.DonationAlerts.AccessToken));
    load = [this, token](const Context& c, int page) { return donationAlertsHistoryPage(c, *this, token, page); };
  } else if (provider == kDonatePay) {
    std::string key(TrimUnicodeSpace(cfg.DonatePay.Token));
    load = [this, key](const Context& c, int page) { return donatePayHistoryPage(c, *this, key, page); };
  } else if (provider == kDonateX) {
    std::string token(TrimUnicodeSpace(cfg.DonateX.Token));
    load = [this, token](const Context& c, int page) { return donateXHistoryPage(c, *this, token, page); };
  } else {
    return Failf("неизвестный сервис {}", Quote(provider));
  }
  // When timings carry a sleep hook it replaces the real wait. Even then, a true from the hook
  // counts as false once the context is done.
  auto hook = timings().sleep;
  HistorySleep sleep = [hook](const Context& c, std::chrono::steady_clock::duration d) {
    if (hook) return hook(c, d) && !c.Done();
    return c.SleepFor(d);
  };
  std::unordered_set<std::string> seen;
  for (int page = 0; page < kMaxPages; ++page) {
    if (page > 0 && !sleep(ctx, kPageGap)) return Fail(ctx.Err().error());
    auto got = loadWithRetry(ctx, load, page, sleep);
    if (!got) return Fail(got.error());
    std::vector<Donation> batch;
    bool reached = false;
    for (const Donation& d : got->donations) {
      // IDs are recorded before the date and test checks, so an old or test donation is also
      // skipped when it reappears on later pages.
      if (!seen.insert(d.ID).second) continue;
      // A zero since means there is no date limit. An older donation only marks the end; the rest
      // of its page is still checked.
      if (!IsZero(since) && d.CreatedAt < since) {
        reached = true;
        continue;
      }
      if (d.Test) continue;
      Donation out = d;
      out.Provider = std::string(provider);
      batch.push_back(std::move(out));
    }
    bool emptyBatch = batch.empty();
    if (!batch.empty() && callback) callback(batch);
    // Requiring page > 0 lets a first page of only test or old-but-unseen entries continue. A
    // later page with nothing new, for example a repeat of the previous one, stops the walk.
    if (!got->more || got->donations.empty() || reached || (page > 0 && emptyBatch)) return {};
  }
  // After kMaxPages pages the download ends as a success with whatever was handed out.
  return {};
}

}  // namespace qelm::donations
