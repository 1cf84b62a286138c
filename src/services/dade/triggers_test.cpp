// Which chat messages, redemptions, donations and panel requests become
// requests, for which feature and with what they carry. No provider is
// keyed here: every accepted trigger ends as a refused row, which is
// enough to see what was submitted.
#include <gtest/gtest.h>

#include "donations/source.h"
#include "services/dade/service_test_support.h"

namespace qelm::dade {
namespace {

using storage::DadeRequestRow;

// Fake donation source with room for one subscriber. Subscribe replaces it and hands back handle
// 1, whose release clears it again through Unsubscribe.
class Donations : public donations::DonationSource {
 public:
  core::Subscription Subscribe(donations::Subscriber fn) override {
    std::lock_guard lock(mu);
    sub = std::move(fn);
    return core::Subscription(1, [this] { Unsubscribe(1); });
  }
  // Clears the subscriber whatever handle is given, since only one can exist.
  void Unsubscribe(donations::Handle) override {
    std::lock_guard lock(mu);
    sub = nullptr;
  }
  // Copies the subscriber under the lock and calls it outside the lock. A handler that subscribes
  // or unsubscribes therefore does not block on the non-recursive mutex.
  void Deliver(const donations::Donation& d) {
    donations::Subscriber fn;
    {
      std::lock_guard lock(mu);
      fn = sub;
    }
    if (fn) fn(d);
  }
  std::mutex mu;
  // Read directly by the stop test to see that the service released it.
  donations::Subscriber sub;
};

// Each test gets a fresh temporary directory, database and service, wired to the recording hub,
// the fake chat bus and the fake donation source.
class DadeTriggers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::Open(dir_ / "app.db");
    ASSERT_TRUE(db);
    db_ = *db;
    svc_ = Service::New(hub_, bus_, db_, dir_ / "dade.json", dir_ / "dade");
    // The donation source is attached before Start, which Configure calls.
    svc_->SetDonations(donations_);
  }
  // Stop, then Wait, so spawned tasks finish before the fixture's members are destroyed.
  void TearDown() override {
    (void)svc_->Stop();
    svc_->Wait();
  }
  // Starts from defaults with every feature's cooldown at zero and ReplyOnDeny off, then applies
  // the test's edit, saves and starts the service. A test calls it once, after any SetChatTexts.
  void Configure(const std::function<void(FileConfig&)>& edit) {
    FileConfig c = DefaultConfig();
    for (Feature* f : {&c.Features.Draw, &c.Features.Ask, &c.Features.Fact}) f->CooldownSec = 0;
    c.Safety.ReplyOnDeny = false;
    edit(c);
    ASSERT_TRUE(svc_->SaveConfig(c));
    ASSERT_TRUE(svc_->Start());
  }
  // Every row, oldest first.
  std::vector<DadeRequestRow> Rows() {
    // Asks for up to 1000 rows with an empty filter and reverses them, as they arrive newest
    // first.
    auto rows = db_->ListDadeRequests(1000, "");
    EXPECT_TRUE(rows);
    std::vector<DadeRequestRow> out(rows->rbegin(), rows->rend());
    return out;
  }
  // A blank display name makes the handlers fall back to the login. The ID "m-<login>" lets reply
  // tests check threading.
  static chat::Incoming Msg(std::string text, std::string login = "viewer") {
    return {.ID = "m-" + login, .User = "  ", .Login = login, .Text = std::move(text)};
  }

  qelm::testing::TempDir dir_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<qelm::testing::EventRecorder> hub_ = std::make_shared<qelm::testing::EventRecorder>();
  std::shared_ptr<qelm::testing::FakePluginBus> bus_ = std::make_shared<qelm::testing::FakePluginBus>();
  std::shared_ptr<Donations> donations_ = std::make_shared<Donations>();
  std::shared_ptr<Service> svc_;
};

