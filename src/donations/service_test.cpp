/*
 * Exercises the donation intake from the outside: Emit deduplicates and validates donations, then
 * hands each accepted one first to the event hub and then to every subscriber. Events records hub
 * broadcasts so statuses and new donations can be checked. Runner tests install a
 * ScriptedConnector through SetConnector and step it by pushing outcomes, while Apply decides
 * which runner lives. Cursor tests build a RunEnv directly and drive deliver, advance and
 * recoverMissed against a fixed clock. Restart tests reopen a Service on the same state path to
 * see what the file carries over.
 */
#include "donations/service.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "donations/api.h"
#include "donations/peer_control_test.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::donations {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

using testpeer::Events;

// Builds a DonatePay donation with a fixed user, so callers vary only the id and the amount; the
// default 100 is what the hub later reports as amountMain.
Donation donation(std::string id, double amount = 100) {
  return Donation{.ID = std::move(id), .Provider = "donatepay", .User = "Вася", .Amount = amount};
}

TEST(Intake, EmitDeliversOnceAfterBroadcast) {
  Events ev;
  auto svc = Service::New(ev.fn(), "");
  std::vector<std::string> order;
  std::mutex mu;
  auto sub = [&](std::string name) {
    return [&, name](const Donation& d) {
      std::lock_guard lk(mu);
      // The hub has the donation before any subscriber does.
      EXPECT_FALSE(ev.named("donation:new").empty());
      order.push_back(name + " " + d.ID);
    };
  };
  core::Subscription a = svc->Subscribe(sub("a"));
  core::Subscription b = svc->Subscribe(sub("b"));
  EXPECT_EQ(a.ID(), 1);
  EXPECT_EQ(b.ID(), 2);
  // A null callback gets handle id 0, and Unsubscribe(0) must then be harmless.
  EXPECT_EQ(svc->Subscribe(nullptr).ID(), 0);
  svc->Unsubscribe(0);

  svc->Emit(donation("donatepay:1"));
  // Deduplication is by ID alone: a different user and amount under a seen id is still dropped.
  svc->Emit(Donation{.ID = "donatepay:1", .User = "другой", .Amount = 5});  // same id, other fields
  // Blank and whitespace-only ids are never delivered, as the expectation below shows.
  svc->Emit(donation("   "));
  svc->Emit(donation(""));
  // Unordered, because the order between two subscribers is not part of the contract.
  EXPECT_THAT(order, ::testing::UnorderedElementsAre("a donatepay:1", "b donatepay:1"));
  auto news = ev.named("donation:new");
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0]["user"], "Вася");
  // The hub payload has currency RUB and amountMain 100 although donation() sets neither, so the
  // intake fills both before broadcasting.
  EXPECT_EQ(news[0]["currency"], "RUB");
  EXPECT_EQ(news[0]["amountMain"], 100.0);

  // Resetting the handle unsubscribes a, leaving only b for the next donation.
  a.Reset();
  order.clear();
  svc->Emit(donation("donatepay:2"));
  EXPECT_THAT(order, ElementsAre("b donatepay:2"));
  // Dropping the handle unsubscribes as well.
  b = {};
  order.clear();
  svc->Emit(donation("donatepay:3"));
  EXPECT_TRUE(order.empty());
}

// Would deadlock if the intake held its lock while calling subscribers: the callback reads
// Statuses, drops its own handle and emits again.
TEST(Intake, SubscribersRunOutsideTheLock) {
  auto svc = Service::New({}, "");
  std::vector<std::string> seen;
  core::Subscription self;
  self = svc->Subscribe([&](const Donation& d) {
    // A subscriber may use the intake while it is called.
    seen.push_back(d.ID + " " + svc->Statuses()[0].State);
    self.Reset();
    svc->Emit(donation(d.ID + ":again"));
  });
  svc->Emit(donation("x:1"));
  // Only one entry, because the handle was reset before the nested Emit, so x:1:again reaches no
  // subscriber.
  EXPECT_THAT(seen, ElementsAre("x:1 off"));
}

