// The rates client against a local feed served over a real socket.
#include "donstats/rates.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/server.h"

namespace qelm::donstats {
namespace {

using namespace std::chrono_literals;

// A feed on loopback whose answer the test switches.
class Feed {
 public:
  // ok serves body_; slow serves it after a 300 ms delay; the other modes send a failing answer.
  enum class Mode { ok, status500, huge, malformed, empty, slow };
  Feed() {
    // Port 0; URL() reads the real port back from the server.
    srv_ = std::make_unique<server::Server>(0, "");
    srv_->Mount("/daily_json.js", [this](server::Request&, server::ResponseWriter& w) {
      // Counts every hit, including failing answers, so tests compare counts before and after.
      ++requests;
      Mode m;
      std::string body;
      {
        // The mode and body are copied under the lock, so Set on the test thread does not race
        // with the handler.
        std::lock_guard lock(mu_);
        m = mode_;
        body = body_;
      }
      switch (m) {
        case Mode::status500: return server::WriteError(w, 500, "boom");
        // Over 2 MiB of spaces before the body, larger than kRatesMaxBody (1 MiB), so the client's
        // body limit makes the fetch fail.
        case Mode::huge: return w.Write(std::string(2 << 20, ' ') + body);
        // Truncated JSON, so parsing fails.
        case Mode::malformed: return w.Write("{\"Valute\": {\"USD\": ");
        // Valid JSON with no entries, refused as "no Valute entries".
        case Mode::empty: return w.Write("{\"Valute\": {}}");
        // Falls through to serve the normal body after the delay, keeping the fetch in progress
        // long enough for other threads to queue on the lock.
        case Mode::slow: std::this_thread::sleep_for(300ms); break;
        case Mode::ok: break;
      }
      w.Header().Set("Content-Type", "application/javascript");
      w.Write(body);
    });
    srv_->Start([](const Error& e) { ADD_FAILURE() << e.Message(); });
  }
  // Shutdown is bounded to two seconds so a stuck connection cannot hang the test.
  ~Feed() { (void)srv_->Shutdown(Context::Background().WithTimeout(2s)); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()) + "/daily_json.js"; }
  void Set(Mode m, std::string body = "") {
    std::lock_guard lock(mu_);
    mode_ = m;
    // An empty body keeps the previous one, so Set(mode) only switches the mode.
    if (!body.empty()) body_ = std::move(body);
  }
  std::atomic<int> requests{0};

