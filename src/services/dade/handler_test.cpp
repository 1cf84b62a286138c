// The overlay page's routes behind the real local server, asked with curl:
// the page and its files, the methods, the settings answer, and which
// pictures are ever served.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "server/server.h"
#include "services/dade/service.h"
#include "storage/db.h"
#include "testing/curl.h"
#include "testing/page_routes.h"
#include "testing/plugin_fakes.h"
#include "testing/support.h"

namespace qelm::dade {
namespace {

using namespace std::chrono_literals;

// Runs the overlay page's routes from Service::Handler behind a PageServer and asks them over HTTP
// with curl. The fixture opens a fresh database in a temporary folder, builds a Service over it,
// the dade.json path and the images folder, and mounts the handler. A test that needs other
// settings or no database builds a new Service and calls Serve again, which replaces the server.
// The tests cover the embedded files and refused methods, the settings answer and its escaping,
// and which stored pictures the image route hands out.
class DadeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::Open(dir_ / "app.db");
    ASSERT_TRUE(db);
    db_ = *db;
    svc_ = Service::New(hub_, nullptr, db_, dir_ / "dade.json", images_);
    Serve(svc_);
  }
  // A server of its own with the two routes the program mounts.
  void Serve(const std::shared_ptr<Service>& svc) {
    // The previous server is destroyed before the new one is made, so only one is running at a
    // time.
    page_.reset();
    page_ = std::make_unique<qelm::testing::PageServer>("/overlay/dade", svc->Handler());
  }
  qelm::testing::CurlResult Get(const std::string& path, std::vector<std::string> extra = {}) {
    return page_->Get(path, std::move(extra));
  }

  qelm::testing::TempDir dir_;
  // Members initialise in declaration order, so dir_ exists before images_ builds its path on it.
  std::string images_ = dir_ / "overlays/dade";
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<qelm::testing::EventRecorder> hub_ = std::make_shared<qelm::testing::EventRecorder>();
  std::shared_ptr<Service> svc_;
  std::unique_ptr<qelm::testing::PageServer> page_;
};