// Window arithmetic: x:first plus 1023 new ids fill all 1024 slots, so the repeat is a duplicate
// and the count stays 1024; x:1023 makes 1025 and evicts x:first, whose next Emit is new again,
// giving 1026.
TEST(Intake, DuplicateWindowIsTheLast1024Ids) {
  auto svc = Service::New({}, "");
  int delivered = 0;
  auto sub = svc->Subscribe([&](const Donation&) { ++delivered; });
  svc->Emit(donation("x:first"));
  svc->Emit(donation("x:first"));
  EXPECT_EQ(delivered, 1);
  for (int i = 0; i < 1023; ++i) svc->Emit(donation("x:" + std::to_string(i)));
  svc->Emit(donation("x:first"));  // still among the last 1024
  EXPECT_EQ(delivered, 1024);
  svc->Emit(donation("x:1023"));  // evicts x:first
  svc->Emit(donation("x:first"));
  EXPECT_EQ(delivered, 1026);
}

TEST(Intake, SumsThatAreNotFiniteNumbersAreRefused) {
  Events ev;
  auto svc = Service::New(ev.fn(), "");
  std::vector<double> got;
  auto sub = svc->Subscribe([&](const Donation& d) { got.push_back(d.Amount); });
  // NaN, infinity, an absurdly large sum and a non-finite AmountMain are each refused before
  // reaching the hub or any subscriber.
  svc->Emit(donation("x:nan", std::nan("")));
  svc->Emit(donation("x:inf", std::numeric_limits<double>::infinity()));
  svc->Emit(donation("x:huge", 1e300));
  Donation mainNaN = donation("x:main", 10);
  mainNaN.AmountMain = -std::numeric_limits<double>::infinity();
  svc->Emit(mainNaN);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(ev.named("donation:new").empty());
  // A refused donation does not take up its id.
  svc->Emit(donation("x:nan", 50));
  // The id x:nan is accepted once its amount is valid, proving refusal never records the id.
  EXPECT_THAT(got, ElementsAre(50));
}

TEST(Intake, SendTestDefaults) {
  Events ev;
  auto svc = Service::New(ev.fn(), "");
  std::vector<Donation> got;
  auto sub = svc->Subscribe([&](const Donation& d) { got.push_back(d); });
  // A blank user and zero amount pick up defaults, and the message is trimmed.
  Donation d = svc->SendTest("  ", 0, " Проверка доната ");
  EXPECT_EQ(d.User, "Тестовый зритель");
  EXPECT_EQ(d.Amount, 100);
  EXPECT_EQ(d.Currency, "RUB");
  EXPECT_EQ(d.AmountMain, 100);
  EXPECT_EQ(d.Provider, "test");
  EXPECT_EQ(d.Message, "Проверка доната");
  EXPECT_TRUE(d.Test);
  EXPECT_TRUE(d.ID.starts_with("test:"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, d.ID);
  // An explicit name and a fractional amount pass through unchanged.
  EXPECT_EQ(svc->SendTest("Гость", 250.5, "").Amount, 250.5);
}

TEST(Intake, StatusesAndTheirBroadcasts) {
  Events ev;
  auto svc = Service::New(ev.fn(), "");
  auto st = svc->Statuses();
  // The three providers come in a fixed order, all starting off with no error.
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0], (ProviderStatus{"donationalerts", "DonationAlerts", "off", ""}));
  EXPECT_EQ(st[1], (ProviderStatus{"donatepay", "DonatePay", "off", ""}));
  EXPECT_EQ(st[2], (ProviderStatus{"donatex", "DonateX", "off", ""}));
  svc->setStatus("donatepay", "error", "нет связи");
  svc->setStatus("donatepay", "error", "нет связи");
  svc->setStatus("donatepay", "error", "другая");
  // Only changes are broadcast: the repeated identical call produces nothing, while a new error
  // text does.
  EXPECT_THAT(ev.states("donatepay"), ElementsAre("error:нет связи", "error:другая"));
  // The serialized status leaves out the empty error field.
  EXPECT_EQ(json(svc->Statuses()[0]).dump(), R"({"label":"DonationAlerts","provider":"donationalerts","state":"off"})");
}

TEST(Intake, ReconnectSchedule) {
  // Reports one attempt's duration to the backoff, then returns the wait it chooses.
  auto next = [](core::Backoff& b, steady_clock::duration lasted) {
    b.AttemptLasted(lasted);
    return b.Next();
  };
  core::Backoff s(ReconnectPolicy(Timings{}));
  std::vector<milliseconds> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(next(s, 1s));
  // Doubles from 2s for five steps; the sixth would be 64s, so it is capped at 60s.
  EXPECT_THAT(waits, ElementsAre(2s, 4s, 8s, 16s, 32s, 60s, 60s));
  EXPECT_EQ(next(s, 61s), 2s);  // a connection that held resets the count
  EXPECT_EQ(next(s, 1s), 4s);
  // Shortened timings keep the five doublings.
  core::Backoff quick(ReconnectPolicy(Timings{.reconnectBase = 10ms}));
  waits.clear();
  for (int i = 0; i < 7; ++i) waits.push_back(next(quick, 1ms));
  // With a 10ms base the cap becomes 320ms, which is 10ms times 2^5, so the cap follows the base.
  EXPECT_THAT(waits, ElementsAre(10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 320ms));
}

