// The gacha overlay page's routes and playback messages behind the real
// local server.
#include <gtest/gtest.h>

#include "net/http.h"
#include "net/websocket.h"
#include "platform/platform.h"
#include "services/gacha/page.h"
#include "testing/support.h"

namespace qelm::gacha {
namespace {

using namespace std::chrono_literals;

// This runs a real server with the overlay routes and the gacha page kind mounted. A mount or
// start failure is recorded as a test failure rather than aborting.
struct Served {
  std::shared_ptr<server::Server> srv = std::make_shared<server::Server>(0, "");
  explicit Served(OverlaySources src, Playback playback = {}) {
    for (auto& r : OverlayRoutes(std::move(src))) EXPECT_TRUE(srv->Mount(std::move(r)));
    EXPECT_TRUE(srv->AddPageKind("gacha", PageKind(std::move(playback))));
    srv->Start([](const Error& e) { ADD_FAILURE() << e.Message(); });
  }
  // Shutdown is bounded to three seconds so a stuck server cannot stall the test run, and its
  // result is ignored.
  ~Served() { (void)srv->Shutdown(Context::Background().WithTimeout(3s)); }
  net::HTTPResponse Get(const std::string& path, const std::string& method = "GET") {
    auto r = net::HTTPClient().Do(Context::Background(),
                                  {.method = method, .url = "http://" + srv->Addr() + path, .timeout = 5000ms});
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    // A failed request returns an empty response so callers can compare fields directly; the
    // failure is already recorded above.
    return r ? *r : net::HTTPResponse{};
  }
};

TEST(GachaPageRoutes, DefaultsProvidersAndFiles) {
  qelm::testing::TempDir dir;
  ASSERT_TRUE(platform::MkdirAll(dir / "neon"));
  ASSERT_TRUE(platform::WriteFile(dir / "neon/widget.js", "neon()"));
  json styles, config;
  {
    // In the first phase both providers are unset and there is no overlays folder, so every answer
    // comes from the defaults and the embedded files.
    Served s({});
    struct Case {
      std::string method, path;
      int status;
      std::string body;  // prefix; empty: not checked
    } cases[] = {
        {"GET", "/overlay/gacha/styles.json", 200, "[]\n"},
        {"GET", "/overlay/gacha/config", 200, R"({"height":540,)"},
        {"POST", "/overlay/gacha/config", 405, "method not allowed\n"},
        {"GET", "/overlay/gacha", 200, "<!"},
        {"GET", "/overlay/gacha/runtime.js", 200, ""},
        {"GET", "/overlay/gacha/custom/", 404, "404 page not found\n"},
        {"GET", "/overlay/gacha/custom/neon/widget.js", 404, "404 page not found\n"},  // no folder given
        {"GET", "/overlay/gacha/nothing.js", 404, ""},
    };
    for (const auto& c : cases) {
      auto r = s.Get(c.path, c.method);
      EXPECT_EQ(r.statusCode, c.status) << c.method << " " << c.path;
      // Only a prefix of the body is compared, because the config and the HTML page continue
      // beyond what the case fixes.
      if (!c.body.empty()) EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.path;
    }
    EXPECT_EQ(s.Get("/overlay/gacha").Header("Content-Type"), "text/html; charset=utf-8");
    // Embedded files reached under the files prefix carry the no-cache header set by that route.
    EXPECT_EQ(s.Get("/overlay/gacha/runtime.js").Header("Cache-Control"), "no-cache");
  }
  // The providers read styles and config by reference, so assigning them later changes the answers
  // without a new server. Both start as null JSON, so defaults apply first.
  Served s({.styles = [&] { return styles; }, .config = [&] { return config; }, .overlaysDir = dir.Path()});
  // A null look (the plugin is gone) means the default.
  EXPECT_NE(s.Get("/overlay/gacha/config").body.find("\"width\":960"), std::string::npos);
  // Null styles become an empty array, the same answer as an unset provider.
  EXPECT_EQ(s.Get("/overlay/gacha/styles.json").body, "[]\n");
  styles = json::array({json{{"id", "neon"}}});
  config = json{{"width", 100}};
  EXPECT_EQ(s.Get("/overlay/gacha/styles.json").body, R"([{"id":"neon"}])" "\n");
  EXPECT_EQ(s.Get("/overlay/gacha/config").body, R"({"width":100})" "\n");
  EXPECT_EQ(s.Get("/overlay/gacha/custom/neon/widget.js").body, "neon()");
}

// The page's two playback messages; anything else, and a message whose
// fields are of the wrong type, is answered with nothing.
TEST(GachaPageRoutes, PlaybackMessagesAreAnswered) {
  std::vector<std::string> asked;
  // The callbacks run on server threads while the test reads asked, so both sides take this mutex.
  std::mutex mu;
  Served s({}, {.pending = [&](const std::string& style) -> Result<std::vector<json>> {
                  std::lock_guard lock(mu);
                  asked.push_back("pending " + style);
                  if (style == "broken") return Fail("database is locked");
                  return std::vector<json>{json{{"animationId", "a1"}, {"style", style}}};
                },
                .played = [&](const std::string& id) -> Result<bool> {
                  std::lock_guard lock(mu);
                  asked.push_back("played " + id);
                  return id == "a1";
                }});
  auto ws = net::WebSocket::Dial(Context::Background().WithTimeout(5s), "ws://" + s.srv->Addr() + "/ws?overlay=gacha");
  ASSERT_TRUE(ws) << ws.error().Message();
  // Eight messages are sent, and only the last two should draw answers. The non-JSON text, the
  // numeric animationId and the array style fail parsing or type checks. "zz" is played but
  // returns false, "broken" fails, and "gacha:other" has no handler.
  for (const char* m : {"not json at all", R"({"event":"gacha:played","data":{"animationId":7}})",
                        R"({"event":"gacha:pending","data":{"style":["neon"]}})",
                        R"({"event":"gacha:played","data":{"animationId":"zz"}})",
                        R"({"event":"gacha:pending","data":{"style":"broken"}})", R"({"event":"gacha:other","data":{}})",
                        R"({"event":"gacha:played","data":{"animationId":"a1"}})",
                        R"({"event":"gacha:pending","data":{"style":"neon"}})"})
    ASSERT_TRUE((*ws)->WriteText(m));
  std::vector<std::string> got;
  // Exactly two reads are made, and they rely on the answers arriving in the order the messages
  // were sent.
  for (int i = 0; i < 2; ++i) {
    auto msg = (*ws)->Read(Context::Background().WithTimeout(5s));
    ASSERT_TRUE(msg) << msg.error().Message();
    got.push_back(msg->data);
  }
  EXPECT_EQ(got[0], R"({"event":"gacha:ack","data":{"animationId":"a1"}})");
  EXPECT_EQ(got[1], R"({"event":"gacha:pending","data":[{"animationId":"a1","style":"neon"}]})");
  std::lock_guard lock(mu);
  // asked records only the calls that reached the callbacks. The three malformed messages and
  // "gacha:other" never call them.
  EXPECT_EQ(asked, (std::vector<std::string>{"played zz", "pending broken", "played a1", "pending neon"}));
}

}  // namespace
}  // namespace qelm::gacha
