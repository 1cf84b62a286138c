/*
 * Tests the DonatePay connector in two layers. The helper functions (jwtSubject, donatePayTime,
 * readDonatePayAnswer, the message tests and pushedKey) are checked against fixed inputs. The live
 * tests then run a real Service against the donatepay.js peer, which serves both the transactions
 * list and the Centrifugo socket. Each live test drives the peer through control("push" / "config"
 * / "drop"). It then checks the delivered event ids, the stored cursor, the status and the peer's
 * log of requests. The fixture records every pacing turn taken for this connector's key, and
 * TearDown checks that the API key never appears in any event.
 */
#include "donations/donatepay.h"

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.h"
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

// A well-formed token yields its sub as text, with spaces trimmed, and "==" padding after the
// payload is still read. Anything else yields "": two or four parts, a missing sub, an undecodable
// payload, a payload that is not JSON, or an empty token.
TEST(DonatePayToken, SubjectOfAThreePartToken) {
  std::string head = Base64URLEncode(R"({"alg":"HS256"})");
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {head + "." + Base64URLEncode(R"({"sub":5150})") + ".sig", "5150"},
      {head + "." + Base64URLEncode(R"({"sub":" 77 "})") + ".sig", "77"},
      {head + "." + Base64URLEncode(R"({"sub":5150})") + "==.sig", "5150"},
      {head + "." + Base64URLEncode(R"({"sub":5150})"), ""},
      {head + "." + Base64URLEncode(R"({"sub":5150})") + ".sig.more", ""},
      {head + "." + Base64URLEncode(R"({"name":"x"})") + ".sig", ""},
      {head + ".!!!.sig", ""},
      {head + "." + Base64URLEncode("not json") + ".sig", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(jwtSubject(c.token), c.want) << c.token;
}

// Worked zones: 10:00:00.5 in Moscow becomes 07:00:00.5Z, three hours back. 00:30 on 1 July in
// Yekaterinburg becomes 19:30Z on the day before, so the offset crosses a date boundary.
TEST(DonatePayTime, TextOrDateInItsZone) {
  EXPECT_EQ(FormatJSONTime(donatePayTime("2026-12-17 10:00:00")), "2026-12-17T10:00:00Z");
  EXPECT_EQ(FormatJSONTime(donatePayTime(json{{"date", "2026-12-17 10:00:00.500000"}, {"timezone", "Europe/Moscow"}})),
            "2026-12-17T07:00:00.5Z");
  EXPECT_EQ(FormatJSONTime(donatePayTime(json{{"date", "2026-07-01 00:30:00"}, {"timezone", "Asia/Yekaterinburg"}})),
            "2026-06-30T19:30:00Z");
  // An unknown zone reads the date as UTC.
  EXPECT_EQ(FormatJSONTime(donatePayTime(json{{"date", "2026-12-17 10:00:00"}, {"timezone", "Mars/Olympus"}})),
            "2026-12-17T10:00:00Z");
  // A year beyond what Time holds is no time (it overflowed once).
  EXPECT_TRUE(IsZero(donatePayTime(json{{"date", "1013-12-17 08:00:00.000000"}, {"timezone", "Europe/Moscow"}})));
  // Plain text with an out-of-range year also reads as the zero time.
  EXPECT_TRUE(IsZero(donatePayTime("6026-12-17T05:00:00Z")));
  // Null, an empty object, a timezone with no date, a number and a blank date all give the zero
  // time.
  for (const json& none : {json(nullptr), json::object(), json{{"timezone", "UTC"}}, json(5), json{{"date", "  "}}}) {
    EXPECT_TRUE(IsZero(donatePayTime(none))) << none.dump();
  }
}

// The live list keeps 501 and the "user" entry. It drops the "wait" status, the "withdraw" type
// and the non-object "junk". listed still counts all five, because it is taken before filtering.
TEST(DonatePayAnswer, WhichTransactionsCountAndWhatFailuresMean) {
  json tx = {{"id", 501},         {"what", "Оля"},   {"sum", "150.50"},
             {"currency", "RUB"}, {"comment", "c"},  {"type", "Donation"},
             {"status", "SUCCESS"}, {"created_at", "2026-12-17 10:00:00"}, {"vars", {{"name", " Оля "}, {"comment", ""}}}};
  // The "user" entry has vars as an array rather than an object, and a string id; it is still kept
  // and comes out marked Test.
  json user = tx;
  user["id"] = "502";
  user["status"] = "user";
  user["vars"] = json::array();
  json skipped1 = tx, skipped2 = tx;
  skipped1["id"] = 503;
  skipped1["status"] = "wait";
  skipped2["id"] = 504;
  skipped2["type"] = "withdraw";
  auto page = readDonatePayAnswer({{"status", "success"}, {"data", {tx, user, skipped1, skipped2, "junk"}}}, true);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->listed, 5u);
  ASSERT_EQ(page->donations.size(), 2u);
  EXPECT_EQ(page->donations[0].ID, "donatepay:501");
  EXPECT_EQ(page->donations[0].User, "Оля");
  EXPECT_EQ(page->donations[0].Message, "c");
  // The sum arrives as the text "150.50" and is read as 150.5. The name " Оля " is trimmed, and
  // the empty vars comment leaves the top-level "c".
  EXPECT_EQ(page->donations[0].Amount, 150.5);
  EXPECT_FALSE(page->donations[0].Test);
  EXPECT_EQ(page->donations[1].User, "Оля");  // "what" stands in for a missing name
  EXPECT_TRUE(page->donations[1].Test);
  // The history takes only completed donations.
  EXPECT_EQ(readDonatePayAnswer({{"status", "success"}, {"data", {tx, user}}}, false)->donations.size(), 1u);

  // Rate limits, whether signalled by code 429 or by message text, get one generic text and
  // kRateLimitError. An auth message gets kAuthError, and other messages are prefixed with
  // "DonatePay: ". A blank message gets a generic text, and a success whose data is not an array
  // is an unexpected answer.
  struct Case {
    json answer;
    std::string text;
    std::string_view kind;
  } failures[] = {
      {{{"status", "error"}, {"code", 429}, {"message", "x"}}, "слишком частые запросы к сервису донатов", kRateLimitError},
      {{{"status", "error"}, {"message", "Too many requests"}}, "слишком частые запросы к сервису донатов", kRateLimitError},
      {{{"status", "error"}, {"message", "Неверный токен"}}, "DonatePay: Неверный токен", kAuthError},
      {{{"status", "error"}, {"message", "  "}}, "DonatePay: сервис вернул ошибку", ""},
      {{{"status", "error"}, {"message", "сервер занят"}}, "DonatePay: сервер занят", ""},
      {{{"status", "success"}, {"data", {{"a", 1}}}}, "DonatePay: неожиданный ответ: список транзакций не является массивом", ""},
  };
  for (const Case& c : failures) {
    auto r = readDonatePayAnswer(c.answer, true);
    ASSERT_FALSE(r) << c.answer.dump();
    EXPECT_EQ(r.error().Message(), c.text);
    // An empty kind means only the text is checked for that case.
    if (!c.kind.empty()) {
      EXPECT_TRUE(r.error().Is(c.kind)) << c.text;
    }
  }
}

