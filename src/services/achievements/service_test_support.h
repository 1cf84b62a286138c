/*
 * Builds each achievements service over a real app.db in a temporary folder, a hub whose
 * broadcasts land in a recorder, and a chat bus whose network start is skipped. Make hands the
 * service the database and a clock that reads now_ under mu_, so Advance moves the service's time
 * without sleeping. mu_ also guards busChannel_, which the bus reads through its settings callback
 * on other threads. The two fakes only count reads and live subscriptions, which lets tests check
 * what Start and Stop touch.
 */
#pragma once
// The achievements service's test bench: a real app.db in a temporary
// folder, a real hub whose events are recorded, a chat bus without network,
// a clock the test moves, and stand-ins for the statistics' open stream and
// the donation intake.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "config/app_config.h"
#include "core/chat/bus.h"
#include "core/hub.h"
#include "platform/platform.h"
#include "services/achievements/service.h"
#include "storage/ach_store.h"
#include "storage/chat_store.h"
#include "storage/gacha_store.h"
#include "storage/db.h"
#include "testing/plugin_fakes.h"
#include "testing/support.h"

namespace qelm::achievements::test {

using namespace std::chrono_literals;

using Recorder = qelm::testing::EventRecorder;

class FakeStats : public StreamStats {
 public:
  std::pair<storage::StreamRow, bool> CurrentStream() override {
    // calls counts every read, so caching tests can see how often the service asked.
    ++calls;
    storage::StreamRow r = row;
    // id overrides the row's ID, so a test sets id and open without filling a whole row.
    r.ID = id;
    return {r, open};
  }
  storage::StreamRow row;
  int64_t id = 0;
  bool open = false;
  int calls = 0;
};

class FakeDonations : public donations::DonationSource {
 public:
  core::Subscription Subscribe(donations::Subscriber fn) override {
    // An empty subscriber gets an empty subscription and leaves active unchanged.
    if (!fn) return {};
    std::lock_guard lock(mu);
    ++active;
    // Releasing the subscription calls Unsubscribe, which lowers active again; the handle passed
    // is ignored.
    return core::Subscription(++next, [this] { Unsubscribe(0); });
  }
  void Unsubscribe(donations::Handle) override {
    std::lock_guard lock(mu);
    --active;
  }
  int Active() {
    std::lock_guard lock(mu);
    return active;
  }
  std::mutex mu;
  int active = 0;
  int64_t next = 0;
};

inline json StatusJSON(bool running, const std::string& lastError) {
  return json{{"name", "achievements"}, {"running", running}, {"lastError", lastError}};
}

class ServiceBench : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "config/achievements.json";
    db_ = storage::DB::Open(dir_ / "app.db").value();
    hub_->SetBroadcaster(rec_);
    bus_ = std::make_shared<chat::Bus>(
        hub_, db_,
        [this] {
          config::AppConfig c;
          std::lock_guard lock(mu_);
          c.TwitchChannel = busChannel_;
          return c;
        },
        nullptr);
    bus_->SkipNetworkStart();
    // A fixed start keeps due times and cache expiries exact.
    now_ = ParseRFC3339("2026-03-01T12:00:00Z").value();
  }
  void TearDown() override {
    // Each Make replaces svc_, so only the most recent service is stopped here.
    if (svc_) (void)svc_->Stop();
  }
  // The service under test; src gets the database unless noDB.
  Service& Make(Sources src = {}, Options opts = {}, bool noDB = false) {
    // With noDB, src.DB stays as the caller gave it, by default empty.
    if (!noDB) src.DB = db_;
    // A chatBus_ set before Make takes the real bus's place.
    svc_ = Service::New(core::SinkOf(hub_), chatBus_ ? chatBus_ : chat::PluginBusOf(bus_), path_, dir_ / "overlays/achievements", std::move(src),
                        std::move(opts));
    svc_->SetClock([this] {
      std::lock_guard lock(mu_);
      return now_;
    });
    return *svc_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SetBusChannel(std::string c) {
    std::lock_guard lock(mu_);
    busChannel_ = std::move(c);
  }
  static FileConfig WithCustom(std::vector<Achievement> custom) {
    FileConfig c = DefaultConfig();
    // Customs go first, so Achievements[0] is the first custom one.
    c.Achievements.insert(c.Achievements.begin(), custom.begin(), custom.end());
    return c;
  }
  static Achievement Custom(std::string id, double threshold = 5) {
    return {.ID = std::move(id), .Name = "Своё", .Icon = "🎯", .Metric = "messages", .Threshold = threshold,
            .Enabled = true};
  }
  std::vector<std::string> GrantIDs(const std::string& subject) {
    std::vector<std::string> out;
    auto grants = db_->AchGrants(subject).value();
    for (const auto& g : grants) out.push_back(g.AchievementID);
    // Sorted so comparisons do not depend on the store's order.
    std::sort(out.begin(), out.end());
    return out;
  }

  qelm::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<core::Hub> hub_ = std::make_shared<core::Hub>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<chat::Bus> bus_;
  std::shared_ptr<Service> svc_;
  // In place of the bus, when set before Make.
  std::shared_ptr<ChatBus> chatBus_;
  std::mutex mu_;
  std::string busChannel_ = "#Chan";
  Time now_{};
};

}  // namespace qelm::achievements::test