TEST_F(DadeTriggers, ChatCommands) {
  // Draw is open to everyone, ask needs a moderator, and fact is for the owner only.
  Configure([](FileConfig& c) {
    c.Features.Draw.Enabled = true;
    c.Features.Ask.Enabled = true;
    c.Features.Ask.Role = "mod";
    c.Features.Fact.Enabled = true;
    c.Features.Fact.Role = "broadcaster";
  });
  chat::Incoming vip = Msg("!спроси вип", "vip");
  vip.IsVIP = true;
  chat::Incoming mod = Msg("!спроси мод", "mod");
  mod.IsMod = true;
  chat::Incoming owner = Msg("!факт владелец", "owner");
  owner.IsBroadcaster = true;
  owner.User = " Стример ";
  chat::Incoming modFact = Msg("!факт мод", "mod");
  modFact.IsMod = true;
  chat::Incoming announcement = Msg("!нарисуй объявление");
  announcement.Announcement = "blue";
  // Of these eleven, only three make rows: the mixed-case draw command, the moderator's ask and
  // the owner's fact. Nothing comes of a draw with no prompt, a command glued to its argument, a
  // known bot, an announcement, a VIP asking for a moderator feature, a moderator asking for an
  // owner-only one, a viewer's summary or plain text.
  const chat::Incoming messages[] = {
      Msg("!Нарисуй кот"),  Msg("!нарисуй"),         Msg("!нарисуйкот"),   Msg("!нарисуй пёс", "nightbot"),
      announcement,         vip,                     mod,                  modFact,
      owner,                Msg("!пересказ"),        Msg("просто текст"),
  };
  // Rows are read right after delivery, with no Wait, since these handlers submit on the calling
  // thread.
  for (const auto& m : messages) bus_->Deliver(m);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Feature, "draw");
  EXPECT_EQ(rows[0].Source, "chat");
  EXPECT_EQ(rows[0].Prompt, "кот");
  EXPECT_EQ(rows[0].User, "viewer");  // a blank display name: the login
  EXPECT_EQ(rows[0].UserKey, "viewer");
  EXPECT_EQ(rows[1].Feature, "ask");
  EXPECT_EQ(rows[1].Prompt, "мод");
  EXPECT_EQ(rows[2].Feature, "fact");
  // The owner's padded display name is stored trimmed.
  EXPECT_EQ(rows[2].User, "Стример");
  EXPECT_EQ(rows[2].Prompt, "владелец");
}

TEST_F(DadeTriggers, ADisabledFeatureAndSummaryAndTranslation) {
  std::vector<int64_t> summaries;
  std::vector<std::string> translated, checked;
  bool summaryFails = false;
  ChatTexts texts;
  // Records each requested span and fails once summaryFails is set, so the failure reply can be
  // checked.
  texts.Summarize = [&](int64_t minutes) -> Result<std::string> {
    summaries.push_back(minutes);
    if (summaryFails) return Fail("бюджет исчерпан");
    return std::string("• говорили о котах");
  };
  // Records what it was asked about and always reports foreign text, so only the handler's own
  // checks can stop translation.
  texts.Foreign = [&](std::string_view text, int64_t minLetters) {
    checked.push_back(std::string(text) + "/" + std::to_string(minLetters));
    return true;
  };
  texts.Translate = [&](const std::string& user, const FileConfig&, const chat::Incoming& m) {
    translated.push_back(user + ": " + m.Text);
  };
  // Set before Configure starts the service.
  svc_->SetChatTexts(texts);
  Configure([](FileConfig& c) {
    c.Features.Summary.CommandEnabled = true;
    c.Features.Summary.Minutes = 7;
    c.Features.Translate.Enabled = true;
    c.Features.Translate.MinLetters = 5;
  });
  chat::Incoming mod = Msg("!пересказ", "mod");
  mod.IsMod = true;
  mod.User = "Мод";
  // Draw is off and commands are never translated, so this leaves no row and no translation check.
  bus_->Deliver(Msg("!нарисуй cat in a hat"));  // draw is off; commands are never translated
  bus_->Deliver(Msg("!пересказ"));                // a viewer: nothing
  bus_->Deliver(mod);
  // Waits for the spawned summary so it reads summaryFails as false before the flag flips; the
  // callbacks capture it by reference.
  svc_->Wait();
  summaryFails = true;
  bus_->Deliver(mod);
  svc_->Wait();
  bus_->Deliver(Msg("hello there friends"));
  svc_->Wait();
  // Summaries and translations do not go through Submit, so no rows at all.
  EXPECT_TRUE(Rows().empty());
  // Both moderator requests reached the summarizer with the configured 7 minutes; the viewer's did
  // not.
  EXPECT_EQ(summaries, (std::vector<int64_t>{7, 7}));
  ASSERT_EQ(bus_->sent.size(), 2u);
  EXPECT_EQ(bus_->sent[0].Text, "• говорили о котах");
  EXPECT_EQ(bus_->sent[0].ReplyToID, "m-mod");
  // The reply targets the moderator's message and display name.
  EXPECT_EQ(bus_->sent[0].ReplyToUser, "Мод");
  // The failed summary is still answered, with the error text after the prefix.
  EXPECT_EQ(bus_->sent[1].Text, "пересказ не получился: бюджет исчерпан");
  // Only the plain message was checked, with MinLetters 5 passed through.
  EXPECT_EQ(checked, std::vector<std::string>{"hello there friends/5"});
  EXPECT_EQ(translated, std::vector<std::string>{"viewer: hello there friends"});
}