TEST(DonatePayAnswer, MessageTests) {
  // Matching ignores case in both Latin and Cyrillic text.
  for (std::string_view m : {"Invalid TOKEN", "Неверный Токен", "Unauthorized"}) EXPECT_TRUE(isDonatePayAuthMessage(m)) << m;
  for (std::string_view m : {"HTTP 429", "Too MANY", "Слишком частые", "rate LIMIT"}) EXPECT_TRUE(isDonatePayRateLimit(m)) << m;
  EXPECT_FALSE(isDonatePayAuthMessage("сервер занят"));
  EXPECT_FALSE(isDonatePayRateLimit("сервер занят"));
}

// The ID plays no part in the key. A whitespace-only name and a padded message normalise to the
// same key as an empty name and the trimmed message.
TEST(DonatePayPush, AnonymousKeysMatchAfterNormalisation) {
  Donation pushed{.ID = "donatepay:n1", .User = "  ", .Message = " спасибо ", .Amount = 100};
  Donation polled{.ID = "donatepay:9", .User = "", .Message = "спасибо", .Amount = 100.0};
  EXPECT_EQ(pushedKey(pushed.normalized()), pushedKey(polled.normalized()));
  // The key is three fields joined by NUL bytes, so the length must be given: "оля" is 6 UTF-8
  // bytes, plus 1, plus "5.00" (4), plus 1, plus "hi" (2), giving 14.
  EXPECT_EQ(pushedKey(Donation{.User = " Оля ", .Message = " hi ", .Amount = 5}), std::string("оля\0" "5.00\0" "hi", 14));
}

