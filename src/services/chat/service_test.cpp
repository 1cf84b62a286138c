// The chat plugin over a real bus (no network): lifecycle, commands,
// timers, stream events, donation lines, settings saves, sizes and the
// overlay's public settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <type_traits>

#include "applog/log.h"
#include "config/defaults.h"
#include "core/chat/irc_client.h"
#include "core/chat/bus_test_support.h"
#include "platform/platform.h"
#include "services/chat/service.h"
#include "storage/chat_store.h"
#include "storage/db.h"
#include "testing/support.h"

namespace qelm::chatsvc {
namespace {

using namespace std::chrono_literals;
using chat::test::Eventually;
using chat::test::Recorder;
using ::testing::ElementsAre;

// An in-memory donation feed. Handles count up from 1 under the mutex, so each subscriber gets a
// new key in the map, and each Subscription it hands out carries a closure that unsubscribes that
// same handle.
class FakeDonations : public donations::DonationSource {
 public:
  core::Subscription Subscribe(donations::Subscriber fn) override {
    donations::Handle h;
    {
      std::lock_guard lock(mu_);
      h = ++next_;
      subs_[h] = std::move(fn);
    }
    return core::Subscription(h, [this, h] { Unsubscribe(h); });
  }
  void Unsubscribe(donations::Handle h) override {
    std::lock_guard lock(mu_);
    subs_.erase(h);
  }
  // The subscriber list is copied under the lock and called after it is released, so a subscriber
  // that unsubscribes while handling a donation does not lock the mutex a second time.
  void Emit(const donations::Donation& d) {
    std::vector<donations::Subscriber> fns;
    {
      std::lock_guard lock(mu_);
      for (auto& [h, fn] : subs_) fns.push_back(fn);
    }
    for (auto& fn : fns) fn(d);
  }
  // The donation test reads this to check that Start subscribed once and Stop released the
  // subscription again.
  size_t Subscribers() {
    std::lock_guard lock(mu_);
    return subs_.size();
  }