TEST_F(DadeTriggers, Redemptions) {
  Configure([](FileConfig& c) {
    c.Features.Draw.Enabled = true;
    c.Features.Draw.RewardEnabled = true;
    c.Features.Draw.RewardTitle = "Нарисовать";
    c.Features.Ask.Enabled = true;
    c.Features.Ask.RewardEnabled = true;
    c.Features.Ask.RewardID = "rw-ask";
    c.Features.Ask.RewardTitle = "Спросить";
    c.Features.Fact.RewardEnabled = true;  // not enabled: never matches
    c.Features.Fact.RewardID = "rw-fact";
  });
  // r1 matches draw by title, trimmed and case-insensitive, because draw has no RewardID. r2
  // matches ask by ID despite its title, and with no display name it is stored under its login. r3
  // carries ask's title, but ask has an ID, so the title is ignored. r4's input is blank. r5 names
  // a feature that is not enabled.
  const twitch::Redemption redemptions[] = {
      {.ID = "r1", .UserLogin = "ann", .UserName = "Ann", .UserInput = "  кот  ", .RewardID = "x",
       .RewardTitle = "  нарисовать "},
      {.ID = "r2", .UserLogin = "bob", .UserName = "", .UserInput = "вопрос", .RewardID = "rw-ask",
       .RewardTitle = "другое"},
      {.ID = "r3", .UserLogin = "bob", .UserInput = "вопрос", .RewardID = "y", .RewardTitle = "Спросить"},
      {.ID = "r4", .UserLogin = "bob", .UserInput = "  ", .RewardID = "rw-ask"},
      {.ID = "r5", .UserLogin = "bob", .UserInput = "факт", .RewardID = "rw-fact"},
  };
  for (const auto& r : redemptions) bus_->DeliverRedemption(r);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Feature, "draw");
  EXPECT_EQ(rows[0].Source, "reward");
  EXPECT_EQ(rows[0].User, "Ann");
  EXPECT_EQ(rows[0].UserKey, "ann");
  // The padded input is stored trimmed.
  EXPECT_EQ(rows[0].Prompt, "кот");
  EXPECT_EQ(rows[1].Feature, "ask");
  EXPECT_EQ(rows[1].User, "bob");
}

