#include <gtest/gtest.h>

#include <atomic>

#include "core/chat/bus.h"
#include "core/chat/gateway_test_support.h"

namespace qelm::chat {
namespace {

using namespace std::chrono_literals;
using test::CountLines;
using test::Eventually;

TEST(GatewayAddress, WebSocketURL) {
  struct Case {
    std::string base, want, err;
  };
  const std::vector<Case> cases = {
      {" https://gw.example/api/ ", "wss://gw.example/api/v1/ws", ""},
      {"HTTP://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/ws", ""},
      {"wss://gw.example//?region=eu", "wss://gw.example/v1/ws?region=eu", ""},
      {"ftp://gw.example", "", "gateway url scheme must be http or https"},
      {"gw.example", "", "gateway url scheme must be http or https"},
      {"https://gw example", "", "gateway url: invalid character in address"},
  };
  for (const auto& c : cases) {
    auto got = GatewayWSURL(c.base);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.base << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.base;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

class GatewayREST : public test::BusFixture {
 protected:
  void Use(const std::string& url, const std::string& token = "gw-token") {
    SetSettings([&](config::AppConfig& s) {
      s.GatewayURL = url;
      s.GatewayToken = token;
    });
  }
  test::GatewayPeer gw_;
};

TEST_F(GatewayREST, AnswersErrorsAndCaps) {
  ASSERT_TRUE(gw_.Start(R"([
    {"method":"POST","path":"/v1/chat/messages","status":502},
    {"method":"GET","path":"/v1/chat/state","body":"x","repeat":1048577},
    {"method":"GET","path":"/v1/rewards/redemptions?after=&rewardId=r%201&status=","status":429,
     "body":"  slow down  "},
    {"method":"GET","path":"/v1/chat/badges","hang":true},
    {"method":"POST","path":"/v1/moderators","status":403,
     "body":{"message":"token gw-token may not moderate","access_token":"user-access-1234"}}
  ])"));
  BusOptions o;
  o.GatewayRequestTimeout = 400ms;
  auto bus = MakeBus(o);
  Use(gw_.URL() + "//");
  const auto ctx = Context::Background();

  auto sent = bus->GatewayCall(ctx, "POST", "/v1/chat/messages", json{{"text", "hi"}});
  ASSERT_FALSE(sent);
  const auto* api = sent.error().As<twitch::apiError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 502);
  EXPECT_EQ(api->Message, "gateway /v1/chat/messages: 502 Bad Gateway");

  auto big = bus->GatewayCall(ctx, "GET", "/v1/chat/state");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message().rfind("gateway /v1/chat/state: answer larger than 1048576 bytes", 0), 0u)
      << big.error().Message();

  auto slow = bus->GatewayCall(ctx, "GET", "/v1/rewards/redemptions?after=&rewardId=r%201&status=");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(),
            "gateway /v1/rewards/redemptions?after=&rewardId=r%201&status=: 429 Too Many Requests: slow down");

