// The quote book in the running program on a fresh data folder: the chat
// command over the scripted chat peer, and paid shows over the gateway
// peer played by stand-ins for the overlay page on the real server, whose
// upgrade turns away a page of a foreign origin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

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

class QuoteBookProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripted chat peer starts first and reports its port, which Run hands to the program as
    // the IRC endpoint.
    ASSERT_TRUE(qelm::testing::StartNodePeer(irc_, "twitch-irc-peer.js", {"--token", "tok"}, ircPort_));
    // Paths under the program's data folder, so Run writes zareriva.json where the program reads
    // it.
    paths_ = config::PathsUnder(app_.DataDir());
    port_ = qelm::testing::FreePort();
  }
  void TearDown() override {
    // The pages stop before the program, and a running program must exit with code 0.
    for (auto* p : {&pageA_, &pageB_, &foreign_, &local_}) p->Stop(1000ms);
    if (app_.Running()) {
      EXPECT_EQ(app_.Stop(), 0) << app_.Output();
    }
  }
  void Run(json settings, const json& quoteBook) {
    // update overwrites existing keys, so a caller's settings cannot change the port, the channel,
    // the credentials or the enabled plugins.
    settings.update(json{{"httpPort", port_},
                         {"twitchChannel", "#Chan"},
                         {"twitchUser", "streamer"},
                         {"twitchOAuth", "oauth:tok"},
                         {"enabledPlugins", {"zareriva"}}});
    ASSERT_TRUE(app_.WriteSettings(EncodeJSON(settings)));
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths_.ConfigDir + "/zareriva.json", quoteBook.dump(2)));
    // QELM_ENDPOINT_IRC points the chat connection at the local peer instead of the real service.
    ASSERT_TRUE(app_.Start({}, {{"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort_)}}));
    ASSERT_FALSE(app_.WaitForAddress().empty()) << app_.Output();
    // Waits up to 20 s until GetServices lists zareriva as running; while the entry is missing,
    // the wait continues.
    ASSERT_TRUE(qelm::testing::Eventually(
        [&] {
          json s = Call("GetServices");
          if (s["ok"] != true) return false;
          for (const auto& e : s["result"])
            if (e["name"] == "zareriva") return e["running"] == true;
          return false;
        },
        20s))
        << app_.Output();
  }
  json Call(const std::string& name, const json& args = json::array()) { return app_.Call(name, args); }
  // "?" means no zareriva entry exists, which is distinct from an empty lastError.
  std::string LastError() {
    json services = Call("GetServices");
    for (const auto& e : services["result"])
      if (e["name"] == "zareriva") return e.value("lastError", "");
    return "?";
  }
  bool StartPage(qelm::testing::Process& page, std::vector<std::string> extra = {}) {
    // Each page joins the program's websocket as overlay zareriva; the extra arguments follow the
    // URL.
    std::vector<std::string> argv = {"node", qelm::testing::SourceDir() + "/testing/peers/zareriva_page.js",
                                     "ws://127.0.0.1:" + std::to_string(port_) + "/ws?overlay=zareriva"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return page.Start(argv, {{"NODE_PATH", qelm::testing::SourceDir() + "/testing/node_modules"}});
  }
  // One channel, "chan", with the command "цитата" and autoApprove false, which is why stored
  // quotes come back as pending.
  static json Entry(json rewards = json::array()) {
    return json{{"channels",
                 {{{"channel", "chan"},
                   {"autoApprove", false},
                   {"commandEnabled", true},
                   {"command", "цитата"},
                   {"look",
                    {{"visual", ""},
                     {"audio", ""},
                     {"layout", "top"},
                     {"durationSec", 8},
                     {"videoVolume", 70},
                     {"audioVolume", 70},
                     {"fontSize", 36}}},
                   {"rewards", std::move(rewards)}}}}};
  }

  config::Paths paths_;
  int port_ = 0;
  int ircPort_ = 0;
  qelm::testing::Process irc_, pageA_, pageB_, foreign_, local_;
  qelm::testing::Program app_;
};

TEST_F(QuoteBookProgram, ChatCommandStoresOnceAndAnswers) {
  Run(json::object(), Entry());
  ASSERT_TRUE(chat::test::WaitForChatJoins(irc_, "streamer", 15s)) << irc_.Output() << app_.Output();
  PeerControl ctl(ircPort_);
  ASSERT_TRUE(ctl.Ok());
  auto say = [&](const std::string& id, const std::string& user, const std::string& uid, const std::string& text) {
    // A raw tagged IRC line; the id tag is what lets the program recognise the repeated c1
    // message.
    return ctl.Send("@badges=;color=;display-name=" + user + ";emotes=;id=" + id + ";mod=0;room-id=99;user-id=" + uid +
                    " :" + user + "!" + user + "@" + user + ".tmi.twitch.tv PRIVMSG #chan :" + text);
  };
  const std::string pending = "Цитата отправлена на проверку";
  // The command may be registered a moment after the plugin reports it runs.
  ASSERT_TRUE(qelm::testing::Eventually(
      [&] {
        say("c1", "ann", "41", "!цитата Текст");
        return irc_.WaitForOutput(pending, 500ms);
      },
      15s))
      << irc_.Output() << app_.Output();
  // The same message again and a second quote within 30 s store nothing and
  // get no answer; another viewer's quote is the marker that both were read.
  ASSERT_TRUE(say("c1", "ann", "41", "!цитата Текст"));
  ASSERT_TRUE(say("c2", "ann", "41", "!цитата Ещё одна"));
  ASSERT_TRUE(say("c3", "bob", "42", "!цитата Другая"));
  // Neither the duplicate nor the quick second quote is answered, so the second pending answer can
  // only come from the other viewer.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return CountLines(irc_.Output(), pending) >= 2; }, 10s))
      << irc_.Output();
  json quotes = Call("GetZarerivaQuotes")["result"];
  // Two quotes stored, in arrival order: the first viewer's single quote and the other viewer's.
  ASSERT_EQ(quotes.size(), 2u) << quotes;
  EXPECT_EQ(quotes[0]["text"], "Текст");
  EXPECT_EQ(quotes[0]["status"], "pending");
  EXPECT_EQ(quotes[1]["text"], "Другая");

  // The bare command answers its check, becomes the last error and starts
  // no cooldown.
  const std::string bare = "текст цитаты должен содержать от 1 до 2000 символов";
  // A command with no text fails the 1 to 2000 character check.
  ASSERT_TRUE(say("c4", "cid", "43", "!цитата"));
  ASSERT_TRUE(irc_.WaitForOutput(bare, 10s)) << irc_.Output();
  EXPECT_EQ(LastError(), bare);
  // The same viewer's next quote is accepted right away, because the failed one started no
  // cooldown; this gives the third pending answer.
  ASSERT_TRUE(say("c5", "cid", "43", "!цитата Исправлено"));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return CountLines(irc_.Output(), pending) == 3; }, 10s))
      << irc_.Output();
  EXPECT_EQ(Call("GetZarerivaQuotes")["result"].size(), 3u);
  // Four bot messages in all: three pending answers and the one check failure.
  EXPECT_EQ(CountLines(irc_.Output(), "privmsg streamer #chan"), 4u) << irc_.Output();
}

