// The chat plugin behind the real local server: donation lines reach chat
// overlay pages over "/ws", and imported packages are listed and served
// (a refused import leaves the served package as it was).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <type_traits>

#include "donations/service.h"
#include "net/http.h"
#include "platform/platform.h"
#include "server/server.h"
#include "services/chat/page.h"
#include "services/chat/service.h"
#include "overlaypkg/zip_test_support.h"
#include "testing/support.h"

namespace qelm::chatsvc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace test = overlaypkg::test;

class OverlayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<core::Hub>();
    server_ = std::make_shared<server::Server>(0, "");
    // Hub broadcasts go out through the server, which is how the donation test's page receives its
    // chat events.
    hub_->SetBroadcaster(server_);
    server_->Start();
    bus_ = std::make_shared<chat::Bus>(
        hub_, nullptr,
        [] {
          // A default-constructed value of whatever ConfigFunc returns, with only the channel
          // filled in.
          std::invoke_result_t<chat::ConfigFunc> s;
          s.TwitchChannel = "chan";
          return s;
        },
        nullptr);
    bus_->SkipNetworkStart();
    ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
    ASSERT_TRUE(platform::WriteFile(dir_ / "config/chat.json",
                                    R"({"donations": {"showInOverlay": true, "minAmount": 50}})"));
    Options o;
    // A send that reports success without sending, so the service can reply without a chat
    // connection.
    o.send = [](const Context&, const chat::SendRequest&) -> qelm::Status { return {}; };
    svc_ = Service::New(hub_, bus_, dir_ / "config/chat.json", dir_ / "overlays/chat", o);
    // The config provider holds only a weak reference, so the mounted routes do not keep the
    // service alive.
    std::weak_ptr<Service> weak = svc_;
    Mount({.state = [this] { return state_; },
           .config = [weak]() -> json { return weak.lock()->OverlayPublic(); },
           .overlaysDir = dir_ / "overlays/chat"});
  }
  // The service stops before the server shuts down, within a three-second deadline.
  void TearDown() override {
    (void)svc_->Stop();
    (void)server_->Shutdown(Context::Background().WithTimeout(3s));
  }
  void Mount(OverlaySources src) {
    // Mounting must succeed for every route and page kind; the page kinds decide which broadcast
    // events each connected page is sent.
    for (auto& r : OverlayRoutes(std::move(src))) ASSERT_TRUE(server_->Mount(std::move(r)));
    for (auto& [kind, k] : PageKinds()) ASSERT_TRUE(server_->AddPageKind(kind, std::move(k)));
  }
  std::string URL(const std::string& path) const { return "http://" + server_->Addr() + path; }
  net::HTTPResponse Get(const std::string& path) {
    auto r = net::HTTPClient().Do(Context::Background(), {.url = URL(path), .timeout = 5000ms});
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : net::HTTPResponse{};
  }

  qelm::testing::TempDir dir_;
  std::shared_ptr<core::Hub> hub_;
  std::shared_ptr<server::Server> server_;
  std::shared_ptr<chat::Bus> bus_;
  std::shared_ptr<Service> svc_;
  std::string state_;  // what the state route answers; empty: nothing yet
};

