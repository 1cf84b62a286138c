// The DonateX goal provider against its local peer over real sockets: the
// REST goal, the hub's handshake, join, heartbeats and pushes, the
// reconnect schedule, and the errors of a connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "donations/peer_control_test.h"
#include "services/donate/goalkit/goalcore/session_test.h"
#include "services/donate/goalkit/goalprovider/donatex/widget_url.h"
#include "testing/support.h"

namespace qelm::donate::donatex {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
// Lower-case, so the id that ParseWidgetURL returns and sends in the join equals this text as is.
const std::string kWidget = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kURL = "https://donatex.gg/widgets/donation-goal/" + kWidget;

using goaltest::Waits;

// Each test starts its own peer from the script. Providers point at the peer's address, and their
// back-off wait is replaced by waits_, which records each wait the session requests.
class DonateXGoalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Start("goalwidget_donatex.js")); }
  // The first test passes 150 ms so that heartbeats 2 to 4 arrive quickly; the others keep the 10
  // s default.
  Provider provider(std::chrono::milliseconds heartbeat = 10s) {
    return Provider(peer_.base(), Timing{.Heartbeat = heartbeat, .BackoffWait = waits_.fn()});
  }
  static std::string config(const std::string& url) { return goalcore::EncodeConfig({url}); }
  std::optional<goalcore::ProgressSnapshot> next(goalcore::SnapshotStream& s) { return goaltest::NextSnapshot(ctx_, s); }

  donations::testpeer::Peer peer_;
  Waits waits_;
  Context ctx_ = Context::Background().WithCancel();
};

TEST_F(DonateXGoalTest, JoinsTheWidgetGroupAndFollowsTheHub) {
  auto p = provider(150ms);
  auto session = p.Connect(ctx_, config(kURL));
  ASSERT_TRUE(session) << session.error().Message();
  auto stream = (*session)->Watch(ctx_);
  ASSERT_TRUE(stream);
  auto first = next(**stream);
  ASSERT_TRUE(first);
  // The first snapshot comes from the attempt's REST read, before the hub is joined, and shows the
  // peer's default goal.
  EXPECT_EQ(ordered_json(*first).dump(),
            R"({"type":"progressUpdate","title":"Новый микрофон","current":1000,"target":5000,"unit":"currency",)"
            R"("currency":"₽","active":true,"source":"donation"})");
  ASSERT_TRUE(testing::Eventually([&] { return (*session)->Status().Connected; }));
  EXPECT_EQ(ordered_json((*session)->Status()).dump(), R"({"connected":true,"provider":"donatex"})");
  auto gets = peer_.requests("/api/donation-goal-widgets/get-widget-settings");
  ASSERT_GE(gets.size(), 2u);  // the connect's and the attempt's
  EXPECT_EQ(gets.back()["search"], "?widgetId=" + kWidget);
  EXPECT_EQ(peer_.requests("/api/donations-hub/negotiate").at(0)["search"], "?negotiateVersion=1");

  // Waits until the peer has seen the handshake, the ping and the join.
  ASSERT_TRUE(testing::Eventually([&] { return peer_.log()["hub"][0]["frames"].size() >= 3; }));
  json hub = peer_.log()["hub"];
  ASSERT_EQ(hub.size(), 1u);
  EXPECT_THAT(hub[0]["url"].get<std::string>(), HasSubstr("/api/donations-hub?id=token-conn-1"));
  json frames = hub[0]["frames"];
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0], R"({"protocol":"json","version":1})");
  EXPECT_EQ(frames[1], R"({"type":6})");
  EXPECT_EQ(frames[2], R"({"type":1,"invocationId":"1","target":"JoinDonationGoalWidgetGroup","arguments":[")" + kWidget + R"("]})");
  ASSERT_TRUE(testing::Eventually([&] { return peer_.output().find("heartbeat 4") != std::string::npos; }));
  EXPECT_THAT(peer_.output(), HasSubstr("heartbeat 2\nheartbeat 3\nheartbeat 4"));

  // An amount as text, ignored shapes (no arguments, an object, another
  // spelling of the target), then a number and the lower-case spelling.
  peer_.control("push", {{"target", "UpdateGoalAmount"}, {"arguments", {"1500.50"}}});
  // The amount sent as text "1500.50" arrives as 1500.5.
  auto s = next(**stream);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Current, 1500.5);
  peer_.control("push", {{"target", "UpdateGoalAmount"}, {"arguments", json::array()}});
  peer_.control("push", {{"target", "UpdateGoalAmount"}, {"arguments", {json::object()}}});
  peer_.control("push", {{"target", "UPDATEGOALAMOUNT"}, {"arguments", {99}}});
  peer_.control("push", {{"target", "updateGoalAmount"}, {"arguments", {2000}}});
  // The three ignored pushes emit nothing, so the next snapshot is the one for 2000.
  s = next(**stream);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Current, 2000);

  // A changed preset is read again over REST; a goal of 0 is inactive.
  peer_.control("config", {{"goal", {{"name", ""}, {"currentAmount", 10}, {"goalAmount", 50}}}});
  peer_.control("push", {{"target", "goalPresetUpdated"}});
  s = next(**stream);
  ASSERT_TRUE(s);
  // An empty name falls back to the default title; the goal of 50 keeps the snapshot active.
  EXPECT_EQ(s->Title, "Donation Goal");
  EXPECT_EQ(s->Current, 10);
  EXPECT_TRUE(s->Active);
  peer_.control("config", {{"goal", {{"name", "x"}, {"currentAmount", 10}, {"goalAmount", 0}}}});
  peer_.control("push", {{"target", "GoalPresetUpdated"}});
  s = next(**stream);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Active);
  EXPECT_TRUE((*session)->Status().Connected);
  // No back-off wait was requested, so none of the pushes ended the connection.
  EXPECT_TRUE(waits_.get().empty());

  // After cancelling, the stream is drained until it yields something other than a snapshot, and
  // only then is the session closed.
  ctx_.Cancel();
  goalcore::ProgressSnapshot rest;
  while ((*stream)->Next(Context{}, std::chrono::steady_clock::now() + 5s, rest) == goalcore::SnapshotStream::Got::Snapshot) {
  }
  EXPECT_TRUE((*session)->Close());
}

