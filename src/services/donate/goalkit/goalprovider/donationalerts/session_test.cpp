// The DonationAlerts goal provider against its local peer over real
// sockets: the token exchange and widget page, the goal and subscription
// API calls, the Centrifugo connect and subscribe, publications, renewal,
// the reconnect schedule and the errors of a connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "donations/peer_control_test.h"
#include "services/donate/goalkit/goalcore/session_test.h"
#include "services/donate/goalkit/goalprovider/donationalerts/widget_url.h"
#include "testing/support.h"

namespace qelm::donate::donationalerts {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using W = std::vector<std::chrono::milliseconds>;

using goaltest::Waits;

// Exercises the DonationAlerts goal provider against a local test peer, which the tests steer with
// control messages and inspect through its request log, frame log and output. The fixture builds a
// provider whose backoff waits are recorded by Waits and whose clock reads now_, so a test can
// move time forward and check the reconnect schedule. Session tests connect, watch the snapshot
// stream, then push goals or drop the socket and check snapshots, status, requests and waits. The
// free tests call the parsers and the peer's reference check directly.
class DonationAlertsGoalTest : public ::testing::Test {
 protected:
  // A peer that fails to start stops each fixture test here, before anything connects.
  void SetUp() override { ASSERT_TRUE(peer_.Start("goalwidget_donationalerts.js")); }
  Provider provider() {
    // The API origin and the socket address both lead to the same peer; Timing only swaps in the
    // recorded waits and the test clock, and the timeouts keep their defaults.
    return Provider(peer_.base(), peer_.socket("/connection/websocket"),
                    Timing{.BackoffWait = waits_.fn(), .Now = [this] { return now_.load(); }});
  }
  // The defaults give goal 42 and the token the peer accepts; ConnectFailures passes "other" to
  // get the exchange's 401.
  std::string url(int goal = 42, std::string token = "wt-secret-1") {
    return peer_.base() + "/widget/goal/" + std::to_string(goal) + "?token=" + token;
  }
  // The provider takes its widget address inside the encoded config, as Connect and ValidateConfig
  // expect.
  std::string config(const std::string& u) { return goalcore::EncodeConfig({u}); }
  std::optional<goalcore::ProgressSnapshot> next(goalcore::SnapshotStream& s) { return goaltest::NextSnapshot(ctx_, s); }
  size_t count(const std::string& path) { return peer_.requests(path).size(); }

