// The goal widget watcher of the donations service: over a scripted
// provider its reconnect schedule, what it makes of snapshots, status polls
// and a closed stream, the replacement of the watcher and its end; over the
// local DonateX and DonationAlerts peers the whole way to the goal stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "donations/peer_control_test.h"
#include "server/server.h"
#include "services/donate/goalkit/goalcore/session_test.h"
#include "services/donate/goalkit/goalprovider/donationalerts/widget_url.h"
#include "services/donate/goalkit/goalprovider/donatex/widget_url.h"
#include "services/donate/service.h"
#include "testing/curl.h"
#include "testing/support.h"

namespace qelm::donate {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using W = std::vector<std::chrono::milliseconds>;
// Two widget addresses on the same site that differ only in their id, so saving kDX2 after kDX
// counts as a new address and replaces the watcher.
const std::string kDX = "https://donatex.gg/widgets/donation-goal/0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kDX2 = "https://donatex.gg/widgets/donation-goal/1f8fad5b-d9cb-469f-a165-70867728950e";

// What the scripted provider's sessions share with the test.
struct Script {
  // Guards every field below; the scripted session and provider lock it, and the tests lock it
  // when they change status or connectError while a watcher runs.
  std::mutex mu;
  std::string connectError;  // non-empty: Connect fails with it
  // What every session's Status() returns; the watcher's poll reads it, so changing it drives the
  // goal state's connected flag and error.
  goalcore::ConnectionStatus status{.Connected = true, .Provider = "donatex"};
  std::vector<std::string> connected;  // the address of every session
  // One entry for each Watch call, in order, so sessions() counts watches and stream(i) is the
  // i-th session's stream.
  std::vector<std::shared_ptr<goalcore::SnapshotStream>> streams;
  // Counts Close calls over all sessions, which the watcher's cleanup makes once for each session
  // it opened.
  int closed = 0;
  // Gives null for a session not opened yet, so callers first wait on sessions().
  std::shared_ptr<goalcore::SnapshotStream> stream(size_t i) {
    std::lock_guard lock(mu);
    return i < streams.size() ? streams[i] : nullptr;
  }
  size_t sessions() {
    std::lock_guard lock(mu);
    return streams.size();
  }
};

class ScriptedSession : public goalcore::ProviderSession {
 public:
  explicit ScriptedSession(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<std::shared_ptr<goalcore::SnapshotStream>> Watch(const Context&) override {
    // With capacity 8, Put blocks once 8 snapshots are unread.
    auto stream = std::make_shared<goalcore::SnapshotStream>(8);
    std::lock_guard lock(s_->mu);
    s_->streams.push_back(stream);
    return stream;
  }
  goalcore::ConnectionStatus Status() const override {
    std::lock_guard lock(s_->mu);
    return s_->status;
  }
  // Only counts the close; the stream stays open, so the count shows exactly how often the watcher
  // closed a session.
  qelm::Status Close() override {
    std::lock_guard lock(s_->mu);
    ++s_->closed;
    return {};
  }

 private:
  std::shared_ptr<Script> s_;
};

// The fixture registers it under both provider ids with one Script, so detection by address
// chooses the id and both sessions behave alike.
class ScriptedProvider : public goalcore::DataProvider {
 public:
  ScriptedProvider(std::string id, std::shared_ptr<Script> s) : id_(std::move(id)), s_(std::move(s)) {}
  std::string ID() const override { return id_; }
  // Accepts any address, so a config can only be refused by checks outside the provider.
  qelm::Status ValidateURL(std::string_view) const override { return {}; }
  Result<std::unique_ptr<goalcore::ProviderSession>> Connect(const Context&, std::string_view raw) const override {
    std::lock_guard lock(s_->mu);
    // Read on each Connect, so a change between attempts is seen by the next retry.
    if (!s_->connectError.empty()) return Fail(s_->connectError);
    // Records the decoded address, so a test can check which address the latest session was opened
    // for.
    s_->connected.push_back(goalcore::DecodeConfig(raw)->WidgetURL);
    return std::unique_ptr<goalcore::ProviderSession>(std::make_unique<ScriptedSession>(s_));
  }

