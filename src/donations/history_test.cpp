/*
 * Tests the history download against local peers that run each service's script. The fixture
 * points every provider's endpoint at one peer, records each requested wait but sleeps only 1 ms,
 * and collects the batches. Its callback checks that each donation carries its provider and is not
 * a test donation, and that no ID arrives twice. The cases cover the provider list, stopping at a
 * date, repeated pages with test donations, rate-limit retries over overlapping pages, and an
 * unknown provider name.
 */
#include "donations/history.h"

#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "donations/api.h"
#include "donations/peer_control_test.h"
#include "donations/service.h"
#include "testing/support.h"

namespace qelm::donations {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(History, ProvidersWithATokenInOrder) {
  config::DonationsConfig c;
  c.DonatePay.Enabled = true;
  // DonatePay is enabled but has a blank token, and DonateX has a token but is not enabled, so
  // both are left out.
  c.DonatePay.Token = "  ";
  c.DonateX.Token = "t";
  EXPECT_TRUE(HistoryProviders(c).empty());
  c.DonationAlerts = {.Enabled = true, .AccessToken = "a"};
  c.DonatePay.Token = "k";
  c.DonateX.Enabled = true;
  EXPECT_THAT(HistoryProviders(c), ElementsAre("donationalerts", "donatepay", "donatex"));
}

// Replaces the character at index 10 with a space and keeps 19 characters, giving "YYYY-MM-DD
// HH:MM:SS".
std::string daTime(Time t) {
  auto s = FormatDBTime(t);
  s[10] = ' ';
  return s.substr(0, 19);
}

// A download against one peer, its waits recorded and cut short.
class HistoryDownload : public ::testing::Test {
 protected:
  void start(const std::string& script, const std::string& token) {
    ASSERT_TRUE(peer_.Start(script, {"--token", token}));
    svc_ = Service::New(nullptr, "");
    svc_->SetEndpoints({.DonationAlertsAPI = peer_.base(),
                        .DonatePayAPI = peer_.base(),
                        .DonateXAPI = peer_.base() + "/api"});
    Timings t;
    // The wait is recorded and then cut to 1 ms, so 20 s and 1.5 s pauses are checked without
    // being spent. ctx.SleepFor still reports cancellation.
    t.sleep = [this](const Context& ctx, steady_clock::duration d) {
      waits_.push_back(duration_cast<milliseconds>(d));
      return ctx.SleepFor(1ms);
    };
    svc_->SetTimings(t);
    cfg_.DonationAlerts = {.Enabled = true, .AccessToken = token};
    cfg_.DonatePay = {.Enabled = true, .Token = token};
    cfg_.DonateX = {.Enabled = true, .Token = token};
  }
  Status fetch(std::string_view provider, Time since = {}) {
    return svc_->FetchHistory(Context{}, cfg_, provider, since, [this](const std::vector<Donation>& batch) {
      std::vector<std::string> ids;
      for (const Donation& d : batch) {
        // IDs are expected as "<provider>:<id>", so the part before ':' must equal the Provider
        // that the download set.
        EXPECT_EQ(d.Provider, std::string(d.ID.substr(0, d.ID.find(':'))));
        EXPECT_FALSE(d.Test);
        // all_ is never cleared within a test, so an ID handed out again by a second fetch in the
        // same test also fails.
        EXPECT_TRUE(all_.insert(d.ID).second) << "twice: " << d.ID;
        ids.push_back(d.ID);
      }
      batches_.push_back(ids);
    });
  }

