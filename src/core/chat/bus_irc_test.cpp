// The bus against the scripted Twitch chat peer: what Twitch's own lines
// become, logins, reconnects and the end of a run.
#include <gtest/gtest.h>

#include <atomic>

#include "core/chat/bus.h"
#include "core/chat/bus_test_support.h"
#include "storage/chat_store.h"
#include "storage/db.h"

namespace qelm::chat {
namespace {

using namespace std::chrono_literals;
using test::CountLines;
using test::Eventually;
using test::PeerControl;

class BusIrc : public test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    ASSERT_TRUE(qelm::testing::StartNodePeer(peer_, "twitch-irc-peer.js", {"--token", "goodtoken"}, port_));
  }
  BusOptions Opts() {
    BusOptions o;
    o.Irc.Endpoint = IrcEndpoint{"127.0.0.1", std::to_string(port_), false};
    o.BackoffStart = 20ms;
    o.BackoffMax = 200ms;
    return o;
  }
  std::string Out() { return peer_.Output(); }
  bool WaitJoins(size_t n) {
    return Eventually([&] { return CountLines(Out(), "join ") >= n; });
  }

  qelm::testing::Process peer_;
  int port_ = 0;
};

constexpr const char* kPrivmsg =
    "@badges=subscriber/12,vip/1;color=#1E90FF;display-name=Ann;emotes=25:0-4;id={ID};mod=0;room-id=99;"
    "user-id=42;custom-reward-id= :ann!ann@ann.tmi.twitch.tv PRIVMSG #chan :{TEXT}";

std::string privmsg(const std::string& id, const std::string& text) {
  std::string s = kPrivmsg;
  s.replace(s.find("{ID}"), 4, id);
  s.replace(s.find("{TEXT}"), 6, text);
  return s;
}

