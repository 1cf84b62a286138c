// The announcement settings through the operation table of the running
// application: the view, saving with secrets kept, clearing a secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "core/json.h"
#include "net/http.h"
#include "desktop/file_dialog.h"
#include "core/base64.h"
#include "schedule/page.h"
#include "platform/platform.h"
#include "services/announce/service.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

// Boots an in-process App with its config home in a temp dir, a UI event recorder and a scripted
// file dialog. Boot is separate from SetUp so that subclasses can start peers first and pass their
// own settings.
class AppAnnounceTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(json::object()); }
  void Boot(json settings) {
    // The config home must be set before the paths are derived, because the test expects the App
    // to read its config under home_/"Korvalis".
    home_.SetConfigHome();
    paths_ = config::PathsUnder(home_ / "Korvalis");
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    port_ = qelm::testing::FreePort();
    // The port is chosen here so that Fetch can reach the App's HTTP server.
    settings["httpPort"] = port_;
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, settings.dump()));
    app_ = std::make_unique<App>(Options{});
    // File dialogs opened by operations take their answers from dialog_'s queue, in the order they
    // were queued.
    app_->startup({.events = ui_, .logError = {}, .ctx = {}, .openFile = dialog_.Fn()});
    ASSERT_TRUE(app_->requireReady());
  }
  void TearDown() override {
    if (app_) app_->shutdown();
  }
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    // Goes through the same operation table as the UI, so argument parsing and readiness checks
    // are covered too.
    return Ops::Table().Invoke(*app_, op, args);
  }
  // Reads the file from disk, and .value() throws if it is missing, so call it only after a save.
  json File() { return json::parse(platform::ReadFile(paths_.AnnounceJSON).value()); }

  Result<net::HTTPResponse> Fetch(std::string path, std::string method = "GET") {
    return net::HTTPClient().Do(Context(), net::HTTPRequest{
                                               .method = std::move(method),
                                               .url = "http://127.0.0.1:" + std::to_string(port_) + path});
  }

  qelm::testing::TempDir home_;
  desktop::ScriptedFileDialog dialog_;
  int port_ = 0;
  config::Paths paths_;
  std::shared_ptr<test::UIRecorder> ui_ = std::make_shared<test::UIRecorder>();
  std::unique_ptr<App> app_;
};