 private:
  std::string id_;
  std::shared_ptr<Script> s_;
};

using donations::testpeer::Events;
using goaltest::Waits;

// Builds a progress snapshot with the given amount and a target of 100 unless one is passed.
goalcore::ProgressSnapshot snap(double current, double target = 100) {
  return {.Type = "progressUpdate", .Title = "Цель", .Current = current, .Target = target, .Unit = "currency",
          .Currency = "₽", .Active = true, .Source = "donation"};
}

TEST(GoalKit, StatusRegistryAndRedaction) {
  // A default status prints only "connected": to_json skips an empty provider and error and the
  // zero ids.
  EXPECT_EQ(ordered_json(goalcore::ConnectionStatus{}).dump(), R"({"connected":false})");
  EXPECT_EQ(ordered_json(goalcore::ConnectionStatus{true, "donationalerts", 4, 5, "x"}).dump(),
            R"({"connected":true,"provider":"donationalerts","goalId":4,"userId":5,"lastError":"x"})");
  goalcore::Registry r;
  EXPECT_EQ(r.Get("nope").error().Message(), "unknown provider: nope");
  EXPECT_EQ(r.Connect(Context{}, "nope", "{}").error().Message(), "unknown provider: nope");
  auto script = std::make_shared<Script>();
  r.Register(std::make_shared<ScriptedProvider>("donatex", script));
  // A widget address that still holds the placeholder token gets the text
  // DataProvider::ValidateConfig gives when IsWidgetURLMissing holds.
  EXPECT_EQ(r.Connect(Context{}, "donatex", R"({"widgetUrl":"x YOUR_WIDGET_TOKEN"})").error().Message(),
            "widgetUrl is required");
  // A number in place of the address string fails decoding.
  EXPECT_FALSE(r.Connect(Context{}, "donatex", R"({"widgetUrl":5})"));
  EXPECT_TRUE(r.Connect(Context{}, "donatex", goalcore::EncodeConfig({"https://donatex.gg/w"})));

  // The query is cut off addresses. "...hub?id=tok-1: refused" keeps the colon as group 2, so it
  // reads "...hub: refused". The secret becomes "***", and the empty secret is skipped.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"websocket dial ws://127.0.0.1:5/api/donations-hub?id=tok-1: refused", "websocket dial ws://127.0.0.1:5/api/donations-hub: refused"},
           {"fetch https://a.example/widget/goal/1?token=abc&x=1 failed", "fetch https://a.example/widget/goal/1 failed"},
           {"returned 500: {\"message\":\"bad s3cr3t\"}", "returned 500: {\"message\":\"bad ***\"}"},
           {"no address here", "no address here"}})
    EXPECT_EQ(goalcore::Redact(in, {"s3cr3t", ""}), want);
}

// Builds a Service with short timings whose reconnect waits go through waits_, so each requested
// wait is recorded.
class WidgetWatcherTest : public ::testing::Test {
 protected:
  // poll becomes widgetPoll: how long Next waits before the watcher polls the session's status.
  void make(std::shared_ptr<const goalcore::Registry> providers, std::chrono::milliseconds poll = 20ms,
            goalcore::Sites sites = {"donatex.gg", "donationalerts.com"}) {
    Options o;
    o.keepalive = 200ms;
    o.goalProviders = std::move(providers);
    o.goalSites = sites;
    o.widgetPoll = poll;
    // runWidget hands this to WaitBackoff, so each wait is recorded and lasts only as long as
    // waits_ sleeps, which is 1 ms here.
    o.widgetBackoffWait = waits_.fn();
    // The config, media and overlay paths all lie in the temporary directory, so each test starts
    // with no saved settings.
    svc_ = Service::New(events_.fn(), dir_ / "config/donate.json", dir_ / "media", dir_ / "overlays/goal", o);
  }
  void scripted(std::chrono::milliseconds poll = 20ms) {
    auto r = std::make_shared<goalcore::Registry>();
    r->Register(std::make_shared<ScriptedProvider>("donationalerts", script_));
    r->Register(std::make_shared<ScriptedProvider>("donatex", script_));
    make(r, poll);
  }
  // Switches the goal to follow url through a normal settings save.
  qelm::Status useWidget(const std::string& url) {
    FileConfig c = *svc_->GetConfig();
    c.Goal.Source = "widget";
    c.Goal.WidgetURL = url;
    return svc_->SaveConfig(c);
  }
  // Closing the service ends the watcher task before the fixture's members, and the script it
  // uses, go away.
  void TearDown() override {
    if (svc_) svc_->Close();
  }

  qelm::testing::TempDir dir_;
  Events events_;
  Waits waits_{1ms};
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<Service> svc_;
};

