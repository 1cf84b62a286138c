// The gacha plugin in the running program on a fresh data folder: the seed
// through the operations, a refused save that leaves the file alone, what
// saves broadcast to a gacha overlay page, panel pulls for a viewer the
// scripted chat peer brought into the chatter list, and the completion's
// chat line on that peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
#include <sstream>

#include "config/defaults.h"
#include "config/paths.h"
#include "core/chat/bus_test_support.h"
#include "core/json.h"
#include "net/http.h"
#include "platform/platform.h"
#include "testing/curl.h"
#include "testing/support.h"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using chat::test::CountLines;
using chat::test::PeerControl;
using ::testing::HasSubstr;

// The fixture runs the whole program against a scripted IRC peer. The settings are written before
// each start, so tests can rewrite them first.
class GachaProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer accepts the token "tok", which matches the "oauth:tok" in the settings below.
    ASSERT_TRUE(qelm::testing::StartNodePeer(irc_, "twitch-irc-peer.js", {"--token", "tok"}, ircPort_));
    paths_ = config::PathsUnder(app_.DataDir());
    port_ = qelm::testing::FreePort();
    // The settings enable both chat and gacha, with the channel written as "#Chan".
    ASSERT_TRUE(app_.WriteSettings(EncodeJSON(json{{"httpPort", port_},
                                                   {"twitchChannel", "#Chan"},
                                                   {"twitchUser", "streamer"},
                                                   {"twitchOAuth", "oauth:tok"},
                                                   {"enabledPlugins", {"chat", "gacha"}}})));
  }
  void TearDown() override {
    if (app_.Running()) {
      // A clean stop must exit with 0. Otherwise the program's output is shown.
      EXPECT_EQ(app_.Stop(), 0) << app_.Output();
    }
  }
  void Run() {
    std::map<std::string, std::string> env = {{"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort_)}};
    // std::map::insert keeps existing keys, so extraEnv_ cannot replace the IRC endpoint set
    // above.
    env.insert(extraEnv_.begin(), extraEnv_.end());
    ASSERT_TRUE(app_.Start({}, env));
    // An empty address means the program never came up.
    ASSERT_FALSE(app_.WaitForAddress().empty()) << app_.Output();
  }
  // The reply is an envelope with "ok" and "result" on success and "error" on failure, as the
  // tests read it.
  json Call(const std::string& name, const json& args = json::array()) { return app_.Call(name, args); }
  // The envelopes a gacha overlay page received, in order.
  std::vector<json> PageEvents(qelm::testing::Process& page) {
    std::vector<json> out;
    std::istringstream in(page.Output());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("msg ", 0) == 0) out.push_back(ParseJSON(line.substr(4)).value_or(json()));
    return out;
  }
  size_t Count(qelm::testing::Process& page, const std::string& event) {
    size_t n = 0;
    // Each match adds one, since the comparison gives a bool.
    for (const auto& e : PageEvents(page)) n += e.value("event", "") == event;
    return n;
  }

  config::Paths paths_;
  int port_ = 0;
  int ircPort_ = 0;
  qelm::testing::Process irc_;
  // More environment for the program (endpoints, trust).
  std::map<std::string, std::string> extraEnv_;
  qelm::testing::Program app_;
};

