// Publishing to the gateway peer: the bodies of one full pass against
// golden files, icons sent once per content, viewers in batches of 200
// and only with a Twitch id, the hidden site, and the failures: no token,
// a refusing gateway, a batch that fails half-way and a gateway that never
// answers.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "core/base64.h"
#include "services/achievements/service_test_support.h"

namespace qelm::achievements::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCloudNotConnected = "сервер QELM не подключён";

class AchievementsCloud : public ServiceBench {
 protected:
  void TearDown() override {
    if (svc_) svc_->StopCloudSync();
    ServiceBench::TearDown();
  }
  void Peer(const json& responses = json::array()) {
    ASSERT_TRUE(qelm::testing::StartNodePeer(gw_, "gateway.js", {"--responses", responses.dump()}, port_));
  }
  // The service over the peer; the address keeps a trailing "/", which the
  // requests drop.
  Service& Connect(std::chrono::milliseconds limit = 5000ms) {
    Service& s = Make({}, {.gatewayLimit = limit});
    s.SetGateway([this] {
      std::lock_guard lock(mu_);
      return std::make_pair("http://127.0.0.1:" + std::to_string(port_) + "/", token_);
    });
    s.SetSiteHidden([this] { return hidden_.load(); });
    return s;
  }
  void SetToken(std::string t) {
    std::lock_guard lock(mu_);
    token_ = std::move(t);
  }
  // What the peer printed up to its last whole line: a long body may be
  // read while the peer is still writing it.
  std::string Lines() {
    std::string out = gw_.Output();
    return out.substr(0, out.rfind('\n') + 1);
  }
  // The bodies the peer received on that route, in order.
  std::vector<ordered_json> Requests(const std::string& method, const std::string& path) {
    std::vector<ordered_json> out;
    std::istringstream in(Lines());
    const std::string prefix = "request " + method + " " + path + " ";
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) out.push_back(ParseOrderedJSON(line.substr(prefix.size())).value_or(ordered_json()));
    return out;
  }
  size_t RequestCount() {
    std::istringstream in(Lines());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with("request ");
    return n;
  }
  std::vector<size_t> BatchSizes() {
    std::vector<size_t> out;
    for (const auto& b : Requests("POST", "/v1/achievements/viewers")) out.push_back(b["viewers"].size());
    return out;
  }
  static ordered_json Golden(const std::string& name) {
    auto text = platform::ReadFile(qelm::testing::SourceDir() + "/src/services/achievements/testdata/cloud/" + name);
    return ParseOrderedJSON(text.value()).value();
  }
  void WriteConfig(const ordered_json& cfg) {
    ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
    ASSERT_TRUE(platform::WriteFile(path_, EncodeJSONFile(cfg)));
  }
  void Icon(const std::string& file, const std::string& bytes) {
    ASSERT_TRUE(platform::MkdirAll(dir_ / "overlays/achievements"));
    ASSERT_TRUE(platform::WriteFile(dir_ / ("overlays/achievements/" + file), bytes));
  }
  std::string Viewer(const std::string& id, const std::string& login, const std::string& name) {
    return db_->TouchAchViewer(id, login, name, Now(), maxMetrics).value();
  }
  void Grant(const std::string& subject, const std::string& id, const std::string& at) {
    ASSERT_TRUE(db_->GrantAch({subject, id, "", ParseRFC3339(at).value(), -1, true}));
  }
  // n viewers with Twitch ids "1000".. and one known only by name.
  void Crowd(int n) {
    for (int i = 0; i < n; ++i) Viewer(std::to_string(1000 + i), "v" + std::to_string(i), "V" + std::to_string(i));
    Viewer("", "", "Безымянный");
  }
  // Waits until the peer has seen that many catalogues (one per pass).
  bool Passes(size_t n) {
    return qelm::testing::Eventually([&] { return Requests("PUT", "/v1/achievements/catalog").size() >= n; }, 10s);
  }

  qelm::testing::Process gw_;
  int port_ = 0;
  std::string token_ = "gw-token";
  std::atomic<bool> hidden_{false};
};

