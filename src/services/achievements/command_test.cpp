// The viewers' chat command through the service's chat handler, on a real
// database and the test's clock, and the streamer's test popup.
#include <gtest/gtest.h>

#include "services/achievements/page.h"
#include "services/achievements/service_test_support.h"

namespace qelm::achievements {
namespace {

using namespace std::chrono_literals;
using test::SentLines;

// The threshold of a million keeps ordinary chat from ever earning these achievements, so every
// grant in these tests comes through Grant.
Achievement ViewerAch(std::string id, bool enabled = true) {
  return {.ID = id, .Name = "Ачивка " + id, .Description = "Про " + id, .Icon = "🎯", .Metric = "messages",
          .Threshold = 1e6, .Tier = "bronze", .Enabled = enabled};
}

class ChatCommand : public test::ServiceBench {
 protected:
  void SetUp() override {
    ServiceBench::SetUp();
    // Sends the service's chat lines to the recorder, so Said and lines_ see every reply.
    chatBus_ = lines_;
  }
  // Ten enabled viewer achievements, one disabled, one of the streamer's.
  Service& WithTen(std::function<void(FileConfig&)> edit = {}) {
    // Built-ins are disabled and "off" is disabled. The "st" achievement uses a streamer metric.
    // So the reply's total is exactly 10, v1 to v10.
    Service& s = Make({.Channel = [] { return std::string("#Chan"); }});
    // The built-ins are always there; switched off they count for nothing.
    FileConfig c = DefaultConfig();
    for (auto& a : c.Achievements) a.Enabled = false;
    for (int i = 1; i <= 10; ++i) c.Achievements.push_back(ViewerAch("v" + std::to_string(i)));
    c.Achievements.push_back(ViewerAch("off", false));
    c.Achievements.push_back({.ID = "st", .Name = "Стример", .Icon = "🎥", .Metric = "s_streams", .Threshold = 1e6,
                              .Enabled = true});
    if (edit) edit(c);
    EXPECT_TRUE(s.SaveConfig(c));
    return s;
  }
  void Grant(const std::string& subject, const std::string& id, int minute) {
    // The minute offset sets each grant's time, so tests control which grant is the latest.
    ASSERT_TRUE(db_->GrantAch({subject, id, "", Now() + std::chrono::minutes(minute), 0, true}).value());
  }
  std::string Touch(std::string id, std::string login, std::string name) {
    // Registers the viewer and passes maxMetrics, as every viewer upsert must.
    return db_->TouchAchViewer(id, login, name, Now(), maxMetrics).value();
  }
  static chat::Incoming Msg(std::string text, std::string userID = "42", std::string login = "ann",
                            std::string user = "Ann") {
    chat::Incoming m;
    // The counter is static, so message ids stay distinct across every test in the class.
    m.ID = "msg-" + std::to_string(++seq_);
    m.UserID = std::move(userID);
    m.Login = std::move(login);
    m.User = std::move(user);
    m.Text = std::move(text);
    return m;
  }
  std::vector<std::string> Said() {
    std::lock_guard lock(lines_->mu);
    std::vector<std::string> out;
    for (const auto& r : lines_->sent) out.push_back(r.Text);
    return out;
  }
  double Messages(const std::string& subject) {
    auto c = db_->AchCounters(subject).value();
    // A counter that was never written reads as 0.
    return c.contains("messages") ? c["messages"] : 0;
  }

