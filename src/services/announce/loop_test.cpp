// The announcement loop over an injected clock, a stream state and an open
// stream record driven by the test, delivering to the local Telegram and
// web-hook peers.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "platform/platform.h"
#include "services/announce/peers_test_support.h"
#include "services/announce/service.h"
#include "testing/plugin_fakes.h"

namespace qelm::announce {
namespace {

using namespace std::chrono_literals;
using test::Peer;

// The fake Telegram peer is started with this token and it appears in every expected bot path, so
// the last failure test can search for its secret half in errors, the state file and events.
constexpr std::string_view kToken = "555:loop-secret";
// The schedule slot below is this same moment written in Moscow time, so "live now" and "the
// planned stream" line up in every test.
const Time kStart = ParseRFC3339("2026-12-20T17:00:00Z").value();  // 20:00 in Moscow

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each peer logs the requests it receives, and the tests read them back through To(), so
    // counts of posts come from the peers and not from the service.
    ASSERT_TRUE(tg_.Start("telegram_bot_api.js", {"--token", std::string(kToken)}));
    ASSERT_TRUE(wh_.Start("webhook_receiver.js"));
    // The web-hook peer also serves as the preview host (see Endpoints in Make), and "chan" is
    // configured as live there, which gives the photo address checked in the first test.
    ASSERT_TRUE(wh_.Control("config", {{"live", {"chan"}}}));
    cfg_ = DefaultConfig();
    // The web-hook target has no Name, yet logs show it as "Вебхук", so its display name comes
    // from its kind; the Telegram target's Name "Канал" is what its log entries carry.
    cfg_.Targets = {
        {.ID = "tg", .Kind = "telegram", .Name = "Канал", .Enabled = true, .ChatID = "-1001",
         .Token = std::string(kToken), .Button = true},
        {.ID = "wh", .Kind = "webhook", .Enabled = true, .URL = wh_.URL() + "/hook"},
    };
    cfg_.Schedule.TimeZone = "Europe/Moscow";
    // The slot's ID and local start form the key of the before-message mark, checked as
    // "s1@2026-12-20T20:00:00+03:00|before-60".
    cfg_.Schedule.Slots = {{.ID = "s1", .Enabled = true, .Title = "Вечерний стрим", .Date = "2026-12-20",
                            .Start = "20:00", .DurationMin = 120}};
    // Make reads the config from disk, so each test that changes cfg_ must call Write again before
    // building a service.
    Write();
  }
  void Write() { ASSERT_TRUE(writeFile(configPath(), ordered_json(cfg_))); }
  std::string configPath() { return (dir_ / "announce.json"); }
  std::string statePath() { return (dir_ / "announce-state.json"); }