// A connector the test drives: each attempt takes the next outcome ("fail"
// or "ok") from the script, waiting for one when the script is empty.
class ScriptedConnector : public Connector {
 public:
  // The token is kept only to build the key.
  explicit ScriptedConnector(std::string token) : token_(std::move(token)) {}
  // The key embeds the token, so Apply with the same token keeps the runner and a new token
  // replaces it.
  std::string key() const override { return "dp:" + token_; }

  void push(std::string outcome) {
    {
      std::lock_guard lk(mu_);
      script_.push_back(std::move(outcome));
    }
    // Notified after the lock is released; notify_all because run may wait on the same variable in
    // two places.
    cv_.notify_all();
  }

  void run(const Context& ctx, const RunEnv& env) override {
    // Counted before anything else, so Fixture::running can see the runner has started.
    ++starts;
    core::Backoff schedule = env.reconnect();
    while (!ctx.Done()) {
      env.status(kStateConnecting);
      auto began = steady_clock::now();
      std::string outcome;
      {
        std::unique_lock lk(mu_);
        // WaitFor returns false on cancel or after 10s without an outcome; either ends the run.
        if (!ctx.WaitFor(cv_, lk, 10s, [&] { return !script_.empty(); })) break;
        outcome = script_.front();
        script_.pop_front();
      }
      if (outcome == "ok") {
        env.status(kStateConnected);
        if (onConnected) onConnected(env);
        std::unique_lock lk(mu_);
        // Predicate is always false, so this holds the connection until the context ends or 10s
        // pass, keeping the status at connected.
        ctx.WaitFor(cv_, lk, 10s, [] { return false; });
        break;
      }
      if (outcome == "refuse") {
        env.status(kStateError, "токен отклонён");
        // Returns without counting a stop, so the connector ends on its own and still looks
        // started but not stopped.
        return;
      }
      // Any outcome besides ok and refuse is a failed attempt and goes through the backoff.
      env.status(kStateError, "нет связи");
      schedule.AttemptLasted(steady_clock::now() - began);
      auto wait = schedule.Next();
      auto slept = steady_clock::now();
      // sleepCtx returns false when canceled mid-wait, which ends the loop.
      if (!sleepCtx(ctx, wait)) break;
      // Measures the real sleep so a test can check the backoff wait was honored.
      lastWait = duration_cast<milliseconds>(steady_clock::now() - slept);
    }
    ++stops;
  }

  std::function<void(const RunEnv&)> onConnected;
  // Atomic because the runner thread writes them while the test thread reads them.
  std::atomic<int> starts{0}, stops{0};
  std::atomic<milliseconds> lastWait{0ms};

 private:
  std::string token_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> script_;
};

struct Fixture {
  Events ev;
  std::shared_ptr<Service> svc;
  std::mutex mu;
  std::vector<std::shared_ptr<ScriptedConnector>> made;

  explicit Fixture(std::string statePath = "") {
    svc = Service::New(ev.fn(), std::move(statePath));
    // A short base and cap keep backoff waits small; stopWait bounds how long Stop waits for
    // runners.
    svc->SetTimings({.reconnectBase = 40ms, .reconnectMax = 200ms, .stableAfter = 5s, .stopWait = 2s});
    // Every connector Apply builds is recorded, under mu because running() scans the list under
    // the same lock.
    svc->SetConnector("donatepay", [this](const std::string& token) {
      auto c = std::make_shared<ScriptedConnector>(token);
      std::lock_guard lk(mu);
      made.push_back(c);
      return c;
    });
  }
  // Stops runners before the members they report into are destroyed.
  ~Fixture() { svc->Stop(); }
  // The connector Apply started last (Apply builds one per call).
  std::shared_ptr<ScriptedConnector> running() {
    std::shared_ptr<ScriptedConnector> out;
    ev.waitFor([&] {
      std::lock_guard lk(mu);
      for (auto& c : made) {
        // Started and not yet stopped counts as running; the last such entry in made wins.
        if (c->starts > 0 && c->stops == 0) out = c;
      }
      return out != nullptr;
    });
    return out;
  }
  // Configures only DonatePay, so the other providers stay off.
  static config::DonationsConfig pay(std::string token, bool enabled = true) {
    config::DonationsConfig c;
    c.DonatePay.Enabled = enabled;
    c.DonatePay.Token = std::move(token);
    return c;
  }
};

