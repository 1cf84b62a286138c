// The counters' chat commands: the grammar, who may change, the cooldown of
// value replies, the reply text and where replies go.
#include <gtest/gtest.h>

#include "services/counter/test_support.h"

namespace qelm::counter {
namespace {

using namespace std::chrono_literals;
using A = Command::Action;

// Each case uses the command name "смерти" and a step of 1. A bare sign applies the step, and
// letter case and outer spaces are ignored. A second sign may only be "+": "-+5" is −5 and "++5"
// is 5, but "+-5" and "--5" fail. Spaced digits join, so "1 2" is 12. "=" alone and the reset
// words set 0. The command must begin the text and be followed by a sign, "=", a space or the end.
TEST(CounterCommand, Grammar) {
  struct Case {
    const char* text;
    std::optional<Command> want;
  };
  // 9223372036854775807 is the largest int64 and is accepted with either sign; 9223372036854775808
  // and longer numbers are rejected rather than wrapped.
  const std::vector<Case> cases = {
      {"!смерти", Command{A::Show, 0}},
      {"  !смерти  ", Command{A::Show, 0}},
      {"!СМЕРТИ +", Command{A::Add, 1}},
      {"!смерти -", Command{A::Add, -1}},
      {"!смерти+5", Command{A::Add, 5}},
      {"!смерти -5", Command{A::Add, -5}},
      {"!смерти -+5", Command{A::Add, -5}},
      {"!смерти ++5", Command{A::Add, 5}},
      {"!смерти +-5", std::nullopt},
      {"!смерти --5", std::nullopt},
      {"!смерти 7", Command{A::Set, 7}},
      {"!смерти 1 2", Command{A::Set, 12}},
      {"!смерти = 7", Command{A::Set, 7}},
      {"!смерти=-7", Command{A::Set, -7}},
      {"!смерти =+7", Command{A::Set, 7}},
      {"!смерти =", Command{A::Set, 0}},
      {"!смерти reset", Command{A::Set, 0}},
      {"!смерти RESET", Command{A::Set, 0}},
      {"!смерти Сброс", Command{A::Set, 0}},
      {"!смерти СБРОСИТЬ", Command{A::Set, 0}},
      {"!смерти обнулить", Command{A::Set, 0}},
      {"!смерти + 9223372036854775807", Command{A::Add, 9223372036854775807}},
      {"!смерти - 9223372036854775807", Command{A::Add, -9223372036854775807}},
      {"!смерти 9223372036854775808", std::nullopt},
      {"!смерти +99999999999999999999", std::nullopt},
      {"!смертиабв", std::nullopt},
      {"!смерти5", std::nullopt},
      {"!смерти много", std::nullopt},
      {"!смерти 5x", std::nullopt},
      {"скажи !смерти", std::nullopt},
      {"смерти +", std::nullopt},
      {"!смер", std::nullopt},
      {"!", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(parseCommand(tc.text, "смерти", 1), tc.want) << tc.text;
  }
  // The third argument is the step a bare sign applies: with 5, "+" gives Add 5 and "-" gives Add
  // −5.
  EXPECT_EQ(parseCommand("!d +", "d", 5), (Command{A::Add, 5}));
  EXPECT_EQ(parseCommand("!d -", "d", 5), (Command{A::Add, -5}));
  // An empty command name matches nothing, not even a lone "!".
  EXPECT_EQ(parseCommand("!", "", 1), std::nullopt);
}

// For each configured role, a row says whether a plain viewer, a subscriber, a VIP and a moderator
// may change the counter; the broadcaster may under every role. An unknown role ("other") acts
// like "mod".
TEST(CounterCommand, WhoMayChange) {
  chat::Incoming viewer, sub, vip, mod, owner;
  sub.IsSub = true;
  vip.IsVIP = true;
  mod.IsMod = true;
  owner.IsBroadcaster = true;
  struct Case {
    const char* role;
    bool viewer, sub, vip, mod;
  };
  for (const auto& tc : std::vector<Case>{{"everyone", true, true, true, true},
                                          {"vip", false, false, true, true},
                                          {"mod", false, false, false, true},
                                          {"broadcaster", false, false, false, false},
                                          {"other", false, false, false, true}}) {
    SCOPED_TRACE(tc.role);
    EXPECT_EQ(canChange(tc.role, viewer), tc.viewer);
    EXPECT_EQ(canChange(tc.role, sub), tc.sub);
    EXPECT_EQ(canChange(tc.role, vip), tc.vip);
    EXPECT_EQ(canChange(tc.role, mod), tc.mod);
    EXPECT_TRUE(canChange(tc.role, owner));
  }
}

// Placeholders are replaced in one pass, so a name containing "{value}" or "{name}" stays literal.
// Unknown placeholders and a lone "{" pass through. Trace: "{value}{value} {other} {" with value
// −2 gives "-2-2 {other} {".
TEST(CounterCommand, RenderIsOnePass) {
  EXPECT_EQ(render("{name}: {value}", "Смерти", 3), "Смерти: 3");
  EXPECT_EQ(render("{value}{value} {other} {", "{value}", -2), "-2-2 {other} {");
  EXPECT_EQ(render("{name}", "{name}", 0), "{name}");
  EXPECT_EQ(render("без подстановок", "x", 1), "без подстановок");
}

class CounterChat : public test::Bench {
 protected:
  // IsMod, the display name and the login all follow mod. The id defaults to "m1", so tests pass
  // their own id when they check the reply target.
  static chat::Incoming Msg(std::string text, bool mod, std::string id = "m1") {
    chat::Incoming m;
    m.ID = std::move(id);
    m.User = mod ? "Модер" : "Зритель";
    m.Login = mod ? "moder" : "viewer";
    m.Text = std::move(text);
    m.IsMod = mod;
    return m;
  }
};

// The default settings allow only moderators, so the viewer's "+" gets no reply and no change. The
// moderator's "+" is answered as a reply to that message and user. It also raises one
// "counter:update" and writes a log entry.
TEST_F(CounterChat, AModeratorChangesAndIsAnsweredAViewerIsNot) {
  Service& s = Make();
  ASSERT_TRUE(s.Start());
  bus_->Deliver(Msg("!Смерти +", false));
  EXPECT_TRUE(bus_->sent.empty());
  EXPECT_EQ(s.Value("deaths"), 0);

  bus_->Deliver(Msg("!Смерти +", true, "m2"));
  ASSERT_EQ(bus_->sent.size(), 1u);
  const auto& r = bus_->sent[0];
  EXPECT_EQ(r.Text, "Смерти: 1");
  EXPECT_EQ(r.As, "auto");
  EXPECT_EQ(r.Kind, "message");
  EXPECT_EQ(r.ReplyToID, "m2");
  EXPECT_EQ(r.ReplyToUser, "Модер");
  auto updates = rec_->Of("counter:update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["by"], "Модер");
  EXPECT_EQ(s.Log("", 1)[0].Reason, "команда в чате");

  // At a bound the value does not change, yet the moderator is answered.
  bus_->Deliver(Msg("!смерти -5", true));
  // From 1, "-5" stops at 0 and raises an update. The second "-5" leaves 0 unchanged and is still
  // answered, but raises no update: three replies, two updates.
  EXPECT_EQ(bus_->Texts().back(), "Смерти: 0");
  bus_->Deliver(Msg("!смерти -5", true));
  EXPECT_EQ(bus_->Texts().back(), "Смерти: 0");
  EXPECT_EQ(bus_->sent.size(), 3u);
  EXPECT_EQ(rec_->Of("counter:update").size(), 2u);
}

// The default 10 s cooldown binds value replies for everyone. The moderator's immediate ask and
// the viewer's ask at 9 s get nothing; the ask at exactly 10 s is answered.
TEST_F(CounterChat, ValueRepliesWaitOutTheCooldown) {
  Service& s = Make();
  ASSERT_TRUE(s.Start());
  bus_->Deliver(Msg("!смерти", false));
  bus_->Deliver(Msg("!смерти", true));
  Advance(9s);
  bus_->Deliver(Msg("!смерти", false));
  EXPECT_EQ(bus_->Texts(), std::vector<std::string>{"Смерти: 0"});
  Advance(1s);
  bus_->Deliver(Msg("!смерти", false));
  EXPECT_EQ(bus_->Texts().size(), 2u);
  // Changes and their replies have no cooldown.
  bus_->Deliver(Msg("!смерти +", true));
  bus_->Deliver(Msg("!смерти +", true));
  EXPECT_EQ(bus_->Texts().back(), "Смерти: 2");
}

// Each case rewrites the settings, removes the stored values so the counter starts at 0, and uses
// a fresh bus. A viewer asks, a moderator adds one, then a viewer asks again inside the cooldown;
// that last ask is answered only when the cooldown is 0.
TEST_F(CounterChat, TheSwitchesOfTheCommands) {
  struct Case {
    const char* what;
    std::function<void(Commands&)> set;
    std::vector<std::string> want;  // replies to: show, change, show after 0 s
  };
  const std::vector<Case> cases = {
      {"commands off", [](Commands& c) { c.Enabled = false; }, {}},
      {"value replies off", [](Commands& c) { c.ShowValue = false; }, {"Смерти: 1"}},
      {"change replies off", [](Commands& c) { c.Reply = false; }, {"Смерти: 0"}},
      {"no cooldown", [](Commands& c) { c.CooldownSec = 0; }, {"Смерти: 0", "Смерти: 1", "Смерти: 1"}},
      {"a template without placeholders", [](Commands& c) { c.Template = "Готово"; }, {"Готово", "Готово"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    (void)platform::Remove(valuesPath_);
    FileConfig cfg = DefaultConfig();
    tc.set(cfg.Commands);
    WriteSettings(cfg);
    bus_ = std::make_shared<test::FakeBus>();
    Service& s = Make();
    ASSERT_TRUE(s.Start());
    bus_->Deliver(Msg("!смерти", false));
    bus_->Deliver(Msg("!смерти +", true));
    bus_->Deliver(Msg("!смерти", false));
    EXPECT_EQ(bus_->Texts(), tc.want);
    // Only turning commands off keeps the moderator's "+" from changing the value.
    EXPECT_EQ(s.Value("deaths"), tc.what == std::string("commands off") ? 0 : 1);
    (void)s.Stop();
  }
}

// A failed send keeps the change, and its error becomes the last error. Next the values path is
// turned into a folder. The command then sends no reply, replaces the last error and publishes
// exactly one "service:status".
TEST_F(CounterChat, FailuresBecomeTheLastError) {
  Service& s = Make();
  ASSERT_TRUE(s.Start());
  bus_->sendError = "chat is not running";
  bus_->Deliver(Msg("!смерти +", true));
  EXPECT_EQ(s.Value("deaths"), 1);  // the change stays made
  EXPECT_EQ(s.Status().LastError, "chat is not running");

  ASSERT_TRUE(platform::Remove(valuesPath_));
  ASSERT_TRUE(platform::MkdirAll(valuesPath_ + "/inside"));
  const size_t sent = bus_->sent.size();
  const size_t statuses = rec_->Of("service:status").size();
  bus_->Deliver(Msg("!смерти +", true));
  EXPECT_EQ(bus_->sent.size(), sent);
  EXPECT_NE(s.Status().LastError, "chat is not running");
  EXPECT_EQ(rec_->Of("service:status").size(), statuses + 1);
}

// After Stop, a moderator's change gets no reply and the value stays 0.
TEST_F(CounterChat, StoppedThePluginAnswersNothing) {
  Service& s = Make();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Stop());
  bus_->Deliver(Msg("!смерти +", true));
  EXPECT_TRUE(bus_->sent.empty());
  EXPECT_EQ(s.Value("deaths"), 0);
}

}  // namespace
}  // namespace qelm::counter
