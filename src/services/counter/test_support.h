#pragma once
// The counters service's bench: files in a temporary folder, recorded
// events, a chat bus that keeps what is sent, and a clock the test moves.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/platform.h"
#include "services/counter/service.h"
#include "testing/plugin_fakes.h"
#include "testing/support.h"

namespace qelm::counter::test {

using Recorder = qelm::testing::EventRecorder;
using FakeBus = qelm::testing::FakePluginBus;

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
};

}  // namespace qelm::counter::test
