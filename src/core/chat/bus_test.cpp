// The bus without connections: handler slots, the reference-counted run,
// queries, and the three dispatch paths fed directly.
#include "core/chat/bus.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/chat/bus_test_support.h"
#include "core/chat/rules.h"
#include "core/chat/text.h"
#include "storage/chat_store.h"
#include "storage/db.h"

namespace qelm::chat {
namespace {

using test::BusFixture;

// Offline buses skip the network on Start, so these tests feed DispatchIncoming,
// DispatchOverlayEvent and DispatchMod directly.
class BusCore : public BusFixture {
 protected:
  std::unique_ptr<Bus> Offline(BusOptions opts = {}) {
    auto b = MakeBus(std::move(opts));
    b->SkipNetworkStart();
    return b;
  }
};

// Start trims the channel; an all-blank one fails without taking a reference. " #MyChan " becomes
// "mychan". Each successful Start adds a reference and each Stop removes one; the bus runs until
// the count reaches zero, and a Stop at zero changes nothing.
TEST_F(BusCore, StartsAreCounted) {
  auto bus = Offline();
  SetSettings([](config::AppConfig& s) { s.TwitchChannel = "  "; });
  auto st = bus->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "twitch channel is not configured");
  EXPECT_EQ(bus->StartRefs(), 0);
  EXPECT_EQ(bus->Snapshot().Transport, "none");