 private:
  std::mutex mu_;
  std::map<donations::Handle, donations::Subscriber> subs_;
  donations::Handle next_ = 0;
};

// Each test gets a temp dir holding the default chat.json. It also gets a hub whose broadcasts
// land in a Recorder, and a bus with no storage; the service itself is built only when Make is
// called.
class ChatService : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<core::Hub>();
    rec_ = std::make_shared<Recorder>();
    hub_->SetBroadcaster(rec_);
    bus_ = NewBus(nullptr);
    path_ = dir_ / "config/chat.json";
    ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
    // Start and GetConfig parse this file. The value() call throws if the bundled default is
    // absent, which fails SetUp.
    ASSERT_TRUE(platform::WriteFile(path_, std::string(config::ReadDefault("defaults/chat.json").value())));
  }
  void TearDown() override {
    // The service's callbacks capture this fixture through Make's lambdas, so a service still
    // running is stopped before the fixture's fields go away.
    if (svc_) (void)svc_->Stop();
  }
  // A bus without network on the fixture's channel, storing into db when given.
  std::shared_ptr<chat::Bus> NewBus(std::shared_ptr<storage::DB> db) {
    auto bus = std::make_shared<chat::Bus>(
        hub_, std::move(db),
        [this] {
          // The config lambda reads channel_ on every call. A test can therefore change the
          // channel between two Starts, as the lifecycle test does with " # ".
          std::invoke_result_t<chat::ConfigFunc> s;
          s.TwitchChannel = channel_;
          return s;
        },
        nullptr);
    bus->SkipNetworkStart();
    return bus;
  }
  // The injected clock turns now_ into whole seconds, so cooldowns move only when a test adds to
  // now_. The send hook records every request, including failed ones. The live state comes from
  // the two atomics. With timerSecond at 20 ms, a timer's EverySec of 5 fires every 100 ms.
  std::shared_ptr<Service> Make() {
    Options o;
    o.clock = [this] { return Time(std::chrono::seconds(now_.load())); };
    o.send = [this](const Context&, const chat::SendRequest& r) -> qelm::Status {
      std::lock_guard lock(mu_);
      sent_.push_back(r);
      // An empty sendError_ message means success. The request is recorded before the failure is
      // returned, so SentCount also counts failed sends.
      if (!sendError_.Message().empty()) return Fail(sendError_);
      return {};
    };
    o.liveState = [this] { return LiveState{liveKnown_.load(), live_.load()}; };
    o.timerSecond = 20ms;
    // Overlay packages live under dir_/overlays/chat. The service is kept in svc_ so that TearDown
    // can stop it.
    svc_ = Service::New(hub_, bus_, path_, dir_ / "overlays/chat", o);
    return svc_;
  }
  // This reads chat.json, edits it through FileConfig and writes it back. A fatal assertion here
  // returns only from this helper, not from the test.
  void Write(const std::function<void(FileConfig&)>& edit) {
    auto cfg = ParseFileConfig(platform::ReadFile(path_).value());
    ASSERT_TRUE(cfg);
    edit(*cfg);
    ASSERT_TRUE(platform::WriteFile(path_, EncodeJSONFile(ToJSON(*cfg))));
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : sent_) out.push_back(r.Text);
    return out;
  }
  std::vector<chat::SendRequest> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t SentCount() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  // Each message gets a new ID (m1, m2, ...), so a reply's ReplyToID can be checked against
  // msgID_. The default sender is the viewer Ann. The tests count sends right after this call, so
  // commands are expected to answer within DispatchIncoming.
  void Chat(const std::string& text, const std::function<void(chat::Incoming&)>& who = {}) {
    chat::Incoming m;
    m.ID = "m" + std::to_string(++msgID_);
    m.User = "Ann";
    m.Login = "ann";
    m.Text = text;
    if (who) who(m);
    bus_->DispatchIncoming(m);
  }

  qelm::testing::TempDir dir_;
  std::string path_;
  std::string channel_ = "chan";
  std::shared_ptr<core::Hub> hub_;
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<chat::Bus> bus_;
  std::shared_ptr<Service> svc_;
  // This is seconds since the epoch, and tests advance it by whole seconds.
  std::atomic<int64_t> now_{1'000'000};
  std::atomic<bool> liveKnown_{false}, live_{false};
  std::mutex mu_;
  std::vector<chat::SendRequest> sent_;
  qelm::Error sendError_;
  int msgID_ = 0;
};

// A second Start fails without taking a second bus reference, and a second Stop is accepted. The
// first service:status broadcast is the one for the start.
TEST_F(ChatService, StartHoldsOneBusStartAndStopGivesItBack) {
  auto svc = Make();
  EXPECT_EQ(svc->Name(), "chat");
  ASSERT_TRUE(svc->Start());
  EXPECT_EQ(bus_->StartRefs(), 1);
  EXPECT_EQ(svc->Status(), (core::ServiceStatus{"chat", true, ""}));
  EXPECT_EQ(svc->Start().error().Message(), "chat is already running");
  EXPECT_EQ(bus_->StartRefs(), 1);
  ASSERT_TRUE(svc->Stop());
  EXPECT_EQ(bus_->StartRefs(), 0);
  EXPECT_FALSE(svc->Status().Running);
  ASSERT_TRUE(svc->Stop()) << "stopping twice is harmless";
  EXPECT_EQ(bus_->StartRefs(), 0);
  auto statuses = rec_->Of("service:status");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front().payload, (json{{"name", "chat"}, {"running", true}, {"lastError", ""}}));

  // A channel made only of spaces and '#' counts as unconfigured. Start then fails before it takes
  // a bus reference, and the error becomes LastError.
  channel_ = " # ";
  auto st = svc->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "twitch channel is not configured");
  EXPECT_EQ(svc->Status(), (core::ServiceStatus{"chat", false, "twitch channel is not configured"}));
  EXPECT_EQ(bus_->StartRefs(), 0);

  channel_ = "chan";
  // An unparsable chat.json makes Start fail with a "parse chat.json: " prefix. Once the file is
  // removed, GetConfig reports a read error instead.
  ASSERT_TRUE(platform::WriteFile(path_, "{oops"));
  st = svc->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("parse chat.json: "));
  EXPECT_FALSE(svc->Status().Running);
  ASSERT_TRUE(platform::Remove(path_));
  EXPECT_THAT(svc->GetConfig().error().Message(), ::testing::StartsWith("read chat.json: "));
}

