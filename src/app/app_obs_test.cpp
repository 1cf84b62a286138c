// The OBS operations as the front end calls them, against the obs-websocket
// peer in testing/peers.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/app_obs.h"
#include "app/ops.h"
#include "config/paths.h"
#include "core/service.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

namespace fs = std::filesystem;

// The password the obs-websocket peer is started with, which the tests send when they connect.
constexpr const char* kPassword = "peer-pass";

// One overlay page to add to OBS.
class PagePlugin : public core::OverlayPlugin {
 public:
  std::string Name() const override { return "pages"; }
  qelm::Status Start() override { return {}; }
  qelm::Status Stop() override { return {}; }
  core::ServiceStatus Status() override { return {"pages", false, ""}; }
  // One page, "pages-chat", at /overlay/chat, 400 × 600. OverlaySize reports the same size, so the
  // recommended and shown sizes agree.
  core::PluginManifest Manifest() override { return {"pages", {{"pages-chat", "Чат", "/overlay/chat", 400, 600}}}; }
  core::Size OverlaySize(std::string_view) override { return {400, 600}; }
};

class AppOBS : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own config home, so config::Resolve points into the temporary directory.
    // The app.json written there holds only a free HTTP port.
    home_.SetConfigHome();
    auto paths = config::Resolve();
    ASSERT_TRUE(paths);
    paths_ = *paths;
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, json{{"httpPort", qelm::testing::FreePort()}}.dump()));
    // The peer reports the port it listens on into peerPort_; its output is printed if it fails to
    // start.
    ASSERT_TRUE(qelm::testing::StartNodePeer(peer_, "obs_websocket.js", {"--password", kPassword}, peerPort_))
        << peer_.Output();
  }

  void Start() {
    Options opts;
    opts.extraPlugins = {std::make_shared<PagePlugin>()};
    // OBS is always reported as not running, so the enable path never sees a running OBS.
    opts.obsRunning = [] { return Result<bool>(false); };
    app_ = std::make_unique<App>(std::move(opts));
    app_->startup({});
    ASSERT_TRUE(app_->requireReady());
  }

  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    // Calls go through the same table the front end uses, with arguments as a JSON array.
    return Ops::Table().Invoke(*app_, op, args);
  }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  qelm::testing::Process peer_;
  int peerPort_ = 0;
  std::unique_ptr<App> app_;
};

TEST_F(AppOBS, OperationsWaitForStartUp) {
  // This App is never started, so every operation must fail with the not-initialized error before
  // touching OBS or the config.
  app_ = std::make_unique<App>();
  const json settings = json::object();
  const std::pair<const char*, json> calls[] = {
      {"GetOBSSettings", json::array()},
      {"SaveOBSSettings", json::array({settings})},
      {"TestOBSConnection", json::array({settings})},
      {"AddOverlayToOBS", json::array({"chat"})}, {"ListOBSScenes", json::array()}, {"EnableOBSWebSocket", json::array()}};
  for (const auto& [op, args] : calls) {
    auto r = Call(op, args);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().Message(), "app is not initialized") << op;
  }
}

TEST_F(AppOBS, SettingsAreStoredTrimmedAndShownWithOBSsOwn) {
  Start();
  // Ports on both sides of the range 1 to 65535 are rejected with the same message.
  for (int bad : {-1, 70000}) {
    auto r = Call("SaveOBSSettings", json::array({{{"host", "x"}, {"port", bad}}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "порт OBS должен быть от 1 до 65535");
  }
  ASSERT_TRUE(Call("SaveOBSSettings", json::array({{{"host", "  127.0.0.1 "},
                                                    {"port", peerPort_},
                                                    {"password", kPassword},
                                                    {"localFound", true}}})));
  auto stored = json::parse(platform::ReadFile(paths_.AppJSON).value());
  // The host comes back trimmed, and localFound, sent as true, is not stored.
  EXPECT_EQ(stored["obs"], (json{{"host", "127.0.0.1"}, {"port", peerPort_}, {"password", kPassword}}));

  auto before = Call("GetOBSSettings");
  ASSERT_TRUE(before) << before.error().Message();
  // The local fields describe OBS's own settings, not the form. With no obs-studio directory in
  // the test home yet, they are false and zero.
  EXPECT_EQ(before->dump(), fmt::format(R"({{"host":"127.0.0.1","port":{},"password":"{}","localFound":false,)"
                                        R"("localEnabled":false,"localPort":0,"localHasPassword":false}})",
                                        peerPort_, kPassword));

  // Creating the obs-studio directory in the test home is what lets the enable step find a local
  // OBS configuration to change.
  fs::create_directories(home_ / "obs-studio");
  auto enabled = Call("EnableOBSWebSocket");
  ASSERT_TRUE(enabled) << enabled.error().Message();
  EXPECT_EQ(*enabled, "Сервер WebSocket в OBS включён. Запустите OBS и нажмите «Добавить в OBS».");
  auto after = Call("GetOBSSettings");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["localFound"], true);
  EXPECT_EQ((*after)["localEnabled"], true);
  // After enabling, the local settings report port 4455 and a password.
  EXPECT_EQ((*after)["localPort"], 4455);
  EXPECT_EQ((*after)["localHasPassword"], true);
}

TEST_F(AppOBS, AddingAPageTwiceCreatesThenUpdates) {
  Start();
  // A proof that fails stores nothing; one that works is what the add dials,
  // with no «Сохранить» in between.
  const int closed = qelm::testing::FreePort();
  // Nothing listens on a port that was just free, so the proof fails and app.json keeps no OBS
  // port.
  ASSERT_FALSE(Call("TestOBSConnection", json::array({{{"port", closed}, {"password", kPassword}}})));
  EXPECT_FALSE(json::parse(platform::ReadFile(paths_.AppJSON).value())["obs"].contains("port"));
  auto tested = Call("TestOBSConnection", json::array({{{"port", peerPort_}, {"password", kPassword}}}));
  ASSERT_TRUE(tested) << tested.error().Message();
  EXPECT_EQ(*tested, "Подключено: OBS 30.0.0, obs-websocket 5.1.0.");
  // Only the fields the form sent are stored; the host stays absent because none was given.
  EXPECT_EQ(json::parse(platform::ReadFile(paths_.AppJSON).value())["obs"],
            (json{{"port", peerPort_}, {"password", kPassword}}));

  // The source name is "QELM — " joined with the page label, and the size is the page's 400 × 600.
  auto first = Call("AddOverlayToOBS", json::array({"pages-chat"}));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->dump(), R"({"scene":"Scene","source":"QELM — Чат","action":"created",)"
                           R"("message":"Добавлено в сцену «Scene» как «QELM — Чат», 400 × 600."})");
  auto second = Call("AddOverlayToOBS", json::array({"pages-chat"}));
  ASSERT_TRUE(second) << second.error().Message();
  // Adding the same page again finds the existing source and updates it instead of adding a second
  // one.
  EXPECT_EQ((*second)["action"], "updated");

  auto missing = Call("AddOverlayToOBS", json::array({"nope"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "оверлей \"nope\" не найден");

  // The scene switch works straight from the settings the successful proof stored.
  ASSERT_TRUE(switchOBSScene(*app_, "Scene"));
  auto scenes = Call("ListOBSScenes");
  ASSERT_TRUE(scenes) << scenes.error().Message();
  EXPECT_EQ(*scenes, ordered_json::array({"Scene"}));
}

}  // namespace
}  // namespace qelm::app