TEST(Intake, RunnerGoesThroughErrorAndBackOffToConnected) {
  Fixture f;
  f.svc->Apply(Fixture::pay("key"));
  auto c = f.running();
  ASSERT_TRUE(c);
  c->push("fail");
  // Three states: connecting, the failure, then connecting again once the backoff wait is over.
  ASSERT_TRUE(f.ev.waitFor([&] { return f.ev.states("donatepay").size() >= 3; }));
  c->push("ok");
  ASSERT_TRUE(f.ev.waitFor([&] { return f.svc->Statuses()[1].State == "connected"; }));
  // The runner's own "connecting" at its first attempt repeats the one the
  // intake set, so it is not sent again.
  EXPECT_THAT(f.ev.states("donatepay"), ElementsAre("connecting", "error:нет связи", "connecting", "connected"));
  // 35ms leaves timer slack below the 40ms base wait.
  EXPECT_GE(c->lastWait.load(), 35ms);
  // An unconfigured provider only ever reports off.
  EXPECT_THAT(f.ev.states("donationalerts"), ElementsAre("off"));
}

TEST(Intake, ApplyStartsRestartsAndStopsRunners) {
  Fixture f;
  // A blank token builds no connector and leaves the status off.
  f.svc->Apply(Fixture::pay("   "));
  EXPECT_EQ(f.svc->Statuses()[1].State, "off");
  EXPECT_TRUE(f.made.empty());

  f.svc->Apply(Fixture::pay(" key1 "));
  auto first = f.running();
  ASSERT_TRUE(first);
  // The earlier token was " key1 " with spaces, so tokens are trimmed before the key is compared.
  f.svc->Apply(Fixture::pay("key1"));  // same key: untouched
  EXPECT_EQ(first->stops, 0);
  EXPECT_EQ(f.running(), first);

  first->push("ok");
  ASSERT_TRUE(f.ev.waitFor([&] { return f.svc->Statuses()[1].State == "connected"; }));
  f.svc->Apply(Fixture::pay("key2"));
  // Checked right after Apply, so Apply waits for the old runner to stop before returning.
  EXPECT_EQ(first->stops, 1);
  auto second = f.running();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);

  f.svc->Apply(Fixture::pay("key2", false));
  EXPECT_EQ(second->stops, 1);
  // The leading off is the initial state; key2's connecting follows connected directly, and
  // disabling ends in off.
  EXPECT_THAT(f.ev.states("donatepay"), ElementsAre("off", "connecting", "connected", "connecting", "off"));
}

TEST(Intake, RunnerEndedByARefusedTokenStaysEnded) {
  Fixture f;
  // Shows that a runner which ended by itself is not restarted by an Apply with an unchanged key.
  f.svc->Apply(Fixture::pay("key"));
  auto c = f.running();
  c->push("refuse");
  ASSERT_TRUE(f.ev.waitFor([&] { return f.svc->Statuses()[1].State == "error"; }));
  f.svc->Apply(Fixture::pay("key"));
  // The refusal's error text survives the second Apply.
  EXPECT_EQ(f.svc->Statuses()[1].Error, "токен отклонён");
  EXPECT_EQ(f.made.size(), 2u);  // built to learn its key, never started
  EXPECT_EQ(f.made[1]->starts, 0);
}

TEST(Intake, StopAbandonsARunnerThatIgnoresIt) {
  struct Stubborn : Connector {
    std::string key() const override { return "dp:x"; }
    // Ignores the context entirely and sleeps 1.5s.
    void run(const Context&, const RunEnv&) override { std::this_thread::sleep_for(1500ms); }
  };
  auto svc = Service::New({}, "");
  svc->SetTimings({.stopWait = 100ms});
  svc->SetConnector("donatepay", [](const std::string&) { return std::make_shared<Stubborn>(); });
  svc->Apply(Fixture::pay("x"));
  auto began = steady_clock::now();
  svc->Stop();
  // Stop gives up after stopWait rather than waiting the full 1.5s.
  EXPECT_LT(steady_clock::now() - began, 1000ms);
}

// ---- cursors and missed recovery ----