  donations::testpeer::Peer peer_;
  Waits waits_;
  // Atomic because the Now lambda reads it from the provider's side while RenewsTokensOnTime
  // stores new times.
  std::atomic<Time> now_{Clock::now()};
  // One cancellable context serves Connect, Watch and NextSnapshot.
  Context ctx_ = Context::Background().WithCancel();
};

TEST_F(DonationAlertsGoalTest, SubscribesToTheGoalsChannelAndFollowsItsGoal) {
  auto p = provider();
  auto session = p.Connect(ctx_, config(url()));
  ASSERT_TRUE(session) << session.error().Message();
  auto stream = (*session)->Watch(ctx_);
  auto first = next(**stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(ordered_json(*first).dump(),
            R"({"type":"progressUpdate","title":"На новый стул","current":300,"target":1000,"unit":"currency",)"
            R"("currency":"₽","active":true,"source":"donation"})");
  // The first snapshot does not prove the socket is subscribed, so the test polls until both the
  // connect and the subscribe frame are logged.
  ASSERT_TRUE(testing::Eventually([&] { return peer_.log()["frames"].size() >= 2; }));
  EXPECT_EQ(ordered_json((*session)->Status()).dump(), R"({"connected":true,"provider":"donationalerts","goalId":42,"userId":7001})");

  json frames = peer_.log()["frames"];
  // The connect frame carries the page's connection token socket-1; the subscribe frame (method 1)
  // names $goals:goal_ with the user id 7001 and the token the API issued for client-1.
  EXPECT_EQ(frames[0], json::parse(R"({"id":1,"params":{"token":"socket-1"}})"));
  EXPECT_EQ(frames[1], json::parse(R"({"id":2,"method":1,"params":{"channel":"$goals:goal_7001","token":"sub-$goals:goal_7001-client-1"}})"));
  auto goal = peer_.requests("/api/v1/donationgoal/42");
  ASSERT_FALSE(goal.empty());
  EXPECT_EQ(goal[0]["search"], "?include_timestamps=1");
  EXPECT_EQ(goal[0]["type"], "application/json");
  // API calls carry the exchanged token as a Bearer header; "ey" is how a base64url-encoded JSON
  // header begins.
  EXPECT_THAT(goal[0]["auth"].get<std::string>(), ::testing::StartsWith("Bearer ey"));
  auto sub = peer_.requests("/api/v1/centrifuge/subscribe");
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(json::parse(sub[0]["body"].get<std::string>()),
            json::parse(R"({"channels":["$goals:goal_7001"],"client":"client-1"})"));
  // The widget token from the URL's query is passed on unchanged to the exchange.
  EXPECT_EQ(peer_.requests("/api/v1/token/widget").at(0)["search"], "?token=wt-secret-1");

  // Another goal of the streamer and replies to commands make no snapshot;
  // the next one is the configured goal's.
  peer_.control("goal", {{"id", 43}, {"raised_amount", 2}});
  // A frame with an id is a reply to a command, so even a matching goal in it is ignored.
  peer_.control("push", {{"raw", R"({"id":5,"result":{"channel":"$goals:goal_7001","data":{"data":{"id":42,"raised_amount":1}}}})"}});
  // A publication on another streamer's channel is ignored although it names goal 42.
  peer_.control("push", {{"channel", "$goals:goal_1"}, {"data", {{"id", 42}, {"raised_amount", 2}}}});
  // is_active 0 turns Active off, and the empty title is replaced by "Donation Goal".
  peer_.control("goal", {{"id", 42}, {"raised_amount", 450.5}, {"is_active", 0}, {"title", ""}});
  auto s = next(**stream);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Current, 450.5);
  EXPECT_FALSE(s->Active);
  EXPECT_EQ(s->Title, "Donation Goal");
  // Several frames in one message, one per line.
  peer_.control("push", {{"raw", R"({"result":{"channel":"$goals:goal_7001","data":{"data":{"id":42,"raised_amount":5,"goal_amount":10,"is_active":1}}}})"
                                "\n"
                                R"({"result":{"channel":"$goals:goal_7001","data":{"data":{"id":42,"raised_amount":6,"goal_amount":10,"is_active":1}}}})"}});
  // Two frames in one message yield two snapshots in their order, 5 then 6.
  s = next(**stream);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Current, 5);
  EXPECT_TRUE(s->Active);
  s = next(**stream);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Current, 6);
  // No backoff wait was recorded, because the connection never dropped.
  EXPECT_TRUE(waits_.get().empty());
  EXPECT_TRUE((*session)->Close());
}

// A 401 on subscribe counts as an auth error, so the next attempt refetches the widget page. The
// backoff doubles from 1 s up to 32 s, and a working connection does not reset it.
TEST_F(DonationAlertsGoalTest, RefusedSubscriptionRefetchesThePageAndTheWaitNeverResets) {
  auto p = provider();
  auto session = p.Connect(ctx_, config(url()));
  ASSERT_TRUE(session);
  // At each wait the hook records the session's last error, so texts[i] is the error that led to
  // wait i.
  waits_.status = [s = session->get()] { return s->Status().LastError; };
  auto stream = (*session)->Watch(ctx_);
  ASSERT_TRUE(testing::Eventually([&] { return count("/api/v1/centrifuge/subscribe") == 1; }));

  peer_.control("config", {{"subscribeStatus", 401}});
  // The drop causes the first wait (a read error). The reconnect that follows hits the 401 and
  // causes the second.
  peer_.control("drop");
  ASSERT_TRUE(testing::Eventually([&] { return waits_.get().size() >= 3; }));
  auto texts = waits_.texts();
  EXPECT_THAT(texts[0], HasSubstr("websocket read: "));
  EXPECT_EQ(texts[1], R"(subscribe channels: API POST /centrifuge/subscribe returned 401: {"message":"Unauthenticated."})");
  // The forced renewal fetched the page before the next attempt.
  EXPECT_THAT(peer_.output(), HasSubstr("subscribe 401\npage 2\n"));

  // A connection that works does not set the wait back.
  peer_.control("config", {{"subscribeStatus", 0}});
  // Polls for up to 10 s for a connected session with exactly one open socket at the peer.
  ASSERT_TRUE(testing::Eventually([&] { return (*session)->Status().Connected && peer_.log()["sockets"] == 1; }, 10s));
  size_t before = waits_.get().size();
  peer_.control("drop");
  ASSERT_TRUE(testing::Eventually([&] { return waits_.get().size() > before; }));
  auto w = waits_.get();
  // The schedule starts 1 s, 2 s, 4 s.
  EXPECT_EQ(W(w.begin(), w.begin() + 3), (W{1s, 2s, 4s}));
  // The wait after the drop is double the one before it (8 s after 4 s), but never more than 32 s:
  // after 16 s or 32 s it is 32 s.
  EXPECT_EQ(w.back(), w[before - 1] >= 32s ? 32s : w[before - 1] * 2);
  EXPECT_TRUE((*session)->Close());
}