  // A refusal names the gateway and never shows a key, its own or another.
  auto refusedMod = bus->GatewayCall(ctx, "POST", "/v1/moderators", json::object());
  ASSERT_FALSE(refusedMod);
  EXPECT_EQ(refusedMod.error().Message(),
            R"(gateway /v1/moderators: 403 Forbidden: {"message":"token [скрыто] may not moderate","access_token":"[скрыто]"})");
  ASSERT_NE(refusedMod.error().As<twitch::apiError>(), nullptr);
  EXPECT_EQ(refusedMod.error().As<twitch::apiError>()->StatusCode, 403);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(bus->GatewayCall(ctx, "GET", "/v1/chat/badges"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // A GET carries no body; the token goes as a bearer.
  auto session = bus->GatewaySession(ctx);
  ASSERT_TRUE(session.second) << session.second.error().Message();
  EXPECT_EQ(session.first.BroadcasterID, "99");
  EXPECT_TRUE(session.first.BotIsModerator);
  EXPECT_EQ(gw_.Count("request GET /v1/session \n"), 1u) << gw_.Out();
  // The address as a streamer may paste it: a trailing slash and blanks.
  Use(gw_.URL() + "/ ");
  EXPECT_TRUE(bus->GatewaySession(ctx).second);
  EXPECT_EQ(gw_.Count("request GET /v1/session \n"), 2u) << gw_.Out();

  // A wrong token is the gateway's 401; a blank one sends nothing at all.
  Use(gw_.URL(), "other");
  auto refused = bus->GatewaySession(ctx);
  ASSERT_FALSE(refused.second);
  EXPECT_EQ(refused.second.error().As<twitch::apiError>()->StatusCode, 401);
  const size_t before = gw_.Count("request ");
  Use(gw_.URL(), "  ");
  auto off = bus->GatewayCall(ctx, "GET", "/v1/session");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "gateway is not configured");
  EXPECT_EQ(gw_.Count("request "), before);
}

TEST_F(GatewayREST, SessionDecodeErrorKeepsWhatWasRead) {
  ASSERT_TRUE(gw_.Start(R"([{"method":"GET","path":"/v1/session","body":{"ok":true,"channel":"chan","bot":5}}])"));
  auto bus = MakeBus();
  Use(gw_.URL());
  auto [s, st] = bus->GatewaySession(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(s.Channel, "chan");
}

// The event link, with the IRC reader of the same bus beside it.
class GatewayLink : public test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    ASSERT_TRUE(qelm::testing::StartNodePeer(irc_, "twitch-irc-peer.js", {}, ircPort_));
  }
  BusOptions Opts() {
    BusOptions o;
    o.Irc.Endpoint = IrcEndpoint{"127.0.0.1", std::to_string(ircPort_), false};
    o.Twitch.Helix = "http://127.0.0.1:9";
    o.PollInterval = 1h;
    o.LoadEmotes = false;
    o.GatewayBackoffStart = 100ms;
    o.GatewayBackoffCap = 300ms;
    return o;
  }
  std::unique_ptr<Bus> StartBus(BusOptions o, const std::string& token = "gw-token") {
    SetSettings([&](config::AppConfig& s) {
      s.GatewayURL = gw_.URL();
      s.GatewayToken = token;
    });
    auto bus = MakeBus(std::move(o));
    subs_.push_back(bus->OnGatewayReady([this] { ++ready_; }));
    subs_.push_back(bus->OnMessage([this](Incoming m) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(m));
    }));
    EXPECT_TRUE(bus->Start());
    EXPECT_TRUE(Eventually([&] { return bus->ReaderUp(); }));
    return bus;
  }
  size_t Got() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  Incoming Last() {
    std::lock_guard lock(mu_);
    return got_.back();
  }

  test::GatewayPeer gw_;
  qelm::testing::Process irc_;
  int ircPort_ = 0;
  std::atomic<int> ready_{0};
  std::mutex mu_;
  std::vector<Subscription> subs_;
  std::vector<Incoming> got_;
};

TEST_F(GatewayLink, MessagesOfBothSourcesAreHandledOnce) {
  ASSERT_TRUE(gw_.Start());
  auto bus = StartBus(Opts());
  ASSERT_TRUE(Eventually([&] { return bus->GatewayOK() && bus->ReaderUp(); }));
  EXPECT_EQ(ready_, 1);
  EXPECT_EQ(bus->Snapshot().Transport, "eventsub");

  ASSERT_TRUE(gw_.Push("chat:message", {{"id", "m1"}, {"user", "Ann"}, {"login", "ANN"}, {"message", "hi all"},
                                         {"badges", {{"vip", 1}}}, {"isVip", false}, {"ISMOD", true}}));
  ASSERT_TRUE(Eventually([&] { return Got() == 1; }));
  Incoming m = Last();
  EXPECT_EQ(m.Login, "ann");
  EXPECT_EQ(m.Text, "hi all");
  EXPECT_TRUE(m.IsVIP);
  EXPECT_TRUE(m.IsMod);
  EXPECT_FALSE(m.IsSub);

  // The same message over IRC, then a new one as a marker of order.
  test::PeerControl ctl(ircPort_);
  ASSERT_TRUE(ctl.Ok());
  ASSERT_TRUE(ctl.Send("@id=m1;user-id=42;display-name=Ann :ann!ann@ann.tmi.twitch.tv PRIVMSG #chan :hi all"));
  ASSERT_TRUE(ctl.Send("@id=m2;user-id=42;display-name=Ann :ann!ann@ann.tmi.twitch.tv PRIVMSG #chan :again"));
  ASSERT_TRUE(Eventually([&] { return Got() == 2; }));
  EXPECT_EQ(Last().Text, "again");
  EXPECT_EQ(Messages(*bus), 2);

  // Data that does not fit its event, and unknown events, change nothing
  // and keep the link.
  ASSERT_TRUE(gw_.Push("chat:event", "just text"));
  ASSERT_TRUE(gw_.Push("chat:message", json::array({"m3", "text"})));
  ASSERT_TRUE(gw_.Push("chat:unknown", {{"id", "m4"}}));
  ASSERT_TRUE(gw_.Push("chat:event", {{"kind", "follow"}, {"user", "Bo"}}));
  ASSERT_TRUE(recorder_->WaitCount("chat:event", 1));
  EXPECT_EQ(recorder_->Of("chat:event")[0].payload.value("user", ""), "Bo");
  ASSERT_TRUE(gw_.Push("chat:mod", {{"kind", "delete"}, {"target", "ann"}, {"messageId", "m2"}}));
  ASSERT_TRUE(recorder_->WaitCount("chat:mod", 1));
  ASSERT_TRUE(gw_.Push("chat:reward", {{"id", "r1"}, {"rewardId", "rw"}, {"rewardTitle", "Hydrate"},
                                        {"user", "Ann"}, {"login", "ann"}, {"cost", 50}}));
  ASSERT_TRUE(recorder_->WaitCount("chat:reward", 1));
  EXPECT_EQ(recorder_->Of("chat:reward")[0].payload.value("rewardTitle", ""), "Hydrate");
  EXPECT_EQ(Got(), 2u);
  EXPECT_EQ(gw_.Count("ws open"), 1u);
  ASSERT_TRUE(bus->Stop());
  EXPECT_FALSE(bus->GatewayOK());
}