TEST_F(QuoteBookProgram, PaidShowsPlayOnceOnTheLocalPageAndAreFulfilled) {
  qelm::testing::Process gateway;
  int gatewayPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(gateway, "gateway.js", {}, gatewayPort));
  // textMode viewer makes the viewer's redemption input the show's text, as the queue check below
  // confirms.
  json binding = {{"id", "b1"},
                  {"rewardId", "rw1"},
                  {"title", "Показ"},
                  {"action", "media"},
                  {"textMode", "viewer"},
                  {"text", ""},
                  {"look", Entry()["channels"][0]["look"]}};
  Run(json{{"gatewayUrl", "http://127.0.0.1:" + std::to_string(gatewayPort)}, {"gatewayToken", "gw-token"}},
      Entry(json::array({binding})));
  // Waits until the program's websocket to the gateway peer is open, so pushed events reach it.
  ASSERT_TRUE(gateway.WaitForOutput("ws open", 15s)) << gateway.Output() << app_.Output();

  // A page of a foreign origin is turned away at the upgrade; one of a
  // loopback origin, and one that names none, are let in.
  ASSERT_TRUE(StartPage(foreign_, {"--origin", "https://evil.example"}));
  // The page started with a foreign origin reports a 403 refusal at the upgrade.
  ASSERT_TRUE(foreign_.WaitForOutput("refused 403", 10s)) << foreign_.Output();
  ASSERT_TRUE(StartPage(local_, {"--origin", "http://127.0.0.1:" + std::to_string(port_), "--hold-file", "/nonexistent"}));
  ASSERT_TRUE(local_.WaitForOutput("open", 10s)) << local_.Output();
  local_.Stop(1000ms);

  // This file is written only later, and only after that write does pageA_ acknowledge its show.
  std::string hold = app_.Home() / "play";
  ASSERT_TRUE(StartPage(pageA_, {"--hold-file", hold}));
  ASSERT_TRUE(pageA_.WaitForOutput("open", 10s)) << pageA_.Output();

  json reward = {{"id", "red-1"},     {"user", "Ann"},       {"login", "ann"},
                 {"userId", "42"},    {"rewardId", "rw1"},   {"rewardTitle", "Показ"},
                 {"cost", 100},       {"status", "unfulfilled"}, {"input", "Привет <b>всем</b>"},
                 {"redeemedAt", FormatJSONTime(Clock::now())}};
  net::HTTPRequest push{.method = "POST",
                        .url = "http://127.0.0.1:" + std::to_string(gatewayPort) + "/_ctl/push",
                        .body = EncodeJSON(json{{"event", "chat:reward"}, {"data", reward}})};
  ASSERT_TRUE(net::HTTPClient().Do(Context::Background(), push));
  // The same redemption is pushed twice, to check that a duplicate delivery is ignored.
  ASSERT_TRUE(net::HTTPClient().Do(Context::Background(), push));
  ASSERT_TRUE(pageA_.WaitForOutput("show ", 10s)) << pageA_.Output() << app_.Output();
  ASSERT_TRUE(StartPage(pageB_));
  // A second page that joins while the show plays gets nothing to show, so the show is not
  // duplicated.
  ASSERT_TRUE(pageB_.WaitForOutput("empty", 10s)) << pageB_.Output();

  json queue = Call("GetZarerivaQueue")["result"];
  ASSERT_EQ(queue["jobs"].size(), 1u) << "one show for a redemption delivered twice: " << queue;
  EXPECT_EQ(queue["jobs"][0]["status"], "playing");
  EXPECT_EQ(queue["jobs"][0]["text"], "Привет <b>всем</b>");
  // Fulfilment waits until the show has played.
  EXPECT_EQ(CountLines(gateway.Output(), "request POST /v1/rewards/fulfill"), 0u) << "nothing played yet";

  // Writing the hold file lets pageA_ finish and acknowledge its show.
  ASSERT_TRUE(platform::WriteFile(hold, ""));
  ASSERT_TRUE(pageA_.WaitForOutput("ack ", 10s)) << pageA_.Output();
  // The gateway receives the fulfil request for red-1, and only then does the job read as played.
  ASSERT_TRUE(gateway.WaitForOutput(R"("redemptionId":"red-1")", 10s)) << gateway.Output() << app_.Output();
  EXPECT_EQ(Call("GetZarerivaQueue")["result"]["jobs"][0]["status"], "played");

  // A repeat queues a copy tied to no redemption; playing it fulfils nothing.
  std::string jobID = queue["jobs"][0]["id"];
  ASSERT_EQ(Call("RepeatZarerivaJob", {jobID})["ok"], true);
  // Two acknowledgements across both pages: the original show and the repeat, which either page
  // may play.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return CountLines(pageA_.Output() + pageB_.Output(), "ack ") == 2; },
                                        10s))
      << pageA_.Output() << pageB_.Output();
  // Two passes of the 2 s loop.
  std::this_thread::sleep_for(4500ms);
  // Still only one fulfil request: the copy is tied to no redemption.
  EXPECT_EQ(CountLines(gateway.Output(), "request POST /v1/rewards/fulfill"), 1u) << gateway.Output();
  // An empty last error means nothing failed along the way.
  EXPECT_EQ(LastError(), "");
}

}  // namespace
}  // namespace qelm