  testpeer::Peer peer_;
  std::shared_ptr<Service> svc_;
  config::DonationsConfig cfg_;
  std::vector<milliseconds> waits_;
  std::vector<std::vector<std::string>> batches_;
  std::set<std::string> all_;
};

TEST_F(HistoryDownload, DonationAlertsStopsAtTheDate) {
  start("donationalerts.js", "da-tok");
  Time now = Clock::now();
  auto d = [&](int id, Time at) { return json{{"id", id}, {"amount", 1}, {"created_at", daTime(at)}}; };
  peer_.control("config", {{"historyPages",
                            {{d(6, now), d(5, now - 10h)},
                             {d(4, now - 30h), d(3, now - 50h), d(2, now - 60h)},
                             {d(1, now - 70h)}}}});
  ASSERT_TRUE(fetch("donationalerts", now - 48h));
  // Page 0 is entirely newer than 48 h. Page 1 keeps 4 (30 h old) and reaches the date at 3 (50
  // h), and 2 is skipped as well. Page 2 is never read, which gives two requests and one page gap.
  EXPECT_EQ(batches_, (std::vector<std::vector<std::string>>{{"donationalerts:6", "donationalerts:5"}, {"donationalerts:4"}}));
  EXPECT_EQ(peer_.requests("/api/v1/alerts/donations").size(), 2u);
  EXPECT_THAT(waits_, ElementsAre(1500ms));
  // An unknown provider fails before any request, so a null callback is never called.
  EXPECT_EQ(svc_->FetchHistory(Context{}, cfg_, "boosty", {}, nullptr).error().Message(), R"(неизвестный сервис "boosty")");
}

TEST_F(HistoryDownload, DonateXRepeatingPagesAndTestDonations) {
  start("donatex.js", "dx-tok");
  std::vector<json> list;
  for (int i = 0; i < 50; ++i) list.push_back({{"id", "r" + std::to_string(i)}, {"amount", 1}, {"isTest", i == 0}});
  peer_.control("config", {{"donations", list}, {"repeat", true}});
  ASSERT_TRUE(fetch("donatex"));
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0].size(), 49u);  // the test donation is left out
  // The second read brings only IDs already seen, an empty batch past page 0, which stops the
  // walk.
  EXPECT_EQ(peer_.requests("/api/v1/donations").size(), 2u);

  // A first page of test donations only hands over nothing and goes on.
  std::vector<json> tests, real;
  for (int i = 0; i < 50; ++i) tests.push_back({{"id", "t" + std::to_string(i)}, {"isTest", true}});
  real.push_back({{"id", "ok"}});
  tests.insert(tests.end(), real.begin(), real.end());
  peer_.control("config", {{"donations", tests}, {"repeat", false}});
  batches_.clear();
  ASSERT_TRUE(fetch("donatex"));
  // The empty first batch did not end the walk, because the empty-batch stop only applies past
  // page 0.
  EXPECT_EQ(batches_, (std::vector<std::vector<std::string>>{{"donatex:ok"}}));
}

TEST_F(HistoryDownload, DonatePayRetriesRateLimitsAndNeverRepeatsAnId) {
  start("donatepay.js", "dp-key-history");
  Time now = Clock::now();
  std::vector<json> txs;
  // 150 transactions, ids 250 down to 101, newest first, each as many minutes old as its id.
  for (int id = 250; id > 100; --id) {
    txs.push_back({{"id", id}, {"sum", 10}, {"type", "donation"}, {"status", "success"}, {"created_at", daTime(now - minutes(id))}});
  }
  // Pages start five entries early, so each repeats the tail of the last;
  // the first read is refused by HTTP 429 (Retry-After 300, over the
  // longest wait), the second by a rate-limit message.
  peer_.control("config", {{"transactions", txs}, {"overlap", 5}, {"listRateLimit", 1}, {"list429", 1}, {"retryAfter", "300"}});
  ASSERT_TRUE(fetch("donatepay"));
  // 20 s replaces the 300 s Retry-After, which is above the 120 s limit. 10 s is the wait carried
  // by the rate-limit message, and 1.5 s is the single page gap.
  EXPECT_THAT(waits_, ElementsAre(20000ms, 10000ms, 1500ms));
  ASSERT_EQ(batches_.size(), 2u);
  EXPECT_EQ(batches_[0].size(), 100u);
  EXPECT_EQ(batches_[1].size(), 50u);
  // The seen set drops the five repeated IDs of the second page, so 100 + 50 make all 150
  // distinct.
  EXPECT_EQ(all_.size(), 150u);
  auto reads = peer_.requests("/api/v1/transactions");
  ASSERT_FALSE(reads.empty());
  // The last read used skip 100, so only pages 0 and 1 were read.
  EXPECT_EQ(reads.back()["query"], json({{"access_token", "dp-key-history"}, {"limit", "100"}, {"order", "DESC"},
                                         {"skip", "100"}, {"status", "success"}, {"type", "donation"}}));

  // Six rate limits in a row end the download with the rate-limit text.
  peer_.control("config", {{"listRateLimit", 6}});
  // Six refusals use up the first load and all five retries; the sixth error is returned
  // unchanged.
  auto err = fetch("donatepay");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "слишком частые запросы к сервису донатов");
}

}  // namespace
}  // namespace qelm::donations