TEST_F(DadeTriggers, Donations) {
  // Ask costs 100, draw 300, and a comment needs 1000, all in the main currency.
  Configure([](FileConfig& c) {
    c.Features.Ask.Enabled = true;
    c.Features.Ask.DonationEnabled = true;
    c.Features.Ask.DonationMin = 100;
    c.Features.Draw.Enabled = true;
    c.Features.Draw.DonationEnabled = true;
    c.Features.Draw.DonationMin = 300;
    c.Features.Comment.Enabled = true;
    c.Features.Comment.MinAmount = 1000;
  });
  struct Case {
    donations::Donation d;
    std::vector<std::pair<std::string, std::string>> want;  // feature, prompt
  };
  const std::string longMessage(250, 'a');
  const Case cases[] = {
      {{.User = "Даритель", .Message = "!спроси как дела", .Amount = 1500, .Currency = "RUB", .AmountMain = 1500},
       {{"ask", "как дела"}, {"comment", "Донат от Даритель на 1500 RUB. Сообщение: «!спроси как дела»"}}},
      // Names a feature it cannot afford: nothing, and no other feature.
      {{.User = "Даритель", .Message = "!спроси как дела", .Amount = 50, .AmountMain = 50}, {}},
      {{.User = "Даритель", .Message = "!спроси как дела", .Amount = 500, .AmountMain = 500, .Missed = true}, {}},
      {{.User = "Даритель", .Message = "!нарисуй кот", .Amount = 200, .AmountMain = 200}, {}},
      // No feature's command: the default takes the whole message.
      {{.User = "", .Message = " кот в шляпе ", .Amount = 500}, {{"draw", "кот в шляпе"}}},
      {{.User = "", .Message = "!кот в шляпе", .Amount = 200}, {{"ask", "!кот в шляпе"}}},
      // The threshold is measured in the main currency, the text names the donation's own.
      {{.User = "Euro", .Message = "", .Amount = 150, .Currency = " EUR ", .AmountMain = 15000},
       {{"comment", "Донат от Euro на 150 EUR."}}},
      // A test donation counts as a real one; prompts are cut to safety.maxPrompt.
      {{.User = "Тест", .Message = longMessage, .Amount = 99.5, .AmountMain = 2000, .Test = true},
       {{"draw", std::string(199, 'a') + "…"},
        {"comment", cut("Донат от Тест на 99.5 RUB. Сообщение: «" + std::string(199, 'a') + "…»", 200)}}},
  };
  // A copy of the saved config, for calling donationFeature directly below.
  FileConfig c = *svc_->config();
  for (const auto& tc : cases) {
    // Only the rows this donation added are compared, oldest first.
    size_t before = Rows().size();
    donations_->Deliver(tc.d);
    auto rows = Rows();
    std::vector<std::pair<std::string, std::string>> got;
    for (size_t i = before; i < rows.size(); ++i) {
      got.emplace_back(rows[i].Feature, rows[i].Prompt);
      EXPECT_EQ(rows[i].Source, "donation");
    }
    EXPECT_EQ(got, tc.want) << tc.d.Message << " " << tc.d.Amount;
  }
  auto rows = Rows();
  // The last row is the test donation's comment.
  EXPECT_EQ(rows.back().User, "Тест");
  // rows[2] is the draw from the nameless 500 donation; the first two rows come from the 1500
  // donation.
  EXPECT_EQ(rows[2].User, "Аноним");

  // An empty message asks for nothing, however large the amount.
  EXPECT_EQ(donationFeature("", 1e9, c.Features).Feature, "");
  c.Features.DonationDefault = "none";
  // With the default off, a message that names no feature asks for nothing.
  EXPECT_EQ(donationFeature("кот", 1e9, c.Features).Feature, "");
  c.Features.DonationDefault = "ask";
  // With the ask default, ask is offered first and takes the message.
  EXPECT_EQ(donationFeature("кот", 1e9, c.Features).Feature, "ask");

  // Fixed notation throughout: no exponent for 1e21 or 1e-7, and no trailing zeros.
  for (auto [v, want] : {std::pair{500.0, "500"}, std::pair{99.5, "99.5"}, std::pair{0.1, "0.1"},
                         std::pair{1e21, "1000000000000000000000"}, std::pair{1e-7, "0.0000001"}})
    EXPECT_EQ(plainAmount(v), want) << v;
}

TEST_F(DadeTriggers, PanelRequestsAndStop) {
  Configure([](FileConfig&) {});
  // An unknown feature is refused with its name quoted.
  EXPECT_EQ(svc_->PanelRequest("summary", "x").error().Message(), "неизвестная возможность \"summary\"");
  auto row = svc_->PanelRequest("draw", "кот");  // draw is off: the panel may all the same
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Source, "panel");
  EXPECT_EQ(row->User, "Панель");
  EXPECT_EQ(row->Feature, "draw");
  // Once stopped, nothing reaches the service.
  ASSERT_TRUE(svc_->Stop());
  auto c = svc_->config();
  // Draw is turned on after stopping, so the missing rows below come from the stop and not from
  // the feature being off.
  c->Features.Draw.Enabled = true;
  ASSERT_TRUE(svc_->SaveConfig(*c));
  bus_->Deliver(Msg("!нарисуй кот"));
  donations_->Deliver({.User = "x", .Message = "кот", .Amount = 1e6});
  // The only row is the panel's, from before the stop.
  EXPECT_EQ(Rows().size(), 1u);
  // Stop removed the redemption handlers and released the donation subscription.
  EXPECT_TRUE(bus_->redemptionHandlers.empty());
  EXPECT_FALSE(donations_->sub);
}

}  // namespace
}  // namespace qelm::dade