TEST_F(BusIrc, ChatLinesBecomeRowsEventsAndHandlerCalls) {
  SetSettings([](config::AppConfig& s) {
    s.TwitchBotUser = "MyBot";
    s.TwitchBotOAuth = "oauth:goodtoken";
  });
  std::vector<Incoming> msgs;
  std::vector<std::string> cmds;
  std::vector<OverlayEvent> events;
  std::mutex mu;
  auto count = [&](auto& v) {
    std::lock_guard l(mu);
    return v.size();
  };
  auto bus = MakeBus(Opts());
  auto sub1 = bus->OnMessage([&](Incoming m) {
    std::lock_guard l(mu);
    msgs.push_back(m);
  });
  auto sub2 = bus->RegisterCommand("kappa", [&](Incoming, std::string a) {
    std::lock_guard l(mu);
    cmds.push_back(a);
  });
  auto sub3 = bus->OnEvent([&](OverlayEvent e) {
    std::lock_guard l(mu);
    events.push_back(e);
  });
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(WaitJoins(2)) << Out();  // the bot writer and the anonymous reader
  EXPECT_EQ(CountLines(Out(), "login mybot ok") + CountLines(Out(), "login MyBot ok"), 1u) << Out();
  EXPECT_EQ(CountLines(Out(), "login justinfan"), 1u) << Out();
  ASSERT_TRUE(Eventually([&] { return bus->ReaderUp(); }));
  EXPECT_EQ(bus->CurrentWriterLogin(), "mybot");

  PeerControl ctl(port_);
  ASSERT_TRUE(ctl.Ok());
  ASSERT_TRUE(ctl.Send(privmsg("m-1", "Kappa \\o/")));
  ASSERT_TRUE(recorder_->WaitCount("chat:message", 1)) << Out();
  // The same id again, then two new ones: only those are new.
  ASSERT_TRUE(ctl.Send(privmsg("m-1", "Kappa \\o/")));
  ASSERT_TRUE(ctl.Send(privmsg("m-2", "\x01" "ACTION waves\x01")));
  ASSERT_TRUE(ctl.Send(privmsg("m-4", " !KAPPA  now ")));
  ASSERT_TRUE(recorder_->WaitCount("chat:message", 3));
  ASSERT_TRUE(Eventually([&] { return count(msgs) == 3 && count(cmds) == 1; }));

  EXPECT_EQ(Messages(*bus), 3);
  EXPECT_EQ(recorder_->Count("chat:message"), 3u);
  {
    std::lock_guard l(mu);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(cmds, (std::vector<std::string>{"now"}));
    const Incoming& m = msgs[0];
    EXPECT_EQ(m.ID, "m-1");
    EXPECT_EQ(m.User, "Ann");
    EXPECT_EQ(m.Login, "ann");
    EXPECT_EQ(m.UserID, "42");
    EXPECT_EQ(m.Channel, "chan");
    EXPECT_TRUE(m.IsSub);
    EXPECT_TRUE(m.IsVIP);
    EXPECT_FALSE(m.IsMod);
    ASSERT_EQ(m.Emotes.size(), 1u);
    EXPECT_EQ(m.Emotes[0].Name, "");  // handlers get the unmerged list
    EXPECT_EQ(m.BadgeList.size(), 2u);
    EXPECT_TRUE(msgs[1].IsAction);
    EXPECT_EQ(msgs[1].Text, "waves");
  }
  auto shown = recorder_->Of("chat:message")[0].payload;
  EXPECT_EQ(shown["emotes"][0]["name"], "Kappa");
  EXPECT_EQ(shown["badges"], json::parse(R"({"subscriber":12,"vip":1})"));
  EXPECT_EQ(shown["badgeList"][0]["type"], "subscriber");

  // The bot's own line is stored and shown but runs no handler.
  ASSERT_TRUE(ctl.Send("@display-name=MyBot;id=m-3;user-id=7 :mybot!mybot@mybot.tmi.twitch.tv PRIVMSG #chan :!kappa"));
  // A gifted sub.
  ASSERT_TRUE(ctl.Send(
      "@display-name=Gifter;login=gifter;msg-id=subgift;msg-param-months=1;msg-param-gift-months=3;"
      "system-msg=Gifter\\sgifted\\sa\\sTier\\s1\\ssub\\sto\\sAnn!;id=n-1 :tmi.twitch.tv USERNOTICE #chan"));
  ASSERT_TRUE(ctl.Send(
      "@login=gifter;msg-id=submysterygift;msg-param-mass-gift-count=5;system-msg=x :tmi.twitch.tv USERNOTICE #chan"));
  ASSERT_TRUE(ctl.Send("@ban-duration=600;target-user-id=5 :tmi.twitch.tv CLEARCHAT #chan :troll"));
  ASSERT_TRUE(ctl.Send(":tmi.twitch.tv CLEARCHAT #chan"));
  ASSERT_TRUE(ctl.Send("@login=ann;target-msg-id=m-1 :tmi.twitch.tv CLEARMSG #chan :Kappa"));
  ASSERT_TRUE(ctl.Send(
      "@badges=moderator/1;display-name=Mod;id=a-1;login=mod;msg-id=announcement;msg-param-color=GREEN;user-id=8"
      " :tmi.twitch.tv USERNOTICE #chan :Read the rules"));
  ASSERT_TRUE(recorder_->WaitCount("chat:mod", 3));
  ASSERT_TRUE(recorder_->WaitCount("chat:message", 5));
  ASSERT_TRUE(Eventually([&] { return count(events) == 2; }));

  {
    std::lock_guard l(mu);
    EXPECT_EQ(msgs.size(), 3u);  // neither the bot's line nor the announcement
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (OverlayEvent{.Kind = "subgift", .User = "Gifter", .System = "Gifter gifted a Tier 1 sub to Ann!",
                                       .Amount = 3, .GiftCount = 1}));
    EXPECT_EQ(events[1].Kind, "subgift");
    EXPECT_EQ(events[1].User, "gifter");
    EXPECT_EQ(events[1].GiftCount, 5);
    EXPECT_EQ(events[1].Amount, 5);
  }
  auto chatters = bus->Chatters();
  ASSERT_EQ(chatters.size(), 3u);
  EXPECT_FALSE(chatters[0].IsBot);
  EXPECT_TRUE(chatters[1].IsBot);  // the writer's own account
  EXPECT_EQ(recorder_->Of("chat:message")[4].payload["announcement"], "green");

  auto mods = db_->ListChatModActions(10).value();
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_EQ(mods[2].Kind, "timeout");
  EXPECT_EQ(mods[2].Target, "troll");
  EXPECT_EQ(mods[2].Duration, 600);
  EXPECT_EQ(mods[1].Kind, "clear");
  EXPECT_EQ(mods[0].Kind, "delete");
  EXPECT_EQ(recorder_->Of("chat:mod")[2].payload["messageId"], "m-1");

  // While the reader is up, the gateway's copy of an IRC-reported kind is dropped.
  bus->DispatchOverlayEvent({.Kind = "channel.raid", .User = "r", .System = "channel.raid"});
  EXPECT_EQ(recorder_->Count("chat:event"), 2u);

  ASSERT_TRUE(bus->Stop());
}

