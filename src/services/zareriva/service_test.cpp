/*
 * Tests the zareriva plugin service against a database and settings file in a temporary folder,
 * with an event recorder and a fake plugin bus as its broadcaster and chat. The fixture hands the
 * service two lambdas, one for the current channel and one for the clock, both read under chMu_,
 * so the test thread can switch channel or move time between calls and the service sees the change
 * at its next call. The background loop is turned off, so a test that needs a fulfilment pass
 * calls fulfill itself. Tests start the service when they need its chat handlers, and TearDown
 * stops it.
 */
#include "services/zareriva/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/platform.h"
#include "platform/tempdir.h"
#include "testing/plugin_fakes.h"

namespace qelm::zareriva {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

class QuoteBook : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::TempDir::Make("zareriva").value();
    root_ = dir_.Path();
    // A fresh database file under the temporary root, so no records carry over from another test.
    db_ = storage::DB::Open(root_ + "/qelm.db").value();
    // The settings file does not exist at first; the first test checks that it appears only after
    // a save.
    path_ = root_ + "/config/zareriva.json";
    events_ = std::make_shared<qelm::testing::EventRecorder>();
    bus_ = std::make_shared<qelm::testing::FakePluginBus>();
    // The channel is read under chMu_ on every call, so setChannel takes effect at the service's
    // next operation.
    svc_ = Service::New(db_, events_, bus_, path_, root_ + "/media", [this] {
      std::lock_guard lock(chMu_);
      return channel_;
    });
    // Zero leaves the service with no background loop, so fulfilment runs only when a test calls
    // fulfill.
    svc_->SetLoopEvery(std::chrono::milliseconds(0));
    // Time moves only through advance, which keeps the cooldown, lease and retry checks below
    // exact to the second.
    svc_->SetClock([this] {
      std::lock_guard lock(chMu_);
      return now_;
    });
  }
  // The result is ignored because some tests have already stopped the service, and stopping a
  // stopped plugin still succeeds.
  void TearDown() override { (void)svc_->Stop(); }

  void setChannel(std::string c) {
    std::lock_guard lock(chMu_);
    channel_ = std::move(c);
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(chMu_);
    now_ += d;
  }
  // Saves the channel's entry with edit applied over the default.
  void configure(const std::function<void(ChannelConfig&)>& edit) {
    // The key is the normalized form of channel_, so "#Alpha" gives the same entry as the default
    // GetConfig returns for "alpha".
    auto c = defaultEntry(normalizeChannel(channel_));
    edit(c);
    ASSERT_TRUE(svc_->SaveConfig(c));
  }
  chat::Incoming chat(std::string id, std::string user = "Viewer", std::string userID = "u1") {
    // Messages carry the fixture's channel "#alpha"; one test sets "#beta" to check that foreign
    // messages are ignored. Login is the lowercased user, which the reply later addresses
    // ("viewer").
    return {.ID = std::move(id), .User = user, .UserID = userID, .Login = AsciiLowerCopy(user), .Channel = "#alpha"};
  }
  static std::string AsciiLowerCopy(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127; in the C locale only
    // ASCII letters change.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  twitch::Redemption redemption(std::string id, std::string reward, std::string input = "",
                                std::string status = "UNFULFILLED") {
    // The status defaults to UNFULFILLED, the only status the tests below turn into work; CANCELED
    // and FULFILLED are ignored.
    return {.ID = std::move(id), .UserID = "u9", .UserLogin = "payer", .UserName = "Payer",
            .UserInput = std::move(input), .Status = std::move(status), .RewardID = std::move(reward)};
  }
  std::vector<Quote> quotes() { return svc_->Quotes().value(); }
  // These read storage directly for "alpha", not the service's queue view, so a test can see that
  // a handed-out show is still stored as queued.
  std::vector<PlaybackJob> jobs() { return svc_->records<PlaybackJob>("alpha", kJob).value(); }
  std::vector<Receipt> receipts() { return svc_->records<Receipt>("alpha", kReceipt).value(); }
  // A "media" reward r1 with a fixed text.
  void mediaReward() {
    configure([](ChannelConfig& c) {
      // With TextMode "fixed" every show of r1 carries this text, whatever the viewer typed.
      c.Rewards = {{.ID = "b1", .RewardID = "r1", .Action = "media", .TextMode = "fixed", .Text = "Спасибо!"}};
    });
  }
  // A ready message carries no job, attempt or error text; it asks for a show or renews the lease
  // of the page that owns one.
  std::optional<ordered_json> ready(const std::string& key) { return svc_->Playback(key, "zareriva:ready", "", "", ""); }

  platform::TempDir dir_;
  std::string root_, path_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<qelm::testing::EventRecorder> events_;
  std::shared_ptr<qelm::testing::FakePluginBus> bus_;
  std::shared_ptr<Service> svc_;
  std::mutex chMu_;
  std::string channel_ = "#Alpha";
  // A fixed starting instant, so every time the tests compare is that instant plus the advances
  // made so far.
  Time now_ = Time{} + std::chrono::seconds(1'800'000'000);
};

