// The timer watcher stepped one tick at a time on the injected clock: a
// countdown reaching zero and its zero actions, once; a firing whose write
// failed, written again and not fired again after a restart; timers that
// follow the stream; Stop joining the watcher; the timers' chat commands.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "services/counter/test_support.h"

namespace qelm::counter {
namespace {

using namespace std::chrono_literals;

class CounterWatcher : public test::Bench {
 protected:
  // Settings with one timer "t" of the mode beside the default counter.
  FileConfig Settings(const std::string& mode, int64_t startSec) {
    FileConfig cfg = DefaultConfig();
    Counter t = test::TimerCounter(mode, startSec);
    t.Timer.OnZero = {.Sound = true, .SoundFile = "sound-1.mp3", .Chat = "  Время вышло!  ", .Scene = "Second",
                      .Text = "Конец"};
    cfg.Counters.push_back(t);
    cfg.Commands.Enabled = true;
    cfg.Commands.ShowValue = true;
    cfg.Commands.Reply = true;
    cfg.Commands.CooldownSec = 10;
    cfg.Commands.Role = "mod";
    return cfg;
  }
  Service& Run(const FileConfig& cfg) {
    WriteSettings(cfg);
    auto& svc = Make();
    svc.SetStreamStart([this] {
      std::lock_guard lock(mu_);
      return stream_;
    });
    svc.SetSceneSwitcher([this](const std::string& scene) -> qelm::Status {
      std::lock_guard lock(mu_);
      scenes_.push_back(scene);
      if (!sceneError_.empty()) return Fail(sceneError_);
      return {};
    });
    EXPECT_TRUE(svc.Start());
    return svc;
  }
  int64_t Ms() { return svc_->TimerView("t").value().Ms; }
  size_t Zeros() { return rec_->Of("counter:zero").size(); }
  std::vector<std::string> Scenes() {
    std::lock_guard lock(mu_);
    return scenes_;
  }
  std::vector<LogEntry> Logged(std::string_view reason) {
    std::vector<LogEntry> out;
    for (const auto& e : svc_->Log("t", 300))
      if (e.Reason == reason) out.push_back(e);
    return out;
  }
  chat::Incoming Msg(const std::string& text, bool mod) {
    chat::Incoming m;
    m.ID = "m" + std::to_string(++msgs_);
    m.User = mod ? "Mod" : "Viewer";
    m.Login = mod ? "mod" : "viewer";
    m.IsMod = mod;
    m.Text = text;
    return m;
  }
  void SetStream(Time t) {
    std::lock_guard lock(mu_);
    stream_ = t;
  }

