// The counters' pages over the real loopback server with curl as the
// browser: which paths reach a page, the configuration a page loads, the
// page files even with broken settings, and which stored files are served.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "server/server.h"
#include "services/counter/test_support.h"
#include "testing/curl.h"

namespace qelm::counter {
namespace {

// A handler's answer kept in memory.
struct Recorded : server::ResponseWriter {
  // Streams and WebSockets are refused. Status and Body come from server::ResponseWriter, which
  // keeps what the handler wrote.
  std::unique_ptr<server::Stream> StartStream() override { return nullptr; }
  std::shared_ptr<server::WebSocket> UpgradeWebSocket(const server::WebSocketOptions&) override { return nullptr; }
};

class CounterPages : public test::Bench {
 protected:
  void SetUp() override {
    Bench::SetUp();
    // Make builds the service before the handler is mounted, since Handler needs svc_.
    Make();
    srv_.Mount("/overlay/counter/", svc_->Handler());
    srv_.Start();
    // The server is created on port 0, so the real port is read back after Start.
    base_ = "http://127.0.0.1:" + std::to_string(srv_.Port());
  }
  void TearDown() override {
    (void)srv_.Shutdown(Context::Background());
    Bench::TearDown();
  }
  // Extra curl arguments come first and the URL last.
  qelm::testing::CurlResult Get(const std::string& path, std::vector<std::string> extra = {}) {
    extra.push_back(base_ + path);
    return qelm::testing::Curl(extra);
  }
  // Source writes a file into the test folder for ImportAsset to import from.
  std::string Source(const std::string& name, std::string_view data) {
    std::string p = dir_ / name;
    EXPECT_TRUE(platform::WriteFile(p, data));
    return p;
  }