TEST_F(QuoteBook, SettingsDefaultThenSavedForTheCurrentChannelOnly) {
  auto def = svc_->GetConfig();
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(*def, defaultEntry("alpha"));
  EXPECT_EQ(def->Command, "цитата");
  // GetConfig returns the default without writing the file.
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the default is written only by a save";

  // Another channel's entry, written by hand, survives the save.
  ASSERT_TRUE(saveConfig(path_, {defaultEntry("beta")}));
  auto mine = defaultEntry("alpha");
  mine.AutoApprove = true;
  ASSERT_TRUE(svc_->SaveConfig(mine));
  auto all = loadConfig(path_).value();
  ASSERT_EQ(all.size(), 2u);
  // The other channel's entry keeps its place, and this channel's entry is appended after it.
  EXPECT_EQ(all[0], defaultEntry("beta"));
  EXPECT_EQ(all[1], mine);
  EXPECT_EQ(events_->Of("zareriva:config").size(), 1u);

  // After a switch to gamma, saving the alpha entry is refused and the file keeps both entries.
  setChannel("gamma");
  auto stale = svc_->SaveConfig(mine);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "канал изменился: откройте настройки Zudizuzu заново");
  EXPECT_EQ(loadConfig(path_).value().size(), 2u);
}

TEST_F(QuoteBook, StartRefusalsAndTheCommandFollowingTheSettings) {
  // A blank channel is refused before the bus is used, so the bus's user count stays 0.
  setChannel(" ");
  EXPECT_EQ(svc_->Start().error().Message(), "подключите Twitch-канал в настройках");
  EXPECT_EQ(bus_->users, 0);
  setChannel("#Alpha");
  // The bus's start error is passed through unchanged, and the service stays stopped.
  bus_->startError = "нет связи";
  EXPECT_EQ(svc_->Start().error().Message(), "нет связи");
  EXPECT_FALSE(svc_->Status().Running);
  bus_->startError.clear();
  ASSERT_TRUE(svc_->Start());
  // A second Start is refused without taking the bus a second time.
  EXPECT_EQ(svc_->Start().error().Message(), "Dedidaza уже включена");
  EXPECT_EQ(bus_->users, 1);
  EXPECT_THAT(bus_->Commands(), ElementsAre("цитата"));

  // Saving while the service runs registers the renamed command at once; turning the command off
  // removes it.
  configure([](ChannelConfig& c) { c.Command = "quote"; });
  EXPECT_THAT(bus_->Commands(), ElementsAre("quote")) << "a save registers the command again at once";
  configure([](ChannelConfig& c) { c.CommandEnabled = false; });
  EXPECT_TRUE(bus_->Commands().empty());

  ASSERT_TRUE(svc_->Stop());
  // Stop releases the bus and drops the redemption handler.
  EXPECT_EQ(bus_->users, 0);
  EXPECT_TRUE(bus_->redemptionHandlers.empty());
  EXPECT_TRUE(svc_->Stop()) << "stopping a stopped plugin is silent";
}