Donation listed(int id, Time at) {
  // Lists a DonatePay item with a numeric own id and the given creation time, normalized the way
  // recovery receives it.
  return Donation{.ID = "donatepay:" + std::to_string(id), .User = "Вася", .Amount = 10, .CreatedAt = at}.normalized();
}
// Strips the provider prefix: donatepay:101 gives 101; with no colon, npos plus one is 0 and the
// whole id is kept.
std::string own(const Donation& d) { return d.ID.substr(d.ID.find(':') + 1); }

TEST(Intake, MissedRecoveryFromTheCursor) {
  Time now = sys_days{2024y / May / 1} + 12h;
  auto svc = Service::New({}, "");
  svc->SetClock([now] { return now; });
  std::vector<std::string> got;
  auto sub = svc->Subscribe([&](const Donation& d) {
    EXPECT_TRUE(d.Missed);
    got.push_back(d.ID);
  });
  RunEnv env(svc, "donatepay");

  // No cursor and an empty list: the cursor starts at 0, stamped with the clock's now.
  env.recoverMissed({}, own, true);  // first ever connection, empty list
  EXPECT_EQ(svc->cursor("donatepay"), (Cursor{"0", now}));

  svc->setCursor("donatepay", "100", now - 1h);
  std::vector<Donation> list;
  // Ids 103 down to 99, newest first, created 13 down to 9 minutes ago.
  for (int id = 103; id >= 99; --id) list.push_back(listed(id, now - minutes(id - 90)));
  list.insert(list.begin(), listed(104, now - 13h));  // newer id, but too old to deliver
  env.recoverMissed(list, own, true);
  // Ids above the cursor 100 are delivered oldest first; 104 is skipped as 13h old but still moves
  // the cursor.
  EXPECT_THAT(got, ElementsAre("donatepay:101", "donatepay:102", "donatepay:103"));
  EXPECT_EQ(svc->cursor("donatepay").LastID, "104");

  // With numeric ids the cursor never moves back: 50 is ignored, 105 moves it and takes now.
  env.advance("50", now, true);
  EXPECT_EQ(svc->cursor("donatepay").LastID, "104");
  env.advance("105", now, true);
  EXPECT_EQ(svc->cursor("donatepay"), (Cursor{"105", now}));
}

TEST(Intake, FirstConnectionOnlySetsTheCursor) {
  auto svc = Service::New({}, "");
  int delivered = 0;
  auto sub = svc->Subscribe([&](const Donation&) { ++delivered; });
  Time t = Clock::now();
  RunEnv env(svc, "donationalerts");
  // With no cursor, recovery delivers nothing and sets the cursor to the first, newest entry, 7 at
  // t.
  env.recoverMissed({listed(7, t), listed(5, t - 1min)}, own, false);
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(svc->cursor("donationalerts"), (Cursor{"7", t}));
}

TEST(Intake, RestartResumesFromTheSavedCursor) {
  testing::TempDir dir;
  std::string path = StatePath(dir.Path());
  // The 250ms fraction must survive in the file as .25Z.
  Time t0 = sys_days{2024y / May / 1} + 10h + 250ms;
  std::vector<Donation> before = {listed(100, t0), listed(99, t0 - 1min)};
  {
    Fixture f(path);
    f.svc->Apply(Fixture::pay("key"));
    auto c = f.running();
    c->onConnected = [&](const RunEnv& env) { env.recoverMissed(before, own, true); };
    c->push("ok");
    // Waits until the cursor is set; leaving the block stops the service.
    ASSERT_TRUE(f.ev.waitFor([&] { return !f.svc->cursor("donatepay").empty(); }));
  }
  auto text = platform::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"donatepay\": {\n    \"lastAt\": \"2024-05-01T10:00:00.25Z\",\n    \"lastId\": \"100\"\n  }\n}");
  // The state file must be readable and writable only by its owner.
  EXPECT_EQ(*platform::FileMode(path) & 0777, 0600u);

  // While the program was not running donation 101 arrived.
  std::vector<Donation> after = {listed(101, Clock::now() - 5min), listed(100, t0), listed(99, t0 - 1min)};
  Fixture f(path);
  // A fresh service loads cursor 100 at t0 from the file.
  EXPECT_EQ(f.svc->cursor("donatepay"), (Cursor{"100", t0}));
  std::vector<Donation> got;
  std::mutex mu;
  auto sub = f.svc->Subscribe([&](const Donation& d) {
    std::lock_guard lk(mu);
    got.push_back(d);
  });
  f.svc->Apply(Fixture::pay("key"));
  auto c = f.running();
  std::atomic<bool> polled{false};
  c->onConnected = [&](const RunEnv& env) {
    env.recoverMissed(after, own, true);
    env.recoverMissed(after, own, true);  // listed again on a later poll
    polled = true;
  };
  c->push("ok");
  ASSERT_TRUE(f.ev.waitFor([&] { return polled.load(); }));
  EXPECT_EQ(f.svc->cursor("donatepay").LastID, "101");
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "donatepay:101");
  // 101 is older than the cutoff in the first test, yet delivered, as it is newer than the cursor;
  // the second call finds 101 at the cursor and adds nothing.
  EXPECT_TRUE(got[0].Missed);
  EXPECT_EQ(got[0].Provider, "donatepay");
  // A recovered donation also reaches the hub exactly once.
  EXPECT_EQ(f.ev.named("donation:new").size(), 1u);
}

