// The counters plugin in the running program on a fresh data folder, over
// the scripted chat peer: registered in its place with its overlay page
// listed at its design's size, a moderator's command changing the value, writing both files,
// reaching a page of kind "counter" and answered in chat, a viewer's
// changing nothing, and the cooldown of value replies; a countdown at zero
// saying so in chat and switching the scene of Debian's OBS Studio, and
// firing nothing again after a restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "config/paths.h"
#include "core/chat/bus_test_support.h"
#include "core/json.h"
#include "obs/test_support.h"
#include "platform/platform.h"
#include "platform/xvfb_test_support.h"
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
  // Starts the plugin and waits until the chat is read: on a second,
  // anonymous connection, so a line the peer sends before that one has
  // joined reaches nobody.
  void StartCounters(qelm::testing::Process& irc) {
    ASSERT_EQ(Call("StartService", {"counters"})["ok"], true) << app_.Output();
    ASSERT_TRUE(irc.WaitForOutput("join streamer #chan", 15s)) << irc.Output() << app_.Output();
    ASSERT_TRUE(irc.WaitForOutput("join justinfan", 15s)) << irc.Output() << app_.Output();
  }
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
  ASSERT_NO_FATAL_FAILURE(StartCounters(irc));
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

// Timer commands end to end: the values file holds three paused timers at
// 90.4 s; moderators change them over IRC and the views keep the tenths.
TEST_F(CounterProgram, TimerCommandsOverIRC) {
  qelm::testing::Process irc;
  int ircPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(irc, "twitch-irc-peer.js", {"--token", "tok"}, ircPort));
  json settings = {{"twitchChannel", "#Chan"}, {"twitchUser", "streamer"}, {"twitchOAuth", "oauth:tok"},
                   {"httpPort", port_}};
  ASSERT_TRUE(app_.WriteSettings(EncodeJSON(settings)));
  json paused = {{"running", false}, {"baseMs", 90400}, {"startedAt", 0}, {"fired", false}, {"set", true}};
  ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
  ASSERT_TRUE(platform::WriteFile(paths_.CounterValues,
                                  json({{"values", json::object()},
                                        {"timers", {{"a", paused}, {"b", paused}, {"c", paused}}}})
                                      .dump()));
  ASSERT_TRUE(app_.Start({}, {{"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort)}}));
  ASSERT_FALSE(app_.WaitForAddress().empty()) << app_.Output();
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Call("GetServices")["ok"] == true; }, 20s)) << app_.Output();

  json cfg = Call("GetCountersConfig")["result"];
  for (const char* id : {"a", "b", "c"}) {
    json t = cfg["counters"][0];
    t["id"] = id;
    t["name"] = std::string("Таймер ") + id;
    t["command"] = std::string("t") + id;
    t["kind"] = "timer";
    t["timer"]["mode"] = "countdown";
    t["timer"]["startSec"] = 600;
    cfg["counters"].push_back(t);
  }
  json saved = Call("SaveCountersConfig", json::array({cfg}));
  ASSERT_EQ(saved["ok"], true) << saved;
  ASSERT_NO_FATAL_FAILURE(StartCounters(irc));
  chat::test::PeerControl ctl(ircPort);
  ASSERT_TRUE(ctl.Ok());
  // No commands first, and a viewer's change: the moderator's answer
  // right after them is the only one.
  ASSERT_TRUE(ctl.Send(Line("m1", "Mod", true, "!ta +")));
  ASSERT_TRUE(ctl.Send(Line("m2", "Mod", true, "!ta 5м")));
  ASSERT_TRUE(ctl.Send(Line("v1", "Viewer", false, "!ta +1ч")));
  ASSERT_TRUE(ctl.Send(Line("m3", "Mod", true, "!ta +10")));
  ASSERT_TRUE(irc.WaitForOutput("privmsg streamer #chan @Mod Таймер a: 00:01:40", 15s)) << irc.Output();
  EXPECT_EQ(chat::test::CountLines(irc.Output(), "privmsg streamer"), 1u) << irc.Output();
  ASSERT_TRUE(ctl.Send(Line("m4", "Mod", true, "!tb -2м")));
  ASSERT_TRUE(irc.WaitForOutput("privmsg streamer #chan @Mod Таймер b: 00:00:00", 15s)) << irc.Output();
  ASSERT_TRUE(ctl.Send(Line("m5", "Mod", true, "!tc =1ч")));
  ASSERT_TRUE(irc.WaitForOutput("privmsg streamer #chan @Mod Таймер c: 01:00:00", 15s)) << irc.Output();
  EXPECT_EQ(Call("GetCounterTimer", {"a"})["result"]["ms"], 100400);
  EXPECT_EQ(Call("GetCounterTimer", {"b"})["result"]["ms"], 0);
  EXPECT_EQ(Call("GetCounterTimer", {"c"})["result"]["ms"], 3600400);

  ASSERT_TRUE(ctl.Send(Line("m6", "Mod", true, "!ta +1ч 30м")));
  ASSERT_TRUE(irc.WaitForOutput("privmsg streamer #chan @Mod Таймер a: 01:31:40", 15s)) << irc.Output();
  EXPECT_EQ(Call("GetCounterTimer", {"a"})["result"]["ms"], 5500400);
  json log = ParseJSON(platform::ReadFile(paths_.CounterLog).value()).value();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["delta"], 5400);
  EXPECT_EQ(log.back()["by"], "Mod");
}

