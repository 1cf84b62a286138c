// Twitch events as alerts: which events raise which alert, the gift
// ledger, cheer messages, holding the bus, and the samples.
#include "services/donate/events.h"

#include <gtest/gtest.h>

#include <mutex>

#include "services/donate/service.h"
#include "testing/support.h"

namespace qelm::donate {
namespace {

// Counts every registration, start and stop. Dropping the returned subscription clears the handler
// under mu.
class FakeBus : public ChatBus {
 public:
  core::Subscription OnEvent(std::function<void(const chat::OverlayEvent&)> fn) override {
    std::lock_guard lock(mu);
    handler = std::move(fn);
    ++registered;
    return core::Subscription(1, [this] {
      std::lock_guard l(mu);
      handler = nullptr;
      ++unregistered;
    });
  }
  Status Start() override {
    // A start counts even when it fails.
    ++starts;
    if (!failWith.empty()) return Fail(failWith);
    return {};
  }
  Status Stop() override {
    ++stops;
    return {};
  }
  // The handler is copied under the lock and called outside it.
  void Deliver(const chat::OverlayEvent& ev) {
    std::function<void(const chat::OverlayEvent&)> fn;
    {
      std::lock_guard lock(mu);
      fn = handler;
    }
    if (fn) fn(ev);
  }
  std::mutex mu;
  std::function<void(const chat::OverlayEvent&)> handler;
  int registered = 0, unregistered = 0, starts = 0, stops = 0;
  std::string failWith;
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The broadcast callback keeps only "donate:alert" payloads, and all of the service's files
    // live under the temp folder.
    svc_ = Service::New(
        [this](std::string_view e, const json& p) {
          std::lock_guard lock(mu_);
          if (e == "donate:alert") alerts_.push_back(p);
        },
        dir_ / "config/donate.json", dir_ / "media", dir_ / "goal");
    svc_->SetChatBus(bus_);
  }
  void TearDown() override { svc_->Close(); }
  // Clears every kind before enabling the listed ones, then saves. The tests expect a save to
  // resync the bus.
  void enable(std::initializer_list<std::string> kinds, std::function<void(FileConfig&)> more = {}) {
    FileConfig c = *svc_->GetConfig();
    for (auto& k : c.Events.Kinds) k.Enabled = false;
    for (const auto& k : kinds) c.Events.Of(k).Enabled = true;
    if (more) more(c);
    ASSERT_TRUE(svc_->SaveConfig(c));
  }
  // Returns the alerts seen so far and empties the list.
  std::vector<json> take() {
    std::lock_guard lock(mu_);
    return std::exchange(alerts_, {});
  }
  // An empty system marks a non-EventSub source such as a chat notice.
  static chat::OverlayEvent ev(std::string kind, std::string user, std::string system = "") {
    chat::OverlayEvent e;
    e.Kind = std::move(kind);
    e.User = std::move(user);
    e.System = std::move(system);
    return e;
  }

  qelm::testing::TempDir dir_;
  std::shared_ptr<FakeBus> bus_ = std::make_shared<FakeBus>();
  std::shared_ptr<Service> svc_;
  std::mutex mu_;
  std::vector<json> alerts_;
};

TEST_F(EventsTest, HoldingTheBusFollowsTheSwitches) {
  ASSERT_TRUE(svc_->Start());
  EXPECT_EQ(bus_->starts, 0);  // nothing enabled
  enable({"follow", "subgift"});
  EXPECT_EQ(bus_->starts, 1);
  EXPECT_EQ(bus_->registered, 1);
  enable({"follow"});
  EXPECT_EQ(bus_->starts, 1);  // still held
  // With nothing enabled, the handler is unregistered and the bus stopped. Stopping the service
  // later releases the second hold.
  enable({});
  EXPECT_EQ(bus_->unregistered, 1);
  EXPECT_EQ(bus_->stops, 1);
  enable({"raid"});
  EXPECT_EQ(bus_->starts, 2);
  ASSERT_TRUE(svc_->Stop());
  EXPECT_EQ(bus_->stops, 2);
  EXPECT_EQ(bus_->unregistered, 2);

  // A bus that cannot start: the plugin starts, the status says why.
  bus_->failWith = "twitch channel is not configured";
  ASSERT_TRUE(svc_->Start());
  EXPECT_TRUE(svc_->Status().Running);
  EXPECT_EQ(svc_->EventsStatus(), "События Twitch: twitch channel is not configured");
  bus_->failWith.clear();
  enable({"raid", "cheer"});
  EXPECT_EQ(svc_->EventsStatus(), "");
}

TEST_F(EventsTest, EventsBecomeAlerts) {
  ASSERT_TRUE(svc_->Start());
  enable({"follow", "subgift", "raid", "cheer", "resub", "subscribe"}, [](FileConfig& c) {
    c.Events.Of("raid").Min = 30;
    c.Events.Of("follow").ImageURL = "/media/donate/f.png";
    c.Events.Of("follow").SoundURL = "https://host/f.mp3";
  });
  // The EventSub follow shows with its user trimmed, while the chat copy is dropped by the source
  // rule.
  bus_->Deliver(ev("follow", " Лиса ", "channel.follow"));
  bus_->Deliver(ev("follow", "Лиса", ""));  // a chat notice copy
  auto a = take();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["kind"], "follow");
  EXPECT_EQ(a[0]["provider"], "twitch");
  EXPECT_EQ(a[0]["user"], "Лиса");
  EXPECT_FALSE(a[0].contains("amountText") && a[0]["amountText"] != "");
  EXPECT_EQ(a[0]["look"], json({{"title", "{user} теперь следит за каналом!"}, {"imageUrl", "/media/donate/f.png"},
                               {"sound", true}, {"soundUrl", "https://host/f.mp3"}}));
  EXPECT_TRUE(a[0]["id"].get<std::string>().starts_with("twitch:follow:"));

