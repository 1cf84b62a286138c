#pragma once
// The program in process for the tests of a feature's operations: a fresh
// data folder whose app.json names a free port, the events the front end
// would receive, a scripted file dialog, and calls through the operation
// table as the window makes them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "desktop/file_dialog.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app::test {

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Prepare();
    if (!HasFatalFailure()) Start();
  }
  void TearDown() override {
    if (app_) app_->shutdown();
  }
  // The data folder and app.json (a free port and the keys of extra, in a
  // file of mode); the program made, not started.
  void Prepare(json extra = json::object(), unsigned mode = 0644) {
    home_.SetConfigHome();
    paths_ = config::PathsUnder(home_ / "Korvalis");
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    extra["httpPort"] = qelm::testing::FreePort();
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, extra.dump(), mode));
    app_ = std::make_unique<App>(Options{});
  }
  void Start() {
    app_->startup({.events = ui_, .logError = {}, .ctx = {}, .openFile = dialog_.Fn()});
    ASSERT_TRUE(app_->requireReady());
  }
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app_, op, args);
  }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  std::shared_ptr<UIRecorder> ui_ = std::make_shared<UIRecorder>();
  desktop::ScriptedFileDialog dialog_;
  std::unique_ptr<App> app_;
};

// One text argument for each of the operation's parameters.
inline json TextArgs(const std::string& op) {
  json args = json::array();
  for (size_t i = 0; i < Ops::Table().Arity(op).value_or(0); ++i) args.push_back("x");
  return args;
}

// Calls every registered operation whose name holds part on a program that
// has not started, with args(name): those in answering must answer, every
// other one must be refused before it runs. The names called.
inline std::set<std::string> CallBeforeStartUp(std::string_view part, const std::set<std::string>& answering,
                                               const std::function<json(const std::string&)>& args) {
  App app;
  std::set<std::string> seen;
  for (const auto& name : Ops::Table().Names()) {
    if (name.find(part) == std::string::npos) continue;
    seen.insert(name);
    auto r = Ops::Table().Invoke(app, name, args(name));
    if (answering.contains(name)) {
      EXPECT_TRUE(r) << name << ": " << r.error().Message();
      continue;
    }
    if (r) {
      ADD_FAILURE() << name << " answered before start-up";
      continue;
    }
    EXPECT_EQ(r.error().Message(), "app is not initialized") << name;
  }
  return seen;
}

}  // namespace qelm::app::test
