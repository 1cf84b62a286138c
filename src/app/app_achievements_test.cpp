// The achievements plugin in the running program on a fresh data folder:
// registered in its place, started and stopped through the registry over
// the chat bus of the scripted chat peer, its status reaching a client of
// the overlay socket, and the bus's refusal without a channel.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "config/paths.h"
#include "core/chat/bus_test_support.h"
#include "core/json.h"
#include "platform/platform.h"
#include "storage/ach_store.h"
#include "storage/db.h"
#include "testing/support.h"

namespace qelm {
namespace {

using namespace std::chrono_literals;

json Status(bool running, const std::string& lastError) {
  return json{{"name", "achievements"}, {"running", running}, {"lastError", lastError}};
}

class AchievementsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = config::PathsUnder(app_.DataDir());
    port_ = qelm::testing::FreePort();
  }
  void TearDown() override {
    page_.Stop(1000ms);
    if (app_.Running()) {
      EXPECT_EQ(app_.Stop(), 0) << app_.Output();
    }
  }
  void Run(json settings, const std::map<std::string, std::string>& env = {}) {
    settings["httpPort"] = port_;
    ASSERT_TRUE(app_.WriteSettings(EncodeJSON(settings)));
    ASSERT_TRUE(app_.Start({}, env));
    ASSERT_FALSE(app_.WaitForAddress().empty()) << app_.Output();
    ASSERT_TRUE(qelm::testing::Eventually([&] { return Call("GetServices")["ok"] == true; }, 20s)) << app_.Output();
    ASSERT_TRUE(qelm::testing::StartOverlayPage(page_, "ws://127.0.0.1:" + std::to_string(port_) + "/ws"))
        << page_.Output();
  }
  // The socket client got a "service:status" with this payload.
  bool PageGotStatus(const json& want) {
    return qelm::testing::Eventually(
        [&] {
          std::istringstream in(page_.Output());
          for (std::string line; std::getline(in, line);) {
            if (line.rfind("msg ", 0) != 0) continue;
            json e = ParseJSON(line.substr(4)).value_or(json());
            if (e.value("event", "") == "service:status" && e["data"] == want) return true;
          }
          return false;
        },
        5s);
  }
  json Call(const std::string& name, const json& args = json::array()) { return app_.Call(name, args); }
  json Achievements() {
    json services = Call("GetServices")["result"];
    for (const auto& s : services)
      if (s["name"] == "achievements") return s;
    return json();
  }

  config::Paths paths_;
  int port_ = 0;
  qelm::testing::Program app_;
  qelm::testing::Process page_;
};