// OBS Studio under a private Xvfb with a throw-away home, its WebSocket
// server on at a free port with a password, and a second scene.
class OBSStudio {
 public:
  static std::string Unavailable() {
    if (std::system("command -v obs >/dev/null 2>&1") != 0) return "obs-studio is not installed";
    if (!platform::testing::Xvfb::Installed()) return "Xvfb is not installed";
    return "";
  }
  bool Start(std::string& why) {
    namespace fs = std::filesystem;
    port = qelm::testing::FreePort();
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "obs-studio");
    if (!platform::WriteFile(tmp_ / "obs-studio/global.ini",
                             "[General]\nFirstRun=true\n\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\n"
                             "ServerPort=" + std::to_string(port) + "\nAlertsEnabled=false\nAuthRequired=true\n"
                             "ServerPassword=" + password + "\n")) {
      why = "global.ini not written";
      return false;
    }
    if (!xvfb_.Start(why)) return false;
    if (!obs_.Start({"obs", "--multi", "--disable-shutdown-check", "--disable-missing-files-check",
                     "--minimize-to-tray"},
                    {{"DISPLAY", xvfb_.Display()},
                     {"HOME", tmp_ / "home"},
                     {"XDG_CONFIG_HOME", tmp_.Path()},
                     {"QT_QPA_PLATFORM", "xcb"}},
                    tmp_ / "home")) {
      why = "obs did not start";
      return false;
    }
    // OBS loads its modules before the WebSocket server listens.
    if (!qelm::testing::WaitForPort(port, std::chrono::seconds(90))) {
      why = "OBS never listened: " + obs_.Output();
      return false;
    }
    return true;
  }
  json Ask(const std::string& type, const json& data = nullptr) {
    return obs::testing::Ask(port, password, type, data);
  }
  ~OBSStudio() { obs_.Stop(std::chrono::seconds(10)); }

  int port = 0;
  std::string password = "counter-obs-pass";

 private:
  qelm::testing::TempDir tmp_;
  platform::testing::Xvfb xvfb_;
  qelm::testing::Process obs_;
};

