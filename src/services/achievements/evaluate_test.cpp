// Evaluation over a real app.db: what is granted and when, the popups,
// the reward, the one chat line; the loop's flush, gacha poll, stream
// records and goal.
#include "services/achievements/evaluate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "services/achievements/service_test_support.h"

namespace qelm::achievements {
namespace {

using namespace std::chrono_literals;

// A chat bus that keeps what is sent.
using SentLines = qelm::testing::FakePluginBus;

// Every service created after `SetUp` sends its chat through `lines_`, and the DB clock follows
// the fixture's `Now`, so `Advance` moves grant times and due times together.
class AchievementsEvaluation : public test::ServiceBench {
 protected:
  void SetUp() override {
    ServiceBench::SetUp();
    db_->SetClock([this] { return Now(); });
    chatBus_ = lines_;
  }
  // A service whose settings are the built-ins with these in front.
  Service& With(std::vector<Achievement> custom, Sources src = {}, bool announce = true) {
    Service& s = Make(std::move(src));
    FileConfig c = DefaultConfig();
    c.Achievements.insert(c.Achievements.begin(), custom.begin(), custom.end());
    c.Chat.Announce = announce;
    EXPECT_TRUE(s.SaveConfig(c));
    rec_->Clear();
    return s;
  }
  // An enabled gold achievement with a one-line name and description derived from its ID.
  static Achievement On(std::string id, std::string metric, double threshold, std::string icon = "🎯") {
    return {.ID = id, .Name = "Ачивка " + id, .Description = "Про " + id, .Icon = std::move(icon),
            .Metric = std::move(metric), .Threshold = threshold, .Tier = "gold", .Enabled = true};
  }
  // Each call builds a fresh context, so rarity counts are reloaded every time. On an error the
  // expectation fails and the call returns -1.
  int64_t Evaluate(const std::string& subject, bool history = false) {
    EvalContext ec = svc_->newEvalContext();
    auto n = svc_->evaluate(ec, subject, history);
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(-1);
  }
  std::vector<std::string> Shown() {
    std::vector<std::string> out;
    for (const auto& p : rec_->Of("achievement:show")) out.push_back(p["achievementId"]);
    return out;
  }
  // Returns the subject the store assigns to the viewer. Tests then use that subject for counters
  // and grants.
  std::string Viewer(const std::string& userID, const std::string& name) {
    return db_->TouchAchViewer(userID, "", name, Now(), maxMetrics).value();
  }