  Time stream_{};
  std::vector<std::string> scenes_;
  std::string sceneError_;
  int msgs_ = 0;
};

TEST_F(CounterWatcher, ACountdownReachesZeroOnceWithEveryZeroAction) {
  auto& svc = Run(Settings("countdown", 600));
  EXPECT_EQ(svc.TimerView("t").value().Ms, 600000);
  EXPECT_FALSE(svc.TimerView("t").value().Running);
  ASSERT_TRUE(svc.ControlTimer("t", "start"));
  Advance(2min);
  EXPECT_EQ(Ms(), 480000);
  ticker_.Tick(4);
  EXPECT_EQ(Zeros(), 0u);

  Advance(8min);
  rec_->Clear();
  ticker_.Tick();
  svc.waitZeroActions();
  auto updates = rec_->Of("counter:update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["value"], 0);
  EXPECT_EQ(updates[0]["delta"], 0);
  EXPECT_FALSE(updates[0].contains("by"));
  EXPECT_EQ(updates[0]["timer"]["zero"], "Конец");
  EXPECT_EQ(updates[0]["timer"]["running"], false);
  EXPECT_EQ(updates[0]["timer"]["ms"], 0);
  ASSERT_EQ(Zeros(), 1u);
  EXPECT_EQ(rec_->Of("counter:zero")[0],
            json({{"id", "t"}, {"sound", true}, {"soundUrl", "asset/sound-1.mp3"}, {"text", "Конец"}}));
  auto zeroLog = Logged("таймер дошёл до нуля");
  ASSERT_EQ(zeroLog.size(), 1u);
  EXPECT_EQ(zeroLog[0].Delta, 0);
  EXPECT_EQ(zeroLog[0].Value, 0);
  EXPECT_EQ(zeroLog[0].By, "");
  ASSERT_EQ(bus_->sent.size(), 1u);
  EXPECT_EQ(bus_->sent[0].Text, "Время вышло!");
  EXPECT_EQ(bus_->sent[0].As, "auto");
  EXPECT_EQ(bus_->sent[0].ReplyToID, "");
  EXPECT_EQ(Scenes(), std::vector<std::string>{"Second"});
  json file = ValuesFile()["timers"]["t"];
  EXPECT_EQ(file["fired"], true);
  EXPECT_EQ(file["running"], false);
  EXPECT_EQ(file["baseMs"], 0);

  // Later ticks do nothing more.
  Advance(1min);
  ticker_.Tick(6);
  svc.waitZeroActions();
  EXPECT_EQ(Zeros(), 1u);
  EXPECT_EQ(bus_->sent.size(), 1u);
  EXPECT_EQ(Scenes().size(), 1u);
  EXPECT_EQ(Logged("таймер дошёл до нуля").size(), 1u);
  EXPECT_EQ(svc.TimerView("t").value().Zero, "Конец");

  // "start" on a fired countdown begins again from its start time.
  auto again = svc.ControlTimer("t", "start").value();
  EXPECT_EQ(again.Ms, 600000);
  EXPECT_TRUE(again.Running);
  EXPECT_EQ(again.Zero, "");
}

TEST_F(CounterWatcher, ZeroActionsOnlyWhatIsSetAndAFailedSceneSwitchIsTheStatus) {
  FileConfig cfg = Settings("countdown", 0);
  cfg.Counters[1].Timer.OnZero.Chat = "   ";
  sceneError_ = "OBS не отвечает";
  auto& svc = Run(cfg);
  // A start time of 0 fires at the first tick after the start.
  ASSERT_TRUE(svc.ControlTimer("t", "start"));
  ticker_.Tick();
  svc.waitZeroActions();
  EXPECT_EQ(Zeros(), 1u);
  EXPECT_TRUE(bus_->sent.empty());
  EXPECT_EQ(Scenes(), std::vector<std::string>{"Second"});
  EXPECT_EQ(svc.Status().LastError, "Не удалось переключить сцену OBS: OBS не отвечает");

  // A running countdown set to 0 fires at the next tick, a paused one
  // only stands at 0.
  ASSERT_TRUE(svc.Set("t", 100));
  ASSERT_TRUE(svc.ControlTimer("t", "start"));
  ASSERT_TRUE(svc.Set("t", 0));
  ticker_.Tick();
  EXPECT_EQ(Zeros(), 2u);
  ASSERT_TRUE(svc.Set("t", 100));
  ASSERT_TRUE(svc.Set("t", 0));
  ticker_.Tick(2);
  EXPECT_EQ(Zeros(), 2u);
  svc.waitZeroActions();
}

TEST_F(CounterWatcher, AFiringWhoseWriteFailedIsWrittenAtTheNextTickAndNotFiredAfterARestart) {
  auto& svc = Run(Settings("countdown", 60));
  ASSERT_TRUE(svc.ControlTimer("t", "start"));
  Advance(61s);
  // The values file cannot be replaced while a folder stands in its place.
  std::filesystem::remove(valuesPath_);
  std::filesystem::create_directory(valuesPath_);
  ticker_.Tick();
  svc.waitZeroActions();
  // The zero still happens, and the failure is the plugin's error.
  EXPECT_EQ(Zeros(), 1u);
  EXPECT_EQ(bus_->sent.size(), 1u);
  const std::string err = svc.Status().LastError;
  EXPECT_FALSE(err.empty());
  // Still unwritable: tried again, said once.
  size_t statuses = rec_->Of("service:status").size();
  ticker_.Tick(3);
  EXPECT_EQ(rec_->Of("service:status").size(), statuses);

  std::filesystem::remove(valuesPath_);
  ticker_.Tick();
  EXPECT_EQ(ValuesFile()["timers"]["t"]["fired"], true);
  EXPECT_EQ(ValuesFile()["timers"]["t"]["running"], false);
  // A tick with nothing owed writes nothing.
  std::filesystem::remove(valuesPath_);
  ticker_.Tick();
  EXPECT_FALSE(platform::Exists(valuesPath_).value());
  ASSERT_TRUE(svc.Add("deaths", 1));

  // A restart on the same files: nothing fires again.
  ASSERT_TRUE(svc.Stop());
  rec_->Clear();
  bus_->sent.clear();
  auto& again = Run(Settings("countdown", 60));
  ticker_.Tick(5);
  again.waitZeroActions();
  EXPECT_EQ(Zeros(), 0u);
  EXPECT_TRUE(bus_->sent.empty());
  EXPECT_EQ(Scenes().size(), 1u);
  EXPECT_EQ(again.TimerView("t").value().Zero, "Конец");
}

TEST_F(CounterWatcher, ACountdownThatRanOutWhileClosedFiresAtTheFirstTick) {
  auto& svc = Run(Settings("subathon", 30));
  ASSERT_TRUE(svc.ControlTimer("t", "start"));
  ASSERT_TRUE(svc.Stop());
  Advance(1h);
  ASSERT_TRUE(svc.Start());
  EXPECT_EQ(Zeros(), 0u);
  ticker_.Tick();
  EXPECT_EQ(Zeros(), 1u);
}

TEST_F(CounterWatcher, AFollowingTimerStartsAndPausesWithTheStream) {
  FileConfig cfg = Settings("stopwatch", 0);
  cfg.Counters[1].Timer.FollowStream = true;
  auto& svc = Run(cfg);
  ticker_.Tick();  // tick 1: no stream yet
  EXPECT_FALSE(svc.TimerView("t").value().Running);

  // The stream opens just after a pass: the next pass, four ticks (2 s)
  // later, starts the timer.
  SetStream(now_ - 5s);
  ticker_.Tick(3);
  EXPECT_FALSE(svc.TimerView("t").value().Running);
  ticker_.Tick();
  EXPECT_TRUE(svc.TimerView("t").value().Running);
  auto started = Logged("стрим начался — таймер запущен");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Delta, 0);
  EXPECT_EQ(ValuesFile()["timers"]["t"]["streamAt"],
            std::chrono::duration_cast<std::chrono::milliseconds>((now_ - 5s).time_since_epoch()).count());

  // Paused by hand during the stream, it stays paused.
  Advance(30s);
  ASSERT_TRUE(svc.ControlTimer("t", "pause"));
  ticker_.Tick(8);
  EXPECT_FALSE(svc.TimerView("t").value().Running);
  EXPECT_EQ(Logged("стрим начался — таймер запущен").size(), 1u);

  // The stream ends while it runs: paused, and logged with its value.
  ASSERT_TRUE(svc.ControlTimer("t", "start"));
  Advance(10s);
  SetStream(Time{});
  ticker_.Tick(4);
  EXPECT_FALSE(svc.TimerView("t").value().Running);
  auto ended = Logged("стрим закончился — таймер на паузе");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Value, 40);
  EXPECT_FALSE(ValuesFile()["timers"]["t"].contains("streamAt"));

