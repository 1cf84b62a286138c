// The chat plugin in the running program: it joins the channel on the
// scripted Twitch chat peer, answers commands over IRC by permission and
// cooldown, runs its timers, shows test donations on chat overlay pages and
// serves the design packages of the chat overlay folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "config/defaults.h"
#include "config/paths.h"
#include "core/chat/bus_test_support.h"
#include "core/json.h"
#include "net/http.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using chat::test::CountLines;
using chat::test::PeerControl;
using ::testing::HasSubstr;

// Builds a tagged PRIVMSG from a viewer in #chan; mod sets the mod tag to 1, which the moderators'
// command requires.
std::string Privmsg(const std::string& id, const std::string& text, bool mod = false) {
  return "@badges=;color=;display-name=Ann;emotes=;id=" + id + ";mod=" + (mod ? "1" : "0") +
         ";room-id=99;user-id=42 :ann!ann@ann.tmi.twitch.tv PRIVMSG #chan :" + text;
}

class ChatProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripted IRC peer accepts token "tok"; the settings below give "oauth:tok", and login
    // succeeds against it.
    ASSERT_TRUE(qelm::testing::StartNodePeer(irc_, "twitch-irc-peer.js", {"--token", "tok"}, ircPort_));
    paths_ = config::PathsUnder(app_.DataDir());
    port_ = qelm::testing::FreePort();
    // "#Chan" is expected back as "#chan" in the peer's log; enabledPlugins switches the chat
    // plugin on.
    ASSERT_TRUE(app_.WriteSettings(EncodeJSON(json{{"httpPort", port_},
                                                   {"twitchChannel", "#Chan"},
                                                   {"twitchUser", "streamer"},
                                                   {"twitchOAuth", "oauth:tok"},
                                                   {"enabledPlugins", {"chat"}}})));
    // The seed, with a shorter cooldown, a moderators' command, a timer
    // every 2 s and donation lines from 100 roubles.
    auto chat = ParseOrderedJSON(config::ReadDefault("defaults/chat.json").value()).value();
    // A 2 s cooldown keeps the wait before the repeated command short.
    chat["commands"][0]["cooldownSec"] = 2;
    // The moderators' command copies the first one so its other fields match. {1} takes the first
    // word after the trigger: "!бан тролль" gives "Бан для тролль".
    auto mod = chat["commands"][0];
    mod["trigger"] = "!бан";
    mod["permission"] = "mod";
    mod["text"] = "Бан для {1}";
    mod["cooldownSec"] = 0;
    chat["commands"].push_back(mod);
    // The timer runs every 2 s whether or not the stream is live; {channel} becomes "chan".
    chat["timers"][0]["enabled"] = true;
    chat["timers"][0]["everySec"] = 2;
    chat["timers"][0]["onlyLive"] = false;
    chat["timers"][0]["text"] = "Таймер канала {channel}";
    // With a minimum of 100, the 99 test donation is dropped and the 500 one is shown.
    chat["donations"]["minAmount"] = 100;
    ASSERT_TRUE(platform::WriteFile(paths_.ChatJSON, EncodeJSONFile(chat)));
    // A design package the streamer imported earlier.
    ASSERT_TRUE(platform::MkdirAll(paths_.ChatOverlaysDir + "/neon"));
    ASSERT_TRUE(platform::WriteFile(paths_.ChatOverlaysDir + "/neon/widget.js", "neon()"));
    ASSERT_TRUE(platform::WriteFile(paths_.ChatOverlaysDir + "/neon/manifest.json", R"({"name": "Неон"})"));
  }
  void TearDown() override {
    if (app_.Running()) {
      EXPECT_EQ(app_.Stop(), 0) << app_.Output();
    }
  }
  // The IRC endpoint is redirected through the environment to the local peer.
  void Run() { ASSERT_TRUE(app_.Start({}, {{"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort_)}})); }
  // Counts the peer's logged PRIVMSG lines from the streamer to #chan that carry the given text.
  size_t Said(const std::string& text) { return CountLines(irc_.Output(), "privmsg streamer #chan " + text); }
  bool WaitSaid(const std::string& text, size_t n, std::chrono::milliseconds limit = 5s) {
    return chat::test::Eventually([&] { return Said(text) >= n; }, limit);
  }
  std::string Get(const std::string& path) {
    auto r = net::HTTPClient().Do(Context::Background(),
                                  {.url = "http://127.0.0.1:" + std::to_string(port_) + path, .timeout = 5000ms});
    // A failed or non-200 request gives "", which the parse below then rejects.
    return r && r->statusCode == 200 ? r->body : "";
  }
  // A bound operation through the browser window's call route.
  json Call(const std::string& name, const json& args) { return app_.Call(name, args); }

  config::Paths paths_;
  int port_ = 0;
  int ircPort_ = 0;
  qelm::testing::Process irc_;
  qelm::testing::Program app_;
};

TEST_F(ChatProgram, AnswersChatRunsTimersShowsDonationsAndServesPackages) {
  Run();
  // The program logs in as the streamer and joins; a second, anonymous justinfan connection must
  // join exactly once.
  ASSERT_TRUE(irc_.WaitForOutput("login streamer ok", 15s)) << app_.Output();
  // Kept to check below that the first timer line comes no sooner than about its 2 s period.
  auto loggedIn = std::chrono::steady_clock::now();
  ASSERT_TRUE(irc_.WaitForOutput("join streamer #chan", 5s)) << irc_.Output();
  ASSERT_TRUE(chat::test::Eventually([&] { return CountLines(irc_.Output(), "join justinfan") == 1; }))
      << irc_.Output();
  PeerControl ctl(ircPort_);
  ASSERT_TRUE(ctl.Ok());

  const std::string viewers = "Сейчас на стриме 0 зрителей!";
  ASSERT_TRUE(ctl.Send(Privmsg("m1", "!зрители")));
  ASSERT_TRUE(WaitSaid(viewers, 1)) << irc_.Output() << app_.Output();
  // The cooldown is timed from this first answer.
  auto answered = std::chrono::steady_clock::now();
  // The repeat comes inside the cooldown, and the first "!бан" is from a viewer. Only the
  // moderator's "!бан" is answered, and by then neither earlier line has been answered.
  ASSERT_TRUE(ctl.Send(Privmsg("m2", "!ЗРИТЕЛИ")));
  ASSERT_TRUE(ctl.Send(Privmsg("m3", "!бан кто-то")));
  ASSERT_TRUE(ctl.Send(Privmsg("m4", "!бан тролль", true)));
  ASSERT_TRUE(WaitSaid("Бан для тролль", 1)) << irc_.Output();
  EXPECT_EQ(Said(viewers), 1u) << "inside the cooldown";
  EXPECT_EQ(Said("Бан для кто-то"), 0u) << "a viewer gets no answer from a moderators' command";

  // Just past 2 s after the first answer, the cooldown has run out, so the same command answers
  // again.
  std::this_thread::sleep_until(answered + 2100ms);
  ASSERT_TRUE(ctl.Send(Privmsg("m5", "!зрители")));
  ASSERT_TRUE(WaitSaid(viewers, 2)) << irc_.Output();

  ASSERT_TRUE(WaitSaid("Таймер канала chan", 1)) << irc_.Output();
  // The timer has a 2 s period; the 1.5 s bound allows slack around the moment of login.
  EXPECT_GE(std::chrono::steady_clock::now() - loggedIn, 1500ms);

  // A chat overlay page sees a test donation above the minimum.
  qelm::testing::Process page;
  // The overlay page connects with overlay=chat; the 100 ms pause gives its connection time to
  // settle before the donations.
  ASSERT_TRUE(qelm::testing::StartOverlayPage(page, "ws://127.0.0.1:" + std::to_string(port_) + "/ws?overlay=chat"))
      << page.Output();
  std::this_thread::sleep_for(100ms);
  // Both test donations are accepted by the operation; only the 500 one, above the minimum,
  // reaches the page, with amount first in its data.
  EXPECT_EQ(Call("SendTestDonation", {"Малый", 99, "мало"})["ok"], true) << app_.Output();
  EXPECT_EQ(Call("SendTestDonation", {"Щедрый", 500, "держи"})["ok"], true);
  ASSERT_TRUE(page.WaitForOutput("Щедрый", 5s)) << page.Output();
  EXPECT_THAT(page.Output(), HasSubstr(R"({"event":"chat:event","data":{"amount":500,)"));
  EXPECT_THAT(page.Output(), ::testing::Not(HasSubstr("Малый")));
  page.Stop(1000ms);

  // The package is listed and served.
  auto styles = ParseJSON(Get("/overlay/chat/styles.json"));
  // Three styles are listed with the package last; its script URL, fetched back, serves widget.js.
  ASSERT_TRUE(styles && styles->is_array() && styles->size() == 3u) << Get("/overlay/chat/styles.json");
  EXPECT_EQ((*styles)[2]["id"], "neon");
  EXPECT_EQ((*styles)[2]["label"], "Неон");
  EXPECT_EQ(Get((*styles)[2]["script"].get<std::string>()), "neon()");

  auto services = Call("GetServices", json::array());
  // The chat service reports that it is running with no last error.
  EXPECT_EQ(services["result"][0], (json{{"name", "chat"}, {"running", true}, {"lastError", ""}})) << services;
}


// The reward and moderation operations of the chat page, in the running
// program against the Helix and gateway peers.
class ChatRewardsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // A canned Helix reply for creating a reward, returning id "new-1".
    json canned = json::array({
        {{"method", "POST"},
         {"path", "/helix/channel_points/custom_rewards"},
         {"times", 0},
         {"body", {{"data", {{{"id", "new-1"}, {"title", "Озвучить"}, {"cost", 500}, {"is_enabled", true}}}}}}},
    });
    ASSERT_TRUE(qelm::testing::StartNodePeer(helix_, "twitch_helix.js", {"--responses", canned.dump()}, helixPort_));
    // The gateway's ban route never answers, to test the moderation limit; its rewards list has
    // one entry.
    json gw = json::array({
        {{"method", "POST"}, {"path", "/v1/moderation/bans"}, {"hang", true}, {"times", 0}},
        {{"method", "GET"},
         {"path", "/v1/rewards"},
         {"times", 0},
         {"body", {{"rewards", {{{"id", "gw-1"}, {"title", "Через шлюз"}, {"cost", 10}}}}}}},
    });
    ASSERT_TRUE(qelm::testing::StartNodePeer(gateway_, "gateway.js", {"--token", "gw-token", "--responses", gw.dump()},
                                             gatewayPort_));
    paths_ = config::PathsUnder(app_.DataDir());
    port_ = qelm::testing::FreePort();
    // The channel is the signed-in user's own login, written in capitals.
    ASSERT_TRUE(app_.WriteSettings(
        EncodeJSON(json{{"httpPort", port_},
                        {"twitchChannel", "#Streamer"},
                        {"twitchUser", "streamer"},
                        {"twitchUserId", "555"},
                        {"twitchOAuth", "oauth:tok"},
                        {"twitchClientId", "cid"},
                        {"gatewayUrl", "http://127.0.0.1:" + std::to_string(gatewayPort_)}})));
    // Helix and Twitch OAuth both point at the Helix peer, so token validation lands there too.
    ASSERT_TRUE(app_.Start({}, {{"QELM_ENDPOINT_HELIX", "http://127.0.0.1:" + std::to_string(helixPort_)},
                                {"QELM_ENDPOINT_TWITCH_OAUTH", "http://127.0.0.1:" + std::to_string(helixPort_)}}));
    // Waits up to 20 s for the program to answer operations.
    ASSERT_TRUE(chat::test::Eventually([&] { return Call("GetServices", json::array())["ok"] == true; }, 20s))
        << app_.Output();
  }
  void TearDown() override {
    if (app_.Running()) {
      EXPECT_EQ(app_.Stop(15s), 0) << app_.Output();
    }
  }
  json Call(const std::string& name, const json& args) { return app_.Call(name, args); }
  // The Helix peer's requests as objects.
  std::vector<json> HelixRequests() {
    std::vector<json> out;
    std::istringstream lines(helix_.Output());
    // Each "request " line holds one JSON object after its 8-character prefix; an unparsable one
    // becomes null.
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("request ")) out.push_back(ParseJSON(line.substr(8)).value_or(json()));
    return out;
  }

  config::Paths paths_;
  int port_ = 0, helixPort_ = 0, gatewayPort_ = 0;
  qelm::testing::Process helix_, gateway_;
  qelm::testing::Program app_;
};

TEST_F(ChatRewardsProgram, HelixWithoutGatewayTokenThenGatewayWithIt) {
  // No gateway token: Helix, for the stored user id without any lookup.
  auto list = Call("GetTwitchRewards", json::array());
  ASSERT_EQ(list["ok"], true) << list << app_.Output();
  auto reqs = HelixRequests();
  // Both requests of this single list call hit the custom rewards path with broadcaster 555, and
  // the gateway never sees /v1/rewards.
  ASSERT_EQ(reqs.size(), 2u) << helix_.Output();
  for (const auto& r : reqs) {
    EXPECT_EQ(r["path"], "/helix/channel_points/custom_rewards");
    EXPECT_THAT(r["query"].get<std::string>(), HasSubstr("broadcaster_id=555"));
  }
  EXPECT_THAT(gateway_.Output(), ::testing::Not(HasSubstr("/v1/rewards")));

  // Creating also goes to Helix, as a POST whose body carries the cost.
  auto created = Call("CreateTwitchReward", json::array({{{"title", "Озвучить"}, {"cost", 500}, {"isEnabled", true}}}));
  ASSERT_EQ(created["ok"], true) << created;
  EXPECT_EQ(created["result"]["id"], "new-1");
  reqs = HelixRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2]["method"], "POST");
  EXPECT_EQ(ParseJSON(reqs[2]["body"].get<std::string>()).value()["cost"], 500);

  // Another channel is looked up by its login.
  auto cfg = Call("GetAppConfig", json::array())["result"];
  // A channel other than the user's own forces a login lookup; the id the peer returns, id-other,
  // is then used for the DELETE.
  cfg["twitchChannel"] = "other";
  ASSERT_EQ(Call("SaveAppConfig", json::array({cfg}))["ok"], true);
  ASSERT_EQ(Call("DeleteTwitchReward", json::array({"old-1"}))["ok"], true);
  reqs = HelixRequests();
  ASSERT_EQ(reqs.size(), 5u) << helix_.Output();
  EXPECT_EQ(reqs[3]["path"], "/helix/users");
  EXPECT_EQ(reqs[3]["query"], "login=other");
  EXPECT_EQ(reqs[4]["method"], "DELETE");
  EXPECT_THAT(reqs[4]["query"].get<std::string>(), HasSubstr("broadcaster_id=id-other"));
  EXPECT_THAT(reqs[4]["query"].get<std::string>(), HasSubstr("id=old-1"));
  EXPECT_THAT(helix_.Output(), ::testing::Not(HasSubstr("violation")));

  // With the gateway token the gateway answers, and Helix hears nothing more.
  cfg["gatewayToken"] = "gw-token";
  ASSERT_EQ(Call("SaveAppConfig", json::array({cfg}))["ok"], true);
  auto viaGateway = Call("GetTwitchRewards", json::array());
  ASSERT_EQ(viaGateway["ok"], true) << viaGateway;
  EXPECT_EQ(viaGateway["result"][0]["title"], "Через шлюз");
  EXPECT_THAT(gateway_.Output(), HasSubstr("request GET /v1/rewards"));
  EXPECT_EQ(HelixRequests().size(), 5u);

  // Chat modes: every switch sent, the slow-mode wait only when above 0.
  ASSERT_EQ(Call("UpdateChatSettings", json::array({{{"slowMode", true}, {"slowModeWait", 0}}}))["ok"], true);
  ASSERT_EQ(Call("UpdateChatSettings", json::array({{{"emoteMode", true}, {"slowMode", true}, {"slowModeWait", 30}}}))["ok"],
            true);
  // The first PATCH has no wait key for a wait of 0; modes left out of the call's object go out
  // false.
  EXPECT_THAT(gateway_.Output(),
              HasSubstr(R"(request PATCH /v1/chat/settings {"emote_mode":false,"follower_mode":false,"slow_mode":true,)"
                        R"("subscriber_mode":false,"unique_chat_mode":false})"));
  EXPECT_THAT(gateway_.Output(),
              HasSubstr(R"(request PATCH /v1/chat/settings {"emote_mode":true,"follower_mode":false,"slow_mode":true,)"
                        R"("slow_mode_wait_time":30,"subscriber_mode":false,"unique_chat_mode":false})"));

  // A ban reaches the gateway, which never answers: the operation gives up
  // after its 10 s.
  auto start = std::chrono::steady_clock::now();
  auto ban = Call("BanChatUser", json::array({"troll", 600, "спам"}));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ban["ok"], false) << ban;
  // 9.5 s to 14 s brackets the 10 s moderation limit with slack on either side; the body is sent
  // as given.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 14s);
  EXPECT_THAT(gateway_.Output(), HasSubstr(R"(request POST /v1/moderation/bans {"duration":600,"login":"troll","reason":"спам"})"));
}

