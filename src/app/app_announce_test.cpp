// The announcement settings through the operation table of the running
// application: the view, saving with secrets kept, clearing a secret.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

class AppAnnounceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetConfigHome();
    paths_ = config::PathsUnder(home_ / "Korvalis");
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, json{{"httpPort", qelm::testing::FreePort()}}.dump()));
    app_ = std::make_unique<App>(Options{});
    app_->startup({.events = ui_, .logError = {}, .ctx = {}, .openFile = {}});
    ASSERT_TRUE(app_->requireReady());
  }
  void TearDown() override {
    if (app_) app_->shutdown();
  }
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app_, op, args);
  }
  json File() { return json::parse(platform::ReadFile(paths_.AnnounceJSON).value()); }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  std::shared_ptr<test::UIRecorder> ui_ = std::make_shared<test::UIRecorder>();
  std::unique_ptr<App> app_;
};

TEST_F(AppAnnounceTest, SettingsThroughTheOperationsKeepSecretsOutOfTheView) {
  auto view = Call("GetAnnounceConfig");
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ((*view)["targets"], ordered_json::array());
  ASSERT_EQ((*view)["messages"].size(), 4u);
  EXPECT_EQ((*view)["messages"][1]["id"], "start");
  EXPECT_EQ((*view)["messages"][1]["picture"], "twitch");
  EXPECT_FALSE(std::filesystem::exists(paths_.AnnounceJSON));

  // The screen saves what it was shown, with the secret typed in once.
  json cfg = *view;
  cfg["targets"] = json::array({{{"id", "tg"}, {"kind", "telegram"}, {"enabled", true}, {"chatId", "@chan"},
                                 {"token", "123:secret"}}});
  ASSERT_TRUE(Call("SaveAnnounceConfig", json::array({cfg})));
  EXPECT_EQ(File()["targets"][0]["token"], "123:secret");
  EXPECT_EQ(platform::FileMode(paths_.AnnounceJSON).value() & 0777, 0600u);

  auto shown = Call("GetAnnounceConfig").value();
  EXPECT_EQ(shown.dump().find("123:secret"), std::string::npos);
  EXPECT_EQ(shown["targets"][0]["hasToken"], true);
  // Saved back as shown (no token): the stored one stays.
  ASSERT_TRUE(Call("SaveAnnounceConfig", json::array({json(shown)})));
  EXPECT_EQ(File()["targets"][0]["token"], "123:secret");

  ASSERT_TRUE(Call("ClearAnnounceSecret", json::array({"tg"})));
  EXPECT_FALSE(File()["targets"][0].contains("token"));

  cfg["messages"][0]["text"] = std::string(4001, 'a');
  auto refused = Call("SaveAnnounceConfig", json::array({cfg}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "текст сообщения длиннее 4000 символов");
  EXPECT_NE(File()["messages"][0]["text"], std::string(4001, 'a'));
}

TEST(AppAnnounceNotReady, OperationsWaitForStartUp) {
  qelm::testing::TempDir home;
  home.SetConfigHome();
  App app;
  for (const char* op : {"GetAnnounceConfig"}) {
    auto r = Ops::Table().Invoke(app, op, json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "app is not initialized");
  }
}

}  // namespace
}  // namespace qelm::app
