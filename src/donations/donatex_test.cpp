/*
 * Checks DonateX at two levels: the pure functions (handshake answers, frames and negotiated
 * addresses) with fixed inputs, and the whole connector running under Service against a scripted
 * peer server. The live fixture starts the peer with the test token and points the service at it.
 * It also records each requested sleep while capping the real sleep at 30 ms. Tests steer the peer
 * with control messages and read back its request log, and teardown checks that the token never
 * appears in the events.
 */
#include "donations/donatex.h"

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "donations/api.h"
#include "donations/peer_control_test.h"
#include "testing/support.h"

namespace qelm::donations {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 31 JSON characters plus one record separator make 32; the cases cover acceptance, repeated
// trailing separators, a non-object and non-JSON text.
TEST(DonateXHub, HandshakeIsThirtyOneCharactersAndASeparator) {
  EXPECT_EQ(kSignalRHandshake.size(), 32u);
  EXPECT_EQ(kSignalRHandshake.substr(0, 31), R"({"protocol":"json","version":1})");
  EXPECT_EQ(handshakeError("{}\x1e"), "");
  EXPECT_EQ(handshakeError("{\"error\":\"no\"}\x1e\x1e"), "no");
  EXPECT_EQ(handshakeError("[]\x1e"), "неожиданный ответ на рукопожатие");
  EXPECT_EQ(handshakeError("oops"), "неожиданный ответ на рукопожатие");
}

TEST(DonateXHub, FramesAndTheirDonations) {
  auto inv = parseSignalRFrame(
      R"( {"type":1,"target":"DonationCreated","arguments":[{"id":"a","username":"Ира","amount":"10,5","amountInRub":10.5,"currency":"RUB","timestamp":"2026-12-17T01:00:00Z","isTest":true},{"id":""},{"id":"b","amount":"x"}]} )");
  ASSERT_TRUE(inv);
  ASSERT_EQ(inv->donations.size(), 1u);
  EXPECT_EQ(inv->donations[0].ID, "donatex:a");
  EXPECT_EQ(inv->donations[0].User, "Ира");
  EXPECT_EQ(inv->donations[0].Amount, 10.5);
  EXPECT_TRUE(inv->donations[0].Test);
  EXPECT_FALSE(inv->closed);
  EXPECT_EQ(parseSignalRFrame(R"({"type":1,"target":"DonationRerun","arguments":[{"id":"c"}]})")->donations.size(), 1u);
  // Target names are matched case-sensitively.
  EXPECT_TRUE(parseSignalRFrame(R"({"type":1,"target":"donationcreated","arguments":[{"id":"c"}]})")->donations.empty());
  EXPECT_TRUE(parseSignalRFrame(R"({"type":6})")->donations.empty());
  EXPECT_EQ(parseSignalRFrame(R"({"type":7})")->closed, "сервер завершил сеанс");
  EXPECT_EQ(parseSignalRFrame(R"({"type":7,"error":"bye"})")->closed, "bye");
  EXPECT_FALSE(parseSignalRFrame(""));
  EXPECT_FALSE(parseSignalRFrame("{broken"));
}

TEST(DonateXHub, NegotiatedAddresses) {
  const std::string hub = "https://dx.example/api/public-donations-hub";
  struct Case {
    json answer;
    std::string want;
  } cases[] = {
      {{{"connectionToken", "ct"}, {"connectionId", "ci"}}, "wss://dx.example/api/public-donations-hub?access_token=api-tok&id=ct"},
      {{{"connectionId", "ci"}}, "wss://dx.example/api/public-donations-hub?access_token=api-tok&id=ci"},
      {json::object(), "wss://dx.example/api/public-donations-hub?access_token=api-tok"},
      {{{"url", "http://other.example/hub?z=1&a=b%20c"}, {"accessToken", "acc"}, {"connectionToken", "ct"}},
       "ws://other.example/hub?a=b+c&access_token=acc&z=1"},
      {{{"url", "https://other.example/hub"}}, "wss://other.example/hub?access_token=api-tok"},
  };
  for (const Case& c : cases) {
    auto got = negotiatedAddress(hub, c.answer, "api-tok");
    ASSERT_TRUE(got) << c.answer.dump();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(negotiatedAddress(hub, {{"error", "нет"}}, "t").error().Message(), "realtime DonateX: нет");
  EXPECT_FALSE(negotiatedAddress(hub, {{"url", "not an address"}}, "t"));
}

using testpeer::Events;

json donation(std::string id, Time at, double amount = 10) {
  return {{"id", id}, {"username", "Ира"}, {"message", "m"}, {"currency", "RUB"}, {"amount", amount}, {"timestamp", FormatJSONTime(at)}};
}

class DonateXLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Start("donatex.js", {"--token", kToken}));
    svc_ = Service::New(ev_.fn(), "");
    svc_->SetEndpoints({.DonateXAPI = peer_.base() + "/api/"});
    Timings t;
    t.reconnectBase = 20ms;
    // Records the requested duration so tests can assert the real interval, while sleeping at most
    // 30 ms so 15 s waits pass quickly.
    t.sleep = [this](const Context& ctx, steady_clock::duration d) {
      {
        std::lock_guard lk(mu_);
        waits_.push_back(duration_cast<milliseconds>(d));
      }
      return ctx.SleepFor(std::min<steady_clock::duration>(d, 30ms));
    };
    svc_->SetTimings(t);
    svc_->SetConnector("donatex", [](const std::string& token) { return std::make_shared<DonateXConnector>(token); });
  }
  void TearDown() override {
    if (svc_) svc_->Stop();
    // The token must never leak into the event log.
    EXPECT_EQ(ev_.all().find(kToken), std::string::npos) << ev_.all();
  }
  void apply() {
    config::DonationsConfig c;
    c.DonateX.Enabled = true;
    c.DonateX.Token = kToken;
    svc_->Apply(c);
  }
  bool connected() {
    return testing::Eventually([&] { return svc_->Statuses()[2].State == "connected"; }, 5s);
  }

  static constexpr const char* kToken = "dx-secret-token-456";
  testpeer::Peer peer_;
  Events ev_;
  std::shared_ptr<Service> svc_;
  std::mutex mu_;
  std::vector<milliseconds> waits_;
};

