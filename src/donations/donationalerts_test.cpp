/*
 * Tests the DonationAlerts connector at two levels. Pure functions, such as push parsing and the
 * sign-in address, are checked against hand-built JSON. Live runs go against a scripted peer
 * process that plays both the REST API and the Centrifugo socket. The fixture builds a Service
 * pointed at that peer, records every wait through the Timings sleep hook, and collects delivered
 * ids under a mutex, since delivery and the test body can run on different threads. Each test
 * steers the peer with control commands and then inspects its log of requests and frames.
 */
#include "donations/donationalerts.h"

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "donations/peer_control_test.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::donations {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The channel the connector ends up subscribing to in the live tests, as the frame check below
// requires.
constexpr std::string_view kChannel = "$alerts:donation_4242";

// Wraps donation data as result.channel plus result.data.data, the shape of a push that
// parseDonationAlertsPush accepts.
std::string push(const json& data, std::string_view channel = kChannel) {
  return EncodeJSON(json{{"result", {{"channel", channel}, {"data", {{"data", data}}}}}});
}

TEST(DonationAlertsPush, WhichLinesAreDonations) {
  // The amount comes as the string "150.5", and created_at uses the blank-separated form with no
  // zone, which is read as UTC.
  json audio = {{"id", 5}, {"username", "Петя"}, {"message_type", "audio"}, {"message", ""},
                {"amount", "150.5"}, {"currency", "RUB"}, {"amount_in_user_currency", 150.5},
                {"created_at", "2026-12-17 01:02:03"}};
  auto d = parseDonationAlertsPush(push(audio), kChannel);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ID, "donationalerts:5");
  EXPECT_EQ(d->User, "Петя");
  EXPECT_EQ(d->Message, "[audio]");
  EXPECT_EQ(d->Amount, 150.5);
  EXPECT_EQ(d->AmountMain, 150.5);
  EXPECT_EQ(FormatJSONTime(d->CreatedAt), "2026-12-17T01:02:03Z");
  EXPECT_EQ(daRawID(*d), "5");

  // A "text" message type with an empty message stays empty and is not bracketed.
  auto text = parseDonationAlertsPush(push({{"id", "77"}, {"message_type", "text"}, {"message", ""}}), kChannel);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->ID, "donationalerts:77");
  EXPECT_EQ(text->Message, "");

  const std::string none[] = {
      "",
      "   ",
      "not json",
      "[1,2]",
      EncodeJSON(json{{"id", 2}, {"result", {{"channel", kChannel}, {"data", {{"data", audio}}}}}}),  // a reply
      push(audio, "$alerts:donation_1"),                                                            // another channel
      push(json::object()),
      push(nullptr),
      push({{"id", ""}, {"amount", 1}}),
      push({{"id", 9}, {"amount", "many"}}),
      push({{"id", 9}, {"username", 12}}),
      EncodeJSON(json{{"result", {{"channel", kChannel}, {"data", "x"}}}}),
  };
  for (const std::string& line : none) EXPECT_FALSE(parseDonationAlertsPush(line, kChannel)) << line;
}

TEST(DonationAlertsSignIn, AuthorizeAddressKeepsItsKeyOrder) {
  // Besides the key order, the check pins the trimmed client id, the percent-escaped redirect and
  // the scopes joined by '+'.
  EXPECT_EQ(DonationAlertsAuthorizeURL("https://da.example/", " 12345 ", "http://localhost:8080/oauth/callback", "s-1"),
            "https://da.example/oauth/authorize?client_id=12345&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Foauth%"
            "2Fcallback&response_type=token&scope=oauth-user-show+oauth-donation-subscribe+oauth-donation-index&state=s-1");
  EXPECT_EQ(DonationAlertsClientsPage("https://da.example//"), "https://da.example/application/clients");
}

using testpeer::Events;

std::string daTime(Time t) {
  auto s = FormatDBTime(t);  // RFC 3339 in UTC: DonationAlerts writes a blank instead of the T and no zone
  // Index 10 holds the "T", and cutting at 19 drops the fraction and zone:
  // "2026-12-17T01:02:03.5Z" becomes "2026-12-17 01:02:03".
  s[10] = ' ';
  return s.substr(0, 19);
}

class DonationAlertsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Start("donationalerts.js", {"--token", "tok-1"}));
    start();
  }
  void TearDown() override {
    if (svc_) svc_->Stop();
  }
  void start() {
    // The state file lives in the test's temp directory, so a new Service made by start() reloads
    // the cursor the previous one saved.
    svc_ = Service::New(ev_.fn(), state_.Path() + "/donations-state.json");
    svc_->SetEndpoints({.DonationAlertsAPI = peer_.base() + "/", .DonationAlertsSocket = peer_.socket("/connection/websocket")});
    Timings t;
    t.reconnectBase = 20ms;
    // Records each requested wait, then really waits, so the waits can be checked afterwards while
    // cancellation still works.
    t.sleep = [this](const Context& ctx, steady_clock::duration d) {
      {
        std::lock_guard lk(mu_);
        waits_.push_back(duration_cast<milliseconds>(d));
      }
      return ctx.SleepFor(d);
    };
    t.socketRead = socketRead_;
    // The connect-reply wait is never longer than 20 s and shrinks with socketRead when a test
    // lowers it.
    t.connectReply = std::min<milliseconds>(socketRead_, 20s);
    svc_->SetTimings(t);
    sub_ = svc_->Subscribe([this](const Donation& d) {
      std::lock_guard lk(mu_);
      delivered_.push_back(d.ID);
    });
  }
  void apply(std::string token = "tok-1") {
    config::DonationsConfig c;
    c.DonationAlerts.Enabled = true;
    c.DonationAlerts.AccessToken = token;
    svc_->Apply(c);
  }
  bool connected() {
    // Only one connector is configured, so the first status entry is the DonationAlerts one.
    return testing::Eventually([&] { return svc_->Statuses()[0].State == "connected"; }, 5s);
  }
  std::vector<std::string> delivered() {
    std::lock_guard lk(mu_);
    return delivered_;
  }

  testpeer::Peer peer_;
  testing::TempDir state_;
  Events ev_;
  std::shared_ptr<Service> svc_;
  core::Subscription sub_;
  std::mutex mu_;
  std::vector<milliseconds> waits_;
  std::vector<std::string> delivered_;
  // Tests change this and then call start() again, since the value is copied into Timings only
  // there.
  milliseconds socketRead_{75000};
};

TEST_F(DonationAlertsLive, ConnectsSubscribesAndDeliversPushes) {
  apply();
  ASSERT_TRUE(connected()) << ev_.lastError();
  json log = peer_.log();
  std::string socketToken = log["socketToken"];
  // The connect frame carries the socket token, the subscribe the channel
  // token the subscribe endpoint handed out for this client.
  ASSERT_GE(log["frames"].size(), 2u) << log.dump();
  // The connect frame has id 1 and the subscribe frame has id 2, and the subscribe uses the
  // channel token issued for "client-1".
  EXPECT_EQ(log["frames"][0], json({{"id", 1}, {"params", {{"token", socketToken}}}}));
  EXPECT_EQ(log["frames"][1],
            json({{"id", 2}, {"method", 1}, {"params", {{"channel", kChannel}, {"token", "chan-$alerts:donation_4242-client-1"}}}}));
  for (const json& r : log["requests"]) {
    EXPECT_EQ(r["auth"], "Bearer tok-1");
    EXPECT_EQ(r["accept"], "application/json");
  }
  auto sub = peer_.requests("/api/v1/centrifuge/subscribe");
  ASSERT_EQ(sub.size(), 1u) << log.dump();
  EXPECT_EQ(ParseJSON(sub[0]["body"].get<std::string>()).value(),
            json({{"channels", {kChannel}}, {"client", "client-1"}}));

  // A reply frame and a push in one message: one donation, one call.
  std::string both = EncodeJSON(json{{"id", 2}, {"result", json::object()}}) + "\n" +
                     push({{"id", 900}, {"username", "Аня"}, {"message_type", "audio"}, {"message", ""},
                           {"amount", 50}, {"currency", "RUB"}});
  peer_.control("push", {{"raw", both}});
  // A push on another channel and a push with empty data must both be dropped.
  peer_.control("push", {{"channel", "$alerts:donation_1"}, {"data", {{"id", 901}, {"amount", 5}}}});
  peer_.control("push", {{"data", json::object()}});
  peer_.control("push", {{"data", {{"id", 902}, {"amount", 7}, {"message", "ok"}}}});
  ASSERT_TRUE(testing::Eventually([&] { return delivered().size() >= 2; }));
  // Gives any wrongly accepted push time to arrive before the exact list is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(delivered(), ElementsAre("donationalerts:900", "donationalerts:902"));
  auto news = ev_.named("donation:new");
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[0]["message"], "[audio]");
  EXPECT_EQ(news[0]["provider"], "donationalerts");
  // The cursor keeps the raw id, without the provider prefix.
  EXPECT_EQ(svc_->cursor("donationalerts").LastID, "902");
}

