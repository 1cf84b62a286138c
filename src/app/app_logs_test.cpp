// The build information and the support copy of the logs, through the
// operation table, before and after start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "app/app.h"
#include "app/ops.h"
#include "buildinfo/buildinfo.h"
#include "config/paths.h"
#include "core/hub.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

using ::testing::StartsWith;

class NoEvents : public core::UIEmitter {
 public:
  void Emit(std::string_view, const json&) override {}
};

class AppLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.SetConfigHome();
    paths = config::PathsUnder(home / "Korvalis");
    ASSERT_TRUE(platform::MkdirAll(paths.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths.AppJSON, json{{"httpPort", qelm::testing::FreePort()}}.dump()));
    // No display: the clipboard is out of reach, whatever the session has.
    if (const char* d = std::getenv("DISPLAY")) display = d;
    ::unsetenv("DISPLAY");
  }
  void TearDown() override {
    if (display) ::setenv("DISPLAY", display->c_str(), 1);
  }
  Result<ordered_json> Call(std::string_view op) { return Ops::Table().Invoke(app, op, json::array()); }

  qelm::testing::TempDir home;
  config::Paths paths;
  std::optional<std::string> display;
  App app;
};

TEST_F(AppLogsTest, BuildInfoAnswersBeforeStartUp) {
  auto info = Call("GetBuildInfo");
  ASSERT_TRUE(info) << info.error().Message();
  auto build = buildinfo::GetBuildInfo();
  ASSERT_FALSE(build.version.empty());
  EXPECT_EQ(info->dump(), buildinfo::ToJSON(build).dump());
  std::vector<std::string> keys;
  for (const auto& [k, v] : info->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "builtAt", "dirty", "development"}));
}

TEST_F(AppLogsTest, CopyLogsWritesTheSupportFileAndFallsBackToText) {
  std::string file = platform::Join(paths.Root, "logs", "qelm-logs.txt");
  std::string header = "QELM " + buildinfo::GetBuildInfo().version + " (commit ";

  // Before start-up there is no window to take the text.
  auto early = Call("CopyLogs");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "буфер обмена недоступен");
  auto text = platform::ReadFile(file);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, StartsWith(header));

  // With a window the text is offered too; here the clipboard itself is
  // missing, and the front end reads why in the user's language.
  ASSERT_TRUE(platform::Remove(file));
  app.startup({.events = std::make_shared<NoEvents>(), .logError = [](std::string_view) {}, .ctx = {}});
  ASSERT_TRUE(app.requireReady());
  auto late = Call("CopyLogs");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "буфер обмена недоступен");
  text = platform::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, StartsWith(header));
}

}  // namespace
}  // namespace qelm::app