// Triggers and permissions are written padded and in capitals (" !Mod ", " MOD "), yet "!mod"
// matches, so both are trimmed and compared without case. The copies are: "!vip" with a 10 s
// cooldown, "!off" disabled, and "!" with an empty permission.
TEST_F(ChatService, CommandsAnswerByPermissionWithOneCooldownPerName) {
  Write([](FileConfig& c) {
    Command mod;
    mod.Trigger = " !Mod ";
    mod.Enabled = true;
    mod.Permission = " MOD ";
    mod.Text = "{user}: {1}-{2}|{args}|{3}";
    mod.Reply = true;
    mod.As = "bot";
    c.Commands.push_back(mod);
    Command vip = mod;
    vip.Trigger = "!vip";
    vip.Permission = "vip";
    vip.CooldownSec = 10;
    vip.Text = "vip";
    vip.Reply = false;
    c.Commands.push_back(vip);
    Command off = vip;
    off.Trigger = "!off";
    off.Enabled = false;
    c.Commands.push_back(off);
    Command bang = vip;
    bang.Trigger = "!";
    bang.Permission = "";
    c.Commands.push_back(bang);
  });
  auto svc = Make();
  ASSERT_TRUE(svc->Start());

  // The default viewers command matches in any case. Its cooldown is shared by all chatters: at +9
  // s Bob gets nothing, at +10 s the next call answers. Text without the '!' and disabled or
  // bare-'!' commands never answer.
  Chat("!ЗРИТЕЛИ");
  EXPECT_THAT(Texts(), ElementsAre("Сейчас на стриме 0 зрителей!"));
  now_ += 9;
  Chat("!зрители", [](chat::Incoming& m) { m.User = "Bob"; });
  EXPECT_EQ(SentCount(), 1u) << "the cooldown is shared by every chatter";
  now_ += 1;
  Chat("!зрители again");
  EXPECT_EQ(SentCount(), 2u);
  Chat("зрители");
  Chat("!off");
  Chat("!");
  EXPECT_EQ(SentCount(), 2u);

  Chat("!mod a b c");
  EXPECT_EQ(SentCount(), 2u) << "a viewer gets no answer from a moderators' command";
  // With "a  b c", {1}/{2}/{3} take the whitespace-split words a, b, c, while {args} keeps the raw
  // rest with its double space. The result is "Ann: a-b|a  b c|c". Reply true fills ReplyToID and
  // ReplyToUser.
  Chat("!mod a  b c", [](chat::Incoming& m) { m.IsMod = true; });
  ASSERT_EQ(SentCount(), 3u);
  auto r = Sent().back();
  EXPECT_EQ(r.Text, "Ann: a-b|a  b c|c");
  EXPECT_EQ(r.As, "bot");
  EXPECT_EQ(r.ReplyToID, "m" + std::to_string(msgID_));
  EXPECT_EQ(r.ReplyToUser, "Ann");
  // The broadcaster passes a moderators' command without the mod flag.
  Chat("!mod", [](chat::Incoming& m) { m.IsBroadcaster = true; });
  EXPECT_EQ(SentCount(), 4u);

  // A refused chatter does not start the cooldown.
  Chat("!vip");
  // The viewer's refused "!vip" left the 10 s cooldown unset, so the VIP's call at the same second
  // answers. That answer has Reply false, so ReplyToID stays empty.
  Chat("!vip", [](chat::Incoming& m) { m.IsVIP = true; });
  ASSERT_EQ(SentCount(), 5u);
  EXPECT_EQ(Sent().back().Text, "vip");
  EXPECT_TRUE(Sent().back().ReplyToID.empty());

  // Cooldowns survive a restart of the plugin.
  ASSERT_TRUE(svc->Stop());
  Chat("!vip", [](chat::Incoming& m) { m.IsVIP = true; });
  EXPECT_EQ(SentCount(), 5u) << "no automation runs while stopped";
  // now_ has not moved since the VIP's answer, so the 10 s cooldown still blocks after the
  // restart.
  ASSERT_TRUE(svc->Start());
  Chat("!vip", [](chat::Incoming& m) { m.IsVIP = true; });
  EXPECT_EQ(SentCount(), 5u);
}