// Three custom achievements around the built-ins: two sharing one picture,
// one on a metric the catalogue does not know, one whose picture is missing
// and one whose icon names a file outside the imported ones.
ordered_json CustomConfig() {
  auto a = [](std::string id, std::string name, std::string icon, std::string metric, double threshold) {
    return ordered_json{{"id", id}, {"name", name}, {"description", name + "!"}, {"icon", icon},
                        {"metric", metric}, {"threshold", threshold}, {"enabled", true}};
  };
  ordered_json chatty = a("chatty", "Болтун", "img:icon-1.png", "messages", 2);
  chatty["tier"] = "bronze";
  ordered_json loud = a("loud", "Громкий", "img:icon-1.png", "messages", 1000);
  loud["secret"] = true;
  loud["enabled"] = false;
  ordered_json list = ordered_json::array({chatty, loud, a("donor", "Меценат", "img:icon-2.WEBP", "donated", 100),
                                           a("ghost", "Призрак", "👻", "no_such_metric", 1),
                                           a("stray", "Чужой", "img:../app.db", "messages", 3),
                                           a("lost", "Пропажа", "img:icon-3.gif", "messages", 4),
                                           a("snap", "Снимок", "img:icon-4.jpg", "messages", 6),
                                           a("host", "Ведущий", "🎬", "s_credits", 1)});
  return ordered_json{{"achievements", list}, {"historyDone", true}};
}

TEST_F(AchievementsCloud, AFullPassSendsTheGoldenBodies) {
  Peer();
  WriteConfig(CustomConfig());
  Icon("icon-1.png", "\x89PNG first picture");
  Icon("icon-2.WEBP", "RIFF webp");  // not an imported name: upper case
  Icon("icon-2.webp", "RIFF webp");
  Icon("icon-4.jpg", "\xff\xd8\xff jpeg");
  std::string ann = Viewer("101", "ann", "Ann");
  std::string bob = Viewer("102", "", "Bob");
  Viewer("", "", "Carl");
  ASSERT_TRUE(db_->AddAchCounter(ann, "messages", 5));
  ASSERT_TRUE(db_->AddAchCounter("#streamer", "s_credits", 1));
  Grant(ann, "chatty", "2026-02-01T10:00:00Z");
  Grant(ann, "loud", "2026-02-02T10:00:00Z");
  Grant(bob, "loud", "2026-02-03T10:00:00.700Z");  // held, though Bob's value is 0 now
  Grant("#streamer", "host", "2026-02-04T10:00:00Z");
  Service& s = Connect();

  auto [status, err] = s.SyncCloudNow();
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_EQ(status.LastSyncAt, "2026-03-01T12:00:00Z");
  EXPECT_EQ(s.CloudStatus(), status);
  ASSERT_EQ(Requests("PUT", "/v1/achievements/catalog").size(), 1u);
  EXPECT_EQ(Requests("PUT", "/v1/achievements/catalog")[0], Golden("catalog.json"));
  // Two achievements on one picture: one request; the jpeg once; the webp
  // name is not an imported one (upper case), the gif is missing, the
  // stray path is never read.
  EXPECT_EQ(ordered_json(Requests("PUT", "/v1/achievements/icons")), Golden("icons.json"));
  EXPECT_EQ(ordered_json(Requests("POST", "/v1/achievements/viewers")), Golden("viewers.json"));

  // The same pictures again: no icon goes out; a changed one does.
  Advance(60s);
  ASSERT_TRUE(s.SyncCloudNow().second);
  EXPECT_EQ(Requests("PUT", "/v1/achievements/icons").size(), 2u);
  EXPECT_EQ(s.CloudStatus().LastSyncAt, "2026-03-01T12:01:00Z");
  Icon("icon-1.png", "\x89PNG second picture");
  ASSERT_TRUE(s.SyncCloudNow().second);
  auto icons = Requests("PUT", "/v1/achievements/icons");
  ASSERT_EQ(icons.size(), 3u);
  EXPECT_EQ(icons[2]["file"], "icon-1.png");
  EXPECT_EQ(icons[2]["data"], Base64Encode("\x89PNG second picture"));
}

TEST_F(AchievementsCloud, ViewersGoInBatchesOf200AndBetweenFullPassesOnlyTheChangedOnes) {
  Peer();
  Crowd(450);
  Service& s = Connect();
  ASSERT_TRUE(s.SyncCloudNow().second);
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{200, 200, 50}));
  std::set<std::string> ids;
  for (const auto& batch : Requests("POST", "/v1/achievements/viewers"))
    for (const auto& v : batch["viewers"]) ids.insert(v["viewerId"].get<std::string>());
  EXPECT_EQ(ids.size(), 450u);
  EXPECT_FALSE(ids.contains(""));
  // Nothing held, every value 0: sent all the same, with no items.
  EXPECT_EQ(Requests("POST", "/v1/achievements/viewers")[0]["viewers"][0],
            (ordered_json{{"viewerId", "1000"}, {"login", "v0"}, {"name", "V0"}, {"items", ordered_json::array()}}));

  // Nothing changed: the catalogue only. Two changed viewers (one known
  // only by name): one batch of one.
  s.RequestCloudSync();
  ASSERT_TRUE(Passes(2));
  s.markDirty(db_->FindAchViewer("v7").value()->Subject, 0ms);
  s.markDirty("@безымянный", 0ms);
  s.markDirty("#streamer", 0ms);
  s.RequestCloudSync();
  ASSERT_TRUE(Passes(3));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return BatchSizes().size() == 4; }));
  EXPECT_EQ(Requests("POST", "/v1/achievements/viewers")[3]["viewers"][0]["viewerId"], "1007");
  EXPECT_EQ(BatchSizes().back(), 1u);

  // Six hours after the last full pass the next one is full again.
  Advance(6h);
  s.RequestCloudSync();
  ASSERT_TRUE(Passes(4));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return BatchSizes().size() == 7; }));
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{200, 200, 50, 1, 200, 200, 50}));
}