TEST_F(DonateXLive, HubDeliversInvocationsInOrderAndTheCloseIsReported) {
  apply();
  ASSERT_TRUE(connected()) << ev_.all();
  json log = peer_.log();
  ASSERT_EQ(log["hub"].size(), 1u);
  EXPECT_EQ(log["hub"][0]["auth"], std::string("Bearer ") + kToken);
  EXPECT_EQ(log["hub"][0]["url"], std::string("/api/public-donations-hub?access_token=") + kToken + "&id=token-conn-1");
  EXPECT_EQ(log["hub"][0]["handshake"], std::string(kSignalRHandshake));
  for (const json& r : log["requests"]) EXPECT_EQ(r["auth"], std::string("Bearer ") + kToken) << r.dump();

  Time now = Clock::now();
  // A ping frame between two invocations must be ignored; the donations arrive in push order.
  json frames = {{{"type", 1}, {"target", "DonationCreated"}, {"arguments", {donation("x1", now)}}},
                 {{"type", 6}},
                 {{"type", 1}, {"target", "DonationCreated"}, {"arguments", {donation("x2", now + 1s)}}}};
  peer_.control("push", {{"frames", frames}});
  ASSERT_TRUE(testing::Eventually([&] { return ev_.ids().size() == 2; }));
  EXPECT_THAT(ev_.ids(), ElementsAre("donatex:x1", "donatex:x2"));
  // The cursor keeps the raw id, without the "donatex:" prefix.
  EXPECT_EQ(svc_->cursor("donatex").LastID, "x2");

  {
    std::lock_guard lk(mu_);
    // Cleared so that the first wait recorded after the close is the catch-up interval, not an
    // earlier backoff.
    waits_.clear();
  }
  peer_.control("close");
  ASSERT_TRUE(testing::Eventually([&] {
    return svc_->Statuses()[2].Error == "realtime DonateX закрыл соединение: сервер завершил сеанс; донаты проверяются раз в 15 секунд";
  }));
  // While down the list is read every 15 s; the hub comes back after that.
  ASSERT_TRUE(testing::Eventually([&] { return peer_.log()["hub"].size() >= 2; }));
  std::lock_guard lk(mu_);
  ASSERT_FALSE(waits_.empty());
  // The connector was built with default timings, so the catch-up step is 15000 ms.
  EXPECT_EQ(waits_[0], 15000ms);
}