TEST_F(QuoteBook, ChatCommandStoresOncePerMessageAndViewerWithinThirtySeconds) {
  ASSERT_TRUE(svc_->Start());
  // The arguments are trimmed before they are stored; the quote waits for review as pending.
  ASSERT_TRUE(bus_->DeliverCommand("цитата", chat("m1"), "  Мудрые слова  "));
  ASSERT_EQ(quotes().size(), 1u);
  EXPECT_EQ(quotes()[0].Text, "Мудрые слова");
  EXPECT_EQ(quotes()[0].Status, "pending");
  EXPECT_EQ(quotes()[0].Source, "chat");
  EXPECT_EQ(quotes()[0].SubmittedBy, "Viewer");
  // The reply answers message m1, addressed to the sender's login and sent as "auto".
  EXPECT_EQ(bus_->sent.back().ReplyToID, "m1");
  EXPECT_EQ(bus_->sent.back().ReplyToUser, "viewer");
  EXPECT_EQ(bus_->sent.back().As, "auto");

  advance(40s);  // the same message again, past the cooldown: the seen mark holds
  bus_->DeliverCommand("цитата", chat("m1"), "Мудрые слова");
  EXPECT_EQ(quotes().size(), 1u);
  bus_->DeliverCommand("цитата", chat("m2"), "Вторая");
  EXPECT_EQ(quotes().size(), 2u);
  // Cooldown trace: m2 was stored at start+40 s; m3 comes at start+69 s, 29 s later, and is
  // refused. m5 at start+70 s, exactly 30 s later, is stored, so the cooldown ends at 30 s
  // inclusive.
  advance(29s);
  bus_->DeliverCommand("цитата", chat("m3"), "Третья");
  EXPECT_EQ(quotes().size(), 2u) << "within 30 s of the last stored quote";
  bus_->DeliverCommand("цитата", chat("m4", "Other", "u2"), "Чужая");
  EXPECT_EQ(quotes().size(), 3u) << "viewers are independent";
  advance(1s);
  bus_->DeliverCommand("цитата", chat("m5"), "Четвёртая");
  EXPECT_EQ(quotes().size(), 4u);
  EXPECT_THAT(bus_->Texts(), ElementsAre("Цитата отправлена на проверку", "Цитата отправлена на проверку",
                                         "Цитата отправлена на проверку", "Цитата отправлена на проверку",
                                         "Цитата отправлена на проверку"))
      << "an ignored message gets no reply";
}

TEST_F(QuoteBook, BareCommandRepliesItsErrorAndStartsNoCooldown) {
  configure([](ChannelConfig& c) { c.AutoApprove = true; });
  ASSERT_TRUE(svc_->Start());
  // A whitespace-only argument fails validation; the error is both the chat reply and the
  // service's last error.
  bus_->DeliverCommand("цитата", chat("m1"), "   ");
  EXPECT_TRUE(quotes().empty());
  EXPECT_EQ(bus_->Texts().back(), "текст цитаты должен содержать от 1 до 2000 символов");
  EXPECT_EQ(svc_->Status().LastError, "текст цитаты должен содержать от 1 до 2000 символов");
  // The same viewer is accepted at once, so the failed attempt started no cooldown; AutoApprove
  // stores the quote as approved with the other reply.
  bus_->DeliverCommand("цитата", chat("m2"), "Сразу после");
  ASSERT_EQ(quotes().size(), 1u);
  EXPECT_EQ(quotes()[0].Status, "approved");
  EXPECT_EQ(bus_->Texts().back(), "Цитата добавлена");

  auto other = chat("m3", "Far", "u7");
  // A message from another channel stores nothing and gets no reply, so the sent count stays at 2.
  other.Channel = "#beta";
  bus_->DeliverCommand("цитата", other, "Не отсюда");
  EXPECT_EQ(quotes().size(), 1u);
  EXPECT_EQ(bus_->sent.size(), 2u);
}

