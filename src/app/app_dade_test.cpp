// The dade plugin in the running program on a fresh data folder: registered
// in its place after achievements, started and stopped through the registry
// over the scripted chat peer, and kept stopped with the file's own error
// when dade.json is damaged, which ends nothing else. With the AI services,
// rates and gateway peers: requests from the panel, the chat, donations and
// rewards, what is refused and why, what an approval shows and fulfils, and
// which pictures the page's route serves.
#include <gtest/gtest.h>

#include <thread>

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

// Runs the whole program as a separate process on a fresh data folder, talking to a scripted IRC
// peer. The HTTP port is picked once, when the fixture is built. TearDown expects a clean zero
// exit whenever the program is still running.
class DadeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The paths are derived from the program's own data dir, so the test reads and writes the same
    // files as the program.
    paths_ = config::PathsUnder(app_.DataDir());
    ASSERT_TRUE(qelm::testing::StartNodePeer(irc_, "twitch-irc-peer.js", {"--token", "tok"}, ircPort_));
  }
  void TearDown() override {
    if (app_.Running()) {
      EXPECT_EQ(app_.Stop(), 0) << app_.Output();
    }
  }
  void Run(json extra = json::object(), std::map<std::string, std::string> env = {}) {
    json settings = {{"twitchChannel", "#Chan"}, {"twitchUser", "streamer"}, {"twitchOAuth", "oauth:tok"},
                     {"httpPort", httpPort_}};
    // update() overwrites the base keys, so a test's extra settings replace the defaults rather
    // than adding beside them.
    settings.update(extra);
    ASSERT_TRUE(app_.WriteSettings(EncodeJSON(settings)));
    // The IRC endpoint is always redirected to the local peer, even when the caller passed its own
    // environment.
    env["QELM_ENDPOINT_IRC"] = "irc://127.0.0.1:" + std::to_string(ircPort_);
    ASSERT_TRUE(app_.Start({}, env));
    ASSERT_FALSE(app_.WaitForAddress().empty()) << app_.Output();
    // A listening address alone is not enough: the program is ready only once GetServices answers
    // ok.
    ASSERT_TRUE(qelm::testing::Eventually([&] { return Call("GetServices")["ok"] == true; }, 20s)) << app_.Output();
  }
  json Call(const std::string& name, const json& args = json::array()) { return app_.Call(name, args); }
  json Dade() {
    json services = Call("GetServices")["result"];
    for (const auto& s : services)
      if (s["name"] == "dade") return s;
    // A null json when no service named "dade" is listed.
    return json();
  }

  config::Paths paths_;
  qelm::testing::Program app_;
  qelm::testing::Process irc_;
  int ircPort_ = 0;
  int httpPort_ = qelm::testing::FreePort();
};