  SetSettings([](config::AppConfig& s) { s.TwitchChannel = " #MyChan "; });
  ASSERT_TRUE(bus->Start());
  EXPECT_EQ(bus->Channel(), "mychan");
  EXPECT_EQ(bus->StartRefs(), 1);
  SetSettings([](config::AppConfig& s) { s.TwitchChannel = "other"; });
  // The channel is read only when a run begins, so "other" is ignored while the first run holds a
  // reference.
  ASSERT_TRUE(bus->Start());  // a running bus keeps its channel
  EXPECT_EQ(bus->Channel(), "mychan");
  EXPECT_EQ(bus->Snapshot().Transport, "irc");
  ASSERT_TRUE(bus->Stop());
  EXPECT_TRUE(bus->Running());
  ASSERT_TRUE(bus->Stop());
  EXPECT_FALSE(bus->Running());
  ASSERT_TRUE(bus->Stop());  // no references left: nothing happens
  EXPECT_EQ(bus->StartRefs(), 0);
  EXPECT_EQ(bus->Channel(), "mychan");  // kept for the next run
  EXPECT_EQ(bus->Snapshot().Transport, "none");
}

// Handle ids start at 1 and rise by one per registration of any kind. For each item, every message
// handler runs in registration order, then the matching command.
TEST_F(BusCore, HandlesAndHandlerOrder) {
  auto bus = Offline();
  ASSERT_TRUE(bus->Start());
  std::vector<std::string> calls;
  Subscription a = bus->OnMessage([&](Incoming m) { calls.push_back("a:" + m.Text); });
  // The command name "  !HeLLo " matches "!hello" and "!HELLO", and its arguments arrive trimmed:
  // "!hello  big world " yields "big world".
  Subscription b = bus->RegisterCommand("  !HeLLo ", [&](Incoming, std::string args) { calls.push_back("cmd:" + args); });
  Subscription c = bus->OnMessage([&](Incoming) { calls.push_back("c"); });
  // "!" leaves an empty name, which no text matches, so "never" must not appear.
  Subscription empty = bus->RegisterCommand("!", [&](Incoming, std::string) { calls.push_back("never"); });
  EXPECT_EQ(a.ID(), 1);
  EXPECT_EQ(b.ID(), 2);
  EXPECT_EQ(c.ID(), 3);
  EXPECT_EQ(empty.ID(), 4);

  bus->DispatchIncoming(Incoming{.Text = "!hello  big world "});
  EXPECT_EQ(calls, (std::vector<std::string>{"a:!hello  big world ", "c", "cmd:big world"}));

  calls.clear();
  // Id 0 is no handle, and a second Reset of the same handle must be harmless.
  bus->Unregister(0);
  a.Reset();
  a.Reset();
  bus->DispatchIncoming(Incoming{.Text = "!HELLO"});
  EXPECT_EQ(calls, (std::vector<std::string>{"c", "cmd:"}));
  // Id 5 shows that id 1, already freed, was not handed out again.
  EXPECT_EQ(bus->OnEvent([](OverlayEvent) {}).ID(), 5);  // handles are never reused
  // Dropping a handle unregisters its handler; one kept past the bus does
  // nothing when it goes.
  calls.clear();
  { Subscription gone = std::move(c); }
  bus->DispatchIncoming(Incoming{.Text = "!hello"});
  EXPECT_EQ(calls, (std::vector<std::string>{"cmd:"}));
  // The bus is gone before b is reset, so that reset must not touch it.
  bus.reset();
  b.Reset();
}

// During dispatch a handler may remove itself, register another, and call Start and Stop. The new
// handler is first called for the next item, "y", and the Start/Stop pair leaves the run as it
// was.
TEST_F(BusCore, HandlersMayCallTheBus) {
  auto bus = Offline();
  ASSERT_TRUE(bus->Start());
  int later = 0;
  Subscription self, added;
  self = bus->OnMessage([&](Incoming) {
    self.Reset();
    added = bus->OnMessage([&](Incoming) { ++later; });  // not called for this item
    (void)bus->Start();
    (void)bus->Stop();
  });
  bus->DispatchIncoming(Incoming{.Text = "x"});
  EXPECT_EQ(later, 0);
  bus->DispatchIncoming(Incoming{.Text = "y"});
  EXPECT_EQ(later, 1);
}

// The history is written off the dispatching thread in batches: by the
// time Stop returns, or the bus is gone, every line dispatched is stored,
// in the order it came, with nothing waiting for a flush.
TEST_F(BusCore, EveryLineIsStoredInOrderOnceStopOrTheEndReturns) {
  // Both ways a run ends are checked: an explicit Stop and destroying the bus. The list is newest
  // first, so line i is at rows[699 - i].
  for (bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "Stop" : "destruction");
    auto bus = Offline();
    ASSERT_TRUE(bus->Start());
    // The count is taken before dispatching so that only the 700 new rows are compared.
    const int before = static_cast<int>(db_->ChatMessageCount().value());
    for (int i = 0; i < 700; ++i) bus->DispatchIncoming(Incoming{.Text = std::to_string(i)});
    if (byStop) {
      ASSERT_TRUE(bus->Stop());
    } else {
      bus.reset();
    }
    auto rows = db_->ListChatMessages(700).value();
    ASSERT_EQ(db_->ChatMessageCount().value(), before + 700);
    ASSERT_EQ(rows.size(), 700u);
    for (int i = 0; i < 700; ++i) ASSERT_EQ(rows[699 - i].Text, std::to_string(i)) << "newest first";
  }
}