TEST_F(WidgetWatcherTest, FailingProviderWaitsOnTheScheduleAndShowsItsError) {
  scripted();
  // The token appears twice: once in the text, once in an address query.
  script_->connectError = "API GET /x returned 401: bad token wt-secret-9 at https://x.example/a?token=wt-secret-9";
  ASSERT_TRUE(useWidget("https://www.donationalerts.com/widget/goal/4?token=wt-secret-9"));
  ASSERT_TRUE(svc_->Start());
  ASSERT_TRUE(qelm::testing::Eventually([&] { return waits_.get().size() >= 8; }));
  W w = waits_.get();
  // runWidget's backoff starts at 2 s and doubles while below the 60 s limit: 32 becomes 64 and
  // then stays there. Nothing sets it back between attempts.
  EXPECT_EQ(W(w.begin(), w.begin() + 8), (W{2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s}));
  GoalState g = svc_->GetGoalState();
  EXPECT_EQ(g.Provider, "donationalerts");
  EXPECT_FALSE(g.Connected);
  // widgetError first cuts the query "?token=wt-secret-9", then replaces the token taken from the
  // widget address (at least 4 characters) in "bad token wt-secret-9" with "***".
  EXPECT_EQ(g.Error, "API GET /x returned 401: bad token *** at https://x.example/a");
  // No goal event the pages were sent may carry the token.
  for (const json& p : events_.named("donate:goal")) EXPECT_THAT(p.dump(), Not(HasSubstr("wt-secret-9")));

  // The streamer's texts for the kit's own two refusals.
  for (auto [err, want] : std::vector<std::pair<std::string, std::string>>{
           {"widgetUrl is required", "Вставьте ссылку виджета цели."},
           {"unsupported widget URL: expected a or b", "Нужна ссылка виджета цели DonationAlerts или DonateX."}}) {
    // Changed while the watcher retries every 1 ms; widgetError maps these texts, found as
    // substrings, to the fixed messages.
    script_->connectError = err;
    ASSERT_TRUE(qelm::testing::Eventually([&] { return svc_->GetGoalState().Error == want; })) << want;
  }
}

TEST_F(WidgetWatcherTest, SnapshotsStatusPollsAndAClosedStream) {
  scripted();
  ASSERT_TRUE(useWidget(kDX));
  ASSERT_TRUE(svc_->Start());
  // Before any snapshot arrives, the goal hub caches the idle state.
  EXPECT_EQ(svc_->goalHub().cached(),
            R"({"type":"idleState","title":"","current":0,"target":0,"unit":"","active":false,"source":""})");
  ASSERT_TRUE(qelm::testing::Eventually([&] { return script_->sessions() == 1; }));
  ASSERT_TRUE(script_->stream(0)->Put(Context{}, snap(40)));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return svc_->GetGoalState().Current == 40; }));
  EXPECT_TRUE(svc_->GetGoalState().Connected);
  EXPECT_THAT(svc_->goalHub().cached(), HasSubstr(R"("type":"progressUpdate","title":"Цель","current":40)"));

  // Polls that report the same state publish nothing; a new error once.
  size_t published = events_.named("donate:goal").size();
  // With a 20 ms poll this spans several polls that each find the same state, so setWidget sees no
  // change and publishes nothing.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(events_.named("donate:goal").size(), published);
  {
    std::lock_guard lock(script_->mu);
    // The next poll turns this into connected=false and the error text.
    script_->status = {.Connected = false, .Provider = "donatex", .LastError = "signalr read: i/o timeout"};
  }
  ASSERT_TRUE(qelm::testing::Eventually([&] { return svc_->GetGoalState().Error == "signalr read: i/o timeout"; }));
  std::this_thread::sleep_for(150ms);
  // Exactly one more event: the error changes once, and later polls give the same state and the
  // same logged text.
  EXPECT_EQ(events_.named("donate:goal").size(), published + 1);
  EXPECT_FALSE(svc_->GetGoalState().Connected);
  // A poll touches only the connected flag and the error, so the last amount stays.
  EXPECT_EQ(svc_->GetGoalState().Current, 40);

  // A closed stream keeps the figures, shows the text, and the watcher
  // comes back after its first wait.
  script_->stream(0)->Close();
  ASSERT_TRUE(qelm::testing::Eventually([&] { return script_->sessions() == 2; }));
  // One wait of 2 s: the first step of the backoff.
  EXPECT_EQ(waits_.get(), W{2s});
  GoalState g = svc_->GetGoalState();
  EXPECT_EQ(g.Current, 40);
  EXPECT_EQ(g.Target, 100);
  EXPECT_EQ(script_->closed, 1);
  bool sawClosedText = false;
  for (const json& p : events_.named("donate:goal")) sawClosedText |= p["error"] == "провайдер закрыл соединение";
  EXPECT_TRUE(sawClosedText);
}