  std::shared_ptr<SentLines> lines_ = std::make_shared<SentLines>();
};

// All built-ins are turned off, so only the listed achievements can be granted.
TEST_F(AchievementsEvaluation, GrantsAtTheThresholdWithPopupsInOrderAndOneChatLine) {
  // Only these achievements count: every built-in is off.
  FileConfig c = DefaultConfig();
  for (auto& a : c.Achievements) a.Enabled = false;
  Achievement meta = On("meta-3", "achievements", 3);
  Achievement off = On("off", "messages", 1);
  off.Enabled = false;
  c.Achievements.insert(c.Achievements.begin(),
                        {meta, On("m-5", "messages", 5), On("m-6", "messages", 6), On("bits", "bits", 10, "img:icon-7.png"), off});
  c.Chat.Announce = true;
  Service& s = Make({.Channel = [] { return std::string("#Chan"); }});
  ASSERT_TRUE(s.SaveConfig(c));
  rec_->Clear();
  const std::string ann = Viewer("42", "Ann");
  ASSERT_TRUE(db_->AddAchCounter(ann, "messages", 5));
  ASSERT_TRUE(db_->AddAchCounter(ann, "bits", 10));
  // "off" is stored already held, as a history grant, so the disabled achievement still adds to
  // the meta count.
  ASSERT_TRUE(db_->GrantAch({ann, "off", "Ann", Now(), 0, true}));

  // 5 reaches "m-5", not "m-6"; with "bits" and the disabled "off" that
  // already counts, the viewer holds three others: "meta-3" too.
  EXPECT_EQ(Evaluate(ann), 3);
  // Popups follow config order within a pass. meta-3 comes last because the second pass runs after
  // the first, even though it is listed first.
  EXPECT_EQ(Shown(), (std::vector<std::string>{"m-5", "bits", "meta-3"}));
  auto popups = rec_->Of("achievement:show");
  EXPECT_EQ(popups[1]["icon"], "");
  EXPECT_EQ(popups[1]["iconUrl"], "/overlay/achievements/asset/icon-7.png");
  EXPECT_EQ(popups[0]["user"], "Ann");
  EXPECT_EQ(popups[0]["rarity"], 100) << "the one known viewer holds it";
  EXPECT_EQ(rec_->Of("achievement:granted"), (std::vector<json>{json{{"subject", "42"}, {"count", 3}}}));
  ASSERT_EQ(lines_->sent.size(), 1u);
  EXPECT_EQ(lines_->sent[0].Text,
            "Ann получает достижение «Ачивка m-5», «Ачивка bits», «Ачивка meta-3» 🎯 🎯");
  EXPECT_EQ(lines_->sent[0].ReplyToID, "");
  auto stored = db_->AchGrants(ann).value();
  // Four stored grants: the three new ones and "off". All are notified, including the history
  // grant.
  EXPECT_EQ(stored.size(), 4u);
  for (const auto& g : stored) EXPECT_TRUE(g.Notified) << g.AchievementID;

  // Nothing new: nothing said again.
  rec_->Clear();
  // The held set stops a second grant, and with nothing granted, no event or chat line is sent.
  EXPECT_EQ(Evaluate(ann), 0);
  EXPECT_TRUE(rec_->events.empty());
  EXPECT_EQ(lines_->sent.size(), 1u);
}

// A built-in that is reached by 100 messages is granted silently with stream -1, even though
// stream 9 is open.
TEST_F(AchievementsEvaluation, HistoryGrantsAreSilentAndStoredAsHistory) {
  auto stats = std::make_shared<test::FakeStats>();
  stats->id = 9;
  stats->open = true;
  Service& s = With({}, {.Stats = stats});
  const std::string ann = Viewer("42", "Ann");
  ASSERT_TRUE(db_->AddAchCounter(ann, "messages", 100));
  EXPECT_EQ(Evaluate(ann, true), 1);
  EXPECT_TRUE(rec_->events.empty());
  EXPECT_TRUE(lines_->sent.empty());
  auto grants = db_->AchGrants(ann).value();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].AchievementID, "chat-100");
  EXPECT_EQ(grants[0].StreamID, -1);
  EXPECT_TRUE(grants[0].Notified);
  // A live grant carries the open stream.
  ASSERT_TRUE(db_->AddAchCounter(ann, "messages", 900));
  // Reaching the next built-in at 1000 messages in all is a live grant, and it is stored with the
  // open stream's ID, 9.
  EXPECT_EQ(Evaluate(ann), 1);
  EXPECT_EQ(db_->AchGrants(ann).value()[0].StreamID, 9);
  (void)s;
}

// The spin source fails, yet the grant, the popup and the count stand. The failure text becomes
// `LastError` and is also broadcast as a status event straight away.
TEST_F(AchievementsEvaluation, ARewardForAViewerNotInChatStillGrants) {
  Achievement a = On("gifted", "messages", 1);
  a.Reward = {3, "pack"};
  std::vector<std::tuple<std::string, std::string, int64_t>> asked;
  Sources src;
  src.GrantSpins = [&](const std::string& user, const std::string& collection, int64_t n) -> qelm::Status {
    asked.emplace_back(user, collection, n);
    return Fail("пользователь не в чате");
  };
  Service& s = With({a}, src);
  const std::string ann = Viewer("42", "Ann");
  ASSERT_TRUE(db_->AddAchCounter(ann, "messages", 1));
  EXPECT_EQ(Evaluate(ann), 1);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"gifted"}));
  EXPECT_EQ(asked, (std::vector<std::tuple<std::string, std::string, int64_t>>{{"42", "pack", 3}}));
  const std::string want = "награда за «Ачивка gifted» для Ann: пользователь не в чате";
  EXPECT_EQ(s.Status().LastError, want);
  // The error reaches the screen at once, not at the next status read.
  EXPECT_EQ(rec_->Of("service:status"), std::vector<json>{test::StatusJSON(false, want)});
  // A viewer known only by name gets no pulls.
  const std::string bob = Viewer("", "Bob");
  ASSERT_TRUE(db_->AddAchCounter(bob, "messages", 1));
  EXPECT_EQ(Evaluate(bob), 1);
  EXPECT_EQ(asked.size(), 1u);
}

