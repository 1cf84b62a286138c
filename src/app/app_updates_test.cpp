// The update operations as the front end reaches them: through the
// operation table of a started application, against a local release peer.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "core/hub.h"
#include "core/service.h"
#include "desktop/window.h"
#include "platform/platform.h"
#include "testing/support.h"
#include "updates/service.h"
#include "updates/testdata/fixture.h"

namespace qelm::app {
namespace {

using namespace qelm::updates::testing;

// A plugin that only runs, so the question names the running overlays.
class RunningPlugin : public core::OverlayPlugin {
 public:
  std::string Name() const override { return "runner"; }
  qelm::Status Start() override { return {}; }
  // Reports itself as running, so anyServiceRunning answers true and the install question mentions
  // interrupted overlays.
  core::ServiceStatus Status() override { return {"runner", true, ""}; }
  qelm::Status Stop() override { return {}; }
  core::PluginManifest Manifest() override { return {"runner", {}}; }
  core::Size OverlaySize(std::string_view) override { return {}; }
};

class AppUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer must already be serving, because its origin goes into the update options below.
    ASSERT_TRUE(peer.Ok());
    home.SetConfigHome();
    auto paths = config::PathsUnder(home / "Korvalis");
    ASSERT_TRUE(platform::MkdirAll(paths.ConfigDir));
    // A free port for httpPort keeps the server from colliding with another listener.
    ASSERT_TRUE(platform::WriteFile(paths.AppJSON, json{{"httpPort", qelm::testing::FreePort()}}.dump()));
    // The same folder startUpdates derives from DataDir, so the test can look for the downloaded
    // file there.
    updatesDir = platform::Join(paths.DataDir, "updates");
    // Trusts the test signer's key, so releases signed with signer pass verification.
    official::SetDevelopmentReleaseKey(signer.PublicKeyBase64());

    Options opts;
    opts.extraPlugins = {std::make_shared<RunningPlugin>()};
    // Runs inside startUpdates after the build defaults are set, so these values replace them.
    opts.setupUpdates = [this](updates::ServiceOptions& o) {
      o.version = "1.0.0";
      o.development = true;  // no check of its own
      o.originForTests = peer.Origin();
      // The probe always fails. Any install that reaches preparation therefore ends with "disk is
      // read-only", after the download is already on disk.
      o.prepare.probe = [](const std::string&) -> Status { return Fail("disk is read-only"); };
    };
    app = std::make_unique<App>(std::move(opts));
  }
  void Start() {
    // The window records every dialog, answers with the current value of answer, and counts quits
    // instead of closing anything.
    app->startup({.events = events,
                  .logError = [](std::string_view) {},
                  .ctx = {},
                  .messageDialog = [this](const desktop::DialogOptions& d) -> Result<std::string> {
                    asked.push_back(d);
                    return answer;
                  },
                  .quit = [this] { ++quits; }});
    // Start fails the test through ASSERT rather than returning a status, so callers need no
    // check.
    ASSERT_TRUE(app->requireReady());
  }
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app, op, args);
  }
  // Maps success to "<no error>", so a single EXPECT_EQ on the message also catches an unexpected
  // success.
  std::string ErrorOf(std::string_view op) {
    auto r = Call(op);
    return r ? "<no error>" : r.error().Message();
  }

  official::testing::TestSigner signer;
  ReleasePeer peer;
  qelm::testing::TempDir home;
  std::string updatesDir;
  std::shared_ptr<test::UIRecorder> events = std::make_shared<test::UIRecorder>();
  std::vector<desktop::DialogOptions> asked;
  // "No" by default, so the first install question is declined.
  std::string answer = "No";
  int quits = 0;
  std::unique_ptr<App> app;
};