// The program over the AI services and rates peers, with dade.json laid
// down before it starts and the plugin started by the settings.
class DadeRequests : public DadeProgram {
 protected:
  void SetUp() override {
    DadeProgram::SetUp();
    ASSERT_TRUE(qelm::testing::StartNodePeer(ai_, "ai_services.js", {}, aiPort_));
    // The rates feed gives 90 per dollar. Every rouble figure below is a dollar cost times 90.
    ASSERT_TRUE(qelm::testing::StartNodePeer(rates_, "rates_feed.js", {"--usd", "90"}, ratesPort_));
  }
  void Launch(const json& dade, json extra = json::object(), std::map<std::string, std::string> env = {}) {
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    // dade.json is written before start with mode 0600, so the plugin reads these settings on its
    // first start.
    ASSERT_TRUE(platform::WriteFile(paths_.DadeJSON, dade.dump(2), 0600));
    // enabledPlugins makes the program start the plugin itself, and Launch waits until it reports
    // running.
    extra["enabledPlugins"] = {"dade"};
    env["QELM_ENDPOINT_OPENROUTER"] = AI() + "/openrouter/api/v1";
    env["QELM_ENDPOINT_RATES"] = "http://127.0.0.1:" + std::to_string(ratesPort_) + "/daily_json.js";
    Run(extra, env);
    ASSERT_TRUE(qelm::testing::Eventually([&] { return Dade()["running"] == true; }, 20s)) << Dade() << app_.Output();
  }
  std::string AI() const { return "http://127.0.0.1:" + std::to_string(aiPort_); }
  // Queues canned replies at the AI peer's control path. The fields used below are path, body,
  // stallMs and times.
  void Script(const json& answers) {
    auto r = net::HTTPClient().Do(Context::Background(), {.method = "POST", .url = AI() + "/control/script",
                                                          .body = EncodeJSON(json{{"answers", answers}})});
    ASSERT_TRUE(r);
  }
  static json Answer(const std::string& text, double costUSD = -1) {
    json a = {{"choices", json::array({{{"message", {{"content", text}}}}})}};
    // With the default cost of -1 the usage block is left out entirely.
    if (costUSD >= 0) a["usage"] = {{"cost", costUSD}};
    return a;
  }
  // A keyed OpenRouter for texts and pictures, every request waiting for
  // the streamer.
  static json Settings(json features, json safety = json::object(), json prices = json::object()) {
    return {{"keys", {{"openrouter", "or-key"}}},
            {"text", {{"provider", "openrouter"}, {"model", "openai/gpt-4.1-mini"}}},
            {"image", {{"provider", "openrouter"}, {"model", "google/gemini-2.5-flash-image"}}},
            {"features", std::move(features)},
            {"safety", std::move(safety)},
            {"prices", std::move(prices)}};
  }
  // The rows, newest first.
  json Log() { return Call("GetDadeLog", {1000})["result"]; }
  // Returns a null json when the id is not in the log.
  json RowOf(int64_t id) {
    for (const auto& r : Log())
      if (r["id"] == id) return r;
    return json();
  }
  bool Settled(int64_t id) {
    // Waits until the row has left "generating", whatever status it settles in.
    return qelm::testing::Eventually([&] { return RowOf(id).value("status", "") != "generating"; }, 20s);
  }
  // The newest row after the ones seen, once it is there.
  json NextRow(size_t seen) {
    json row;
    qelm::testing::Eventually(
        [&] {
          json log = Log();
          // The log is newest first, so once it grows past seen, entry 0 is the new row. On
          // timeout the row stays null, and the caller's next checks fail.
          if (log.size() <= seen) return false;
          row = log[0];
          return true;
        },
        15s);
    return row;
  }
  // A viewer's message: login "v<viewer>", its own message id each time.
  bool Say(PeerControl& ctl, const std::string& viewer, const std::string& user, const std::string& text) {
    std::string login = "v" + viewer;
    // Builds a raw tagged IRC PRIVMSG. The user id is "7" followed by the viewer, so viewer "1"
    // gives id "71" and login "v1". The counter gives each message its own id.
    return ctl.Send("@badges=;color=;display-name=" + user + ";emotes=;id=msg-" + std::to_string(++said_) +
                    ";mod=0;room-id=99;user-id=7" + viewer + " :" + login + "!" + login + "@" + login +
                    ".tmi.twitch.tv PRIVMSG #chan :" + text);
  }
  int said_ = 0;
  int Image(const std::string& name) {
    // Returns only the HTTP status of the page's picture route.
    return qelm::testing::Curl({"http://127.0.0.1:" + std::to_string(httpPort_) + "/overlay/dade/img/" + name}).status;
  }

  qelm::testing::Process ai_, rates_;
  int aiPort_ = 0, ratesPort_ = 0;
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
  // Before any start the plugin is listed as stopped, with an empty error.
  EXPECT_EQ(Dade(), json({{"name", "dade"}, {"running", false}, {"lastError", ""}}));

