// The weekly schedule post over an injected clock, a stand-in for the
// browser and a stand-in drawer, delivered to the local web-hook and
// Telegram peers; and the backgrounds the drawer paints.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/base64.h"
#include "platform/platform.h"
#include "schedule/page.h"
#include "services/announce/peers_test_support.h"
#include "services/announce/service.h"
#include "testing/plugin_fakes.h"

namespace qelm::announce {
namespace {

using namespace std::chrono_literals;
using test::FakeDrawer;
using test::Peer;

constexpr std::string_view kToken = "555:week-secret";
constexpr std::string_view kPicture = "\x89PNG week picture";
// Monday 21 December 2026, 12:00 in Moscow.
const Time kMoment = ParseRFC3339("2026-12-21T09:00:00Z").value();

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tg_.Start("telegram_bot_api.js", {"--token", std::string(kToken)}));
    ASSERT_TRUE(wh_.Start("webhook_receiver.js"));
    cfg_ = DefaultConfig();
    cfg_.Targets = {
        {.ID = "tg", .Kind = "telegram", .Name = "Канал", .Enabled = true, .ChatID = "-1001",
         .Token = std::string(kToken)},
        {.ID = "wh", .Kind = "webhook", .Enabled = true, .URL = wh_.URL() + "/hook"},
    };
    cfg_.Schedule.TimeZone = "Europe/Moscow";
    cfg_.Schedule.Slots = {{.ID = "eve", .Enabled = true, .Title = "Вечерний стрим", .Game = "Minecraft",
                            .Weekdays = {1, 5}, .Start = "20:00", .DurationMin = 120}};
    cfg_.Publish.Enabled = true;
    cfg_.Publish.Weekday = 1;
    cfg_.Publish.Time = "12:00";
    Write();
  }
  void Write() { ASSERT_TRUE(writeFile(dir_ / "announce.json", ordered_json(cfg_))); }
  std::string Assets() { return dir_ / "schedule"; }
  // The photo design over the streamer's own background, with the weekly
  // post asking the drawer for a fresh one.
  void FreshBackground(const std::string& prompt) {
    cfg_.Image.Design = "photo";
    cfg_.Image.DadePrompt = prompt;
    cfg_.Image.Background = "background-1.png";
    cfg_.Publish.DadeFresh = true;
    Write();
    ASSERT_TRUE(platform::MkdirAll(Assets()));
    ASSERT_TRUE(platform::WriteFile(Assets() + "/background-1.png", "own background"));
  }

  // A service as the program builds it, over the test's clock, browser
  // and drawer; a new one is a restart of the program.
  std::shared_ptr<Service> Make() {
    auto sender = std::make_shared<Sender>(Endpoints{.Telegram = tg_.URL()}, nullptr, net::HTTPClient(),
                                           [this] { return Now(); });
    TextSources src;
    src.Channel = [] { return std::string("#Chan"); };
    src.Current = [] { return TextSources::OpenStream{}; };
    auto svc = Service::New(dir_ / "announce.json", dir_ / "announce-state.json", std::move(src));
    svc->SetClock([this] { return Now(); });
    svc->SetHub(events_);
    svc->SetSender(sender);
    svc->SetRetryWait(1ms);
    svc->SetAssetsDir(Assets());
    svc->SetDrawer(drawer_);
    svc->SetScreenshot([this](const Context&, std::string_view page, int width, int height) -> Result<std::string> {
      std::lock_guard lock(mu_);
      pages_.emplace_back(page);
      sizes_.emplace_back(width, height);
      if (browserDown_) return Fail("браузер не запустился");
      return std::string(kPicture);
    });
    return svc;
  }
  Time Now() { return now_.load(); }
  void At(Time t) { now_.store(t); }
  // Passes every 20 s from from up to and including to.
  void Passes(Service& svc, Time from, Time to) {
    for (Time t = from; t <= to; t += kTickEvery) {
      At(t);
      svc.Tick(ctx_);
    }
  }
  size_t Shots() {
    std::lock_guard lock(mu_);
    return pages_.size();
  }
  std::string LastPage() {
    std::lock_guard lock(mu_);
    return pages_.empty() ? std::string() : pages_.back();
  }
  json State() { return json::parse(platform::ReadFile(dir_ / "announce-state.json").value_or("{}")); }
  // The delivery log entries of the weekly post, oldest first.
  std::vector<LogEntry> WeekLog(Service& svc) {
    std::vector<LogEntry> out;
    for (const auto& e : svc.Log())
      if (e.Message == "Расписание на неделю") out.insert(out.begin(), e);
    return out;
  }

  qelm::testing::TempDir dir_;
  Peer tg_, wh_;
  FileConfig cfg_;
  std::shared_ptr<qelm::testing::EventRecorder> events_ = std::make_shared<qelm::testing::EventRecorder>();
  std::shared_ptr<FakeDrawer> drawer_ = std::make_shared<FakeDrawer>();
  std::mutex mu_;
  std::atomic<Time> now_{kMoment - 1h};
  bool browserDown_ = false;
  std::vector<std::string> pages_;
  std::vector<std::pair<int, int>> sizes_;
  Context ctx_ = Context::Background().WithTimeout(60s);
};

