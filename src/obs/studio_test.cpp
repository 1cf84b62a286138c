// The OBS operations against Debian's OBS Studio, started under a private
// Xvfb with a throw-away settings folder. OBS 29 keeps its WebSocket
// settings in global.ini: the fixture lays them down switched off, as OBS
// leaves them, and our own code switches the server on there before OBS
// starts, so OBS listening is the proof that it wrote where OBS reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "obs/client.h"
#include "obs/link.h"
#include "obs/test_support.h"
#include "obs/settings.h"
#include "platform/platform.h"
#include "platform/xvfb_test_support.h"
#include "testing/support.h"

namespace qelm::obs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool OBSInstalled() { return std::system("command -v obs >/dev/null 2>&1") == 0; }

class OBSStudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!OBSInstalled() || !platform::testing::Xvfb::Installed()) return;
    tmp_ = new qelm::testing::TempDir();
    tmp_->SetConfigHome();
    fs::create_directories(*tmp_ / "home");
    fs::create_directories(*tmp_ / "obs-studio");
    port_ = qelm::testing::FreePort();
    ASSERT_TRUE(platform::WriteFile(*tmp_ / "obs-studio/global.ini",
                                    fmt::format("[General]\nFirstRun=true\n\n[OBSWebSocket]\nFirstLoad=false\n"
                                                "ServerEnabled=false\nServerPort={}\nAlertsEnabled=false\n"
                                                "AuthRequired=true\nServerPassword=\n",
                                                port_)));
    auto enabled = EnableWebSocket([] { return Result<bool>(false); });
    ASSERT_TRUE(enabled) << enabled.error().Message();
    ASSERT_FALSE(fs::exists(*tmp_ / "obs-studio/plugin_config")) << "OBS 29 reads no config.json";
    auto local = ReadLocalServer();
    ASSERT_TRUE(local && local->Enabled && local->AuthRequired && !local->Password.empty() && local->Port == port_);
    password_ = local->Password;

    xvfb_ = new platform::testing::Xvfb();
    std::string why;
    ASSERT_TRUE(xvfb_->Start(why)) << why;
    obs_ = new qelm::testing::Process();
    ASSERT_TRUE(obs_->Start({"obs", "--multi", "--disable-shutdown-check", "--disable-missing-files-check",
                             "--minimize-to-tray"},
                            {{"DISPLAY", xvfb_->Display()},
                             {"HOME", *tmp_ / "home"},
                             {"XDG_CONFIG_HOME", tmp_->Path()},
                             {"QT_QPA_PLATFORM", "xcb"}},
                            *tmp_ / "home"));
    // OBS loads its modules before the WebSocket server listens.
    ASSERT_TRUE(qelm::testing::WaitForPort(port_, 90s)) << obs_->Output();
  }

  static void TearDownTestSuite() {
    if (obs_) obs_->Stop(10s);
    delete obs_;
    delete xvfb_;
    delete tmp_;
    obs_ = nullptr;
    xvfb_ = nullptr;
    tmp_ = nullptr;
  }

  void SetUp() override {
    if (!OBSInstalled()) GTEST_SKIP() << "obs-studio is not installed";
    if (!platform::testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(obs_, nullptr);
    ASSERT_TRUE(obs_->Running()) << obs_->Output();
  }

  json Ask(const std::string& type, const json& data = nullptr) { return testing::Ask(port_, password_, type, data); }

  static inline qelm::testing::TempDir* tmp_ = nullptr;
  static inline platform::testing::Xvfb* xvfb_ = nullptr;
  static inline qelm::testing::Process* obs_ = nullptr;
  static inline int port_ = 0;
  static inline std::string password_;
};

TEST_F(OBSStudio, TestConnectionAuthenticatesWithTheGeneratedPassword) {
  auto ok = TestConnection({.Host = "127.0.0.1", .Port = port_, .Password = password_});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->starts_with("Подключено: OBS 29.")) << *ok;
  EXPECT_TRUE(ok->ends_with(", obs-websocket 5.1.0.")) << *ok;
  EXPECT_TRUE(obs_->Running());
}

// Connections OBS has logged so far.
int ConnectionsLogged(const std::string& log) {
  int n = 0;
  for (size_t at = 0; (at = log.find("New WebSocket client has connected", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST_F(OBSStudio, AWrongPasswordIsRefusedWithThePasswordTextAndNotRetried) {
  const int before = ConnectionsLogged(obs_->Output());
  auto wrong = TestConnection({.Host = "127.0.0.1", .Port = port_, .Password = password_ + "x"});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kind::kAuthFailed)) << wrong.error().Message();
  EXPECT_EQ(wrong.error().Message(),
            "OBS не принял пароль WebSocket. Скопируйте пароль из OBS → Инструменты → Настройки сервера WebSocket → "
            "«Показать данные для подключения» в QELM: Настройки → OBS.");
  ASSERT_TRUE(obs_->WaitForOutput("has disconnected with code `4009`", 10s)) << obs_->Output();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ConnectionsLogged(obs_->Output()), before + 1) << obs_->Output();
  // OBS still serves the right password afterwards.
  EXPECT_TRUE(TestConnection({.Host = "127.0.0.1", .Port = port_, .Password = password_}));
}

TEST_F(OBSStudio, ScenesAreListedAndSwitchedWithTheLocalSettings) {
  Ask("CreateScene", {{"sceneName", "QELM Конец"}});
  // A blank connection on this computer takes port and password from OBS's
  // WebSocket settings file.
  config::OBSConfig blank;
  auto scenes = ListScenes(blank);
  ASSERT_TRUE(scenes) << scenes.error().Message();
  EXPECT_EQ(*scenes, (std::vector<std::string>{"Scene", "QELM Конец"}));

  ASSERT_TRUE(SwitchScene(blank, "QELM Конец"));
  EXPECT_EQ(Ask("GetCurrentProgramScene")["currentProgramSceneName"], "QELM Конец");
  ASSERT_TRUE(SwitchScene({"127.0.0.1", port_, password_}, "Scene"));
  EXPECT_EQ(Ask("GetCurrentProgramScene")["currentProgramSceneName"], "Scene");
}

TEST_F(OBSStudio, AnOBSWithoutTheBrowserSourceIsToldInRussianWithTheAddressAndSize) {
  // This OBS build has no browser-source plugin; the blank connection takes
  // port and password from global.ini.
  auto added = AddOverlay({}, {"Чат", "http://127.0.0.1:8080/overlay/chat", 400, 600});
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().Is(kind::kNoBrowserSource)) << added.error().Message();
  EXPECT_TRUE(added.error().Message().starts_with("В этом OBS нет источника «Браузер»")) << added.error().Message();
  EXPECT_TRUE(added.error().Message().ends_with("адрес http://127.0.0.1:8080/overlay/chat, ширина 400, высота 600."))
      << added.error().Message();
  // OBS itself would have refused the kind with 605, which the streamer
  // meets in Russian where it still happens.
  auto c = Dial(Context().WithTimeout(10s), "127.0.0.1", port_, password_);
  ASSERT_TRUE(c) << c.error().Message();
  auto st = (*c)->Call("CreateInput", {{"sceneName", "Scene"}, {"inputName", "x"}, {"inputKind", "browser_source"}});
  (void)(*c)->Close();
  ASSERT_FALSE(st);
  ASSERT_NE(AsRequestError(st.error()), nullptr);
  EXPECT_EQ(AsRequestError(st.error())->Code, 605);
  EXPECT_TRUE(CallFailureText(st.error()).starts_with("в этом OBS нет нужного вида источника")) << CallFailureText(st.error());
}

}  // namespace
}  // namespace qelm::obs
