#include <gtest/gtest.h>

#include "core/chat/bus.h"
#include "core/chat/gateway_test_support.h"

namespace qelm::chat {
namespace {

using namespace std::chrono_literals;
using test::CountLines;
using test::Eventually;

TEST(SenderRules, CandidatesAndPreference) {
  const Identity user{"streamer", "1000", "oauth:usertok"};
  const Identity bot{"botty", "2000", "bottok"};
  const Identity none{"", "", " oauth: "};
  struct Case {
    std::string as;
    Identity user, bot;
    bool gateway;
    std::vector<std::string> logins;  // the candidates
    std::string err;
  };
  const std::vector<Case> cases = {
      {"bot", user, bot, false, {"botty"}, ""},
      {"bot", user, none, true, {}, ""},
      {"bot", user, none, false, {}, "bot account is not authorized to send chat"},
      {" User ", user, bot, true, {"streamer"}, ""},
      {"user", none, bot, true, {}, "user account is not authorized to send chat"},
      {"", user, bot, false, {"botty"}, ""},
      {"auto", user, none, false, {"streamer"}, ""},
      // With a gateway, auto never puts the streamer on Helix.
      {"auto", user, none, true, {}, ""},
      {"auto", none, none, false, {}, "no authorized sender (anonymous cannot write)"},
      {"Admin", user, bot, false, {}, "unknown sender \"admin\""},
  };
  for (const auto& c : cases) {
    auto got = SenderCandidates(c.as, c.user, c.gateway, c.bot);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.as;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.as << ": " << got.error().Message();
    std::vector<std::string> logins;
    for (const auto& id : *got) logins.push_back(id.Login);
    EXPECT_EQ(logins, c.logins) << c.as;
  }
  EXPECT_TRUE(PreferBotSender("bot", false, false));
  EXPECT_FALSE(PreferBotSender("user", true, true));
  EXPECT_TRUE(PreferBotSender("", true, false));
  EXPECT_FALSE(PreferBotSender("auto", false, false));
  EXPECT_FALSE(Identity({"a", " ", "tok"}).CanSend());
}

TEST(SenderRules, IrcWriterIsTheBot) {
  config::AppConfig cfg;
  cfg.TwitchUser = "Streamer";
  cfg.TwitchOAuth = "utok";
  EXPECT_EQ(IrcLogin(cfg), "streamer");
  EXPECT_FALSE(IrcCanSendAsBot(cfg));
  cfg.TwitchUser = "QelmApp";  // the hosted bot's name stands in when no bot is set
  EXPECT_TRUE(IrcCanSendAsBot(cfg));
  cfg.TwitchBotUser = " Botty ";
  cfg.TwitchBotOAuth = "btok";
  EXPECT_EQ(IrcLogin(cfg), "botty");
  EXPECT_TRUE(IrcCanSendAsBot(cfg));
  cfg.TwitchBotOAuth = "";
  EXPECT_FALSE(IrcCanSendAsBot(cfg));
}

// Sending on a bus that runs without connections: the paths that need no
// peer, and the order of the fallback errors.
class SendOffline : public test::BusFixture {};

TEST_F(SendOffline, ErrorsComeInTheirOrder) {
  auto bus = MakeBus();
  EXPECT_EQ(bus->Send(Context::Background(), {.Text = "   "}).error().Message(), "message is empty");
  EXPECT_EQ(bus->Send(Context::Background(), {.Text = "hi"}).error().Message(), "chat is not running");
  bus->SkipNetworkStart();
  ASSERT_TRUE(bus->Start());

  struct Case {
    std::function<void(config::AppConfig&)> settings;
    SendRequest req;
    std::string err;
  };
  const std::vector<Case> cases = {
      {[](config::AppConfig&) {}, {.Text = "hi"}, "no authorized sender (anonymous cannot write)"},
      {[](config::AppConfig& s) { s.TwitchOAuth = "utok"; },
       {.Kind = " Announcement ", .Text = "hi"},
       "helix is required to send announcement (set Client ID and authorize)"},
      {[](config::AppConfig& s) { s.TwitchOAuth = "utok"; },
       {.Text = "hi", .Pin = true},
       "helix is required to send message (set Client ID and authorize)"},
      // The bot is preferred but the IRC writer is the streamer.
      {[](config::AppConfig& s) {
         s.TwitchUser = "streamer";
         s.TwitchOAuth = "utok";
         s.TwitchBotOAuth = "btok";
       },
       {.As = "bot", .Text = "hi"},
       "cannot send as bot: connect the bot service or authorize the bot account"},
      {[](config::AppConfig& s) { s.TwitchOAuth = "utok"; },
       {.As = "user", .Text = "hi"},
       "cannot send: authorize a user or bot (anonymous is read-only)"},
      {[](config::AppConfig&) {}, {.As = "nobody", .Text = "hi"}, "unknown sender \"nobody\""},
  };
  for (const auto& c : cases) {
    SetSettings([&](config::AppConfig& s) {
      s = config::AppConfig{};
      s.TwitchChannel = "#Chan";
      c.settings(s);
    });
    auto st = bus->Send(Context::Background(), c.req);
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().Message(), c.err);
  }
  // A say function takes a plain message (with its reply mention) when
  // nothing else did.
  std::vector<std::string> said;
  bus->SetSayHandler([&](const std::string& ch, const std::string& text) { said.push_back(ch + " " + text); });
  SetSettings([](config::AppConfig& s) { s.TwitchOAuth = "utok"; });
  EXPECT_TRUE(bus->Send(Context::Background(), {.As = "user", .Text = "hi", .ReplyToUser = "Foo"}));
  EXPECT_TRUE(bus->Send(Context::Background(), {.As = "user", .Text = "@FOO hi", .ReplyToUser = "Foo"}));
  EXPECT_EQ(said, (std::vector<std::string>{"chan @Foo hi", "chan @FOO hi"}));
  ASSERT_TRUE(bus->Stop());
}

// The three paths against their peers: gateway, Helix, and the IRC writer.
class SendPaths : public test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    ASSERT_TRUE(qelm::testing::StartNodePeer(irc_, "twitch-irc-peer.js", {"--token", "bottok"}, ircPort_));
  }
  void StartHelix(const std::string& responses) {
    ASSERT_TRUE(qelm::testing::StartNodePeer(helix_, "twitch_helix.js", {"--responses", responses}, helixPort_));
  }
  BusOptions Opts() {
    BusOptions o;
    o.Irc.Endpoint = IrcEndpoint{"127.0.0.1", std::to_string(ircPort_), false};
    o.Twitch.Helix = "http://127.0.0.1:" + std::to_string(helixPort_ > 0 ? helixPort_ : 9);
    o.Twitch.OAuth = o.Twitch.Helix;
    o.PollInterval = 1h;
    o.LoadEmotes = false;
    return o;
  }
  // The bot writes over IRC; the gateway, when given, is configured.
  void Configure(const std::string& gatewayURL) {
    SetSettings([&](config::AppConfig& s) {
      s.TwitchClientID = helixPort_ > 0 ? "client" : "";
      s.TwitchBotUser = "botty";
      s.TwitchBotUserID = "2000";
      s.TwitchBotOAuth = "bottok";
      s.GatewayURL = gatewayURL;
      s.GatewayToken = gatewayURL.empty() ? "" : "gw-token";
    });
  }
  bool WaitWriterJoined() {
    return Eventually([&] { return CountLines(irc_.Output(), "join botty #chan") >= 1; });
  }
  size_t HelixSends() { return CountLines(helix_.Output(), "\"path\":\"/helix/chat/messages\""); }

  qelm::testing::Process irc_, helix_;
  int ircPort_ = 0, helixPort_ = 0;
};

