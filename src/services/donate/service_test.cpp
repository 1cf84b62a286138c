// The donations plugin's own behaviour over a fake donation source: which
// donation raises which alert, the goal sum, the settings changes and their
// failures, and the lifecycle.
#include "services/donate/service.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "donations/peer_control_test.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::donate {
namespace {

// Keeps subscribers in memory under increasing ids starting at 1, so Count shows whether the
// service still listens. The Subscription it returns calls Unsubscribe with its own id when
// released. Emit copies the map under the lock and calls the subscribers after letting go of it,
// so a subscriber that subscribes or unsubscribes while being called does not block on mu_.
class FakeSource : public donations::DonationSource {
 public:
  core::Subscription Subscribe(donations::Subscriber fn) override {
    std::lock_guard lock(mu_);
    int64_t id = ++next_;
    subs_[id] = std::move(fn);
    return core::Subscription(id, [this, id] { Unsubscribe(id); });
  }
  void Unsubscribe(donations::Handle h) override {
    std::lock_guard lock(mu_);
    subs_.erase(h);
  }
  void Emit(const donations::Donation& d) {
    std::map<int64_t, donations::Subscriber> subs;
    {
      std::lock_guard lock(mu_);
      subs = subs_;
    }
    // std::map keeps ids sorted, so subscribers are called in the order they subscribed.
    for (auto& [id, fn] : subs) fn(d);
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return subs_.size();
  }

 private:
  std::mutex mu_;
  int64_t next_ = 0;
  std::map<int64_t, donations::Subscriber> subs_;
};

using donations::testpeer::Events;

// A rouble DonatePay donation from "Fox" saying "hi". The default main of 0 means no converted sum
// was given; the tests show the service then uses Amount, both for tiers and for the goal.
donations::Donation donation(std::string id, double amount, double main = 0) {
  donations::Donation d;
  d.ID = std::move(id);
  d.Provider = "donatepay";
  d.User = "Fox";
  d.Message = "hi";
  d.Amount = amount;
  d.AmountMain = main;
  d.Currency = "RUB";
  return d;
}

// Every test gets its own temporary directory, event hub and source. SetUp builds the service with
// default Options, and make can be called again to rebuild it with other options.
class DonateService : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  void make(Options opts = {}) {
    // The service calls this with the name of each save step. Setting failStep_ to "write" or
    // "rename" makes that step fail with "injected <step> failure", which lets a test check what a
    // failed save leaves behind.
    opts.saveFault = [this](std::string_view step) -> Status {
      if (step == failStep_) return Fail("injected " + failStep_ + " failure");
      return {};
    };
    svc_ = Service::New(hub_.fn(), path(), dir_ / "media", dir_ / "goal", opts);
    svc_->SetDonations(source_);
  }
  std::string path() const { return dir_ / "config/donate.json"; }
  // The current config with two enabled tiers: "high" from 1000 with an empty image URL, and "low"
  // from 500 with a red accent. "high" is listed first, so tests can switch it off as Tiers[0].
  FileConfig withTiers() {
    FileConfig c = *svc_->GetConfig();
    AlertTier low{.ID = "low", .Enabled = true, .MinAmount = 500};
    low.Look.AccentColor = "#ff0000";
    AlertTier high{.ID = "high", .Enabled = true, .MinAmount = 1000};
    high.Look.ImageURL = "";
    c.Alerts.Tiers = {high, low};
    return c;
  }
  // The goal sum is read back through GetConfig, so it shows what the service has kept, not what a
  // test passed in.
  double collected() { return svc_->GetConfig()->Goal.Collected; }

  qelm::testing::TempDir dir_;
  Events hub_;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::string failStep_;
  std::shared_ptr<Service> svc_;
};