TEST_F(PublishTest, TheWeeklyPostGoesOutOnceAtTheFirstPassAtOrAfterItsMoment) {
  cfg_.Publish.Text = "Неделя {week} ({tz})\n{schedule}\n{channel} {link} {другое}";
  Write();
  auto svc = Make();
  Passes(*svc, kMoment - 1min, kMoment - 20s);
  EXPECT_TRUE(wh_.To("/hook").empty());
  EXPECT_EQ(Shots(), 0u);

  Passes(*svc, kMoment, kMoment + 30min);
  auto hooks = wh_.To("/hook");
  ASSERT_EQ(hooks.size(), 1u) << wh_.Output();
  const json& body = hooks[0]["json"];
  EXPECT_EQ(body["event"], "schedule");
  EXPECT_EQ(body["image"], Base64Encode(kPicture));
  EXPECT_EQ(body["channel"], "chan");
  EXPECT_EQ(body["link"], "https://twitch.tv/chan");
  EXPECT_EQ(body["text"],
            "Неделя 21 декабря – 27 декабря (МСК)\n"
            "Пн 21 декабря, 20:00 — Вечерний стрим (Minecraft)\n"
            "Пт 25 декабря, 20:00 — Вечерний стрим (Minecraft)\n"
            "chan https://twitch.tv/chan {другое}");
  EXPECT_FALSE(body.contains("preview"));
  // Telegram gets the picture as a file of its own name.
  auto photos = tg_.To("/bot");
  ASSERT_EQ(photos.size(), 1u) << tg_.Output();
  EXPECT_EQ(photos[0]["files"]["photo"]["filename"], "schedule.png");
  EXPECT_EQ(photos[0]["files"]["photo"]["base64"], Base64Encode(kPicture));
  ASSERT_EQ(sizes_.size(), 1u);
  EXPECT_EQ(sizes_[0], std::pair(1080, 1350));

  auto log = WeekLog(*svc);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Target, "Канал");
  EXPECT_EQ(log[1].Target, "Вебхук");
  EXPECT_TRUE(log[0].OK && log[1].OK);
  EXPECT_EQ(State()["published"], "2026-12-21T09:00:00Z");

  // A restart later in the window posts nothing again.
  svc = Make();
  Passes(*svc, kMoment + 40min, kMoment + 41min);
  EXPECT_EQ(wh_.To("/hook").size(), 1u);
}