TEST_F(BusIrc, RefusedLoginIsNotRetried) {
  SetSettings([](config::AppConfig& s) {
    s.TwitchUser = "streamer";
    s.TwitchOAuth = "wrong";
  });
  auto bus = MakeBus(Opts());
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(Eventually([&] { return CountLines(Out(), "login streamer refused") == 1; })) << Out();
  ASSERT_TRUE(Eventually([&] { return bus->LastError() == "login authentication failed"; })) << bus->LastError();
  std::this_thread::sleep_for(300ms);  // many back-off steps
  EXPECT_EQ(CountLines(Out(), "login streamer"), 1u) << Out();
  // Chat still arrives through the anonymous reader.
  ASSERT_TRUE(WaitJoins(1));
  PeerControl ctl(port_);
  ASSERT_TRUE(ctl.Send(privmsg("x-1", "hello")));
  ASSERT_TRUE(recorder_->WaitCount("chat:message", 1));
  EXPECT_EQ(bus->LastError(), "login authentication failed");
  EXPECT_TRUE(bus->Running());
}

TEST_F(BusIrc, ReconnectsWithoutHandlingAnythingTwice) {
  std::atomic<int> handled{0};
  auto bus = MakeBus(Opts());
  auto sub4 = bus->OnMessage([&](Incoming) { ++handled; });
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(WaitJoins(1));
  PeerControl ctl(port_);
  ASSERT_TRUE(ctl.Send(privmsg("r-1", "one")));
  ASSERT_TRUE(recorder_->WaitCount("chat:message", 1));

  ASSERT_TRUE(ctl.Reconnect());  // Twitch's own request
  ASSERT_TRUE(WaitJoins(2)) << Out();
  ASSERT_TRUE(ctl.Drop());  // and a connection that just breaks
  ASSERT_TRUE(WaitJoins(3)) << Out();
  ASSERT_TRUE(Eventually([&] { return bus->ReaderUp(); }));
  EXPECT_EQ(bus->LastError(), "");  // cleared once the connection came back
  ASSERT_TRUE(ctl.Send(privmsg("r-1", "one")));  // replayed: a repeat
  ASSERT_TRUE(ctl.Send(privmsg("r-2", "two")));
  ASSERT_TRUE(recorder_->WaitCount("chat:message", 2));
  ASSERT_TRUE(Eventually([&] { return handled.load() == 2; }));
  EXPECT_EQ(Messages(*bus), 2);
}

TEST_F(BusIrc, NothingIsDispatchedAfterStop) {
  std::atomic<int> handled{0};
  auto bus = MakeBus(Opts());
  auto sub5 = bus->OnMessage([&](Incoming) { ++handled; });
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(WaitJoins(1));
  ASSERT_TRUE(Eventually([&] { return bus->ReaderUp(); }));
  ASSERT_TRUE(bus->Stop());
  EXPECT_FALSE(bus->ReaderUp());
  PeerControl ctl(port_);
  ASSERT_TRUE(ctl.Send(privmsg("late-1", "late")));
  ASSERT_TRUE(db_->Close());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(recorder_->Count("chat:message"), 0u);
}

TEST_F(BusIrc, HandlerMayStopTheBusOnTheReaderThread) {
  std::atomic<bool> stopped{false};
  auto bus = MakeBus(Opts());
  auto sub6 = bus->OnMessage([&](Incoming) {
    EXPECT_TRUE(bus->Stop());
    stopped = true;
  });
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(WaitJoins(1));
  PeerControl ctl(port_);
  ASSERT_TRUE(ctl.Send(privmsg("s-1", "stop")));
  ASSERT_TRUE(Eventually([&] { return stopped.load(); }));
  EXPECT_FALSE(bus->Running());
  // The reader's thread could not join itself; once it has ended, the next
  // stop (or start) joins it instead of keeping it until destruction.
  EXPECT_EQ(bus->RetiredThreads(), 1u);
  EXPECT_TRUE(Eventually([&] {
    (void)bus->Stop();
    return bus->RetiredThreads() == 0;
  }));
  // A new run on the same bus works; destroying the bus joins everything.
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(WaitJoins(2));
  bus.reset();
}

