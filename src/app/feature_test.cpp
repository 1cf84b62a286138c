// The feature registry in the running shell: a registered step runs at its
// number among the shell's and the features' steps and sees what earlier
// steps built, a failing step ends start-up, shut-down steps run in their
// order, services are found by type, and free functions bind as
// operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "core/chat/bus.h"
#include "core/manager.h"
#include "core/service.h"
#include "donations/service.h"
#include "platform/platform.h"
#include "server/server.h"
#include "services/chat/service.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

using ::testing::ElementsAre;

// What the probe steps saw, for the test that starts an App.
struct Probe {
  std::mutex mu;
  bool armed = false;
  bool failAt13 = false;
  std::vector<std::string> seen;
  void note(std::string s) {
    std::lock_guard lock(mu);
    if (armed) seen.push_back(std::move(s));
  }
};
Probe& probe() {
  static Probe p;
  return p;
}

struct Marker {
  int value = 0;
};

// Between the chat plugin (12) and the donation intake (14).
const StartupRegistration kProbe13({13}, "probe", [](Startup& w) -> Status {
  probe().note(std::string("13 shared:") + (w.hub && w.server && w.bus && w.db ? "yes" : "no"));
  probe().note(std::string("13 chat:") + (w.Find<chatsvc::Service>() ? "yes" : "no"));
  probe().note(std::string("13 intake:") + (w.Find<donations::Service>() ? "yes" : "no"));
  probe().note(std::string("13 ready:") + (w.app.requireReady() ? "yes" : "no"));
  w.Put(std::make_shared<Marker>(Marker{13}));
  bool fail;
  {
    std::lock_guard lock(probe().mu);
    fail = probe().armed && probe().failAt13;
  }
  if (fail) return Fail("probe step failed");
  return {};
});
// Parts of one step run in their order whatever the files' order.
const StartupRegistration kProbe13b({13, 2}, "probe b", [](Startup&) -> Status {
  probe().note("13.2");
  return {};
});
const StartupRegistration kProbe13a({13, 1}, "probe a", [](Startup&) -> Status {
  probe().note("13.1");
  return {};
});
// After publishing: App answers and the slot filled at 13 is reachable.
const StartupRegistration kProbe29({29}, "probe late", [](Startup& w) -> Status {
  probe().note(std::string("29 ready:") + (w.app.requireReady() ? "yes" : "no"));
  auto m = w.app.service<Marker>();
  probe().note("29 marker:" + std::to_string(m ? m->value : 0));
  w.Put(std::make_shared<Marker>(Marker{29}));
  return {};
});
const ShutdownRegistration kProbeStop({kShutdownBeforePlugins}, "probe", [](App& app) {
  auto m = app.service<Marker>();
  probe().note("stop marker:" + std::to_string(m ? m->value : 0));
  probe().note(std::string("stop ready:") + (app.requireReady() ? "yes" : "no"));
  probe().note(std::string("stop server:") + (app.server() ? "yes" : "no"));
});

// A free function bound as an operation.
Result<int> AddToMarker(App& app, int n) {
  auto m = app.service<Marker>();
  if (!m) return Fail("no marker");
  return m->value + n;
}

class NamedPlugin : public core::OverlayPlugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  qelm::Status Start() override { return {}; }
  core::ServiceStatus Status() override { return {name_, false, ""}; }
  qelm::Status Stop() override { return {}; }
  core::PluginManifest Manifest() override { return {name_, {}}; }
  core::Size OverlaySize(std::string_view) override { return {0, 0}; }

 private:
  std::string name_;
};

class FeatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetConfigHome();
    auto paths = config::PathsUnder(home_ / "Korvalis");
    ASSERT_TRUE(platform::MkdirAll(paths.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths.AppJSON, json{{"httpPort", qelm::testing::FreePort()}}.dump()));
    std::lock_guard lock(probe().mu);
    probe().seen.clear();
    probe().armed = true;
  }
  void TearDown() override {
    std::lock_guard lock(probe().mu);
    probe().armed = false;
    probe().failAt13 = false;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(probe().mu);
    return probe().seen;
  }

  qelm::testing::TempDir home_;
  std::shared_ptr<test::UIRecorder> ui_ = std::make_shared<test::UIRecorder>();
};