TEST_F(GachaProgram, SeedSavesAndPanelPulls) {
  Run();
  ASSERT_TRUE(chat::test::WaitForChatJoins(irc_, "streamer", 15s)) << irc_.Output() << app_.Output();

  // Without its own error the plugin shows the bus's event subscription
  // error: this program has no Twitch application set up. The subscription
  // loop runs beside the chat's join, so its error is waited for.
  json services;
  EXPECT_TRUE(qelm::testing::Eventually(
      [&] {
        services = Call("GetServices");
        // The services list is polled because the gacha entry's error appears only once the
        // subscription loop has failed.
        return services["result"].size() >= 2 && services["result"][1].value("lastError", "") != "";
      },
      15s))
      << services;
  ASSERT_GE(services["result"].size(), 2u) << services;
  // The gacha plugin runs, but it carries the bus's error about the missing client id.
  EXPECT_EQ(services["result"][1],
            (json{{"name", "gacha"}, {"running", true}, {"lastError", "twitch client id is not configured"}}))
      << services;

  // The overlay page and its files answer.
  auto get = [&](const std::string& path) {
    auto r = net::HTTPClient().Do(Context::Background(),
                                  {.url = "http://127.0.0.1:" + std::to_string(port_) + path, .timeout = 5000ms});
    // Any failure or non-200 status gives an empty body, which then fails the HasSubstr checks.
    return r && r->statusCode == 200 ? r->body : std::string();
  };
  EXPECT_THAT(get("/overlay/gacha"), HasSubstr("GachaOverlay.start"));
  EXPECT_THAT(get("/overlay/gacha/runtime.js"), HasSubstr("window.GachaOverlay"));
  for (const char* style : {"cards", "items", "figurines"})
    EXPECT_THAT(get(std::string("/overlay/gacha/styles/") + style + ".js"), HasSubstr(std::string("id: '") + style + "'"));
  json styles = ParseJSON(get("/overlay/gacha/styles.json")).value_or(json());
  ASSERT_EQ(styles.size(), 3u) << styles;
  EXPECT_EQ(styles[2]["script"], "/overlay/gacha/styles/figurines.js");
  // The public overlay settings have a width of 960.
  EXPECT_EQ(ParseJSON(get("/overlay/gacha/config")).value_or(json())["width"], 960);

  // The seed, read through the registry.
  json cfg = Call("GetGachaConfig")["result"];
  ASSERT_TRUE(cfg.is_object()) << cfg;
  // The seed has 4 rarities, a first collection "stream_pack" with 12 items, and "собрать" as the
  // craft trigger.
  EXPECT_EQ(cfg["rarities"].size(), 4u);
  EXPECT_EQ(cfg["collections"][0]["id"], "stream_pack");
  EXPECT_EQ(cfg["collections"][0]["items"].size(), 12u);
  EXPECT_EQ(cfg["commands"]["craft"]["trigger"], "собрать");
  EXPECT_EQ(Call("GetGachaStyles")["result"].size(), 3u);
  // Three exit motions, matching the third one, "shrink", in the ops test.
  EXPECT_EQ(Call("GetGachaMotions")["result"]["exit"].size(), 3u);

  // A refused save leaves gacha.json byte for byte.
  std::string before = platform::ReadFile(paths_.GachaJSON).value();
  json dup = cfg;
  // Binding "rw" to two collections makes the save fail. The error names the first collection that
  // holds it.
  dup["collections"][0]["rewards"] = json::array({json{{"rewardId", "rw"}, {"spins", 1}}});
  json other = {{"id", "other"}, {"name", "Другая"}, {"rewards", json::array({json{{"rewardId", "rw"}, {"spins", 2}}})},
                {"items", json::array()}};
  dup["collections"].push_back(other);
  auto refused = Call("SaveGachaConfig", json::array({dup}));
  EXPECT_EQ(refused["error"], R"(reward "rw" is already bound to collection "stream_pack")") << refused;
  // The refused save wrote nothing to the file.
  EXPECT_EQ(platform::ReadFile(paths_.GachaJSON).value(), before);

  qelm::testing::Process page;
  // The page joins the hub as a gacha overlay, and every envelope it receives appears in its
  // output.
  ASSERT_TRUE(qelm::testing::StartOverlayPage(page, "ws://127.0.0.1:" + std::to_string(port_) + "/ws?overlay=gacha"))
      << page.Output();

  // Fonts only: the page restyles; a style: it reloads; cards: neither.
  json fonts = cfg;
  // Changing only a font sends "gacha:overlay" without a reload.
  fonts["overlay"]["title"]["fontFamily"] = "Georgia, serif";
  ASSERT_EQ(Call("SaveGachaConfig", json::array({fonts}))["ok"], true);
  ASSERT_TRUE(page.WaitForOutput("gacha:overlay", 5s)) << page.Output();
  json style = fonts;
  // Changing a collection's style makes the page reload.
  style["collections"][0]["style"] = "items";
  ASSERT_EQ(Call("SaveGachaConfig", json::array({style}))["ok"], true);
  ASSERT_TRUE(page.WaitForOutput(R"({"event":"overlay:reload","data":{"overlay":"gacha"}})", 5s)) << page.Output();
  // Back to cards, with a one-card collection for the completion below.
  json cards = fonts;
  // The twelfth card is removed, leaving 11. A one-card "solo" collection weighted to epic is
  // added.
  cards["collections"][0]["items"].erase(11);
  cards["collections"].push_back(json{{"id", "solo"},
                                      {"name", "Соло"},
                                      {"rarityWeights", {{"epic", 3}}},
                                      {"items", json::array({json{{"id", "solo_one"}, {"name", "Одна"}, {"rarity", "epic"}}})}});
  ASSERT_EQ(Call("SaveGachaConfig", json::array({cards}))["ok"], true);
  // The style went back to "cards": a second reload.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Count(page, "overlay:reload") == 2; })) << page.Output();
  const size_t reloads = 2;
  json weights = Call("GetGachaConfig")["result"];
  weights["collections"][0]["rarityWeights"]["rare"] = 40;
  // The reward id carries spaces, which the reward picker trims, as the next check shows.
  weights["collections"][0]["rewards"] = json::array({json{{"rewardId", " rw-pack "}, {"spins", 3}}});
  ASSERT_EQ(Call("SaveGachaConfig", json::array({weights}))["ok"], true);
  EXPECT_EQ(Call("GetTwitchRewardUses")["result"],
            json::array({json{{"rewardId", "rw-pack"}, {"plugin", "gacha"}, {"place", "Гача · Пример"}}}));
  // The collections are now stream_pack and solo.
  EXPECT_EQ(Call("GetGachaCollections")["result"].size(), 2u);
  json saved = ParseJSON(platform::ReadFile(paths_.GachaJSON).value()).value();
  EXPECT_EQ(saved["collections"][0]["rarityWeights"]["rare"], 40);
  EXPECT_EQ(saved["collections"][0]["items"].size(), 11u);

  // A viewer in the chatter list pulls; one who is not gets refused.
  EXPECT_EQ(Call("SpinGacha", {"stream_pack", "42", 1})["error"], "пользователь не в чате");
  PeerControl ctl(ircPort_);
  ASSERT_TRUE(ctl.Ok());
  // A chat line from Ann, user-id 42, puts her in the chatter list.
  ASSERT_TRUE(ctl.Send("@badges=;color=;display-name=Ann;emotes=;id=m1;mod=0;room-id=99;user-id=42 "
                       ":ann!ann@ann.tmi.twitch.tv PRIVMSG #chan :привет"));
  // The line arrives asynchronously, so the pull is retried until it succeeds. One pull of the
  // one-card collection completes it.
  ASSERT_TRUE(qelm::testing::Eventually(
      [&] { return Call("SpinGacha", {"solo", "42", 1})["ok"] == true; }, 10s))
      << app_.Output();
  // Completing the collection also posts a congratulation in the channel.
  ASSERT_TRUE(irc_.WaitForOutput("privmsg streamer #chan Поздравляем, Ann! Коллекция «Соло» собрана.", 10s))
      << irc_.Output();
  // A repeat card in a finished collection carries neither isNew nor collectionComplete.
  auto second = Call("SpinGacha", {"solo", "42", 1});
  EXPECT_FALSE(second["result"].contains("isNew")) << second;
  EXPECT_FALSE(second["result"].contains("collectionComplete")) << second;

  // 80 pulls are asked for and 50 are made. The reply is the last one, index 50 of 50.
  auto many = Call("SpinGacha", {"stream_pack", "42", 80});
  EXPECT_EQ(many["result"]["spinIndex"], 50) << many;
  EXPECT_EQ(many["result"]["spinTotal"], 50);
  // There are 52 results: the two solo pulls, then the fifty.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Count(page, "gacha:result") >= 52; }, 10s)) << page.Output();
  auto events = PageEvents(page);
  std::vector<json> results;
  for (const auto& e : events)
    if (e["event"] == "gacha:result") results.push_back(e["data"]);
  ASSERT_EQ(results.size(), 52u);
  EXPECT_EQ(results[0]["collection"], "solo");
  EXPECT_EQ(results[0]["isNew"], true);
  EXPECT_EQ(results[0]["collectionComplete"], true);
  EXPECT_EQ(results[0]["completeText"], "Коллекция собрана!");
  // The batch's results reach the page in order, numbered from 1.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(results[2 + i]["spinIndex"], i + 1);
  // Card and weight changes did not add reloads beyond the two style changes.
  EXPECT_EQ(Count(page, "overlay:reload"), reloads) << "cards and weights reload nothing";
  // Once for "Соло"; the 50 pulls may complete "Пример" as well.
  EXPECT_EQ(CountLines(irc_.Output(), "privmsg streamer #chan Поздравляем, Ann! Коллекция «Соло» собрана."), 1u)
      << irc_.Output();
  page.Stop(1000ms);
}