using testpeer::Events;

// Puts a space at index 10 and keeps the first 19 characters, giving the "2026-12-17 10:00:00"
// shape that donatePayTime reads in the time test.
std::string dpTime(Time t) {
  auto s = FormatDBTime(t);
  s[10] = ' ';
  return s.substr(0, 19);
}

class DonatePayLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts the peer with the key and builds the first service with an empty state path; only the
    // restart test uses a real file.
    ASSERT_TRUE(peer_.Start("donatepay.js", {"--token", kKey}));
    start("");
  }
  // A fresh intake on the state file, as the next start of the program.
  void start(const std::string& statePath) {
    svc_ = Service::New(ev_.fn(), statePath);
    svc_->SetEndpoints({.DonatePayAPI = peer_.base() + "/", .DonatePaySocket = peer_.socket("/connection/websocket")});
    // reconnectBase is shortened to 20 ms. The turnTaken hook runs on the service's side, so it
    // records turn times under turnsMu_, and only for this connector's key: "dp:" plus the token,
    // as key() builds it.
    Timings t;
    t.reconnectBase = 20ms;
    t.turnTaken = [this](const std::string& key, std::chrono::steady_clock::time_point at) {
      std::lock_guard lk(turnsMu_);
      if (key == "dp:" + std::string(kKey)) turns_.push_back(at);
    };
    svc_->SetTimings(t);
    // The factory hands dpTimings_ to every connector the service creates, so the shortened
    // spacing and rate-limit wait take effect.
    svc_->SetConnector("donatepay", [this](const std::string& token) {
      return std::make_shared<DonatePayConnector>(token, dpTimings_);
    });
  }
  void TearDown() override {
    // Stops the service first, so that no event is still arriving when the log is scanned for the
    // key.
    if (svc_) svc_->Stop();
    // Whatever failed on the way, the key never reached an event.
    EXPECT_EQ(ev_.all().find(kKey), std::string::npos) << ev_.all();
  }
  void apply() {
    config::DonationsConfig c;
    c.DonatePay.Enabled = true;
    c.DonatePay.Token = kKey;
    svc_->Apply(c);
  }
  bool state(std::string_view want) {
    // Status index 1 is the entry these tests read for DonatePay; the check polls for up to 5 s.
    return testing::Eventually([&] { return svc_->Statuses()[1].State == want; }, 5s);
  }
  // Builds a list entry with a numeric sum and created_at in dpTime form; notification builds a
  // push payload, whose sum sits inside vars.
  json tx(int id, Time at, std::string name, double sum, std::string comment = "") {
    return {{"id", id},      {"what", name},          {"sum", sum},
            {"currency", "RUB"}, {"comment", comment}, {"type", "donation"},
            {"status", "success"}, {"created_at", dpTime(at)}, {"vars", {{"name", name}, {"comment", comment}}}};
  }
  json notification(int id, std::string name, double sum, std::string comment = "") {
    return {{"id", id}, {"type", "donation"}, {"vars", {{"name", name}, {"comment", comment}, {"sum", sum}, {"currency", "RUB"}}}};
  }

  size_t turnCount() { return takenTurns().size(); }
  // Returns a copy taken under the lock, so callers can read it while the hook keeps appending.
  std::vector<std::chrono::steady_clock::time_point> takenTurns() {
    std::lock_guard lk(turnsMu_);
    return turns_;
  }

  static constexpr const char* kKey = "dp-secret-key-123";
  std::mutex turnsMu_;
  std::vector<std::chrono::steady_clock::time_point> turns_;
  testpeer::Peer peer_;
  Events ev_;
  std::shared_ptr<Service> svc_;
  // Only listSpacing (200 ms) and rateLimitWait (400 ms) are shortened. degradedExtra and
  // pollTicker stay at 300 s, so any list read within a test comes from a push, a start or
  // socket-down polling.
  DonatePayTimings dpTimings_{.listSpacing = 200ms, .degradedExtra = 300000ms, .pollTicker = 300000ms, .rateLimitWait = 400ms};
};