  // The next stream starts it again.
  SetStream(now_);
  ticker_.Tick(4);
  EXPECT_TRUE(svc.TimerView("t").value().Running);
  EXPECT_EQ(Logged("стрим начался — таймер запущен").size(), 2u);
}

TEST_F(CounterWatcher, StopWaitsForTheWatcherToEnd) {
  WriteSettings(Settings("countdown", 60));
  auto& svc = Make();
  std::atomic<bool> left{false};
  svc.SetTickWait([&](const Context& ctx, std::chrono::milliseconds) {
    ctx.SleepFor(1h);
    // A watcher that takes a while to notice the stop.
    std::this_thread::sleep_for(50ms);
    left = true;
    return false;
  });
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(svc.Stop());
  EXPECT_TRUE(left);
}

TEST(CounterTimerCommand, WhatIsACommandOfTheTimer) {
  struct Case {
    std::string text;
    std::optional<TimerCommand> want;
  } cases[] = {
      {"!таймер", TimerCommand{.Show = true}},
      {"  !ТАЙМЕР  ", TimerCommand{.Show = true}},
      {"!таймер пуск", TimerCommand{.Action = "start"}},
      {"!ТАЙМЕР СТОП", TimerCommand{.Action = "pause"}},
      {"!таймер продолжить", TimerCommand{.Action = "start"}},
      {"!таймер pause", TimerCommand{.Action = "pause"}},
      {"!таймер сбросить", TimerCommand{.Action = "reset"}},
      {"!таймер +1ч 30м", TimerCommand{.Add = 5400}},
      {"!таймер+5м", TimerCommand{.Add = 300}},
      {"!таймер -2m30s", TimerCommand{.Add = -150}},
      {"!таймер =1ч", TimerCommand{.SetSec = 3600, .HasSet = true}},
      {"!таймер =0", TimerCommand{.SetSec = 0, .HasSet = true}},
      {"!таймер +", std::nullopt},
      {"!таймер 5м", std::nullopt},
      {"!таймер +полчаса", std::nullopt},
      {"!таймер прыжок", std::nullopt},
      {"!таймеры", std::nullopt},
      {"таймер +5", std::nullopt},
      {"!таймер +99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTimerCommand(c.text, "таймер"), c.want) << c.text;
  EXPECT_EQ(parseTimerCommand("!", ""), std::nullopt);
}

TEST(CounterTimerCommand, RepliesShowTheTimeInTheTimersFormat) {
  Counter c;
  c.Name = "Сабатон";
  c.Timer.Format = "words";
  EXPECT_EQ(renderTimer("{name}: {value} {name}", 3723, c), "Сабатон: 1 ч 2 мин Сабатон");
  c.Name = "{value}";
  c.Timer.Format = "ms";
  EXPECT_EQ(renderTimer("{name} = {value}", 45, c), "{value} = 00:45");
}

TEST_F(CounterWatcher, ChatCommandsOfATimer) {
  auto& svc = Run(Settings("countdown", 600));
  bus_->Deliver(Msg("!таймер +1ч 30м", true));
  EXPECT_EQ(Ms(), 6000000);
  ASSERT_EQ(bus_->Texts().size(), 1u);
  EXPECT_EQ(bus_->Texts()[0], "Таймер: 01:40:00");
  EXPECT_EQ(bus_->sent[0].ReplyToUser, "Mod");
  auto log = svc.Log("t", 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Delta, 5400);
  EXPECT_EQ(log[0].Reason, "команда в чате");
  EXPECT_EQ(log[0].By, "Mod");

  // No commands, and a viewer's change, answer nothing and change nothing.
  for (const char* text : {"!таймер +", "!таймер 5м"}) bus_->Deliver(Msg(text, true));
  bus_->Deliver(Msg("!таймер пуск", false));
  EXPECT_EQ(bus_->Texts().size(), 1u);
  EXPECT_FALSE(svc.TimerView("t").value().Running);

  bus_->Deliver(Msg("!таймер пуск", true));
  EXPECT_TRUE(svc.TimerView("t").value().Running);
  Advance(1500ms);
  bus_->Deliver(Msg("!ТАЙМЕР СТОП", true));
  EXPECT_FALSE(svc.TimerView("t").value().Running);
  EXPECT_EQ(Ms(), 5998500);
  EXPECT_EQ(bus_->Texts().back(), "Таймер: 01:39:58");

  // The value for anyone, once per cooldown.
  size_t sent = bus_->Texts().size();
  bus_->Deliver(Msg("!таймер", false));
  bus_->Deliver(Msg("!таймер", false));
  EXPECT_EQ(bus_->Texts().size(), sent + 1);
  Advance(10s);
  bus_->Deliver(Msg("!таймер", false));
  EXPECT_EQ(bus_->Texts().size(), sent + 2);
}

TEST_F(CounterWatcher, ACommandOnAStreamTimerIsRefusedAsThePluginsError) {
  auto& svc = Run(Settings("stream", 0));
  bus_->Deliver(Msg("!таймер старт", true));
  EXPECT_EQ(svc.Status().LastError, "«Таймер» идёт сам вместе со стримом");
  bus_->Deliver(Msg("!таймер +5м", true));
  EXPECT_EQ(svc.Status().LastError, "«Таймер» показывает время стрима, его нельзя изменить");
  EXPECT_TRUE(bus_->sent.empty());
}

}  // namespace
}  // namespace qelm::counter