TEST_F(BusCore, MessagesAreStoredBroadcastAndDeduplicated) {
  // Stats go out at once, so each one a message causes is counted here.
  BusOptions opts;
  // An interval of 0 sends stats at once, so each change a message causes shows up as its own
  // chat:stats event.
  opts.StatsInterval = std::chrono::milliseconds(0);
  auto bus = Offline(opts);
  ASSERT_TRUE(bus->Start());
  int handled = 0;
  auto sub1 = bus->OnMessage([&](Incoming) { ++handled; });

  Incoming m{.ID = "id-1", .User = "Ann", .UserID = "42", .Login = "ann", .Text = "hi", .Color = "#fff",
             .Channel = "chan", .Badges = BadgeMap{{"vip", 1}, {"subscriber", 12}}};
  bus->DispatchIncoming(m);
  // A repeated Twitch id is dropped before storage, broadcast and handlers, so handled stays at 1.
  bus->DispatchIncoming(m);  // same id: nothing
  EXPECT_EQ(handled, 1);
  bus->FlushStore();
  auto rows = db_->ListChatMessages(10).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TwitchMsgID, "id-1");
  // The map was built with vip first, but the stored JSON lists subscriber first, ordered by name.
  EXPECT_EQ(rows[0].BadgesJSON, R"({"subscriber":12,"vip":1})");
  auto shown = recorder_->Of("chat:message");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].payload["message"], "hi");
  // Without a badge list the display badges come from the map, by name.
  ASSERT_EQ(shown[0].payload["badgeList"].size(), 2u);
  EXPECT_EQ(shown[0].payload["badgeList"][0]["type"], "subscriber");
  EXPECT_EQ(shown[0].payload["badgeList"][0]["version"], "12");
  auto stats = recorder_->Of("chat:stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].payload["chatterCount"], 1);
  // The same chatter again changes nothing the stats say: none is sent.
  m.ID = "id-2";
  bus->DispatchIncoming(m);
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(recorder_->Count("chat:stats"), 1u);

  // No id: every copy passes.
  Incoming noID{.User = "Bob", .Text = "again"};
  bus->DispatchIncoming(noID);
  bus->DispatchIncoming(noID);
  EXPECT_EQ(handled, 4);
  EXPECT_EQ(Messages(*bus), 4);
  // Bob has no user id, so he is never added as a chatter and the stats stay unsent.
  EXPECT_EQ(recorder_->Count("chat:stats"), 1u);  // no user id: no chatter
}

// An announcement is stored, shown and counts its sender as a chatter. No handler runs, not even
// the matching "hi" command.
TEST_F(BusCore, AnnouncementsRunNoHandlers) {
  auto bus = Offline();
  ASSERT_TRUE(bus->Start());
  int handled = 0;
  auto sub2 = bus->OnMessage([&](Incoming) { ++handled; });
  auto sub3 = bus->RegisterCommand("hi", [&](Incoming, std::string) { ++handled; });
  bus->DispatchIncoming(Incoming{.ID = "a1", .User = "Ann", .UserID = "1", .Login = "ann", .Text = "!hi",
                                 .Announcement = "purple"});
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(Messages(*bus), 1);
  EXPECT_EQ(bus->Chatters().size(), 1u);
  ASSERT_EQ(recorder_->Count("chat:message"), 1u);
  EXPECT_EQ(recorder_->Of("chat:message")[0].payload["announcement"], "purple");
}

// Kinds are trimmed, lowercased and mapped to a canonical name: " CHANNEL.RAID " becomes "raid".
// The second, already canonical raid is then a repeat.
TEST_F(BusCore, EventsAreCanonicalAndDeduplicated) {
  auto bus = Offline();
  ASSERT_TRUE(bus->Start());
  std::vector<OverlayEvent> seen;
  auto sub4 = bus->OnEvent([&](OverlayEvent e) { seen.push_back(e); });

  bus->DispatchOverlayEvent({.Kind = " CHANNEL.RAID ", .User = "r", .System = "channel.raid", .Viewers = 9});
  bus->DispatchOverlayEvent({.Kind = "raid", .User = "r", .System = "channel.raid", .Viewers = 9});
  ASSERT_EQ(seen.size(), 1u);  // the reader is down: the gateway's raid passes, once
  EXPECT_EQ(seen[0].Kind, "raid");

  // Watch streaks: one per user and count, whatever the texts.
  bus->DispatchOverlayEvent({.Kind = "watch_streak", .User = "Ann", .Message = "a", .StreakCount = 5});
  // Watch streaks are keyed on the user, ignoring case, and the streak count, so "watch_streak"
  // and "watch-streak" from Ann and ann with 5 collapse to one.
  bus->DispatchOverlayEvent({.Kind = "watch-streak", .User = "ann", .Message = "b", .StreakCount = 5});
  EXPECT_EQ(seen.size(), 2u);
  // No kind: never a repeat.
  bus->DispatchOverlayEvent({.User = "x"});
  bus->DispatchOverlayEvent({.User = "x"});
  EXPECT_EQ(seen.size(), 4u);

  auto rows = db_->ListChatEvents(10).value();
  ASSERT_EQ(rows.size(), 4u);
  // The rows come back newest first, so the raid, dispatched first, is the last row. Its payload
  // records the canonical kind.
  EXPECT_EQ(rows.back().Kind, "raid");
  EXPECT_EQ(rows.back().Payload, R"({"kind":"raid","user":"r","message":"","system":"channel.raid","viewers":9})");
  EXPECT_EQ(recorder_->Count("chat:event"), 4u);
}