TEST_F(DonateXGoalTest, ReconnectsOnTheScheduleAndResetsAfterAJoin) {
  auto p = provider();
  auto session = p.Connect(ctx_, config(kURL));
  ASSERT_TRUE(session);
  // Each recorded wait is paired with the session's LastError at that moment, which texts()
  // returns.
  waits_.status = [s = session->get()] { return s->Status().LastError; };
  auto stream = (*session)->Watch(ctx_);
  ASSERT_TRUE(testing::Eventually([&] { return (*session)->Status().Connected; }));
  using W = std::vector<std::chrono::milliseconds>;

  // A close record ends the connection with its text; the next attempt
  // comes 1 s later and joins again.
  peer_.control("close", {{"error", "maintenance"}});
  // The close record ends the joined connection; the back-off was reset by that join, so the wait
  // is 1 s.
  ASSERT_TRUE(testing::Eventually([&] { return peer_.log()["joined"].size() == 1 && waits_.get().size() == 1; }));
  EXPECT_EQ(waits_.get(), W{1s});
  EXPECT_EQ(waits_.texts().back(), "signalr closed: maintenance");
  ASSERT_TRUE(testing::Eventually([&] { return (*session)->Status().Connected; }));

  // Failed attempts in a row wait 1, 2, 4, 8 s; a join sets it back to 1 s.
  peer_.control("config", {{"negotiate", "error"}});
  // The drop ends the live connection with a read error, and every later negotiate fails before a
  // join, so the waits grow.
  peer_.control("drop");
  ASSERT_TRUE(testing::Eventually([&] { return waits_.get().size() >= 4; }));
  // The handshake error also fails before the join, so the waits keep growing until the error is
  // cleared.
  peer_.control("config", {{"negotiate", "plain"}, {"handshakeError", "busy"}});
  ASSERT_TRUE(testing::Eventually([&] { return waits_.texts().back() == "signalr handshake: busy"; }, 10s));
  peer_.control("config", {{"handshakeError", ""}});
  ASSERT_TRUE(testing::Eventually([&] { return (*session)->Status().Connected; }, 10s));
  size_t before = waits_.get().size();
  // A close without error text gives "signalr closed", and the join just before it set the next
  // wait back to 1 s.
  peer_.control("close");
  ASSERT_TRUE(testing::Eventually([&] { return waits_.get().size() > before && (*session)->Status().Connected; }, 10s));

  auto w = waits_.get();
  auto texts = waits_.texts();
  ASSERT_GE(w.size(), 6u);
  // The first four waits trace the schedule: 1 s after the maintenance close, 1 s after the drop
  // (a join had reset the back-off), then 2 s and 4 s for the first two failed negotiates.
  EXPECT_EQ(W(w.begin(), w.begin() + 4), (W{1s, 1s, 2s, 4s}));
  EXPECT_THAT(texts[1], HasSubstr("signalr read: "));
  EXPECT_EQ(texts[2], R"(signalr negotiate: signalr negotiate returned 503: {"error":"maintenance"})");
  EXPECT_EQ(w.back(), 1s);
  EXPECT_EQ(texts.back(), "signalr closed");
  (void)stream;
  EXPECT_TRUE((*session)->Close());
}

TEST_F(DonateXGoalTest, ConnectFailures) {
  auto p = provider();
  struct Case {
    json config;
    std::string url;
    std::string want;
  };
  // Each case configures the peer, then connects; the expected text shows the wrapping that
  // Connect adds.
  std::vector<Case> cases = {
      {json::object(), "https://donatex.gg/widgets/donations/" + kWidget,
       "DonateX alerts widget is not supported; use /widgets/donation-goal/{id}"},
      {{{"settingsStatus", 404}, {"settingsBody", ""}}, kURL, "fetch donatex goal: get-widget-settings returned 404: 404 Not Found"},
      {{{"settingsStatus", 500}, {"settingsBody", "  down  "}}, kURL, "fetch donatex goal: get-widget-settings returned 500: down"},
      {{{"settingsStatus", 0}, {"goal", {{"name", ""}, {"goalAmount", 0}}}}, kURL, "fetch donatex goal: goal response is empty"},
  };
  for (const auto& c : cases) {
    peer_.control("config", c.config);
    auto s = p.Connect(ctx_, config(c.url));
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
  EXPECT_EQ(p.ValidateConfig(R"({"widgetUrl":"  "})").error().Message(), "widgetUrl is required");
  EXPECT_FALSE(p.ValidateConfig("[1]"));
  // A goal of 0 with a name is accepted.
  peer_.control("config", {{"goal", {{"name", "x"}, {"goalAmount", 0}}}});
  EXPECT_TRUE(p.Connect(ctx_, config(kURL)));
}

// Runs the peer's own check script; its output is printed when the check fails.
TEST(DonateXGoalPeer, ReferenceClientJoinsAndReceivesAnUpdate) {
  auto check = testing::RunPeerCheck("goalwidget_donatex_check.js");
  EXPECT_TRUE(check.ok) << check.output;
}

}  // namespace
}  // namespace qelm::donate::donatex