TEST_F(DonationAlertsLive, MissedDonationsComeAfterARestart) {
  Time now = Clock::now();
  // First connection ever: the list only sets the cursor.
  peer_.control("config", {{"donations", {{{"id", 10}, {"amount", 1}, {"created_at", daTime(now - 1h)}}}}});
  apply();
  ASSERT_TRUE(connected());
  // No events on a first connection: the history only places the cursor at 10.
  EXPECT_TRUE(ev_.ids().empty());
  EXPECT_EQ(svc_->cursor("donationalerts").LastID, "10");
  svc_->Stop();
  auto file = platform::ReadFile(state_.Path() + "/donations-state.json");
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, HasSubstr("\"lastId\": \"10\""));

  // Offline meanwhile: 11 (13 h old, too old), 12 and 13 arrived.
  peer_.control("config", {{"donations",
                            {{{"id", 13}, {"amount", 3}, {"created_at", daTime(now - 5min)}},
                             {{"id", 12}, {"amount", 2}, {"created_at", daTime(now - 2h)}},
                             {{"id", 11}, {"amount", 2}, {"created_at", daTime(now - 13h)}},
                             {{"id", 10}, {"amount", 1}, {"created_at", daTime(now - 1h)}}}}});
  // A fresh Service reads the saved cursor, as after a program restart.
  svc_.reset();
  start();
  apply();
  ASSERT_TRUE(connected());
  ASSERT_TRUE(testing::Eventually([&] { return ev_.ids().size() >= 2; }));
  // Donation 11 is left out because it is 13 h old. The rest arrive oldest first, marked missed,
  // and the cursor moves to 13.
  EXPECT_THAT(ev_.ids(), ElementsAre("donationalerts:12 missed", "donationalerts:13 missed"));
  EXPECT_EQ(svc_->cursor("donationalerts").LastID, "13");
}

TEST_F(DonationAlertsLive, RefusedTokenEndsTheRunner) {
  peer_.control("config", {{"userStatus", 401}});
  apply();
  ASSERT_TRUE(testing::Eventually([&] { return svc_->Statuses()[0].State == "error"; }));
  EXPECT_EQ(svc_->Statuses()[0].Error, "DonationAlerts отклонил токен: подключите аккаунт заново");
  std::this_thread::sleep_for(300ms);
  // Only the one user request was made and no wait was recorded, so a refused token is not
  // retried.
  EXPECT_EQ(peer_.log()["requests"].size(), 1u);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(DonationAlertsLive, ServerFailuresBackOffTwoThenFourSeconds) {
  // Real back-off lengths are recorded, but each sleep lasts only 5 ms so the test runs quickly.
  Timings t;  // real waits, recorded and cut short
  t.sleep = [this](const Context& ctx, steady_clock::duration d) {
    std::lock_guard lk(mu_);
    waits_.push_back(duration_cast<milliseconds>(d));
    return ctx.SleepFor(5ms);
  };
  svc_->SetTimings(t);
  peer_.control("config", {{"userStatus", 500}});
  apply();
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lk(mu_);
    return waits_.size() >= 3;
  }));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(waits_[0], 2000ms);
    EXPECT_EQ(waits_[1], 4000ms);
    EXPECT_EQ(waits_[2], 8000ms);
  }
  // The status error may already be cleared by a retry in progress, so the last logged error of
  // the provider is checked instead.
  EXPECT_EQ(svc_->Statuses()[0].Error.empty() ? ev_.lastErrorOf("donationalerts") : svc_->Statuses()[0].Error,
            "DonationAlerts: HTTP 500");
  peer_.control("config", {{"userStatus", 200}});
  EXPECT_TRUE(connected());
}

TEST_F(DonationAlertsLive, SilentOrOversizedSocketReconnects) {
  socketRead_ = 400ms;
  svc_.reset();
  start();
  apply();
  ASSERT_TRUE(connected());
  // The peer stops answering, so the 400 ms read deadline fails the connection with a timeout.
  peer_.control("config", {{"silent", true}});
  ASSERT_TRUE(testing::Eventually([&] { return !ev_.lastError().empty(); }, 5s));
  EXPECT_THAT(ev_.lastError(), ::testing::StartsWith("сокет DonationAlerts: "));
  EXPECT_THAT(ev_.lastError(), HasSubstr("timeout"));
  peer_.control("config", {{"silent", false}});
  ASSERT_TRUE(connected());

  // Pings every 20 s would not keep a 400 ms read alive: speak now, then
  // send a message over the cap.
  socketRead_ = 75000ms;
  // Restarts with the 75 s read deadline, so only the oversized message can break the connection.
  svc_->Stop();
  svc_.reset();
  start();
  apply();
  ASSERT_TRUE(connected());
  size_t before = ev_.named("donation:status").size();
  // One space over 1 MiB (1048576 + 10 bytes) exceeds the socket's read cap, so the connection
  // fails, and the test then expects it to reconnect.
  peer_.control("push", {{"raw", std::string((1 << 20) + 10, ' ')}});
  ASSERT_TRUE(testing::Eventually([&] {
    auto st = ev_.named("donation:status");
    return st.size() > before && st[before]["state"] == "error";
  }));
  EXPECT_THAT(ev_.named("donation:status")[before]["error"].get<std::string>(),
              ::testing::StartsWith("сокет DonationAlerts: websocket read: message exceeds"));
  EXPECT_TRUE(connected());
}

TEST(DonationAlertsPeer, ReferenceClientReceivesAPublication) {
  // Runs a standalone check script against the same peer to show that the peer behaves as a
  // Centrifugo server for a client other than this one.
  auto check = testing::RunPeerCheck("centrifugo_check.js", {"donationalerts.js", "tok"}, 20s);
  EXPECT_TRUE(check.ok) << check.output;
}

}  // namespace
}  // namespace qelm::donations