// A package in use, removed through the program: its collection falls back
// to the built-in cards with their flip, the file says so, the package's
// files stop being served, and an open gacha page is told to reload.
TEST_F(GachaProgram, RemovingAPackageInUseFallsBackToCardsAndReloadsThePage) {
  // The package is placed in the overlays folder before start-up, so the first run finds it.
  std::string pack = paths_.GachaOverlaysDir + "/neon";
  ASSERT_TRUE(platform::MkdirAll(pack));
  ASSERT_TRUE(platform::WriteFile(pack + "/widget.js", "// neon"));
  ASSERT_TRUE(platform::WriteFile(pack + "/manifest.json", R"({"id": "neon", "name": "Неон"})"));
  Run();
  auto get = [this](const std::string& path) {
    return qelm::testing::Curl({"http://127.0.0.1:" + std::to_string(port_) + path});
  };
  // The operation is polled until start-up is done and the gacha answers.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Call("GetGachaConfig")["ok"] == true; }, 10s)) << app_.Output();
  json cfg = Call("GetGachaConfig")["result"];
  cfg["collections"][0]["style"] = "neon";
  // A non-default reveal is set, so the fallback's reset to "flip" can be seen.
  cfg["collections"][0]["reveal"] = "glow";
  ASSERT_EQ(Call("SaveGachaConfig", json::array({cfg}))["ok"], true) << app_.Output();
  EXPECT_EQ(get("/overlay/gacha/custom/neon/widget.js").body, "// neon");

  qelm::testing::Process page;
  ASSERT_TRUE(qelm::testing::StartOverlayPage(page, "ws://127.0.0.1:" + std::to_string(port_) + "/ws?overlay=gacha"))
      << page.Output();

  // Built-in styles cannot be removed.
  EXPECT_EQ(Call("RemoveGachaOverlay", {"cards"})["error"], "cannot remove a built-in overlay");
  json removed = Call("RemoveGachaOverlay", {"neon"});
  ASSERT_EQ(removed["ok"], true) << removed;
  ASSERT_TRUE(page.WaitForOutput(R"({"event":"overlay:reload","data":{"overlay":"gacha"}})", 5s)) << page.Output();
  json saved = ParseJSON(platform::ReadFile(paths_.GachaJSON).value()).value();
  // The file now says "cards" with the "flip" reveal.
  EXPECT_EQ(saved["collections"][0]["style"], "cards");
  EXPECT_EQ(saved["collections"][0]["reveal"], "flip");
  EXPECT_FALSE(platform::Exists(pack).value());
  // The package's folder is gone. Its files return 404, and styles.json no longer lists it.
  EXPECT_EQ(get("/overlay/gacha/custom/neon/widget.js").status, 404);
  EXPECT_THAT(get("/overlay/gacha/styles.json").body, ::testing::Not(HasSubstr("neon")));
  page.Stop(1000ms);
}

