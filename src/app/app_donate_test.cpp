// The donation alerts plugin inside the application: its place among the
// plugins and pages, its operations through the operation table, and
// donations from the real intake reaching it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "desktop/file_dialog.h"
#include "donations/service.h"
#include "platform/platform.h"
#include "testing/curl.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

class AppDonateTest : public ::testing::Test {
 protected:
  // Each test gets a fresh config home. app.json holds only a free httpPort, so the local server
  // listens where Curl and the expected page URLs point.
  void SetUp() override {
    home_.SetConfigHome();
    paths_ = config::PathsUnder(home_ / "Korvalis");
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    port_ = qelm::testing::FreePort();
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, json{{"httpPort", port_}}.dump()));
  }
  // Start is kept apart from SetUp so a test can lay down files first, for example an empty
  // donate.json. The UI recorder catches broadcast events, and the scripted dialog answers file
  // prompts.
  void Start() {
    app_ = std::make_unique<App>(Options{});
    app_->startup({.events = ui_, .logError = {}, .ctx = {}, .openFile = dialog_.Fn()});
    ASSERT_TRUE(app_->requireReady());
  }
  void TearDown() override {
    // shutdown runs only if Start created the app.
    if (app_) app_->shutdown();
  }
  // Calls go through the same operation table the window uses. args is the JSON array of
  // positional arguments.
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app_, op, args);
  }
  std::string ErrorOf(std::string_view op, json args = json::array()) {
    auto r = Call(op, std::move(args));
    // On success the placeholder "<no error>" is returned, so an unexpected success shows up
    // readably in EXPECT_EQ.
    return r ? "<no error>" : r.error().Message();
  }
  std::vector<json> alerts() { return ui_->Of("donate:alert"); }
  // Reads donate.json straight from disk. It must exist, since the read result is dereferenced.
  json stored() { return json::parse(*platform::ReadFile(paths_.DonateJSON)); }
  donations::Donation donation(std::string id, double amount) {
    donations::Donation d;
    d.ID = std::move(id);
    d.Provider = "donatepay";
    d.User = "Fox";
    d.Amount = amount;
    d.Currency = "RUB";
    return d;
  }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  int port_ = 0;
  std::shared_ptr<test::UIRecorder> ui_ = std::make_shared<test::UIRecorder>();
  desktop::ScriptedFileDialog dialog_;
  std::unique_ptr<App> app_;
};

// The plugin list order is checked by index: chat, gacha, then this plugin under the name
// "donations".
TEST_F(AppDonateTest, ListedThirdWithItsPagesBeforeTheStatistics) {
  Start();
  auto services = Call("GetServices").value();
  ASSERT_GE(services.size(), 3u);
  EXPECT_EQ(services[0]["name"], "chat");
  EXPECT_EQ(services[1]["name"], "gacha");
  EXPECT_EQ(services[2]["name"], "donations");
  auto urls = Call("GetOverlayURLs").value();
  std::vector<std::string> ids;
  for (auto& p : urls["pages"]) ids.push_back(p["id"]);
  EXPECT_THAT(ids, ::testing::IsSupersetOf({"donate-alerts", "donate-goal"}));
  // Gives a page's index, or ids.size() when the id is missing.
  auto at = [&](std::string_view id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  // The goal page follows the alerts page directly. Every donstats- page comes after the goal,
  // which shows the statistics widgets (step 16.1) joined the plugin's pages after its own.
  EXPECT_EQ(at("donate-goal"), at("donate-alerts") + 1);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].starts_with("donstats-")) {
      EXPECT_GT(static_cast<long>(i), at("donate-goal")) << ids[i];
    }
  }
  EXPECT_GT(std::count_if(ids.begin(), ids.end(), [](auto& s) { return s.starts_with("donstats-"); }), 0);
  for (auto& p : urls["pages"]) {
    if (p["id"] == "donate-alerts") {
      // The alerts page is served at /overlay/donate/alerts on the configured port, at 800×400.
      EXPECT_EQ(p["url"], "http://127.0.0.1:" + std::to_string(port_) + "/overlay/donate/alerts");
      EXPECT_EQ(p["width"], 800);
      EXPECT_EQ(p["height"], 400);
    }
  }
}

