// The achievements service over a real app.db, a real hub and a chat bus
// without network: start and stop, saving and what it does to the stored
// grants, who counts, the caches, due subjects, the credits' hook and the
// silent grants that a burst of saves asks for.
#include "services/achievements/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "services/achievements/service_test_support.h"

namespace qelm::achievements {
namespace {

using namespace std::chrono_literals;

using test::FakeDonations;
using test::FakeStats;
using test::StatusJSON;
using AchievementsService = test::ServiceBench;

TEST_F(AchievementsService, StartsAndStopsWithTheBusAndTheDonations) {
  auto donations = std::make_shared<FakeDonations>();
  // History is not counted yet, so every start begins a recount, and a
  // recount that ends saves the settings. Each one is held until the stop
  // cancels it: what is left to see is what starting itself writes.
  Options opts;
  opts.recountPass = [](const Context& ctx) {
    while (ctx.SleepFor(1h)) {
    }
  };
  Service& s = Make({}, std::move(opts));
  s.SetDonations(donations);
  EXPECT_EQ(s.Manifest().Name, "achievements");
  EXPECT_EQ(s.OverlaySize("anything"), (core::Size{520, 140}));

  ASSERT_TRUE(s.Start());
  EXPECT_EQ(json(s.Status()), StatusJSON(true, ""));
  EXPECT_EQ(rec_->Of("service:status"), std::vector<json>{StatusJSON(true, "")});
  EXPECT_EQ(bus_->StartRefs(), 1);
  EXPECT_EQ(donations->Active(), 1);

  auto again = s.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "achievements is already running");
  EXPECT_EQ(bus_->StartRefs(), 1);
  EXPECT_EQ(donations->Active(), 1);

  rec_->Clear();
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(rec_->Of("service:status"), std::vector<json>{StatusJSON(false, "")});
  EXPECT_EQ(bus_->StartRefs(), 0);
  EXPECT_EQ(donations->Active(), 0);
  // Stopping a stopped plugin only says so.
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(rec_->Of("service:status").size(), 2u);
  EXPECT_EQ(bus_->StartRefs(), 0);