  ASSERT_EQ(Call("StartService", {"dade"})["ok"], true) << app_.Output();
  // Starting the plugin is what makes the program join the channel over the peer.
  ASSERT_TRUE(irc_.WaitForOutput("join streamer #chan", 15s)) << irc_.Output() << app_.Output();
  EXPECT_EQ(Dade()["running"], true);
  ASSERT_EQ(Call("StopService", {"dade"})["ok"], true) << app_.Output();
  EXPECT_EQ(Dade()["running"], false);
  // Reading the settings for a start writes no settings file.
  EXPECT_FALSE(platform::Exists(paths_.DadeJSON).value());
  // Its one page is offered, after the achievements' popup.
  json pages = Call("GetOverlayURLs")["result"]["pages"];
  ASSERT_TRUE(pages.is_array()) << pages;
  std::vector<std::string> ids;
  for (const auto& p : pages) ids.push_back(p["id"]);
  auto page = std::find(ids.begin(), ids.end(), "dade");
  ASSERT_NE(page, ids.end()) << pages;
  EXPECT_EQ(*(page - 1), "achievements");
}

TEST_F(DadeProgram, ADamagedFileKeepsItStoppedWithTheReason) {
  ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
  const std::string damaged = R"({"sd": {"steps": 2.5}})";
  ASSERT_TRUE(platform::WriteFile(paths_.DadeJSON, damaged, 0600));
  // The program itself starts normally. Only the plugin's start fails.
  Run();
  json start = Call("StartService", {"dade"});
  EXPECT_EQ(start["ok"], false);
  std::string error = start.value("error", "");
  EXPECT_TRUE(error.starts_with("dade.json: ")) << error;
  // The refusal's text is kept as the service's lastError, and the damaged file is left byte for
  // byte.
  EXPECT_EQ(Dade()["lastError"], error);
  EXPECT_EQ(platform::ReadFile(paths_.DadeJSON).value(), damaged);
}