// A redemption that reaches the program over the gateway link gets its
// three pulls, and the gateway sees the fulfilment only after a page in OBS
// played all three; a test donation buys pulls that end without Twitch.
TEST_F(GachaProgram, RedemptionsAndDonationsGoThroughTheQueue) {
  qelm::testing::Process gateway;
  int gatewayPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(gateway, "gateway.js", {}, gatewayPort));
  // The SetUp settings are replaced. Only gacha runs, and the gateway points at the local peer.
  ASSERT_TRUE(platform::WriteFile(paths_.AppJSON,
                                  EncodeJSON(json{{"httpPort", port_},
                                                  {"twitchChannel", "#Chan"},
                                                  {"twitchUser", "streamer"},
                                                  {"twitchOAuth", "oauth:tok"},
                                                  {"gatewayUrl", "http://127.0.0.1:" + std::to_string(gatewayPort)},
                                                  {"gatewayToken", "gw-token"},
                                                  {"enabledPlugins", {"gacha"}}}),
                                  0600));
  json seed = ParseJSON(config::ReadDefault("defaults/gacha.json").value()).value();
  // Reward "rw3" buys three pulls. Donations are on at a price of 100 with at most 10 pulls.
  seed["collections"][0]["rewards"] = json::array({json{{"rewardId", "rw3"}, {"spins", 3}}});
  seed["collections"][0]["donation"] = {{"enabled", true}, {"price", 100}, {"maxSpins", 10}};
  ASSERT_TRUE(platform::WriteFile(paths_.GachaJSON, EncodeJSONFile(seed)));
  Run();
  // The gateway reports its link to the program open before the test goes on.
  ASSERT_TRUE(gateway.WaitForOutput("ws open", 15s)) << gateway.Output() << app_.Output();

  // The page peer gets this hold file. Until the test creates it, the check below shows that no
  // fulfilment is sent.
  std::string hold = app_.Home() / "play";
  qelm::testing::Process page;
  ASSERT_TRUE(page.Start({"node", qelm::testing::SourceDir() + "/testing/peers/gacha_page.js",
                          "ws://127.0.0.1:" + std::to_string(port_) + "/ws?overlay=gacha", "--hold-file", hold},
                         {{"NODE_PATH", qelm::testing::SourceDir() + "/testing/node_modules"}}));
  ASSERT_TRUE(page.WaitForOutput("open", 10s)) << page.Output();

  // The redemption time is set slightly in the future.
  json reward = {{"id", "red-77"},       {"user", "Ann"},          {"login", "ann"},
                 {"userId", "42"},       {"rewardId", "rw3"},      {"rewardTitle", "Гача"},
                 {"cost", 100},          {"status", "unfulfilled"}, {"redeemedAt", FormatJSONTime(Clock::now() + 2s)}};
  // The gateway's control endpoint pushes the redemption to the program as a chat:reward event.
  net::HTTPRequest push{.method = "POST",
                        .url = "http://127.0.0.1:" + std::to_string(gatewayPort) + "/_ctl/push",
                        .body = EncodeJSON(json{{"event", "chat:reward"}, {"data", reward}})};
  ASSERT_TRUE(net::HTTPClient().Do(Context::Background(), push));
  // All three pulls reach the page.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return CountLines(page.Output(), "result ") == 3; }, 10s))
      << page.Output() << app_.Output();
  std::this_thread::sleep_for(1500ms);
  // After a pause there is still no fulfilment, because the page has not finished playing.
  EXPECT_EQ(CountLines(gateway.Output(), "request POST /v1/rewards/fulfill"), 0u) << "nothing played yet";
  // Creating the hold file lets the page finish.
  ASSERT_TRUE(platform::WriteFile(hold, ""));
  ASSERT_TRUE(gateway.WaitForOutput(R"("redemptionId":"red-77")", 10s)) << gateway.Output() << page.Output();
  // The page's last acknowledgement and the fulfilment leave the program
  // side by side: either may be seen first.
  EXPECT_TRUE(qelm::testing::Eventually([&] { return CountLines(page.Output(), "ack ") == 3; }, 5s)) << page.Output();

  // The test donation's pulls bring the page's acknowledgements to six.
  EXPECT_EQ(Call("SendTestDonation", {"Зед", 299.99, "держи"})["ok"], true);
  ASSERT_TRUE(qelm::testing::Eventually([&] { return CountLines(page.Output(), "ack ") == 6; }, 10s)) << page.Output();
  std::this_thread::sleep_for(500ms);
  // The donation's pulls add no fulfilment request, so it stays at the redemption's single one.
  EXPECT_EQ(CountLines(gateway.Output(), "request POST /v1/rewards/fulfill"), 1u);
  page.Stop(1000ms);
}