// The routes with nothing behind them yet and then with what they read:
// the state and settings are read at each request.
TEST(ChatOverlayRoutes, DefaultsAndProviders) {
  // With empty sources the routes answer fixed defaults; a second server then checks that the
  // state and config providers are read again on every request.
  auto srv = std::make_shared<server::Server>(0, "");
  std::string state;
  json config;
  for (auto& r : OverlayRoutes({})) srv->Mount(r);
  srv->Start();
  auto get = [&](const std::string& path, const std::string& method = "GET") {
    auto r = net::HTTPClient().Do(Context::Background(),
                                  {.method = method, .url = "http://" + srv->Addr() + path, .timeout = 5000ms});
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : net::HTTPResponse{};
  };
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // prefix of the body; empty: not checked
  } cases[] = {
      {"GET", "/overlay/chat/state", 200,
       R"({"chatterCount":0,"chatters":[],"game":"","live":false,"title":"","uptime":"","viewers":0})" "\n"},
      {"GET", "/overlay/chat/config", 200, R"({"fields":{},"style":"classic","styles":[]})" "\n"},
      {"GET", "/overlay/chat/styles.json", 200, "[]\n"},
      {"HEAD", "/overlay/viewers", 405, ""},
      {"POST", "/overlay/chat/state", 405, "method not allowed\n"},
      {"POST", "/overlay/chat/config", 405, "method not allowed\n"},
      {"GET", "/overlay/viewers", 200, "<!doctype html>"},
      {"GET", "/overlay/chat/custom/", 404, "404 page not found\n"},
      {"GET", "/overlay/chat/custom/x.css", 404, "404 page not found\n"},
  };
  // The body is compared only up to the length of the expected prefix, and only when a prefix is
  // given; the page route answers GET but refuses HEAD with 405.
  for (const auto& c : cases) {
    auto r = get(c.path, c.method);
    EXPECT_EQ(r.statusCode, c.status) << c.method << " " << c.path;
    if (!c.body.empty()) EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.path;
  }
  EXPECT_EQ(get("/overlay/chat/state").Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(get("/overlay/chat/state").Header("Cache-Control"), "no-cache");
  (void)srv->Shutdown(Context::Background().WithTimeout(3s));

  // "<" is escaped; the styles come from the settings as they are.
  srv = std::make_shared<server::Server>(0, "");
  for (auto& r : OverlayRoutes({.state = [&] { return state; }, .config = [&] { return config; }})) srv->Mount(r);
  srv->Start();
  state = EncodeJSON(json{{"live", true}, {"viewers", 5}, {"title", "<b>&"}});
  EXPECT_EQ(get("/overlay/chat/state").body, R"({"live":true,"title":"\u003cb\u003e\u0026","viewers":5})" "\n");
  // A state of "null" passes through as it is.
  state = "null";  // the bus is gone
  EXPECT_EQ(get("/overlay/chat/state").body, "null\n");
  config = json{{"style", "bubbles"}, {"styles", json::array({"a"})}};
  // styles.json answers the config's "styles" list; once the config has no such key it answers an
  // empty list.
  EXPECT_EQ(get("/overlay/chat/styles.json").body, "[\"a\"]\n");
  EXPECT_EQ(get("/overlay/chat/config").body, R"({"style":"bubbles","styles":["a"]})" "\n");
  config = json{{"style", "bubbles"}};
  EXPECT_EQ(get("/overlay/chat/styles.json").body, "[]\n");
  (void)srv->Shutdown(Context::Background().WithTimeout(3s));
}

// What the chat plugin's three pages receive.
TEST(ChatOverlayRoutes, PageKinds) {
  // The pairs are copied into a map so each kind can be looked up by name.
  std::map<std::string, server::PageKind> kinds;
  for (auto& [k, v] : PageKinds()) kinds[k] = v;
  ASSERT_EQ(kinds.size(), 3u);
  struct Case {
    const char* kind;
    const char* event;
    bool want;
  } cases[] = {
      {"viewers", "chat:stats", true},    {"viewers", "chat:message", false}, {"viewers", "overlay:reload", true},
      {"viewers", "tts:speak", false},    {"chat", "chat:message", true},     {"chat", "tts:speak", false},
      {"chat", "service:status", false},  {"tts", "tts:speak", true},         {"tts", "chat:message", false},
  };
  // PageAccepts decides per kind and event name; the chat page also stands in for the speech page.
  for (const auto& c : cases) EXPECT_EQ(server::PageAccepts(&kinds.at(c.kind), c.event), c.want) << c.kind << " " << c.event;
  EXPECT_EQ(kinds.at("chat").standsInFor, "tts");
}

// A donations intake broadcasts through the hub, and a page connected to /ws?overlay=chat records
// what it receives.
TEST_F(OverlayServer, TestDonationAboveTheMinimumReachesChatPages) {
  auto intake = donations::Service::New(
      [hub = hub_](std::string_view event, const json& payload) { hub->Broadcast(event, payload); }, "");
  svc_->SetDonations(intake);
  ASSERT_TRUE(svc_->Start());

  qelm::testing::Process page;
  ASSERT_TRUE(qelm::testing::StartOverlayPage(page, "ws://" + server_->Addr() + "/ws?overlay=chat")) << page.Output();
  // Waits up to 200 × 10 ms, two seconds, for the page's socket to register with the server.
  for (int i = 0; i < 200 && server_->Clients() == 0; ++i) std::this_thread::sleep_for(10ms);

  // 49 is below the file's minimum of 50 and must not reach the page; 500 must. The lower one is
  // sent first, so once "Щедрый" has arrived, the absence of "Малый" shows it was filtered out
  // rather than still on its way.
  intake->SendTest("Малый", 49, "мало");
  intake->SendTest("Щедрый", 500, "держи");
  ASSERT_TRUE(page.WaitForOutput("Щедрый", 5s)) << page.Output();
  std::string out = page.Output();
  EXPECT_THAT(out, HasSubstr(R"("event":"chat:event")"));
  // The system line shows the amount with a non-breaking space before the currency sign.
  EXPECT_THAT(out, HasSubstr("\"system\":\"донат 500\u00a0₽\""));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Малый"))) << "below minAmount nothing reaches the chat page";
  page.Stop(1000ms);
}