  server::Server srv_{0, ""};
  std::string base_;
};

// Ids are case-sensitive ("Deaths" gets 404). An empty id, an unknown sub-path and "asset/" with
// no name all get 404, and anything but GET or HEAD gets 405. The index page refers to the shared
// files under "_/".
TEST_F(CounterPages, PathsThatReachAPage) {
  struct Case {
    std::string method, path;
    int status;
    std::string has;
  } cases[] = {
      {"GET", "/overlay/counter/deaths", 200, "/overlay/counter/_/counter.js"},
      {"GET", "/overlay/counter/deaths/", 200, "/overlay/counter/_/counter.js"},
      {"GET", "/overlay/counter/deaths/index.html", 200, "/overlay/overlay.js"},
      {"GET", "/overlay/counter/Deaths", 404, "404 page not found"},
      {"GET", "/overlay/counter/", 404, "404 page not found"},
      {"GET", "/overlay/counter/deaths/other", 404, "404 page not found"},
      {"GET", "/overlay/counter/deaths/asset/", 404, "404 page not found"},
      {"GET", "/overlay/counter/_/counter.css", 200, ".d-plate"},
      {"GET", "/overlay/counter/_/nothing.js", 404, "404 page not found"},
      {"POST", "/overlay/counter/deaths", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path, {"-X", c.method});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_NE(r.body.find(c.has), std::string::npos) << c.path << ": " << r.body;
  }
  auto page = Get("/overlay/counter/deaths");
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("cache-control"), "no-cache");
  EXPECT_EQ(Get("/overlay/counter/_/counter.js").Header("content-type"), "text/javascript; charset=utf-8");
  // -I sends HEAD, which serve accepts like GET.
  EXPECT_EQ(Get("/overlay/counter/deaths", {"-I"}).status, 200);
}

TEST_F(CounterPages, PageFilesNeedNoSettingsAndStayInTheirFolder) {
  ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
  // counters.json is made unreadable before any request, so every answer below runs with broken
  // settings.
  ASSERT_TRUE(platform::WriteFile(configPath_, "{ broken"));
  auto js = Get("/overlay/counter/_/counter.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_NE(js.body.find("connectOverlay"), std::string::npos);
  // The server redirects unclean paths itself; the handler cleans what
  // reaches it all the same, below the page files' own root.
  auto handler = svc_->Handler();
  // Calling the handler directly skips the server's redirect of unclean paths, so the handler's
  // own cleaning is what gets tested.
  auto direct = [&](const std::string& path) {
    server::Request req;
    req.method = "GET";
    req.path = path;
    Recorded w;
    handler(req, w);
    return std::pair<int, std::string>(w.Status(), w.Body());
  };
  // Each of these cleans to "/counter.js" below the page files' root. ".." cannot climb above that
  // root, so the body equals the real file's.
  for (std::string path : {"/overlay/counter/_/./counter.js", "/overlay/counter/_/../../counter.js",
                           "/overlay/counter/_/a/../../counter.js", "/overlay/counter/_//counter.js"}) {
    auto [status, body] = direct(path);
    EXPECT_EQ(status, 200) << path;
    EXPECT_EQ(body, js.body) << path;
  }
  // These clean to names that are not embedded, or to an empty name for "_/", and get 404. Sent as
  // they are through the real server, the body never shows the settings file's content.
  for (std::string path : {"/overlay/counter/_/../../../etc/passwd", "/overlay/counter/_/../config/counters.json",
                           "/overlay/counter/_/../../service.cpp", "/overlay/counter/_/"}) {
    auto [status, body] = direct(path);
    EXPECT_EQ(status, 404) << path << ": " << body;
    EXPECT_EQ(Get(path, {"--path-as-is"}).body.find("broken"), std::string::npos) << path;
  }
  // A counter's page does need them.
  auto page = Get("/overlay/counter/deaths");
  // A counter's own page does read the settings and answers 500 with the load error, which names
  // counters.json.
  EXPECT_EQ(page.status, 500);
  EXPECT_NE(page.body.find("counters.json"), std::string::npos) << page.body;
}

// Look is set to 640 by 200 in every round. Only "custom" reports those numbers; the other designs
// report their fixed sizes, and only "custom" gets a background URL.
TEST_F(CounterPages, ConfigurationOfEachDesign) {
  FileConfig cfg = DefaultConfig();
  cfg.Counters[0].Look.FontFile = "font-1--a.ttf";
  cfg.Counters[0].Look.Background = "background-1--b.png";
  struct Case {
    std::string design;
    int64_t width, height;
    bool background;
  } cases[] = {
      {"plate", 480, 140, false}, {"big", 360, 240, false},  {"neon", 480, 180, false},
      {"board", 420, 170, false}, {"custom", 640, 200, true},
  };
  for (const auto& c : cases) {
    cfg.Counters[0].Look.Design = c.design;
    cfg.Counters[0].Look.Width = 640;
    cfg.Counters[0].Look.Height = 200;
    ASSERT_TRUE(svc_->SaveConfig(cfg));
    auto r = Get("/overlay/counter/deaths/config");
    ASSERT_EQ(r.status, 200) << c.design;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("cache-control"), "no-cache");
    json got = ParseJSON(r.body).value();
    EXPECT_EQ(got["width"], c.width) << c.design;
    EXPECT_EQ(got["height"], c.height) << c.design;
    EXPECT_EQ(got["fontUrl"], "asset/font-1--a.ttf") << c.design;
    EXPECT_EQ(got["backgroundUrl"], c.background ? "asset/background-1--b.png" : "") << c.design;
  }
  // After Add, the config reports the counter's current value, 7.
  ASSERT_TRUE(svc_->Add("deaths", 7));
  json got = ParseJSON(Get("/overlay/counter/deaths/config").body).value();
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(got["id"], "deaths");
  EXPECT_EQ(got["name"], "Смерти");
  EXPECT_EQ(got["value"], 7);
  EXPECT_EQ(got["kind"], "number");
  EXPECT_EQ(got["look"]["design"], "custom");
  // A number counter's config has no "timer" key.
  EXPECT_FALSE(got.contains("timer"));
}

TEST_F(CounterPages, OnlyTheSavedFilesAreServed) {
  // An import alone does not make the file reachable: it is served only once the saved settings
  // name it.
  auto bg = svc_->ImportAsset("deaths", "background", Source("Sunset.png", std::string(1000, 'p')));
  ASSERT_TRUE(bg) << bg.error().Message();
  std::string url = "/overlay/counter/deaths/asset/" + bg->File;
  EXPECT_EQ(Get(url).status, 404);

  FileConfig cfg = DefaultConfig();
  cfg.Counters[0].Look.Background = bg->File;
  ASSERT_TRUE(svc_->SaveConfig(cfg));
  auto whole = Get(url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 1000u);
  EXPECT_EQ(whole.Header("cache-control"), "no-cache");
  // A Range request gets 206 with just the ten bytes asked for, through server::ServeFiles.
  auto part = Get(url, {"-H", "Range: bytes=10-19"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string(10, 'p'));

  // On disk yet not named by the settings, or not an asset name: 404.
  ASSERT_TRUE(platform::WriteFile(dir_ / "overlays/counters/deaths/font-5.ttf", "f"));
  ASSERT_TRUE(platform::WriteFile(dir_ / "overlays/counters/deaths/notes.txt", "n"));
  // "x/" plus a saved name is refused, so a name with a folder in it never matches a saved one.
  for (const std::string& name : std::vector<std::string>{"font-5.ttf", "notes.txt", "x/" + bg->File})
    EXPECT_EQ(Get("/overlay/counter/deaths/asset/" + name).status, 404) << name;
}

}  // namespace
}  // namespace qelm::counter