TEST_F(QuoteBook, PanelQuotesEditsKeepOriginAndOverridesAreChecked) {
  // A panel save ignores the given status and submitter: the quote is approved, its source is
  // panel, SubmittedBy is cleared, and text and author are trimmed.
  auto added = svc_->SaveQuote({.Text = " Новая ", .Author = " Автор ", .SubmittedBy = "x", .Status = "pending"});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->Status, "approved");
  EXPECT_EQ(added->Source, "panel");
  EXPECT_EQ(added->SubmittedBy, "");
  EXPECT_EQ(added->Text, "Новая");
  EXPECT_EQ(added->Author, "Автор");

  // The edit tries to change origin fields; the service keeps the stored Source, CreatedAt and
  // UserID and takes only the new status.
  Quote edit = *added;
  edit.Source = "chat";
  edit.CreatedAt = "2000-01-01T00:00:00Z";
  edit.UserID = "forged";
  edit.Status = "rejected";
  // 200 is outside the allowed text sizes of 12 to 120, so the whole save is refused.
  edit.Look.FontSize = 200;
  EXPECT_EQ(svc_->SaveQuote(edit).error().Message(), "размер текста должен быть от 12 до 120");
  edit.Look.FontSize = 48;
  auto saved = svc_->SaveQuote(edit).value();
  EXPECT_EQ(saved.Source, "panel");
  EXPECT_EQ(saved.CreatedAt, added->CreatedAt);
  EXPECT_EQ(saved.UserID, "");
  EXPECT_EQ(saved.Status, "rejected");
  ASSERT_EQ(quotes().size(), 1u);
  EXPECT_EQ(quotes()[0], saved);

  ASSERT_TRUE(svc_->DeleteQuote(saved.ID));
  // Deleting twice succeeds, but saving the deleted quote is refused rather than recreating it.
  ASSERT_TRUE(svc_->DeleteQuote(saved.ID)) << "deleting a missing quote is no error";
  EXPECT_EQ(svc_->SaveQuote(saved).error().Message(), "цитата уже удалена");
  setChannel("");
  EXPECT_EQ(svc_->SaveQuote({.Text = "x"}).error().Message(), "сначала подключите канал");
}

TEST_F(QuoteBook, RedemptionDeliveredTwiceMakesOneShowAndOneReceipt) {
  mediaReward();
  ASSERT_TRUE(svc_->Start());
  // The same redemption twice: it is marked as seen, so only one show and one receipt exist. The
  // receipt is not ready until the show has played.
  bus_->DeliverRedemption(redemption("red1", "r1"));
  bus_->DeliverRedemption(redemption("red1", "r1"));
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].Text, "Спасибо!");
  EXPECT_EQ(jobs()[0].User, "Payer");
  EXPECT_EQ(jobs()[0].RedemptionID, "red1");
  ASSERT_EQ(receipts().size(), 1u);
  EXPECT_FALSE(receipts()[0].Ready);

  // Redemptions that are not UNFULFILLED, or whose reward is bound to no entry, make no show and
  // are not marked as seen.
  for (const char* status : {"CANCELED", "FULFILLED"}) bus_->DeliverRedemption(redemption("red2", "r1", "", status));
  bus_->DeliverRedemption(redemption("red3", "other-feature"));
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_FALSE(db_->ZarerivaSeen("alpha", "red2").value());
  EXPECT_FALSE(db_->ZarerivaSeen("alpha", "red3").value());
}