TEST_F(DadeRequests, PanelAndChatRequestsThroughThePipeline) {
  json features = {{"draw", {{"enabled", true}}},
                   {"ask", {{"enabled", true}, {"donationEnabled", true}, {"donationMin", 100}}},
                   {"fact", {{"enabled", true}}},
                   {"comment", {{"enabled", true}, {"minAmount", 100}}}};
  // maxQueue 3, a stream budget of 300, and a fixed text price of 10.01 are the numbers the queue
  // and budget steps below depend on.
  Launch(Settings(features, {{"maxQueue", 3}, {"budgetStream", 300}, {"budgetDay", 0}}, {{"text", 10.01}}));
  ASSERT_TRUE(chat::test::WaitForChatJoins(irc_, "streamer", 15s)) << irc_.Output() << app_.Output();
  PeerControl ctl(ircPort_);
  ASSERT_TRUE(ctl.Ok());

  // The panel's picture waits with its file and the cost the service
  // reported (0.002 dollars at the feed's 90 roubles).
  json panel = Call("DadePanelRequest", {"draw", "закат"});
  ASSERT_EQ(panel["ok"], true) << panel;
  int64_t panelID = panel["result"]["id"];
  ASSERT_TRUE(Settled(panelID)) << app_.Output();
  json p = RowOf(panelID);
  EXPECT_EQ(p["status"], "pending") << p;
  std::string panelImage = p["image"];
  // The picture file is named after its request id and stored under DadeDir.
  EXPECT_TRUE(panelImage.starts_with(std::to_string(panelID) + "-") && panelImage.ends_with(".png")) << p;
  EXPECT_TRUE(platform::Exists(paths_.DadeDir + "/" + panelImage).value());
  EXPECT_DOUBLE_EQ(p["cost"].get<double>(), 0.18);
  // costReal marks the cost as the one the service reported, not the configured price.
  EXPECT_EQ(p["costReal"], true);
  // A feature name outside the known set is a call error, and the error quotes the name.
  EXPECT_EQ(Call("DadePanelRequest", {"summary", "x"})["error"], "неизвестная возможность \"summary\"");

  // A viewer's "!Нарисуй кот": one pending row; its picture is served
  // only once shown.
  size_t seen = Log().size();
  ASSERT_TRUE(Say(ctl, "1", "Зритель", "!Нарисуй кот"));
  json drawn = NextRow(seen);
  ASSERT_EQ(drawn.value("prompt", ""), "кот") << Log();
  int64_t drawnID = drawn["id"];
  ASSERT_TRUE(Settled(drawnID));
  drawn = RowOf(drawnID);
  EXPECT_EQ(drawn["status"], "pending") << drawn;
  EXPECT_EQ(drawn["feature"], "draw");
  EXPECT_EQ(drawn["source"], "chat");
  // A pending picture gets 404 from the route. The same name gets 200 once approved.
  EXPECT_EQ(Image(drawn["image"]), 404);
  ASSERT_EQ(Call("ApproveDade", {drawnID})["ok"], true);
  EXPECT_EQ(RowOf(drawnID)["status"], "shown");
  EXPECT_EQ(Image(drawn["image"]), 200);
  // An approved request can't be approved again, and an unknown id is reported by number.
  EXPECT_EQ(Call("ApproveDade", {drawnID})["error"], "запрос уже разобран");
  EXPECT_EQ(Call("ApproveDade", {999999})["error"], "запрос 999999 не найден");

  // The same viewer again: refused for the cooldown, and told so.
  ASSERT_TRUE(Say(ctl, "1", "Зритель", "!нарисуй пёс"));
  // The draw feature sets no cooldownSec here, yet the same viewer's second draw is refused for
  // cooldown. The refusal goes to chat addressed to the viewer.
  ASSERT_TRUE(irc_.WaitForOutput("privmsg streamer #chan @Зритель запрос не принят: кулдаун.", 10s)) << irc_.Output();

  // A reject removes the picture; the route answers 404 again.
  ASSERT_EQ(Call("RejectDade", {panelID})["ok"], true);
  EXPECT_EQ(Image(panelImage), 404);
  EXPECT_FALSE(platform::Exists(paths_.DadeDir + "/" + panelImage).value());

  // A fact judged false goes to chat with its verdict, once approved.
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"body", Answer("НЕВЕРНО\nМарс почти вдвое больше.")}}});
  seen = Log().size();
  ASSERT_TRUE(Say(ctl, "2", "viewer", "!факт Луна больше Марса"));
  json fact = NextRow(seen);
  ASSERT_TRUE(Settled(fact["id"]));
  ASSERT_EQ(Call("ApproveDade", json::array({fact["id"]}))["ok"], true);
  ASSERT_TRUE(irc_.WaitForOutput(
      "privmsg streamer #chan @viewer Неверно (мнение нейросети): Марс почти вдвое больше.", 10s))
      << irc_.Output();

  // Reject is refused once a request is approved, just as a second approve is.
  ASSERT_EQ(Call("RejectDade", json::array({fact["id"]}))["error"], "запрос уже разобран");

  // Donations: 500 with "!спроси как дела" asks and comments; 50 does nothing.
  seen = Log().size();
  ASSERT_EQ(Call("SendTestDonation", {"Даритель", 500, "!спроси как дела"})["ok"], true) << app_.Output();
  // 500 meets both the ask's donationMin and the comment's minAmount of 100, so one donation makes
  // two rows.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Log().size() == seen + 2; }, 15s)) << Log();
  json log = Log();
  EXPECT_EQ(log[1]["feature"], "ask");
  EXPECT_EQ(log[1]["prompt"], "как дела");
  // The ask's prompt is the donation text without the "!спроси " command.
  EXPECT_EQ(log[1]["source"], "donation");
  EXPECT_EQ(log[0]["feature"], "comment");
  std::string comment = log[0]["prompt"];
  EXPECT_TRUE(comment.starts_with("Донат от Даритель на 500 RUB.")) << comment;
  for (const auto& r : {log[0], log[1]}) {
    ASSERT_TRUE(Settled(r["id"]));
    // Both are rejected so they don't occupy places in the 3-place queue used below.
    ASSERT_EQ(Call("RejectDade", json::array({r["id"]}))["ok"], true);
  }
  seen = Log().size();
  ASSERT_EQ(Call("SendTestDonation", {"Даритель", 50, "!спроси как дела"})["ok"], true);
  // A later request is the marker that the small donation was read.
  ASSERT_EQ(Call("DadePanelRequest", {"ask", "маркер"})["ok"], true);
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Log().size() >= seen + 1; }, 10s));
  // 50 is below both minimums. Exactly one new row, the marker, proves the small donation added
  // none.
  EXPECT_EQ(Log().size(), seen + 1) << Log();
  EXPECT_EQ(Log()[0]["prompt"], "маркер");
  ASSERT_TRUE(Settled(Log()[0]["id"]));

  // A full queue: two requests generating and one pending fill 3 places.
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"stallMs", 3000}, {"times", 2}, {"body", Answer("да")}}});
  ASSERT_EQ(Call("DadePanelRequest", {"ask", "долгий 1"})["result"]["status"], "generating");
  ASSERT_EQ(Call("DadePanelRequest", {"ask", "долгий 2"})["result"]["status"], "generating");
  // This third request finds all three places taken, so it is refused and told so in chat.
  ASSERT_TRUE(Say(ctl, "3", "Другой", "!спроси вопрос"));
  ASSERT_TRUE(irc_.WaitForOutput("privmsg streamer #chan @Другой запрос не принят: очередь полна.", 10s))
      << irc_.Output();
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Call("GetDadeQueue")["result"].size() == 3; }, 20s));
  json full = Call("GetDadeQueue")["result"];
  // Every queued item is rejected so the budget step starts with an empty queue.
  for (const auto& item : full) ASSERT_EQ(Call("RejectDade", json::array({item["request"]["id"]}))["ok"], true);

  // The stream's budget: 290 spent (3.2222… dollars reported), a price of
  // 10.01 goes beyond 300.
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"body", Answer("дорого", 290.0 / 90)}}});
  // The reported cost of 290/90 dollars becomes 290 roubles at the feed's rate, as the next check
  // shows.
  json dear = Call("DadePanelRequest", {"ask", "дорогой вопрос"});
  ASSERT_TRUE(Settled(dear["result"]["id"])) << dear;
  ASSERT_EQ(RowOf(dear["result"]["id"])["status"], "pending") << Log();
  EXPECT_DOUBLE_EQ(RowOf(dear["result"]["id"])["cost"].get<double>(), 290);
  // Rejecting does not take the spending back: spentStream stays above 290.
  ASSERT_EQ(Call("RejectDade", json::array({dear["result"]["id"]}))["ok"], true);
  ASSERT_TRUE(Say(ctl, "4", "Третий", "!спроси ещё"));
  // 290 plus earlier costs plus the 10.01 price passes 300, so the chat ask is refused for the
  // stream budget.
  ASSERT_TRUE(irc_.WaitForOutput("privmsg streamer #chan @Третий запрос не принят: бюджет стрима исчерпан.", 10s))
      << irc_.Output();
  json money = Call("GetDadeMoney")["result"];
  EXPECT_GT(money["spentStream"].get<double>(), 290) << money;
  EXPECT_EQ(money["budgetStream"], 300);
}

