/*
 * Tests the service registry (Manager), the event Hub and the plugin manifest model. FakeService
 * appends "start <name>" or "stop <name>" to a log vector the test owns, so each case can check
 * both the returned status and which calls reached a service, and in what order. Manager cases run
 * in sequence against one shared registry and FakeService, so a case may depend on the state the
 * case before it left. Recorder stands in for both Hub audiences and records the order in which
 * each is reached.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hub.h"
#include "core/manager.h"
#include "core/service.h"

namespace qelm::core {
namespace {

// A service that records what the registry asks of it into a shared log.
class FakeService : public Service {
 public:
  FakeService(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  std::string Name() const override { return name_; }
  // Start writes to the log before it checks startErr, so a failed start still shows "start
  // <name>" in the log, and running stays false.
  qelm::Status Start() override {
    log_->push_back("start " + name_);
    if (!startErr.empty()) return Fail(startErr);
    running = true;
    return {};
  }
  ServiceStatus Status() override { return {name_, running, lastError}; }
  // Stop clears running before it returns stopErr, so a failed stop still leaves the service
  // reported as not running.
  qelm::Status Stop() override {
    log_->push_back("stop " + name_);
    running = false;
    if (!stopErr.empty()) return Fail(stopErr);
    return {};
  }
  bool running = false;
  std::string lastError, startErr, stopErr;

 private:
  std::string name_;
  // Borrowed, not owned: each test declares the log before its Manager, so the log is destroyed
  // after the manager and its services.
  std::vector<std::string>* log_;
};

TEST(ManagerTest, RegisterErrors) {
  std::vector<std::string> log;
  Manager m;
  // The pointer is kept so that the registered object can be changed later and seen through
  // GetServices.
  auto first = std::make_shared<FakeService>("chat", &log);
  ASSERT_TRUE(m.Register(first));
  ASSERT_TRUE(m.Register(std::make_shared<FakeService>("gacha", &log)));

  struct Case {
    std::shared_ptr<Service> svc;
    std::string want;
  } cases[] = {
      {nullptr, "service is nil"},
      {std::make_shared<FakeService>("", &log), "service name is empty"},
      {std::make_shared<FakeService>("chat", &log), "service \"chat\" is already registered"},
  };
  // Each rejected registration must fail with exactly its message: null, then an empty name, then
  // a name already taken.
  for (const auto& c : cases) {
    auto st = m.Register(c.svc);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // The failed registrations changed nothing: same order, the first chat kept.
  first->lastError = "first";
  // Status reads lastError from the live object, so "first" shows the registry still holds the
  // original chat, not the rejected duplicate.
  EXPECT_THAT(m.GetServices(), ::testing::ElementsAre(ServiceStatus{"chat", false, "first"},
                                                      ServiceStatus{"gacha", false, ""}));
}

TEST(ManagerTest, StartAndStopByName) {
  std::vector<std::string> log;
  Manager m;
  auto svc = std::make_shared<FakeService>("chat", &log);
  ASSERT_TRUE(m.Register(svc));

  struct Case {
    const char* what;
    // Each call captures m and svc by reference, so the cases act on one registry in order: start,
    // start again, stop, stop again, then a failing start.
    std::function<Status()> call;
    std::string wantErr;  // empty: success
    std::vector<std::string> wantLog;
  } cases[] = {
      {"unknown start", [&] { return m.Start("nope"); }, "unknown service \"nope\"", {}},
      {"unknown stop", [&] { return m.Stop("ча\"т"); }, "unknown service \"ча\\\"т\"", {}},
      {"start", [&] { return m.Start("chat"); }, "", {"start chat"}},
      {"start while running", [&] { return m.Start("chat"); }, "service \"chat\" is already running", {}},
      {"stop", [&] { return m.Stop("chat"); }, "", {"stop chat"}},
      {"stop while stopped still asks the service", [&] { return m.Stop("chat"); }, "", {"stop chat"}},
      {"service start error unchanged",
       [&] {
         // Setting startErr here after the earlier stop makes the next Start reach the service,
         // log the call and fail with the service's own message.
         svc->startErr = "twitch channel is not configured";
         return m.Start("chat");
       },
       "twitch channel is not configured",
       {"start chat"}},
  };
  // The log is cleared per case, so wantLog holds only the calls that case made. An empty log
  // shows the manager refused without asking the service: an unknown name, or a start while
  // running. A stop while stopped still reaches the service.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    auto st = c.call();
    if (c.wantErr.empty()) {
      // gtest streams the message only when the check fails, so st.error() is read only when st
      // holds an error.
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantErr);
    }
    EXPECT_EQ(log, c.wantLog);
  }
}

// None of a, b, c is started. StopAll still calls Stop on each, in reverse registration order, and
// b's "boom" does not keep a from being stopped.
TEST(ManagerTest, StopAllInReverseOrderPastErrors) {
  std::vector<std::string> log;
  Manager m;
  EXPECT_TRUE(m.GetServices().empty());
  for (const char* n : {"a", "b", "c"}) {
    auto s = std::make_shared<FakeService>(n, &log);
    if (std::string(n) == "b") s->stopErr = "boom";
    ASSERT_TRUE(m.Register(s));
  }
  m.StopAll();
  EXPECT_THAT(log, ::testing::ElementsAre("stop c", "stop b", "stop a"));
}

// One object can play either or both audiences; the "ui" and "ws" prefixes show which path
// delivered each event, and in what order.
struct Recorder : UIEmitter, Broadcaster {
  std::vector<std::string> got;
  void Emit(std::string_view e, const json& p) override { got.push_back("ui " + std::string(e) + " " + p.dump()); }
  void BroadcastJSON(std::string_view e, const json& p) override {
    got.push_back("ws " + std::string(e) + " " + p.dump());
  }
};

TEST(HubTest, ReachesOnlyJoinedAudiencesUIFirst) {
  Hub hub;
  hub.Broadcast("app:error", "lost");  // nobody joined: no effect, nothing kept

  auto server = std::make_shared<Recorder>();
  hub.SetBroadcaster(server);
  // With only a broadcaster set, the event goes out on the "ws" path alone. Its keys come out
  // sorted, as plain json orders them.
  hub.Broadcast("service:status", ServiceStatus{"chat", true, ""});
  EXPECT_THAT(server->got, ::testing::ElementsAre(R"(ws service:status {"lastError":"","name":"chat","running":true})"));

  auto both = std::make_shared<Recorder>();
  hub.SetContext(both);
  hub.SetBroadcaster(both);
  // With both audiences set, the UI emit comes before the websocket broadcast.
  hub.Broadcast("overlay:reload", OverlayReload{"chat"});
  EXPECT_THAT(both->got, ::testing::ElementsAre(R"(ui overlay:reload {"overlay":"chat"})",
                                                R"(ws overlay:reload {"overlay":"chat"})"));
}

TEST(ServiceModelTest, PageResolveSizeAndManifest) {
  // The second "chat" entry is a duplicate: Page returns the first match, so the label is "Чат".
  // The lookup is case-sensitive, so "Chat" finds nothing.
  PluginManifest m{"chat",
                   {{"chat", "Чат", "/overlay/chat", 400, 720},
                    {"chat", "dup", "/x", 1, 1},
                    {"viewers", "Зрители", "/overlay/viewers", 360, 48}}};
  ASSERT_TRUE(m.Page("chat"));
  EXPECT_EQ(m.Page("chat")->Label, "Чат");
  EXPECT_FALSE(m.Page("Chat"));

  const OverlayPage& page = m.Overlays[0];
  struct Case {
    int w, h;
    Size want;
  } cases[] = {{300, 200, {300, 200}}, {0, 200, {400, 720}}, {300, -1, {400, 720}}, {-5, -5, {400, 720}}};
  // The requested size is kept only when both sides are positive. Otherwise both fall back to the
  // page's size, so 300x-1 gives 400x720, not 300x720.
  for (const auto& c : cases) EXPECT_EQ(ResolveSize(page, c.w, c.h), c.want) << c.w << "x" << c.h;

  // The JSON form reads back as the same manifest, keys in field order.
  ordered_json j = m;
  EXPECT_EQ(j["overlays"][0].dump(), R"({"id":"chat","label":"Чат","path":"/overlay/chat","width":400,"height":720})");
  auto back = ParsePluginManifest(j.dump());
  ASSERT_TRUE(back) << back.error().Message();
  // The round trip keeps every entry, the duplicate id included.
  EXPECT_EQ(*back, m);
  // A name that is a number is rejected rather than converted.
  EXPECT_FALSE(ParsePluginManifest(R"({"name": 5})"));
}

}  // namespace
}  // namespace qelm::core
