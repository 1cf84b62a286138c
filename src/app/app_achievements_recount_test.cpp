// The recount from history in the running program: the first start of the
// achievements on a data folder with a chat history counts it, grants in
// silence (no popup on a page of the overlay socket, no chat line on the
// scripted chat peer), says so with one "achievement:granted" event, and
// writes historyDone; live grants afterwards are announced as ever.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "config/paths.h"
#include "core/chat/bus_test_support.h"
#include "core/json.h"
#include "platform/platform.h"
#include "storage/ach_store.h"
#include "storage/db.h"
#include "testing/achievements_gen/achievements_gen.h"
#include "testing/support.h"

namespace qelm {
namespace {

using namespace std::chrono_literals;

// The events of one name a socket client printed, in order.
std::vector<json> Events(const qelm::testing::Process& page, const std::string& name) {
  std::vector<json> out;
  std::istringstream in(page.Output());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("msg ", 0) != 0) continue;
    json e = ParseJSON(line.substr(4)).value_or(json());
    if (e.value("event", "") == name) out.push_back(e["data"]);
  }
  return out;
}

TEST(AchievementsRecountProgram, TheFirstStartCountsTheHistoryInSilence) {
  qelm::testing::Program app;
  const auto paths = config::PathsUnder(app.DataDir());
  const int port = qelm::testing::FreePort();
  // Ann wrote 100 messages in a stream that ended two days ago.
  {
    ASSERT_TRUE(platform::MkdirAll(std::filesystem::path(paths.DBFile).parent_path().string()));
    auto w = qelm::testing::achgen::Writer::Open(paths.DBFile);
    ASSERT_TRUE(w) << w.error().Message();
    const Time start = SystemClock()() - 48h;
    (*w)->Stream(start, start + 3h);
    for (int i = 0; i < 100; ++i) (*w)->Message(start + std::chrono::seconds(10 * i), "Ann", "42");
    ASSERT_TRUE((*w)->Commit());
  }
  ASSERT_TRUE(platform::MkdirAll(paths.ConfigDir));
  ASSERT_TRUE(platform::WriteFile(paths.AchievementsJSON, R"({"chat": {"announce": true}})"));

  qelm::testing::Process irc;
  int ircPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(irc, "twitch-irc-peer.js", {"--token", "tok"}, ircPort));
  json settings = {{"twitchChannel", "#Chan"}, {"twitchUser", "streamer"}, {"twitchOAuth", "oauth:tok"},
                   {"httpPort", port}};
  ASSERT_TRUE(app.WriteSettings(EncodeJSON(settings)));
  ASSERT_TRUE(app.Start({}, {{"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort)}}));
  ASSERT_FALSE(app.WaitForAddress().empty()) << app.Output();
  ASSERT_TRUE(qelm::testing::Eventually([&] { return app.Call("GetServices", json::array())["ok"] == true; }, 20s))
      << app.Output();
  qelm::testing::Process popups;
  ASSERT_TRUE(qelm::testing::StartOverlayPage(popups, "ws://127.0.0.1:" + std::to_string(port) +
                                                          "/ws?overlay=achievements"))
      << popups.Output();

  // A stream open from before the start, for the live grant at the end.
  json stream = app.Call("StartStreamManually", json::array())["result"];
  ASSERT_TRUE(stream.is_object()) << stream;
  ASSERT_EQ(app.Call("StartService", {"achievements"})["ok"], true) << app.Output();
  ASSERT_TRUE(chat::test::WaitForChatJoins(irc, "streamer", 15s)) << irc.Output() << app.Output();
  ASSERT_TRUE(qelm::testing::Eventually([&] { return !Events(popups, "achievement:granted").empty(); }, 30s))
      << popups.Output() << app.Output();
  auto granted = Events(popups, "achievement:granted");
  ASSERT_EQ(granted.size(), 1u) << popups.Output();
  EXPECT_EQ(granted[0]["recount"], true);
  EXPECT_GE(granted[0]["count"].get<int64_t>(), 1);
  json stored = ParseJSON(platform::ReadFile(paths.AchievementsJSON).value()).value();
  EXPECT_EQ(stored["historyDone"], true);
  {
    auto db = storage::DB::Open(paths.DBFile).value();
    std::map<std::string, storage::AchGrant> grants;
    const auto stored = db->AchGrants("42").value();
    for (const auto& g : stored) grants[g.AchievementID] = g;
    ASSERT_TRUE(grants.contains("chat-100")) << "the history's hundred messages";
    for (const auto& [id, g] : grants) {
      EXPECT_EQ(g.StreamID, -1) << id;
      EXPECT_TRUE(g.Notified) << id;
    }
  }

  // A live grant now: its popup and chat line come after anything the
  // recount could have sent, so the peer and the page have seen all of it.
  chat::test::PeerControl ctl(ircPort);
  ASSERT_TRUE(ctl.Ok());
  ASSERT_TRUE(ctl.Send("@badges=;color=;display-name=Bob;emotes=;id=b1;mod=0;room-id=99;user-id=43 "
                       ":bob!bob@bob.tmi.twitch.tv PRIVMSG #chan :привет"));
  ASSERT_TRUE(irc.WaitForOutput("privmsg streamer #chan Bob получает достижение", 30s)) << irc.Output()
                                                                                       << app.Output();
  ASSERT_TRUE(qelm::testing::Eventually([&] { return !Events(popups, "achievement:show").empty(); }, 10s))
      << popups.Output();
  for (const auto& p : Events(popups, "achievement:show")) EXPECT_EQ(p["user"], "Bob") << p;
  EXPECT_EQ(chat::test::CountLines(irc.Output(), "Ann получает"), 0u) << irc.Output();
  EXPECT_TRUE(qelm::testing::Eventually([&] { return Events(popups, "achievement:granted").size() == 2; }, 10s))
      << "the recount's and Bob's: " << popups.Output();

  popups.Stop(1000ms);
  EXPECT_EQ(app.Stop(), 0) << app.Output();
}

}  // namespace
}  // namespace qelm
