/*
 * Tests how the chat bus chooses who sends a message and which path carries it. The pure rule
 * functions are checked first against tables. SendOffline then drives a bus started without
 * network to check validation errors and the order they come in. SendPaths runs the bus against
 * Node peers for IRC, Helix and the gateway. Each SendPaths test follows the same steps: the IRC
 * peer starts in SetUp, an optional Helix peer gets scripted responses, then Configure, MakeBus,
 * Start, and a wait for the writer to join before any send. The peers' output logs are counted
 * line by line to prove which path carried each message.
 */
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
  // Empty login and id with a token of only padded "oauth:"; the table expects this identity to
  // count as unable to send.
  const Identity none{"", "", " oauth: "};
  // One row per call: the requested sender, both identities, whether a gateway is configured, the
  // expected candidate logins in order, and the expected error (empty when none).
  struct Case {
    std::string as;
    Identity user, bot;
    bool gateway;
    std::vector<std::string> logins;  // the candidates
    std::string err;
  };
  // A gateway turns a missing sender into no error with no candidates, because the gateway carries
  // the message itself: compare {"bot", user, none, true} (no error) with the same row without a
  // gateway (error). The requested name is trimmed and lower-cased, so " User " picks the streamer
  // and "Admin" is reported as "admin".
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
  // A row with an error must fail with exactly that message; otherwise the logins of the returned
  // identities must match the row in order.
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
  // "bot" and an empty choice prefer the bot whatever the flags; "user" never does, even with both
  // flags true; "auto" with both flags false does not.
  EXPECT_TRUE(PreferBotSender("bot", false, false));
  EXPECT_FALSE(PreferBotSender("user", true, true));
  EXPECT_TRUE(PreferBotSender("", true, false));
  EXPECT_FALSE(PreferBotSender("auto", false, false));
  // A user id of only white space makes CanSend false even when a token is present.
  EXPECT_FALSE(Identity({"a", " ", "tok"}).CanSend());
}

// The IRC writer's login is trimmed and lower-cased; the writer counts as the bot only when a bot
// name and a bot token are both set, or when the streamer name is the hosted bot's.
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
  // With the bot token cleared, the bot name alone is not enough.
  cfg.TwitchBotOAuth = "";
  EXPECT_FALSE(IrcCanSendAsBot(cfg));
}

// Sending on a bus that runs without connections: the paths that need no
// peer, and the order of the fallback errors.
class SendOffline : public test::BusFixture {};

// An empty message is rejected even before Start, ahead of the "not running" check; "   " counts
// as empty because the text is trimmed.
TEST_F(SendOffline, ErrorsComeInTheirOrder) {
  auto bus = MakeBus();
  EXPECT_EQ(bus->Send(Context::Background(), {.Text = "   "}).error().Message(), "message is empty");
  EXPECT_EQ(bus->Send(Context::Background(), {.Text = "hi"}).error().Message(), "chat is not running");
  // With the network start skipped, Start succeeds without opening any connection, so only the
  // paths that need no peer can succeed.
  bus->SkipNetworkStart();
  ASSERT_TRUE(bus->Start());

  struct Case {
    std::function<void(config::AppConfig&)> settings;
    SendRequest req;
    std::string err;
  };
  // Each row is one fallback failure. Kind " Announcement " is trimmed and lower-cased in its
  // error, and Pin alone also needs Helix, reported as "message".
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
         // The bot has a token but no name, so IRC writes as the streamer and an explicit "bot"
         // request cannot be met.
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
    // Every row starts from default settings plus the channel, so no row inherits the previous
    // row's accounts.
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
  // The handler receives the channel as stored, with "#Chan" becoming "chan".
  bus->SetSayHandler([&](const std::string& ch, const std::string& text) { said.push_back(ch + " " + text); });
  // This SetSettings does not reset, so the channel "#Chan" from the last row stays in place.
  SetSettings([](config::AppConfig& s) { s.TwitchOAuth = "utok"; });
  EXPECT_TRUE(bus->Send(Context::Background(), {.As = "user", .Text = "hi", .ReplyToUser = "Foo"}));
  // The mention is matched without regard to case: "@FOO hi" already names Foo, so no second
  // "@Foo" is put in front.
  EXPECT_TRUE(bus->Send(Context::Background(), {.As = "user", .Text = "@FOO hi", .ReplyToUser = "Foo"}));
  EXPECT_EQ(said, (std::vector<std::string>{"chan @Foo hi", "chan @FOO hi"}));
  ASSERT_TRUE(bus->Stop());
}