// Run once without a channel and once with " #Chan ", which is trimmed and loses its "#". The
// popup name falls back to "Стример" when there is no channel.
TEST_F(AchievementsEvaluation, TheStreamersValuesAndName) {
  for (const char* channel : {"", " #Chan "}) {
    SCOPED_TRACE(channel);
    Sources src;
    std::string ch = channel;
    if (!ch.empty()) src.Channel = [ch] { return ch; };
    Service& s = With({On("s-fol", "s_followers", 1)}, src);
    ASSERT_TRUE(db_->AddAchCounter("#streamer", "s_followers", 1));
    EvalContext ec = s.newEvalContext();
    auto [v, viewer] = s.values(ec, "#streamer");
    EXPECT_EQ(viewer.Name, ch.empty() ? "" : "Chan");
    // The streamer-only facts are present as 0 even when no streams or donations are stored.
    EXPECT_EQ(v["s_streams"], 0);
    EXPECT_EQ(v["s_donations"], 0);
    EXPECT_EQ(Evaluate("#streamer"), 1);
    auto popups = rec_->Of("achievement:show");
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0]["user"], ch.empty() ? "Стример" : "Chan");
    EXPECT_EQ(popups[0]["streamer"], true);
    EXPECT_EQ(popups[0]["rarity"], 0);
    // Removing the grant and resetting the counter lets the next iteration grant "s-fol" again.
    ASSERT_TRUE(db_->DeleteAchGrantsOf("s-fol"));
    ASSERT_TRUE(db_->SetAchCounter("#streamer", "s_followers", 0));
  }
}

// The cases cover a value containing braces, which is not re-expanded; an empty value, whose
// surrounding blanks collapse; an unknown key, which is kept; and an unclosed brace, which is
// copied.
TEST(AchievementTemplates, FillTemplate) {
  const std::map<std::string, std::string> v = {{"user", "Ann"}, {"name", "{user}"}, {"empty", ""}};
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"{user} получает «{name}»", "Ann получает «{user}»"},
      {"{user} {empty} тут", "Ann тут"},
      {"конец {empty}", "конец"},
      {"{unknown} и {user}", "{unknown} и Ann"},
      {"  много\t\nпробелов ", "много пробелов"},
      {"{user", "{user"},
  };
  for (const auto& c : cases) EXPECT_EQ(fillTemplate(c.tmpl, v), c.want) << c.tmpl;
}

// The cases cover duplicate keys kept once, a "#" subject dropped, and one "@" removed from the
// subject.
TEST(AchievementTemplates, DonorKeys) {
  struct Case {
    storage::AchViewer v;
    std::vector<std::string> want;
  } cases[] = {
      {{"42", "42", "ann", "Ann"}, {"ann", "42"}},
      {{"@иван грозный", "", "", "Иван  Грозный"}, {"иван грозный"}},
      {{"#streamer", "", "", "Chan"}, {"chan"}},
      {{"43", "43", "bob", "Robert"}, {"bob", "robert", "43"}},
  };
  for (const auto& c : cases) EXPECT_EQ(donorKeys(c.v), c.want) << c.v.Subject;
}