TEST_F(AppAnnounceTest, SettingsThroughTheOperationsKeepSecretsOutOfTheView) {
  auto view = Call("GetAnnounceConfig");
  ASSERT_TRUE(view) << view.error().Message();
  // The default view has no targets and four messages, the second being "start" with the "twitch"
  // picture. Just viewing must not create the file.
  EXPECT_EQ((*view)["targets"], ordered_json::array());
  ASSERT_EQ((*view)["messages"].size(), 4u);
  EXPECT_EQ((*view)["messages"][1]["id"], "start");
  EXPECT_EQ((*view)["messages"][1]["picture"], "twitch");
  EXPECT_FALSE(std::filesystem::exists(paths_.AnnounceJSON));

  // The screen saves what it was shown, with the secret typed in once.
  json cfg = *view;
  cfg["targets"] = json::array({{{"id", "tg"}, {"kind", "telegram"}, {"enabled", true}, {"chatId", "@chan"},
                                 {"token", "123:secret"}}});
  ASSERT_TRUE(Call("SaveAnnounceConfig", json::array({cfg})));
  EXPECT_EQ(File()["targets"][0]["token"], "123:secret");
  // The saved file must be readable and writable by the owner only, mode 0600.
  EXPECT_EQ(platform::FileMode(paths_.AnnounceJSON).value() & 0777, 0600u);

  auto shown = Call("GetAnnounceConfig").value();
  // The view never carries the token text, only the hasToken flag.
  EXPECT_EQ(shown.dump().find("123:secret"), std::string::npos);
  EXPECT_EQ(shown["targets"][0]["hasToken"], true);
  // Saved back as shown (no token): the stored one stays.
  ASSERT_TRUE(Call("SaveAnnounceConfig", json::array({json(shown)})));
  EXPECT_EQ(File()["targets"][0]["token"], "123:secret");

  ASSERT_TRUE(Call("ClearAnnounceSecret", json::array({"tg"})));
  // Clearing by target id removes the token key itself, not just its value.
  EXPECT_FALSE(File()["targets"][0].contains("token"));

  // 4001 characters is one over the limit. The refused save must leave the stored text as it was.
  cfg["messages"][0]["text"] = std::string(4001, 'a');
  auto refused = Call("SaveAnnounceConfig", json::array({cfg}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "текст сообщения длиннее 4000 символов");
  EXPECT_NE(File()["messages"][0]["text"], std::string(4001, 'a'));
}

// The delivery operations and the social links, with the gateway and a web
// hook on loopback.
// The files the schedule picture's pages load: bare background names only,
// designs for any origin, nothing but reading.
TEST_F(AppAnnounceTest, ScheduleBackgroundAndDesignRoutes) {
  const std::string assets = paths_.OverlayDir + "/schedule";
  ASSERT_TRUE(platform::MkdirAll(assets + "/designs/wave"));
  ASSERT_TRUE(platform::MkdirAll(assets + "/sub"));
  // Each seeded file tests one rule: an upper-case extension that is served, a hidden file, a
  // nested file, an SVG, and a design stylesheet.
  ASSERT_TRUE(platform::WriteFile(assets + "/dade-1.PNG", "png bytes"));
  ASSERT_TRUE(platform::WriteFile(assets + "/.secret.png", "hidden"));
  ASSERT_TRUE(platform::WriteFile(assets + "/sub/a.png", "below"));
  ASSERT_TRUE(platform::WriteFile(assets + "/logo.svg", "<svg/>"));
  ASSERT_TRUE(platform::WriteFile(assets + "/designs/wave/widget.css", "main{}"));

  auto ok = Fetch("/overlay/schedule/background/dade-1.PNG");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->statusCode, 200);
  EXPECT_EQ(ok->body, "png bytes");
  // Background files are served with no-cache, so a redrawn picture under the same name is fetched
  // again.
  EXPECT_EQ(ok->Header("Cache-Control"), "no-cache");
  struct Case {
    const char* method;
    const char* path;
  };
  // Every case must get the stock 404 body: a nested path, a dot-file, an SVG, an empty name, and
  // POST on either route.
  for (const Case& c : std::vector<Case>{{"GET", "/overlay/schedule/background/sub/a.png"},
                                         {"GET", "/overlay/schedule/background/.secret.png"},
                                         {"GET", "/overlay/schedule/background/logo.svg"},
                                         {"GET", "/overlay/schedule/background/"},
                                         {"POST", "/overlay/schedule/background/dade-1.PNG"},
                                         {"POST", "/overlay/schedule/designs/wave/widget.css"}}) {
    auto r = Fetch(c.path, c.method);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->statusCode, 404) << c.method << " " << c.path;
    EXPECT_EQ(r->body, "404 page not found\n") << c.path;
  }
  // A climbing path is the server's to clean before any route sees it.
  auto climb = Fetch("/overlay/schedule/background/..%2fschedule%2fdade-1.PNG");
  ASSERT_TRUE(climb);
  // The test requires only that the encoded climb does not yield the background's bytes. The exact
  // status is left open.
  EXPECT_NE(climb->statusCode, 200);
  EXPECT_NE(climb->body, "png bytes");
  auto css = Fetch("/overlay/schedule/designs/wave/widget.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->statusCode, 200);
  EXPECT_EQ(css->body, "main{}");
  // Design files are allowed for any origin, unlike the background route, which only checks the
  // cache header.
  EXPECT_EQ(css->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(css->Header("Cache-Control"), "no-cache");
}

// The week picture through the operations, taken by Debian's Chromium.
TEST_F(AppAnnounceTest, WeekPageAndPictureAndDesignsThroughTheOperations) {
  ASSERT_TRUE(platform::MkdirAll(paths_.OverlayDir + "/schedule/designs/wave"));
  ASSERT_TRUE(platform::WriteFile(paths_.OverlayDir + "/schedule/designs/wave/manifest.json", R"({"name":"Волна"})"));
  auto designs = Call("GetScheduleDesigns");
  ASSERT_TRUE(designs) << designs.error().Message();
  // Only the wave folder exists on disk, and it is listed last at index 4. Removing "night", which
  // has no folder, is refused.
  ASSERT_EQ(designs->size(), 5u);
  EXPECT_EQ((*designs)[4]["id"], "wave");
  EXPECT_FALSE(Call("RemoveScheduleDesign", json::array({"night"})));

  // An imported folder becomes the picture's design at its own size;
  // removing it brings the default look back. A cancel changes nothing.
  const std::string src = home_ / "Square Week";
  ASSERT_TRUE(platform::MkdirAll(src));
  ASSERT_TRUE(platform::WriteFile(src + "/manifest.json", R"({"id":"Square","width":1080,"height":1080})"));
  ASSERT_TRUE(platform::WriteFile(src + "/widget.html", "<main>квадрат</main>"));
  // The answers are used in order: the empty one makes the first import a cancel, and src answers
  // the second.
  dialog_.Answer(std::string());
  dialog_.Answer(src);
  auto cancelled = Call("ImportScheduleDesign", json::array({"folder"}));
  ASSERT_TRUE(cancelled);
  // A cancel is a success with an empty id, not an error.
  EXPECT_EQ((*cancelled)["id"], "");
  auto imported = Call("ImportScheduleDesign", json::array({"folder"}));
  ASSERT_TRUE(imported) << imported.error().Message();
  // The manifest id "Square" is stored lower-cased.
  EXPECT_EQ((*imported)["id"], "square");
  EXPECT_EQ(dialog_.Asked().at(1).title, "Выберите папку с дизайном расписания");
  EXPECT_EQ(dialog_.Asked().at(1).mode, desktop::FileDialogMode::Folder);
  EXPECT_EQ(File()["image"]["design"], "square");
  // Importing also makes the design the picture's design and takes the manifest's 1080x1080 size.
  EXPECT_EQ(File()["image"]["height"], 1080);
  auto squarePage = Call("GetScheduleWeekHTML", json::array({0}));
  ASSERT_TRUE(squarePage) << squarePage.error().Message();
  EXPECT_NE(squarePage->get<std::string>().find("<main>квадрат</main>"), std::string::npos);
  // The page points at the imported design's folder under the overlay route.
  EXPECT_NE(squarePage->get<std::string>().find("/overlay/schedule/designs/square/\">"), std::string::npos);
  ASSERT_TRUE(Call("RemoveScheduleDesign", json::array({"square"})));
  // Removing the active design brings back "night" and deletes its folder, but the size stays, as
  // the PNG check below confirms.
  EXPECT_EQ(File()["image"]["design"], "night");
  EXPECT_FALSE(std::filesystem::exists(paths_.OverlayDir + "/schedule/designs/square"));

  // The expected range, either side of a Monday midnight the test might cross.
  auto range = [] {
    schedule::Config plan;
    schedule::ImageSettings s;
    s.Normalize();
    // Builds the range with an empty plan and default settings, using the same week offset 1 as
    // the operation call.
    return schedule::WeekData(plan, s, schedule::WeekStartAt(plan, Clock::now(), 1), "").Week;
  };
  const std::string before = range();
  auto html = Call("GetScheduleWeekHTML", json::array({1}));
  const std::string after = range();
  ASSERT_TRUE(html) << html.error().Message();
  const std::string page = html->get<std::string>();
  EXPECT_TRUE(page.find(before) != std::string::npos || page.find(after) != std::string::npos) << before;
  // An empty plan renders the no-streams text.
  EXPECT_NE(page.find("На этой неделе стримов нет"), std::string::npos);

  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  ::setenv("QELM_BROWSER", "/usr/bin/chromium", 1);
  auto shot = Call("RenderScheduleWeek", json::array({1}));
  ::unsetenv("QELM_BROWSER");
  ASSERT_TRUE(shot) << shot.error().Message();
  auto png = Base64Decode(shot->get<std::string>());
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // Reads four bytes as a big-endian unsigned number. In a PNG, the IHDR width sits at byte 16 and
  // the height at byte 20.
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>((*png)[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>((*png)[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>((*png)[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>((*png)[at + 3]));
  };
  EXPECT_EQ(be32(16), 1080u);
  EXPECT_EQ(be32(20), 1080u);  // the removed design's size stays the picture's
}

// Paints one fixed picture, as the drawer of the announcements.
class StillDrawer : public announce::Drawer {
 public:
  Result<std::pair<std::string, std::string>> DrawImage(const Context&, const std::string& prompt,
                                                        const std::string&) override {
    prompts.push_back(prompt);
    return std::pair<std::string, std::string>{"drawn sample", "image/webp"};
  }
  std::vector<std::string> prompts;
};

// Picture imports through the shell's dialog into the schedule assets
// folder, previews and a drawn sample, each through its operation.
TEST_F(AppAnnounceTest, PicturesPreviewsAndSamplesThroughTheOperations) {
  const std::string assets = paths_.OverlayDir + "/schedule";
  const std::string picture = home_ / "Кот.PNG";
  ASSERT_TRUE(platform::WriteFile(picture, "png bytes"));
  const std::string big = home_ / "big.jpg";
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp((30 << 20));  // 30 MiB and one byte, without writing them
    out.put('x');
  }
  // The four answers are used in order. The blank one cancels the post import, then the picture
  // becomes the post, the big file is refused as a background, and the picture becomes the
  // background.
  dialog_.Answer(std::string("  "));
  dialog_.Answer(picture);
  dialog_.Answer(big);
  dialog_.Answer(picture);
  auto cancelled = Call("ImportAnnouncePicture");
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(*cancelled, "");
  auto post = Call("ImportAnnouncePicture");
  ASSERT_TRUE(post) << post.error().Message();
  const std::string postName = post->get<std::string>();
  // "Кот.PNG" must end up as "--kot.png", lower-cased and in Latin letters, behind a "post-"
  // prefix.
  EXPECT_TRUE(postName.starts_with("post-") && postName.ends_with("--kot.png")) << postName;
  EXPECT_EQ(platform::ReadFile(assets + "/" + postName).value(), "png bytes");
  auto refused = Call("ImportScheduleBackground");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "картинка больше 30 МБ: выберите файл поменьше");
  auto background = Call("ImportScheduleBackground");
  ASSERT_TRUE(background) << background.error().Message();
  EXPECT_TRUE(background->get<std::string>().starts_with("background-")) << *background;
  // Exactly two files remain: the post and the background. The refused 30 MiB file is never
  // copied.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(assets), std::filesystem::directory_iterator()), 2);
  auto asked = dialog_.Asked();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].title, "Выберите картинку для поста");
  EXPECT_EQ(asked[2].title, "Выберите фон для расписания");
  for (const auto& o : asked) {
    // Every dialog, post or background, offers the same single filter.
    ASSERT_EQ(o.filters.size(), 1u);
    EXPECT_EQ(o.filters[0].displayName, "Картинки");
    EXPECT_EQ(o.filters[0].pattern, "*.png;*.jpg;*.jpeg;*.webp;*.gif");
  }

  // The start message while the channel is offline, as the screen sends it.
  json start = Call("GetAnnounceConfig").value()["messages"][1];
  ASSERT_EQ(start["kind"], "start");
  auto preview = Call("PreviewAnnounceMessage", json::array({start}));
  ASSERT_TRUE(preview) << preview.error().Message();
  // While offline, a "twitch" picture gives no image, only the note.
  EXPECT_EQ((*preview)["image"], "");
  EXPECT_EQ((*preview)["note"],
            "Стрим сейчас не идёт: название, игра и время подставятся при отправке. "
            "Кадр из Twitch появится в посте, когда стрим идёт.");
  EXPECT_NE((*preview)["text"].get<std::string>().find("в эфире!"), std::string::npos);

  // A sample drawn for the message is kept and shown by the preview.
  auto drawer = std::make_shared<StillDrawer>();
  // Swaps in the fixed drawer on the running service, so no provider is called.
  app_->service<announce::Service>()->SetDrawer(drawer);
  start["picture"] = "dade";
  start["dadePrompt"] = "кот в эфире";
  auto drawn = Call("DrawAnnounceSample", json::array({start}));
  ASSERT_TRUE(drawn) << drawn.error().Message();
  // The sample is stored under the message's name, and preview returns it as a PNG data URL.
  EXPECT_EQ(platform::ReadFile(assets + "/sample-start.png").value(), "drawn sample");
  const std::string shown = "data:image/png;base64," + Base64Encode("drawn sample");
  EXPECT_EQ((*drawn)["image"], shown);
  auto again = Call("PreviewAnnounceMessage", json::array({start}));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["image"], shown);
  // The second preview reuses the stored sample: the drawer has been called only once.
  EXPECT_EQ(drawer->prompts, std::vector<std::string>{"кот в эфире"});

  // The week's picture, taken by the real browser.
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  ::setenv("QELM_BROWSER", "/usr/bin/chromium", 1);
  start["picture"] = "week";
  auto week = Call("PreviewAnnounceMessage", json::array({start}));
  ::unsetenv("QELM_BROWSER");
  ASSERT_TRUE(week) << week.error().Message();
  // With the "week" picture, the note drops its sentence about the Twitch frame.
  EXPECT_EQ((*week)["note"], "Стрим сейчас не идёт: название, игра и время подставятся при отправке.");
  const std::string image = (*week)["image"];
  ASSERT_TRUE(image.starts_with("data:image/png;base64,")) << image.substr(0, 80);
  auto png = Base64Decode(image.substr(std::string_view("data:image/png;base64,").size()));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

// The gateway peer is scripted so that social links answer 401 "expired" and a category search for
// Doom answers 500. The peers start before Boot so that their ports can go into the settings.
class AppAnnounceDeliveryTest : public AppAnnounceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qelm::testing::StartNodePeer(gw_, "gateway.js",
                                             {"--token", "gw-token", "--responses",
                                              R"([{"method":"GET","path":"/v1/social/links","status":401,"body":"expired"},)"
                                              R"( {"method":"GET","path":"/v1/twitch/categories?query=Doom","status":500}])"},
                                             gwPort_));
    ASSERT_TRUE(qelm::testing::StartNodePeer(hook_, "webhook_receiver.js", {}, hookPort_));
    Boot({{"gatewayUrl", "http://127.0.0.1:" + std::to_string(gwPort_)}, {"gatewayToken", "gw-token"},
          {"twitchChannel", "Chan"}});
  }
  qelm::testing::Process gw_, hook_;
  int gwPort_ = 0, hookPort_ = 0;
};