  // A service as the program builds it, over the test's stream and clock.
  std::shared_ptr<Service> Make() {
    // The sender shares the test clock, so the preview's "?t=" stamp is the test time in seconds,
    // not the wall clock.
    auto sender = std::make_shared<Sender>(Endpoints{.Telegram = tg_.URL(), .Preview = wh_.URL()}, nullptr,
                                           net::HTTPClient(), [this] { return Now(); });
    TextSources src;
    // The padded " #Chan " comes out in posts as "chan", which shows the service trims it, drops
    // the '#' and lowers the case.
    src.Channel = [] { return std::string(" #Chan "); };
    // The sources lock mu_ because Live and At write the same fields under that mutex, and Start
    // runs a loop that calls these sources.
    src.Stream = [this] {
      std::lock_guard lock(mu_);
      return chat::StreamState{.Live = live_, .Title = "Игра дня"};
    };
    src.Current = [this] {
      std::lock_guard lock(mu_);
      // StartedAt is always kStart, so an end post's duration is measured from it.
      return TextSources::OpenStream{.ID = streamID_, .StartedAt = kStart, .OK = open_};
    };
    // The lambda holds the sender by shared_ptr, keeping it alive as long as the sources.
    src.PreviewURL = [sender](const Context& ctx, const std::string& login) { return sender->previewURL(ctx, login); };
    auto svc = Service::New(configPath(), statePath(), std::move(src));
    svc->SetClock([this] { return Now(); });
    svc->SetHub(events_);
    svc->SetBus(bus_);
    svc->SetSender(sender);
    // Failed deliveries are retried after this wait; 1ms keeps the retry tests fast.
    svc->SetRetryWait(1ms);
    return svc;
  }
  Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void At(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // Live and open move together here, and the id is what the state file records as the announced
  // stream.
  void Live(bool live, int64_t id = 1) {
    std::lock_guard lock(mu_);
    live_ = live;
    open_ = live;
    streamID_ = id;
  }
  // A missing state file reads as an empty object.
  json State() { return json::parse(platform::ReadFile(statePath()).value_or("{}")); }

  qelm::testing::TempDir dir_;
  Peer tg_, wh_;
  FileConfig cfg_;
  std::shared_ptr<qelm::testing::EventRecorder> events_ = std::make_shared<qelm::testing::EventRecorder>();
  std::shared_ptr<qelm::testing::FakePluginBus> bus_ = std::make_shared<qelm::testing::FakePluginBus>();
  std::mutex mu_;
  // The clock begins three hours before the stream, outside any before-message window, until a
  // test moves it.
  Time now_ = kStart - 3h;
  bool live_ = false, open_ = false;
  int64_t streamID_ = 0;
  Context ctx_ = Context::Background().WithTimeout(60s);
};

TEST_F(LoopTest, AStreamIsAnnouncedOnceAcrossRestartsAndEndsWithItsDuration) {
  // The message at index 0 is the before-stream one.
  cfg_.Messages[0].Enabled = false;  // no before-stream post in this walk
  Write();
  auto svc = Make();
  Live(true);
  At(kStart + 2min);
  svc->Tick(ctx_);

  // Telegram: one photo (the live preview) with caption and button.
  auto photos = tg_.To("/bot");
  ASSERT_EQ(photos.size(), 1u) << tg_.Output();
  EXPECT_EQ(photos[0]["path"], "/bot" + std::string(kToken) + "/sendPhoto");
  EXPECT_EQ(photos[0]["json"]["photo"], wh_.URL() + "/live_user_chan-1280x720.jpg?t=" +
                                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                               (kStart + 2min).time_since_epoch())
                                                               .count()));
  // The game line is empty because the stream source gives only a title.
  EXPECT_EQ(photos[0]["json"]["caption"], "🔴 chan в эфире!\nИгра дня\nИграем: \nhttps://twitch.tv/chan");
  EXPECT_EQ(photos[0]["json"]["reply_markup"]["inline_keyboard"][0][0]["url"], "https://twitch.tv/chan");
  // The web hook: the Post as JSON.
  auto hooks = wh_.To("/hook");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["json"]["event"], "start");
  EXPECT_EQ(hooks[0]["json"]["channel"], "chan");
  EXPECT_EQ(hooks[0]["json"]["link"], "https://twitch.tv/chan");
  auto logs = events_->Of("announce:log");
  ASSERT_EQ(logs.size(), 2u);
  // "at" is the tick time (17:02Z, two minutes in), not the stream's start.
  EXPECT_EQ(logs[0], (json{{"at", "2026-12-20T17:02:00Z"}, {"message", "Начало стрима"}, {"target", "Канал"}, {"ok", true}}));
  EXPECT_EQ(logs[1]["target"], "Вебхук");
  json state = State();
  EXPECT_EQ(state["stream"]["id"], 1);
  EXPECT_EQ(state["stream"]["startedAt"], "2026-12-20T17:00:00Z");
  ASSERT_EQ(state["log"].size(), 2u);
  // The state file lists the log newest first, while the recorded events come oldest first.
  EXPECT_EQ(state["log"][0]["target"], "Вебхук");  // newest first

  // The program restarts while the stream is still live: nothing again.
  svc = Make();
  At(kStart + 10min);
  svc->Tick(ctx_);
  EXPECT_EQ(tg_.To("/bot").size(), 1u);
  EXPECT_EQ(wh_.To("/hook").size(), 1u);

  // Offline: four minutes are not the end, five are.
  Live(false);
  // Offline is first seen at 90 minutes. The tick at 94 is four minutes on and ends nothing; the
  // tick at 95 is five minutes on and ends the stream. The duration is counted to 90 (1 hour 30
  // minutes), not to 95.
  At(kStart + 90min);
  svc->Tick(ctx_);
  At(kStart + 94min);
  svc->Tick(ctx_);
  EXPECT_EQ(wh_.To("/hook").size(), 1u);
  At(kStart + 95min);
  svc->Tick(ctx_);
  auto ends = wh_.To("/hook");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1]["json"]["event"], "end");
  EXPECT_EQ(ends[1]["json"]["text"], "Стрим закончился, спасибо всем, кто был! Длился 1 час 30 минут.");
  auto tgEnd = tg_.To("/bot").back();
  EXPECT_EQ(tgEnd["path"], "/bot" + std::string(kToken) + "/sendMessage");
  // The end post goes as sendMessage, a text with no photo.
  EXPECT_FALSE(tgEnd["json"].contains("reply_markup"));  // an end post has no button
  EXPECT_TRUE(State()["stream"]["ended"].get<bool>());
}