// Each loop tick waits in `tickWait` until `allowed` catches up with `ticks`, so the test advances
// the loop exactly one tick at a time.
TEST_F(AchievementsEvaluation, TheLoopEvaluatesDueSubjectsAtTheNextFastTick) {
  std::mutex m;
  std::condition_variable cv;
  int ticks = 0, allowed = 0;
  Options opts;
  opts.tickWait = [&](const Context& ctx, std::chrono::milliseconds) {
    std::unique_lock lock(m);
    ++ticks;
    cv.notify_all();
    cv.wait(lock, [&] { return allowed >= ticks || ctx.Done(); });
    // Returning false after a cancel ends the loop, so `Stop` can finish.
    return !ctx.Done();
  };
  svc_ = Service::New(core::SinkOf(hub_), chatBus_, path_, dir_ / "assets", {.DB = db_}, opts);
  svc_->SetClock([this] { return Now(); });
  ASSERT_TRUE(svc_->Start());
  // Releases one tick and returns only after the loop is waiting again, so the tick's work is
  // complete when it returns.
  auto step = [&] {
    std::unique_lock lock(m);
    ++allowed;
    cv.notify_all();
    // Back in the wait: the step before it has finished.
    cv.wait(lock, [&] { return ticks > allowed; });
  };
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ticks == 1; });
  }
  const std::string ann = Viewer("42", "Ann");
  ASSERT_TRUE(db_->AddAchCounter(ann, "messages", 100));
  // The subject becomes due 2000 ms after the fixture clock's current time, so the first step
  // finds it not yet due.
  svc_->markDirty(ann, 2000ms);
  step();
  EXPECT_TRUE(rec_->Of("achievement:show").empty()) << "due only in 2 s";
  Advance(2s);
  step();
  EXPECT_EQ(Shown(), (std::vector<std::string>{"chat-100"}));
  {
    std::lock_guard lock(m);
    // Lets every later tick through, so the loop can reach the cancel while `Stop` runs.
    allowed = 1 << 20;
  }
  cv.notify_all();
  ASSERT_TRUE(svc_->Stop());
}

// With 1200 pulls stored, each poll registers at most 500 new viewers: 500, 1000, 1200, and then
// nothing new. The streamer is left due for evaluation.
TEST_F(AchievementsEvaluation, GachaPullsAreFed500AtATime) {
  Service& s = Make();
  for (int i = 0; i < 1200; ++i)
    ASSERT_TRUE(db_->InsertGachaHistory(std::to_string(1000 + i), "u" + std::to_string(i), "pack", "a", "A", "common"));
  for (size_t want : {500u, 1000u, 1200u, 1200u}) {
    s.pollGacha();
    EXPECT_EQ(db_->AchViewerCount().value(), static_cast<int64_t>(want));
  }
  EXPECT_TRUE(s.due().contains("#streamer"));
}

// Ann and Bob tie with two messages each, and each gets one "top" mark. The unsettled call marks
// nothing, and the repeated settled call adds nothing. The streamer counts of 3 chatters and 5
// messages leave out the channel's own messages and Nightbot's.
TEST_F(AchievementsEvaluation, TiedLeadersGetTopOncePerStream) {
  Service& s = Make({.Channel = [] { return std::string("chan"); }});
  auto row = db_->StartStream(Now(), "test", "").value();
  for (const char* who : {"Ann", "Bob", "Ann", "Bob", "Cid", "Chan", "Nightbot", "Chan", "Chan"})
    ASSERT_TRUE(db_->InsertChatMessage("", who, "", "hi", "", ""));
  Advance(1min);
  ASSERT_TRUE(db_->EndStream(row.ID, Now()));
  row = db_->Stream(row.ID).value();
  s.streamRecords(false, row);
  EXPECT_FALSE(db_->HasAchMark(row.ID, "top").value()) << "not settled yet";
  s.streamRecords(true, row);
  s.streamRecords(true, row);
  EXPECT_EQ(db_->AchMarkCounts("@ann").value(), (std::map<std::string, int64_t>{{"top", 1}}));
  EXPECT_EQ(db_->AchMarkCounts("@bob").value(), (std::map<std::string, int64_t>{{"top", 1}}));
  EXPECT_TRUE(db_->AchMarkCounts("@cid").value().empty());
  EXPECT_FALSE(db_->FindAchViewer("chan").value()) << "the channel's account is no chatter";
  auto streamer = db_->AchCounters("#streamer").value();
  EXPECT_EQ(streamer["s_chatters"], 3);
  EXPECT_EQ(streamer["s_messages"], 5);
}