  ASSERT_TRUE(s.Start()) << "a stopped plugin starts again";
  EXPECT_EQ(donations->Active(), 1);
  // The settings were never saved: starting writes nothing.
  EXPECT_FALSE(platform::Exists(path_).value());
}

TEST_F(AchievementsService, StartFailures) {
  struct Case {
    const char* name;
    std::string channel;
    std::string file;  // written as the settings file unless empty
    bool noDB;
    std::string want;
    bool broadcast;  // the status is broadcast with the error as last error
  } cases[] = {
      {"no channel", "", "", false, "twitch channel is not configured", true},
      {"unreadable settings", "#Chan", "{\"look\": 5}", false, "achievements.json: look: expected object, got number",
       true},
      {"no database", "#Chan", "", true, "база данных недоступна", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetBusChannel(c.channel);
    (void)platform::Remove(path_);
    if (!c.file.empty()) {
      ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
      ASSERT_TRUE(platform::WriteFile(path_, c.file));
    }
    rec_->Clear();
    Service& s = Make({}, {}, c.noDB);
    auto st = s.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(json(s.Status()), StatusJSON(false, c.broadcast ? c.want : ""));
    std::vector<json> want;
    if (c.broadcast) want.push_back(StatusJSON(false, c.want));
    EXPECT_EQ(rec_->Of("service:status"), want);
    EXPECT_EQ(bus_->StartRefs(), 0) << "the bus is not held";
  }
  // Once the channel is set the plugin starts and the error goes.
  SetBusChannel("#Chan");
  (void)platform::Remove(path_);
  Service& s = Make();
  auto st = s.Start();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(json(s.Status()), StatusJSON(true, ""));
}

TEST_F(AchievementsService, SavingKeepsGrantsOfKeptIdsAndTheStoredHistoryFlag) {
  Service& s = Make();
  ASSERT_TRUE(s.SaveConfig(WithCustom({Custom("mine"), Custom("other")})));
  EXPECT_EQ(rec_->Of("achievement:config"), (std::vector<json>{json{{"changed", true}}}));
  for (const char* id : {"mine", "other", "chat-100"})
    ASSERT_TRUE(db_->GrantAch({"@ann", id, "Ann", Now(), 0, true}));
  ASSERT_TRUE(db_->GrantAch({"@bob", "other", "Bob", Now(), -1, true}));

  // A new threshold for "mine", "other" left out: only its grants go.
  ASSERT_TRUE(s.SaveConfig(WithCustom({Custom("mine", 50)})));
  EXPECT_EQ(GrantIDs("@ann"), (std::vector<std::string>{"chat-100", "mine"}));
  EXPECT_TRUE(GrantIDs("@bob").empty());
  EXPECT_EQ(s.GetConfig()->Achievements[0].Threshold, 50);

  // The file holds what was saved and reads back the same.
  auto onDisk = loadConfig(path_);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(*onDisk, s.GetConfig().value());
  EXPECT_EQ(onDisk->Achievements.size(), 57u);

  // historyDone is the stored one, whatever a save sends.
  FileConfig claims = s.GetConfig().value();
  claims.HistoryDone = true;
  ASSERT_TRUE(s.SaveConfig(claims));
  EXPECT_FALSE(loadConfig(path_)->HistoryDone);
  s.setHistoryDone();
  EXPECT_TRUE(loadConfig(path_)->HistoryDone);
  EXPECT_TRUE(s.GetConfig()->HistoryDone);
  claims.HistoryDone = false;
  ASSERT_TRUE(s.SaveConfig(claims));
  EXPECT_TRUE(loadConfig(path_)->HistoryDone);
  EXPECT_TRUE(s.GetConfig()->HistoryDone);

  // An invalid save writes, deletes and broadcasts nothing.
  const std::string before = platform::ReadFile(path_).value();
  rec_->Clear();
  FileConfig bad = WithCustom({Custom("Bad id")});
  auto refused = s.SaveConfig(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(неверный id достижения "Bad id")");
  EXPECT_EQ(platform::ReadFile(path_).value(), before);
  EXPECT_EQ(GrantIDs("@ann"), (std::vector<std::string>{"chat-100", "mine"}));
  EXPECT_TRUE(rec_->events.empty());
}

TEST_F(AchievementsService, InvalidFirstSaveCreatesNoFile) {
  Service& s = Make();
  FileConfig c = DefaultConfig();
  c.Look.Title = std::string(61, 'x');
  ASSERT_FALSE(s.SaveConfig(c));
  EXPECT_FALSE(platform::Exists(dir_ / "config").value());
  EXPECT_EQ(s.GetConfig().value(), DefaultConfig());
}

TEST_F(AchievementsService, WhoCountsForNothing) {
  for (const char* channel : {"#StreamerX", "streamerx", "  #STREAMERX "}) {
    SCOPED_TRACE(channel);
    std::vector<std::string> extra = {"Bot_Of_Mine"};
    Sources src;
    src.Channel = [channel] { return std::string(channel); };
    src.Ignored = [&extra] { return extra; };
    Service& s = Make(src);
    FileConfig c = DefaultConfig();
    c.IgnoredUsers = "Hater; @Troll";
    ASSERT_TRUE(s.SaveConfig(c));
    EXPECT_EQ(s.channelKey(), "streamerx");
    struct Case {
      const char* login;
      const char* display;
      bool broadcaster;
      bool skip;
    } cases[] = {
        {"ann", "Ann", false, false},
        {"ann", "Ann", true, true},
        {"streamerx", "StreamerX", false, true},
        {"STREAMERX", "", false, true},
        {"", "StreamerX", false, true},
        {"fan", "StreamerX", false, true},  // the display name alone matches the channel
        {"nightbot", "Nightbot", false, true},
        {" NightBot ", "", false, true},
        {"", "nightbot", false, true},
        {"hater", "Hater", false, true},
        {"someone", "troll", false, true},
        {"bot_of_mine", "", false, true},
        {"streamer", "Streamer", false, false},
        {"", "", false, false},
    };
    for (const auto& k : cases)
      EXPECT_EQ(s.skipChatter(k.login, k.display, k.broadcaster), k.skip) << k.login << " / " << k.display;
  }
  Service& none = Make();
  EXPECT_EQ(none.channelKey(), "");
  EXPECT_FALSE(none.skipChatter("ann", "Ann", false));
}

TEST_F(AchievementsService, IgnoredLoginsTakeEffectAfterSaveAtOnceAndFromTheSourceWithin5s) {
  std::mutex m;
  std::vector<std::string> extra;
  Sources src;
  src.Ignored = [&] {
    std::lock_guard lock(m);
    return extra;
  };
  Service& s = Make(src);
  EXPECT_FALSE(s.skipChatter("carol", "Carol", false));
  EXPECT_FALSE(s.skipChatter("dave", "Dave", false));

  FileConfig c = DefaultConfig();
  c.IgnoredUsers = "CAROL";
  ASSERT_TRUE(s.SaveConfig(c));
  EXPECT_TRUE(s.skipChatter("carol", "Carol", false)) << "the first message after the save";

  {
    std::lock_guard lock(m);
    extra = {"@Dave"};
  }
  EXPECT_FALSE(s.skipChatter("dave", "Dave", false)) << "cached for 5 s";
  Advance(4999ms);
  EXPECT_FALSE(s.skipChatter("dave", "Dave", false));
  Advance(1ms);
  EXPECT_TRUE(s.skipChatter("dave", "Dave", false));
  EXPECT_TRUE(s.skipChatter("carol", "Carol", false));
}

TEST_F(AchievementsService, OpenStreamIsReadAtMostEvery15s) {
  auto stats = std::make_shared<FakeStats>();
  stats->id = 7;
  stats->open = true;
  Service& s = Make({.Stats = stats});
  EXPECT_EQ(s.currentStream(), (std::pair<int64_t, bool>{7, true}));
  Advance(14999ms);
  stats->open = false;
  EXPECT_EQ(s.currentStream(), (std::pair<int64_t, bool>{7, true}));
  EXPECT_EQ(stats->calls, 1);
  Advance(1ms);
  EXPECT_EQ(s.currentStream(), (std::pair<int64_t, bool>{0, false}));
  EXPECT_EQ(stats->calls, 2);

  Service& without = Make();
  EXPECT_EQ(without.currentStream(), (std::pair<int64_t, bool>{0, false}));
}

TEST_F(AchievementsService, TheLaterDueTimeWins) {
  Service& s = Make();
  const Time t0 = Now();
  s.markDirty("a", 2000ms);
  s.markDirty("a", 0ms);
  s.markDirty("b", 0ms);
  s.markDirty("b", 2000ms);
  s.markDirty("", 0ms);
  Advance(500ms);
  s.markDirty("c", 0ms);
  EXPECT_EQ(s.due(), (std::map<std::string, Time>{{"a", t0 + 2s}, {"b", t0 + 2s}, {"c", t0 + 500ms}}));
}

TEST_F(AchievementsService, CreditsPlayedCountsWhileStopped) {
  Service& s = Make();
  s.CreditsPlayed();
  EXPECT_EQ(db_->AchCounters("#streamer").value(), (std::map<std::string, double>{{"s_credits", 1}}));
  s.CreditsPlayed();
  EXPECT_EQ(db_->AchCounters("#streamer")->at("s_credits"), 2);
  EXPECT_TRUE(s.due().contains("#streamer"));
  EXPECT_FALSE(s.isRunning());

  // Without a database the hooks do nothing.
  Service& none = Make({}, {}, true);
  none.CreditsPlayed();
  none.SettleStream();
  EXPECT_TRUE(none.due().empty());
  EXPECT_EQ(db_->AchCounters("#streamer")->at("s_credits"), 2);
}

// Every save while the plugin runs asks for a pass over every viewer, and
// the screen saves after each pause in typing: a burst of saves runs one
// pass and at most one more, never one per save.
TEST_F(AchievementsService, ABurstOfSavesRunsAtMostTwoSilentPasses) {
  HistoryCounted();
  std::mutex m;
  std::condition_variable cv;
  int passes = 0;
  bool release = false;
  Options opts;
  opts.silentPass = [&] {
    std::unique_lock lock(m);
    ++passes;
    cv.notify_all();
    if (passes == 1) cv.wait(lock, [&] { return release; });
  };
  Service& s = Make({}, opts);
  ASSERT_TRUE(db_->TouchAchViewer("42", "ann", "Ann", Now(), maxMetrics));

  // Stopped: a save asks for nothing.
  ASSERT_TRUE(s.SaveConfig(DefaultConfig()));
  s.waitSilentGrant();
  EXPECT_EQ(passes, 0);

  ASSERT_TRUE(s.Start());
  FileConfig c = DefaultConfig();
  for (int i = 0; i < 10; ++i) {
    c.Achievements[0].Threshold = 100 + i;
    ASSERT_TRUE(s.SaveConfig(c));
    Advance(100ms);
    if (i == 0) {
      // The first pass is under way (and held) before the others come.
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return passes == 1; });
    }
  }
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  s.waitSilentGrant();
  std::lock_guard lock(m);
  EXPECT_EQ(passes, 2);
  EXPECT_TRUE(rec_->Of("achievement:granted").empty()) << "nothing was reached";
}

}  // namespace
}  // namespace qelm::achievements