TEST_F(QuoteBook, QuoteRewardsAndRandomDraws) {
  configure([](ChannelConfig& c) {
    c.Rewards = {{.ID = "b1", .RewardID = "add", .Action = "addQuote"},
                 {.ID = "b2", .RewardID = "rnd", .Action = "randomQuote"}};
  });
  ASSERT_TRUE(svc_->Start());
  // A random draw with no approved quotes fails, the error becomes the last error, and the
  // redemption stays unseen so it is tried again.
  bus_->DeliverRedemption(redemption("x1", "rnd"));
  EXPECT_EQ(svc_->Status().LastError, "в цитатнике нет одобренных цитат; награда не выполнена");
  EXPECT_TRUE(jobs().empty());
  EXPECT_FALSE(db_->ZarerivaSeen("alpha", "x1").value()) << "a failed redemption is handled again later";

  // A quote added by a reward stores the viewer's input as a pending quote, and its receipt is
  // ready at once.
  bus_->DeliverRedemption(redemption("x2", "add", "  Из награды "));
  ASSERT_EQ(quotes().size(), 1u);
  EXPECT_EQ(quotes()[0].Source, "reward");
  EXPECT_EQ(quotes()[0].Status, "pending");
  EXPECT_TRUE(receipts()[0].Ready) << "an added quote's redemption is fulfilled whatever its status";
  EXPECT_EQ(svc_->Status().LastError, "") << "a stored redemption clears the last error";

  // Three approved quotes, one with its own size; pending and rejected never drawn.
  std::map<std::string, int> drawn;
  std::vector<std::string> approved;
  for (int i = 0; i < 3; ++i) {
    // Panel saves are approved, so these three can be drawn; the fourth is saved and then edited
    // to rejected.
    Quote q{.Text = "Одобрена " + std::to_string(i)};
    if (i == 2) q.Look.FontSize = 48;
    approved.push_back(svc_->SaveQuote(q).value().ID);
  }
  auto rejected = svc_->SaveQuote({.Text = "Нет"}).value();
  rejected.Status = "rejected";
  ASSERT_TRUE(svc_->SaveQuote(rejected));
  RewardBinding rnd{.ID = "b2", .RewardID = "rnd", .Action = "randomQuote"};
  // 3000 draws over 3 quotes expect 1000 each; the tolerance of 150 allows 850 to 1150.
  const int draws = 3000;
  for (int i = 0; i < draws; ++i) {
    auto job = svc_->Sample(rnd, "").value();
    drawn[job.QuoteID]++;
    if (job.QuoteID == approved[2]) {
      // The quote's own font size overrides the channel look; the others get the look's 36.
      EXPECT_EQ(job.Look.FontSize, 48);
    } else {
      EXPECT_EQ(job.Look.FontSize, 36);
    }
  }
  EXPECT_EQ(drawn.size(), 3u);
  for (const auto& idv : approved) EXPECT_NEAR(drawn[idv], draws / 3, 150) << "uniform over the approved";

  // An addQuote binding adds a quote and creates no show, so Sample refuses it.
  EXPECT_EQ(svc_->Sample({.Action = "addQuote"}, "").error().Message(), "эта награда не создаёт показ");
  // In viewer mode the binding's text is ignored and the viewer's input is trimmed; input of
  // spaces only leaves nothing to show.
  auto viewer = svc_->Sample({.Action = "media", .TextMode = "viewer", .Text = "не это"}, "  Текст зрителя ");
  EXPECT_EQ(viewer.value().Text, "Текст зрителя");
  EXPECT_EQ(svc_->Sample({.Action = "media", .TextMode = "viewer"}, " ").error().Message(),
            "пустой текст: нет содержимого для показа");
}