TEST_F(GatewayLink, DroppedLinkReconnectsAndRunsReadyAgain) {
  ASSERT_TRUE(gw_.Start());
  BusOptions o = Opts();
  test::BackoffLog log(o, "gateway");
  auto bus = StartBus(o);
  ASSERT_TRUE(Eventually([&] { return ready_ == 1; }));
  auto down = std::chrono::steady_clock::now();
  ASSERT_TRUE(gw_.Drop());
  ASSERT_TRUE(Eventually([&] { return !bus->GatewayOK(); }));
  ASSERT_TRUE(Eventually([&] { return ready_ == 2; }));
  // A link that was up waits the first step of the back-off, not longer.
  auto waits = log.Waits();
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.back(), o.GatewayBackoffStart);
  EXPECT_GE(std::chrono::steady_clock::now() - down, o.GatewayBackoffStart);
  EXPECT_TRUE(bus->GatewayOK());

  // A message that is not an envelope ends the link as well.
  ASSERT_TRUE(gw_.PushRaw("not json"));
  ASSERT_TRUE(Eventually([&] { return ready_ == 3; }));
  // So does a message over 1 MiB: it is refused, not read into memory.
  ASSERT_TRUE(gw_.PushRaw(R"({"event":"chat:event","data":")" + std::string(1 << 20, 'x') + R"("})"));
  ASSERT_TRUE(Eventually([&] { return ready_ == 4; }));
  // The peer's log line may come after the bus saw the link.
  EXPECT_TRUE(Eventually([&] { return gw_.Count("ws open") >= 4u; }));
  EXPECT_EQ(gw_.Count("ws open"), 4u);
  ASSERT_TRUE(bus->Stop());
  ASSERT_TRUE(Eventually([&] { return gw_.Links() == 0; }));
}

// Messages a broken or hostile gateway could send: nested far deeper than
// any real one (under the size cap), or with members of the wrong type. The
// link's reader thread must end the link with a clear error (and come
// back), never the process; a mistyped member of a chat line reads as empty.
TEST_F(GatewayLink, DeepOrMistypedMessagesNeverEndTheProcess) {
  ASSERT_TRUE(gw_.Start());
  auto bus = StartBus(Opts());
  ASSERT_TRUE(Eventually([&] { return ready_ == 1; }));

  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  ASSERT_TRUE(gw_.PushRaw(R"({"event":"chat:message","data":)" + deep + "}"));
  ASSERT_TRUE(Eventually([&] { return ready_ == 2; }));
  EXPECT_EQ(bus->LastError(), "gateway read: message is not JSON: JSON nested deeper than 128 levels");

  ASSERT_TRUE(gw_.PushRaw(R"({"event":5,"data":{}})"));
  ASSERT_TRUE(Eventually([&] { return ready_ == 3; }));
  EXPECT_EQ(bus->LastError(), "gateway read: message is not an event envelope");

  ASSERT_TRUE(gw_.Push("chat:message", {{"id", "m1"}, {"user", 5}, {"login", {1}}, {"message", "still here"},
                                         {"badges", {{"vip", "1"}}}, {"emotes", "none"}, {"isMod", "yes"}}));
  ASSERT_TRUE(Eventually([&] { return Got() == 1; }));
  Incoming m = Last();
  EXPECT_EQ(m.Text, "still here");
  EXPECT_EQ(m.User, "");
  EXPECT_EQ(m.Login, "");
  EXPECT_FALSE(m.IsMod);
  EXPECT_FALSE(m.IsVIP);
  ASSERT_TRUE(gw_.Push("chat:event", {{"kind", "raid"}, {"user", "Bo"}, {"viewers", "12"}, {"donationAmount", "x"}}));
  ASSERT_TRUE(recorder_->WaitCount("chat:event", 1));
  EXPECT_EQ(recorder_->Of("chat:event")[0].payload.value("user", ""), "Bo");
  EXPECT_EQ(ready_, 3);
  ASSERT_TRUE(bus->Stop());
}

