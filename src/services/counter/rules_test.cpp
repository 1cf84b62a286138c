// Counter rules: which occurrences a rule takes, the carried-over units
// and where they are kept, one change per counter and occurrence, gift
// bundles counted once, sums that saturate, units a failed change gives
// back. Donations come from the real intake through a runner of its own
// that delivers what the test hands it, on the runner's thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>

#include "config/app_config.h"
#include "donations/service.h"
#include "services/counter/test_support.h"

namespace qelm::counter {
namespace {

using namespace std::chrono_literals;

// Pure helpers are tested first (keyword lists, reason labels, the checks of matches), then a
// started counters service that receives donations and chat events. The fixture's Run writes
// settings with the default counter "deaths" and a subathon timer "t", wires a donations intake to
// runner_, and starts the service. Deliver returns only after the intake has emitted a donation,
// so tests read values right after each Donate. TearDown stops the intake before the bench's own
// teardown.
TEST(CounterRuleWords, KeywordsAreFoundAnywhereIgnoringCaseAndYo) {
  struct Case {
    std::string text, list;
    bool want;
  } cases[] = {
      {"СМЕРТЬ!!!", "смерть, death", true},
      {"Death again", "смерть, death", true},
      {"смертью", "смерть, death", true},
      {"Елка", "ёлка", true},
      {"ЁЛКА", "елка", true},
      {"жизнь", "смерть, death", false},
      {"что угодно", " , ,, ", false},
      {"что угодно", "", false},
  };
  // Matching is by substring, so "смертью" holds "смерть", and "ё" and "е" match each other both
  // ways. A list of only commas and blanks has no non-empty word, so, like the empty list, it
  // matches nothing.
  for (const auto& c : cases) EXPECT_EQ(containsAny(c.text, c.list), c.want) << c.text << " / " << c.list;
  // Whitespace at both ends goes, tab included; capitals become lower case and "ё" becomes "е".
  EXPECT_EQ(normalizeWord("  ЁжИк\t"), "ежик");
}

TEST(CounterRuleWords, EverySourceHasItsReason) {
  const std::pair<std::string_view, std::string_view> want[] = {
      {"donation", "донат"},     {"subscribe", "подписка"},         {"resub", "продление подписки"},
      {"subgift", "подарочные сабы"}, {"cheer", "биты"},        {"redemption", "награда за баллы"},
      {"raid", "рейд"},          {"follow", "фоллоу"},
  };
  // These labels are the Reason that log entries carry, as the service tests below check for
  // "донат", "рейд" and "подарочные сабы".
  for (const auto& [source, label] : want) EXPECT_EQ(sourceLabel(source), label) << source;
}

TEST(CounterRuleMatch, TheChecksInTheirOrder) {
  // Each case starts from a rule that takes any non-test donation in "each" mode and edits one
  // field, so a failing case points at a single check.
  auto rule = [](auto edit) {
    Rule r{.ID = "r", .Enabled = true, .Source = "donation", .Mode = "each", .Delta = 1};
    edit(r);
    return r;
  };
  struct Case {
    std::string what;
    Rule r;
    std::string source, message;
    bool test;
    double amount;
    bool want;
  } cases[] = {
      {"plain", rule([](Rule&) {}), "donation", "", false, 10, true},
      {"disabled", rule([](Rule& r) { r.Enabled = false; }), "donation", "", false, 10, false},
      {"other source", rule([](Rule&) {}), "cheer", "", false, 10, false},
      {"a test without tests", rule([](Rule&) {}), "donation", "", true, 10, false},
      {"a test with tests", rule([](Rule& r) { r.Tests = true; }), "donation", "", true, 10, true},
      {"at the minimum", rule([](Rule& r) { r.MinAmount = 100; }), "donation", "", false, 100, true},
      {"below it", rule([](Rule& r) { r.MinAmount = 100; }), "donation", "", false, 99.99, false},
      {"at the maximum", rule([](Rule& r) { r.MaxAmount = 500; }), "donation", "", false, 500, true},
      {"above it", rule([](Rule& r) { r.MaxAmount = 500; }), "donation", "", false, 500.01, false},
      {"keyword found", rule([](Rule& r) { r.Keyword = "смерть"; }), "donation", "+1 СМЕРТЬ", false, 1, true},
      {"keyword missing", rule([](Rule& r) { r.Keyword = "смерть"; }), "donation", "привет", false, 1, false},
      {"a redemption ignores the keyword",
       rule([](Rule& r) { r.Source = "redemption", r.Keyword = "нет"; }), "redemption", "Гидратация", false, 1, true},
      {"reward in the title", rule([](Rule& r) { r.Source = "redemption", r.Reward = "смерт"; }), "redemption",
       "+5 Смертей", false, 1, true},
      {"reward not in it", rule([](Rule& r) { r.Source = "redemption", r.Reward = "смерт"; }), "redemption",
       "Смерч", false, 1, false},
  };
  // Both amount bounds are inclusive: 100 passes a minimum of 100 and 99.99 fails; 500 passes a
  // maximum of 500 and 500.01 fails. For a redemption the Keyword is ignored, and Reward is looked
  // for in the title regardless of case: "смерт" is in "+5 Смертей" but not in "Смерч".
  for (const auto& c : cases) EXPECT_EQ(matches(c.r, c.source, c.message, c.test, c.amount), c.want) << c.what;
}

// A donation runner the test feeds: run hands each pushed donation to the
// intake on its own thread, and Deliver returns once it was handed out.
class FeedRunner : public donations::Connector {
 public:
  std::string key() const override { return "dp:feed"; }
  // Reports "connected", then hands out queued donations in arrival order until WaitFor returns
  // false. A push wakes it through cv_, so the one-hour wait only bounds each sleep.
  void run(const Context& ctx, const donations::RunEnv& env) override {
    env.status("connected");
    std::unique_lock lock(mu_);
    while (ctx.WaitFor(cv_, lock, 1h, [&] { return !queue_.empty(); })) {
      donations::Donation d = queue_.front();
      queue_.pop_front();
      // mu_ is released during emit, so a Deliver on another thread can queue meanwhile instead of
      // waiting on the intake's handlers.
      lock.unlock();
      env.emit(d);
      lock.lock();
      ++done_;
      cv_.notify_all();
    }
  }
  void Deliver(donations::Donation d) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(d));
    // A donation is out once itself and every donation queued before it are out. With done_ at 3
    // and one earlier donation still queued, the queue holds 2 and want is 5.
    const int64_t want = done_ + static_cast<int64_t>(queue_.size());
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ >= want; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<donations::Donation> queue_;
  int64_t done_ = 0;
};

class CounterRules : public test::Bench {
 protected:
  void TearDown() override {
    // The intake goes first, so its runner's thread emits nothing more while the bench tears the
    // service down.
    if (intake_) intake_->Stop();
    Bench::TearDown();
  }
  // The default counter "deaths" with these rules, and a subathon timer
  // "t" with timerRules.
  Service& Run(std::vector<Rule> rules, std::vector<Rule> timerRules = {}) {
    FileConfig cfg = DefaultConfig();
    cfg.Counters[0].Rules = std::move(rules);
    // The timer starts as a copy of the first counter and keeps its other settings; only its
    // identity, kind, timer fields and rules are replaced.
    Counter t = cfg.Counters[0];
    t.ID = "t";
    t.Name = "Сабатон";
    t.Command = "сабатон";
    t.Kind = "timer";
    t.Timer.Mode = "subathon";
    t.Timer.StartSec = 3600;
    t.Rules = std::move(timerRules);
    cfg.Counters.push_back(t);
    WriteSettings(cfg);
    intake_ = donations::Service::New([](std::string_view, const json&) {}, "");
    // Every request for the "donatepay" connector gets the same runner_, so Deliver reaches
    // whichever run the intake started.
    intake_->SetConnector("donatepay", [this](const std::string&) { return runner_; });
    config::DonationsConfig dc;
    dc.DonatePay.Enabled = true;
    dc.DonatePay.Token = "feed";
    intake_->Apply(dc);
    auto& svc = Make();
    // This comes before Start, which subscribes to the source the service holds at that moment.
    svc.SetDonations(intake_);
    EXPECT_TRUE(svc.Start());
    return svc;
  }
  void Donate(double rub, std::string message = "", std::string user = "Зритель") {
    donations::Donation d;
    d.ID = "d" + std::to_string(++donations_);
    d.User = std::move(user);
    d.Message = std::move(message);
    d.Amount = rub;
    d.Currency = "RUB";
    // Blocks until the intake has emitted the donation, so the caller can read values straight
    // away.
    runner_->Deliver(d);
  }
  static Rule Per(std::string id, double per, int64_t delta, std::string source = "donation") {
    return Rule{.ID = std::move(id), .Enabled = true, .Source = std::move(source), .Mode = "per", .Per = per,
                .Delta = delta};
  }
  static Rule Each(std::string id, int64_t delta, std::string source = "donation") {
    return Rule{.ID = std::move(id), .Enabled = true, .Source = std::move(source), .Mode = "each", .Delta = delta};
  }
  chat::OverlayEvent Ev(std::string kind, int64_t amount = 0) {
    chat::OverlayEvent e;
    e.Kind = std::move(kind);
    e.User = "Санта";
    e.Amount = amount;
    return e;
  }
  int64_t Deaths() { return svc_->Value("deaths"); }
  int64_t TimerSec() { return svc_->Value("t"); }
  json Remainder(const std::string& key) { return ValuesFile()["remainders"][key]; }