TEST_F(GachaProgram, ChatCommandsOverTheChatPeer) {
  // The seed with the stats command free of its cooldown, so the test can
  // ask until the plugin's commands are in place.
  json seed = ParseJSON(platform::ReadFile(qelm::testing::SourceDir() + "/src/config/defaults/gacha.json").value()).value();
  seed["commands"]["stats"]["cooldownSec"] = 0;
  ASSERT_TRUE(platform::WriteFile(paths_.GachaJSON, seed.dump(2) + "\n"));
  Run();
  ASSERT_TRUE(chat::test::WaitForChatJoins(irc_, "streamer", 15s)) << irc_.Output() << app_.Output();
  PeerControl ctl(ircPort_);
  ASSERT_TRUE(ctl.Ok());
  int n = 0;
  // Each call sends a chat line from Ann with a new message id, c1, c2 and so on.
  auto say = [&](const std::string& text) {
    return ctl.Send("@badges=;color=;display-name=Ann;emotes=;id=c" + std::to_string(++n) +
                    ";mod=0;room-id=99;user-id=42 :ann!ann@ann.tmi.twitch.tv PRIVMSG #chan :" + text);
  };
  // The stats answer for the seed is 0 of 12 in "Пример".
  const std::string stats = "privmsg streamer #chan @Ann Ann: Пример 0/12.";
  ASSERT_TRUE(qelm::testing::Eventually(
      [&] { return say("!коллекция") && irc_.WaitForOutput(stats, 300ms); }, 15s))
      << irc_.Output();
  const std::string info =
      "privmsg streamer #chan @Ann Гача: Пример. Крутите наградами канала. !коллекция — ваша статистика.";
  ASSERT_TRUE(say("!гача"));
  ASSERT_TRUE(irc_.WaitForOutput(info, 10s)) << irc_.Output();
  // Within its cooldown the overview stays silent; the next stats answer
  // shows that the line was handled.
  size_t answered = CountLines(irc_.Output(), stats);
  ASSERT_TRUE(say("!гача"));
  ASSERT_TRUE(say("!коллекция"));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return CountLines(irc_.Output(), stats) > answered; }, 10s))
      << irc_.Output();
  // The second "!гача" fell within the cooldown, so the overview was posted only once.
  EXPECT_EQ(CountLines(irc_.Output(), info), 1u) << irc_.Output();

  // Crafting on.
  json cfg = Call("GetGachaConfig")["result"];
  cfg["crafting"]["enabled"] = true;
  ASSERT_EQ(Call("SaveGachaConfig", json::array({cfg}))["ok"], true);
  ASSERT_TRUE(say("!собрать Кружка чая"));
  // Ann has no dust, so the craft command is refused in chat.
  ASSERT_TRUE(irc_.WaitForOutput("privmsg streamer #chan @Ann не хватает пыли", 10s)) << irc_.Output();

  // A settings file that cannot be read: chat gets a short notice without
  // the path, the status and the log get the whole error.
  ASSERT_TRUE(platform::Remove(paths_.GachaJSON));
  ASSERT_TRUE(say("!коллекция"));
  ASSERT_TRUE(irc_.WaitForOutput("privmsg streamer #chan @Ann гача сейчас недоступна, попробуйте позже", 10s))
      << irc_.Output();
  // The chat notice does not reveal the config folder's path.
  EXPECT_EQ(irc_.Output().find(paths_.ConfigDir), std::string::npos) << irc_.Output();
  auto services = Call("GetServices")["result"];
  EXPECT_THAT(services[1]["lastError"].get<std::string>(),
              ::testing::AllOf(HasSubstr("read gacha config: "), HasSubstr(paths_.GachaJSON)))
      << services;
  EXPECT_THAT(app_.Output(), HasSubstr("gacha chat command failed"));
}

