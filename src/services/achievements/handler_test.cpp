// The popup page's routes behind the real local server, asked with curl:
// the page and its files, the methods, the settings answer with its
// sample, and which icon names are ever served.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "server/server.h"
#include "services/achievements/page.h"
#include "services/achievements/service_test_support.h"
#include "testing/curl.h"
#include "testing/page_routes.h"

namespace qelm::achievements {
namespace {

// Fixture that puts the service's route behind a real local server; assets_ is the folder the icon
// route reads from.
class PageRoutes : public test::ServiceBench {
 protected:
  void SetUp() override {
    ServiceBench::SetUp();
    assets_ = dir_ / "overlays/achievements";
  }
  // The server holds the service's handler, so it is stopped before the bench removes the service
  // and its folder.
  void TearDown() override {
    page_.reset();
    ServiceBench::TearDown();
  }
  // The service (over cfg, when given) behind a server with the two
  // routes the program mounts.
  void Serve(std::optional<FileConfig> cfg = std::nullopt) {
    Service& s = Make();
    // Given settings are saved before the server starts, so the first request already reads them.
    if (cfg) ASSERT_TRUE(s.SaveConfig(*cfg));
    page_ = std::make_unique<qelm::testing::PageServer>("/overlay/achievements", s.Handler());
  }
  qelm::testing::CurlResult Get(const std::string& path, std::vector<std::string> extra = {}) {
    return page_->Get(path, std::move(extra));
  }