// Clears are keyed by ten-second step. 15:00:01 and 15:00:06 fall in the same step, so the second
// is dropped, while 15:00:16 starts the next. Deletes are keyed by message id, so m1, m2, m2
// stores two. The total is 4.
TEST_F(BusCore, ModerationKeysUseTenSecondSteps) {
  Time now = ParseRFC3339("2025-03-01T15:00:01Z").value();
  BusOptions opts;
  opts.Clock = [&] { return now; };
  auto bus = Offline(opts);
  bus->DispatchMod("clear", "", 0, "");
  now += std::chrono::seconds(5);
  bus->DispatchMod("clear", "", 0, "");  // same step: one
  now += std::chrono::seconds(10);
  bus->DispatchMod("clear", "", 0, "");  // next step
  bus->DispatchMod("delete", "ann", 0, "m1");
  bus->DispatchMod("delete", "ann", 0, "m2");
  bus->DispatchMod("delete", "ann", 0, "m2");
  auto rows = db_->ListChatModActions(10).value();
  ASSERT_EQ(rows.size(), 4u);
  auto mods = recorder_->Of("chat:mod");
  ASSERT_EQ(mods.size(), 4u);
  EXPECT_EQ(mods[3].payload, json::parse(R"({"kind":"delete","target":"ann","duration":0,"messageId":"m2"})"));
  // A clear has no message id, and its payload omits the messageId field.
  EXPECT_EQ(mods[0].payload, json::parse(R"({"kind":"clear","target":"","duration":0})"));
}

// Keys are trimmed before lookup, so " m:0 " repeats "m:0". The set holds 256 keys, m:0 through
// m:255. Adding m:256 evicts the oldest, m:0, which then passes again. An empty key is never
// remembered.
TEST_F(BusCore, SeenSetForgetsTheOldestAfter256) {
  auto bus = Offline();
  EXPECT_TRUE(bus->MarkSeen("m:0"));
  EXPECT_FALSE(bus->MarkSeen(" m:0 "));
  for (int i = 1; i <= 255; ++i) ASSERT_TRUE(bus->MarkSeen("m:" + std::to_string(i)));
  EXPECT_FALSE(bus->MarkSeen("m:0"));  // 256 keys: still remembered
  EXPECT_TRUE(bus->MarkSeen("m:256"));
  EXPECT_TRUE(bus->MarkSeen("m:0"));  // forgotten, passes again
  EXPECT_TRUE(bus->MarkSeen(""));
  EXPECT_TRUE(bus->MarkSeen(""));
}

TEST_F(BusCore, TemplateVars) {
  auto bus = Offline();
  ASSERT_TRUE(bus->Start());
  // The chatter count in the vars comes from the list given to SetChatters: 2 here.
  bus->SetChatters({{"1", "a", "A"}, {"2", "b", "B"}});
  Incoming m{.User = "Ann"};
  Vars v = bus->TemplateVars(&m);
  EXPECT_EQ(v.ChatChatters, 2);
  EXPECT_EQ(v.Channel, "chan");
  EXPECT_EQ(v.User, "Ann");
  OverlayEvent don{.Kind = "donation", .User = "D", .Amount = 1500, .AmountValue = "1 500", .CurrencySymbol = "₽"};
  // AmountText takes the event's preformatted AmountValue "1 500", not the numeric Amount 1500.
  Vars d = bus->TemplateVarsFromEvent(don);
  EXPECT_EQ(d.AmountText, "1 500");
  EXPECT_EQ(d.Currency, "₽");
  EXPECT_EQ(Render("{user}: {amount}{currency}", d), "D: 1 500₽");
}