TEST_F(WidgetWatcherTest, NewAddressReplacesTheWatcherAndStopEndsAWaitAtOnce) {
  scripted();
  ASSERT_TRUE(useWidget(kDX));
  ASSERT_TRUE(svc_->Start());
  ASSERT_TRUE(qelm::testing::Eventually([&] { return script_->sessions() == 1; }));
  ASSERT_TRUE(script_->stream(0)->Put(Context{}, snap(40)));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return svc_->GetGoalState().Current == 40; }));
  // The same address keeps the watcher.
  FileConfig c = *svc_->GetConfig();
  c.Goal.Title = "Новое название";
  ASSERT_TRUE(svc_->SaveConfig(c));
  // applyGoalSource returns early when a watcher is running for the same address, so no new
  // session is opened.
  EXPECT_EQ(script_->sessions(), 1u);

  // A new address: the pages get the idle state first, and the old
  // watcher's late news is dropped.
  ASSERT_TRUE(useWidget(kDX2));
  EXPECT_THAT(svc_->goalHub().cached(), HasSubstr(R"("type":"idleState")"));
  EXPECT_EQ(svc_->GetGoalState().Current, 0);
  ASSERT_TRUE(qelm::testing::Eventually([&] { return script_->sessions() == 2; }));
  EXPECT_EQ(script_->connected.back(), kDX2);
  (void)script_->stream(0)->Put(Context{}, snap(99));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svc_->GetGoalState().Current, 0);
  ASSERT_TRUE(script_->stream(1)->Put(Context{}, snap(7)));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return svc_->GetGoalState().Current == 7; }));
  // Replacing the watcher goes through no backoff wait.
  EXPECT_TRUE(waits_.get().empty());

  // Back to local donations: no watcher; then a long wait that a stop ends.
  c = *svc_->GetConfig();
  c.Goal.Source = "donations";
  // A source other than widget only stops the watcher.
  ASSERT_TRUE(svc_->SaveConfig(c));
  EXPECT_THAT(svc_->goalHub().cached(), HasSubstr(R"("source":"donation")"));
  {
    std::lock_guard lock(script_->mu);
    script_->connectError = "down";
  }
  // Each wait now lasts an hour, holding the watcher inside WaitBackoff.
  waits_.sleep = 1h;
  ASSERT_TRUE(useWidget(kDX));
  // One recorded wait means the first failing attempt is over and the task is asleep.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return waits_.get().size() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc_->Stop());
  svc_->Close();
  // Stop must cancel the wait rather than sit through the hour.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(svc_->GetGoalState().Error, "Плагин выключен: включите его, чтобы получать сумму цели.");
  // Two sessions were opened, for kDX and kDX2, and both were closed; the failing attempt never
  // made a session.
  EXPECT_EQ(script_->closed, 2);
}

// ---- over the local peers ----

class WidgetPeerTest : public WidgetWatcherTest {
 protected:
  // Port 0 lets the server pick a free port, read back by events().
  void serve() {
    server_ = std::make_shared<server::Server>(0, "");
    auto h = svc_->Handler();
    server_->Mount("/overlay/goal/", h);
    server_->Start();
  }
  std::string events() {
    // The goal page's event stream; Curl with --max-time 0.5 reads what it sends in half a second.
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/overlay/goal/d/bar-h/events";
  }
  void TearDown() override {
    WidgetWatcherTest::TearDown();
    // The service is closed before the server is shut down, which gets at most 2 s.
    if (server_) (void)server_->Shutdown(Context::Background().WithTimeout(2s));
  }
  donations::testpeer::Peer peer_;
  std::shared_ptr<server::Server> server_;
};