TEST_F(DonateXLive, MissedDonationsByTimeAndARefusedToken) {
  Time now = Clock::now();
  peer_.control("config", {{"donations", {donation("old", now - 1h)}}});
  apply();
  ASSERT_TRUE(connected());
  // On the first connection there is no cursor, so the list only sets it and nothing is delivered.
  EXPECT_TRUE(ev_.ids().empty());
  EXPECT_EQ(svc_->cursor("donatex").LastID, "old");
  // Offline meanwhile: the list shows two newer ones and one too old.
  svc_->Stop();
  peer_.control("config", {{"donations", {donation("n2", now - 1min), donation("n1", now - 5min), donation("ancient", now - 13h),
                                           donation("old", now - 1h)}}});
  config::DonationsConfig c;
  // Applying an empty config, then enabling again, restarts the connector with the cursor kept.
  svc_->Apply(c);
  apply();
  ASSERT_TRUE(testing::Eventually([&] { return ev_.ids().size() == 2; }));
  // Only the two newer donations are delivered, oldest first, and marked missed; "old" is at the
  // cursor and "ancient" is not recovered.
  EXPECT_THAT(ev_.ids(), ElementsAre("donatex:n1 missed", "donatex:n2 missed"));

  peer_.control("config", {{"token", "another"}});
  // Dropping the hub makes run check the account again, and the changed token turns that into the
  // refusal status.
  peer_.control("drop");
  ASSERT_TRUE(testing::Eventually([&] {
    return svc_->Statuses()[2].Error == "DonateX отклонил токен: создайте новый в «Настройки → API и доступ»";
  }));
}

TEST_F(DonateXLive, AccountNameOfAToken) {
  EXPECT_EQ(svc_->FetchDonateXAccount(Context{}, kToken).value(), "dx_streamer");
  // " " trims to empty and the number 5 has the wrong type, so "name" wins, trimmed.
  peer_.control("config", {{"account", {{"username", " "}, {"nickname", 5}, {"name", " Ира "}, {"login", "ira"}}}});
  EXPECT_EQ(svc_->FetchDonateXAccount(Context{}, kToken).value(), "Ира");
  peer_.control("config", {{"account", {{"id", 1}}}});
  EXPECT_EQ(svc_->FetchDonateXAccount(Context{}, kToken).value(), "");
  // A wrong token gives an auth error that run treats as final.
  auto refused = svc_->FetchDonateXAccount(Context{}, "wrong");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kAuthError));
  EXPECT_EQ(refused.error().Message(), "DonateX: доступ запрещён (HTTP 401)");
}

TEST_F(DonateXLive, NegotiatedAddressIsUsedAndNeverShown) {
  peer_.control("config", {{"negotiate", "redirect"}});
  apply();
  ASSERT_TRUE(connected());
  // The redirect's own token and query are used in the address, while the header still carries the
  // API token.
  EXPECT_EQ(peer_.log()["hub"][0]["url"], "/api/public-donations-hub?access_token=redirected-token&region=eu");
  EXPECT_EQ(peer_.log()["hub"][0]["auth"], std::string("Bearer ") + kToken);

  // A hub that cannot be reached: the failure names the address without
  // its query, which holds the token.
  peer_.control("config", {{"negotiate", "closed"}});
  peer_.control("drop");
  ASSERT_TRUE(testing::Eventually([&] { return svc_->Statuses()[2].Error.starts_with("realtime DonateX: websocket dial"); }));
  EXPECT_THAT(svc_->Statuses()[2].Error, HasSubstr("ws://127.0.0.1:1/hub:"));
  // The error names the host and path only; the query with the token is left out.
  EXPECT_THAT(svc_->Statuses()[2].Error, ::testing::Not(HasSubstr("access_token")));
}

TEST(DonateXPeer, ReferenceClientReceivesDonationCreated) {
  auto check = testing::RunPeerCheck("signalr_check.js");
  EXPECT_TRUE(check.ok) << check.output;
}

}  // namespace
}  // namespace qelm::donations