TEST(BusHelpers, IdentitiesAndEcho) {
  EXPECT_TRUE(AnonymousLogin().starts_with("justinfan"));
  EXPECT_GT(AnonymousLogin().size(), std::string("justinfan").size());
  // The sender is compared to the writer login after trimming and ignoring case. It is not skipped
  // when the writer is the channel's own account, or when both logins are empty.
  EXPECT_TRUE(SkipOwnEcho(" Bot ", "bot", "#chan"));
  EXPECT_FALSE(SkipOwnEcho("chan", "chan", "#Chan"));
  EXPECT_FALSE(SkipOwnEcho("", "", "chan"));
  EXPECT_FALSE(SkipOwnEcho("viewer", "bot", "chan"));
}

// Every other test shortens these; here the numbers the program runs with
// are pinned, so a changed timing or limit shows.
TEST(BusOptionsDefaults, ProductionNumbers) {
  using namespace std::chrono_literals;
  using std::chrono::milliseconds;
  // A default-built BusOptions, so these are the values used when a caller shortens nothing.
  const BusOptions o;
  const std::pair<const char*, std::pair<milliseconds, milliseconds>> timings[] = {
      {"IRC back-off start", {o.BackoffStart, 2s}},
      {"IRC back-off max", {o.BackoffMax, 60s}},
      {"IRC back-off reset after", {o.BackoffResetAfter, 60s}},
      {"EventSub back-off start", {o.EventSubBackoffStart, 1s}},
      {"EventSub back-off cap", {o.EventSubBackoffCap, 30s}},
      {"poll interval", {o.PollInterval, 45s}},
      {"poll timeout", {o.PollTimeout, 30s}},
      {"gateway back-off start", {o.GatewayBackoffStart, 1s}},
      {"gateway back-off cap", {o.GatewayBackoffCap, 30s}},
      {"gateway handshake", {o.GatewayHandshakeTimeout, 45s}},
      {"gateway read", {o.GatewayReadTimeout, 90s}},
      {"gateway request", {o.GatewayRequestTimeout, 30s}},
      {"send", {o.SendTimeout, 8s}},
      {"stats interval", {o.StatsInterval, 250ms}},
      {"redemption drain", {o.RedemptionDrainTimeout, 5s}},
      {"IRC ping after", {o.Irc.PingAfter, 15s}},
      {"IRC pong wait", {o.Irc.PongWait, 5s}},
      {"IRC dial", {o.Irc.DialTimeout, 10s}},
      {"IRC login", {o.Irc.LoginTimeout, 10s}},
      {"IRC send window", {o.Irc.SendWindow, 30s}},
  };
  for (const auto& [name, t] : timings) EXPECT_EQ(t.first, t.second) << name;
  EXPECT_EQ(o.Irc.SendLimit, 20);
  EXPECT_EQ(o.Irc.SendLimitModerator, 100);
  EXPECT_EQ(o.Irc.MaxPending, 20u);
  EXPECT_EQ(o.Irc.Caps, (std::vector<std::string>{"twitch.tv/tags", "twitch.tv/commands"}));
  EXPECT_TRUE(o.LoadEmotes);
  EXPECT_EQ(kMaxChatChars, 500u);

  // The schedules the three reconnect loops run with those numbers.
  core::Backoff irc(IrcBackoff(o)), gateway(GatewayBackoff(o)), eventSub(EventSubBackoff(o));
  std::vector<int64_t> ircWaits, gatewayWaits, eventSubWaits;
  for (int i = 0; i < 7; ++i) {
    ircWaits.push_back(irc.Next().count() / 1000);
    gatewayWaits.push_back(gateway.Next().count() / 1000);
    eventSubWaits.push_back(eventSub.Next().count() / 1000);
  }
  EXPECT_EQ(ircWaits, (std::vector<int64_t>{2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(gatewayWaits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 32}));
  EXPECT_EQ(eventSubWaits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 32}));
  // After one more Next, an attempt that lasted BackoffResetAfter puts the IRC wait back at its 2
  // s start.
  irc.Next();
  irc.AttemptLasted(o.BackoffResetAfter);
  EXPECT_EQ(irc.Current(), 2s);
}

}  // namespace
}  // namespace qelm::chat