TEST_F(AchievementsCloud, AHiddenSiteGetsTheCatalogueOnlyAndTheNextVisiblePassEveryViewer) {
  Peer();
  Crowd(3);
  Service& s = Connect();
  ASSERT_TRUE(s.SyncCloudNow().second);
  ASSERT_EQ(BatchSizes(), (std::vector<size_t>{3}));
  const ordered_json visible = Requests("PUT", "/v1/achievements/catalog")[0];
  EXPECT_FALSE(visible.contains("hidden"));

  hidden_ = true;
  for (int pass = 0; pass < 2; ++pass) {
    Advance(60s);
    auto [status, err] = s.SyncCloudNow();
    ASSERT_TRUE(err) << err.error().Message();
    EXPECT_EQ(status.LastSyncAt, pass == 0 ? "2026-03-01T12:01:00Z" : "2026-03-01T12:02:00Z");
  }
  auto catalogs = Requests("PUT", "/v1/achievements/catalog");
  ASSERT_EQ(catalogs.size(), 3u);
  ordered_json want = visible;
  want["hidden"] = true;
  EXPECT_EQ(catalogs[1], want);  // complete: achievements, viewers, streamer
  EXPECT_EQ(BatchSizes().size(), 1u);
  EXPECT_TRUE(Requests("PUT", "/v1/achievements/icons").empty());

  // Visible again, an ordinary pass (not one asked to be full) sends all.
  hidden_ = false;
  s.RequestCloudSync();
  ASSERT_TRUE(Passes(4));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return BatchSizes().size() == 2; }));
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{3, 3}));
}

TEST_F(AchievementsCloud, WithoutATokenNothingIsSentAndTheStatusStays) {
  Peer();
  Service& s = Connect();
  ASSERT_TRUE(s.SyncCloudNow().second);
  const size_t before = RequestCount();
  for (std::string token : {"", "  \t"}) {
    SetToken(token);
    Advance(60s);
    auto [status, err] = s.SyncCloudNow();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), kCloudNotConnected);
    EXPECT_EQ(status.LastSyncAt, "2026-03-01T12:00:00Z");
  }
  EXPECT_EQ(RequestCount(), before);
  // A token the gateway does not know is sent, and its refusal comes back.
  SetToken("other-token");
  auto refused = s.SyncCloudNow();
  ASSERT_FALSE(refused.second);
  EXPECT_EQ(refused.second.error().Message(), R"(gateway /v1/achievements/catalog: {"error":"unauthorized"})");
  EXPECT_EQ(RequestCount(), before + 1);
}

// A refusal without a text names the route and the status line; the pass
// leaves the status as it was.
TEST_F(AchievementsCloud, ARefusalWithoutTextFailsTheCatalogueWithTheStatusLine) {
  Peer(json::array({json{{"method", "PUT"}, {"path", "/v1/achievements/catalog"}, {"status", 500}, {"body", ""}},
                    json{{"method", "PUT"}, {"path", "/v1/achievements/catalog"}, {"status", 500}, {"body", " \n\t "}},
                    json{{"method", "PUT"}, {"path", "/v1/achievements/catalog"}, {"status", 503},
                         {"body", "  на обслуживании \n"}}}));
  Crowd(2);
  Service& s = Connect();
  for (const char* want : {"gateway /v1/achievements/catalog: 500 Internal Server Error",
                           "gateway /v1/achievements/catalog: 500 Internal Server Error",
                           "gateway /v1/achievements/catalog: на обслуживании"}) {
    auto [status, err] = s.SyncCloudNow();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), want);
    EXPECT_EQ(status.LastSyncAt, "");
  }
  EXPECT_TRUE(BatchSizes().empty());
  EXPECT_TRUE(s.SyncCloudNow().second);
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{2}));
}