TEST_F(WidgetPeerTest, DonateXGoalReachesTheStream) {
  ASSERT_TRUE(peer_.Start("goalwidget_donatex.js"));
  auto r = std::make_shared<goalcore::Registry>();
  // A 100 ms heartbeat lets the check on heartbeat 4 finish quickly.
  r->Register(std::make_shared<donatex::Provider>(peer_.base(), donatex::Timing{.Heartbeat = 100ms}));
  make(r);
  serve();
  ASSERT_TRUE(svc_->Start());
  ASSERT_TRUE(useWidget(kDX));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return peer_.output().find("heartbeat 4") != std::string::npos; }));
  // The session joins the group named by the widget address's id and then beats regularly.
  EXPECT_THAT(peer_.output(), HasSubstr("join 0f8fad5b-d9cb-469f-a165-70867728950e\nheartbeat 2\nheartbeat 3\nheartbeat 4"));
  auto s = qelm::testing::Curl({"-N", "--max-time", "0.5", events()});
  EXPECT_THAT(s.body, HasSubstr(R"("title":"Новый микрофон","current":1000,"target":5000)"));

  // The amount comes as a string; "1500.50" becomes 1500.5.
  peer_.control("push", {{"target", "UpdateGoalAmount"}, {"arguments", {"1500.50"}}});
  ASSERT_TRUE(qelm::testing::Eventually([&] { return svc_->GetGoalState().Current == 1500.5; }));
  GoalState g = svc_->GetGoalState();
  EXPECT_TRUE(g.Connected);
  EXPECT_EQ(g.Provider, "donatex");
  EXPECT_EQ(g.Error, "");
  EXPECT_THAT(qelm::testing::Curl({"-N", "--max-time", "0.5", events()}).body, HasSubstr(R"("current":1500.5)"));

  // A peer that goes away: not connected, the text, and back at once the
  // peer answers again. Every attempt reads the goal over REST first.
  peer_.control("config", {{"negotiate", "error"}, {"goal", {{"name", "Новый микрофон"}, {"currentAmount", 1500.5}, {"goalAmount", 5000}}}});
  peer_.control("drop");
  ASSERT_TRUE(qelm::testing::Eventually([&] { return !svc_->GetGoalState().Connected; }));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return svc_->GetGoalState().Error.starts_with("signalr negotiate: "); }));
  // A failed reconnect keeps the last amount.
  EXPECT_EQ(svc_->GetGoalState().Current, 1500.5);
  peer_.control("config", {{"negotiate", "plain"}});
  // Reconnects go through the session's own backoff, hence the longer limit.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return svc_->GetGoalState().Connected; }, 10s));
}

TEST_F(WidgetPeerTest, DonationAlertsGoalReachesTheStreamAndNoTokenLeaks) {
  ASSERT_TRUE(peer_.Start("goalwidget_donationalerts.js"));
  auto r = std::make_shared<goalcore::Registry>();
  // The provider's reconnect waits also go through waits_.
  r->Register(std::make_shared<donationalerts::Provider>(peer_.base(), peer_.socket("/connection/websocket"),
                                                         donationalerts::Timing{.BackoffWait = waits_.fn()}));
  // The peer stands for the DonationAlerts site: its address is the
  // widget's. The settings check knows only the real site, so the address
  // is written into the file before the start.
  make(r, 20ms, {"donatex.gg", "127.0.0.1"});
  serve();
  FileConfig c = *svc_->GetConfig();
  c.Goal.Source = "widget";
  c.Goal.WidgetURL = peer_.base() + "/widget/goal/42?token=wt-secret-1";
  // Written straight to the file, past the settings check.
  ASSERT_TRUE(saveConfig(dir_ / "config/donate.json", c));
  // A new service reads the file written above.
  make(r, 20ms, {"donatex.gg", "127.0.0.1"});
  serve();
  ASSERT_TRUE(svc_->Start());
  ASSERT_TRUE(qelm::testing::Eventually([&] { return peer_.log()["frames"].size() >= 2; }));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return svc_->GetGoalState().Current == 300; }));

  // A goal with another id than the address's 42 does not change the amount.
  peer_.control("goal", {{"id", 43}, {"raised_amount", 5}});
  peer_.control("goal", {{"id", 42}, {"raised_amount", 777}});
  ASSERT_TRUE(qelm::testing::Eventually([&] { return svc_->GetGoalState().Current == 777; }));
  EXPECT_THAT(qelm::testing::Curl({"-N", "--max-time", "0.5", events()}).body, HasSubstr(R"("current":777)"));

  // The next subscription is refused with 401 and the connection is dropped, so the retry fails at
  // subscribe.
  peer_.control("config", {{"subscribeStatus", 401}});
  peer_.control("drop");
  ASSERT_TRUE(qelm::testing::Eventually([&] { return svc_->GetGoalState().Error.starts_with("subscribe channels: "); }, 10s));
  EXPECT_EQ(svc_->GetGoalState().Error,
            R"(subscribe channels: API POST /centrifuge/subscribe returned 401: {"message":"Unauthenticated."})");
  // The widget token must not reach any published event, here or in the error.
  for (const json& p : events_.named("donate:goal")) EXPECT_THAT(p.dump(), Not(HasSubstr("wt-secret-1")));

}

}  // namespace
}  // namespace qelm::donate
