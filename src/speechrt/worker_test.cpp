#include "speechrt/worker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "speechrt/python.h"
#include "testing/support.h"

namespace qelm::speechrt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A runtime folder whose interpreter is Debian's python3, so the stub worker
// starts through the same command line as the real one.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "python/runtime/python/bin");
    fs::create_symlink("/usr/bin/python3", tmp_ / "python/runtime/python/bin/python3");
    fs::create_directories(tmp_ / "engine");
    fs::copy_file(qelm::testing::SourceDir() + "/testing/peers/stub_worker.py", script_);
  }
  void Use(Worker& w, std::string mode = "ready") {
    w.Start = [this, mode]() -> Result<platform::Command> { return py_.Command(script_, {}, {mode}); };
  }
  pid_t Echo(Worker& w, const std::string& text) {
    json answer;
    auto st = w.Call(Context().WithTimeout(20s), {{"op", "echo"}, {"text", text}}, &answer);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(answer.value("echo", ""), text);
    return answer.value("pid", 0);
  }

  qelm::testing::TempDir tmp_;
  std::string script_ = tmp_ / "engine/stub_worker.py";
  Python py_{tmp_ / "python", {}, {}, "linux/amd64"};
};

TEST_F(WorkerTest, ServesCallsOnOneProcess) {
  Worker w;
  Use(w);
  EXPECT_FALSE(w.Running());
  pid_t first = Echo(w, "привет");
  EXPECT_TRUE(w.Running());
  EXPECT_EQ(w.Pid(), first);
  EXPECT_EQ(Echo(w, "ещё"), first);
  // An error answer is that text, and the process stays.
  auto st = w.Call(Context().WithTimeout(20s), {{"op", "fail"}, {"text", "ValueError: плохо"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ValueError: плохо");
  EXPECT_EQ(Echo(w, "после ошибки"), first);
  w.Close();
  EXPECT_FALSE(w.Running());
  EXPECT_TRUE(qelm::testing::Eventually([&] { return !Alive(first); }));
}

TEST_F(WorkerTest, CallerThatGivesUpKeepsTheProcessForTheNext) {
  Worker w;
  Use(w);
  pid_t pid = Echo(w, "start");
  auto t0 = std::chrono::steady_clock::now();
  auto st = w.Call(Context().WithTimeout(1s), {{"op", "sleep"}, {"s", 2.5}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kind::kDeadline)) << st.error().Message();
  // The late answer was drained, so the next call gets its own answer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(Echo(w, "next"), pid);

  // A context that has ended before the call sends nothing.
  Context done = Context().WithCancel();
  done.Cancel();
  auto c = w.Call(done, {{"op", "echo"}, {"text", "x"}});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kind::kCanceled));
  EXPECT_EQ(Echo(w, "still"), pid);
}

TEST_F(WorkerTest, SilentProcessIsKilledAfterTheDrain) {
  Worker w;
  Use(w);
  w.Drain = 1s;
  pid_t pid = Echo(w, "start");
  auto st = w.Call(Context().WithTimeout(300ms), {{"op", "silent"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "движок не ответил вовремя");
  EXPECT_FALSE(w.Running());
  EXPECT_FALSE(Alive(pid));
  EXPECT_NE(Echo(w, "fresh"), pid);
}

TEST_F(WorkerTest, StrayLineBreaksTheExchange) {
  Worker w;
  Use(w);
  pid_t pid = Echo(w, "start");
  auto st = w.Call(Context().WithTimeout(20s), {{"op", "stray"}});
  ASSERT_FALSE(st);
  std::string line = "not json " + std::string(300, 'x');
  EXPECT_EQ(st.error().Message(),
            "непонятный ответ движка: " + line.substr(0, 200) + "…: stderr before stray");
  EXPECT_FALSE(w.Running());
  EXPECT_FALSE(Alive(pid));
  EXPECT_NE(Echo(w, "fresh"), pid);
}

TEST_F(WorkerTest, StartFailures) {
  struct Case {
    const char* mode;
    std::string want;
  };
  const Case cases[] = {
      {"notready", "модель не загрузилась: движок не загрузил модель"},
      {"die", "модель не загрузилась: движок завершился: boom on stderr"},
      {"mute", "модель не загрузилась: движок не ответил вовремя"},
  };
  for (const auto& c : cases) {
    Worker w;
    Use(w, c.mode);
    // Only the mute stub must run into the limit; the others answer or end
    // on their own, however slowly a loaded machine starts Python.
    w.Load = std::string(c.mode) == "mute" ? 1s : 30s;
    auto st = w.Call(Context().WithTimeout(20s), {{"op", "echo"}, {"text", "x"}});
    ASSERT_FALSE(st) << c.mode;
    EXPECT_EQ(st.error().Message(), c.want) << c.mode;
    EXPECT_FALSE(w.Running()) << c.mode;
  }

  Worker none;
  EXPECT_EQ(none.Call(Context(), json::object()).error().Message(), "движок остановлен");
  Worker failing;
  failing.Start = []() -> Result<platform::Command> { return Fail("нет скрипта"); };
  EXPECT_EQ(failing.Call(Context(), json::object()).error().Message(), "нет скрипта");
  Worker missing;
  missing.Start = [this]() -> Result<platform::Command> {
    platform::Command c = py_.Command(script_, {}, {});
    c.path = tmp_ / "nothing/python3";
    return c;
  };
  auto m = missing.Call(Context(), json::object());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("движок не запустился: start ")) << m.error().Message();
}

TEST_F(WorkerTest, IdleStopEndsTheProcess) {
  Worker w;
  Use(w);
  w.Idle = 1s;
  pid_t pid = Echo(w, "start");
  auto last = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Echo(w, "pushes the stop"), pid);
  last = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(w.Running());
  EXPECT_TRUE(qelm::testing::Eventually([&] { return !w.Running(); }, 3s));
  auto stoppedAfter = std::chrono::steady_clock::now() - last;
  EXPECT_GE(stoppedAfter, 1s);
  EXPECT_LT(stoppedAfter, 2s);
  EXPECT_TRUE(qelm::testing::Eventually([&] { return !Alive(pid); }));
}

TEST_F(WorkerTest, CallRacingAFiredIdleStopKeepsItsProcess) {
  Worker w;
  Use(w);
  w.Idle = 500ms;
  pid_t pid = Echo(w, "start");
  const std::string mark = tmp_ / "call-in";
  const std::string release = tmp_ / "call-out";
  std::thread racer;
  Status raced;
  std::atomic<int> fires{0};
  std::atomic<bool> heldAtFirst{false};
  std::atomic<pid_t> pidAtSecond{-1};
  w.OnIdleFire = [&] {
    int n = ++fires;
    if (n == 1) {
      // The stop has fired; a call takes the lock before it does, and is
      // known to hold it once the process has its request.
      racer = std::thread([&] {
        raced = w.Call(Context().WithTimeout(20s), {{"op", "hold"}, {"mark", mark}, {"release", release}});
      });
      heldAtFirst = qelm::testing::Eventually([&] { return fs::exists(mark); }, 20s);
    } else if (n == 2) {
      // The process's own idle stop, armed by that call: the loop got here
      // only past the stale stop's check, so this is what that check left.
      pidAtSecond = w.Pid();
    }
  };
  ASSERT_TRUE(qelm::testing::Eventually([&] { return fires.load() >= 1; }, 20s));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return heldAtFirst.load(); }, 20s));
  std::ofstream{release}.put('\n');
  racer.join();
  EXPECT_TRUE(raced) << raced.error().Message();
  // The stale stop did nothing: the process served on until its own idle
  // time, and that stop still ends it.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return pidAtSecond.load() != -1; }, 20s));
  EXPECT_EQ(pidAtSecond.load(), pid);
  EXPECT_TRUE(qelm::testing::Eventually([&] { return !w.Running(); }, 20s));
  EXPECT_TRUE(qelm::testing::Eventually([&] { return !Alive(pid); }, 20s));
}

TEST(Shorten, CutsAtCodePoints) {
  EXPECT_EQ(Shorten("  short \n"), "short");
  std::string cyr;
  for (int i = 0; i < 201; ++i) cyr += "я";
  EXPECT_EQ(Shorten(cyr), cyr.substr(0, 400) + "…");
  EXPECT_EQ(Shorten(cyr.substr(0, 400)), cyr.substr(0, 400));
}

}  // namespace
}  // namespace qelm::speechrt