// No caller reads a successful answer: a long one is read only up to the
// cap and the pass goes on.
TEST_F(AchievementsCloud, ALongAnswerIsCutAtTheCapNotRefused) {
  Peer(json::array({json{{"method", "PUT"}, {"path", "/v1/achievements/catalog"}, {"body", "ok "},
                         {"repeat", 1 << 20}}}));
  Crowd(1);
  Service& s = Connect();
  auto [status, err] = s.SyncCloudNow();
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{1}));
}

TEST_F(AchievementsCloud, AFailedSecondBatchKeepsTheFirstAndTheNextPassIsFull) {
  Peer(json::array({json{{"method", "POST"}, {"path", "/v1/achievements/viewers"}, {"status", 200}, {"body", "{}"}},
                    json{{"method", "POST"}, {"path", "/v1/achievements/viewers"}, {"status", 502}, {"body", "down"}}}));
  Crowd(450);
  Service& s = Connect();
  auto [status, err] = s.SyncCloudNow();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "gateway /v1/achievements/viewers: down");
  EXPECT_EQ(status.LastSyncAt, "");
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{200, 200}));

  // An ordinary pass after it is full: all 450 once more.
  s.RequestCloudSync();
  ASSERT_TRUE(Passes(2));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return BatchSizes().size() == 5; }));
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{200, 200, 200, 200, 50}));
}

// Between full passes a failed batch gives its subjects back, and a
// subject marked while a pass runs waits for the next one.
TEST_F(AchievementsCloud, AFailedBatchOfChangedViewersSendsThemNextTime) {
  Peer(json::array({json{{"method", "POST"}, {"path", "/v1/achievements/viewers"}, {"status", 200}, {"body", "{}"}},
                    json{{"method", "POST"}, {"path", "/v1/achievements/viewers"}, {"status", 500}, {"body", ""}}}));
  Crowd(3);
  Service& s = Connect();
  ASSERT_TRUE(s.SyncCloudNow().second);
  ASSERT_EQ(BatchSizes(), (std::vector<size_t>{3}));
  s.markDirty(db_->FindAchViewer("v1").value()->Subject, 0ms);
  s.markDirty(db_->FindAchViewer("v2").value()->Subject, 0ms);
  s.RequestCloudSync();
  ASSERT_TRUE(Passes(2));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return BatchSizes().size() == 2; }));
  EXPECT_EQ(s.CloudStatus().LastSyncAt, "2026-03-01T12:00:00Z");
  s.RequestCloudSync();
  ASSERT_TRUE(Passes(3));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return BatchSizes().size() == 3; }));
  auto batches = Requests("POST", "/v1/achievements/viewers");
  std::set<std::string> again;
  for (const auto& v : batches[2]["viewers"]) again.insert(v["viewerId"].get<std::string>());
  EXPECT_EQ(again, (std::set<std::string>{"1001", "1002"}));
}

// A gateway that never answers: each request ends by its time limit, so
// the pass ends and the next one runs; a pass waiting for a stuck loop
// pass goes next.
TEST_F(AchievementsCloud, ASilentGatewayEndsThePassByItsTimeLimit) {
  Peer(json::array({json{{"method", "PUT"}, {"path", "/v1/achievements/catalog"}, {"hang", true}, {"times", 2}}}));
  Crowd(1);
  Service& s = Connect(800ms);
  s.StartCloudSync();  // its first pass hangs on the catalogue
  ASSERT_TRUE(gw_.WaitForOutput("request PUT /v1/achievements/catalog", 5s));
  auto begun = std::chrono::steady_clock::now();
  auto first = s.SyncCloudNow();  // waits for the loop's pass, then hangs itself
  ASSERT_FALSE(first.second);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << first.second.error().Message();
  auto second = s.SyncCloudNow();
  ASSERT_TRUE(second.second) << second.second.error().Message();
  EXPECT_EQ(second.first.LastSyncAt, "2026-03-01T12:00:00Z");
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{1}));
}

TEST_F(AchievementsCloud, StoppingTheLoopEndsItsRequestInFlight) {
  Peer(json::array({json{{"method", "PUT"}, {"path", "/v1/achievements/catalog"}, {"hang", true}, {"times", 0}}}));
  Service& s = Connect(60000ms);
  s.StartCloudSync();
  ASSERT_TRUE(gw_.WaitForOutput("request PUT /v1/achievements/catalog", 5s));
  auto begun = std::chrono::steady_clock::now();
  s.StopCloudSync();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  // A second start replaces nothing that runs and begins a new loop.
  s.StartCloudSync();
  ASSERT_TRUE(Passes(2));
}

}  // namespace
}  // namespace qelm::achievements::test