// The streamer's card in the program: Helix names the channel's avatar on
// an HTTPS host whose CA the program trusts through SSL_CERT_FILE. The
// first download hangs and the plugin is stopped under it; the next start
// makes the portrait, checked with ImageMagick.
class StreamerCardProgram : public GachaProgram {
 protected:
  void SetUp() override {
    GachaProgram::SetUp();
    ASSERT_TRUE(pki_.Make("IP:127.0.0.1"));
    avatar_ = app_.Home() / "avatar.png";
    // 300 × 200: red side bands that the centred square leaves out, a blue
    // middle with a lime centre.
    ASSERT_EQ(Magick({"convert", "-size", "300x200", "xc:blue", "-fill", "red", "-draw", "rectangle 0,0 49,199", "-draw",
                      "rectangle 250,0 299,199", "-fill", "lime", "-draw", "rectangle 130,80 169,119", avatar_}),
              "");
    // The first request for the avatar stalls for 60 s. Later ones are served at once.
    json routes = {{"/avatar.png", {{"file", avatar_}, {"stallMs", 60000}, {"stallTimes", 1}}}};
    ASSERT_TRUE(qelm::testing::StartNodePeer(host_, "avatar_https.js",
                                             {"--cert", pki_.cert, "--key", pki_.key, "--routes", routes.dump()},
                                             hostPort_));
    json users = {{"method", "GET"},
                  {"path", "/helix/users"},
                  {"times", 0},
                  {"body",
                   {{"data",
                     {{{"id", "77"},
                       {"login", "chan"},
                       {"display_name", "Chan"},
                       {"profile_image_url", "https://127.0.0.1:" + std::to_string(hostPort_) + "/avatar.png"}}}}}}};
    // The Helix peer answers the users lookup with the avatar's HTTPS address.
    ASSERT_TRUE(qelm::testing::StartNodePeer(helix_, "twitch_helix.js", {"--responses", json::array({users}).dump()},
                                             helixPort_));
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON,
                                    EncodeJSON(json{{"httpPort", port_},
                                                    {"twitchChannel", "#Chan"},
                                                    {"twitchUser", "streamer"},
                                                    {"twitchOAuth", "oauth:tok"},
                                                    {"twitchClientId", "cid"},
                                                    {"enabledPlugins", {"gacha"}}}),
                                    0600));
    const std::string helix = "http://127.0.0.1:" + std::to_string(helixPort_);
    // Nothing listens on a fresh free port, so the emote APIs fail quickly.
    const std::string dead = "http://127.0.0.1:" + std::to_string(qelm::testing::FreePort());
    extraEnv_ = {{"SSL_CERT_FILE", pki_.ca},
                 {"QELM_ENDPOINT_HELIX", helix},
                 {"QELM_ENDPOINT_TWITCH_OAUTH", helix},
                 {"QELM_ENDPOINT_EVENTSUB", "ws://127.0.0.1:" + std::to_string(qelm::testing::FreePort()) + "/ws"},
                 {"QELM_ENDPOINT_BTTV_API", dead},
                 {"QELM_ENDPOINT_SEVENTV_API", dead}};
  }
  // What an ImageMagick command printed, trimmed.
  static std::string Magick(const std::vector<std::string>& argv) {
    qelm::testing::Process p;
    // A failed start or a nonzero exit gives "failed: " and the output, which never equals an
    // expected value.
    if (!p.Start(argv) || p.Wait(20s) != 0) return "failed: " + p.Output();
    std::string out = p.Output();
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
  }
  // "r,g,b,a" in 0..255, the same for pictures with and without alpha.
  static std::string PixelAt(const std::string& file, int x, int y) {
    const std::string p = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
    std::string format;
    for (const char* channel : {"r", "g", "b", "a"})
      format += std::string(format.empty() ? "" : ",") + "%[fx:round(255*" + p + "." + channel + ")]";
    return Magick({"convert", file, "-format", format, "info:"});
  }
  // This returns the stored face picture of card stream_streamer, or "" when the card is missing.
  std::string Face() {
    json cfg = Call("GetGachaConfig")["result"];
    for (const auto& c : cfg["collections"])
      for (const auto& i : c["items"])
        if (i["id"] == "stream_streamer") return i["assets"]["face"].get<std::string>();
    return "";
  }

  qelm::testing::TestPKI pki_;
  std::string avatar_;
  qelm::testing::Process host_, helix_;
  int hostPort_ = 0, helixPort_ = 0;
};

