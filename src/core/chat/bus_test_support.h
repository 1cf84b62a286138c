#pragma once
// Shared pieces of the bus tests: a hub that records what it broadcasts, a
// database in a temporary folder, a bus wired to both, and the control line
// of the scripted chat peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chat/bus.h"
#include "core/hub.h"
#include "storage/db.h"
#include "testing/support.h"

namespace qelm::chat::test {

struct Recorded {
  std::string event;
  json payload;
};

class Recorder : public core::Broadcaster {
 public:
  void BroadcastJSON(std::string_view event, const json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
    cv_.notify_all();
  }
  std::vector<Recorded> Of(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<Recorded> out;
    for (const auto& e : events_) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  size_t Count(const std::string& name) const { return Of(name).size(); }
  // Waits until at least n events of that name arrived.
  bool WaitCount(const std::string& name, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t c = 0;
      for (const auto& e : events_) c += e.event == name ? 1 : 0;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
};

using qelm::testing::Eventually;

// The back-off waits one reconnect loop of a bus asked for, in order; each
// is waited out as usual. Must outlive the bus it is attached to.
class BackoffLog {
 public:
  BackoffLog(BusOptions& o, std::string loop) : loop_(std::move(loop)) {
    o.BackoffWait = [this](const Context& ctx, std::string_view loop, std::chrono::nanoseconds wait) {
      if (loop == loop_) {
        std::lock_guard lock(mu_);
        waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
      }
      return ctx.SleepFor(wait);
    };
  }
  std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::string loop_;
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

class BusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::Open(dir_ / "app.db");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    hub_ = std::make_shared<core::Hub>();
    recorder_ = std::make_shared<Recorder>();
    hub_->SetBroadcaster(recorder_);
    settings_.TwitchChannel = "#Chan";
  }
  std::unique_ptr<Bus> MakeBus(BusOptions opts = {}) {
    return std::make_unique<Bus>(
        hub_, db_,
        [this] {
          std::lock_guard lock(settingsMu_);
          return settings_;
        },
        nullptr, std::move(opts));
  }
  void SetSettings(const std::function<void(config::AppConfig&)>& f) {
    std::lock_guard lock(settingsMu_);
    f(settings_);
  }
  // The stored chat lines, once the bus's writer has committed what it read.
  int64_t Messages(Bus& bus) {
    bus.FlushStore();
    return db_->ChatMessageCount().value_or(-1);
  }

  qelm::testing::TempDir dir_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<core::Hub> hub_;
  std::shared_ptr<Recorder> recorder_;
  std::mutex settingsMu_;
  config::AppConfig settings_;
};

// The control line of testing/peers/twitch-irc-peer.js.
class PeerControl {
 public:
  explicit PeerControl(int port) : conn_(qelm::testing::ConnectLoopback(port)) {
    if (conn_.Ok()) (void)conn_.Write("CTL\n");
  }
  bool Ok() const { return conn_.Ok(); }
  bool Send(const std::string& raw) { return command("SEND " + raw); }
  bool Reconnect() { return command("RECONNECT"); }
  bool Drop() { return command("DROP"); }

 private:
  bool command(const std::string& line) {
    std::string answer;
    return conn_.Write(line + "\n") && conn_.ReadLine(answer, std::chrono::seconds(10)) && answer == "ok";
  }
  qelm::testing::LoopbackConn conn_;
};

// Waits until both of the program's connections have joined #chan on the
// peer: the user's, which only sends, and the anonymous one the chat is read
// on. The peer hands a line only to the connections joined by then, so a
// line sent before the reader's join is never seen.
inline bool WaitForChatJoins(qelm::testing::Process& irc, const std::string& user, std::chrono::milliseconds limit) {
  return irc.WaitForOutput("join " + user + " #chan", limit) && irc.WaitForOutput("join justinfan", limit);
}

// Counts the lines of a peer's output that contain text.
inline size_t CountLines(const std::string& output, const std::string& text) {
  size_t n = 0, pos = 0;
  while ((pos = output.find(text, pos)) != std::string::npos) {
    ++n;
    pos += text.size();
  }
  return n;
}

}  // namespace qelm::chat::test