TEST_F(QuoteBook, OneOwnerPlaysTheShowAndItsReceiptIsFulfilledOnce) {
  mediaReward();
  ASSERT_TRUE(svc_->Start());
  bus_->DeliverRedemption(redemption("red1", "r1"));
  auto show = ready("page-a");
  ASSERT_TRUE(show);
  // Each hand-out gets a new 32-character attempt, and page reports must quote it.
  std::string jobID = (*show)["id"], attempt = (*show)["attempt"];
  EXPECT_EQ(attempt.size(), 32u);
  EXPECT_EQ(events_->Of("zareriva:show").size(), 1u);
  EXPECT_FALSE(ready("page-b")) << "a second page gets nothing while the first plays";
  EXPECT_EQ(svc_->Queue().value().Jobs[0].Status, "playing");
  EXPECT_EQ(jobs()[0].Status, "queued") << "storage still holds it as waiting";
  EXPECT_EQ(jobs()[0].Attempt, "");

  // A report from a page that does not own the show, or with an old attempt, gets no answer and
  // changes nothing.
  EXPECT_FALSE(svc_->Playback("page-b", "zareriva:played", jobID, attempt, "")) << "only the owner reports";
  EXPECT_FALSE(svc_->Playback("page-a", "zareriva:played", jobID, "stale", ""));
  auto ack = svc_->Playback("page-a", "zareriva:played", jobID, attempt, "");
  ASSERT_TRUE(ack);
  // The owner's report is acknowledged by echoing id and attempt; the job becomes played and its
  // receipt ready.
  EXPECT_EQ(*ack, (ordered_json{{"id", jobID}, {"attempt", attempt}}));
  EXPECT_EQ(jobs()[0].Status, "played");
  EXPECT_TRUE(receipts()[0].Ready);
  EXPECT_FALSE(svc_->Playback("page-a", "zareriva:played", jobID, attempt, "")) << "a repeated report changes nothing";

  // Two passes make a single Twitch call: the first marks the receipt done, and the second finds
  // nothing left to fulfil.
  svc_->fulfill(Context::Background());
  svc_->fulfill(Context::Background());
  EXPECT_THAT(bus_->fulfilled, ElementsAre(std::pair<std::string, std::string>("r1", "red1")));
  EXPECT_TRUE(receipts()[0].Done);

  // A repeat queues a copy tied to no redemption: playing it fulfils nothing.
  ASSERT_TRUE(svc_->Repeat(jobID));
  // page-b gets the copy because page-a's show has ended and no page owns one.
  auto copy = ready("page-b").value();
  EXPECT_NE(copy["id"], jobID);
  EXPECT_EQ(copy["redemptionId"], "");
  ASSERT_TRUE(svc_->Playback("page-b", "zareriva:played", copy["id"], copy["attempt"], ""));
  svc_->fulfill(Context::Background());
  // The copy has no redemption, so playing it adds neither a fulfilment call nor a receipt.
  EXPECT_EQ(bus_->fulfilled.size(), 1u);
  EXPECT_EQ(receipts().size(), 1u);
  EXPECT_EQ(svc_->Repeat("nope").error().Message(), "показ не найден");
}

TEST_F(QuoteBook, AFailingFulfilmentIsTriedAgainThirtySecondsLater) {
  configure([](ChannelConfig& c) { c.Rewards = {{.ID = "b1", .RewardID = "add", .Action = "addQuote"}}; });
  ASSERT_TRUE(svc_->Start());
  bus_->DeliverRedemption(redemption("red1", "add", "Цитата"));
  // An addQuote receipt is ready at once, so the first pass calls Twitch. The fake counts failed
  // calls too, so the count of 1 below is this failed try.
  bus_->fulfillError = "503 от шлюза";
  svc_->fulfill(Context::Background());
  EXPECT_EQ(svc_->Status().LastError, "не удалось выполнить награду Twitch: 503 от шлюза");
  EXPECT_EQ(receipts()[0].Error, "503 от шлюза");
  // Retry trace: the failure is at t; at t+29 s no new try is made, and at t+30 s the second try
  // succeeds and clears the receipt's error.
  advance(29s);
  svc_->fulfill(Context::Background());
  EXPECT_EQ(bus_->fulfilled.size(), 1u) << "no new try before 30 s";
  bus_->fulfillError.clear();
  advance(1s);
  svc_->fulfill(Context::Background());
  EXPECT_EQ(bus_->fulfilled.size(), 2u);
  EXPECT_TRUE(receipts()[0].Done);
  EXPECT_EQ(receipts()[0].Error, "");
}