// Only the moment of the week holding now, and only 6 hours late.
TEST_F(PublishTest, TheProgramStartedLateCatchesUpWithinSixHoursOfThisWeeksMoment) {
  struct Case {
    const char* name;
    int64_t weekday;
    const char* time;
    Time start;
    bool posts;
  };
  const Case cases[] = {
      {"six hours late", 1, "12:00", kMoment + 6h, true},
      {"one minute more", 1, "12:00", kMoment + 6h + 1min, false},
      {"just before", 1, "12:00", kMoment - 1s, false},
      {"Sunday night, started on Monday", 7, "22:00", kMoment - 11h, false},
      {"Sunday night, on time", 7, "22:00", kMoment + 6 * 24h + 10h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::Remove(dir_ / "announce-state.json"));
    cfg_.Publish.Weekday = c.weekday;
    cfg_.Publish.Time = c.time;
    Write();
    const size_t before = wh_.To("/hook").size();
    auto svc = Make();
    At(c.start);
    svc->Tick(ctx_);
    EXPECT_EQ(wh_.To("/hook").size() - before, c.posts ? 1u : 0u);
  }
}

TEST_F(PublishTest, ANextWeekPostShowsTheFollowingWeekWithItsOwnZoneLabel) {
  // Berlin moves its clocks on Sunday 29 March: this Friday is UTC+1, the
  // next week UTC+2.
  cfg_.Schedule.TimeZone = "Europe/Berlin";
  cfg_.Publish.Week = "next";
  cfg_.Publish.Text = "{week} {tz}\n{schedule}";
  Write();
  At(ParseRFC3339("2026-03-27T10:00:00Z").value());
  auto svc = Make();
  ASSERT_TRUE(svc->PublishWeek(ctx_));
  auto hooks = wh_.To("/hook");
  ASSERT_EQ(hooks.size(), 1u) << wh_.Output();
  EXPECT_EQ(hooks[0]["json"]["text"],
            "30 марта – 5 апреля UTC+2\n"
            "Пн 30 марта, 20:00 — Вечерний стрим (Minecraft)\n"
            "Пт 3 апреля, 20:00 — Вечерний стрим (Minecraft)");
  EXPECT_NE(LastPage().find("30 марта"), std::string::npos);
  EXPECT_EQ(LastPage().find("23 марта"), std::string::npos);

  // A week without streams still goes out, its list empty.
  cfg_.Schedule.Slots.clear();
  Write();
  svc = Make();
  ASSERT_TRUE(svc->PublishWeek(ctx_));
  ASSERT_EQ(wh_.To("/hook").size(), 2u);
  EXPECT_EQ(wh_.To("/hook")[1]["json"]["text"], "30 марта – 5 апреля UTC+2");
  EXPECT_EQ(wh_.To("/hook")[1]["json"]["image"], Base64Encode(kPicture));
}

TEST_F(PublishTest, PublishingNowPostsEachTimeAndAfterTheMomentStopsTheAutomaticPost) {
  auto svc = Make();
  // Before the moment: the automatic post still follows.
  At(kMoment - 1h);
  ASSERT_TRUE(svc->PublishWeek(ctx_));
  ASSERT_TRUE(svc->PublishWeek(ctx_));
  EXPECT_EQ(wh_.To("/hook").size(), 2u);
  Passes(*svc, kMoment, kMoment + 1min);
  EXPECT_EQ(wh_.To("/hook").size(), 3u);

  // Next week, by hand after the moment: the loop leaves it there.
  At(kMoment + 7 * 24h + 1h);
  ASSERT_TRUE(svc->PublishWeek(ctx_));
  Passes(*svc, kMoment + 7 * 24h + 1h + 20s, kMoment + 7 * 24h + 2h);
  EXPECT_EQ(wh_.To("/hook").size(), 4u);
}