TEST_F(DonatePayLive, PushesAndTheListGiveEachDonationOnce) {
  apply();
  ASSERT_TRUE(state("connected"));
  // A cursor of "0" shows that the first, empty list read has finished.
  ASSERT_TRUE(testing::Eventually([&] { return svc_->cursor("donatepay").LastID == "0"; }));
  // The first list is read before the pushes.
  json log = peer_.log();
  // The first socket frame connects with the peer's socket token; the second subscribes to the
  // public channel with its own channel token.
  EXPECT_EQ(log["frames"][0], json({{"id", 1}, {"params", {{"token", log["socketToken"]}}}}));
  EXPECT_EQ(log["frames"][1]["params"]["channel"], "$public:5150");
  EXPECT_EQ(log["frames"][1]["params"]["token"], "dpchan-$public:5150-client-1");
  auto reads = peer_.requests("/api/v1/transactions");
  ASSERT_EQ(reads.size(), 1u);
  // The list read sends the key, a limit of 25, newest first, and the donation type only.
  EXPECT_EQ(reads[0]["query"], json({{"access_token", kKey}, {"limit", "25"}, {"order", "DESC"}, {"type", "donation"}}));

  peer_.control("push", {{"notification", notification(77, "Оля", 100, "привет")}});
  peer_.control("push", {{"notification", notification(78, "", 50)}});
  // Pushes are delivered at once, under n-prefixed ids.
  ASSERT_TRUE(testing::Eventually([&] { return ev_.ids().size() == 2; }));
  // The list now shows both pushed donations and two it never pushed; a
  // push of another kind asks for a read.
  Time now = Clock::now();
  peer_.control("config", {{"transactions",
                            {tx(504, now, "Оля", 100, "привет"), tx(503, now, "", 50), tx(502, now - 1min, "Петя", 10),
                             tx(501, now - 20min, "Старый", 5)}}});
  // A push of another type delivers nothing but triggers a list read.
  peer_.control("push", {{"notification", {{"id", 79}, {"type", "subscription"}}}});
  ASSERT_TRUE(testing::Eventually([&] { return svc_->cursor("donatepay").LastID == "504"; }));
  std::this_thread::sleep_for(300ms);
  // 504 and 503 match the pushes' keys and are not delivered again. 502 is new, and 501, twenty
  // minutes old, comes with the missed mark.
  EXPECT_THAT(ev_.ids(), ElementsAre("donatepay:n77", "donatepay:n78", "donatepay:501 missed", "donatepay:502"));
  // An empty name is shown as Аноним.
  EXPECT_EQ(ev_.named("donation:new")[1]["user"], "Аноним");
}