  std::shared_ptr<FeedRunner> runner_ = std::make_shared<FeedRunner>();
  std::shared_ptr<donations::Service> intake_;
  int donations_ = 0;
};

TEST_F(CounterRules, UnitsCarryOverAndTheRestIsInTheFileAtOnce) {
  auto& svc = Run({Per("r", 100, 1)});
  // 250 at one unit per 100 gives two firings, with 50 carried over.
  Donate(250);
  EXPECT_EQ(Deaths(), 2);
  EXPECT_EQ(Remainder("deaths:r"), 50);
  auto log = svc.Log("deaths", 10);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Reason, "донат");
  EXPECT_EQ(log[0].By, "Зритель");
  // The 50 carried plus 50 new make 100: one firing, nothing left.
  Donate(50);
  EXPECT_EQ(Deaths(), 3);
  EXPECT_EQ(Remainder("deaths:r"), 0);

  // Two halves act like one whole: the first changes nothing yet is kept
  // in the file, so an exit in between loses it not.
  Donate(50);
  EXPECT_EQ(Deaths(), 3);
  EXPECT_EQ(Remainder("deaths:r"), 50);
  ASSERT_TRUE(svc.Stop());
  auto& restarted = Make();
  restarted.SetDonations(intake_);
  ASSERT_TRUE(restarted.Start());
  // The 50 read back from disk by the new service plus 50 new make one more firing.
  Donate(50);
  EXPECT_EQ(Deaths(), 4);
}