TEST_F(DadeRoutes, ThePageItsFilesAndTheMethods) {
  // "dade.html" is the embedded page, yet asking for it by that name is 404: only the bare path,
  // "/" and "index.html" reach it. "img/" with no name is 404 too.
  qelm::testing::ExpectPageFiles(
      *page_,
      {
          {"/overlay/dade", 200, "text/html; charset=utf-8", "<title>QELM — Duva</title>"},
          {"/overlay/dade/", 200, "text/html; charset=utf-8", "<title>QELM — Duva</title>"},
          {"/overlay/dade/index.html", 200, "text/html; charset=utf-8", "/overlay/overlay.js"},
          {"/overlay/dade/dade.js", 200, "text/javascript; charset=utf-8", "dade:show"},
          {"/overlay/dade/dade.css", 200, "text/css; charset=utf-8", ".bubble"},
          {"/overlay/dade/dade.html", 404, "", "404 page not found\n"},
          {"/overlay/dade/img/", 404, "", "404 page not found\n"},
          {"/overlay/dade/other", 404, "", "404 page not found\n"},
      });
  std::string page = Get("/overlay/dade").body;
  // The stylesheet must come before the shared overlay script, and that script before the page's
  // own.
  size_t css = page.find("/overlay/dade/dade.css"), client = page.find("/overlay/overlay.js"),
         script = page.find("/overlay/dade/dade.js");
  EXPECT_TRUE(css < client && client < script) << page;
  EXPECT_NE(page.find(R"(<html lang="ru">)"), std::string::npos);

  // -I sends HEAD, which gets status 200 and an empty body.
  auto head = Get("/overlay/dade/dade.js", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Only GET and HEAD are accepted, including on the config route.
  qelm::testing::ExpectMethodsRefused(*page_, {"POST", "PUT", "DELETE"},
                                      {"/overlay/dade", "/overlay/dade/", "/overlay/dade/config"});
}

TEST_F(DadeRoutes, TheSettingsAnswer) {
  // A hand-edited file: the font's name holds markup.
  ASSERT_TRUE(platform::WriteFile(dir_ / "dade.json",
                                  R"({"look": {"fontFamily": "Comic <b>&</b>", "position": "top-left"}})"));
  // loadConfig keeps the markup as written; only the route's answer escapes it.
  auto c = loadConfig(dir_ / "dade.json").value();
  ASSERT_EQ(c.Look.FontFamily, "Comic <b>&</b>");
  // A new Service and server are built over the edited file before it is asked.
  svc_ = Service::New(hub_, nullptr, db_, dir_ / "dade.json", images_);
  Serve(svc_);
  auto r = Get("/overlay/dade/config");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("cache-control"), "no-cache");
  ASSERT_TRUE(r.body.ends_with("}\n")) << r.body;
  EXPECT_EQ(r.body.find("<b>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"(Comic \u003cb\u003e\u0026\u003c/b\u003e)"), std::string::npos) << r.body;
  json body = ParseJSON(r.body).value();
  EXPECT_EQ(body.size(), 1u);
  EXPECT_EQ(body["look"], json(ConfigJSON(c)["look"]));
  EXPECT_EQ(body["look"]["position"], "top-left");

  // Damaged settings: 500 with the reason; the page itself still loads.
  ASSERT_TRUE(platform::WriteFile(dir_ / "dade.json", R"({"look": {"fontSize": 1.5}})"));
  auto fresh = Service::New(hub_, nullptr, db_, dir_ / "dade.json", images_);
  Serve(fresh);
  auto bad = Get("/overlay/dade/config");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.starts_with("dade.json: ")) << bad.body;
  // Only the config route reads the file; the page comes from the embedded folder.
  EXPECT_EQ(Get("/overlay/dade/").status, 200);
}

TEST_F(DadeRoutes, OnlyShownPicturesAreServed) {
  ASSERT_TRUE(platform::MkdirAll(images_));
  // The same bytes are written for every picture, so each 200 answer can be compared whole.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
  // Only the statuses "shown" and "done" serve, and only for names validImageName accepts:
  // "dade.json" and the upper-case ".PNG" are refused even when shown.
  struct Case {
    std::string image, status;
    int want;
  } cases[] = {
      {"1-100.png", "pending", 404}, {"2-100.png", "shown", 200}, {"3-100.jpg", "done", 200},
      {"4-100.png", "rejected", 404}, {"5-100.webp", "failed", 404}, {"dade.json", "shown", 404},
      {"6-100.PNG", "shown", 404},
  };
  for (const auto& c : cases) {
    // Each row gets both a database request and a file on disk, so each 404 comes from the status
    // or name check, not from a missing file.
    ASSERT_TRUE(db_->InsertDadeRequest({.Feature = "draw", .Image = c.image, .Status = c.status}));
    ASSERT_TRUE(platform::WriteFile(images_ + "/" + c.image, png));
  }
  for (const auto& c : cases) {
    auto r = Get("/overlay/dade/img/" + c.image);
    EXPECT_EQ(r.status, c.want) << c.image;
    if (c.want == 200) {
      EXPECT_EQ(r.body, png);
      EXPECT_EQ(r.Header("cache-control"), "max-age=86400");
      EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    } else {
      EXPECT_EQ(r.body, "404 page not found\n") << c.image;
    }
  }
  EXPECT_EQ(Get("/overlay/dade/img/2-100.png").Header("content-type"), "image/png");
  // Byte ranges are honoured: bytes 0-3 answer 206 with the first four bytes.
  auto range = Get("/overlay/dade/img/2-100.png", {"-r", "0-3"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, png.substr(0, 4));
  // Shown, but its file is gone.
  ASSERT_TRUE(db_->InsertDadeRequest({.Feature = "draw", .Image = "7-100.png", .Status = "shown"}));
  // A request marked shown whose file is absent still answers 404.
  EXPECT_EQ(Get("/overlay/dade/img/7-100.png").status, 404);
  // A name that hides a path never leaves the folder.
  for (const char* path : {"/overlay/dade/img/../app.db", "/overlay/dade/img/%2e%2e%2fapp.db", "/overlay/dade/img//2-100.png"})
    EXPECT_NE(Get(path).status, 200) << path;

  // Without a database nothing is served.
  auto bare = Service::New(hub_, nullptr, nullptr, dir_ / "dade.json", images_);
  // With no database the image route refuses every name, even one whose file exists.
  Serve(bare);
  EXPECT_EQ(Get("/overlay/dade/img/2-100.png").status, 404);
}

}  // namespace
}  // namespace qelm::dade