TEST_F(DadeRequests, ABannedWordInTheAnswerIsRefusedToTheViewer) {
  Launch(Settings({{"ask", {{"enabled", true}}}}, {{"bannedWords", {"плохое слово"}}}));
  ASSERT_TRUE(chat::test::WaitForChatJoins(irc_, "streamer", 15s)) << irc_.Output();
  PeerControl ctl(ircPort_);
  // The banned phrase is "плохое слово" in lower case with a space. It still matches
  // "ПЛОХОЕ-слово", with different case and a hyphen.
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"body", Answer("Это ПЛОХОЕ-слово, увы")}}});
  ASSERT_TRUE(Say(ctl, "1", "Зритель", "!спроси как дела"));
  ASSERT_TRUE(irc_.WaitForOutput("privmsg streamer #chan @Зритель нейросеть отказалась это делать.", 15s))
      << irc_.Output() << app_.Output();
  json row = Log()[0];
  // A banned answer leaves the row "failed" with the moderation reason, and the viewer only gets a
  // refusal.
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error"], "нейросеть отказалась (модерация): в ответе запрещённое слово");
}

// Twenty panel requests at one moment, each over its own call: never more
// than maxQueue in flight and pending.
TEST_F(DadeRequests, TwentyAtOnceNeverOverfillTheQueue) {
  // The features map is empty, yet panel asks are accepted below.
  Launch(Settings({}, {{"maxQueue", 3}}));
  // The 1500ms stall keeps the first three asks generating while the rest arrive.
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"stallMs", 1500}, {"times", 20}, {"body", Answer("да")}}});
  std::vector<json> answers(20);
  {
    // jthreads join when this block ends, so every answer is filled in before counting.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 20; ++i)
      threads.emplace_back([&, i] { answers[i] = Call("DadePanelRequest", {"ask", "вопрос " + std::to_string(i)}); });
  }
  int accepted = 0, full = 0;
  for (const auto& a : answers) {
    // A queue refusal still comes back as ok. The refusal is in the result's error field.
    ASSERT_EQ(a["ok"], true) << a;
    if (a["result"]["status"] == "generating") ++accepted;
    if (a["result"]["error"] == "очередь полна") ++full;
  }
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(full, 17);
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Call("GetDadeQueue")["result"].size() == 3; }, 20s));
}