// A goal is counted when the current value reaches its target. It counts again only after the
// value has dropped below the target, as with 900 and then 1000. A new target of 2000 counts at
// 2000. A target of 0, or a read that is not ok, never counts.
TEST_F(AchievementsEvaluation, AGoalCountsOncePerTargetReached) {
  GoalProgress goal{0, 1000, true};
  Service& s = Make({.Goal = [&] { return goal; }});
  auto goals = [&] {
    auto c = db_->AchCounters("#streamer").value();
    return c.contains("s_goals") ? c["s_goals"] : 0;
  };
  struct Step {
    double current, target;
    bool ok;
    double want;
  } steps[] = {{500, 1000, true, 0},  {1000, 1000, true, 1}, {1500, 1000, true, 1}, {900, 1000, true, 1},
               {1000, 1000, true, 2}, {1000, 2000, true, 2}, {2000, 2000, true, 3}, {5000, 0, true, 3},
               {5000, 4000, false, 3}};
  for (const auto& st : steps) {
    goal = {st.current, st.target, st.ok};
    s.checkGoal();
    EXPECT_EQ(goals(), st.want) << st.current << "/" << st.target;
  }
}

}  // namespace
}  // namespace qelm::achievements

namespace qelm::achievements {
namespace {

// A quick stop and start must never leave two loops: Stop returns only
// once the loop of its run has ended. The loop is held inside its step
// after the cancel until the test lets it go; a Stop that returns while it
// is held has not waited for the loop. A Stop that does wait cannot return
// before the release, so the test releases it once Stop has had a second
// to return on its own: the correct Stop is never judged by that second,
// only a Stop that did return gets caught.
TEST_F(AchievementsEvaluation, StopEndsTheLoopBeforeItReturns) {
  std::mutex m;
  std::condition_variable cv;
  int inLoop = 0;
  bool release = false;
  Options opts;
  opts.tickWait = [&](const Context& ctx, std::chrono::milliseconds) {
    {
      std::lock_guard lock(m);
      ++inLoop;
    }
    cv.notify_all();
    // Returns when the cancel arrives. The loop then stays in this step, as a running flush would.
    ctx.SleepFor(std::chrono::hours(1));
    // The step after a cancel, as a flush can still be running.
    std::unique_lock lock(m);
    // Holds the loop inside its step until the test releases it.
    cv.wait(lock, [&] { return release; });
    --inLoop;
    cv.notify_all();
    // Returning false ends the loop, and `inLoop` drops back to 0 before that.
    return false;
  };
  svc_ = Service::New(core::SinkOf(hub_), chatBus_, path_, dir_ / "assets", {.DB = db_}, opts);
  // Three rounds of start and stop check that a restarted service still waits for the loop of its
  // own run.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    {
      std::lock_guard lock(m);
      release = false;
    }
    ASSERT_TRUE(svc_->Start());
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return inLoop == 1; });
    }
    std::promise<void> stopped;
    auto done = stopped.get_future();
    std::thread stopper([&] {
      EXPECT_TRUE(svc_->Stop());
      stopped.set_value();
    });
    // Up to one second for `Stop` to return while the loop is still held. A correct `Stop` times
    // out here.
    const bool returnedWhileHeld = done.wait_for(1s) == std::future_status::ready;
    EXPECT_FALSE(returnedWhileHeld) << "Stop returned while the loop was still in its step";
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    stopper.join();
    std::lock_guard lock(m);
    // `Stop` has returned, so the loop has left its step.
    EXPECT_EQ(inLoop, 0);
  }
}

}  // namespace
}  // namespace qelm::achievements