// Two failures with the same error text produce one service:status broadcast. The 20 s step clears
// the command's cooldown between calls, and the plugin keeps running.
TEST_F(ChatService, SendFailuresBecomeTheLastErrorOncePerText) {
  auto svc = Make();
  ASSERT_TRUE(svc->Start());
  sendError_ = qelm::Error("chat is not running");
  size_t before = rec_->Count("service:status");
  Chat("!зрители");
  now_ += 20;
  Chat("!зрители");
  EXPECT_EQ(svc->Status().LastError, "chat is not running");
  EXPECT_EQ(rec_->Count("service:status"), before + 1);
  EXPECT_TRUE(svc->Status().Running);

  // The send limit stays on the card until the next failure: its words say
  // that nothing needs doing.
  sendError_ = qelm::Error(std::string(chat::irc::kRateLimited),
                           "chat send limit reached (20 messages per 30 s for botty): try again shortly");
  // A rate-limited failure does not show the raw error. LastError gets a fixed Russian notice
  // instead.
  now_ += 20;
  Chat("!зрители");
  EXPECT_EQ(svc->Status().LastError,
            "Лимит Twitch на сообщения бота: этот ответ пропущен. Бот снова отвечает сам, когда окно лимита пройдёт.");
}

// Logging goes to a temp dir, and the close function runs before the log file is read.
TEST_F(ChatService, RepliesOverTheSendLimitAreLoggedAndCounted) {
  qelm::testing::TempDir logs;
  auto close = applog::Setup(logs.Path(), "1.0.0");
  ASSERT_TRUE(close);
  auto svc = Make();
  ASSERT_TRUE(svc->Start());
  sendError_ = qelm::Error(std::string(chat::irc::kRateLimited),
                           "chat send limit reached (20 messages per 30 s for bot): try again shortly");
  size_t before = rec_->Count("service:status");
  // Each of the three rate-limited drops raises RateLimited and broadcasts a status, even though
  // LastError does not change. The status JSON carries the count as rateLimited.
  for (int i = 0; i < 3; ++i) {
    Chat("!зрители");
    now_ += 20;
  }
  EXPECT_EQ(svc->Status().RateLimited, 3);
  EXPECT_EQ(rec_->Count("service:status"), before + 3) << "the same text, yet each drop changes the count";
  EXPECT_EQ(json(ordered_json(svc->Status()))["rateLimited"], 3);
  // Any other failure is no drop for the limit.
  sendError_ = qelm::Error("chat is not running");
  Chat("!зрители");
  EXPECT_EQ(svc->Status().RateLimited, 3);
  (*close)();
  std::string log = platform::ReadFile(logs / "qelm.log").value_or("");
  size_t lines = 0;
  // The search restarts one byte past each match, so each log line is counted once.
  for (size_t at = 0; (at = log.find("chat reply not sent (rate-limited)", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 3u) << log;
}

// A second connection's trigger refuses every insert the way a full disk
// does, then is dropped: the bus's own connection notices both.
TEST_F(ChatService, AFailingStoreIsLoggedOnceShownAsTheErrorAndClearedOnRecovery) {
  // Storage is real here: the bus is rebuilt on an opened DB before Make, and a second SQLite
  // connection edits the schema behind its back.
  std::string logs = dir_ / "logs";
  auto close = applog::Setup(logs, "1.0.0");
  ASSERT_TRUE(close) << close.error().Message();
  std::string dbPath = dir_ / "qelm.db";
  auto db = storage::DB::Open(dbPath);
  ASSERT_TRUE(db) << db.error().Message();
  bus_ = NewBus(*db);
  auto svc = Make();
  ASSERT_TRUE(svc->Start());
  sqlite3* side = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &side), SQLITE_OK);
  // This returns an empty string on success, or SQLite's error text otherwise.
  auto exec = [&](const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(side, sql, nullptr, nullptr, &err);
    std::string text = err ? err : "";
    sqlite3_free(err);
    return rc == SQLITE_OK ? std::string() : text;
  };

  // The bus stores lines on a writer of its own: each flush is the moment
  // their outcome is known.
  Chat("saved");
  // The count is taken only after the "saved" row is flushed, so its outcome does not add to the
  // outage's statuses.
  bus_->FlushStore();
  size_t before = rec_->Count("service:status");
  ASSERT_EQ(exec("CREATE TRIGGER full_disk BEFORE INSERT ON chat_messages "
                 "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"),
            "");
  // Three inserts fail, but the status changes once, and the overlay still got all four lines (one
  // saved and three lost).
  for (int i = 0; i < 3; ++i) Chat("lost " + std::to_string(i));
  bus_->FlushStore();
  EXPECT_THAT(svc->Status().LastError, ::testing::HasSubstr("database or disk is full"));
  EXPECT_TRUE(svc->Status().Running);
  auto shown = rec_->Of("service:status");
  ASSERT_EQ(shown.size(), before + 1) << "one status for the whole outage";
  EXPECT_THAT(shown.back().payload["lastError"].get<std::string>(), ::testing::HasSubstr("disk is full"));
  EXPECT_EQ(rec_->Count("chat:message"), 4u) << "the overlay still shows what the disk refused";

  ASSERT_EQ(exec("DROP TRIGGER full_disk"), "");
  // Once the trigger is dropped, the next flush clears LastError with one more status. The log
  // records one failure line and one recovery line with lost=3. The table holds "saved", "saved
  // again" and "and again".
  Chat("saved again");
  Chat("and again");
  bus_->FlushStore();
  EXPECT_EQ(svc->Status().LastError, "");
  EXPECT_EQ(rec_->Count("service:status"), before + 2);
  EXPECT_EQ(rec_->Of("service:status").back().payload["lastError"], "");
  sqlite3_close(side);
  ASSERT_TRUE(svc->Stop());
  svc_.reset();
  (*close)();

  auto rows = (*db)->ListChatMessages(10).value();
  EXPECT_EQ(rows.size(), 3u);
  std::string log = platform::ReadFile(logs + "/qelm.log").value();
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("msg=\"store failed, rows are not saved\" rows=\"chat messages\""), 1u) << log;
  EXPECT_EQ(count("msg=\"store recovered, rows are saved again\" rows=\"chat messages\" lost=3"), 1u) << log;
}