  std::shared_ptr<SentLines> lines_ = std::make_shared<SentLines>();
  static inline int seq_ = 0;
};

TEST_F(ChatCommand, TheReplyCountsHeldAchievementsOfTheSettings) {
  Service& s = WithTen();
  Touch("42", "ann", "Ann");
  Grant("42", "v3", 1);
  Grant("42", "v7", 3);  // the latest
  Grant("42", "v1", 2);
  auto m = Msg("!ачивки");
  s.onChat(m);
  ASSERT_EQ(lines_->sent.size(), 1u);
  // Three held out of 10. The latest is v7, granted at minute 3, even though it was not granted
  // last. The reply answers the asking message and goes out as a normal automatic message.
  EXPECT_EQ(lines_->sent[0].Text, "Ann: 3 из 10 достижений. Последнее — «Ачивка v7»");
  EXPECT_EQ(lines_->sent[0].ReplyToID, m.ID);
  EXPECT_EQ(lines_->sent[0].As, "auto");
  EXPECT_EQ(lines_->sent[0].Kind, "message");
  // A command counts for nothing.
  EXPECT_EQ(Messages("42"), 0);

  // A removed achievement's grant is not counted, even as the latest; a
  // disabled one's is.
  Grant("42", "gone", 9);
  // The grant for "gone" is the newest but is not in the settings, so it is skipped. "off",
  // granted at minute 5, becomes the last and raises the count to 4.
  Grant("42", "off", 5);
  s.onChat(Msg("!ачивки", "43", "bob", "Bob"));  // another asker
  // No time has passed since Ann's first ask, so this ask is held back and gets no reply.
  s.onChat(Msg("!ачивки @ann"));                 // Ann waits out her cooldown
  Advance(30s);
  s.onChat(Msg("!ачивки"));
  EXPECT_EQ(Said(), (std::vector<std::string>{"Ann: 3 из 10 достижений. Последнее — «Ачивка v7»",
                                              "Bob: достижений пока нет",
                                              "Ann: 4 из 10 достижений. Последнее — «Ачивка off»"}));
}

TEST_F(ChatCommand, WhatIsTakenAsTheCommand) {
  // A cooldown of 0 lets every case be answered, so only the parsing decides.
  Service& s = WithTen([](FileConfig& c) { c.Chat.CooldownSec = 0; });
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {"!ачивки", true},      {"!АчИвКи", true},     {"  !ачивки  ", true}, {"!ачивки кого-то", true},
      {"!ачивкии", false},    {"ачивки", false},     {"!", false},          {"привет !ачивки", false},
  };
  for (const auto& c : cases) {
    lines_->sent.clear();
    const double before = Messages("42");
    s.onChat(Msg(c.text));
    EXPECT_EQ(lines_->sent.size(), c.taken ? 1u : 0u) << c.text;
    // Whatever is not the command is an ordinary chat message.
    EXPECT_EQ(Messages("42"), before + (c.taken ? 0 : 1)) << c.text;
  }
}

TEST_F(ChatCommand, TheTargetAndTheNameShown) {
  Service& s = WithTen([](FileConfig& c) { c.Chat.CooldownSec = 0; });
  Touch("42", "ann", "Ann");
  Touch("77", "bob_the_great", "Боб");
  Grant("77", "v2", 1);
  // With no id or login, the record's subject becomes the lowercased name with "@" in front, and
  // the next Grant uses that subject.
  Touch("", "", "Ёжик Гость");  // known by name only
  Grant("@ежик гость", "v4", 1);
  struct Case {
    chat::Incoming msg;
    std::string reply;
  } cases[] = {
      // The record's name, however the target was typed.
      {Msg("!ачивки @BOB_THE_GREAT"), "Боб: 1 из 10 достижений. Последнее — «Ачивка v2»"},
      {Msg("!ачивки bob_the_great и ещё слова"), "Боб: 1 из 10 достижений. Последнее — «Ачивка v2»"},
      // Unknown: the empty template with the name as typed.
      {Msg("!ачивки @nobody"), "nobody: достижений пока нет"},
      {Msg("!ачивки @NoBody"), "NoBody: достижений пока нет"},
      // Without a target: the asker by id, else by login or name.
      {Msg("!ачивки", "77", "bob_the_great", "bob"), "Боб: 1 из 10 достижений. Последнее — «Ачивка v2»"},
      {Msg("!ачивки", "", "", "ёжик гость"), "Ёжик Гость: 1 из 10 достижений. Последнее — «Ачивка v4»"},
      {Msg("!ачивки", "999", "stranger", "Stranger"), "Stranger: достижений пока нет"},
      // A known asker without grants.
      {Msg("!ачивки"), "Ann: достижений пока нет"},
  };
  for (const auto& c : cases) {
    lines_->sent.clear();
    s.onChat(c.msg);
    ASSERT_EQ(lines_->sent.size(), 1u) << c.msg.Text;
    EXPECT_EQ(lines_->sent[0].Text, c.reply) << c.msg.Text;
  }
}

TEST_F(ChatCommand, TheCooldownPerAsker) {
  Service& s = WithTen();
  // At 0 s id 42 is answered. At 29 s id 42 is held. The id-less "ann" is a new key and is
  // answered, and "ANN" shares that key and is held. At 30 s id 42 is answered again: three
  // replies.
  s.onChat(Msg("!ачивки"));
  Advance(29s);
  s.onChat(Msg("!ачивки"));  // same id, within 30 s
  s.onChat(Msg("!ачивки", "", "ann", "Ann"));  // no id: the login is the key, a new asker
  s.onChat(Msg("!ачивки", "", "ANN", "Ann"));  // the same login in capitals
  Advance(1s);
  s.onChat(Msg("!ачивки"));
  EXPECT_EQ(Said().size(), 3u);
  // None of these asks counted as a chat message.
  EXPECT_EQ(Messages("42"), 0);

  // A failed send is the last error; the asker is still held back.
  lines_->sendError = "chat is down";
  Advance(30s);
  s.onChat(Msg("!ачивки", "50", "cat", "Cat"));
  EXPECT_EQ(s.Status().LastError, "chat is down");
  lines_->sendError.clear();
  s.onChat(Msg("!ачивки", "50", "cat", "Cat"));
  EXPECT_EQ(Said().size(), 4u);
}

TEST_F(ChatCommand, SwitchedOffItIsAnOrdinaryMessage) {
  struct Case {
    std::function<void(FileConfig&)> edit;
    size_t replies;
  } cases[] = {
      {[](FileConfig& c) { c.Chat.CommandEnabled = false; }, 0},
      {[](FileConfig& c) { c.Chat.Command = "инфо"; }, 0},
  };
  // Whether switched off or renamed, "!ачивки" gets no reply and counts as one ordinary message.
  for (const auto& c : cases) {
    lines_->sent.clear();
    Service& s = WithTen(c.edit);
    const double before = Messages("42");
    s.onChat(Msg("!ачивки"));
    EXPECT_EQ(lines_->sent.size(), c.replies);
    EXPECT_EQ(Messages("42"), before + 1);
  }
}

TEST_F(ChatCommand, TakenBeforeEveryFilterAndWithoutADatabase) {
  // The broadcaster, an ignored login and a known bot are all answered, because the command is
  // taken before those filters.
  Service& s = WithTen([](FileConfig& c) { c.IgnoredUsers = "ann"; });
  auto streamer = Msg("!ачивки", "1", "chan", "Chan");
  streamer.IsBroadcaster = true;
  s.onChat(streamer);
  s.onChat(Msg("!ачивки"));                               // an ignored login
  s.onChat(Msg("!ачивки", "9", "nightbot", "Nightbot"));  // a known bot
  EXPECT_EQ(Said().size(), 3u);

  // No database: taken, and nothing answered.
  lines_->sent.clear();
  // The third argument builds the service without a database: the command is swallowed and no
  // reply is sent.
  Service& bare = Make({}, {}, true);
  ASSERT_TRUE(bare.SaveConfig(DefaultConfig()));
  bare.onChat(Msg("!ачивки"));
  EXPECT_TRUE(Said().empty());
}

TEST(CommandReply, TotalsAndPlaceholders) {
  FileConfig c = DefaultConfig();
  // The total is 2: "a" and "pic". "b" is disabled and "s" uses a streamer metric.
  c.Achievements = {ViewerAch("a"), ViewerAch("b", false),
                    {.ID = "pic", .Name = "Картинка", .Icon = "img:icon-1.png", .Metric = "messages", .Threshold = 1,
                     .Enabled = true},
                    {.ID = "s", .Name = "С", .Icon = "🎥", .Metric = "s_streams", .Threshold = 1, .Enabled = true}};
  // An unknown placeholder such as {unknown} is kept as typed. An "img:" icon fills {icon} with
  // nothing.
  c.Chat.ReplyTemplate = "{user} {count}/{total} {last} [{icon}] {unknown}";
  c.Chat.EmptyTemplate = "{user} {count}/{total} [{last}{icon}]";
  auto grant = [](std::string id) { return storage::AchGrant{.AchievementID = std::move(id)}; };
  struct Case {
    bool found;
    std::vector<storage::AchGrant> grants;
    std::string reply;
  } cases[] = {
      {true, {grant("a")}, "Ann 1/2 Ачивка a [🎯] {unknown}"},
      {true, {grant("pic"), grant("a")}, "Ann 2/2 Картинка [] {unknown}"},
      {true, {grant("gone")}, "Ann 0/2 []"},
      {false, {grant("a")}, "Ann 0/2 []"},  // not found: the grants do not count
      {true, {}, "Ann 0/2 []"},
  };
  for (const auto& k : cases) EXPECT_EQ(commandReply(k.found, "Ann", c, k.grants), k.reply);
}

class TestPopups : public test::ServiceBench {};

TEST_F(TestPopups, ShowsOneCardAndWritesNothing) {
  std::string channel = "#Chan";
  // The lambda captures channel by reference, so clearing it later changes the name on the last
  // streamer card.
  Service& s = Make({.Channel = [&] { return channel; }});
  FileConfig c = DefaultConfig();
  c.Achievements.insert(c.Achievements.begin(),
                        {{.ID = "pic", .Name = "Картинка", .Description = "Своя", .Icon = "img:icon-5.webp",
                          .Metric = "messages", .Threshold = 1, .Tier = "gold", .Enabled = true},
                         {.ID = "st", .Name = "Первый эфир", .Icon = "🎥", .Metric = "s_streams", .Threshold = 1,
                          .Tier = "silver", .Enabled = false}});
  ASSERT_TRUE(s.SaveConfig(c));
  // Three viewers and one holder of "pic"; the expected "pic" card carries a rarity of 33.3.
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(db_->TouchAchViewer(id, id, id, Now(), maxMetrics));
  ASSERT_TRUE(db_->GrantAch({"a", "pic", "a", Now(), 0, true}).value());
  ASSERT_TRUE(db_->GrantAch({"#streamer", "st", "", Now(), 0, true}).value());
  rec_->Clear();

  ASSERT_TRUE(s.TestPopup("pic"));
  // An unknown id shows the first achievement, and "pic" is first because it was inserted at the
  // front.
  ASSERT_TRUE(s.TestPopup("no-such-id"));  // the first achievement
  ASSERT_TRUE(s.TestPopup("st"));
  channel = "";
  ASSERT_TRUE(s.TestPopup("st"));
  const ordered_json pic = {{"achievementId", "pic"}, {"name", "Картинка"}, {"description", "Своя"},
                            {"icon", ""},  {"iconUrl", "/overlay/achievements/asset/icon-5.webp"},
                            {"tier", "gold"}, {"user", "Зритель"}, {"streamer", false}, {"rarity", 33.3},
                            {"test", true}};
  auto streamer = [](std::string user) {
    return ordered_json{{"achievementId", "st"}, {"name", "Первый эфир"}, {"description", ""},
                        {"icon", "🎥"},          {"iconUrl", ""},        {"tier", "silver"},
                        {"user", user},          {"streamer", true},     {"rarity", 0},
                        {"test", true}};
  };
  auto shown = rec_->Of("achievement:show");
  ASSERT_EQ(shown.size(), 4u);
  // Each card is marked as a test. A picture icon is served as a URL, and its icon text is left
  // empty.
  EXPECT_EQ(shown[0], json(pic));
  EXPECT_EQ(shown[1], json(pic));
  EXPECT_EQ(shown[2], json(streamer("Chan")));
  EXPECT_EQ(shown[3], json(streamer("Стример")));
  // Nothing granted, marked, announced or said.
  EXPECT_EQ(rec_->events.size(), 4u);
  EXPECT_EQ(GrantIDs("b"), std::vector<std::string>{});
  // The counts still hold only the grant made before, so test popups store no grants.
  EXPECT_EQ(db_->AchGrantCounts().value(), (std::map<std::string, int64_t>{{"pic", 1}}));
}

TEST_F(TestPopups, UnreadableSettingsAreTheError) {
  ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
  // An unparseable settings file makes TestPopup fail with an error that starts with the file's
  // name, and no card is shown.
  ASSERT_TRUE(platform::WriteFile(path_, "{broken"));
  Service& broken = Make();
  auto bad = broken.TestPopup("x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("achievements.json: ")) << bad.error().Message();
  EXPECT_TRUE(rec_->Of("achievement:show").empty());
}

}  // namespace
}  // namespace qelm::achievements