  // A community gift of 5: one alert; its batch notices and five bare
  // notices are swallowed, the sixth shows as one gift.
  auto batch = ev("subgift", "AnAnonymousGifter");
  batch.GiftCount = 5;
  bus_->Deliver(batch);
  for (int i = 0; i < 5; ++i) {
    auto single = ev("subgift", "ananonymousgifter");
    single.GiftCount = 1;
    single.InGiftBatch = true;
    bus_->Deliver(single);
  }
  for (int i = 0; i < 6; ++i) bus_->Deliver(ev("subgift", ""));
  a = take();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["amount"], 5);
  EXPECT_EQ(a[0]["user"], "Аноним");
  EXPECT_EQ(a[1]["amount"], 1);

  auto raid = ev("raid", "Волк");
  raid.Amount = 25;
  // The first raid has Amount 25 and no viewers, so it falls under the minimum. With Viewers 40 it
  // passes, and the channel.raid copy is dropped as EventSub.
  bus_->Deliver(raid);  // below its minimum of 30
  raid.Viewers = 40;
  bus_->Deliver(raid);
  bus_->Deliver(ev("raid", "x", "channel.raid"));
  // The "bits" kind is expected to arrive as "cheer", and both motes are stripped from its
  // message.
  auto cheer = ev("bits", "Сова", "channel.cheer");
  cheer.Amount = 150;
  cheer.Message = "Cheer100 отличный  стрим cheer50";
  bus_->Deliver(cheer);
  auto resub = ev("resub", "Ёж");
  resub.Months = 7;
  resub.Message = " спасибо ";
  bus_->Deliver(resub);
  a = take();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["amount"], 40);
  EXPECT_EQ(a[1]["kind"], "cheer");
  EXPECT_EQ(a[1]["message"], "отличный стрим");
  EXPECT_EQ(a[1]["sum"], "150");
  // The resub message is passed on untouched, padding included, and its amount comes from Months.
  EXPECT_EQ(a[2]["message"], " спасибо ");
  EXPECT_EQ(a[2]["amountText"], "7");
}

TEST(GiftLedgerTest, ExpiresAfterAMinute) {
  GiftLedger l;
  auto t0 = std::chrono::system_clock::now();
  l.announce("fox", 2, t0);
  // 2 announced: at 59 s one notice is covered, at 61 s the batch has expired and is erased, so
  // even t0 now finds nothing.
  EXPECT_TRUE(l.covered("fox", t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(l.covered("fox", t0 + std::chrono::seconds(61)));
  EXPECT_FALSE(l.covered("fox", t0));  // the spent entry is gone
  EXPECT_EQ(cleanCheer("Cheer100 cheer50"), "");
  EXPECT_EQ(cleanCheer("a1b2 hi"), "a1b2 hi");
}

TEST_F(EventsTest, Samples) {
  auto f = svc_->SampleEventAlert("follow");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->User, "Зритель");
  EXPECT_EQ(f->AmountText, "");
  EXPECT_TRUE(f->Test);
  EXPECT_EQ(svc_->SampleEventAlert("resub")->Message, "Спасибо за стрим!");
  // Samples take only known kind names, so "bits" is rejected here.
  EXPECT_EQ(svc_->SampleEventAlert("bits").error().Message(), "неизвестное событие \"bits\"");
  ASSERT_TRUE(svc_->PreviewEventAlert("raid"));
  auto a = take();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["amount"], 42);
}

}  // namespace
}  // namespace qelm::donate