TEST_F(PublishTest, FailedDeliveriesAreReportedAndNotRepeatedThisWeek) {
  ASSERT_TRUE(wh_.Fail(500, "down", 10));
  auto svc = Make();
  At(kMoment - 1h);
  auto st = svc->PublishWeek(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Вебхук: вебхук ответил 500");
  EXPECT_EQ(tg_.To("/bot").size(), 1u);

  // The automatic post of this moment fails the same way, once.
  Passes(*svc, kMoment, kMoment + 1h);
  EXPECT_EQ(tg_.To("/bot").size(), 2u);
  auto log = WeekLog(*svc);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_FALSE(log[3].OK);
  EXPECT_EQ(log[3].Target, "Вебхук");
}

// The error of a post that cannot be made is the loop's log entry, and a
// pass tries again only after a wait, not at each of its 20 s passes.
TEST_F(PublishTest, NoEnabledTargetIsAnErrorLoggedOncePerRetry) {
  for (auto& t : cfg_.Targets) t.Enabled = false;
  cfg_.Targets[1].Enabled = true;
  cfg_.Publish.Targets = {"tg"};
  Write();
  auto svc = Make();
  At(kMoment - 1h);
  auto st = svc->PublishWeek(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "нет включённых получателей для выкладки");

  Passes(*svc, kMoment, kMoment + 25min);
  auto log = WeekLog(*svc);
  ASSERT_EQ(log.size(), 3u);  // 12:00, 12:10, 12:20
  for (const auto& e : log) {
    EXPECT_EQ(e.Target, "—");
    EXPECT_EQ(e.Error, "нет включённых получателей для выкладки");
  }
  EXPECT_EQ(log[1].At, kMoment + 10min);
  EXPECT_TRUE(wh_.To("/hook").empty());
  EXPECT_EQ(Shots(), 0u);
}

// With the browser down for a while: one fresh background for the
// moment, one log entry per spaced try, and the picture reused once the
// browser is back, even after a restart.
TEST_F(PublishTest, AFailingBrowserDrawsOneFreshBackgroundAndRetriesEveryTenMinutes) {
  FreshBackground("  осенний лес  ");
  browserDown_ = true;
  auto svc = Make();
  Passes(*svc, kMoment, kMoment + 35min);

  ASSERT_EQ(drawer_->asked.size(), 1u);
  EXPECT_EQ(drawer_->asked[0].first, "осенний лес. Без текста и букв: это фон, текст наложим сами.");
  EXPECT_EQ(drawer_->asked[0].second, "9:16");
  EXPECT_EQ(platform::ReadFile(Assets() + "/dade-background.png").value_or(""), "drawn #1");
  auto log = WeekLog(*svc);
  ASSERT_EQ(log.size(), 4u);  // 12:00, 12:10, 12:20, 12:30
  EXPECT_EQ(log[0].Error, "браузер не запустился");
  EXPECT_EQ(log[3].At, kMoment + 30min);
  EXPECT_EQ(Shots(), 4u);
  EXPECT_NE(LastPage().find(Base64Encode("drawn #1")), std::string::npos);
  EXPECT_EQ(State()["published"], "0001-01-01T00:00:00Z");
  // The stored settings keep their own background.
  EXPECT_EQ(svc->config()->Image.Background, "background-1.png");

  browserDown_ = false;
  svc = Make();
  Passes(*svc, kMoment + 36min, kMoment + 37min);
  EXPECT_EQ(drawer_->asked.size(), 1u);
  ASSERT_EQ(wh_.To("/hook").size(), 1u);
  EXPECT_NE(LastPage().find(Base64Encode("drawn #1")), std::string::npos);

  // Posting by hand draws anew.
  ASSERT_TRUE(svc->PublishWeek(ctx_));
  EXPECT_EQ(drawer_->asked.size(), 2u);
  EXPECT_NE(LastPage().find(Base64Encode("drawn #2")), std::string::npos);
}

TEST_F(PublishTest, AFailedDrawingLeavesTheConfiguredBackgroundAndAsksOncePerMoment) {
  FreshBackground("море");
  drawer_->error = "«Duva»: дневной лимит исчерпан";
  browserDown_ = true;
  auto svc = Make();
  Passes(*svc, kMoment, kMoment + 15min);
  EXPECT_EQ(drawer_->asked.size(), 1u);
  EXPECT_EQ(WeekLog(*svc).size(), 2u);
  EXPECT_EQ(WeekLog(*svc)[0].Error, "браузер не запустился");
  EXPECT_NE(LastPage().find(Base64Encode("own background")), std::string::npos);

  browserDown_ = false;
  Passes(*svc, kMoment + 20min, kMoment + 20min);
  ASSERT_EQ(wh_.To("/hook").size(), 1u);
  EXPECT_NE(LastPage().find(Base64Encode("own background")), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Assets() + "/dade-background.png"));

  // Other designs never ask for a fresh one.
  cfg_.Image.Design = "night";
  Write();
  svc = Make();
  drawer_->error.clear();
  ASSERT_TRUE(svc->PublishWeek(ctx_));
  EXPECT_EQ(drawer_->asked.size(), 1u);
}