TEST_F(StreamerCardProgram, StoppedDuringTheDownloadThenMadeAtTheNextStart) {
  Run();
  // The program's avatar request has started and is now stalled.
  ASSERT_TRUE(host_.WaitForOutput("request GET /avatar.png", 20s)) << host_.Output() << app_.Output();
  const std::string before = platform::ReadFile(paths_.GachaJSON).value();
  // Stopping the plugin aborts the stalled download.
  ASSERT_EQ(Call("StopService", json::array({"gacha"}))["ok"], true);
  EXPECT_TRUE(host_.WaitForOutput("aborted /avatar.png", 5s)) << host_.Output();
  EXPECT_TRUE(qelm::testing::Eventually(
      [&] { return app_.Output().find("gacha streamer card avatar skipped") != std::string::npos; }, 5s));
  // The aborted download left gacha.json and the seed face unchanged.
  EXPECT_EQ(platform::ReadFile(paths_.GachaJSON).value(), before);
  EXPECT_EQ(Face(), "gacha/stream_streamer/face.png");

  // The restart downloads again. This time the host serves at once.
  ASSERT_EQ(Call("StartService", json::array({"gacha"}))["ok"], true);
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Face() != "gacha/stream_streamer/face.png"; }, 15s))
      << host_.Output() << app_.Output();
  const std::string face = Face();
  // The new face is stored under a name with 16 hex digits.
  EXPECT_TRUE(std::regex_match(face, std::regex(R"(gacha/stream_streamer/face-[0-9a-f]{16}\.png)"))) << face;
  const std::string card = paths_.MediaDir + "/" + face, seed = paths_.MediaDir + "/gacha/stream_streamer/face.png";
  // The card has the full 540 × 756 size.
  EXPECT_EQ(Magick({"identify", "-format", "%w %h", card}), "540 756");
  // The avatar's centre appears at this point of the card.
  EXPECT_EQ(PixelAt(card, 270, 287), PixelAt(avatar_, 150, 100));
  // All four corners match the seed face, so the avatar was placed inside the seed picture's
  // frame.
  EXPECT_EQ(PixelAt(card, 0, 0), PixelAt(seed, 0, 0));
  EXPECT_EQ(PixelAt(card, 539, 755), PixelAt(seed, 539, 755));
  EXPECT_EQ(PixelAt(card, 539, 0), PixelAt(seed, 539, 0));
  EXPECT_EQ(PixelAt(card, 0, 755), PixelAt(seed, 0, 755));
}

}  // namespace
}  // namespace qelm