TEST_F(QuoteBook, ReleasedShowsGoBackUnderANewAttempt) {
  mediaReward();
  ASSERT_TRUE(svc_->Start());
  // Two redemptions queue two shows; the first goes to page a.
  bus_->DeliverRedemption(redemption("red1", "r1"));
  bus_->DeliverRedemption(redemption("red2", "r1"));
  std::string first = ready("a").value()["attempt"];

  // The owner closes: the show stops and the next page gets it anew.
  svc_->Playback("a", "disconnect", "", "", "");
  ASSERT_EQ(events_->Of("zareriva:stop").size(), 1u);
  EXPECT_EQ(events_->Of("zareriva:stop")[0]["attempt"], first);
  auto again = ready("b").value();
  EXPECT_EQ(again["id"], jobs()[0].ID);
  EXPECT_NE(again["attempt"], first);
  EXPECT_FALSE(svc_->Playback("b", "zareriva:played", again["id"], first, "")) << "a stale attempt";

  // The owner renews its lease by its ready; silent for more than 15 s it
  // loses the show at the next message of any page.
  advance(10s);
  EXPECT_TRUE(ready("b"));
  advance(15s);
  EXPECT_FALSE(ready("c"));
  advance(1s);
  auto third = ready("c").value();
  EXPECT_EQ(third["id"], again["id"]);
  EXPECT_NE(third["attempt"], again["attempt"]);

  // Paused: stopped and nothing handed out; resumed: the same show anew.
  ASSERT_TRUE(svc_->Pause(true));
  // Three stops so far: the disconnect, the lapsed lease and the pause.
  EXPECT_EQ(events_->Of("zareriva:stop").size(), 3u);
  EXPECT_FALSE(ready("c"));
  EXPECT_TRUE(svc_->Queue().value().Paused);
  ASSERT_TRUE(svc_->Pause(false));
  auto resumed = ready("c").value();
  EXPECT_EQ(resumed["id"], third["id"]);

  // An error report ends the show without its receipt.
  std::string longText(600, 'x');
  ASSERT_TRUE(svc_->Playback("c", "zareriva:error", resumed["id"], resumed["attempt"], longText));
  EXPECT_EQ(jobs()[0].Status, "error");
  EXPECT_EQ(jobs()[0].Error, "Медиа не воспроизводится: " + std::string(500, 'x') + "; награда не выполнена");
  EXPECT_FALSE(receipts()[0].Ready);

  // Skip of the playing show stops it; a finished show cannot be skipped.
  auto next = ready("c").value();
  ASSERT_TRUE(svc_->Skip(next["id"]));
  EXPECT_EQ(jobs()[1].Status, "skipped");
  EXPECT_EQ(jobs()[1].Error, "Пропущено вручную; баллы при необходимости верните в Twitch");
  EXPECT_EQ(events_->Of("zareriva:stop").back()["id"], next["id"]);
  // The first job already ended in error, so it is no longer waiting and cannot be skipped.
  EXPECT_EQ(svc_->Skip(jobs()[0].ID).error().Message(), "ожидающий показ не найден");
  EXPECT_FALSE(ready("c"));
  // Neither show played, so there is no ready receipt and no Twitch call.
  svc_->fulfill(Context::Background());
  EXPECT_TRUE(bus_->fulfilled.empty());
}

TEST_F(QuoteBook, AChannelSwitchReleasesTheShowAtTheNextMessage) {
  mediaReward();
  ASSERT_TRUE(svc_->Start());
  bus_->DeliverRedemption(redemption("red1", "r1"));
  ASSERT_TRUE(ready("a"));
  // After the switch the next message, even from the owner, releases the show with a stop and
  // hands out nothing; beta's queue is empty.
  setChannel("beta");
  EXPECT_FALSE(ready("a"));
  EXPECT_EQ(events_->Of("zareriva:stop").size(), 1u);
  EXPECT_TRUE(svc_->Queue().value().Jobs.empty());
}

TEST_F(QuoteBook, ADamagedPayloadFailsItsKindAndNothingElse) {
  // A job record with a payload that is not JSON, written straight to storage.
  ASSERT_TRUE(db_->ZarerivaWrite("alpha", "", {{"job", "bad", "{not json"}}));
  EXPECT_FALSE(svc_->Queue());
  // The damage fails only job reads; quotes still decode.
  EXPECT_TRUE(svc_->Quotes()) << "other kinds still read";
  mediaReward();
  ASSERT_TRUE(svc_->Start());
  // With the job records unreadable nothing is handed out, and the read error becomes the last
  // error.
  EXPECT_FALSE(ready("a"));
  EXPECT_FALSE(svc_->Status().LastError.empty());
}

}  // namespace
}  // namespace qelm::zareriva