TEST_F(PublishTest, ADrawnBackgroundTakesThePicturesAspect) {
  auto svc = Make();
  cfg_.Image.DadePrompt = "горы";
  const std::tuple<int64_t, int64_t, const char*> sizes[] = {
      {1080, 1350, "9:16"}, {1920, 1080, "16:9"}, {1080, 1080, "1:1"}};
  for (const auto& [w, h, aspect] : sizes) {
    cfg_.Image.Width = w;
    cfg_.Image.Height = h;
    ASSERT_TRUE(svc->drawBackground(ctx_, "x.png", cfg_));
    EXPECT_EQ(drawer_->asked.back().second, aspect) << w << "×" << h;
  }
  EXPECT_EQ(platform::FileMode(Assets() + "/x.png").value_or(0) & 0777, 0644u);
  EXPECT_EQ(platform::FileMode(Assets()).value_or(0) & 0777, 0755u);

  cfg_.Image.DadePrompt = " \n";
  auto blank = svc->drawBackground(ctx_, "x.png", cfg_);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "напишите, что нарисовать для фона");
  // Without an assets folder nothing is drawn (or paid for) to be lost.
  cfg_.Image.DadePrompt = "горы";
  svc->SetAssetsDir("");
  auto nowhere = svc->drawBackground(ctx_, "x.png", cfg_);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().Message(), "нет папки для картинок расписания");
  svc->SetDrawer(nullptr);
  auto none = svc->drawBackground(ctx_, "x.png", cfg_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "«Duva» недоступна");
  EXPECT_EQ(drawer_->asked.size(), 3u);
}

TEST_F(PublishTest, GeneratingABackgroundKeepsTheNewTheSelectedAndTheWeeklyOne) {
  cfg_.Image.DadePrompt = "город ночью";
  cfg_.Image.Background = "dade-200.png";
  Write();
  ASSERT_TRUE(platform::MkdirAll(Assets()));
  for (const char* f : {"dade-100.png", "dade-200.png", "dade-background.png", "background-1.png", "dade-300.jpg"})
    ASSERT_TRUE(platform::WriteFile(Assets() + "/" + f, f));
  auto svc = Make();

  drawer_->error = "нет связи с сервисом";
  auto failed = svc->GenerateBackground(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "нет связи с сервисом");
  EXPECT_TRUE(std::filesystem::exists(Assets() + "/dade-100.png"));

  drawer_->error.clear();
  At(kMoment);
  auto name = svc->GenerateBackground(ctx_);
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "dade-1797843600000.png");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(Assets())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"background-1.png", "dade-1797843600000.png", "dade-200.png",
                                            "dade-300.jpg", "dade-background.png"}));
  EXPECT_EQ(platform::ReadFile(Assets() + "/" + *name).value_or(""), "drawn #2");
  // The settings are the screen's to change.
  EXPECT_EQ(svc->config()->Image.Background, "dade-200.png");
}

}  // namespace
}  // namespace qelm::announce