TEST_F(CounterRules, OneChangePerCounterAndOccurrence) {
  // A disabled rule never matches; "per" 0 (which only a hand-edited file
  // holds) never fires.
  Rule off = Each("off", 100);
  off.Enabled = false;
  // On a donation of 10, a gives 1 and b gives 2; c never fires and off is disabled. The 3 land as
  // one change, so there is one log entry and one update event.
  auto& svc = Run({Each("a", 1), Each("b", 2), Per("c", 0, 5), off});
  Donate(10);
  EXPECT_EQ(Deaths(), 3);
  EXPECT_EQ(svc.Log("deaths", 10).size(), 1u);
  EXPECT_EQ(rec_->Of("counter:update").size(), 1u);

  FileConfig cfg = svc.config().value();
  // +1 and -1 cancel. A sum of 0 makes no change, so no log entry appears.
  cfg.Counters[0].Rules = {Each("up", 1), Each("down", -1)};
  ASSERT_TRUE(svc.SaveConfig(cfg));
  Donate(10);
  EXPECT_EQ(Deaths(), 3);
  EXPECT_EQ(svc.Log("deaths", 10).size(), 1u);
}

TEST_F(CounterRules, DonationsInRoublesTestsAndRaids) {
  auto& svc = Run({Per("rub", 100, 1), Rule{.ID = "test", .Enabled = true, .Source = "donation", .Mode = "each",
                                           .Delta = 10, .Tests = true},
                   Per("raid", 10, 1, "raid")});
  // The rouble sum when known, the donation's own amount when not.
  runner_->Deliver(donations::Donation{.ID = "usd", .User = "A", .Amount = 2, .Currency = "USD", .AmountMain = 200});
  EXPECT_EQ(Deaths(), 2 + 10);
  // Without AmountMain the 150 count: one firing with 50 carried, plus 10 again.
  runner_->Deliver(donations::Donation{.ID = "eur", .User = "A", .Amount = 150, .Currency = "EUR"});
  EXPECT_EQ(Deaths(), 13 + 10);
  // A test donation moves only the rules with tests on.
  intake_->SendTest("Тест", 500, "");
  EXPECT_EQ(Deaths(), 33);
  EXPECT_EQ(Remainder("deaths:rub"), 50);

  auto raid = Ev("raid");
  // A raid's units are its viewers: 35 at 10 per firing give 3, with 5 carried.
  raid.Viewers = 35;
  svc.onEvent(raid);
  EXPECT_EQ(Deaths(), 36);
  EXPECT_EQ(Remainder("deaths:raid"), 5);
  EXPECT_EQ(svc.Log("deaths", 1)[0].Reason, "рейд");
}