TEST_F(LoopTest, ARestartWhileOfflineClosesTheStreamQuietly) {
  cfg_.Messages[0].Enabled = false;
  Write();
  Live(true, 7);
  At(kStart + 1min);
  Make()->Tick(ctx_);
  const size_t sent = wh_.To("/hook").size();
  ASSERT_EQ(sent, 1u);
  // Stream 7 was announced by the first service. The second service starts while it is offline,
  // and five minutes of offline ticks (60, then 70) mark it ended with no end post.
  Live(false, 7);
  auto again = Make();
  At(kStart + 60min);
  again->Tick(ctx_);
  At(kStart + 70min);
  again->Tick(ctx_);
  EXPECT_EQ(wh_.To("/hook").size(), sent);
  EXPECT_TRUE(State()["stream"]["ended"].get<bool>());
}

TEST_F(LoopTest, ABeforeStreamMessageGoesOutOnceAndNeverLate) {
  for (auto& m : cfg_.Messages) m.Enabled = m.Kind == "before";
  // With the Telegram target removed, the web hook is the only target.
  cfg_.Targets.erase(cfg_.Targets.begin());  // the web hook alone
  Write();
  struct Case {
    std::string name;
    std::vector<std::chrono::minutes> passes;  // before the stream
    size_t posts;
  };
  // Ticks 61, 60 and 59 minutes before the stream give one post. Starting 50 minutes before still
  // posts. Starting 30 minutes before is too late and posts nothing, but it still marks the
  // message as handled.
  const Case cases[] = {
      {"running", {61min, 60min, 59min}, 1},
      {"started 50 minutes before", {50min, 49min}, 1},
      {"started 30 minutes before", {30min, 29min}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh state file; the peer keeps every earlier request, so only the
    // difference from `before` is counted.
    std::filesystem::remove(statePath());
    const size_t before = wh_.To("/hook").size();
    auto svc = Make();
    for (auto lead : c.passes) {
      At(kStart - lead);
      svc->Tick(ctx_);
    }
    auto hooks = wh_.To("/hook");
    ASSERT_EQ(hooks.size() - before, c.posts);
    if (c.posts > 0) {
      EXPECT_EQ(hooks.back()["json"]["title"], "Вечерний стрим");
    }
    // Posted or not, the stream's message is marked.
    EXPECT_TRUE(State()["before"].contains("s1@2026-12-20T20:00:00+03:00|before-60")) << State().dump();
  }
}

TEST_F(LoopTest, FailuresAreRetriedOnceAndKeepTheTokenOutOfSight) {
  auto svc = Make();
  // Fails, then succeeds: one entry, ok.
  ASSERT_TRUE(wh_.Fail(500));
  auto sent = svc->SendNow(ctx_, "reminder-1");
  ASSERT_TRUE(sent) << sent.error().Message();
  auto log = svc->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].OK);
  EXPECT_EQ(log[0].Target, "Вебхук");

  // Fails twice: one entry with the second error, and SendNow names it.
  ASSERT_TRUE(wh_.Fail(500, "", 1));
  ASSERT_TRUE(wh_.Fail(503, "", 1));
  auto st = svc->SendNow(ctx_, "reminder-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Вебхук: вебхук ответил 503");
  EXPECT_FALSE(svc->Log()[0].OK);
  EXPECT_EQ(svc->Log()[0].Error, "вебхук ответил 503");

  // Telegram unreachable: its token is nowhere the streamer or a file sees.
  cfg_.Targets[0].Token = "555:loop-secret";
  Write();
  // The service has empty text sources, and its sender points at a free port with no listener, so
  // the Telegram call cannot connect.
  auto offline = Service::New(configPath(), statePath(), {});
  offline->SetSender(std::make_shared<Sender>(
      Endpoints{.Telegram = "http://127.0.0.1:" + std::to_string(qelm::testing::FreePort())}));
  offline->SetHub(events_);
  offline->SetRetryWait(1ms);
  auto down = offline->Test(ctx_, "tg");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("нет связи с сервисом: ")) << down.error().Message();
  const std::string secret = "loop-secret";
  EXPECT_EQ(down.error().Message().find(secret), std::string::npos);
  // The state file must exist here, so a failed Test is written to it.
  EXPECT_EQ(platform::ReadFile(statePath()).value().find(secret), std::string::npos);
  EXPECT_EQ(events_->Of("announce:log").back().dump().find(secret), std::string::npos);
  EXPECT_EQ(offline->Log()[0].Error, down.error().Message());
}