TEST_F(AppDonateTest, TiersSumsAndSamplesThroughTheOperations) {
  Start();
  ASSERT_TRUE(Call("StartService", {"donations"}));
  // The registry refuses a second start before the plugin's own check.
  EXPECT_EQ(ErrorOf("StartService", {"donations"}), "service \"donations\" is already running");
  auto cfg = Call("GetDonateConfig").value();
  EXPECT_EQ(cfg["alerts"]["title"], "{user} — {amount}");
  // Two tiers: t500 with its own title, and t1000 with no look fields.
  cfg["alerts"]["tiers"] = json::array({json{{"id", "t500"}, {"enabled", true}, {"minAmount", 500}, {"title", "Пятьсот"}},
                                        json{{"id", "t1000"}, {"enabled", true}, {"minAmount", 1000}}});
  ASSERT_TRUE(Call("SaveDonateConfig", json::array({cfg})));
  // The saved settings file is written with mode 0600.
  EXPECT_EQ(*platform::FileMode(paths_.DonateJSON), 0600u);

  auto intake = app_->donationIntake();
  // Trace: 999.99 reaches t500 but not 1000, and exactly 1000 reaches t1000. The missed 250 makes
  // no alert but still counts toward the goal. The test donation makes the third alert, marked
  // test, and is not counted. Goal: 999.99 + 1000 + 250 = 2249.99.
  intake->Emit(donation("donatepay:1", 999.99));
  intake->Emit(donation("donatepay:2", 1000));
  auto missed = donation("donatepay:3", 250);
  missed.Missed = true;
  intake->Emit(missed);
  intake->SendTest("Тест", 1000, "");
  auto got = alerts();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["tier"], "t500");
  // The alert's look carries only the fields the tier sets, here its title.
  EXPECT_EQ(got[0]["look"], json({{"title", "Пятьсот"}}));
  EXPECT_EQ(got[1]["tier"], "t1000");
  EXPECT_EQ(got[2]["test"], true);
  EXPECT_EQ(stored()["goal"]["collected"], 999.99 + 1000 + 250);

  // For an empty user the sample fills in the default viewer name.
  auto sample = Call("SampleDonationAlert", {"", 0, "привет"}).value();
  EXPECT_EQ(sample["user"], "Зритель");
  EXPECT_EQ(sample["tier"], "t500");
  ASSERT_TRUE(Call("PreviewDonationAlert", {"Лиса", 1000, ""}));
  EXPECT_EQ(alerts().size(), 4u);
  EXPECT_EQ(alerts().back()["user"], "Лиса");

  // The window's save never changes the sum.
  cfg = Call("GetDonateConfig").value();
  cfg["goal"]["collected"] = 0;
  ASSERT_TRUE(Call("SaveDonateConfig", json::array({cfg})));
  // Sending 0 as collected is ignored: the stored sum stays 2249.99.
  EXPECT_EQ(stored()["goal"]["collected"], 2249.99);
  EXPECT_EQ(ErrorOf("SaveDonateConfig", json::array({json{{"alerts", {{"volume", "loud"}}}}})),
            "argument 1: alerts.volume: expected integer, got string");
}

TEST_F(AppDonateTest, ZeroByteFileFailsTheStartAndStaysUntouched) {
  ASSERT_TRUE(platform::WriteFile(paths_.DonateJSON, ""));
  Start();
  std::string err = ErrorOf("StartService", {"donations"});
  // The empty file fails the start with a "donate.json повреждён" message. The same text becomes
  // services[2].lastError, and the plugin stays stopped.
  EXPECT_TRUE(err.starts_with("donate.json повреждён: ")) << err;
  auto services = Call("GetServices").value();
  EXPECT_EQ(services[2]["lastError"], err);
  EXPECT_EQ(services[2]["running"], false);
  // The emitted donation makes no alert. Get and Save both refuse, and the empty file is left
  // exactly as it was.
  app_->donationIntake()->Emit(donation("donatepay:9", 100));
  EXPECT_TRUE(ErrorOf("SaveDonateConfig", json::array({json::object()})).starts_with("donate.json повреждён: "));
  EXPECT_TRUE(ErrorOf("GetDonateConfig").starts_with("donate.json повреждён: "));
  EXPECT_EQ(*platform::ReadFile(paths_.DonateJSON), "");
  EXPECT_TRUE(alerts().empty());
}

TEST_F(AppDonateTest, TwitchEventsWithoutAChannel) {
  Start();
  auto cfg = Call("GetDonateConfig").value();
  cfg["events"]["follow"]["enabled"] = true;
  ASSERT_TRUE(Call("SaveDonateConfig", json::array({cfg})));
  ASSERT_TRUE(Call("StartService", {"donations"}));
  // A follow event enabled without a Twitch channel still lets the plugin run, and the status text
  // says the channel is missing.
  EXPECT_EQ(Call("GetTwitchEventsStatus").value(), "События Twitch: twitch channel is not configured");
  EXPECT_EQ(Call("GetServices").value()[2]["running"], true);
  auto sample = Call("SampleTwitchEventAlert", {"raid"}).value();
  EXPECT_EQ(sample["kind"], "raid");
  // The raid sample carries amount 42. The unknown kind "bits" is refused by name.
  EXPECT_EQ(sample["amount"], 42);
  EXPECT_EQ(ErrorOf("PreviewTwitchEventAlert", {"bits"}), "неизвестное событие \"bits\"");
  ASSERT_TRUE(Call("PreviewTwitchEventAlert", {"follow"}));
  EXPECT_EQ(alerts().back()["kind"], "follow");
}

