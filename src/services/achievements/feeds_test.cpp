// The feeds over a real app.db: what a chat message, a stream event and a
// donation count for, who counts for nothing, the first chatter of a
// stream, and gift bundles announced one gift at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "services/achievements/service_test_support.h"

namespace qelm::achievements {
namespace {

using namespace std::chrono_literals;
using Counters = std::map<std::string, double>;

// Fixture for the feeds: it pins the zone to Berlin and the clock to a settable instant, and
// builds the service over a fake statistics source whose stream stays closed until a case opens
// one.
class AchievementsFeeds : public test::ServiceBench {
 protected:
  void SetUp() override {
    ServiceBench::SetUp();
    HistoryCounted();
    // The old zone is saved so TearDown can restore it or unset it; tzset makes the zone change
    // take effect, which matters because the night counter is judged by the local clock.
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz, hadTZ_ = true;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // Midday in Berlin: no message is a night message unless a case says so.
    Set("2026-06-10T12:00:00+02:00");
    // The database stamps rows with the fixture's clock, so chat stored after Advance is later by
    // exactly that step, and a stream's start lines up with Now().
    db_->SetClock([this] { return Now(); });
    stats_->id = 0;
    Sources src;
    src.Stats = stats_;
    // The channel's name, "#Chan", is what makes a viewer named "chan" or "Chan" count for nothing
    // in the cases below.
    src.Channel = [] { return std::string("#Chan"); };
    Make(src);
  }
  void TearDown() override {
    ServiceBench::TearDown();
    if (hadTZ_) setenv("TZ", oldTZ_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // The text must parse; value() throws otherwise, failing the case rather than leaving the clock
  // unchanged.
  void Set(const char* rfc3339) {
    std::lock_guard lock(mu_);
    now_ = ParseRFC3339(rfc3339).value();
  }
  // Opens stream 1 at the current time.
  int64_t OpenStream() {
    // The fake statistics mirror the stored row, so currentStream reports it open and firstChatter
    // reads chat from its StartedAt.
    auto row = db_->StartStream(Now(), "test", "").value();
    stats_->id = row.ID;
    stats_->open = true;
    stats_->row = row;
    return row.ID;
  }
  static chat::Incoming Msg(std::string userID, std::string login, std::string user) {
    chat::Incoming m;
    m.UserID = std::move(userID);
    m.Login = std::move(login);
    m.User = std::move(user);
    m.Text = "привет";
    return m;
  }
  static chat::OverlayEvent Ev(std::string kind, std::string user) {
    chat::OverlayEvent e;
    e.Kind = std::move(kind);
    e.User = std::move(user);
    return e;
  }
  // These helpers throw through value() on a storage error; SubjectOf gives "" when no viewer of
  // that name exists.
  Counters Of(const std::string& subject) { return db_->AchCounters(subject).value(); }
  std::map<std::string, int64_t> Marks(const std::string& subject) { return db_->AchMarkCounts(subject).value(); }
  std::string SubjectOf(const std::string& name) {
    auto v = db_->FindAchViewer(name).value();
    return v ? v->Subject : "";
  }

  std::shared_ptr<test::FakeStats> stats_ = std::make_shared<test::FakeStats>();
  std::string oldTZ_;
  bool hadTZ_ = false;
};

// A viewer with a user ID is stored under that ID ("42"); with no open stream there is no "attend"
// mark and no first-chatter check.
TEST_F(AchievementsFeeds, ACountedMessageWithoutAStreamAddsMessagesOnly) {
  svc_->onChat(Msg("42", "ann", "Ann"));
  svc_->onChat(Msg("42", "ann", "Ann"));
  EXPECT_EQ(Of("42"), (Counters{{"messages", 2}}));
  EXPECT_TRUE(Marks("42").empty());
  EXPECT_TRUE(svc_->due().contains("42"));
}

// Night is 03:00 up to but not including 05:00 local time: the four messages add 0, 1, 1 and 0, so
// "night" ends at 2 while "messages" ends at 4.
TEST_F(AchievementsFeeds, NightMessagesByTheLocalClock) {
  struct Case {
    const char* at;
    bool night;
  } cases[] = {{"2026-06-10T02:59:59+02:00", false},
               {"2026-06-10T03:00:00+02:00", true},
               {"2026-06-10T04:59:59+02:00", true},
               {"2026-06-10T05:00:00+02:00", false}};
  double nights = 0;
  for (const auto& c : cases) {
    Set(c.at);
    svc_->onChat(Msg("42", "ann", "Ann"));
    nights += c.night;
    EXPECT_EQ(Of("42")["night"], nights) << c.at;
  }
  EXPECT_EQ(Of("42")["messages"], 4);
}

// One of each: the broadcaster flag, a known bot, the channel's own account, a configured ignored
// user, and a nameless message.
TEST_F(AchievementsFeeds, PeopleWhoCountForNothingLeaveNoTrace) {
  OpenStream();
  FileConfig c = DefaultConfig();
  c.IgnoredUsers = "hater";
  ASSERT_TRUE(svc_->SaveConfig(c));
  chat::Incoming broadcaster = Msg("1", "someone", "Someone");
  broadcaster.IsBroadcaster = true;
  for (const auto& m : {broadcaster, Msg("3", "nightbot", "Nightbot"), Msg("4", "chan", "Chan"), Msg("5", "hater", "Hater"),
                        Msg("", "", "")})
    svc_->onChat(m);
  EXPECT_TRUE(db_->AchViewers().value().empty());
  EXPECT_TRUE(svc_->due().empty());
  // No counted message reached settleFirstChatter, so the stream still has no "first" mark.
  EXPECT_FALSE(db_->HasAchMark(stats_->id, "first").value()) << "nobody became the first chatter";
}

// "Early" is before the stream's start, Host carries the broadcaster badge, Nightbot is a bot and
// " " trims to empty, so Bob's is the oldest counted message.
TEST_F(AchievementsFeeds, FirstChatterIsTheOldestCountedMessageOfTheStream) {
  ASSERT_TRUE(db_->InsertChatMessage("", "Early", "7", "before the stream", "", ""));
  Advance(1min);
  const int64_t stream = OpenStream();
  // Before anyone who counts: the streamer, a bot, a message without a name.
  ASSERT_TRUE(db_->InsertChatMessage("", "Host", "1", "hi", "", R"({"broadcaster":1})"));
  ASSERT_TRUE(db_->InsertChatMessage("", "Nightbot", "2", "hi", "", ""));
  ASSERT_TRUE(db_->InsertChatMessage("", " ", "", "hi", "", ""));
  ASSERT_TRUE(db_->InsertChatMessage("", "Bob", "43", "first!", "", ""));
  // More messages than one read holds: the oldest of them decide.
  for (int i = 0; i < 2005; ++i) ASSERT_TRUE(db_->InsertChatMessage("", "Carol", "44", std::to_string(i), "", ""));
  // Dan writes a second after the stored chat, and his message is the one that triggers settling
  // the first chatter.
  Advance(1s);
  svc_->onChat(Msg("45", "dan", "Dan"));

  // Bob gets "first" even though he never came through onChat; Dan, the author, gets only
  // "attend".
  EXPECT_EQ(Marks("43"), (std::map<std::string, int64_t>{{"first", 1}}));
  EXPECT_EQ(Marks("45"), (std::map<std::string, int64_t>{{"attend", 1}}));
  EXPECT_TRUE(svc_->due().contains("43"));
  EXPECT_TRUE(svc_->due().contains("45"));

  // Never a second "first" in that stream, also for a new process.
  Sources src;
  // A fresh service starts with an empty set of settled streams, so only the stored "first" mark
  // stops a second one.
  src.Stats = stats_;
  Make(src);
  svc_->onChat(Msg("46", "eve", "Eve"));
  EXPECT_EQ(Marks("46"), (std::map<std::string, int64_t>{{"attend", 1}}));
  EXPECT_TRUE(db_->HasAchMark(stream, "first").value());
}

// onChat does not store the message, so there is no chat to read and firstChatter falls back to
// the author.
TEST_F(AchievementsFeeds, WithoutStoredChatTheAuthorIsTheFirstChatter) {
  OpenStream();
  svc_->onChat(Msg("45", "dan", "Dan"));
  EXPECT_EQ(Marks("45"), (std::map<std::string, int64_t>{{"attend", 1}, {"first", 1}}));
}

// The raider's 80 is set before the raid; raising never lowers, so the raids of 50 and 0 keep it
// at 80, while "#streamer" gets 50 and "raids" counts both.
TEST_F(AchievementsFeeds, StreamEvents) {
  ASSERT_TRUE(db_->RaiseAchCounter("@raider", "raid_viewers", 80));
  ASSERT_TRUE(db_->TouchAchViewer("", "", "Raider", Now(), maxMetrics));
  auto raid = [](std::string user, int64_t viewers) {
    auto e = Ev("raid", std::move(user));
    e.Viewers = viewers;
    return e;
  };
  svc_->onEvent(raid("Raider", 50));
  svc_->onEvent(raid("Raider", 0));
  EXPECT_EQ(Of("@raider"), (Counters{{"raids", 2}, {"raid_viewers", 80}}));
  EXPECT_EQ(Of("#streamer")["s_raid"], 50);

  // Months 0 counts as 1, then 7, then 3; the raise keeps 7, while each of the three notices adds
  // one to "s_subs".
  auto resub = Ev("resub", "Subber");
  svc_->onEvent(resub);
  resub.Months = 7;
  svc_->onEvent(resub);
  resub.Months = 3;
  svc_->onEvent(resub);
  EXPECT_EQ(Of("@subber"), (Counters{{"sub_months", 7}}));
  EXPECT_EQ(Of("#streamer")["s_subs"], 3);

  // A cheer of 0 bits adds nothing, so "bits" stays at the first cheer's 100.
  auto cheer = Ev("cheer", "Cheery");
  cheer.Amount = 100;
  svc_->onEvent(cheer);
  cheer.Amount = 0;
  svc_->onEvent(cheer);
  EXPECT_EQ(Of("@cheery"), (Counters{{"bits", 100}}));

  auto streak = Ev("watch_streak", "Watcher");
  streak.StreakCount = 12;
  svc_->onEvent(streak);
  EXPECT_EQ(Of("@watcher"), (Counters{{"watch_streak", 12}}));

  // A follow counts for the streamer only; an anonymous gifter is nobody,
  // though the streamer's part of his notice counts.
  svc_->onEvent(Ev("follow", "Fan"));
  EXPECT_FALSE(db_->FindAchViewer("Fan").value());
  auto anon = Ev("subscribe", "AnAnonymousGifter");
  svc_->onEvent(anon);
  EXPECT_FALSE(db_->FindAchViewer("ananonymousgifter").value());
  EXPECT_EQ(Of("#streamer")["s_followers"], 1);
  EXPECT_EQ(Of("#streamer")["s_subs"], 4);
  // The channel's own account and unknown kinds count for nothing.
  svc_->onEvent(Ev("cheer", "Chan"));
  svc_->onEvent(Ev("poll", "Someone"));
  EXPECT_FALSE(db_->FindAchViewer("Chan").value());
  EXPECT_FALSE(db_->FindAchViewer("Someone").value());
}

// The single gifts that follow a bundle add nothing until more arrive than the bundle announced:
// the sixth single brings the total to 6. A bundle of 3 then gives 9. After 121 s, a single with
// amount 0 adds one, bringing the total to 10.
TEST_F(AchievementsFeeds, GiftBundlesCountOncePerWindow) {
  struct Step {
    const char* what;
    int64_t amount;
    std::chrono::milliseconds after;  // since the previous step
    double total;                     // "gifts" afterwards
  } steps[] = {
      {"a bundle of 5", 5, 0ms, 5},
      {"its first single", 1, 1s, 5},
      {"the bundle again", 5, 1s, 5},
      {"singles 2 to 5", 1, 1s, 5},
      {"", 1, 0ms, 5},
      {"", 1, 0ms, 5},
      {"", 1, 0ms, 5},
      {"a sixth single", 1, 0ms, 6},
      {"a bundle of 3", 3, 1s, 9},
      {"its single after the window", 0, 121s, 10},
  };
  // Each step's delay is applied before it, so a step's time is measured from the previous one.
  for (const auto& s : steps) {
    Advance(s.after);
    auto e = Ev("subgift", "Santa");
    e.Amount = s.amount;
    svc_->onEvent(e);
    EXPECT_EQ(Of("@santa")["gifts"], s.total) << s.what;
  }
}

// A notice that says what it is counts by that: a single gift's amount may
// be its gifted months, which are no number of gifts.
TEST_F(AchievementsFeeds, GiftNoticesCountByTheirOwnFields) {
  // A GiftCount of 1 counts one gift even when the amount is 6, a batch of 5 counts 5, singles
  // marked as in a batch add nothing, and a notice with neither field counts its amount.
  struct Case {
    const char* what;
    int64_t amount, giftCount;
    bool inBatch;
    double total;
  } cases[] = {
      {"a lone 6-month gift", 6, 1, false, 1},
      {"a batch of 5", 5, 5, false, 6},
      {"its singles", 6, 0, true, 6},
      {"", 1, 0, true, 6},
      {"a notice of neither kind: by its amount", 1, 0, false, 7},
  };
  for (const auto& c : cases) {
    auto e = Ev("subgift", "Santa");
    e.Amount = c.amount;
    e.GiftCount = c.giftCount;
    e.InGiftBatch = c.inBatch;
    svc_->onEvent(e);
    EXPECT_EQ(Of("@santa")["gifts"], c.total) << c.what;
  }
}

// A test donation changes nothing. Anonymous names make only the streamer due, at t0 plus 2 s.
// After one more second, a real donor makes both the donor and the streamer due at t0 plus 3 s.
TEST_F(AchievementsFeeds, DonationsMarkTheDonorAndTheStreamerDueIn2s) {
  const Time t0 = Now();
  donations::Donation test;
  test.User = "Tester";
  test.Test = true;
  svc_->onDonation(test);
  EXPECT_TRUE(svc_->due().empty());
  EXPECT_FALSE(db_->FindAchViewer("Tester").value());

  for (const char* anonymous : {"", "  Аноним ", "ANONYMOUS", "anon"}) {
    donations::Donation d;
    d.User = anonymous;
    svc_->onDonation(d);
  }
  EXPECT_EQ(svc_->due(), (std::map<std::string, Time>{{"#streamer", t0 + 2s}}));
  EXPECT_TRUE(db_->AchViewers().value().empty());

  Advance(1s);
  donations::Donation d;
  d.User = "Щедрый Зритель";
  svc_->onDonation(d);
  // The donor's subject is the lower-cased name behind "@", as for other viewers without a user
  // ID.
  const std::string donor = SubjectOf("щедрый зритель");
  EXPECT_EQ(donor, "@щедрый зритель");
  EXPECT_EQ(svc_->due(), (std::map<std::string, Time>{{"#streamer", t0 + 3s}, {donor, t0 + 3s}}));
  EXPECT_TRUE(Of(donor).empty()) << "the totals come from the stored donations";
}

// Start connects the feeds to the bus and Stop disconnects them; the count right after each
// dispatch shows that delivery has finished by then.
TEST_F(AchievementsFeeds, TheBusDeliversToTheFeedsWhileThePluginRuns) {
  ASSERT_TRUE(svc_->Start());
  bus_->DispatchIncoming(Msg("42", "ann", "Ann"));
  EXPECT_EQ(Of("42")["messages"], 1);
  ASSERT_TRUE(svc_->Stop());
  bus_->DispatchIncoming(Msg("42", "ann", "Ann"));
  EXPECT_EQ(Of("42")["messages"], 1);
}

}  // namespace
}  // namespace qelm::achievements