TEST(Intake, DamagedStateFileMeansNoCursors) {
  testing::TempDir dir;
  std::string path = StatePath(dir.Path());
  // Truncated JSON, null, a wrongly typed lastAt and an array are each read as no cursors, without
  // failing New.
  for (const char* text : {"{", "null", R"({"donatepay": {"lastAt": 5}})", R"([1])"}) {
    ASSERT_TRUE(platform::WriteFile(path, text));
    auto svc = Service::New({}, path);
    EXPECT_TRUE(svc->cursor("donatepay").empty()) << text;
  }
  // A blank directory gives an empty state path.
  EXPECT_EQ(StatePath("  "), "");
}

// A stop at any moment after a subscriber heard of a donation: the state file
// as it was then is what the next start reads.
TEST(Intake, AStopAfterAnyHandOutNeverDeliversItAgain) {
  struct Row {
    const char* provider;
    bool numeric;
  };
  // DonatePay's numeric ids and DonateX's non-numeric ids, so both cursor modes are covered.
  for (Row row : {Row{"donatepay", true}, Row{"donatex", false}}) {
    SCOPED_TRACE(row.provider);
    testing::TempDir dir;
    std::string path = StatePath(dir.Path());
    Time now = Clock::now();
    // Item n has id 100+n, created 60-n seconds ago, so ids and times grow together.
    auto item = [&](int n) {
      return Donation{.ID = std::string(row.provider) + ":" + std::to_string(100 + n), .Provider = row.provider, .User = "Вася",
                      .Amount = 10, .CreatedAt = now - seconds(60 - n)}
          .normalized();
    };
    std::vector<Donation> list;  // newest first, as services list them
    for (int n = 5; n >= 1; --n) list.push_back(item(n));
    std::vector<std::string> snapshots;
    {
      auto svc = Service::New({}, path);
      // Cursor at 100, 61s ago, older than every item.
      svc->setCursor(row.provider, "100", now - 61s);
      // Each hand-out records the state file as it stands at that moment; five hand-outs give five
      // snapshots.
      auto sub = svc->Subscribe([&](const Donation&) { snapshots.push_back(platform::ReadFile(path).value_or("")); });
      RunEnv env(svc, row.provider);
      // Two live, three by recovery.
      for (int n = 1; n <= 2; ++n) env.deliver(item(n), own(item(n)), item(n).CreatedAt, row.numeric);
      // 101 and 102 are already delivered, so recovery hands out 103 to 105.
      env.recoverMissed(list, own, row.numeric);
    }
    ASSERT_EQ(snapshots.size(), 5u);
    // Snapshot k is taken while item k+1 is handed out; replaying from it must deliver only items
    // k+2 to 5, so the file already counts the item being handed out.
    for (size_t k = 0; k < snapshots.size(); ++k) {
      SCOPED_TRACE(k);
      testing::TempDir again;
      std::string copy = StatePath(again.Path());
      // Each replay runs in its own directory, so one replay cannot affect the next.
      ASSERT_TRUE(platform::WriteFileAtomic(copy, snapshots[k], 0600));
      auto svc = Service::New({}, copy);
      std::vector<std::string> got;
      auto sub = svc->Subscribe([&](const Donation& d) { got.push_back(d.ID); });
      RunEnv(svc, row.provider).recoverMissed(list, own, row.numeric);
      std::vector<std::string> rest;
      for (size_t n = k + 2; n <= 5; ++n) rest.push_back(item(static_cast<int>(n)).ID);
      EXPECT_EQ(got, rest);
    }
  }
}