// 999.99 is short of high's 1000 and falls to low, while exactly 1000 reaches high, so a tier's
// minimum counts as reached. Each look carries only the fields its tier sets; an empty imageUrl is
// still sent. The goal adds AmountMain when it is given (4500) and Amount otherwise (50 USD counts
// as 50).
TEST_F(DonateService, TiersMissedAndTestDonations) {
  ASSERT_TRUE(svc_->SaveConfig(withTiers()));
  ASSERT_TRUE(svc_->Start());
  EXPECT_EQ(source_->Count(), 1u);

  source_->Emit(donation("donatepay:1", 999.99));
  source_->Emit(donation("donatepay:2", 1000));
  auto usd = donation("donatepay:3", 50);
  usd.Currency = "USD";
  source_->Emit(usd);
  usd.ID = "donatepay:4";
  usd.AmountMain = 4500;
  source_->Emit(usd);
  auto alerts = hub_.named("donate:alert");
  ASSERT_EQ(alerts.size(), 4u);
  EXPECT_EQ(alerts[0]["tier"], "low");
  EXPECT_EQ(alerts[0]["look"], json({{"accentColor", "#ff0000"}}));
  // The amount text uses a decimal comma and a no-break space before the rouble sign.
  EXPECT_EQ(alerts[0]["amountText"], "999,99\u00a0₽");
  EXPECT_EQ(alerts[1]["tier"], "high");
  EXPECT_EQ(alerts[1]["look"], json({{"imageUrl", ""}}));
  EXPECT_FALSE(alerts[1].contains("test"));
  EXPECT_FALSE(alerts[2].contains("tier"));  // 50 USD compares as 50
  EXPECT_EQ(alerts[2]["symbol"], "$");
  EXPECT_EQ(alerts[3]["tier"], "high");  // its rouble sum is 4500
  EXPECT_EQ(collected(), 999.99 + 1000 + 50 + 4500);

  hub_.clear();
  auto missed = donation("donatepay:5", 1000);
  // A missed donation raises no alert but still adds to the goal: 6549.99 + 1000.
  missed.Missed = true;
  source_->Emit(missed);
  EXPECT_TRUE(hub_.named("donate:alert").empty());
  EXPECT_EQ(collected(), 6549.99 + 1000);

  // A test donation raises an alert marked "test" but leaves the goal at 7549.99.
  auto test = donation("test:1", 1000);
  test.Test = true;
  test.Provider = "test";
  source_->Emit(test);
  ASSERT_EQ(hub_.named("donate:alert").size(), 1u);
  EXPECT_EQ(hub_.named("donate:alert")[0]["test"], true);
  EXPECT_EQ(collected(), 7549.99);

  // A disabled tier is passed over; a minimum keeps the alert but not the sum.
  FileConfig c = withTiers();
  // With "high" off, 1000 falls to "low". The alert minimum of 100 silences the 50 donation, yet
  // the goal still grows by 1000 + 50.
  c.Alerts.Tiers[0].Enabled = false;
  c.Alerts.MinAmount = 100;
  ASSERT_TRUE(svc_->SaveConfig(c));
  hub_.clear();
  source_->Emit(donation("donatepay:6", 1000));
  source_->Emit(donation("donatepay:7", 50));
  ASSERT_EQ(hub_.named("donate:alert").size(), 1u);
  EXPECT_EQ(hub_.named("donate:alert")[0]["tier"], "low");
  EXPECT_EQ(collected(), 7549.99 + 1050);

  // Stop releases the subscription, so a later donation leaves the sum at 7549.99 + 1050 =
  // 8599.99.
  ASSERT_TRUE(svc_->Stop());
  EXPECT_EQ(source_->Count(), 0u);
  source_->Emit(donation("donatepay:8", 1000));
  EXPECT_EQ(collected(), 8599.99);
}

// The sum is kept at two decimals, so 0.1 + 0.2 is stored and written as exactly 0.3. Adding
// 12.345 gives 12.645, which is expected as 12.65.
TEST_F(DonateService, GoalSumKeepsTwoDecimals) {
  ASSERT_TRUE(svc_->Start());
  source_->Emit(donation("a:1", 0.1));
  source_->Emit(donation("a:2", 0.2));
  EXPECT_EQ(collected(), 0.3);
  std::string text = *platform::ReadFile(path());
  EXPECT_NE(text.find("\"collected\": 0.3,"), std::string::npos) << text;
  source_->Emit(donation("a:3", 12.345));
  EXPECT_EQ(collected(), 12.65);
}