// The three paths against their peers: gateway, Helix, and the IRC writer.
class SendPaths : public test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    // The IRC peer accepts the token "bottok" and reports its port into ircPort_; every SendPaths
    // test therefore has an IRC writer available.
    ASSERT_TRUE(qelm::testing::StartNodePeer(irc_, "twitch-irc-peer.js", {"--token", "bottok"}, ircPort_));
  }
  // responses is a JSON script of method/path rules that the Helix peer answers with.
  void StartHelix(const std::string& responses) {
    ASSERT_TRUE(qelm::testing::StartNodePeer(helix_, "twitch_helix.js", {"--responses", responses}, helixPort_));
  }
  BusOptions Opts() {
    BusOptions o;
    o.Irc.Endpoint = IrcEndpoint{"127.0.0.1", std::to_string(ircPort_), false};
    // helixPort_ stays 0 unless StartHelix ran; in that case port 9 is used.
    o.Twitch.Helix = "http://127.0.0.1:" + std::to_string(helixPort_ > 0 ? helixPort_ : 9);
    o.Twitch.OAuth = o.Twitch.Helix;
    // An hour between polls keeps any second poll out of a test's few seconds of runtime.
    o.PollInterval = 1h;
    o.LoadEmotes = false;
    return o;
  }
  // The bot writes over IRC; the gateway, when given, is configured.
  void Configure(const std::string& gatewayURL) {
    SetSettings([&](config::AppConfig& s) {
      // The client ID is set only when a Helix peer runs, so the Helix path exists only in those
      // tests.
      s.TwitchClientID = helixPort_ > 0 ? "client" : "";
      s.TwitchBotUser = "botty";
      s.TwitchBotUserID = "2000";
      s.TwitchBotOAuth = "bottok";
      s.GatewayURL = gatewayURL;
      // The gateway token is set only together with a gateway URL.
      s.GatewayToken = gatewayURL.empty() ? "" : "gw-token";
    });
  }
  // Sending before the peer logs this join could find the writer still unconnected; see the
  // queued-line test below.
  bool WaitWriterJoined() {
    return Eventually([&] { return CountLines(irc_.Output(), "join botty #chan") >= 1; });
  }
  // Each Helix request to the chat messages path is one line in the peer's log, so the count
  // equals the number of Helix send attempts.
  size_t HelixSends() { return CountLines(helix_.Output(), "\"path\":\"/helix/chat/messages\""); }

  qelm::testing::Process irc_, helix_;
  int ircPort_ = 0, helixPort_ = 0;
};

// When the gateway accepts, neither Helix nor IRC sees the message.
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
  // The body keeps the text untrimmed (" hello "), writes empty kind and color and pin false
  // explicitly, and lists keys in sorted order.
  EXPECT_EQ(gw.Count(R"({"announceColor":"","kind":"","pin":false,"replyToId":"m1","text":" hello "})"), 1u)
      << gw.Out();
  EXPECT_EQ(HelixSends(), 0u);
  EXPECT_EQ(CountLines(irc_.Output(), "privmsg"), 0u);
  ASSERT_TRUE(bus->Stop());
}

// Each path fails in turn: gateway 502, then Helix 500, and the message still reaches IRC. Each of
// the first two is tried exactly once.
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

// No client ID means no Helix, and no bot name means IRC writes as the streamer, so the gateway is
// the only path and its error must come back unchanged.
TEST_F(SendPaths, GatewayErrorIsToldWhenNothingElseMaySend) {
  test::GatewayPeer gw;
  ASSERT_TRUE(gw.Start(R"([{"method":"POST","path":"/v1/chat/messages","status":502,"times":0}])"));
  // No Helix client id, and the bot is preferred but IRC writes as the streamer.
  SetSettings([&](config::AppConfig& s) {
    s.TwitchUser = "streamer";
    s.TwitchOAuth = "bottok";
    // The trailing "/" on the URL must not double the slash in the request path named in the
    // error.
    s.GatewayURL = gw.URL() + "/";
    s.GatewayToken = "gw-token";
  });
  auto bus = MakeBus(Opts());
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(Eventually([&] { return CountLines(irc_.Output(), "join streamer #chan") >= 1 && bus->ReaderUp(); }));
  auto st = bus->Send(Context::Background(), {.Text = "hi"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "gateway /v1/chat/messages: 502 Bad Gateway");
  // The error keeps its typed form, so callers can read the HTTP status and not only the text.
  const auto* api = st.error().As<twitch::apiError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 502);
  ASSERT_TRUE(bus->Stop());
}