TEST_F(AppAnnounceDeliveryTest, TestSendNowLogAndSocialThroughTheOperations) {
  json cfg = Call("GetAnnounceConfig").value();
  // The web hook is saved disabled. TestAnnounceTarget still sends to it, while SendAnnounceNow
  // finds no enabled recipient.
  cfg["targets"] = json::array({{{"id", "wh"}, {"kind", "webhook"}, {"enabled", false},
                                 {"url", "http://127.0.0.1:" + std::to_string(hookPort_) + "/hook"}}});
  ASSERT_TRUE(Call("SaveAnnounceConfig", json::array({cfg})));

  ASSERT_TRUE(Call("TestAnnounceTarget", json::array({"wh"})));
  EXPECT_TRUE(qelm::testing::Eventually([&] { return hook_.Output().find(R"("event":"test")") != std::string::npos; }));
  auto log = Call("GetAnnounceLog");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0]["message"], "Проверка");
  EXPECT_EQ((*log)[0]["ok"], true);
  // Logging a delivery also sends one "announce:log" event to the UI.
  EXPECT_TRUE(qelm::testing::Eventually([&] { return ui_->Of("announce:log").size() == 1; }));

  auto none = Call("SendAnnounceNow", json::array({"start"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "нет включённых получателей для этого сообщения");

  auto signin = Call("GetSocialStatus");
  ASSERT_FALSE(signin);
  // The gateway's 401 is replaced by a prompt to sign in, not passed through.
  EXPECT_EQ(signin.error().Message(), "войдите через сервис QELM в Настройках, чтобы пользоваться ботами QELM");
  auto code = Call("StartTelegramLink");
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ((*code)["bot"], "qelm_test_bot");
  auto channels = Call("GetDiscordChannels", json::array({42}));
  ASSERT_FALSE(channels);
  // The gateway's own error text reaches the caller unchanged.
  EXPECT_EQ(channels.error().Message(), "no such discord link");
  EXPECT_TRUE(Call("RemoveSocialLink", json::array({42})));
}

TEST_F(AppAnnounceDeliveryTest, TheTwitchScheduleThroughTheOperations) {
  // One letter asks for nothing; a failed search is only an empty list.
  EXPECT_EQ(Call("SearchTwitchCategories", json::array({"М"})).value(), ordered_json::array());
  EXPECT_EQ(gw_.Output().find("/v1/twitch/categories"), std::string::npos);
  EXPECT_EQ(Call("SearchTwitchCategories", json::array({"Mine"})).value(),
            ordered_json::array({"Minecraft", "Minecraft Dungeons"}));
  // The scripted 500 for Doom turns into an empty list, not an error.
  EXPECT_EQ(Call("SearchTwitchCategories", json::array({"Doom"})).value(), ordered_json::array());

  json cfg = Call("GetAnnounceConfig").value();
  cfg["schedule"]["timeZone"] = "Europe/Moscow";
  cfg["schedule"]["slots"] = json::array({{{"id", "s1"}, {"enabled", true}, {"title", "Вечер"}, {"game", "Minecraft"},
                                           {"weekdays", {1, 4}}, {"start", "19:00"}, {"durationMin", 180}}});
  ASSERT_TRUE(Call("SaveAnnounceConfig", json::array({cfg})));
  auto synced = Call("SyncScheduleTwitch");
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_EQ((*synced)["segments"].size(), 2u) << *synced;
  EXPECT_EQ((*synced)["lastError"], "");
  // The state operation returns exactly what the last sync returned.
  EXPECT_EQ(Call("GetScheduleTwitchState").value(), *synced);
  EXPECT_TRUE(qelm::testing::Eventually([&] { return !ui_->Of("schedule:twitch").empty(); }));
}

// The real program reaches the senders' services through their endpoint
// variables, and runs the "schedule" plugin with the chat bus held.
TEST(AnnounceProgram, DeliversThroughTheEndpointsAndRunsAsAPlugin) {
  using namespace std::chrono_literals;
  qelm::testing::Program app;
  const auto paths = config::PathsUnder(app.DataDir());
  qelm::testing::Process tg, vk, irc;
  int tgPort = 0, vkPort = 0, ircPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(tg, "telegram_bot_api.js", {"--token", "77:prog"}, tgPort));
  ASSERT_TRUE(qelm::testing::StartNodePeer(vk, "vk_api.js", {"--token", "vk-prog", "--group", "5"}, vkPort));
  ASSERT_TRUE(qelm::testing::StartNodePeer(irc, "twitch-irc-peer.js", {"--token", "tok"}, ircPort));
  ASSERT_TRUE(platform::MkdirAll(paths.ConfigDir));
  // Both targets are enabled and hold tokens. The "end" message's {link} must become the channel
  // address.
  ASSERT_TRUE(platform::WriteFile(paths.AnnounceJSON, json{{"targets", json::array({
      {{"id", "tg"}, {"kind", "telegram"}, {"enabled", true}, {"chatId", "-100"}, {"token", "77:prog"}, {"button", true}},
      {{"id", "vk"}, {"kind", "vk"}, {"enabled", true}, {"chatId", "club5"}, {"token", "vk-prog"}},
  })}, {"messages", json::array({{{"id", "end"}, {"kind", "end"}, {"enabled", true}, {"text", "Спасибо! {link}"}}})}}
                                                       .dump()));
  json settings = {{"twitchChannel", "#Chan"}, {"twitchUser", "streamer"}, {"twitchOAuth", "oauth:tok"},
                   {"httpPort", qelm::testing::FreePort()}};
  ASSERT_TRUE(app.WriteSettings(EncodeJSON(settings)));
  // The endpoint variables send IRC, Telegram and VK traffic to the local peers.
  ASSERT_TRUE(app.Start({}, {{"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort)},
                             {"QELM_ENDPOINT_TELEGRAM", "http://127.0.0.1:" + std::to_string(tgPort)},
                             {"QELM_ENDPOINT_VK", "http://127.0.0.1:" + std::to_string(vkPort) + "/method"}}));
  ASSERT_FALSE(app.WaitForAddress().empty()) << app.Output();
  ASSERT_TRUE(qelm::testing::Eventually([&] { return app.Call("GetServices", json::array())["ok"] == true; }, 20s));

  json tested = app.Call("TestAnnounceTarget", json::array({"tg"}));
  ASSERT_EQ(tested["ok"], true) << tested << tg.Output();
  EXPECT_NE(tg.Output().find("/bot77:prog/sendMessage"), std::string::npos) << tg.Output();
  // The button's address uses the channel without "#" and in lower case.
  EXPECT_NE(tg.Output().find("https://twitch.tv/chan"), std::string::npos);  // the button's address
  json sent = app.Call("SendAnnounceNow", json::array({"end"}));
  ASSERT_EQ(sent["ok"], true) << sent << vk.Output();
  // Group 5 is posted to as owner_id "-5", the VK convention for a community wall.
  EXPECT_NE(vk.Output().find(R"("owner_id":"-5")"), std::string::npos) << vk.Output();
  json log = app.Call("GetAnnounceLog", json::array())["result"];
  // The three entries fit the one test plus one delivery for each of the two enabled targets,
  // newest first.
  ASSERT_EQ(log.size(), 3u) << log;
  EXPECT_EQ(log[0]["message"], "Конец стрима");
  EXPECT_NE(vk.Output().find("https://twitch.tv/chan"), std::string::npos);  // the link attached

  ASSERT_EQ(app.Call("StartService", json::array({"schedule"}))["ok"], true) << app.Output();
  // Starting the plugin must make the program join #chan as the configured user.
  ASSERT_TRUE(irc.WaitForOutput("join streamer #chan", 15s)) << irc.Output();
  json services = app.Call("GetServices", json::array())["result"];
  bool running = false;
  for (const auto& s : services)
    if (s["name"] == "schedule") running = s["running"];
  EXPECT_TRUE(running) << services;
  EXPECT_EQ(app.Call("StopService", json::array({"schedule"}))["ok"], true);
  EXPECT_EQ(app.Stop(), 0);
  // Nothing the program wrote names a token.
  for (const auto& f : {paths.AnnounceState}) {
    // A missing state file reads as empty text and passes the check.
    auto text = platform::ReadFile(f).value_or("");
    EXPECT_EQ(text.find("77:prog"), std::string::npos);
    EXPECT_EQ(text.find("vk-prog"), std::string::npos);
  }
}

TEST(AppAnnounceNotReady, OperationsWaitForStartUp) {
  qelm::testing::TempDir home;
  home.SetConfigHome();
  // The App is built but never started, so every operation must fail the readiness check with the
  // same message.
  App app;
  for (const char* op : {"GetAnnounceConfig", "GetAnnounceLog", "GetSocialStatus", "StartTelegramLink",
                         "StartDiscordLink", "SyncScheduleTwitch", "GetScheduleTwitchState", "ImportAnnouncePicture",
                         "ImportScheduleBackground"}) {
    auto r = Ops::Table().Invoke(app, op, json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "app is not initialized");
  }
}

}  // namespace
}  // namespace qelm::app