TEST_F(LoopTest, TestAndSendNowFollowTheTargetsSwitches) {
  for (auto& t : cfg_.Targets) t.Enabled = false;
  Write();
  auto svc = Make();
  // A test reaches a switched-off target.
  ASSERT_TRUE(svc->Test(ctx_, "wh"));
  auto hooks = wh_.To("/hook");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["json"]["event"], "test");
  EXPECT_EQ(hooks[0]["json"]["text"], kTestText);
  EXPECT_EQ(hooks[0]["json"]["link"], "https://twitch.tv/chan");
  EXPECT_EQ(svc->Log()[0].Message, "Проверка");
  EXPECT_EQ(svc->Test(ctx_, "nobody").error().Message(), "получатель не найден");
  // A message whose targets are all off goes nowhere.
  auto none = svc->SendNow(ctx_, "start");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "нет включённых получателей для этого сообщения");
  EXPECT_EQ(wh_.To("/hook").size(), 1u);
  EXPECT_EQ(svc->SendNow(ctx_, "nothing").error().Message(), "сообщение не найдено");
  // A switched-off message with a target on still goes when asked.
  cfg_.Targets[1].Enabled = true;
  // A switched-off message is still sent by SendNow once a target is on.
  cfg_.Messages[1].Enabled = false;
  Write();
  auto again = Make();
  ASSERT_TRUE(again->SendNow(ctx_, "start"));
  EXPECT_EQ(wh_.To("/hook").size(), 2u);
  // A file: address is refused without touching the file system.
  const std::string victim = (dir_ / "stolen");
  cfg_.Targets[1].URL = "file://" + victim;
  Write();
  auto local = Make()->Test(ctx_, "wh");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Message(), "адрес должен начинаться с http:// или https://");
  EXPECT_FALSE(std::filesystem::exists(victim));
}

TEST_F(LoopTest, StartHoldsTheBusAndRefusesASecondStart) {
  auto svc = Make();
  ASSERT_TRUE(svc->Start());
  // Start takes one user of the bus, and Stop gives it back.
  EXPECT_EQ(bus_->users, 1);
  auto twice = svc->Start();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "announce is already running");
  EXPECT_TRUE(svc->Status().Running);
  ASSERT_TRUE(svc->Stop());
  EXPECT_EQ(bus_->users, 0);
  EXPECT_FALSE(svc->Status().Running);
  // Wait returns once the loop has ended, before the service is started a second time.
  svc->Wait();  // the loop has ended
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(svc->Stop());
  auto statuses = events_->Of("service:status");
  ASSERT_GE(statuses.size(), 4u);
  // The service reports its status under the name "schedule".
  EXPECT_EQ(statuses.back(), (json{{"name", "schedule"}, {"running", false}, {"lastError", ""}}));

  // When the bus fails to start, Start fails too, and the bus error becomes LastError.
  bus_->startError = "no channel";
  auto refused = svc->Start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(svc->Status().LastError, "no channel");
  EXPECT_FALSE(svc->Status().Running);
}

TEST_F(LoopTest, TheLogKeepsTheFortyNewest) {
  auto svc = Make();
  // Forty-one entries at minutes 0 to 40. The oldest (minute 0) is dropped, so minute 40 is first
  // and minute 1 is last.
  for (int i = 0; i < 41; ++i) {
    At(kStart + std::chrono::minutes(i));
    ASSERT_TRUE(svc->Test(ctx_, "wh"));
  }
  auto log = svc->Log();
  ASSERT_EQ(log.size(), 40u);
  EXPECT_EQ(log.front().At, kStart + 40min);
  EXPECT_EQ(log.back().At, kStart + 1min);
  // A damaged state file reads as a first run and is written whole again.
  ASSERT_TRUE(platform::WriteFile(statePath(), "{\"log\": 5, \"stream\": [}"));
  auto fresh = Make();
  EXPECT_TRUE(fresh->Log().empty());
}

}  // namespace
}  // namespace qelm::announce