// A redemption over the gateway: its approval fulfils it there once, a
// reject leaves it open for the streamer to refund.
TEST_F(DadeRequests, RewardsAreFulfilledOnApprovalOnly) {
  qelm::testing::Process gateway;
  int gatewayPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(gateway, "gateway.js", {}, gatewayPort));
  std::string gw = "http://127.0.0.1:" + std::to_string(gatewayPort);
  // cooldownSec 0 lets Ann's redemptions run back to back.
  Launch(Settings({{"draw", {{"enabled", true}, {"rewardEnabled", true}, {"rewardId", "rw-draw"}, {"cooldownSec", 0}}}}),
         {{"gatewayUrl", gw}, {"gatewayToken", "gw-token"}});
  ASSERT_TRUE(gateway.WaitForOutput("ws open", 15s)) << gateway.Output() << app_.Output();
  // Pushes a redemption event through the gateway peer's control endpoint, as if it came from the
  // platform.
  auto push = [&](const std::string& id, const std::string& input) {
    json reward = {{"id", id},         {"user", "Ann"},          {"login", "ann"},     {"userId", "42"},
                   {"rewardId", "rw-draw"}, {"rewardTitle", "Нарисовать"}, {"cost", 100}, {"status", "unfulfilled"},
                   {"input", input},   {"redeemedAt", FormatJSONTime(Clock::now())}};
    return net::HTTPClient().Do(Context::Background(),
                                {.method = "POST", .url = gw + "/_ctl/push",
                                 .body = EncodeJSON(json{{"event", "chat:reward"}, {"data", reward}})});
  };
  ASSERT_TRUE(push("red-1", "кот в шляпе"));
  ASSERT_TRUE(push("red-2", "пёс"));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Call("GetDadeQueue")["result"].size() == 2; }, 20s))
      << Log() << app_.Output();
  json queue = Call("GetDadeQueue")["result"];
  json first = queue[0]["request"], second = queue[1]["request"];
  // The two requests may be queued in either order, so they are matched by prompt.
  if (first["prompt"] != "кот в шляпе") std::swap(first, second);
  EXPECT_EQ(first["source"], "reward");
  EXPECT_EQ(first["user"], "Ann");
  EXPECT_TRUE(queue[0]["preview"].get<std::string>().starts_with("data:image/png;base64,")) << queue[0];
  // No fulfilment is sent while requests only wait in the queue.
  EXPECT_EQ(CountLines(gateway.Output(), "request POST /v1/rewards/fulfill"), 0u);

  ASSERT_EQ(Call("ApproveDade", json::array({first["id"]}))["ok"], true) << Log();
  ASSERT_TRUE(gateway.WaitForOutput(R"("redemptionId":"red-1")", 10s)) << gateway.Output();
  ASSERT_EQ(Call("RejectDade", json::array({second["id"]}))["ok"], true);
  ASSERT_EQ(Call("ShowDadeAgain", json::array({first["id"]}))["ok"], true);
  // ShowDadeAgain works on an approved request but refuses a rejected one.
  EXPECT_EQ(Call("ShowDadeAgain", json::array({second["id"]}))["error"], "показать можно только одобренное");
  EXPECT_EQ(Call("SkipDade")["ok"], true);
  // The marker: another approval's fulfilment, after which nothing else came.
  ASSERT_TRUE(push("red-3", "лис"));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Call("GetDadeQueue")["result"].size() == 1; }, 20s));
  ASSERT_EQ(Call("ApproveDade", json::array({Call("GetDadeQueue")["result"][0]["request"]["id"]}))["ok"], true);
  ASSERT_TRUE(gateway.WaitForOutput(R"("redemptionId":"red-3")", 10s)) << gateway.Output();
  // Exactly two fulfilments, one for red-1: showing red-1 again and skipping sent no second
  // fulfilment, and the rejected red-2 was never fulfilled.
  EXPECT_EQ(CountLines(gateway.Output(), "request POST /v1/rewards/fulfill"), 2u) << gateway.Output();
  EXPECT_EQ(CountLines(gateway.Output(), R"("redemptionId":"red-1")"), 1u);
  EXPECT_EQ(CountLines(gateway.Output(), R"("redemptionId":"red-2")"), 0u);
}