// Uses Env and BootstrapSession without a socket, so only the two HTTP renewals are counted.
TEST_F(DonationAlertsGoalTest, RenewsTokensOnTime) {
  Env env{net::HTTPClient{}, peer_.base(), peer_.socket("/connection/websocket"),
          Timing{.Now = [this] { return now_.load(); }}};
  auto s = BootstrapSession(ctx_, env, url());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->UserID, 7001);
  EXPECT_EQ(s->CentrifugoToken, "socket-1");
  Time t0 = now_.load();
  auto at = [&](std::chrono::minutes d) { now_.store(t0 + d); };
  auto expAt = [&](std::chrono::minutes d) {
    // Sets the exp claim, in Unix seconds, of the tokens the peer issues from now on.
    peer_.control("config", {{"expAt", std::chrono::duration_cast<std::chrono::seconds>((t0 + d).time_since_epoch()).count()}});
  };
  // The counts are cumulative totals of exchanges and page fetches since the peer started.
  auto refresh = [&](bool force, size_t exchanges, size_t pages) {
    ASSERT_TRUE(s->RefreshIfNeeded(ctx_, env, force));
    EXPECT_EQ(count("/api/v1/token/widget"), exchanges);
    EXPECT_EQ(count("/widget/goal/42"), pages);
  };
  // The API token is renewed when under an hour is left, the page after 12
  // hours or when forced.
  expAt(2h);
  // Forcing makes the token exchanged under expAt(2h) the current one; the counts taken after it
  // are the baseline.
  ASSERT_TRUE(s->RefreshIfNeeded(ctx_, env, true));  // the token now ends at t0 + 2 h
  size_t ex = count("/api/v1/token/widget"), pg = count("/widget/goal/42");
  at(59min);
  // At 59 min, 61 min remain, which is over an hour, so nothing is renewed.
  refresh(false, ex, pg);
  expAt(20h);
  at(61min);
  // At 61 min only 59 min remain, so the token is exchanged; the new one ends at 20 h.
  refresh(false, ex + 1, pg);
  // Force refetches the page but not the token, which still has about 19 h left.
  refresh(true, ex + 1, pg + 1);
  at(61min + 11h + 59min);
  // The page was fetched at 61 min, and 11 h 59 min later is under 12 h, so nothing is fetched.
  refresh(false, ex + 1, pg + 1);
  at(61min + 12h + 1min);
  // At 12 h 1 min after the last fetch the page is fetched again.
  refresh(false, ex + 1, pg + 2);
  // The peer numbers connection tokens by its page fetches, so the token's suffix equals the page
  // count.
  EXPECT_EQ(s->CentrifugoToken, "socket-" + std::to_string(pg + 2));
  // Without exp the token is exchanged at every check.
  peer_.control("config", {{"expAt", 0}, {"expSeconds", 0}});
  at(20h);
  refresh(false, ex + 2, pg + 2);
  refresh(false, ex + 3, pg + 2);
  EXPECT_EQ(s->APITokenExpiresAt, Time{});
}

TEST_F(DonationAlertsGoalTest, ConnectFailures) {
  auto p = provider();
  struct Case {
    json config;
    std::string url;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{"sub", "abc"}}, url(), R"(exchange widget token: invalid sub claim: "abc" is not a decimal integer)"},
      {{{"sub", nullptr}, {"exchangeStatus", 500}}, url(),
       R"(exchange widget token: token/widget returned 500: {"message":"refused ***"})"},
      {{{"exchangeStatus", 0}}, url(42, "other"), R"(exchange widget token: token/widget returned 401: {"message":"Unauthenticated."})"},
      {{{"pageStatus", 503}}, url(), "fetch widget page: widget page returned 503"},
      {{{"pageStatus", 0}, {"pageToken", false}}, url(), "token_centrifugo_connect not found in widget page"},
  };
  for (const auto& c : cases) {
    // Peer config persists from case to case, so each case resets what the previous one set: sub
    // back to null, exchangeStatus and pageStatus back to 0.
    peer_.control("config", c.config);
    auto s = p.Connect(ctx_, config(c.url));
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
  // ValidateConfig needs no peer. The empty address is refused at the config level; the rest fail
  // in ParseWidgetURL's order: path, then id, then token.
  for (auto [u, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://www.donationalerts.com/widget/goal/42", "widget URL must contain ?token= parameter"},
           {"https://www.donationalerts.com/widget/goal/42?token=%20%20", "widget URL must contain ?token= parameter"},
           {"https://www.donationalerts.com/widget/goal/0?token=a", "invalid goal id in widget URL"},
           {"https://www.donationalerts.com/Widget/Goal/4?token=a", "widget URL must contain /widget/goal/{id}"},
           {"", "widgetUrl is required"}}) {
    auto st = p.ValidateConfig(config(u));
    EXPECT_EQ(st ? "" : st.error().Message(), want) << u;
  }
}