// A save ignores the Collected value it is given (5) and keeps the running 700. The looks it is
// given come back empty. A change to the alerts sends one "donate:config" event.
TEST_F(DonateService, SavesKeepTheSumAndLooksAndCheckTheDesign) {
  ASSERT_TRUE(svc_->Start());
  source_->Emit(donation("a:1", 700));
  hub_.clear();
  FileConfig c = *svc_->GetConfig();
  c.Goal.Collected = 5;
  c.Goal.Looks = {{"bar-h", {{"barColor", "#fff"}}}};
  c.Alerts.AccentColor = "#123456";
  ASSERT_TRUE(svc_->SaveConfig(c));
  EXPECT_EQ(collected(), 700);
  EXPECT_TRUE(svc_->GetConfig()->Goal.Looks.empty());
  EXPECT_EQ(hub_.named("donate:config").size(), 1u);

  // Nothing of the alerts changed: no "donate:config".
  hub_.clear();
  c = *svc_->GetConfig();
  c.Goal.Title = "Новый сбор";
  ASSERT_TRUE(svc_->SaveConfig(c));
  EXPECT_TRUE(hub_.named("donate:config").empty());

  // An unknown goal design and an ftp image URL are each refused. The refusals leave the title
  // that was saved before.
  c.Goal.Design = "gone";
  auto st = svc_->SaveConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "оформление \"gone\" не найдено");
  c.Goal.Design = "bar-h";
  c.Alerts.ImageURL = "ftp://x/y.png";
  EXPECT_FALSE(svc_->SaveConfig(c));
  EXPECT_EQ(svc_->GetConfig()->Goal.Title, "Новый сбор");
}

// For both a failing write and a failing rename, the save fails with a wrapped message, the file
// keeps its old bytes, and the in-memory config keeps its default title.
TEST_F(DonateService, FailedSavesChangeNothingAndAGoalFailureIsReported) {
  ASSERT_TRUE(svc_->SaveConfig(withTiers()));
  ASSERT_TRUE(svc_->Start());
  std::string before = *platform::ReadFile(path());
  for (std::string step : {"write", "rename"}) {
    failStep_ = step;
    FileConfig c = *svc_->GetConfig();
    c.Alerts.Title = "changed";
    auto st = svc_->SaveConfig(c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "не удалось сохранить настройки донатов: injected " + step + " failure");
    EXPECT_EQ(*platform::ReadFile(path()), before);
    EXPECT_EQ(svc_->GetConfig()->Alerts.Title, "{user} — {amount}");

    hub_.clear();
    // Adding to the goal goes through the same faulty save, so the sum stays 0. The error shows up
    // both in Status and in the last "service:status" event.
    source_->Emit(donation("dp:" + step, 1000));
    // The alert went out; the goal addition did not, and says so.
    EXPECT_EQ(hub_.named("donate:alert").size(), 1u);
    EXPECT_EQ(collected(), 0);
    EXPECT_EQ(svc_->Status().LastError, "не удалось сохранить настройки донатов: injected " + step + " failure");
    auto statuses = hub_.named("service:status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["lastError"], svc_->Status().LastError);
  }
  // Once saves work again only the new 10 counts, so the additions that failed earlier were not
  // kept.
  failStep_.clear();
  source_->Emit(donation("dp:ok", 10));
  EXPECT_EQ(collected(), 10);
}

// An empty config file counts as damaged. Start fails with "donate.json повреждён: " and an error
// detail, the service does not run, nothing subscribes, and every save is refused, so the file
// stays empty.
TEST_F(DonateService, DamagedFileIsNeverOverwritten) {
  ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
  ASSERT_TRUE(platform::WriteFile(path(), ""));
  auto st = svc_->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("donate.json повреждён: ")) << st.error().Message();
  EXPECT_EQ(svc_->Status().LastError, st.error().Message());
  EXPECT_FALSE(svc_->Status().Running);
  EXPECT_EQ(source_->Count(), 0u);
  EXPECT_FALSE(svc_->SaveConfig(DefaultConfig()));
  EXPECT_EQ(*platform::ReadFile(path()), "");
  EXPECT_EQ(svc_->YandexKey(), "");
  // The sample still works, with the page's defaults.
  EXPECT_FALSE(svc_->SampleAlert("", 0, "").ID.empty());
}