  std::string assets_;
  std::unique_ptr<qelm::testing::PageServer> page_;
};

// The bare path, a trailing slash and index.html all serve achievements.html, but that name itself
// is not a route. An empty asset name fails the icon-name check.
TEST_F(PageRoutes, ThePageItsFilesAndTheMethods) {
  Serve();
  qelm::testing::ExpectPageFiles(
      *page_,
      {
          {"/overlay/achievements", 200, "text/html; charset=utf-8", "<title>QELM — достижения</title>"},
          {"/overlay/achievements/", 200, "text/html; charset=utf-8", "<title>QELM — достижения</title>"},
          {"/overlay/achievements/index.html", 200, "text/html; charset=utf-8", "/overlay/overlay.js"},
          {"/overlay/achievements/achievements.js", 200, "text/javascript; charset=utf-8", "achievement:show"},
          {"/overlay/achievements/achievements.css", 200, "text/css; charset=utf-8", ".card"},
          {"/overlay/achievements/achievements.html", 404, "", "404 page not found\n"},
          {"/overlay/achievements/other.js", 404, "", "404 page not found\n"},
          {"/overlay/achievements/asset/", 404, "", "404 page not found\n"},
      });
  // The page loads its style, then the shared client, then its script.
  std::string page = Get("/overlay/achievements").body;
  // The page must name its style before the shared client, and the client before its script.
  size_t css = page.find("/overlay/achievements/achievements.css"), client = page.find("/overlay/overlay.js"),
         script = page.find("/overlay/achievements/achievements.js");
  EXPECT_TRUE(css < client && client < script) << page;

  // HEAD gets the headers of GET; every other method 405, on any path.
  auto head = Get("/overlay/achievements/achievements.js", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(head.body, "");
  // The method check comes before any path match, so even an unknown path answers 405 for these.
  qelm::testing::ExpectMethodsRefused(
      *page_, {"POST", "PUT", "DELETE", "PATCH"},
      {"/overlay/achievements", "/overlay/achievements/config", "/overlay/achievements/nothing"});
}

TEST_F(PageRoutes, TheSettingsAnswerWithItsSample) {
  FileConfig cfg = DefaultConfig();
  // Markup in the title checks that the settings answer carries it escaped.
  cfg.Look.Title = "Ура <b>&</b>";
  cfg.Achievements.insert(cfg.Achievements.begin(),
                          {{.ID = "pic", .Name = "Картинка", .Description = "С картинкой", .Icon = "img:icon-7.png",
                            .Metric = "s_streams", .Threshold = 1, .Tier = "silver", .Enabled = false},
                           {.ID = "emoji", .Name = "Эмодзи", .Description = "Секрет", .Icon = "🎯", .Metric = "messages",
                            .Threshold = 3, .Tier = "bronze", .Secret = true, .Enabled = true}});
  Serve(cfg);
  // The built-in sample card: no achievement id, an emoji icon and no icon URL.
  const ordered_json builtin = {{"achievementId", ""}, {"name", "Болтун стрима"},
                                {"description", "Больше всех писал за стрим"},
                                {"icon", "\U0001F5E3\uFE0F"}, {"iconUrl", ""}, {"tier", "gold"},
                                {"user", "Зритель"}, {"streamer", false}, {"rarity", 3.2}};
  auto of = [](std::string id, std::string name, std::string desc, std::string icon, std::string url,
               std::string tier) {
    return ordered_json{{"achievementId", id}, {"name", name}, {"description", desc}, {"icon", icon},
                        {"iconUrl", url},      {"tier", tier}, {"user", "Зритель"},   {"streamer", false},
                        {"rarity", 3.2}};
  };
  struct Case {
    std::string query;
    ordered_json sample;
  } cases[] = {
      {"", builtin},
      {"?sample=", builtin},
      {"?sample=nobody", builtin},
      {"?sample=EMOJI", builtin},  // ids match exactly
      // Disabled, secret or the streamer's: a sample all the same.
      {"?sample=emoji", of("emoji", "Эмодзи", "Секрет", "🎯", "", "bronze")},
      {"?sample=pic", of("pic", "Картинка", "С картинкой", "", "/overlay/achievements/asset/icon-7.png", "silver")},
  };
  for (const auto& c : cases) {
    auto r = Get("/overlay/achievements/config" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("cache-control"), "no-cache");
    // The body must be a complete JSON object followed by a newline.
    ASSERT_TRUE(r.body.ends_with("}\n")) << r.body;
    auto body = ParseJSON(r.body).value();
    EXPECT_EQ(body["sample"], json(c.sample)) << c.query;
    EXPECT_EQ(body["look"], json(ordered_json(cfg.Look))) << c.query;
    // Markup in the settings never appears as markup in the answer.
    EXPECT_EQ(r.body.find("<b>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"(\u003cb\u003e\u0026\u003c/b\u003e)"), std::string::npos) << r.body;
  }
}

// A settings file that does not parse makes the settings route answer 500, with the file's name at
// the start of the message.
TEST_F(PageRoutes, SettingsThatCannotBeReadAnswer500) {
  ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
  ASSERT_TRUE(platform::WriteFile(path_, "{not json"));
  Serve();
  auto r = Get("/overlay/achievements/config");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("achievements.json: ")) << r.body;
  EXPECT_TRUE(r.body.ends_with("\n"));
  // The page itself does not need the settings.
  EXPECT_EQ(Get("/overlay/achievements").status, 200);
}

// Files of every name lie in the folder; only names that pass validIconFile are served, whatever
// else is there.
TEST_F(PageRoutes, OnlyIconNamesAreEverServed) {
  ASSERT_TRUE(platform::MkdirAll(assets_ + "/sub"));
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(100, 'p');
  for (const char* name : {"icon-123.png", "icon-5.jpeg", "icon-9.jpg", "logo-1.png", "icon-1.PNG", "icon-.png",
                           "sub/icon-2.png", "icon-77.webp", "icon-8.gif"})
    ASSERT_TRUE(platform::WriteFile(assets_ + "/" + name, png));
  Serve();
  struct Case {
    std::string name;
    int status;
    std::string type;
  } cases[] = {
      {"icon-123.png", 200, "image/png"},
      {"icon-9.jpg", 200, "image/jpeg"},
      {"icon-77.webp", 200, "image/webp"},
      {"icon-8.gif", 200, "image/gif"},
      {"icon-5.jpeg", 404, ""},      // stored names never end in ".jpeg"
      {"logo-1.png", 404, ""},       // another prefix
      {"icon-1.PNG", 404, ""},       // capitals
      {"icon-.png", 404, ""},        // no number
      {"sub/icon-2.png", 404, ""},   // a folder part
      {"icon-404.png", 404, ""},     // a valid name without a file
  };
  for (const auto& c : cases) {
    auto r = Get("/overlay/achievements/asset/" + c.name);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.name;
      continue;
    }
    EXPECT_EQ(r.Header("content-type"), c.type) << c.name;
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*") << c.name;
    EXPECT_EQ(r.Header("cache-control"), "no-cache") << c.name;
    EXPECT_EQ(r.body, png) << c.name;
  }
  // Ranges and conditional requests, as for any static file.
  auto part = Get("/overlay/achievements/asset/icon-123.png", {"-H", "Range: bytes=0-3"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "\x89PNG");
  EXPECT_EQ(part.Header("access-control-allow-origin"), "*");
  std::string modified = Get("/overlay/achievements/asset/icon-123.png").Header("last-modified");
  ASSERT_FALSE(modified.empty());
  auto again = Get("/overlay/achievements/asset/icon-123.png", {"-H", "If-Modified-Since: " + modified});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

// A valid name is exactly "icon-", one or more digits, and one of four lowercase extensions,
// matched over the whole name. ".jpeg" is refused because ImportIcon stores it as ".jpg".
TEST(IconNames, TheStoredFormAlone) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"icon-1.png", true},     {"icon-1734460000000000000.jpg", true}, {"icon-0.gif", true},
      {"icon-12.webp", true},   {"icon-1.jpeg", false},                 {"icon-1.png.png", false},
      {"icon-1a.png", false},   {"xicon-1.png", false},                 {"icon-1.png ", false},
      {"icon-1.svg", false},    {"dir/icon-1.png", false},              {"", false},
      {"icon--1.png", false},   {"icon-1.Png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validIconFile(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace qelm::achievements