TEST_F(GatewayLink, RefusedDialsBackOffAndSilentLinksEnd) {
  ASSERT_TRUE(gw_.Start());
  BusOptions o = Opts();
  o.GatewayBackoffStart = 60ms;
  o.GatewayBackoffCap = 200ms;
  test::BackoffLog log(o, "gateway");
  // Waits of 60, 120, 240, 240 ms: five refusals take at least 660 ms from
  // the start, when the link dials for the first time.
  auto t0 = std::chrono::steady_clock::now();
  auto bus = StartBus(o, "wrong-token");
  ASSERT_TRUE(Eventually([&] { return gw_.Count("ws refused") >= 5; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 660ms);
  auto waits = log.Waits();
  ASSERT_GE(waits.size(), 4u);
  const std::chrono::milliseconds want[] = {60ms, 120ms, 240ms, 240ms};
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], want[std::min(i, std::size(want) - 1)]) << "wait " << i;
  EXPECT_NE(bus->LastError().find("gateway websocket: "), std::string::npos) << bus->LastError();
  EXPECT_EQ(ready_, 0);
  ASSERT_TRUE(bus->Stop());

  // A link on which nothing arrives for the read time ends and comes back.
  o.GatewayReadTimeout = 300ms;
  auto quiet = StartBus(o);
  ASSERT_TRUE(Eventually([&] { return ready_ >= 2; }, 10s)) << gw_.Out() << quiet->LastError();
  EXPECT_TRUE(Eventually([&] { return gw_.Count("ws closed") >= 1u; }));
  ASSERT_TRUE(quiet->Stop());
}

TEST_F(GatewayLink, PingsKeepALinkAlive) {
  ASSERT_TRUE(gw_.Start("[]", "gw-token", {"--ping-every", "80"}));
  BusOptions o = Opts();
  // Twelve pings fit in the read time, so only a stall of most of a second
  // on a loaded machine could end the link; without pings it would end
  // twice within the watch.
  o.GatewayReadTimeout = 1s;
  auto bus = StartBus(o);
  ASSERT_TRUE(Eventually([&] { return bus->GatewayOK(); }));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(bus->GatewayOK());
  EXPECT_EQ(ready_, 1);
  EXPECT_EQ(gw_.Count("ws open"), 1u);
  ASSERT_TRUE(bus->Stop());
}

// Rewards keep arriving over the link while the bus is destroyed: the link
// stops first, the tasks already running are joined, none runs afterwards,
// and at most 16 run at once.
TEST_F(GatewayLink, DestroyingTheBusUnderARewardFloodIsQuickAndFinal) {
  ASSERT_TRUE(gw_.Start());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    BusOptions o = Opts();
    o.RedemptionDrainTimeout = 200ms;
    auto bus = StartBus(o);
    ASSERT_TRUE(Eventually([&] { return bus->GatewayOK(); }));
    std::atomic<bool> destroyed{false}, ranAfter{false};
    std::atomic<int> running{0}, peak{0}, handled{0};
    auto sub = bus->OnRedemption([&](twitch::Redemption) {
      int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(20ms);
      if (destroyed) ranAfter = true;
      --running;
      ++handled;
    });
    ASSERT_TRUE(gw_.Flood("chat:reward", {{"id", "r" + std::to_string(round)}, {"user", "Ann"}, {"login", "ann"},
                                          {"rewardId", "w1"}, {"rewardTitle", "Pull"}, {"cost", 10}}, 1));
    ASSERT_TRUE(Eventually([&] { return handled >= 40; }, 10s));
    auto began = std::chrono::steady_clock::now();
    bus.reset();
    destroyed = true;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(running.load(), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ranAfter.load());
    EXPECT_LE(peak.load(), 16);
    EXPECT_GE(peak.load(), 2);  // a slow handler does not hold the next
    ASSERT_TRUE(gw_.StopFlood());
  }
}

}  // namespace
}  // namespace qelm::chat