// The first timer runs every 5 units (100 ms) and only on live streams. The copy with EverySec 0
// must never send.
TEST_F(ChatService, TimersSendAfterOnePeriodAndWaitForALiveStream) {
  Write([](FileConfig& c) {
    c.Timers[0].Enabled = true;
    c.Timers[0].EverySec = 5;  // 100 ms here
    c.Timers[0].OnlyLive = true;
    Timer never = c.Timers[0];
    never.EverySec = 0;
    never.Text = "never";
    c.Timers.push_back(never);
  });
  auto svc = Make();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(Eventually([&] { return SentCount() >= 1; }, 2s));
  // 95 ms leaves slack under the 100 ms period. The first send comes after one period, not at
  // start, and an unknown live state counts as live.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 95ms) << "no send at start";
  EXPECT_EQ(Sent()[0].Text, "Сейчас на стриме 0 зрителей!") << "sends while the live state is unknown";

  liveKnown_ = true;
  live_ = false;
  // The 150 ms wait lets a tick already in flight finish before the offline baseline is taken.
  // After that, 250 ms (two and a half periods) must bring no send.
  std::this_thread::sleep_for(150ms);
  size_t offline = SentCount();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(SentCount(), offline) << "an offline stream skips the ticks";
  live_ = true;
  ASSERT_TRUE(Eventually([&] { return SentCount() > offline; }, 2s));
  ASSERT_TRUE(svc->Stop());
  size_t stopped = SentCount();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(SentCount(), stopped);
  for (const auto& t : Texts()) EXPECT_NE(t, "never");
}