TEST_F(AchievementsProgram, StartsAndStopsThroughTheRegistryOverTheChatPeer) {
  qelm::testing::Process irc;
  int ircPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(irc, "twitch-irc-peer.js", {"--token", "tok"}, ircPort));
  Run({{"twitchChannel", "#Chan"}, {"twitchUser", "streamer"}, {"twitchOAuth", "oauth:tok"}},
      {{"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort)}});

  std::vector<std::string> names;
  json services = Call("GetServices")["result"];
  for (const auto& s : services) names.push_back(s["name"]);
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
            (std::vector<std::string>{"chat", "gacha", "donations", "counters", "credits", "achievements"}));
  EXPECT_EQ(Achievements(), Status(false, ""));

  ASSERT_EQ(Call("StartService", {"achievements"})["ok"], true) << app_.Output();
  ASSERT_TRUE(irc.WaitForOutput("join streamer #chan", 15s)) << irc.Output() << app_.Output();
  ASSERT_TRUE(PageGotStatus(Status(true, ""))) << page_.Output();
  EXPECT_EQ(Achievements()["running"], true);
  // The start's recount of the (empty) history is all that writes the
  // settings file: the flag that it has run, with the defaults.
  ASSERT_TRUE(qelm::testing::Eventually(
      [&] {
        auto text = platform::ReadFile(paths_.AchievementsJSON);
        return text && ParseJSON(*text).value_or(json()).value("historyDone", false);
      },
      10s));
  EXPECT_EQ(Call("StartService", {"achievements"})["error"], R"(service "achievements" is already running)");
  json stored = ParseJSON(platform::ReadFile(paths_.AppJSON).value()).value();
  EXPECT_EQ(stored["enabledPlugins"], json({"achievements"}));

  ASSERT_EQ(Call("StopService", {"achievements"})["ok"], true) << app_.Output();
  ASSERT_TRUE(PageGotStatus(Status(false, ""))) << page_.Output();
  EXPECT_EQ(Achievements()["running"], false);
  json written = ParseJSON(platform::ReadFile(paths_.AchievementsJSON).value()).value();
  EXPECT_EQ(written["historyDone"], true);
}

TEST_F(AchievementsProgram, WithoutAChannelStaysStoppedWithTheBusError) {
  Run(json::object());
  const std::string want = "twitch channel is not configured";
  EXPECT_EQ(Call("StartService", {"achievements"})["error"], want);
  ASSERT_TRUE(PageGotStatus(Status(false, want))) << page_.Output();
  EXPECT_EQ(Achievements(), Status(false, want));
  json stored = ParseJSON(platform::ReadFile(paths_.AppJSON).value()).value();
  EXPECT_FALSE(stored.contains("enabledPlugins"));
}

// The hundredth message of a viewer in an open stream: one popup on a
// page of kind "achievements", one grant of that stream, notified, and
// one chat line on the peer.
TEST_F(AchievementsProgram, TheHundredthMessageGrantsAndAnnounces) {
  qelm::testing::Process irc;
  int ircPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(irc, "twitch-irc-peer.js", {"--token", "tok"}, ircPort));
  ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
  ASSERT_TRUE(platform::WriteFile(paths_.AchievementsJSON, R"({"chat": {"announce": true}, "historyDone": true})"));
  // The program's clock reads midday wherever the test runs, so no message
  // of the test is a night message (which would grant one more).
  const int utcHour = static_cast<int>(
      std::chrono::duration_cast<std::chrono::hours>(Clock::now().time_since_epoch()).count() % 24);
  const int ahead = 12 - utcHour;  // -11 … 12 hours from UTC
  const std::string midday = ahead == 0  ? std::string("UTC")
                             : ahead > 0 ? "Etc/GMT-" + std::to_string(ahead)
                                         : "Etc/GMT+" + std::to_string(-ahead);
  Run({{"twitchChannel", "#Chan"}, {"twitchUser", "streamer"}, {"twitchOAuth", "oauth:tok"}},
      {{"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort)}, {"TZ", midday}});
  // The stream is open before the plugin starts: its first look finds it.
  json stream = Call("StartStreamManually")["result"];
  ASSERT_TRUE(stream.is_object()) << stream;
  ASSERT_EQ(Call("StartService", {"achievements"})["ok"], true) << app_.Output();
  qelm::testing::Process popups;
  ASSERT_TRUE(qelm::testing::StartOverlayPage(popups, "ws://127.0.0.1:" + std::to_string(port_) +
                                                          "/ws?overlay=achievements"))
      << popups.Output();
  ASSERT_TRUE(chat::test::WaitForChatJoins(irc, "streamer", 15s)) << irc.Output() << app_.Output();

  chat::test::PeerControl ctl(ircPort);
  ASSERT_TRUE(ctl.Ok());
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      ASSERT_TRUE(ctl.Send("@badges=;color=;display-name=Ann;emotes=;id=m" + std::to_string(i) +
                           ";mod=0;room-id=99;user-id=42 :ann!ann@ann.tmi.twitch.tv PRIVMSG #chan :сообщение " +
                           std::to_string(i)));
  };
  auto shown = [&] {
    std::vector<json> out;
    std::istringstream in(popups.Output());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("msg ", 0) != 0) continue;
      json e = ParseJSON(line.substr(4)).value_or(json());
      if (e.value("event", "") == "achievement:show") out.push_back(e["data"]);
    }
    return out;
  };
  // The first message alone makes Ann the stream's first chatter; only
  // once that is shown do the other 99 follow, so the hundredth is
  // announced on its own however the ticks fall between the messages.
  send(0, 1);
  ASSERT_TRUE(qelm::testing::Eventually([&] { return shown().size() == 1; }, 15s)) << popups.Output();
  send(1, 100);
  ASSERT_TRUE(irc.WaitForOutput("privmsg streamer #chan Ann получает достижение «Разговорчивый» 💬", 15s))
      << irc.Output();
  ASSERT_TRUE(qelm::testing::Eventually([&] { return shown().size() >= 2; }, 5s)) << popups.Output();
  auto db = storage::DB::Open(paths_.DBFile).value();
  std::map<std::string, storage::AchGrant> grants;
  auto stored = db->AchGrants("42").value();
  for (auto& g : stored) grants[g.AchievementID] = g;
  ASSERT_EQ(grants.size(), 2u);
  ASSERT_TRUE(grants.contains("chat-100") && grants.contains("first-1"));
  EXPECT_EQ(grants["chat-100"].StreamID, stream["id"].get<int64_t>());
  EXPECT_TRUE(grants["chat-100"].Notified);
  std::vector<std::string> ids;
  auto all = shown();
  for (const auto& p : all) ids.push_back(p["achievementId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"first-1", "chat-100"})) << popups.Output();
  EXPECT_EQ(all.back()["user"], "Ann");
  EXPECT_EQ(chat::test::CountLines(irc.Output(), "privmsg streamer #chan Ann получает достижение «Разговорчивый» 💬"), 1u)
      << irc.Output();
  popups.Stop(1000ms);
}

// The publishing in the running program: the pass at start-up sends the
// catalogue hidden (the plugin is not enabled), and starting the plugin
// from the front end makes one pass that shows it.
TEST_F(AchievementsProgram, StartingThePluginPublishesOnePass) {
  qelm::testing::Process gw;
  int gwPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(gw, "gateway.js", {}, gwPort));
  auto catalogs = [&] {
    std::vector<json> out;
    std::string printed = gw.Output();
    std::istringstream in(printed.substr(0, printed.rfind('\n') + 1));
    const std::string prefix = "request PUT /v1/achievements/catalog ";
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) out.push_back(ParseJSON(line.substr(prefix.size())).value_or(json()));
    return out;
  };
  Run({{"twitchChannel", "#Chan"},
       {"gatewayUrl", "http://127.0.0.1:" + std::to_string(gwPort) + "/"},
       {"gatewayToken", "gw-token"}});
  ASSERT_TRUE(qelm::testing::Eventually([&] { return catalogs().size() == 1; }, 10s)) << gw.Output();
  EXPECT_EQ(catalogs()[0]["hidden"], true);

  ASSERT_EQ(Call("StartService", {"achievements"})["ok"], true) << app_.Output();
  ASSERT_TRUE(qelm::testing::Eventually([&] { return catalogs().size() == 2; }, 10s)) << gw.Output();
  EXPECT_FALSE(catalogs()[1].contains("hidden"));
  json status = Call("GetAchievementsCloudStatus");
  ASSERT_EQ(status["ok"], true) << status;
  EXPECT_TRUE(status["result"].contains("lastSyncAt")) << status;
  EXPECT_EQ(catalogs().size(), 2u);
}

}  // namespace
}  // namespace qelm