TEST_F(ChatRewardsProgram, BroadcasterIsRequiredForHelix) {
  auto cfg = Call("GetAppConfig", json::array())["result"];
  // With no client id, the Helix branch fails with twitchBroadcaster's message before any request.
  cfg["twitchClientId"] = "";
  ASSERT_EQ(Call("SaveAppConfig", json::array({cfg}))["ok"], true);
  auto noClient = Call("GetTwitchRewards", json::array());
  EXPECT_EQ(noClient["error"], "укажите Twitch Client ID") << noClient;
  // Without a stored user id the token's own user is the channel.
  cfg["twitchClientId"] = "cid";
  cfg["twitchUserId"] = "";
  ASSERT_EQ(Call("SaveAppConfig", json::array({cfg}))["ok"], true);
  ASSERT_EQ(Call("GetTwitchRewards", json::array())["ok"], true);
  auto reqs = HelixRequests();
  ASSERT_GE(reqs.size(), 2u) << helix_.Output();
  // Validation goes to /oauth2/validate on the peer first; its user id, 1000, then appears as
  // broadcaster_id.
  EXPECT_EQ(reqs[0]["path"], "/oauth2/validate");
  EXPECT_THAT(reqs[1]["query"].get<std::string>(), HasSubstr("broadcaster_id=1000"));
}

}  // namespace
}  // namespace qelm