TEST_F(OverlayServer, ImportedPackagesAreListedAndServed) {
  std::string good = dir_ / "neon.zip";
  ASSERT_TRUE(test::WriteZip(good, {{"neon/widget.js", "console.log('v1')"},
                                    {"neon/widget.css", "body{}"},
                                    {"neon/fields.json", R"({"color": {"type": "colorpicker", "value": "#fff"}})"}}));
  // The import returns the new style's id.
  auto style = svc_->ImportOverlay(good);
  ASSERT_TRUE(style) << style.error().Message();

  auto styles = ParseJSON(Get("/overlay/chat/styles.json").body);
  ASSERT_TRUE(styles && styles->is_array()) << Get("/overlay/chat/styles.json").body;
  // Two built-in styles come first, so the imported package is the third entry.
  ASSERT_EQ(styles->size(), 3u);
  EXPECT_EQ((*styles)[2]["id"], "neon");
  EXPECT_EQ((*styles)[2]["fields"][0]["key"], "color");
  std::string script = (*styles)[2]["script"];
  // The script URL carries a version query, and the file it names is served with the package's
  // content.
  EXPECT_THAT(script, ::testing::StartsWith("/overlay/chat/custom/neon/widget.js?v="));
  auto js = Get(script);
  EXPECT_EQ(js.statusCode, 200);
  EXPECT_EQ(js.body, "console.log('v1')");

  std::string hostile = dir_ / "bad/neon.zip";
  ASSERT_TRUE(platform::MkdirAll(dir_ / "bad"));
  // The second zip has an entry that climbs out of the package; the import must fail while the
  // served neon script and chat.json keep their earlier content.
  ASSERT_TRUE(test::WriteZip(hostile, {{"widget.js", "console.log('v2')"}, {"../../config/chat.json", "{}"}}));
  auto refused = svc_->ImportOverlay(hostile);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("leaves the package"));
  EXPECT_EQ(Get("/overlay/chat/custom/neon/widget.js").body, "console.log('v1')");
  EXPECT_EQ(platform::ReadFile(dir_ / "config/chat.json").value(),
            R"({"donations": {"showInOverlay": true, "minAmount": 50}})");
}

// Every file a built-in style's listing names is served by the server, and
// the page loads its three scripts in order.
TEST_F(OverlayServer, ThePageItsRuntimeAndTheBuiltinDesignsAreServed) {
  // The page must load the shared overlay script, then the speech script, then the chat runtime,
  // and call QelmChat.boot.
  auto page = Get("/overlay/chat");
  EXPECT_EQ(page.statusCode, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  auto at = [&](const char* s) { return page.body.find(s); };
  EXPECT_LT(at("/overlay/overlay.js"), at("/overlay/tts/tts.js"));
  EXPECT_LT(at("/overlay/tts/tts.js"), at("/overlay/chat/runtime.js"));
  EXPECT_NE(at("QelmChat.boot("), std::string::npos);
  auto runtime = Get("/overlay/chat/runtime.js");
  EXPECT_EQ(runtime.statusCode, 200);
  EXPECT_THAT(runtime.Header("Content-Type"), HasSubstr("javascript"));

  // Every URL a built-in style lists must answer 200; a style that does not exist answers 404.
  for (const auto& style : BuiltinStyles()) {
    for (const auto& url : {style.HTML, style.CSS, style.Script}) EXPECT_EQ(Get(url).statusCode, 200) << url;
  }
  auto crown = Get("/overlay/chat/styles/bubbles/img/crown.svg");
  EXPECT_EQ(crown.statusCode, 200);
  EXPECT_THAT(crown.Header("Content-Type"), HasSubstr("image/svg+xml"));
  EXPECT_EQ(Get("/overlay/chat/styles/bubbles/img/sword.svg").statusCode, 200);
  EXPECT_EQ(Get("/overlay/chat/styles/none/widget.js").statusCode, 404);
}

}  // namespace
}  // namespace qelm::chatsvc