// Foreign chat is translated: the translation reaches the chat with
// "[перевод] " unless it holds a banned word; Russian chat is never sent.
TEST_F(DadeRequests, ForeignChatIsTranslatedIntoTheChat) {
  Launch(Settings({{"translate", {{"enabled", true}, {"toChat", true}}}}, {{"bannedWords", {"плохо"}}}));
  ASSERT_TRUE(chat::test::WaitForChatJoins(irc_, "streamer", 15s)) << irc_.Output();
  PeerControl ctl(ircPort_);
  // The replies are used in order, one per foreign line: the first holds the banned word "плохо",
  // the second is clean.
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"body", Answer("Это плохо, честно")}},
          {{"path", "/openrouter/api/v1/chat/completions"}, {"body", Answer("Всем привет, как дела?")}}});
  ASSERT_TRUE(Say(ctl, "1", "Guest", "This is really bad honestly"));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Log().size() == 1 && Log()[0]["status"] == "done"; }, 15s))
      << Log();
  // The banned translation still ends as a "done" row with its result. It is only kept out of
  // chat, unlike the ask, whose banned answer failed the row.
  EXPECT_EQ(Log()[0]["result"], "Это плохо, честно");
  ASSERT_TRUE(Say(ctl, "2", "Guest", "Hello everyone, how are you"));
  // Chat gets the translation with the "[перевод] " prefix and the sender's name.
  ASSERT_TRUE(irc_.WaitForOutput("privmsg streamer #chan [перевод] Guest: Всем привет, как дела?", 15s))
      << irc_.Output() << Log();
  ASSERT_TRUE(Say(ctl, "3", "Гость", "Всем привет, как у вас дела сегодня"));
  // A panel request is the marker that the Russian line was read.
  ASSERT_EQ(Call("DadePanelRequest", {"ask", "маркер"})["ok"], true);
  ASSERT_TRUE(Settled(Log()[0]["id"]));
  json log = Log();
  // Three rows: two translations and the marker. The Russian line made none.
  ASSERT_EQ(log.size(), 3u) << log;
  EXPECT_EQ(log[1]["feature"], "translate");
  EXPECT_EQ(CountLines(irc_.Output(), "[перевод]"), 1u) << irc_.Output();
  // Neither the banned translation nor the Russian line reached chat.
  EXPECT_EQ(CountLines(irc_.Output(), "плохо"), 0u) << irc_.Output();
}

}  // namespace
}  // namespace qelm