// Donations are on with a minimum of 100. "stream.online" is answered by the first stream event,
// and two identical donation entries each answer.
TEST_F(ChatService, StreamEventsAndDonationLines) {
  Write([](FileConfig& c) {
    c.Donations = {true, 100};
    c.StreamEvents[0].Enabled = true;
    c.StreamEvents[0].On = "stream.online";
    c.StreamEvents[0].Text = "Старт: {title}";
    StreamEvent don;
    don.On = "donation";
    don.Enabled = true;
    don.Text = "{user} {amount} {currency}: {message}";
    c.StreamEvents.push_back(don);
    c.StreamEvents.push_back(don);
  });
  auto feed = std::make_shared<FakeDonations>();
  auto svc = Make();
  svc->SetDonations(feed);
  ASSERT_TRUE(svc->Start());
  EXPECT_EQ(feed->Subscribers(), 1u);

  chat::OverlayEvent online;
  online.Kind = "stream.online";
  bus_->DispatchOverlayEvent(online);
  ASSERT_TRUE(Eventually([&] { return SentCount() == 1; }));
  // No title is given, so {title} renders empty. Stream-event lines go out as green announcements.
  EXPECT_EQ(Sent()[0].Text, "Старт: ");
  EXPECT_EQ(Sent()[0].Kind, "announcement");
  EXPECT_EQ(Sent()[0].AnnounceColor, "green");

  // The last number is the one checked against the minimum. At 99.99 the chat still gets both
  // lines (amount written with a comma and ₽), but no chat:event reaches the overlay.
  donations::Donation small{"test:1", "test", "Ann", "привет", 99.99, "RUB", 99.99};
  size_t lines = rec_->Count("chat:event");
  feed->Emit(small);
  ASSERT_TRUE(Eventually([&] { return SentCount() == 3; })) << "both donation entries answer";
  EXPECT_EQ(Sent()[1].Text, "Ann 99,99 ₽: привет");
  EXPECT_EQ(rec_->Count("chat:event"), lines) << "below minAmount: no overlay line";

  // 13500.75 passes the minimum and shows as amount 13500, with the fraction dropped. The original
  // 150.5 USD is shown as "150,50 $" with a no-break space, and the provider is kept.
  donations::Donation big{"test:2", "donatex", "Bob", "", 150.5, "USD", 13500.75};
  feed->Emit(big);
  ASSERT_TRUE(rec_->WaitCount("chat:event", lines + 1));
  json line = rec_->Of("chat:event").back().payload;
  EXPECT_EQ(line["kind"], "donation");
  EXPECT_EQ(line["user"], "Bob");
  EXPECT_EQ(line["system"], "донат 150,50\u00a0$");
  EXPECT_EQ(line["amount"], 13500);
  EXPECT_EQ(line["donationAmount"], 150.5);
  EXPECT_EQ(line["currency"], "USD");
  EXPECT_EQ(line["amountText"], "150,50\u00a0$");
  EXPECT_EQ(line["amountValue"], "150,50");
  EXPECT_EQ(line["currencySymbol"], "$");
  EXPECT_EQ(line["provider"], "donatex");
  ASSERT_TRUE(Eventually([&] { return SentCount() == 5; }));

  // A donation marked Missed produces neither a chat line nor an overlay line. The 50 ms sleep
  // gives any wrongly started send time to show up.
  donations::Donation missed = big;
  missed.ID = "x:3";
  missed.Missed = true;
  feed->Emit(missed);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(SentCount(), 5u);
  EXPECT_EQ(rec_->Count("chat:event"), lines + 1);

  ASSERT_TRUE(svc->Stop());
  EXPECT_EQ(feed->Subscribers(), 0u);
}