// The gateway never answers and Helix answers after 60 s. SendTimeout is one budget shared by
// both, so the call returns after about 600 ms rather than 600 ms per path, and IRC still sends
// afterwards.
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
  // The bounds are the budget plus slack above it, and a little under the budget below it, so both
  // stalled paths must really be waited on.
  EXPECT_LT(took, 600ms + 2s);
  EXPECT_GE(took, 500ms);
  EXPECT_TRUE(irc_.WaitForOutput("privmsg botty #chan late but sent", 5s));
  ASSERT_TRUE(bus->Stop());
}

// Without a gateway both messages, including the pinned one, go through Helix. broadcaster_id is
// the channel id the Helix peer returns for "chan", and sender_id is TwitchBotUserID.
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
  // The channel user found during the send is available afterwards with the channel's login.
  auto user = bus->ChannelUser(Context::Background());
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->Login, "chan");
  ASSERT_TRUE(bus->Stop());
}

// Returns piece concatenated n times; n <= 0 gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Cuts are counted in code points, not bytes. 600 "é" (1200 bytes) becomes 500 "é" (1000 bytes);
// exactly 500 ASCII characters pass unchanged.
TEST_F(SendPaths, IrcLinesAreCutToTwitchsLengthOnACodePoint) {
  Configure("");
  auto bus = MakeBus(Opts());
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(WaitWriterJoined());
  struct Case {
    std::string text, sent;
  };
  const Case cases[] = {
      {repeat("é", 600), repeat("é", 500)},
      // The 500th character is four bytes long: it stays whole.
      {repeat("a", 499) + "😀😀", repeat("a", 499) + "😀"},
      {repeat("a", 500), repeat("a", 500)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(bus->Send(Context::Background(), {.Text = c.text}));
    // The trailing "\n" requires the line to end right after the expected text, so an uncut line
    // would not match.
    EXPECT_TRUE(irc_.WaitForOutput("privmsg botty #chan " + c.sent + "\n", 5s)) << c.sent.size();
  }
  ASSERT_TRUE(bus->Stop());
}

// Helix rejects the message as too long; IRC then receives the text cut to 500 code points: 501
// "ж" becomes 500.
TEST_F(SendPaths, HelixRefusingALongMessageLeavesTheCutFormToIrc) {
  StartHelix(R"([{"method":"POST","path":"/helix/chat/messages","status":400,
                 "body":{"error":"Bad Request","status":400,"message":"The message is too long"},"times":0}])");
  Configure("");
  auto bus = MakeBus(Opts());
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(WaitWriterJoined());
  ASSERT_TRUE(bus->Send(Context::Background(), {.Text = repeat("ж", 501)}));
  EXPECT_EQ(HelixSends(), 1u);
  EXPECT_TRUE(irc_.WaitForOutput("privmsg botty #chan " + repeat("ж", 500) + "\n", 5s));
  ASSERT_TRUE(bus->Stop());
}

// Three sends are allowed per one-second window for the writer.
TEST_F(SendPaths, SendLimitDelaysWithinTheBudgetAndFailsBeyondIt) {
  Configure("");
  BusOptions o = Opts();
  o.Irc.SendLimit = 3;
  o.Irc.SendWindow = 1s;
  auto bus = MakeBus(o);
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(WaitWriterJoined());
  // The caller's own context: a send ends its scope, never the caller's.
  Context caller = Context::Background().WithCancel();
  auto t0 = std::chrono::steady_clock::now();
  // All three fit the window and go at once, well under 500 ms.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(bus->Send(caller, {.Text = "burst " + std::to_string(i)}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // A send derives its own scope from the caller's context; the caller must stay live after each
  // call.
  EXPECT_FALSE(caller.Done());

  // The fourth needs the first slot back (a second after it): more than a
  // 300 ms budget allows, so it fails at once and nothing goes out.
  auto t1 = std::chrono::steady_clock::now();
  // The free slot is about a second away but the budget is 300 ms, so the call fails at once
  // instead of waiting.
  auto st = bus->Send(Context::Background().WithTimeout(300ms), {.Text = "too soon"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(irc::kRateLimited)) << st.error().Message();
  EXPECT_EQ(st.error().Message(), "chat send limit reached (3 messages per 1 s for botty): try again shortly");
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 250ms);

  // Within the whole budget it waits for the slot and goes.
  ASSERT_TRUE(bus->Send(caller, {.Text = "after a wait"}));
  // The wait lasts until roughly one second after the first burst, when its slot frees.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_TRUE(irc_.WaitForOutput("privmsg botty #chan after a wait", 5s));
  EXPECT_EQ(CountLines(irc_.Output(), "privmsg botty #chan too soon"), 0u);
  EXPECT_FALSE(caller.Done());
  ASSERT_TRUE(bus->Stop());
}