// A read of the list that comes between a payment and its push: the push is
// the same donation, not a second one.
TEST_F(DonatePayLive, AListedTransactionIsNotDeliveredAgainByItsPush) {
  apply();
  ASSERT_TRUE(state("connected"));
  ASSERT_TRUE(testing::Eventually([&] { return svc_->cursor("donatepay").LastID == "0"; }));
  Time now = Clock::now();
  // The list is read before any push, so 601 and 602 are delivered from it, oldest first, and both
  // are remembered as listed.
  peer_.control("config", {{"transactions", {tx(602, now, "Оля", 100, "привет"), tx(601, now, "Оля", 100, "привет")}}});
  peer_.control("push", {{"notification", {{"id", 79}, {"type", "subscription"}}}});  // asks for a read
  ASSERT_TRUE(testing::Eventually([&] { return svc_->cursor("donatepay").LastID == "602"; }));
  // Their pushes come late; a third push of the same donor, sum and text is
  // a new donation.
  for (int id : {91, 92, 93}) peer_.control("push", {{"notification", notification(id, "Оля", 100, "привет")}});
  ASSERT_TRUE(testing::Eventually([&] { return ev_.ids().size() >= 3; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(ev_.ids(), ElementsAre("donatepay:601", "donatepay:602", "donatepay:n93"));
}

// Pushes delivered, then a quit before the list showed them: after the
// restart the list brings them again under their transaction ids.
TEST_F(DonatePayLive, PushedDonationsAreNotDeliveredAgainAfterARestart) {
  testing::TempDir dir;
  // A real state file lets the second start see what the first one delivered.
  std::string path = StatePath(dir.Path());
  svc_->Stop();
  start(path);
  apply();
  ASSERT_TRUE(state("connected"));
  ASSERT_TRUE(testing::Eventually([&] { return svc_->cursor("donatepay").LastID == "0"; }));
  // The next read waits for its turn, far off: the quit comes first.
  svc_->delayTurn("dp:" + std::string(kKey), 60s);
  for (int n = 1; n <= 10; ++n) peer_.control("push", {{"notification", notification(100 + n, "Зритель", 100 + n, "")}});
  ASSERT_TRUE(testing::Eventually([&] { return ev_.ids().size() == 10; }));
  EXPECT_EQ(peer_.requests("/api/v1/transactions").size(), 1u);
  svc_->Stop();

  json list = json::array();
  Time now = Clock::now();
  // Builds 710 down to 701 and then 750; the swap moves 750 to the front, keeping the list newest
  // first.
  for (int n = 10; n >= 1; --n) list.push_back(tx(700 + n, now, "Зритель", 100 + n));
  list.push_back(tx(750, now, "Новый", 5));  // this one was never pushed: it comes once
  std::swap(list[0], list[10]);
  peer_.control("config", {{"transactions", list}});
  ev_.clear();
  start(path);
  apply();
  ASSERT_TRUE(testing::Eventually([&] { return svc_->cursor("donatepay").LastID == "750"; }));
  std::this_thread::sleep_for(300ms);
  // The ten pushed donations match keys kept in the state file and are skipped; only 750 arrives,
  // and no pending key is left afterwards.
  EXPECT_THAT(ev_.ids(), ElementsAre("donatepay:750"));
  EXPECT_TRUE(svc_->pendingKeys("donatepay").empty());
}

TEST_F(DonatePayLive, WithoutTheSocketTheListIsReadEveryInterval) {
  apply();
  ASSERT_TRUE(state("connected"));
  // Every new socket is refused from now on.
  peer_.control("config", {{"socketTokenMode", "twoParts"}});
  peer_.control("drop");
  ASSERT_TRUE(testing::Eventually([&] { return !svc_->Statuses()[1].Error.empty() && svc_->Statuses()[1].State == "connected"; }));
  EXPECT_THAT(svc_->Statuses()[1].Error, StartsWith("мгновенные события DonatePay недоступны (сокет DonatePay: "));
  EXPECT_THAT(svc_->Statuses()[1].Error, HasSubstr("), донаты проверяются раз в несколько секунд"));
  // The spacing is judged by the pacing's own times, which scheduling cannot
  // shift, and every read the peer sees must have taken a turn. Reading at all
  // is shown by four more reads arriving; a run that kept the service's normal
  // (slow) interval shows in the typical gap at the peer, which load stretches
  // only now and then.
  // Turns first: each read's turn comes before the read.
  size_t turnsBefore = turnCount();
  size_t before = peer_.log()["listReads"].size();
  json reads;
  ASSERT_TRUE(testing::Eventually([&] {
    reads = peer_.log()["listReads"];
    return reads.size() >= before + 4;
  }));
  std::vector<std::chrono::steady_clock::time_point> turns = takenTurns();
  // Every read the peer logs must have been preceded by a turn.
  EXPECT_GE(turns.size() - turnsBefore, reads.size() - before) << "a read without its turn";
  // Consecutive turns are spaced at least listSpacing apart, measured by the pacing's own clock.
  for (size_t i = 1; i < turns.size(); ++i) EXPECT_GE(turns[i] - turns[i - 1], dpTimings_.listSpacing) << "turn " << i;
  std::vector<int> gaps;
  for (size_t i = before + 1; i < reads.size(); ++i) gaps.push_back(reads[i].get<int>() - reads[i - 1].get<int>());
  std::ranges::sort(gaps);
  // The median gap between reads must stay under 600, far below the 300 s pollTicker. This shows
  // that degraded polling runs at listSpacing, while the median tolerates occasional delays caused
  // by load.
  EXPECT_LT(gaps[gaps.size() / 2], 600);
}

TEST_F(DonatePayLive, RefusedKeyEndsTheRunner) {
  peer_.control("config", {{"refuse", "401"}});
  apply();
  // A 401 from the service ends in kDonatePayRefused.
  ASSERT_TRUE(testing::Eventually([&] { return svc_->Statuses()[1].Error == "DonatePay отклонил API-ключ: проверьте ключ"; }));
  size_t n = peer_.log()["requests"].size();
  std::this_thread::sleep_for(400ms);
  // No request in the following 400 ms shows that the runner has stopped rather than retrying.
  EXPECT_EQ(peer_.log()["requests"].size(), n);
}

TEST_F(DonatePayLive, ARateLimitedReadWaitsTheAskedTime) {
  peer_.control("config", {{"listRateLimit", 1}});
  apply();
  ASSERT_TRUE(state("connected"));
  ASSERT_TRUE(testing::Eventually([&] { return peer_.log()["listReads"].size() >= 2; }));
  json reads = peer_.log()["listReads"];
  // The first read is rate-limited, so the retry waits rateLimitWait (400 ms); 380 leaves a margin
  // for timing.
  EXPECT_GE(reads[1].get<int>() - reads[0].get<int>(), 380);
}

TEST_F(DonatePayLive, UnreachableServiceNamesNoAddress) {
  int closed = testing::FreePort();
  // Points the API at a closed port while leaving the socket endpoint valid.
  svc_->SetEndpoints({.DonatePayAPI = "http://127.0.0.1:" + std::to_string(closed), .DonatePaySocket = peer_.socket("/x")});
  apply();
  ASSERT_TRUE(testing::Eventually([&] { return svc_->Statuses()[1].State == "error"; }));
  // The error text begins with the service label, not with the endpoint address.
  EXPECT_THAT(svc_->Statuses()[1].Error, StartsWith("DonatePay: "));
}

TEST(DonatePayPeer, ReferenceClientReceivesAPublication) {
  // Runs the reference Centrifugo client against the peer to confirm that the peer itself
  // publishes correctly, with a 20 s limit.
  auto check = testing::RunPeerCheck("centrifugo_check.js", {"donatepay.js", "key"}, 20s);
  EXPECT_TRUE(check.ok) << check.output;
}

}  // namespace
}  // namespace qelm::donations
