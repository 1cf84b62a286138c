// The counters plugin in the running program on a fresh data folder, over
// the scripted chat peer: registered in its place with its overlay page
// listed at its design's size, a moderator's command changing the value, writing both files,
// reaching a page of kind "counter" and answered in chat, a viewer's
// changing nothing, and the cooldown of value replies.
#include <gtest/gtest.h>

#include <sstream>

#include "config/paths.h"
#include "core/chat/bus_test_support.h"
#include "core/json.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm {
namespace {

using namespace std::chrono_literals;

std::string Line(const std::string& id, const std::string& name, bool mod, const std::string& text) {
  std::string login = name == "Mod" ? "mod" : "viewer";
  return "@badges=" + std::string(mod ? "moderator/1" : "") + ";color=;display-name=" + name + ";emotes=;id=" + id +
         ";mod=" + (mod ? "1" : "0") + ";room-id=99;user-id=" + (mod ? "7" : "8") + " :" + login + "!" + login + "@" +
         login + ".tmi.twitch.tv PRIVMSG #chan :" + text;
}

class CounterProgram : public ::testing::Test {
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
  json Call(const std::string& name, const json& args = json::array()) { return app_.Call(name, args); }
  std::vector<json> PageEvents(const std::string& name) {
    std::vector<json> out;
    std::istringstream in(page_.Output());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("msg ", 0) != 0) continue;
      json e = ParseJSON(line.substr(4)).value_or(json());
      if (e.value("event", "") == name) out.push_back(e["data"]);
    }
    return out;
  }

  config::Paths paths_;
  int port_ = 0;
  qelm::testing::Program app_;
  qelm::testing::Process page_;
};

TEST_F(CounterProgram, ChatCommandsChangeAnswerAndReachThePage) {
  qelm::testing::Process irc;
  int ircPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(irc, "twitch-irc-peer.js", {"--token", "tok"}, ircPort));
  json settings = {{"twitchChannel", "#Chan"}, {"twitchUser", "streamer"}, {"twitchOAuth", "oauth:tok"},
                   {"httpPort", port_}};
  ASSERT_TRUE(app_.WriteSettings(EncodeJSON(settings)));
  ASSERT_TRUE(app_.Start({}, {{"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort)}}));
  ASSERT_FALSE(app_.WaitForAddress().empty()) << app_.Output();
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Call("GetServices")["ok"] == true; }, 20s)) << app_.Output();

  std::vector<std::string> names;
  json services = Call("GetServices")["result"];
  for (const auto& s : services) names.push_back(s["name"]);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"chat", "gacha", "donations", "counters"}));

  // The page is served, so it is offered, at its design's size.
  json urls = Call("GetOverlayURLs");
  json deaths;
  for (const auto& p : urls["result"]["pages"])
    if (p["id"] == "counter-deaths") deaths = p;
  ASSERT_TRUE(deaths.is_object()) << urls;
  EXPECT_EQ(deaths["width"], 480);
  EXPECT_EQ(deaths["height"], 140);

  ASSERT_TRUE(qelm::testing::StartOverlayPage(page_, "ws://127.0.0.1:" + std::to_string(port_) + "/ws?overlay=counter"))
      << page_.Output();
  ASSERT_EQ(Call("StartService", {"counters"})["ok"], true) << app_.Output();
  ASSERT_TRUE(irc.WaitForOutput("join streamer #chan", 15s)) << irc.Output() << app_.Output();
  // Chat is read on a second, anonymous connection: a line the peer sends
  // before that one has joined reaches nobody.
  ASSERT_TRUE(irc.WaitForOutput("join justinfan", 15s)) << irc.Output() << app_.Output();

  chat::test::PeerControl ctl(ircPort);
  ASSERT_TRUE(ctl.Ok());
  // A plain viewer first: nothing changes and nothing is answered, which
  // the moderator's answer right after it shows.
  ASSERT_TRUE(ctl.Send(Line("v1", "Viewer", false, "!Смерти +")));
  ASSERT_TRUE(ctl.Send(Line("m1", "Mod", true, "!Смерти +")));
  ASSERT_TRUE(irc.WaitForOutput("privmsg streamer #chan @Mod Смерти: 1", 15s)) << irc.Output() << app_.Output();
  EXPECT_EQ(chat::test::CountLines(irc.Output(), "@Viewer"), 0u) << irc.Output();

  EXPECT_EQ(ParseJSON(platform::ReadFile(paths_.CounterValues).value()).value(), json({{"values", {{"deaths", 1}}}}));
  json log = ParseJSON(platform::ReadFile(paths_.CounterLog).value()).value();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["by"], "Mod");
  EXPECT_EQ(log[0]["reason"], "команда в чате");
  EXPECT_EQ(log[0]["delta"], 1);
  ASSERT_TRUE(qelm::testing::Eventually([&] { return !PageEvents("counter:log").empty(); }, 5s)) << page_.Output();
  auto updates = PageEvents("counter:update");
  ASSERT_EQ(updates.size(), 1u) << page_.Output();
  EXPECT_EQ(updates[0], json({{"id", "deaths"}, {"value", 1}, {"delta", 1}, {"by", "Mod"}}));
  EXPECT_EQ(PageEvents("counter:log")[0]["value"], 1);

  // The value alone, twice within 10 s: one answer.
  ASSERT_TRUE(ctl.Send(Line("v2", "Viewer", false, "!смерти")));
  ASSERT_TRUE(ctl.Send(Line("v3", "Viewer", false, "!смерти")));
  ASSERT_TRUE(ctl.Send(Line("m2", "Mod", true, "!смерти +")));
  ASSERT_TRUE(irc.WaitForOutput("privmsg streamer #chan @Mod Смерти: 2", 15s)) << irc.Output();
  EXPECT_EQ(chat::test::CountLines(irc.Output(), "privmsg streamer #chan @Viewer Смерти: 1"), 1u) << irc.Output();
  // Nothing wrote the settings file.
  EXPECT_FALSE(platform::Exists(paths_.CountersJSON).value());
}

}  // namespace
}  // namespace qelm
