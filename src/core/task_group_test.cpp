/*
 * Tests TaskGroup's Stop, Wait, Drain and Reopen, its bound on running tasks and queue order,
 * tasks that stop or destroy their own group, and the thread-start hook, followed by Backoff
 * schedules and Subscription release. Most tasks block in ctx.SleepFor(1h), so only cancelling the
 * group's context can end them in time. testing::Eventually polls until a condition holds, which
 * lets a test wait for tasks to be running before acting on them.
 */
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/backoff.h"
#include "core/subscription.h"
#include "testing/support.h"

namespace qelm::core {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopCancelsTheContextAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    TaskGroup g;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(g.Spawn([&](const Context& ctx) {
        // The hour-long sleep ends only when Stop cancels the context.
        ctx.SleepFor(1h);
        ++ended;
      }));
    }
    ASSERT_TRUE(testing::Eventually([&] { return g.Running() == 5; }));
    g.Stop();
    // All five counts are already in place when Stop returns, which shows the tasks were joined
    // and not only cancelled.
    EXPECT_EQ(ended.load(), 5);  // joined, not just told
    EXPECT_FALSE(g.Spawn([](const Context&) {}));
    g.Reopen();
    std::atomic<bool> ran{false};
    // Reopen gives the group a fresh context, so a new task sees it not done.
    ASSERT_TRUE(g.Spawn([&](const Context& ctx) { ran = !ctx.Done(); }));
    g.Wait();
    EXPECT_TRUE(ran.load());
  }
  // Destruction of a group with work in flight joins it as well.
  std::atomic<bool> done{false};
  {
    TaskGroup g;
    // Leaving the scope runs the destructor's Stop, which cancels this sleep and joins the thread
    // before done is read.
    g.Spawn([&](const Context& ctx) {
      ctx.SleepFor(1h);
      done = true;
    });
  }
  EXPECT_TRUE(done.load());
}