TEST(Intake, DeliveredWindowIsKeptBoundedAcrossRestarts) {
  testing::TempDir dir;
  std::string path = StatePath(dir.Path());
  {
    // A full window from an earlier run, then six more.
    json ids = json::array();
    for (int n = 1; n <= 1024; ++n) ids.push_back("donatex:" + std::to_string(n));
    // The file carries only lastAt and a full list of 1024 delivered ids.
    ASSERT_TRUE(platform::WriteFile(path, json{{"donatex", {{"lastAt", "2024-05-01T10:00:00Z"}, {"delivered", ids}}}}.dump()));
    auto svc = Service::New({}, path);
    // Six new ids push 1 to 6 out, leaving 7 to 1030.
    for (int n = 1025; n <= 1030; ++n) svc->Emit(Donation{.ID = "donatex:" + std::to_string(n), .Provider = "donatex", .Amount = 1});
    svc->Emit(Donation{.ID = "test:1", .Provider = "test", .Amount = 1});  // test donations are not kept
    EXPECT_EQ(svc->delivered("test").size(), 0u);
  }
  auto svc = Service::New({}, path);
  auto ids = svc->delivered("donatex");
  ASSERT_EQ(ids.size(), kDeliveredWindow);
  EXPECT_EQ(ids.front(), "donatex:7");
  EXPECT_EQ(ids.back(), "donatex:1030");
  int delivered = 0;
  auto sub = svc->Subscribe([&](const Donation&) { ++delivered; });
  svc->Emit(Donation{.ID = "donatex:1030", .Provider = "donatex", .Amount = 1});  // still known after the restart
  svc->Emit(Donation{.ID = "donatex:6", .Provider = "donatex", .Amount = 1});     // evicted, so new again
  // Only the evicted donatex:6 is delivered.
  EXPECT_EQ(delivered, 1);
}

TEST(Intake, SumsThatAreNoMoneyAreRefusedWithAWarning) {
  struct Row {
    double amount;
    bool delivered;
  };
  auto svc = Service::New({}, "");
  std::vector<double> got;
  auto sub = svc->Subscribe([&](const Donation& d) { got.push_back(d.Amount); });
  int n = 0;
  // Negative, zero, NaN and 1e17 are refused; the smallest coin and an ordinary sum pass.
  for (Row row : {Row{-500, false}, Row{-7, false}, Row{0, false}, Row{NAN, false}, Row{1e17, false}, Row{0.01, true}, Row{100, true}}) {
    SCOPED_TRACE(row.amount);
    std::string id = "donationalerts:" + std::to_string(++n);
    ::testing::internal::CaptureStderr();
    svc->Emit(Donation{.ID = id, .Provider = "donationalerts", .Amount = row.amount});
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("level=WARN msg=\"donation refused\"") != std::string::npos, !row.delivered) << log;
    // A refusal's warning names the refused id.
    if (!row.delivered) EXPECT_NE(log.find("id=" + id), std::string::npos) << log;
  }
  EXPECT_THAT(got, ElementsAre(0.01, 100));
}

TEST(Intake, TimeCursorNeverRunsAheadAndKeepsItsSecond) {
  // The 300ms past the second matters to the same-second case below.
  Time now = sys_days{2024y / May / 1} + 12h + 300ms;
  auto svc = Service::New({}, "");
  svc->SetClock([&] { return now; });
  std::vector<std::string> got;
  auto sub = svc->Subscribe([&](const Donation& d) { got.push_back(d.ID); });
  RunEnv env(svc, "donatex");
  auto dx = [](std::string id, Time at) {
    return Donation{.ID = "donatex:" + id, .User = "Вася", .Amount = 10, .CreatedAt = at}.normalized();
  };
  // A donation dated far ahead moves the cursor to its arrival, not past it.
  Time future = sys_days{2099y / January / 1};
  env.deliver(dx("future", future), "future", future, false);
  // The cursor takes the future donation's id but the arrival time now, so it never runs ahead of
  // the clock.
  EXPECT_EQ(svc->cursor("donatex"), (Cursor{"future", now}));
  // Later ones, and one made in the cursor's own second but earlier in it,
  // are all owed; the cursor's own donation and the future one are not
  // handed out again.
  now += 10s;
  // The cursor's time is now minus 10s, at 300ms; second is that time floored to a whole second.
  Time second = std::chrono::floor<seconds>(now - 10s);
  // later is after the cursor, same is at 100ms in the cursor's own second, old is a second before
  // it.
  env.recoverMissed({dx("later", now - 1s), dx("future", future), dx("same", second + 100ms), dx("old", second - 1s)}, own, false);
  // future comes from the earlier deliver; recovery adds same and later, oldest first, skipping
  // future and old.
  EXPECT_THAT(got, ElementsAre("donatex:future", "donatex:same", "donatex:later"));
  EXPECT_EQ(svc->cursor("donatex"), (Cursor{"later", now - 1s}));
}