// A second Start fails and adds no second subscription. Stop can be called twice and succeeds both
// times.
TEST_F(DonateService, LifecycleSamplesAndPages) {
  ASSERT_TRUE(svc_->Start());
  auto again = svc_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "donations is already running");
  EXPECT_EQ(source_->Count(), 1u);
  EXPECT_TRUE(svc_->Stop());
  EXPECT_TRUE(svc_->Stop());
  EXPECT_FALSE(svc_->Status().Running);

  ASSERT_TRUE(svc_->SaveConfig(withTiers()));
  // A blank user and a negative amount fall back to "Зритель" and 500, and 500 reaches "low"
  // exactly. The JSON keys come out in a fixed order, and a whole amount is encoded without a
  // decimal part.
  Alert a = svc_->SampleAlert("  ", -1, "msg");
  EXPECT_EQ(a.User, "Зритель");
  EXPECT_EQ(a.Amount, 500);
  EXPECT_EQ(a.Provider, "test");
  EXPECT_TRUE(a.Test);
  EXPECT_EQ(a.Tier, "low");
  EXPECT_TRUE(a.ID.starts_with("preview:"));
  ordered_json j = ordered_json(a);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user", "message", "amount", "currency", "amountText", "sum",
                                            "symbol", "provider", "test", "tier", "look"}));
  EXPECT_EQ(EncodeJSON(j["amount"]), "500");
  hub_.clear();
  // A preview of 1500 picks "high" but never adds to the goal.
  svc_->PreviewAlert("Лиса", 1500, "");
  ASSERT_EQ(hub_.named("donate:alert").size(), 1u);
  EXPECT_EQ(hub_.named("donate:alert")[0]["tier"], "high");
  EXPECT_EQ(collected(), 0);  // previews never reach the goal

  // The manifest lists the two built-in overlays. The goal overlay's size follows the active
  // design, and an unknown id gets 0×0.
  auto m = svc_->Manifest();
  ASSERT_EQ(m.Overlays.size(), 2u);
  EXPECT_EQ(m.Name, "donations");
  EXPECT_EQ(m.Overlays[0].ID, "donate-alerts");
  EXPECT_EQ(m.Overlays[1].Path, "/overlay/goal");
  EXPECT_EQ(svc_->OverlaySize("donate-alerts"), (core::Size{800, 400}));
  EXPECT_EQ(svc_->OverlaySize("donate-goal"), (core::Size{640, 200}));  // the active design's stage
  EXPECT_EQ(svc_->OverlaySize("other"), (core::Size{0, 0}));

  // The extra pages provider reports each page's size along with a found flag; false for ids it
  // does not know.
  class Stats : public core::ExtraPages {
   public:
    std::vector<core::OverlayPage> Pages() override { return {{"donstats-top", "Донаты: Топ", "/overlay/donate/stats/top", 400, 300}}; }
    std::tuple<int, int, bool> PageSize(std::string_view id) override {
      return id == "donstats-top" ? std::tuple{400, 300, true} : std::tuple{0, 0, false};
    }
  };
  // Extra pages are added to the manifest after the built-in overlays, and OverlaySize asks the
  // provider for the size of its own pages.
  svc_->SetExtraPages(std::make_shared<Stats>());
  m = svc_->Manifest();
  ASSERT_EQ(m.Overlays.size(), 3u);
  EXPECT_EQ(m.Overlays[2].ID, "donstats-top");
  EXPECT_EQ(svc_->OverlaySize("donstats-top"), (core::Size{400, 300}));
}

}  // namespace
}  // namespace qelm::donate
