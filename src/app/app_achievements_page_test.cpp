// The achievements popup page and chat command in the running program:
// the page's routes on the overlay server, the page in the overlay list,
// and "!ачивки" over the scripted chat peer against a database prepared
// before the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "config/paths.h"
#include "core/chat/bus_test_support.h"
#include "core/json.h"
#include "platform/platform.h"
#include "services/achievements/catalog.h"
#include "storage/ach_store.h"
#include "storage/db.h"
#include "testing/curl.h"
#include "testing/support.h"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using qelm::testing::Curl;

class AchievementsPageProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = config::PathsUnder(app_.DataDir());
    port_ = qelm::testing::FreePort();
  }
  void TearDown() override {
    if (app_.Running()) {
      EXPECT_EQ(app_.Stop(), 0) << app_.Output();
    }
  }
  void Run(json settings, const std::map<std::string, std::string>& env = {}) {
    settings["httpPort"] = port_;
    ASSERT_TRUE(app_.WriteSettings(EncodeJSON(settings)));
    ASSERT_TRUE(app_.Start({}, env));
    ASSERT_FALSE(app_.WaitForAddress().empty()) << app_.Output();
    ASSERT_TRUE(qelm::testing::Eventually([&] { return app_.Call("GetServices", json::array())["ok"] == true; }, 20s))
        << app_.Output();
  }
  std::string URL(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  config::Paths paths_;
  int port_ = 0;
  qelm::testing::Program app_;
};

TEST_F(AchievementsPageProgram, ThePageIsServedAndListed) {
  Run(json::object());
  for (const char* path : {"/overlay/achievements", "/overlay/achievements/", "/overlay/achievements/index.html"}) {
    auto r = Curl({URL(path)});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(r.body.find("QELM — достижения"), std::string::npos) << path;
  }
  EXPECT_EQ(Curl({URL("/overlay/achievements/achievements.js")}).Header("content-type"),
            "text/javascript; charset=utf-8");
  EXPECT_EQ(Curl({"-X", "POST", URL("/overlay/achievements")}).status, 405);
  auto cfg = ParseJSON(Curl({URL("/overlay/achievements/config?sample=chat-100")}).body).value();
  EXPECT_EQ(cfg["sample"]["achievementId"], "chat-100");
  EXPECT_EQ(cfg["sample"]["user"], "Зритель");
  EXPECT_EQ(cfg["sample"]["rarity"], 3.2);

  json urls = app_.Call("GetOverlayURLs", json::array())["result"];
  json page;
  for (const auto& p : urls["pages"])
    if (p["id"] == "achievements") page = p;
  EXPECT_EQ(page, json({{"id", "achievements"},
                        {"plugin", "achievements"},
                        {"label", "Достижения"},
                        {"url", URL("/overlay/achievements")},
                        {"width", 520},
                        {"height", 140},
                        {"recommendedWidth", 520},
                        {"recommendedHeight", 140},
                        {"customSize", false}}))
      << urls;
}

TEST_F(AchievementsPageProgram, TheChatCommandOverTheChatPeer) {
  // Ten enabled viewer achievements, the built-ins switched off; Ann holds
  // three of the ten.
  json list = json::array();
  for (auto a : achievements::Builtins()) {
    a.Enabled = false;
    list.push_back(json(ordered_json(a)));
  }
  for (int i = 1; i <= 10; ++i)
    list.push_back({{"id", "v" + std::to_string(i)}, {"name", "Ачивка " + std::to_string(i)}, {"icon", "🎯"},
                    {"metric", "messages"}, {"threshold", 1000000}, {"enabled", true}});
  ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
  ASSERT_TRUE(platform::WriteFile(paths_.AchievementsJSON,
                                  EncodeJSON(json{{"achievements", list}, {"historyDone", true}})));
  {
    ASSERT_TRUE(platform::MkdirAll(std::filesystem::path(paths_.DBFile).parent_path().string()));
    auto opened = storage::DB::Open(paths_.DBFile);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto db = *opened;
    const Time t = ParseRFC3339("2026-03-01T12:00:00Z").value();
    ASSERT_TRUE(db->TouchAchViewer("42", "ann", "Ann", t, achievements::maxMetrics));
    int minute = 0;
    for (const char* id : {"v2", "v9", "v5"})
      ASSERT_TRUE(db->GrantAch({"42", id, "Ann", t + std::chrono::minutes(++minute), 0, true}).value());
  }

  qelm::testing::Process irc;
  int ircPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(irc, "twitch-irc-peer.js", {"--token", "tok"}, ircPort));
  Run({{"twitchChannel", "#Chan"}, {"twitchUser", "streamer"}, {"twitchOAuth", "oauth:tok"}},
      {{"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort)}});
  ASSERT_EQ(app_.Call("StartService", {"achievements"})["ok"], true) << app_.Output();
  // The streamer's connection only sends; the chat is read over an
  // anonymous one, and the peer hands a line only to the connections that
  // have joined by then: a line sent before that join is never seen.
  ASSERT_TRUE(irc.WaitForOutput("join streamer #chan", 15s)) << irc.Output() << app_.Output();
  ASSERT_TRUE(irc.WaitForOutput("join justinfan", 15s)) << irc.Output() << app_.Output();

  chat::test::PeerControl ctl(ircPort);
  ASSERT_TRUE(ctl.Ok());
  auto say = [&](const std::string& id, const std::string& userID, const std::string& name, const std::string& text) {
    std::string login = name;
    for (char& ch : login) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(ctl.Send("@badges=;color=;display-name=" + name + ";emotes=;id=" + id + ";mod=0;room-id=99;user-id=" +
                         userID + " :" + login + "!" + login + "@" + login + ".tmi.twitch.tv PRIVMSG #chan :" + text));
  };
  const std::string reply = "privmsg streamer #chan Ann: 3 из 10 достижений. Последнее — «Ачивка 5»";
  say("m1", "42", "Ann", "!ачивки");
  ASSERT_TRUE(irc.WaitForOutput(reply, 15s)) << irc.Output() << app_.Output();
  // Within the cooldown: no answer. The bus delivers in order, so once the
  // next asker's answer is out, the repeat was handled.
  say("m2", "42", "Ann", "!ачивки");
  say("m3", "43", "bob", "!ачивки @nobody");
  ASSERT_TRUE(irc.WaitForOutput("privmsg streamer #chan nobody: достижений пока нет", 15s)) << irc.Output();
  EXPECT_EQ(chat::test::CountLines(irc.Output(), reply), 1u) << irc.Output();
  ASSERT_EQ(app_.Call("StopService", {"achievements"})["ok"], true);

  // None of the three counted as a chat message.
  auto db = storage::DB::Open(paths_.DBFile).value();
  EXPECT_FALSE(db->AchCounters("42").value().contains("messages"));
  EXPECT_FALSE(db->AchViewerBySubject("43").value().has_value());
}

}  // namespace
}  // namespace qelm