TEST_F(ChatService, SavesWriteAtomicallyAndReloadOverlaysOnlyForOverlayChanges) {
  auto svc = Make();
  ASSERT_TRUE(svc->Start());
  // The inode is compared before and after the save, so an in-place rewrite would fail the test.
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);

  auto cfg = svc->GetConfig();
  ASSERT_TRUE(cfg);
  // Renaming the default command while running replaces it at once, so the old trigger no longer
  // answers. A command-only change broadcasts no overlay:reload.
  cfg->Commands[0].Trigger = "!viewers";
  cfg->Commands[0].CooldownSec = 0;
  ASSERT_TRUE(svc->SaveConfig(*cfg));
  EXPECT_EQ(rec_->Count("overlay:reload"), 0u);
  Chat("!зрители");
  Chat("!viewers");
  EXPECT_EQ(SentCount(), 1u) << "a save while running reinstalls the commands";

  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "written to a new file and moved over the old one";
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  // The speech section is read back in its own key order.
  auto written = ParseFileConfig(platform::ReadFile(path_).value());
  ASSERT_TRUE(written);
  // The TTS section is run through TTSFromJSON and back before comparing, since the file stores it
  // in its own key order.
  written->TTS = ToJSON(TTSFromJSON(written->TTS).value());
  EXPECT_EQ(*written, *cfg);

  // Changing an overlay field sends exactly one overlay:reload, naming the chat overlay.
  cfg->Overlay.Fields["messagesLimit"] = "5";
  ASSERT_TRUE(svc->SaveConfig(*cfg));
  ASSERT_EQ(rec_->Count("overlay:reload"), 1u);
  EXPECT_EQ(rec_->Of("overlay:reload")[0].payload, (json{{"overlay", "chat"}}));

  ASSERT_TRUE(svc->Stop());
  cfg->Commands[0].Trigger = "!again";
  ASSERT_TRUE(svc->SaveConfig(*cfg));
  Chat("!again");
  EXPECT_EQ(SentCount(), 1u) << "a save while stopped installs nothing";
  ASSERT_TRUE(svc->Start());
  Chat("!again");
  EXPECT_EQ(SentCount(), 2u);

  // The config path given here is the config directory itself, so the write cannot replace it.
  auto blocked = Service::New(hub_, nullptr, dir_ / "config", "");
  EXPECT_FALSE(blocked->SaveConfig(*cfg)) << "a folder in the file's place fails the write";
}