TEST_F(CounterRules, AGiftBundleAndItsSinglesCountOnce) {
  Run({}, {Per("gift", 1, 60, "subgift")});
  const int64_t start = TimerSec();
  // As IRC tells it: the bundle with its size, then its five gifts.
  auto bundle = Ev("submysterygift", 5);
  bundle.GiftCount = 5;
  // The bundle counts its 5 gifts for 300 s, and the five singles marked InGiftBatch add nothing,
  // hence one log entry.
  svc_->onEvent(bundle);
  for (int i = 0; i < 5; ++i) {
    auto single = Ev("subgift", 1);
    single.GiftCount = 1;
    single.InGiftBatch = true;
    svc_->onEvent(single);
  }
  EXPECT_EQ(TimerSec(), start + 300);
  EXPECT_EQ(svc_->Log("t", 10).size(), 1u);
  // Told by amounts alone: the bundle, then its singles within 120 s.
  svc_->onEvent(Ev("subgift", 5));
  for (int i = 0; i < 5; ++i) {
    // Advance moves the clock one second per single, keeping all five inside the bundle's window.
    Advance(1s);
    svc_->onEvent(Ev("subgift", 1));
  }
  EXPECT_EQ(TimerSec(), start + 600);
  // A lone gift, with or without an amount, is one.
  svc_->onEvent(Ev("subgift", 0));
  // 660 is 600 plus one gift at 60 s.
  EXPECT_EQ(TimerSec(), start + 660);
  EXPECT_EQ(svc_->Log("t", 1)[0].Reason, "подарочные сабы");
}