TEST(Intake, ReadBackPagesUntilTheCursor) {
  auto page = [](std::vector<int> ids, bool more) {
    CatchUpPage p{{}, more};
    for (int id : ids) p.donations.push_back(Donation{.ID = "donatepay:" + std::to_string(id), .Amount = 1});
    return p;
  };
  struct Row {
    const char* name;
    std::vector<Result<CatchUpPage>> pages;
    int cursor;
    std::vector<int> want;  // ids read, newest first
    size_t asked;
    bool fails = false;
  };
  std::vector<Row> rows;
  // Reading stops on the page holding 8, at or below the cursor, and keeps that whole page;
  // filtering is left to the caller.
  rows.push_back({"cursor on the first page", {page({9, 8, 7}, true)}, 8, {9, 8, 7}, 1});
  // The cursor 6 is on page two, so page three is never requested.
  rows.push_back({"cursor on the second page", {page({9, 8}, true), page({7, 6}, true), page({5}, true)}, 6, {9, 8, 7, 6}, 2});
  rows.push_back({"no more pages", {page({9, 8}, false)}, 1, {9, 8}, 1});
  // A page repeating the previous one stops reading, and its items are not added twice.
  rows.push_back({"a page repeats the last", {page({9, 8}, true), page({9, 8}, true)}, 1, {9, 8}, 2});
  // A failure after the first page keeps what was read; only a first-page failure fails the whole
  // read.
  rows.push_back({"a later page fails", {page({9, 8}, true), Fail("нет связи")}, 1, {9, 8}, 2});
  rows.push_back({"the first page fails", {Fail("нет связи")}, 1, {}, 1, true});
  // With cursor 0 no id ever reaches it, so only the page limit kCatchUpPages stops reading.
  Row endless{"the page limit", {}, 0, {}, static_cast<size_t>(kCatchUpPages)};
  for (int n = 0; n < kCatchUpPages + 3; ++n) endless.pages.push_back(page({1000 - 2 * n, 999 - 2 * n}, true));
  for (int n = 0; n < kCatchUpPages; ++n) {
    endless.want.push_back(1000 - 2 * n);
    endless.want.push_back(999 - 2 * n);
  }
  rows.push_back(endless);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    size_t asked = 0;
    auto got = readBack(
        [&](int n) {
          ++asked;
          return row.pages.at(static_cast<size_t>(n));
        },
                        [&](const Donation& d) { return numericID(d.ID.substr(10)) <= row.cursor; });
    EXPECT_EQ(asked, row.asked);
    ASSERT_EQ(!got, row.fails);
    if (!got) continue;
    std::vector<int> ids;
    for (const Donation& d : *got) ids.push_back(static_cast<int>(numericID(d.ID.substr(10))));
    EXPECT_EQ(ids, row.want);
  }
}

TEST(Intake, WaitTurnSpacesRequestsOfOneKey) {
  auto svc = Service::New({}, "");
  Context ctx;
  constexpr auto interval = 200ms;
  // How long one waitTurn took.
  auto timed = [&](const std::string& key) {
    auto t0 = steady_clock::now();
    EXPECT_TRUE(svc->waitTurn(ctx, key, interval));
    return duration_cast<milliseconds>(steady_clock::now() - t0);
  };
  // The first turn for a key is immediate; the second waits about the interval.
  EXPECT_LT(timed("dp:k"), interval / 2);
  // 10ms slack for timer precision.
  EXPECT_GE(timed("dp:k"), interval - 10ms);
  // Another key is paced on its own and does not wait.
  EXPECT_LT(timed("dp:other"), interval / 2);  // keys pace apart
  svc->delayTurn("dp:k", 500ms);
  // delayTurn pushes the key's next turn to at least about 500ms, longer than the interval.
  EXPECT_GE(timed("dp:k"), 490ms);
  Context canceled = ctx.WithCancel();
  canceled.Cancel();
  // A canceled context makes waitTurn return false.
  EXPECT_FALSE(svc->waitTurn(canceled, "dp:k", interval));
}

}  // namespace
}  // namespace qelm::donations