TEST(TaskGroup, BoundedGroupRunsAtMostNAndStartsTheRestInOrder) {
  TaskGroup g(3);
  std::mutex mu;
  std::vector<int> started;
  std::atomic<bool> release{false};
  for (int i = 0; i < 10; ++i) {
    // Each task records its index, then spins until release: three fill the slots and seven wait
    // in the queue.
    g.Spawn([&, i](const Context&) {
      {
        std::lock_guard lock(mu);
        started.push_back(i);
      }
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }
  ASSERT_TRUE(testing::Eventually([&] { return g.Running() == 3; }));
  // The 20 ms pause gives a fourth task time to start if the bound were broken.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g.Running(), 3u);
  EXPECT_EQ(g.Queued(), 7u);
  release = true;
  g.Wait();
  EXPECT_EQ(g.PeakRunning(), 3u);
  EXPECT_EQ(started.size(), 10u);

  // One slot: the queue's order is the order they ran.
  TaskGroup one(1);
  std::vector<int> order;
  // With one slot, a single worker takes the queued tasks one after another, so the unguarded
  // vector is never written by two tasks at once.
  for (int i = 0; i < 20; ++i) one.Spawn([&, i](const Context&) { order.push_back(i); });
  one.Wait();
  ASSERT_EQ(order.size(), 20u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(TaskGroup, StopDropsQueuedTasksAndDrainRunsThemUntilItsLimit) {
  std::atomic<int> ran{0};
  {
    TaskGroup g(1);
    // Stop cancels and joins the one running task, so ran becomes 1, and it drops the three queued
    // tasks unrun.
    for (int i = 0; i < 4; ++i) g.Spawn([&](const Context& ctx) { ctx.SleepFor(1h), ++ran; });
    ASSERT_TRUE(testing::Eventually([&] { return g.Running() == 1; }));
    g.Stop();
    EXPECT_EQ(ran.load(), 1);
  }
  ran = 0;
  TaskGroup g(1);
  for (int i = 0; i < 4; ++i) g.Spawn([&](const Context&) { std::this_thread::sleep_for(5ms), ++ran; });
  // Five seconds is ample for four 5 ms tasks, so none are dropped. Drain leaves the group closed,
  // so Spawn then fails.
  EXPECT_EQ(g.Drain(5s), 0u);
  EXPECT_EQ(ran.load(), 4);
  EXPECT_FALSE(g.Spawn([](const Context&) {}));

  TaskGroup slow(1);
  for (int i = 0; i < 4; ++i) slow.Spawn([](const Context& ctx) { ctx.SleepFor(1h); });
  auto began = std::chrono::steady_clock::now();
  // The first task sleeps until cancelled, so the queue never moves. After 50 ms Drain drops the
  // three waiting tasks and Stop cancels the running one.
  EXPECT_EQ(slow.Drain(50ms), 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST(TaskGroup, ATaskMayStopOrDestroyItsOwnGroup) {
  std::atomic<bool> after{false};
  {
    TaskGroup g;
    g.Spawn([&](const Context& ctx) {
      // The task's own thread is not joined here; it is left listed. The context is cancelled all
      // the same, so Done is true.
      g.Stop();
      after = ctx.Done();
    });
    ASSERT_TRUE(testing::Eventually([&] { return after.load(); }));
  }
  auto* g = new TaskGroup;
  std::atomic<bool> ended{false};
  g->Spawn([&, g](const Context&) {
    // The destructor detaches this thread, which still holds the group's shared state, so the task
    // can go on to set ended.
    delete g;
    ended = true;
  });
  EXPECT_TRUE(testing::Eventually([&] { return ended.load(); }));
}

std::atomic<int> gHookRuns{0};
thread_local bool tHooked = false;

TEST(TaskGroup, EveryThreadRunsTheStartHookFirst) {
  // Unary plus turns the captureless lambda into the plain function pointer that ThreadStartHook
  // requires.
  SetThreadStartHook(+[] {
    ++gHookRuns;
    tHooked = true;
  });
  std::atomic<int> hooked{0};
  {
    TaskGroup g(2);
    for (int i = 0; i < 4; ++i) g.Spawn([&](const Context&) { hooked += tHooked ? 1 : 0; });
    g.Wait();
  }
  // StartThread runs the hook as well: four group tasks plus this thread give 5.
  auto t = StartThread([&] { hooked += tHooked ? 1 : 0; });
  t.join();
  SetThreadStartHook(nullptr);
  EXPECT_EQ(hooked.load(), 5);
  EXPECT_GE(gHookRuns.load(), 3);  // a bounded group's worker may take several tasks
}

TEST(Backoff, SchedulesOfEachGrowth) {
  struct Case {
    BackoffPolicy policy;
    std::vector<int> waits;
  };
  // DoubleToLimit caps 32000 doubled at 60000. DoubleWhileBelow doubles only while the current
  // wait is under the limit, so 16000 becomes 32000 and then stays there.
  const Case cases[] = {
      {{.Start = 2000ms, .Limit = 60000ms, .Grow = BackoffPolicy::Growth::kDoubleToLimit},
       {2000, 4000, 8000, 16000, 32000, 60000, 60000}},
      {{.Start = 1000ms, .Limit = 30000ms, .Grow = BackoffPolicy::Growth::kDoubleWhileBelow},
       {1000, 2000, 4000, 8000, 16000, 32000, 32000}},
  };
  for (const auto& c : cases) {
    Backoff b(c.policy);
    std::vector<int> got;
    // The first value equals Start, so Next returns the current wait and then grows it.
    for (size_t i = 0; i < c.waits.size(); ++i) got.push_back(static_cast<int>(b.Next().count()));
    EXPECT_EQ(got, c.waits);
    b.Reset();
    EXPECT_EQ(b.Current(), c.policy.Start);
  }
  Backoff b({.Start = 10ms, .Limit = 1000ms, .ResetAfter = 60000ms});
  // Two calls grow the wait from 10 to 20 to 40 ms.
  b.Next(), b.Next();
  // An attempt shorter than ResetAfter (59 s against 60 s) keeps the grown wait; 60 s resets it to
  // Start.
  b.AttemptLasted(59s);
  EXPECT_EQ(b.Current(), 40ms);
  b.AttemptLasted(60s);
  EXPECT_EQ(b.Current(), 10ms);
  Context canceled = Context::Background().WithCancel();
  canceled.Cancel();
  // Sleeping on a context that is already cancelled returns false.
  EXPECT_FALSE(b.Sleep(canceled));
}

TEST(Subscription, DroppingOrResettingReleasesOnceAndAClosedScopeIgnoresIt) {
  std::vector<int64_t> released;
  auto scope = std::make_unique<SubscriptionScope>();
  {
    Subscription a = scope->Make(1, [&](int64_t id) { released.push_back(id); });
    Subscription b = scope->Make(2, [&](int64_t id) { released.push_back(id); });
    EXPECT_EQ(a.ID(), 1);
    // The move takes b's id and release, leaving b empty, so only moved releases id 2.
    Subscription moved = std::move(b);
    EXPECT_FALSE(b);
    a.Reset();
    // The second Reset finds no release function left, so id 1 is released once.
    a.Reset();
    EXPECT_EQ(released, (std::vector<int64_t>{1}));
  }
  // Leaving the block releases id 2 through moved; a and b hold nothing by then.
  EXPECT_EQ(released, (std::vector<int64_t>{1, 2}));
  Subscription late = scope->Make(3, [&](int64_t id) { released.push_back(id); });
  // Destroying the scope closes it, so late's release runs nothing.
  scope.reset();
  late.Reset();  // the registry is gone: nothing runs
  EXPECT_EQ(released.size(), 2u);
}

}  // namespace
}  // namespace qelm::core