TEST_F(SendPaths, GatewayTakesTheMessageAlone) {
  test::GatewayPeer gw;
  ASSERT_TRUE(gw.Start());
  StartHelix("[]");
  Configure(gw.URL());
  auto bus = MakeBus(Opts());
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(WaitWriterJoined());
  ASSERT_TRUE(bus->Send(Context::Background(), {.Text = " hello ", .ReplyToID = "m1"}));
  EXPECT_EQ(gw.Count("request POST /v1/chat/messages"), 1u);
  EXPECT_EQ(gw.Count(R"({"announceColor":"","kind":"","pin":false,"replyToId":"m1","text":" hello "})"), 1u)
      << gw.Out();
  EXPECT_EQ(HelixSends(), 0u);
  EXPECT_EQ(CountLines(irc_.Output(), "privmsg"), 0u);
  ASSERT_TRUE(bus->Stop());
}

TEST_F(SendPaths, GatewayThenHelixThenIrc) {
  test::GatewayPeer gw;
  ASSERT_TRUE(gw.Start(R"([{"method":"POST","path":"/v1/chat/messages","status":502,"times":0}])"));
  StartHelix(R"([{"method":"POST","path":"/helix/chat/messages","status":500,"body":{"message":"down"},"times":0},
                 {"method":"POST","path":"/helix/chat/announcements","status":500,"body":{"message":"down"}}])");
  Configure(gw.URL());
  auto bus = MakeBus(Opts());
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(WaitWriterJoined());
  ASSERT_TRUE(bus->Send(Context::Background(), {.Text = "fallback works"}));
  EXPECT_EQ(gw.Count("request POST /v1/chat/messages"), 1u);
  EXPECT_EQ(HelixSends(), 1u) << helix_.Output();
  EXPECT_TRUE(irc_.WaitForOutput("privmsg botty #chan fallback works", 5s)) << irc_.Output();

  // A Helix-only message cannot reach IRC: the last error (Helix's) is told.
  auto st = bus->Send(Context::Background(), {.Kind = "announcement", .Text = "big news"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("Twitch returned 500"), std::string::npos) << st.error().Message();
  ASSERT_TRUE(bus->Stop());
}