TEST_F(AppUpdatesTest, StatusSaysStillStartingUntilTheServiceExists) {
  // Before Start no service exists. GetUpdateStatus still succeeds, while the other two fail in
  // requireReady.
  auto early = Call("GetUpdateStatus");
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_EQ(early->dump(),
            R"({"currentVersion":"","available":false,"supported":false,"checking":false,"downloading":false,)"
            R"("release":)" + official::ReleaseJSON({}).dump() + R"(,"error":"Приложение ещё запускается"})");
  // The readiness error comes first, not the still-starting message.
  EXPECT_EQ(ErrorOf("CheckForUpdates"), "app is not initialized");
  EXPECT_EQ(ErrorOf("InstallUpdate"), "app is not initialized");

  Start();
  auto st = Call("GetUpdateStatus");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["currentVersion"], "1.0.0");
  EXPECT_EQ((*st)["supported"], true);
  // The error member is omitted entirely when there is no error.
  EXPECT_FALSE(st->contains("error"));
  // No release is known yet: nothing to ask about.
  EXPECT_EQ(ErrorOf("InstallUpdate"), "Нет новой версии");
  EXPECT_TRUE(asked.empty());
  // A development build runs no check by itself, so no "/v1/" request reaches the peer.
  EXPECT_TRUE(peer.Requests().find("request /v1/") == std::string::npos) << "a development build checked by itself";

  app->shutdown();
  // After shutdown, requireReady's error is what CheckForUpdates reports.
  EXPECT_EQ(ErrorOf("CheckForUpdates"), "app is shut down");
}

TEST_F(AppUpdatesTest, CheckAndInstallGoThroughTheWindowAndTheHub) {
  peer.PutFile("f", "new build");
  // The peer offers 2.0.0, signed by the trusted key and newer than the configured 1.0.0, together
  // with its file.
  peer.PutLatest(SignedBody(signer, Record(peer.Origin(), "2.0.0", "f", "new build")));
  Start();
  auto checked = Call("CheckForUpdates");
  ASSERT_TRUE(checked) << checked.error().Message();
  EXPECT_EQ((*checked)["available"], true);
  EXPECT_EQ((*checked)["release"]["version"], "2.0.0");
  // The check broadcast through the hub; the recorder's last "app:update" event already shows the
  // release as available.
  auto sent = events->Of("app:update");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["available"], true);

  // The question is the window's; "No" downloads nothing.
  ASSERT_TRUE(Call("SetUnsavedChanges", json::array({true})));
  auto declined = Call("InstallUpdate");
  ASSERT_TRUE(declined) << declined.error().Message();
  // A declined question is a success with an empty path, not an error.
  EXPECT_EQ(*declined, "");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, desktop::DialogKind::Question);
  EXPECT_EQ(asked[0].title, "Обновление QELM");
  EXPECT_EQ(asked[0].message,
            "QELM будет закрыт и перезапущен для установки обновления. Работающие оверлеи и обработка событий "
            "будут прерваны. Есть несохранённые изменения. Сначала дождитесь сохранения либо подтвердите их потерю. "
            "Установить обновление сейчас?");
  EXPECT_EQ(asked[0].buttons, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(asked[0].defaultButton, "No");
  EXPECT_EQ(asked[0].cancelButton, "No");
  // value_or(true) makes a failed existence check count as a failure of this expectation.
  EXPECT_FALSE(platform::Exists(platform::Join(updatesDir, "qelm-2.0.0-linux-amd64.bin")).value_or(true));

  // A preparation that fails keeps the application open, unconfirmed: the
  // close question still guards the unsaved changes.
  answer = "Yes";
  // With "Yes" the file is downloaded and then the failing probe stops the install. The failure is
  // returned, and quit is never called.
  EXPECT_EQ(ErrorOf("InstallUpdate"), "disk is read-only");
  EXPECT_EQ(quits, 0);
  // The download stays on disk even though preparation failed; value_or(false) again fails on an
  // error.
  EXPECT_TRUE(platform::Exists(platform::Join(updatesDir, "qelm-2.0.0-linux-amd64.bin")).value_or(false));
  EXPECT_TRUE(app->requireReady());
  bool asksBeforeClose = false;
  // beforeClose still asks, because the failed install never confirmed the update.
  EXPECT_TRUE(app->beforeClose([&] { return asksBeforeClose = true; }));
  EXPECT_TRUE(asksBeforeClose);
}

}  // namespace
}  // namespace qelm::app