TEST_F(FeatureTest, StepsRunByNumberAndSeeWhatEarlierStepsBuilt) {
  {
    App app;
    app.startup({.events = ui_, .logError = [](std::string_view) {}, .ctx = {}});
    ASSERT_TRUE(app.requireReady());
    auto r = Ops::Table().Invoke(app, "GetServices", json::array());
    ASSERT_TRUE(r);
    app.shutdown();
  }
  EXPECT_THAT(Seen(), ElementsAre("13 shared:yes", "13 chat:yes", "13 intake:no", "13 ready:no", "13.1", "13.2",
                                  "29 ready:yes", "29 marker:13", "stop marker:29", "stop ready:no",
                                  "stop server:yes"));
}

TEST_F(FeatureTest, AFailingStepEndsStartUp) {
  {
    std::lock_guard lock(probe().mu);
    probe().failAt13 = true;
  }
  App app;
  std::vector<std::string> logged;
  app.startup({.events = ui_, .logError = [&](std::string_view m) { logged.emplace_back(m); }, .ctx = {}});
  EXPECT_FALSE(app.requireReady());
  EXPECT_THAT(logged, ElementsAre("probe step failed"));
  // A feature's own step: its text is its own, the kind says a step failed.
  EXPECT_THAT(ui_->Of("app:error"), ElementsAre(json{{"error", "probe step failed"}, {"kind", "startup_step"}}));
  auto seen = Seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "13.1"), 0) << "no step after the failing one runs";
}

TEST(FeatureOrderTest, PluginsRegisterInTheDocumentedOrderThenTheRest) {
  std::vector<std::shared_ptr<core::Service>> plugins;
  for (const char* name : {"zareriva", "mine", "schedule", "donations", "later", "chat"})
    plugins.push_back(std::make_shared<NamedPlugin>(name));
  SortForRegistration(plugins);
  std::vector<std::string> order;
  for (const auto& p : plugins) order.push_back(p->Name());
  EXPECT_THAT(order, ElementsAre("chat", "donations", "schedule", "zareriva", "mine", "later"));
}

// GetOverlayURLs turns the address table into a JSON object, where a second
// registration of a key would silently overwrite the first: each key is
// registered once, and the list keeps the rank order the overlays screen shows.
TEST(FeatureOrderTest, OverlayAddressesAreRegisteredOnceInRankOrder) {
  std::vector<std::string> keys;
  for (const auto& a : OverlayAddresses()) keys.push_back(a.key);
  for (const auto& k : keys) EXPECT_EQ(std::count(keys.begin(), keys.end(), k), 1) << k;
  std::vector<std::string> known;
  for (const auto& k : keys)
    if (k == "chat" || k == "gacha" || k == "viewers" || k == "media" || k == "ws" || k == "oauth") known.push_back(k);
  EXPECT_THAT(known, ElementsAre("chat", "gacha", "viewers", "media", "ws", "oauth"));
}

TEST(FeatureOpsTest, FreeFunctionsBindWithTheirArguments) {
  qelm::testing::TempDir home;
  home.SetConfigHome();
  Ops ops;
  ops.Add("AddToMarker", &AddToMarker);
  App app;  // not started: the slot is empty
  EXPECT_EQ(ops.CallText(app, R"({"name":"AddToMarker","args":[2]})"), R"({"ok":false,"error":"no marker"})");
  EXPECT_EQ(ops.CallText(app, R"({"name":"AddToMarker","args":["x"]})").rfind(R"({"ok":false,"error":"argument 1: )", 0),
            0u);
}

TEST(ServiceSlotsTest, OneServicePerTypeReplacedByALaterPut) {
  ServiceSlots slots;
  EXPECT_EQ(slots.Find<Marker>(), nullptr);
  slots.Put(std::make_shared<Marker>(Marker{1}));
  slots.Put(std::make_shared<int>(7));
  slots.Put(std::make_shared<Marker>(Marker{2}));
  ASSERT_NE(slots.Find<Marker>(), nullptr);
  EXPECT_EQ(slots.Find<Marker>()->value, 2);
  EXPECT_EQ(*slots.Find<int>(), 7);
}

}  // namespace
}  // namespace qelm::app