TEST_F(AppDonateTest, GoalOperations) {
  Start();
  // Negative sums are refused. 12.345 is stored and broadcast rounded to 12.35.
  EXPECT_EQ(ErrorOf("SetGoalCollected", {-1}), "сумма не может быть отрицательной");
  ASSERT_TRUE(Call("SetGoalCollected", {12.345}));
  auto state = Call("GetGoalState").value();
  EXPECT_EQ(state["current"], 12.35);
  // With the plugin stopped, the goal state explains that new donations are not added.
  EXPECT_EQ(state["error"], "Плагин выключен: новые донаты не добавляются к сумме.");
  EXPECT_EQ(ui_->Of("donate:goal").back()["current"], 12.35);
  auto designs = Call("GetGoalDesigns").value();
  ASSERT_EQ(designs.size(), 3u);
  EXPECT_EQ(designs[0], ordered_json::parse(R"({"id":"bar-h","name":"Полоска горизонтальная","width":640,"height":200,"builtin":true})"));
  auto look = Call("GetGoalLook", {"bar-h"}).value();
  // The built-in bar-h design exposes 24 fields in 6 groups.
  EXPECT_EQ(look["fields"].size(), 24u);
  EXPECT_EQ(look["groups"].size(), 6u);
  EXPECT_EQ(look["design"]["id"], "bar-h");
  // A comma decimal "7,5" is stored as the number 7.5. Resetting then removes the whole "looks"
  // key, not just the entry.
  ASSERT_TRUE(Call("SetGoalLookField", {"bar-h", "scalesize", "7,5"}));
  EXPECT_EQ(stored()["goal"]["looks"]["bar-h"]["scalesize"], 7.5);
  ASSERT_TRUE(Call("ResetGoalLook", {"bar-h"}));
  EXPECT_FALSE(stored()["goal"].contains("looks"));

  // A cancelled dialog gives an empty design; a folder with the design in
  // its dist imports; removing it brings back bar-h.
  dialog_.Answer(std::string());
  EXPECT_EQ(Call("ImportGoalDesign").value()["id"], "");
  std::string src = home_ / "mydesign";
  ASSERT_TRUE(platform::MkdirAll(src + "/dist/assets"));
  // A folder whose dist holds goal.manifest.json and index.html imports under the manifest's id.
  ASSERT_TRUE(platform::WriteFile(src + "/dist/goal.manifest.json", R"({"id": "mine", "name": "Моя"})"));
  ASSERT_TRUE(platform::WriteFile(src + "/dist/index.html", "<html><head></head><body></body></html>"));
  dialog_.Answer(src);
  auto mine = Call("ImportGoalDesignFolder").value();
  EXPECT_EQ(mine["id"], "mine");
  EXPECT_EQ(dialog_.Asked().back().mode, desktop::FileDialogMode::Folder);
  EXPECT_EQ(dialog_.Asked().back().title, "Выберите папку оформления цели");
  // front() is the first dialog, the zip import, which carried the "*.zip" filter.
  EXPECT_EQ(dialog_.Asked().front().filters.at(0).pattern, "*.zip");
  ASSERT_TRUE(Call("RemoveGoalDesign", {"mine"}));
  // After removal, only the three built-in designs remain.
  EXPECT_EQ(Call("GetGoalDesigns").value().size(), 3u);
}

TEST_F(AppDonateTest, AlertMediaThroughTheFileDialog) {
  Start();
  std::string pic = home_ / "Фото.png";
  ASSERT_TRUE(platform::WriteFile(pic, "png bytes"));
  dialog_.Answer(pic);
  auto addr = Call("ImportDonateMedia", {"image"}).value().get<std::string>();
  EXPECT_TRUE(addr.starts_with("/media/donate/image-")) << addr;
  // The stored file gets a generated "image-" prefix and a lower-case Latin form of the Cyrillic
  // file name.
  EXPECT_TRUE(addr.ends_with("--foto.png")) << addr;
  // Stripping "/media" from the address leaves the path relative to MediaDir.
  EXPECT_EQ(*platform::ReadFile(paths_.MediaDir + addr.substr(std::string("/media").size())), "png bytes");
  // Served by the local server under /media/.
  auto got = qelm::testing::Curl({"http://127.0.0.1:" + std::to_string(port_) + addr});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "png bytes");

  auto asked = dialog_.Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Выберите картинку оповещения");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].displayName, "Картинки и GIF");
  EXPECT_EQ(asked[0].filters[0].pattern, "*.png;*.jpg;*.jpeg;*.gif;*.webp");

  // A cancel gives an empty address and no error, and nothing is stored; a
  // dialog failure is the error; an unknown kind is refused after its
  // dialog with an empty pattern.
  dialog_.Answer(std::string());
  EXPECT_EQ(Call("ImportDonateMedia", {"sound"}).value(), "");
  EXPECT_EQ(dialog_.Asked().back().title, "Выберите звук оповещения");
  EXPECT_EQ(dialog_.Asked().back().filters.at(0).displayName, "Звуки");
  dialog_.Answer(Fail("dialog broke"));
  EXPECT_EQ(ErrorOf("ImportDonateMedia", {"image"}), "dialog broke");
  dialog_.Answer(pic);
  EXPECT_EQ(ErrorOf("ImportDonateMedia", {"video"}), "неизвестный тип файла \"video\"");
  EXPECT_EQ(dialog_.Asked().back().filters.at(0).pattern, "");
  // Nothing reached the settings.
  EXPECT_FALSE(platform::Exists(paths_.DonateJSON).value_or(true));
}

}  // namespace
}  // namespace qelm::app
