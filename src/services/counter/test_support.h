#pragma once
// The counters service's bench: files in a temporary folder, recorded
// events, a chat bus that keeps what is sent, and a clock the test moves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/platform.h"
#include "services/counter/service.h"
#include "testing/plugin_fakes.h"
#include "testing/support.h"

namespace qelm::counter::test {

using Recorder = qelm::testing::EventRecorder;
using FakeBus = qelm::testing::FakePluginBus;

// A timer counter "t" («Таймер», command «таймер») of the mode, made from
// the default counter.
inline Counter TimerCounter(const std::string& mode, int64_t startSec) {
  Counter t = DefaultConfig().Counters[0];
  t.ID = "t";
  t.Name = "Таймер";
  t.Command = "таймер";
  t.Kind = "timer";
  t.Timer.Mode = mode;
  t.Timer.StartSec = startSec;
  return t;
}

// The timer watcher's ticks, given one at a time: Tick returns once the
// watcher has run that tick and waits for the next.
class ManualTicker {
 public:
  bool Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++arrived_;
    waiting_ = true;
    cv_.notify_all();
    ctx.WaitFor(cv_, lock, std::chrono::hours(1), [&] { return granted_; });
    waiting_ = false;
    const bool tick = granted_;
    granted_ = false;
    return tick && !ctx.Done();
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return waiting_ && !granted_; });
      const int64_t at = arrived_;
      granted_ = true;
      cv_.notify_all();
      // Back in Wait: the tick has run.
      cv_.wait(lock, [&] { return arrived_ > at; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t arrived_ = 0;
  bool waiting_ = false, granted_ = false;
};

class Bench : public ::testing::Test {
 protected:
  void SetUp() override { now_ = ParseRFC3339("2026-03-01T12:00:00Z").value(); }
  void TearDown() override {
    if (svc_) (void)svc_->Stop();
  }
  Service& Make() {
    svc_ = Service::New(rec_, bus_, configPath_, valuesPath_, dir_ / "overlays/counters");
    svc_->SetLogPath(logPath_);
    svc_->SetClock([this] {
      std::lock_guard lock(mu_);
      return now_;
    });
    svc_->SetTickWait([this](const Context& ctx, std::chrono::milliseconds) { return ticker_.Wait(ctx); });
    return *svc_;
  }
  // Settings with one more counter "c" besides the defaults.
  void WriteSettings(const FileConfig& cfg) {
    ASSERT_TRUE(writeJSONFile(configPath_, ordered_json(cfg)));
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  json ValuesFile() { return ParseJSON(platform::ReadFile(valuesPath_).value()).value(); }
  json LogFile() { return ParseJSON(platform::ReadFile(logPath_).value()).value(); }

  qelm::testing::TempDir dir_;
  std::string configPath_ = dir_ / "config/counters.json";
  std::string valuesPath_ = dir_ / "config/counter-values.json";
  std::string logPath_ = dir_ / "config/counter-log.json";
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeBus> bus_ = std::make_shared<FakeBus>();
  std::shared_ptr<Service> svc_;
  std::mutex mu_;
  Time now_{};
  ManualTicker ticker_;
};

}  // namespace qelm::counter::test