TEST_F(CounterProgram, ACountdownAtZeroSaysSoInChatSwitchesOBSAndAfterARestartFiresNoMore) {
  if (auto why = OBSStudio::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  OBSStudio obs;
  std::string why;
  ASSERT_TRUE(obs.Start(why)) << why;
  obs.Ask("CreateScene", {{"sceneName", "Second"}});
  obs.Ask("SetCurrentProgramScene", {{"sceneName", "Scene"}});
  ASSERT_EQ(obs.Ask("GetCurrentProgramScene")["currentProgramSceneName"], "Scene");

  qelm::testing::Process irc;
  int ircPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(irc, "twitch-irc-peer.js", {"--token", "tok"}, ircPort));
  json settings = {{"twitchChannel", "#Chan"},
                   {"twitchUser", "streamer"},
                   {"twitchOAuth", "oauth:tok"},
                   {"httpPort", port_},
                   {"obs", {{"host", "127.0.0.1"}, {"port", obs.port}, {"password", obs.password}}}};
  ASSERT_TRUE(app_.WriteSettings(EncodeJSON(settings)));
  const std::map<std::string, std::string> env = {{"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort)}};
  auto countersRun = [&] {
    json services = Call("GetServices");
    for (const auto& s : services["result"])
      if (s["name"] == "counters") return s["running"] == true;
    return false;
  };
  auto start = [&] {
    ASSERT_TRUE(app_.Start({}, env));
    ASSERT_FALSE(app_.WaitForAddress().empty()) << app_.Output();
    ASSERT_TRUE(qelm::testing::Eventually([&] { return Call("GetServices")["ok"] == true; }, 20s)) << app_.Output();
  };
  start();
  // Started once, the plugin starts with the program from then on.
  ASSERT_NO_FATAL_FAILURE(StartCounters(irc));

  // Two countdowns of one second: "t" switches the scene, "later" only
  // speaks.
  json cfg = Call("GetCountersConfig")["result"];
  json timer = cfg["counters"][0];
  timer["id"] = "t";
  timer["name"] = "Таймер";
  timer["command"] = "таймер";
  timer["kind"] = "timer";
  timer["timer"]["mode"] = "countdown";
  timer["timer"]["startSec"] = 1;
  timer["timer"]["onZero"] = {{"sound", false}, {"soundFile", ""}, {"chat", "Время вышло!"}, {"scene", "Second"},
                              {"text", "Конец"}};
  json later = timer;
  later["id"] = "later";
  later["name"] = "Потом";
  later["command"] = "потом";
  later["timer"]["onZero"]["chat"] = "Второй таймер вышел";
  later["timer"]["onZero"]["scene"] = "";
  cfg["counters"].push_back(timer);
  cfg["counters"].push_back(later);
  json saved = Call("SaveCountersConfig", json::array({cfg}));
  ASSERT_EQ(saved["ok"], true) << saved;

  json view = Call("GetCounterTimer", {"t"})["result"];
  EXPECT_EQ(view["ms"], 1000);
  EXPECT_EQ(view["running"], false);
  ASSERT_EQ(Call("ControlCounterTimer", {"t", "start"})["ok"], true) << app_.Output();
  ASSERT_TRUE(irc.WaitForOutput("privmsg streamer #chan Время вышло!", 15s)) << irc.Output() << app_.Output();
  // Asked back from OBS: the switch runs beside the chat line.
  ASSERT_TRUE(qelm::testing::Eventually(
      [&] { return obs.Ask("GetCurrentProgramScene")["currentProgramSceneName"] == "Second"; }, 10s));
  json values = ParseJSON(platform::ReadFile(paths_.CounterValues).value()).value();
  EXPECT_EQ(values["timers"]["t"]["fired"], true);
  json fired = Call("GetCounterTimer", {"t"})["result"];
  EXPECT_EQ(fired["ms"], 0);
  EXPECT_EQ(fired["zero"], "Конец");
  json log = ParseJSON(platform::ReadFile(paths_.CounterLog).value()).value();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["reason"], "таймер дошёл до нуля");

  // After a restart the first ticks find "t" fired already; "later",
  // started then, fires ticks after them and proves they ran.
  obs.Ask("SetCurrentProgramScene", {{"sceneName", "Scene"}});
  EXPECT_EQ(app_.Stop(), 0) << app_.Output();
  start();
  ASSERT_TRUE(qelm::testing::Eventually(countersRun, 20s)) << app_.Output();
  ASSERT_TRUE(qelm::testing::Eventually(
      [&] { return chat::test::CountLines(irc.Output(), "join streamer #chan") >= 2; }, 15s))
      << irc.Output();
  ASSERT_EQ(Call("ControlCounterTimer", {"later", "start"})["ok"], true) << app_.Output();
  ASSERT_TRUE(irc.WaitForOutput("privmsg streamer #chan Второй таймер вышел", 15s)) << irc.Output();
  EXPECT_EQ(chat::test::CountLines(irc.Output(), "privmsg streamer #chan Время вышло!"), 1u) << irc.Output();
  EXPECT_EQ(obs.Ask("GetCurrentProgramScene")["currentProgramSceneName"], "Scene");
}

}  // namespace
}  // namespace qelm