TEST_F(BusIrc, BackOffDoublesUpToTheCap) {
  // Accepts and closes at once, noting when each connection came.
  qelm::testing::LoopbackListener server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  BusOptions o;
  o.Irc.Endpoint = IrcEndpoint{"127.0.0.1", std::to_string(server.Port()), false};
  o.BackoffStart = 20ms;
  o.BackoffMax = 600ms;  // the same 1:30 shape as 2 s to 60 s
  test::BackoffLog log(o, "irc");
  auto bus = MakeBus(o);
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(Eventually([&] { return server.Accepted() >= 8; }, 10s));
  EXPECT_TRUE(bus->LastError().starts_with("chat reconnecting: ")) << bus->LastError();
  ASSERT_TRUE(bus->Stop());
  // The schedule is what the loop asked for; the connections show that it
  // was waited out (a loaded machine only ever makes a gap longer).
  auto waits = log.Waits();
  auto t = server.AcceptTimes();
  const std::chrono::milliseconds want[] = {20ms, 40ms, 80ms, 160ms, 320ms, 600ms, 600ms};
  ASSERT_GE(waits.size(), std::size(want));
  ASSERT_GE(t.size(), std::size(want) + 1);
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(waits[i], want[i]) << "wait " << i;
    EXPECT_GE(t[i + 1] - t[i], want[i] - 2ms) << "wait " << i;
  }
}

// A server that takes connections and never says a word, or (full) one
// whose accept queue is full, so a new connection never gets past the TCP
// handshake.
struct SilentServer {
  explicit SilentServer(bool full)
      : listener({.backlog = full ? 0 : 16, .accept = !full}, [](qelm::testing::LoopbackConn& c) { c.ReadAll(1h); }) {
    if (!full) return;
    // A backlog of 0 queues one connection; the ones made here fill it
    // and nothing is ever accepted.
    for (int i = 0; i < 2; ++i) held.push_back(qelm::testing::ConnectLoopback(listener.Port(), true));
  }
  int Port() const { return listener.Port(); }
  size_t Accepted() const { return listener.Accepted(); }

  qelm::testing::LoopbackListener listener;
  std::vector<qelm::testing::LoopbackConn> held;
};

class BusStopWhileConnecting : public test::BusFixture {};

TEST_F(BusStopWhileConnecting, StopEndsTheAttemptAtOnce) {
  struct Case {
    const char* name;
    bool full;  // stuck in the TCP connect
    bool tls;   // stuck in the TLS handshake; else waiting for the login answer
  };
  for (const Case& c : {Case{"tcp connect", true, false}, Case{"tls handshake", false, true},
                        Case{"login answer", false, false}}) {
    SCOPED_TRACE(c.name);
    SilentServer server(c.full);
    BusOptions o;
    o.Irc.Endpoint = IrcEndpoint{"127.0.0.1", std::to_string(server.Port()), c.tls};
    o.Irc.DialTimeout = 10s;
    o.Irc.PingAfter = 10s;
    auto bus = MakeBus(o);
    ASSERT_TRUE(bus->Start());
    if (c.full) {
      std::this_thread::sleep_for(100ms);
    } else {
      ASSERT_TRUE(Eventually([&] { return server.Accepted() >= 1; }));
    }
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(bus->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_FALSE(bus->Running());
  }
}

// A chat server scripted line by line: it reads up to the login's NICK and
// then does what the case says.
TEST(IrcClientAgainstAScriptedServer, BrokenServersEndTheConnectionWithAClearError) {
  struct Case {
    const char* name;
    std::function<void(qelm::testing::LoopbackConn&)> afterLogin;
    std::string err;
  };
  const Case cases[] = {
      {"a line longer than the reader takes",
       [](qelm::testing::LoopbackConn& c) {
         (void)c.Write(":tmi.twitch.tv 001 justinfan1 :Welcome\r\n");
         (void)c.Write(":tmi.twitch.tv PRIVMSG #chan :" + std::string(70000, 'a'));
         c.ReadAll(10s);
       },
       "irc read: the server sent a line longer than 65536 bytes"},
      {"no welcome after the login",
       [](qelm::testing::LoopbackConn& c) { c.ReadAll(10s); },
       "irc: no welcome from the server within 300 ms of the login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qelm::testing::LoopbackListener server([&](qelm::testing::LoopbackConn& conn) {
      for (std::string line; conn.ReadLine(line);) {
        if (line.starts_with("NICK ")) break;
      }
      c.afterLogin(conn);
    });
    ASSERT_TRUE(server.Ok()) << server.Error();
    IrcOptions o;
    o.Endpoint = IrcEndpoint{"127.0.0.1", std::to_string(server.Port()), false};
    o.LoginTimeout = 300ms;
    IrcClient client("justinfan1", "x", o);
    auto began = std::chrono::steady_clock::now();
    auto st = client.Connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.err);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  }
}

}  // namespace
}  // namespace qelm::chat