TEST_F(CounterRules, EventsOfEveryKindAndTheirUnits) {
  Rule reward = Each("reward", 1, "redemption");
  reward.Reward = "смерт";
  Rule big = Per("bits", 100, 1, "cheer");
  big.MinAmount = 100;
  // The follow and subscription deltas are chosen to show up as separate digits of the sum.
  auto& svc = Run({reward, big, Each("follow", 1000, "follow"), Each("sub", 100000, "subscribe")});
  auto r = Ev("redemption", 500);
  r.Message = "+1 Смерть";
  svc.onEvent(r);
  r.Message = "Смерч";
  // Only the first title holds "смерт", so the total rises by 1.
  svc.onEvent(r);
  EXPECT_EQ(Deaths(), 1);
  svc.onEvent(Ev("cheer", 99));
  // 99 bits are below the minimum. A "bits" event counts as a cheer, and 250 fire twice.
  svc.onEvent(Ev("bits", 250));
  EXPECT_EQ(Deaths(), 3);
  svc.onEvent(Ev("channel.follow"));
  svc.onEvent(Ev("sub"));
  svc.onEvent(Ev("poll"));
  // 3 + 1000 for "channel.follow" + 100000 for "sub" gives 101003; "poll" matches no source.
  EXPECT_EQ(Deaths(), 101003);
}

TEST_F(CounterRules, SumsSaturateAtTheCountersBound) {
  // 9e15 roubles at 0.01 each give 9e17 firings, and times 1e9 that passes int64_t. The sum holds
  // at the end instead of wrapping, then bounds cuts it to the counter's limit.
  auto& svc = Run({Per("r", 0.01, 1'000'000'000), Each("a", 1'000'000'000), Each("b", 1'000'000'000)});
  Donate(9e15);
  EXPECT_EQ(Deaths(), kValueLimit);
  // Subtracting as far never wraps around to a rise.
  FileConfig cfg = svc.config().value();
  cfg.Counters[0].Rules = {Per("r", 0.01, -1'000'000'000)};
  cfg.Counters[0].AllowNegative = true;
  ASSERT_TRUE(svc.SaveConfig(cfg));
  Donate(9e15);
  EXPECT_EQ(Deaths(), -kValueLimit);
}

TEST_F(CounterRules, AChangeThatFailsGivesItsUnitsBack) {
  auto& svc = Run({Per("r", 100, 1)});
  Donate(250);
  ASSERT_EQ(Deaths(), 2);
  // A directory in the values file's place makes the next write fail.
  std::filesystem::remove(valuesPath_);
  std::filesystem::create_directory(valuesPath_);
  // Two more firings are taken, but the write fails: the value stays 2 and the 200 go back to the
  // remainder.
  Donate(200);
  EXPECT_EQ(Deaths(), 2);
  EXPECT_FALSE(svc.Status().LastError.empty());
  std::filesystem::remove(valuesPath_);
  // The 200 wait for the next donation: 250 in all, so 2 and 50 left.
  Donate(0.5);
  EXPECT_EQ(Deaths(), 4);
  EXPECT_EQ(Remainder("deaths:r"), 50.5);
}

TEST_F(CounterRules, TimersGainTimeAndAStreamTimerRefusesEveryRule) {
  auto& svc = Run({}, {Each("min", 60)});
  const int64_t start = TimerSec();
  Donate(10);
  EXPECT_EQ(TimerSec(), start + 60);
  EXPECT_EQ(svc.Log("t", 1)[0].Reason, "донат");

  FileConfig cfg = svc.config().value();
  // A timer in stream mode takes no rule, so the donation leaves this error in the status.
  cfg.Counters[1].Timer.Mode = "stream";
  ASSERT_TRUE(svc.SaveConfig(cfg));
  Donate(10);
  EXPECT_EQ(svc.Status().LastError, "«Сабатон» показывает время стрима, его нельзя изменить");
}

TEST_F(CounterRules, WhileStoppedNothingCounts) {
  auto& svc = Run({Each("a", 1)});
  // Stop drops the donation subscription, so the donation reaches no counter.
  ASSERT_TRUE(svc.Stop());
  Donate(10);
  EXPECT_EQ(Deaths(), 0);
}

}  // namespace
}  // namespace qelm::counter
