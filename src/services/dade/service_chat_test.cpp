// A refused chat request answered over the real chat bus: the scripted
// chat peer receives the refusal as the bot's message.
#include <gtest/gtest.h>

#include "core/chat/bus_test_support.h"
#include "services/dade/service.h"

namespace qelm::dade {
namespace {

using namespace std::chrono_literals;

class DadeChat : public chat::test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    ASSERT_TRUE(qelm::testing::StartNodePeer(irc_, "twitch-irc-peer.js", {"--token", "bottok"}, ircPort_));
    SetSettings([](config::AppConfig& s) {
      s.TwitchBotUser = "botty";
      s.TwitchBotUserID = "2000";
      s.TwitchBotOAuth = "bottok";
    });
  }
  chat::BusOptions Opts() {
    chat::BusOptions o;
    o.Irc.Endpoint = chat::IrcEndpoint{"127.0.0.1", std::to_string(ircPort_), false};
    o.PollInterval = 1h;
    o.LoadEmotes = false;
    return o;
  }

  qelm::testing::Process irc_;
  int ircPort_ = 0;
};

TEST_F(DadeChat, RefusalsReachTheChat) {
  std::shared_ptr<chat::Bus> bus = MakeBus(Opts());
  auto svc = Service::New(nullptr, chat::PluginBusOf(bus), db_, dir_ / "dade.json", dir_ / "dade");
  ASSERT_TRUE(svc->Start()) << svc->Status().LastError;
  ASSERT_TRUE(irc_.WaitForOutput("join botty #chan", 10s)) << irc_.Output();

  Request req{.Feature = "draw", .Source = "chat", .User = "Зритель", .Login = "viewer", .Prompt = "кот",
              .ReplyTo = "m-1"};
  // No key yet: refused by the routing, which also starts the cooldown.
  auto first = svc->Submit(req);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "denied");
  EXPECT_TRUE(irc_.WaitForOutput(
      "privmsg botty #chan @Зритель запрос не принят: нет ключа для OpenRouter — добавьте его на вкладке «Нейросети».",
      5s))
      << irc_.Output();
  auto second = svc->Submit(req);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Error, "кулдаун");
  EXPECT_TRUE(irc_.WaitForOutput("privmsg botty #chan @Зритель запрос не принят: кулдаун.", 5s)) << irc_.Output();
  EXPECT_TRUE(svc->Stop());
}

}  // namespace
}  // namespace qelm::dade