TEST_F(SendPaths, GatewayErrorIsToldWhenNothingElseMaySend) {
  test::GatewayPeer gw;
  ASSERT_TRUE(gw.Start(R"([{"method":"POST","path":"/v1/chat/messages","status":502,"times":0}])"));
  // No Helix client id, and the bot is preferred but IRC writes as the streamer.
  SetSettings([&](config::AppConfig& s) {
    s.TwitchUser = "streamer";
    s.TwitchOAuth = "bottok";
    s.GatewayURL = gw.URL() + "/";
    s.GatewayToken = "gw-token";
  });
  auto bus = MakeBus(Opts());
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(Eventually([&] { return CountLines(irc_.Output(), "join streamer #chan") >= 1 && bus->ReaderUp(); }));
  auto st = bus->Send(Context::Background(), {.Text = "hi"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Twitch returned 502 Bad Gateway: gateway /v1/chat/messages: 502 Bad Gateway");
  const auto* api = st.error().As<twitch::apiError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 502);
  ASSERT_TRUE(bus->Stop());
}

TEST_F(SendPaths, OneBudgetForTheWholeCall) {
  test::GatewayPeer gw;
  ASSERT_TRUE(gw.Start(R"([{"method":"POST","path":"/v1/chat/messages","hang":true,"times":0}])"));
  StartHelix(R"([{"method":"POST","path":"/helix/chat/messages","delay":60000,"times":0}])");
  Configure(gw.URL());
  BusOptions o = Opts();
  o.SendTimeout = 600ms;
  auto bus = MakeBus(o);
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(WaitWriterJoined());
  auto t0 = std::chrono::steady_clock::now();
  // Both network paths stall; the budget ends them and IRC still delivers.
  ASSERT_TRUE(bus->Send(Context::Background(), {.Text = "late but sent"}));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 600ms + 2s);
  EXPECT_GE(took, 500ms);
  EXPECT_TRUE(irc_.WaitForOutput("privmsg botty #chan late but sent", 5s));
  ASSERT_TRUE(bus->Stop());
}

TEST_F(SendPaths, HelixSendsAsTheBotForTheLookedUpChannel) {
  StartHelix(R"([{"method":"POST","path":"/helix/chat/messages","status":200,
                 "body":{"data":[{"message_id":"x","is_sent":true}]},"times":0}])");
  Configure("");
  auto bus = MakeBus(Opts());
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(WaitWriterJoined());
  ASSERT_TRUE(bus->Send(Context::Background(), {.Text = "one"}));
  ASSERT_TRUE(bus->Send(Context::Background(), {.Text = "two", .Pin = true}));
  EXPECT_EQ(HelixSends(), 2u);
  EXPECT_EQ(CountLines(helix_.Output(), R"(\"broadcaster_id\":\"id-chan\",\"sender_id\":\"2000\")"), 2u)
      << helix_.Output();
  EXPECT_EQ(CountLines(irc_.Output(), "privmsg"), 0u);
  auto user = bus->ChannelUser(Context::Background());
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->Login, "chan");
  ASSERT_TRUE(bus->Stop());
}

}  // namespace
}  // namespace qelm::chat