// Built-in sizes: chat 400x720, viewers 360x48, tts 300x100. An unknown overlay name gets 0x0.
TEST_F(ChatService, SizesAndPublicSettingsFollowTheSelectedStyle) {
  auto svc = Make();
  EXPECT_EQ(svc->Manifest().Overlays.size(), 3u);
  EXPECT_EQ(svc->OverlaySize("chat"), (core::Size{400, 720}));
  EXPECT_EQ(svc->OverlaySize("viewers"), (core::Size{360, 48}));
  EXPECT_EQ(svc->OverlaySize("tts"), (core::Size{300, 100}));
  EXPECT_EQ(svc->OverlaySize("nope"), (core::Size{0, 0}));

  // A style package needs widget.js. Its manifest.json sets the size the service reports once that
  // style is selected.
  ASSERT_TRUE(platform::MkdirAll(dir_ / "overlays/chat/wide"));
  ASSERT_TRUE(platform::WriteFile(dir_ / "overlays/chat/wide/widget.js", "x"));
  ASSERT_TRUE(platform::WriteFile(dir_ / "overlays/chat/wide/manifest.json", R"({"width": 800, "height": 200})"));
  Write([](FileConfig& c) {
    c.Overlay.Style = "bubbles";
    c.Overlay.Fields = {{"fontSize", "30"}};
    c.Overlay.Behavior.HideBots = true;
    c.TTS = ordered_json{{"yandexKey", "secret"}};
  });
  // The bubbles style widens chat to 420. The public settings carry style, fields, behaviour and
  // size, and list three styles once "wide" is on disk. Nothing from the TTS section, such as the
  // key, appears in them.
  EXPECT_EQ(svc->OverlaySize("chat"), (core::Size{420, 720}));
  json pub = svc->OverlayPublic();
  EXPECT_EQ(pub["style"], "bubbles");
  EXPECT_EQ(pub["fields"], (json{{"fontSize", "30"}}));
  EXPECT_EQ(pub["behavior"]["hideBots"], true);
  EXPECT_EQ(pub["width"], 420);
  EXPECT_EQ(pub["styles"].size(), 3u);
  EXPECT_EQ(pub.dump().find("secret"), std::string::npos) << "no speech settings reach the overlay";

  Write([](FileConfig& c) { c.Overlay.Style = "wide"; });
  EXPECT_EQ(svc->OverlaySize("chat"), (core::Size{800, 200}));
  EXPECT_EQ(svc->OverlayPublic()["height"], 200);
  // An unknown style falls back to classic for both the size and the public style.
  Write([](FileConfig& c) { c.Overlay.Style = "gone"; });
  EXPECT_EQ(svc->OverlaySize("chat"), (core::Size{400, 720}));
  EXPECT_EQ(svc->OverlayPublic()["style"], "classic");

  // An unparsable file gives classic defaults: empty fields and hideBots false.
  ASSERT_TRUE(platform::WriteFile(path_, "{"));
  pub = svc->OverlayPublic();
  EXPECT_EQ(pub["style"], "classic");
  EXPECT_EQ(pub["fields"], json::object());
  EXPECT_EQ(pub["behavior"]["hideBots"], false);
  EXPECT_EQ(svc->OverlaySize("chat"), (core::Size{400, 720}));
}

// Importing a folder that holds widget.js takes its folder name as both ID and label, appends it
// to ListStyles and broadcasts one reload. Selecting it through SaveConfig broadcasts another.
TEST_F(ChatService, ImportSelectRemoveReturnsToClassic) {
  auto svc = Make();
  std::string src = dir_ / "neon";
  ASSERT_TRUE(platform::MkdirAll(src));
  ASSERT_TRUE(platform::WriteFile(src + "/widget.js", "x"));
  auto style = svc->ImportOverlay(src);
  ASSERT_TRUE(style) << style.error().Message();
  EXPECT_EQ(style->ID, "neon");
  EXPECT_EQ(style->Label, "neon");
  EXPECT_EQ(rec_->Count("overlay:reload"), 1u);
  EXPECT_EQ(svc->ListStyles().back().ID, "neon");

  auto cfg = svc->GetConfig();
  cfg->Overlay.Style = "neon";
  ASSERT_TRUE(svc->SaveConfig(*cfg));
  EXPECT_EQ(rec_->Count("overlay:reload"), 2u);

  // Removal IDs are trimmed and compared without case: "Classic" is refused as built-in, and "
  // NEON " removes neon. Removing the selected style writes classic back into chat.json. A second
  // removal of an absent package succeeds.
  EXPECT_EQ(svc->RemoveOverlay("Classic").error().Message(), "cannot remove the built-in classic overlay");
  EXPECT_EQ(svc->RemoveOverlay("-x").error().Message(), "invalid overlay id \"-x\"");
  ASSERT_TRUE(svc->RemoveOverlay(" NEON "));
  EXPECT_EQ(svc->ListStyles().size(), 2u);
  EXPECT_EQ(ParseFileConfig(platform::ReadFile(path_).value())->Overlay.Style, "classic");
  EXPECT_GE(rec_->Count("overlay:reload"), 3u);
  ASSERT_TRUE(svc->RemoveOverlay("neon")) << "a missing package is no error";
  // Without an overlay directory, removal fails before any ID is looked up.
  EXPECT_EQ(Service::New(hub_, nullptr, path_, "")->RemoveOverlay("x").error().Message(),
            "overlay directory is not configured");
}

}  // namespace
}  // namespace qelm::chatsvc