// Nothing listens on the chosen port yet, so every send is queued.
TEST_F(SendPaths, ALineSaidWhileDisconnectedIsQueuedNotSent) {
  // Nothing listens yet where the chat server will be.
  const int port = qelm::testing::FreePort();
  Configure("");
  BusOptions o = Opts();
  o.Irc.Endpoint = IrcEndpoint{"127.0.0.1", std::to_string(port), false};
  // Only two lines may wait; a third pushes out the oldest. Short backoff lets the bus reconnect
  // soon after the peer appears.
  o.Irc.MaxPending = 2;
  o.BackoffStart = 20ms;
  o.BackoffMax = 100ms;
  auto bus = MakeBus(o);
  ASSERT_TRUE(bus->Start());
  for (std::string text : {"one", "two", "three"}) {
    auto st = bus->Send(Context::Background(), {.Text = text});
    ASSERT_FALSE(st) << text;
    // A queued line reports an error marked kQueued, because it has not gone out yet.
    EXPECT_TRUE(st.error().Is(irc::kQueued));
    EXPECT_EQ(st.error().Message(), "chat is not connected: the message waits for the connection and was not sent yet");
  }
  // The server comes up: the two newest go out, in order; the oldest was dropped.
  qelm::testing::Process late;
  int latePort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(late, "twitch-irc-peer.js",
                                           {"--token", "bottok", "--port", std::to_string(port)}, latePort));
  // The late peer takes the same port that the bus keeps retrying.
  ASSERT_TRUE(late.WaitForOutput("privmsg botty #chan three", 10s)) << late.Output();
  auto out = late.Output();
  EXPECT_EQ(CountLines(out, "privmsg botty #chan one"), 0u);
  EXPECT_LT(out.find("privmsg botty #chan two"), out.find("privmsg botty #chan three"));
  ASSERT_TRUE(bus->Stop());
}

// An IrcClient is used directly here: its send limit is 2 on the plain peer and rises to
// SendLimitModerator (5) on the peer that reports botty as a moderator.
TEST_F(SendPaths, ModeratorsMaySendMore) {
  qelm::testing::Process modPeer;
  int port = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(modPeer, "twitch-irc-peer.js", {"--token", "bottok", "--mod", "botty"}, port));
  IrcOptions o;
  o.SendLimit = 2;
  o.SendLimitModerator = 5;
  o.SendWindow = 2s;
  // The plain peer, then the one where the bot moderates.
  for (auto [mod, peerPort] : {std::pair{false, ircPort_}, std::pair{true, port}}) {
    SCOPED_TRACE(mod);
    o.Endpoint = IrcEndpoint{"127.0.0.1", std::to_string(peerPort), false};
    IrcClient c("botty", "oauth:bottok", o);
    c.Join("chan");
    // Connect runs on its own thread; the jthread joins at the end of each loop pass, after
    // Disconnect.
    std::jthread loop([&] { (void)c.Connect(); });
    ASSERT_TRUE(Eventually([&] { return c.Connected(); }));
    // The raised limit comes after connecting, once the peer reports moderator status, so the test
    // polls for it.
    if (mod) ASSERT_TRUE(Eventually([&] { return c.SendLimit() == 5; }));
    else EXPECT_EQ(c.SendLimit(), 2);
    const int limit = c.SendLimit();
    // limit sends fill the window; the next, with only a 200 ms budget, must fail as rate limited.
    for (int i = 0; i < limit; ++i) EXPECT_TRUE(c.Say(Context::Background().WithTimeout(200ms), "chan", "m"));
    auto st = c.Say(Context::Background().WithTimeout(200ms), "chan", "m");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(irc::kRateLimited));
    (void)c.Disconnect();
  }
}

}  // namespace
}  // namespace qelm::chat