 private:
  std::unique_ptr<server::Server> srv_;
  std::mutex mu_;
  Mode mode_ = Mode::ok;
  // Per-unit rates: USD 90, KZT 18.5/100 = 0.185, TRY 25/10 = 2.5; BAD has Nominal 0 and is
  // dropped while parsing.
  std::string body_ =
      R"({"Date": "2025-03-12T11:30:00+03:00", "Valute": {)"
      R"("USD": {"ID": "R01235", "CharCode": "USD", "Nominal": 1, "Value": 90.0},)"
      R"("KZT": {"CharCode": "KZT", "Nominal": 100, "Value": 18.5},)"
      R"("TRY": {"Nominal": 10, "Value": 25},)"
      R"("BAD": {"Nominal": 0, "Value": 5}}})";
};

class RatesTest : public ::testing::Test {
 protected:
  // A fixed clock the tests advance by hand to cross the freshness and backoff limits without
  // sleeping.
  Time now_ = ParseRFC3339("2025-03-12T12:00:00Z").value();
  Feed feed_;
  // Declared after feed_, so the feed's URL exists when this member is built.
  Rates rates_{feed_.URL(), nullptr, [this] { return now_; }};
};

TEST_F(RatesTest, ConvertsByNominalAndValue) {
  // " usd " is trimmed and upper-cased: 10 × 90 = 900.
  EXPECT_EQ(rates_.ToRUB(10, " usd "), std::pair(900.0, true));
  EXPECT_EQ(rates_.ToRUB(10, "TRY"), std::pair(25.0, true));  // 2.5 per unit
  // 1000 × 0.185 = 185.
  EXPECT_EQ(rates_.ToRUB(1000, "KZT"), std::pair(185.0, true));
  EXPECT_EQ(rates_.ToRUB(10, "EUR"), std::pair(0.0, false));  // not in the table
  // BAD never entered the table because its Nominal was 0.
  EXPECT_EQ(rates_.ToRUB(10, "BAD"), std::pair(0.0, false));  // no usable rate
  // Five lookups share the single fetch made by the first.
  EXPECT_EQ(feed_.requests.load(), 1);
}

TEST_F(RatesTest, RoublesNeedNoRequest) {
  EXPECT_EQ(rates_.ToRUB(10, "  rub "), std::pair(10.0, true));
  EXPECT_EQ(rates_.ToRUB(10, "RUR"), std::pair(10.0, true));
  EXPECT_EQ(rates_.ToRUB(10, ""), std::pair(10.0, true));
  // Rouble codes never reach the feed.
  EXPECT_EQ(feed_.requests.load(), 0);
}

TEST_F(RatesTest, TableIsKeptForTwelveHours) {
  ASSERT_TRUE(rates_.ToRUB(1, "USD").second);
  // 11h59m is under the 12-hour limit, so the cached table answers.
  now_ += 11h + 59min;
  ASSERT_TRUE(rates_.ToRUB(1, "USD").second);
  EXPECT_EQ(feed_.requests.load(), 1);
  // Now exactly 12 hours old: now - fetched_ is no longer below kFresh, so a second request goes
  // out.
  now_ += 1min;
  ASSERT_TRUE(rates_.ToRUB(1, "USD").second);
  EXPECT_EQ(feed_.requests.load(), 2);
}

// Each bad answer counts as a failure: no conversion without a table, and
// no request for the next ten minutes.
TEST_F(RatesTest, FailuresBackOffForTenMinutes) {
  // A new Rates each round, so no table and no earlier failure carry over.
  for (auto mode : {Feed::Mode::status500, Feed::Mode::huge, Feed::Mode::malformed, Feed::Mode::empty}) {
    Rates r(feed_.URL(), nullptr, [this] { return now_; });
    feed_.Set(mode);
    int before = feed_.requests.load();
    EXPECT_EQ(r.ToRUB(10, "USD"), std::pair(0.0, false));
    // Nine minutes is still inside the backoff, so no request is made.
    now_ += 9min;
    EXPECT_EQ(r.ToRUB(10, "USD"), std::pair(0.0, false));
    EXPECT_EQ(feed_.requests.load(), before + 1) << static_cast<int>(mode);
    feed_.Set(Feed::Mode::ok);
    // Ten minutes: now - failed_ is no longer below the backoff, so a retry goes out and succeeds.
    now_ += 1min;
    EXPECT_EQ(r.ToRUB(10, "USD"), std::pair(900.0, true));
    EXPECT_EQ(feed_.requests.load(), before + 2);
  }
}

TEST_F(RatesTest, FailedRefreshKeepsTheOldTable) {
  ASSERT_TRUE(rates_.ToRUB(1, "USD").second);
  feed_.Set(Feed::Mode::status500);
  // 13 hours makes the table stale; the refresh gets a 500, but the old table still gives 2 × 90 =
  // 180.
  now_ += 13h;
  EXPECT_EQ(rates_.ToRUB(2, "USD"), std::pair(180.0, true));
  EXPECT_EQ(feed_.requests.load(), 2);
}

TEST_F(RatesTest, ConcurrentLookupsShareOneRequest) {
  feed_.Set(Feed::Mode::slow);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The first thread fetches during the 300 ms delay while holding the lock; the other five wait
  // and then find a fresh table.
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { ok += rates_.ToRUB(1, "USD").second; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(feed_.requests.load(), 1);
}

TEST_F(RatesTest, StaticTableNeverAsks) {
  // The key "usd" is stored as USD.
  rates_.SetStatic({{"usd", 100}});
  EXPECT_EQ(rates_.ToRUB(2, "USD"), std::pair(200.0, true));
  // fetched_ was set 1000 hours ahead, so the table goes stale at 1012 hours; 1011 is still fresh.
  now_ += 1011h;
  EXPECT_EQ(rates_.ToRUB(2, "USD"), std::pair(200.0, true));
  EXPECT_EQ(feed_.requests.load(), 0);
  // At 1013 hours the feed is asked, and its USD rate of 90 replaces the static 100: 2 × 90 = 180.
  now_ += 2h;
  EXPECT_EQ(rates_.ToRUB(2, "USD"), std::pair(180.0, true));
  EXPECT_EQ(feed_.requests.load(), 1);
}

}  // namespace
}  // namespace qelm::donstats