// Calls the parsing helpers directly, without a peer.
TEST(DonationAlertsGoal, MessagesClaimsAndSnapshots) {
  const std::string ch = "$goals:goal_5";
  struct Case {
    std::string message;
    int64_t wantID;  // 0: no update
  };
  // Only the first message yields a goal. A reply with an id, another channel, data without the
  // nested data, id 0, a string id, a non-object and non-JSON all yield nothing.
  for (const auto& c : std::vector<Case>{
           {R"({"result":{"channel":"$goals:goal_5","data":{"data":{"id":9,"raised_amount":1}}}})", 9},
           {R"({"id":2,"result":{"channel":"$goals:goal_5","data":{"data":{"id":9}}}})", 0},
           {R"({"result":{"channel":"$goals:goal_6","data":{"data":{"id":9}}}})", 0},
           {R"({"result":{"channel":"$goals:goal_5","data":{"id":9}}})", 0},
           {R"({"result":{"channel":"$goals:goal_5","data":{"data":{"id":0}}}})", 0},
           {R"({"result":{"channel":"$goals:goal_5","data":{"data":{"id":"9"}}}})", 0},
           {R"([1])", 0},
           {R"(not json)", 0}}) {
    auto g = ParseGoalMessage(c.message, ch);
    EXPECT_EQ(g ? g->ID : 0, c.wantID) << c.message;
  }
  // Known codes map to signs. The match is case-sensitive, so "kzt" passes through unchanged, like
  // an unknown code.
  for (auto [code, sign] : std::vector<std::pair<std::string, std::string>>{
           {"RUB", "₽"}, {"USD", "$"}, {"EUR", "€"}, {"UAH", "₴"}, {"KZT", "₸"}, {"BYN", "Br"}, {"kzt", "kzt"}, {"PLN", "PLN"}})
    EXPECT_EQ(GoalToSnapshot(GoalRecord{.ID = 1, .Currency = code}).Currency, sign);
  // A zero target makes the snapshot inactive even when the record is active.
  EXPECT_FALSE(GoalToSnapshot(GoalRecord{.ID = 1, .Active = true, .Target = 0}).Active);

  EXPECT_EQ(parseJWTClaims("abc").error().Message(), "invalid JWT format");
  // {"sub":"12","exp":1700000000.5}
  auto c = parseJWTClaims("x.eyJzdWIiOiIxMiIsImV4cCI6MTcwMDAwMDAwMC41fQ.sig");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->UserID, 12);
  // The fractional exp 1700000000.5 keeps its half second as 500 ms.
  EXPECT_EQ(c->ExpiresAt, Time(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(500));
  // Whitespace around "=", including a newline and a tab, is allowed, and the token keeps its dots
  // and hyphens.
  EXPECT_EQ(*parseCentrifugoToken("a window.token_centrifugo_connect\n =\t\"t.k-1\"; b"), "t.k-1");
  // An empty quoted token is an error.
  EXPECT_FALSE(parseCentrifugoToken(R"(window.token_centrifugo_connect = "")"));

  // Auth errors are told apart by their message text: a 403 API answer counts, a read timeout does
  // not.
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{
           {"websocket auth: missing result in auth response", true},
           {"subscription token not found for channel x", true},
           {"subscribe channels: API POST /x returned 403: no", true},
           {"refresh session: refresh api token: token/widget returned 401: x", true},
           {"websocket read: i/o timeout", false}})
    EXPECT_EQ(IsAuthError(Error(text)), want) << text;
}

TEST(DonationAlertsGoalPeer, ReferenceClientSubscribesAndReceivesAGoal) {
  // Runs the peer's own reference client script and shows its output on failure.
  auto check = testing::RunPeerCheck("goalwidget_donationalerts_check.js");
  EXPECT_TRUE(check.ok) << check.output;
}

}  // namespace
}  // namespace qelm::donate::donationalerts
