#pragma once
// The counters service's bench: files in a temporary folder, recorded
// events, a chat bus that keeps what is sent, and a clock the test moves.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/platform.h"
#include "services/counter/service.h"
#include "testing/support.h"

namespace qelm::counter::test {

class Recorder : public Broadcaster {
 public:
  void Broadcast(std::string_view event, const json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), payload);
  }
  std::vector<json> Of(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& [e, p] : events)
      if (e == name) out.push_back(p);
    return out;
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return events.size();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

class FakeBus : public ChatBus {
 public:
  core::Subscription OnMessage(chat::MessageHandler fn) override {
    std::lock_guard lock(mu);
    onMessage = std::move(fn);
    return core::Subscription(1, [this] {
      std::lock_guard lock(mu);
      onMessage = nullptr;
    });
  }
  core::Subscription OnEvent(chat::EventHandler) override { return core::Subscription(2, [] {}); }
  qelm::Status Start() override {
    std::lock_guard lock(mu);
    if (!startError.empty()) return Fail(startError);
    ++users;
    return {};
  }
  qelm::Status Stop() override {
    std::lock_guard lock(mu);
    --users;
    return {};
  }
  qelm::Status Send(const Context&, const chat::SendRequest& req) override {
    std::lock_guard lock(mu);
    sent.push_back(req);
    if (!sendError.empty()) return Fail(sendError);
    return {};
  }
  // Delivers a chat message as the bus would, to the registered handler.
  void Deliver(const chat::Incoming& msg) {
    chat::MessageHandler fn;
    {
      std::lock_guard lock(mu);
      fn = onMessage;
    }
    if (fn) fn(msg);
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : sent) out.push_back(r.Text);
    return out;
  }
  std::mutex mu;
  chat::MessageHandler onMessage;
  std::vector<chat::SendRequest> sent;
  std::string startError, sendError;
  int users = 0;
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
