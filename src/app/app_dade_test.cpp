// The dade plugin in the running program on a fresh data folder: registered
// in its place after achievements, started and stopped through the registry
// over the scripted chat peer, and kept stopped with the file's own error
// when dade.json is damaged, which ends nothing else.
#include <gtest/gtest.h>

#include "config/paths.h"
#include "core/json.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm {
namespace {

using namespace std::chrono_literals;

class DadeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = config::PathsUnder(app_.DataDir());
    ASSERT_TRUE(qelm::testing::StartNodePeer(irc_, "twitch-irc-peer.js", {"--token", "tok"}, ircPort_));
  }
  void TearDown() override {
    if (app_.Running()) {
      EXPECT_EQ(app_.Stop(), 0) << app_.Output();
    }
  }
  void Run() {
    json settings = {{"twitchChannel", "#Chan"}, {"twitchUser", "streamer"}, {"twitchOAuth", "oauth:tok"},
                     {"httpPort", qelm::testing::FreePort()}};
    ASSERT_TRUE(app_.WriteSettings(EncodeJSON(settings)));
    ASSERT_TRUE(app_.Start({}, {{"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort_)}}));
    ASSERT_FALSE(app_.WaitForAddress().empty()) << app_.Output();
    ASSERT_TRUE(qelm::testing::Eventually([&] { return Call("GetServices")["ok"] == true; }, 20s)) << app_.Output();
  }
  json Call(const std::string& name, const json& args = json::array()) { return app_.Call(name, args); }
  json Dade() {
    json services = Call("GetServices")["result"];
    for (const auto& s : services)
      if (s["name"] == "dade") return s;
    return json();
  }

  config::Paths paths_;
  qelm::testing::Program app_;
  qelm::testing::Process irc_;
  int ircPort_ = 0;
};

TEST_F(DadeProgram, RegisteredAfterAchievementsAndHoldsTheBus) {
  Run();
  std::vector<std::string> names;
  json services = Call("GetServices")["result"];
  for (const auto& s : services) names.push_back(s["name"]);
  auto at = std::find(names.begin(), names.end(), "dade");
  ASSERT_NE(at, names.end());
  ASSERT_NE(at, names.begin());
  EXPECT_EQ(*(at - 1), "achievements");
  EXPECT_EQ(Dade(), json({{"name", "dade"}, {"running", false}, {"lastError", ""}}));

  ASSERT_EQ(Call("StartService", {"dade"})["ok"], true) << app_.Output();
  ASSERT_TRUE(irc_.WaitForOutput("join streamer #chan", 15s)) << irc_.Output() << app_.Output();
  EXPECT_EQ(Dade()["running"], true);
  ASSERT_EQ(Call("StopService", {"dade"})["ok"], true) << app_.Output();
  EXPECT_EQ(Dade()["running"], false);
  // Reading the settings for a start writes no settings file.
  EXPECT_FALSE(platform::Exists(paths_.DadeJSON).value());
  // Its page is not offered before it is served.
  json pages = Call("GetOverlayURLs")["result"]["pages"];
  ASSERT_TRUE(pages.is_array()) << pages;
  for (const auto& p : pages) EXPECT_NE(p["plugin"], "dade") << p;
}

TEST_F(DadeProgram, ADamagedFileKeepsItStoppedWithTheReason) {
  ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
  const std::string damaged = R"({"sd": {"steps": 2.5}})";
  ASSERT_TRUE(platform::WriteFile(paths_.DadeJSON, damaged, 0600));
  Run();
  json start = Call("StartService", {"dade"});
  EXPECT_EQ(start["ok"], false);
  std::string error = start.value("error", "");
  EXPECT_TRUE(error.starts_with("dade.json: ")) << error;
  EXPECT_EQ(Dade()["lastError"], error);
  EXPECT_EQ(platform::ReadFile(paths_.DadeJSON).value(), damaged);
}

}  // namespace
}  // namespace qelm
