// Browser sign-in: the pending session and its file, the start operations,
// the completion over the real loopback server against the local Twitch and
// gateway peers, the return page in Chromium, and a sign-in that the
// browser finishes after the program restarted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/feature.h"
#include "app/oauth_session.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "core/manager.h"
#include "core/service.h"
#include "core/window_kinds.h"
#include "net/http.h"
#include "platform/platform.h"
#include "testing/support.h"
#include "updates/service.h"

namespace qelm::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The reply error for a state that is unknown, replaced, expired or different; several cases below
// share it.
constexpr std::string_view kSessionLost =
    "Сессия входа истекла или state не совпал. Нажмите кнопку авторизации ещё раз.";

// A plugin that records its starts and stops; the first `failStarts` starts
// fail.
class Plugin : public core::OverlayPlugin {
 public:
  // A journal, when given, is shared by several plugins, so one test can see the order of starts
  // and stops across all of them.
  explicit Plugin(std::string name, int failStarts = 0, std::shared_ptr<std::vector<std::string>> journal = nullptr)
      : name_(std::move(name)), failStarts_(failStarts), journal_(std::move(journal)) {}
  std::string Name() const override { return name_; }
  // Every start attempt is logged, failed ones included; a failed start leaves running_ false.
  qelm::Status Start() override {
    std::lock_guard lock(mu_);
    log_.push_back("start");
    if (journal_) journal_->push_back(name_ + " start");
    // Counts down, so a failStarts of 1 fails only the first start.
    if (failStarts_ > 0) {
      --failStarts_;
      return Fail("no channel");
    }
    running_ = true;
    return {};
  }
  qelm::Status Stop() override {
    std::lock_guard lock(mu_);
    log_.push_back("stop");
    if (journal_) journal_->push_back(name_ + " stop");
    running_ = false;
    return {};
  }
  // Reports running_, which restartBusPlugins reads through the manager to choose what to restart.
  core::ServiceStatus Status() override {
    std::lock_guard lock(mu_);
    return {name_, running_, ""};
  }
  core::PluginManifest Manifest() override { return {name_, {}}; }
  core::Size OverlaySize(std::string_view) override { return {0, 0}; }
  // Returns a copy taken under the lock, so the caller can read it while the plugin is still in
  // use.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
  }
  // Sets exactly one failure, whatever count was left before.
  void FailNextStart() {
    std::lock_guard lock(mu_);
    failStarts_ = 1;
  }

 private:
  std::string name_;
  // Guards the log, the counter and running_ against calls from other threads.
  std::mutex mu_;
  int failStarts_;
  std::shared_ptr<std::vector<std::string>> journal_;
  bool running_ = false;
  std::vector<std::string> log_;
};

struct Reply {
  int status = 0;
  std::string body;
};

// An empty origin sends no Origin header at all; only the cross-origin case sets one.
Reply Post(int port, const std::string& path, const std::string& body, const std::string& origin = "") {
  net::HTTPRequest req{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + path, .body = body};
  req.SetHeader("Content-Type", "application/json");
  if (!origin.empty()) req.SetHeader("Origin", origin);
  req.timeout = 10s;
  auto r = net::HTTPClient::Default().Do(Context::Background(), req);
  // A transport failure returns status -1 with the error message as the body, which no expected
  // status matches.
  if (!r) return {-1, r.error().Message()};
  return {r->statusCode, r->body};
}

std::string StateOf(const std::string& url) {
  auto at = url.find("state=");
  if (at == std::string::npos) return "";
  auto end = url.find('&', at);
  // For "?a=1&state=xyz&b=2", at+6 is where xyz starts and end-at-6 is its length, 3; with no '&'
  // the state runs to the end.
  return url.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

// Runs testing/peers/oauth_page.js over the addresses: the outcome of each.
std::vector<json> OpenInChromium(const std::vector<std::string>& urls) {
  // Runs the page script under node with the repository's modules; each output line of the form
  // "result {...}" is the outcome for one address.
  qelm::testing::Process p;
  std::vector<std::string> argv = {"node", qelm::testing::SourceDir() + "/testing/peers/oauth_page.js"};
  argv.insert(argv.end(), urls.begin(), urls.end());
  EXPECT_TRUE(p.Start(argv, {{"NODE_PATH", qelm::testing::SourceDir() + "/testing/node_modules"}}));
  EXPECT_EQ(p.Wait(60s), 0) << p.Output();
  std::vector<json> out;
  std::string text = p.Output();
  // The JSON is what follows the seven characters of "result " up to the end of the line.
  for (size_t at = 0; (at = text.find("result ", at)) != std::string::npos;) {
    auto end = text.find('\n', at);
    out.push_back(json::parse(text.substr(at + 7, end - at - 7)));
    at = end;
  }
  // Expects one result per address, in order, and otherwise fails with the full output.
  EXPECT_EQ(out.size(), urls.size()) << text;
  return out;
}

// ---- the session file and matching ----

TEST(OAuthPendingFile, WrittenOwnerOnlyAndReadBackUntilItExpires) {
  qelm::testing::TempDir dir;
  // The fraction of a second is dropped from the written expiry.
  Time start = ParseRFC3339("2025-03-07T14:05:09.750Z").value();
  oauthSession s{"bot", "abcdefghijklmnopqrstuv", start + kOAuthSessionTTL};
  ASSERT_TRUE(writeOAuthPendingFile(dir.Path(), s));
  EXPECT_EQ(platform::FileMode(oauthPendingPath(dir.Path())).value(), 0600u);
  EXPECT_EQ(platform::ReadFile(oauthPendingPath(dir.Path())).value(),
            R"({"kind":"bot","state":"abcdefghijklmnopqrstuv","expiresAt":"2025-03-07T14:15:09Z"})");
  // Only the file itself: no temporary file left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator{}), 1);

  // Nine minutes in is before the expiry, so the session reads back; at eleven minutes it is past,
  // so nothing is returned.
  auto back = readOAuthPendingFile(dir.Path(), start + 9min);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, "bot");
  EXPECT_EQ(back->state, s.state);
  EXPECT_FALSE(readOAuthPendingFile(dir.Path(), start + 11min));

  clearOAuthPendingFile(dir.Path());
  EXPECT_FALSE(platform::Exists(oauthPendingPath(dir.Path())).value());
  // Both cases with nothing to do report success and leave no file behind.
  EXPECT_TRUE(writeOAuthPendingFile("", s));          // no folder: nothing to do
  EXPECT_TRUE(writeOAuthPendingFile(dir.Path(), {}));  // no session: nothing written
  EXPECT_FALSE(platform::Exists(oauthPendingPath(dir.Path())).value());
}

TEST(OAuthPendingFile, UnusableFilesGiveNoSession) {
  qelm::testing::TempDir dir;
  Time now = ParseRFC3339("2025-03-07T14:10:00Z").value();
  // Empty, unparsable, not an object, an expiry that is not a time, expired one second before now,
  // empty state, and state of the wrong type: each gives no session.
  for (const char* text : {
           "",
           "{broken",
           "[]",
           R"({"kind":"user","state":"s","expiresAt":"soon"})",
           R"({"kind":"user","state":"s","expiresAt":"2025-03-07T14:09:59Z"})",
           R"({"kind":"user","state":"","expiresAt":"2025-03-07T14:15:00Z"})",
           R"({"kind":"user","state":7,"expiresAt":"2025-03-07T14:15:00Z"})",
       }) {
    ASSERT_TRUE(platform::WriteFile(oauthPendingPath(dir.Path()), text));
    EXPECT_FALSE(readOAuthPendingFile(dir.Path(), now)) << text;
  }
  // The kind is not judged here.
  ASSERT_TRUE(platform::WriteFile(oauthPendingPath(dir.Path()),
                                  R"({"kind":"other","state":"s","expiresAt":"2025-03-07T14:15:00+00:00"})"));
  // An offset written as "+00:00" is accepted as well as Z.
  EXPECT_EQ(readOAuthPendingFile(dir.Path(), now)->kind, "other");
}

TEST(OAuthSessionMatch, OnlyTheWholeStateBeforeExpiry) {
  Time now = Clock::now();
  std::optional<oauthSession> s = oauthSession{"user", "abcdefghijklmnopqrstuv", now + 1min};
  EXPECT_TRUE(oauthSessionMatches(s, "abcdefghijklmnopqrstuv", now));
  for (const char* other : {"abcdefghijklmnopqrstuw", "abcdefghijklmnopqrstuvw", "abcdefghijklmnopqrstu", ""})
    EXPECT_FALSE(oauthSessionMatches(s, other, now)) << other;
  // At the exact moment of expiry the match fails, because the check is now >= expiresAt.
  EXPECT_FALSE(oauthSessionMatches(s, "abcdefghijklmnopqrstuv", now + 1min));
  EXPECT_FALSE(oauthSessionMatches(std::nullopt, "abcdefghijklmnopqrstuv", now));
}

// ---- the application's sign-in ----

class OAuthAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetConfigHome();
    // paths_ must be where the App looks for its data, since the tests read app.json and the
    // pending file from here.
    paths_ = config::PathsUnder(home_ / "Korvalis");
    port_ = qelm::testing::FreePort();
    // A client ID is set, so a Twitch sign-in may start; one test later blanks it to see the
    // refusal.
    settings_ = {{"httpPort", port_}, {"twitchClientId", "client"}};
  }
  void TearDown() override {
    // Shuts the App down only if Start got as far as creating it.
    if (app_) app_->shutdown();
  }

  // The Twitch peer with canned answers, then the application.
  void Start(const json& responses = json::array()) {
    // An empty array leaves the peer's usual answers, which give the account streamer with ID 1000
    // in the tests below.
    ASSERT_TRUE(qelm::testing::StartNodePeer(helix_, "twitch_helix.js", {"--responses", responses.dump()}, helixPort_));
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    // The settings are written before the App is built, because it reads them at start-up.
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, settings_.dump()));
    Options opts;
    opts.extraPlugins = plugins_;
    // Records the address instead of opening a browser; Begin reads the state from it.
    opts.openURL = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      return qelm::Status{};
    };
    // offset_ moves the App's clock forward in seconds, so the expiry tests jump minutes ahead
    // without waiting.
    opts.clock = [this] { return Clock::now() + std::chrono::seconds(offset_.load()); };
    // Checking for expiry every 10 ms makes the expiry event arrive within the tests' short waits.
    opts.oauthExpiryPoll = 10ms;
    // Both the authorize page and the API requests go to the local peer.
    opts.twitchOAuthURL = opts.helixURL = "http://127.0.0.1:" + std::to_string(helixPort_);
    app_ = std::make_unique<App>(std::move(opts));
    app_->startup({.events = ui_, .logError = [](std::string_view) {}, .ctx = {}});
    ASSERT_TRUE(app_->requireReady());
    // Start-up goes on when the port is taken, and the completions below
    // would then reach whichever program holds it: say so here instead.
    ASSERT_EQ(app_->overlayServerError(), "") << "port " << port_ << " was taken after it was chosen";
  }

  // Calls an operation by name through the same table the front end uses.
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app_, op, args);
  }
  std::string ErrorOf(std::string_view op, json args = json::array()) {
    auto r = Call(op, std::move(args));
    // Success yields the literal "<no error>", so a test that expects a message fails with
    // readable output.
    return r ? "<no error>" : r.error().Message();
  }
  // Starts a Twitch sign-in and returns its state.
  std::string Begin(const std::string& kind) {
    auto r = Call("StartTwitchOAuth", {kind});
    EXPECT_TRUE(r) << r.error().Message();
    std::lock_guard lock(mu_);
    // The last opened address is the one this Begin just produced.
    return StateOf(opened_.back());
  }
  Reply Complete(const json& body) { return Post(port_, "/oauth/complete", body.dump()); }
  json Stored() { return json::parse(platform::ReadFile(paths_.AppJSON).value()); }
  bool PendingFile() { return platform::Exists(oauthPendingPath(paths_.ConfigDir)).value(); }
  // Waits for the n-th "twitch:oauth" event.
  std::optional<json> OAuthEvent(size_t n, std::chrono::milliseconds limit = 3s) {
    // Polls every 5 ms until the time limit; events are counted from the first, so n=2 waits until
    // a second one exists.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto events = ui_->Of("twitch:oauth");
      if (events.size() >= n) return events[n - 1];
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  int port_ = 0;
  json settings_;
  qelm::testing::Process helix_;
  int helixPort_ = 0;
  std::vector<std::shared_ptr<core::OverlayPlugin>> plugins_;
  std::shared_ptr<test::UIRecorder> ui_ = std::make_shared<test::UIRecorder>();
  std::atomic<int64_t> offset_{0};
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::unique_ptr<App> app_;
};

TEST_F(OAuthAppTest, StartOperationsCheckTheirInputAndOpenTheAuthorizeAddress) {
  Start();
  // Empty, unknown and gateway kinds are all refused by the Twitch start operation; the gateway
  // has its own start operation.
  for (const char* kind : {"", "admin", "gateway"}) EXPECT_EQ(ErrorOf("StartTwitchOAuth", {kind}), "kind must be user or bot");
  EXPECT_EQ(ErrorOf("DisconnectTwitchOAuth", {"streamer"}), "kind must be user or bot");

  // The kind is trimmed and lower-cased, so " Bot " is accepted as bot.
  auto r = Call("StartTwitchOAuth", {" Bot "});
  ASSERT_TRUE(r);
  std::string redirect = "http://localhost:" + std::to_string(port_) + "/oauth/callback";
  EXPECT_EQ(*r, (ordered_json{{"kind", "bot"}, {"redirectUri", redirect}}));
  std::string url = opened_.back();
  EXPECT_THAT(url, ::testing::StartsWith("http://127.0.0.1:" + std::to_string(helixPort_) + "/oauth2/authorize?"));
  EXPECT_THAT(url, HasSubstr("response_type=token"));
  EXPECT_THAT(url, HasSubstr("redirect_uri=" + net::QueryEscape(redirect)));
  // Scopes are escaped and joined with + in list order; the first bot scopes here and the last
  // ones in the next check confirm it.
  EXPECT_THAT(url, HasSubstr("scope=user%3Abot+user%3Aread%3Achat+user%3Awrite%3Achat+user%3Amanage%3Awhispers+"));
  EXPECT_THAT(url, HasSubstr("moderator%3Aread%3Afollowers+moderation%3Aread&"));
  std::string state = StateOf(url);
  // The state is 22 characters long.
  EXPECT_EQ(state.size(), 22u);
  auto file = readOAuthPendingFile(paths_.ConfigDir, Clock::now());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, "bot");
  EXPECT_EQ(file->state, state);
  EXPECT_EQ(platform::FileMode(oauthPendingPath(paths_.ConfigDir)).value(), 0600u);

  Begin("user");
  EXPECT_THAT(opened_.back(), HasSubstr("scope=channel%3Abot+user%3Aread%3Achat+"));
  EXPECT_THAT(opened_.back(), HasSubstr("channel%3Amanage%3Aredemptions&"));

  auto cfg = Call("GetAppConfig").value();
  cfg["twitchClientId"] = " ";
  ASSERT_TRUE(Call("SaveAppConfig", json::array({json(cfg)})));
  // A client ID that is only blank counts as missing.
  EXPECT_EQ(ErrorOf("StartTwitchOAuth", {"user"}), "укажите Twitch Client ID");
}

TEST_F(OAuthAppTest, CompletionChecksOriginBodyAndStateBeforeStoringTheToken) {
  Start();
  std::string first = Begin("user");
  // Starting again replaces the session, so the first state no longer matches.
  std::string state = Begin("user");  // replaces the first

  // A cross-origin request is refused with 403.
  EXPECT_EQ(Post(port_, "/oauth/complete", "{}", "https://evil.example").status, 403);
  struct Case {
    json body;
    std::string error;
  };
  // In order: a blank state; the same length with the last character forced to differ; one extra
  // character; the replaced first state; and a numeric expires_in. Each gets 400 and an empty
  // kind.
  const std::vector<Case> refused = {
      {{{"access_token", "tok"}, {"state", " "}}, "Twitch не вернул state"},
      {{{"access_token", "tok"}, {"state", state.substr(0, 21) + (state[21] == 'A' ? "B" : "A")}}, std::string(kSessionLost)},
      {{{"access_token", "tok"}, {"state", state + "x"}}, std::string(kSessionLost)},
      {{{"access_token", "tok"}, {"state", first}}, std::string(kSessionLost)},
      {{{"access_token", "tok"}, {"state", state}, {"expires_in", 3600}}, "некорректный ответ Twitch"},
  };
  for (const auto& c : refused) {
    auto r = Complete(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json::parse(r.body), (json{{"kind", ""}, {"ok", false}, {"login", ""}, {"error", c.error}})) << c.body;
  }
  // An oversized body made only of spaces is refused with 400.
  EXPECT_EQ(Post(port_, "/oauth/complete", std::string(70000, ' ')).status, 400);
  // No refused case stored a token, sent an event or removed the pending file.
  EXPECT_FALSE(Stored().contains("twitchOAuth") && !Stored()["twitchOAuth"].get<std::string>().empty());
  EXPECT_TRUE(ui_->Of("twitch:oauth").empty());
  EXPECT_TRUE(PendingFile());

  // The IRC prefix is dropped; validation gives the account and the expiry.
  auto r = Complete({{"access_token", "oauth:tok"}, {"state", state}, {"expires_in", "1"}, {"extra", 5}});
  EXPECT_EQ(r.status, 200);
  // The reply is the JSON followed by a newline.
  EXPECT_EQ(r.body, R"({"kind":"user","ok":true,"login":"streamer","error":""})" "\n");
  auto stored = Stored();
  EXPECT_EQ(stored["twitchOAuth"], "tok");
  EXPECT_EQ(stored["twitchUser"], "streamer");
  EXPECT_EQ(stored["twitchUserId"], "1000");
  auto expires = ParseRFC3339(stored["twitchUserExpiresAt"].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_NEAR(std::chrono::duration<double>(*expires - Clock::now()).count(), 3600, 5);
  EXPECT_EQ(OAuthEvent(1), (json{{"kind", "user"}, {"ok", true}, {"login", "streamer"}, {"error", ""}}));
  EXPECT_FALSE(PendingFile());
  // Used once.
  EXPECT_EQ(Complete({{"access_token", "tok2"}, {"state", state}}).status, 400);
  EXPECT_EQ(Stored()["twitchOAuth"], "tok");
}

TEST_F(OAuthAppTest, TokenCheckFallsBackToTheCurrentUserThenGivesUp) {
  json users401 = {{"method", "GET"}, {"path", "/helix/users"}, {"status", 401}, {"body", {{"message", "bad"}}}};
  // Validation is always refused, the first account lookup answers with botty, and a later lookup
  // gets 401, as the checks below expect.
  Start(json::array({{{"method", "GET"}, {"path", "/oauth2/validate"}, {"status", 401}, {"body", {{"message", "invalid"}}}, {"times", 0}},
                     {{"method", "GET"}, {"path", "/helix/users"}, {"body", {{"data", {{{"id", "2000"}, {"login", "botty"}}}}}}},
                     users401}));
  std::string state = Begin("bot");
  EXPECT_EQ(Complete({{"access_token", "bot-token"}, {"state", state}}).status, 200);
  auto stored = Stored();
  EXPECT_EQ(stored["twitchBotOAuth"], "bot-token");
  EXPECT_EQ(stored["twitchBotUser"], "botty");
  EXPECT_EQ(stored["twitchBotUserId"], "2000");
  // The fallback gives no expiry, so none is stored for the bot.
  EXPECT_FALSE(stored.contains("twitchBotExpiresAt"));
  EXPECT_FALSE(stored.contains("twitchOAuth") && !stored["twitchOAuth"].get<std::string>().empty());

  state = Begin("bot");
  auto r = Complete({{"access_token", "other"}, {"state", state}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"], "не удалось проверить токен Twitch");
  EXPECT_EQ(OAuthEvent(2), (json{{"kind", "bot"}, {"ok", false}, {"login", ""}, {"error", "не удалось проверить токен Twitch"}}));
  // The earlier bot token stays as it was.
  EXPECT_EQ(Stored()["twitchBotOAuth"], "bot-token");
  // The session was used up by the failed check.
  EXPECT_EQ(Complete({{"access_token", "other"}, {"state", state}}).status, 400);
}

TEST_F(OAuthAppTest, PendingSessionExpiresAfterTenMinutes) {
  Start();
  Begin("user");            // replaced: no expiry event of its own
  std::string state = Begin("user");
  // Nine minutes ahead is still inside the ten-minute window, so there is no event and the file
  // stays.
  offset_ = 9 * 60;
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ui_->Of("twitch:oauth").empty());
  EXPECT_TRUE(PendingFile());

  offset_ = 11 * 60;
  // Eleven minutes ahead: one expiry event with an empty kind, and the pending file is removed.
  EXPECT_EQ(OAuthEvent(1), (json{{"kind", ""}, {"ok", false}, {"login", ""}, {"error", "время авторизации истекло"}}));
  EXPECT_FALSE(PendingFile());
  auto r = Complete({{"access_token", "tok"}, {"state", state}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"], kSessionLost);
  std::this_thread::sleep_for(50ms);
  // Still a single event, because the refused completion added none.
  EXPECT_EQ(ui_->Of("twitch:oauth").size(), 1u);
}

TEST_F(OAuthAppTest, SigningOutClearsOneAccountOnly) {
  settings_.update({{"twitchChannel", "chan"}, {"twitchUser", "u"}, {"twitchUserId", "1"}, {"twitchOAuth", "ut"},
                    {"twitchUserRefresh", "ur"}, {"twitchUserExpiresAt", "2030-01-01T00:00:00Z"},
                    {"twitchBotUser", "b"}, {"twitchBotUserId", "2"}, {"twitchBotOAuth", "bt"},
                    {"twitchBotRefresh", "br"}, {"twitchBotExpiresAt", "2030-01-01T00:00:00Z"}});
  Start();
  // " BOT" is trimmed and lower-cased, like the kind given to the start operation.
  ASSERT_TRUE(Call("DisconnectTwitchOAuth", {" BOT"}));
  auto stored = Stored();
  for (const char* key : {"twitchBotUser", "twitchBotUserId", "twitchBotOAuth", "twitchBotRefresh", "twitchBotExpiresAt"})
    EXPECT_FALSE(stored.contains(key)) << key;
  EXPECT_EQ(stored["twitchOAuth"], "ut");
  EXPECT_EQ(stored["twitchUserRefresh"], "ur");
  EXPECT_EQ(stored["twitchChannel"], "chan");
  EXPECT_EQ(stored["twitchClientId"], "client");
  ASSERT_TRUE(Call("DisconnectTwitchOAuth", {"user"}));
  // Signing out the user leaves twitchOAuth as an empty string rather than removing the key as
  // with the bot keys.
  EXPECT_EQ(Stored()["twitchOAuth"], "");
  EXPECT_TRUE(ui_->Of("twitch:oauth").empty());
}

// Plugins still to come hold the bus too; each will say so from its own
// feature file, as this stand-in does here (dade says so in app_dade.cpp).
const BusPluginRegistration kQuotesHoldTheBus({.name = "zareriva"});

TEST(RestartBusPlugins, AllStopBeforeAnyStartsAndFailuresAreReported) {
  auto journal = std::make_shared<std::vector<std::string>>();
  core::Manager m;
  // chat fails its first start, so it is enabled but stopped when the restart runs.
  auto chat = std::make_shared<Plugin>("chat", 1, journal);  // enabled; its start-up failed
  auto gacha = std::make_shared<Plugin>("gacha", 0, journal);  // neither running nor enabled
  auto dade = std::make_shared<Plugin>("dade", 0, journal);
  auto counters = std::make_shared<Plugin>("counters", 0, journal);
  auto quotes = std::make_shared<Plugin>("zareriva", 0, journal);
  auto other = std::make_shared<Plugin>("other", 0, journal);  // holds no bus
  for (auto& p : {chat, gacha, dade, counters, quotes, other}) ASSERT_TRUE(m.Register(p));
  EXPECT_FALSE(m.Start("chat"));
  for (const char* name : {"dade", "counters", "zareriva", "other"}) ASSERT_TRUE(m.Start(name));
  journal->clear();
  // dade will fail the start made inside the restart.
  dade->FailNextStart();

  std::vector<std::string> reported;
  // other is enabled but is not a bus plugin, so it is left alone; gacha is neither running nor
  // enabled.
  restartBusPlugins(m, {"chat", "dade", "counters", "other"}, [&](const Error& e) {
    reported.push_back(e.Message());
    EXPECT_EQ(WindowErrorOf(e).kind, kind::kPluginStart);
    EXPECT_EQ(WindowErrorOf(e).subject, "dade");
    EXPECT_EQ(WindowErrorOf(e).reason, "no channel");
  });
  // The three running bus plugins stop before any starts; chat, stopped but enabled, joins the
  // starts, which follow the order of registration.
  EXPECT_THAT(*journal, ElementsAre("dade stop", "counters stop", "zareriva stop", "chat start", "dade start",
                                    "counters start", "zareriva start"));
  EXPECT_THAT(reported, ElementsAre(R"(start plugin "dade": no channel)"));

  // Stopped and not enabled: left alone.
  ASSERT_TRUE(m.Stop("chat"));
  journal->clear();
  restartBusPlugins(m, {}, {});
  EXPECT_THAT(*journal, ElementsAre("counters stop", "zareriva stop", "counters start", "zareriva start"));
}

TEST_F(OAuthAppTest, GatewaySignInRoundTripInChromium) {
  qelm::testing::Process gateway;
  int gatewayPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(gateway, "gateway_signin.js", {}, gatewayPort));
  auto other = std::make_shared<Plugin>("other");  // holds no bus: never restarted
  plugins_ = {other};
  // The trailing "/ " of gatewayUrl must be trimmed away for the sign-in address below to match.
  settings_.update({{"twitchChannel", "oldchan"}, {"enabledPlugins", {"other"}},
                    {"gatewayUrl", "http://127.0.0.1:" + std::to_string(gatewayPort) + "/ "}});
  Start();
  other->ClearLog();
  EXPECT_EQ(Call("GetAuthStatus").value(),
            (ordered_json{{"gatewayConnected", false}, {"botIsModerator", false}, {"needsRelogin", false}}));
  std::string updatesDir = platform::Join(paths_.DataDir, "updates");
  ASSERT_TRUE(platform::MkdirAll(updatesDir));
  // Marks a re-login as due for this version; a successful gateway sign-in must clear it.
  updates::MarkRelogin(updatesDir, "0.0.1");

  auto pending = Call("StartGatewayOAuth");
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["kind"], "gateway");
  std::string url = opened_.back();
  EXPECT_THAT(url, ::testing::StartsWith("http://127.0.0.1:" + std::to_string(gatewayPort) +
                                         "/oauth/twitch?desktop_redirect=http%3A%2F%2Flocalhost%3A"));
  EXPECT_THAT(url, HasSubstr("&desktop_state="));

  // The browser follows the sign-in through the gateway and back to the program's return page.
  auto pages = OpenInChromium({url});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["text"], "Аккаунт gwstreamer подключён. Можно закрыть эту вкладку и вернуться в QELM.");
  // Both returns passed through: the code went to the gateway, its token
  // came back.
  EXPECT_THAT(gateway.Output(), HasSubstr("request GET /oauth/twitch/callback?code=code-0&state="));
  auto stored = Stored();
  EXPECT_EQ(stored["gatewayToken"], "gw-token");
  EXPECT_EQ(stored["twitchChannel"], "gwstreamer");
  EXPECT_EQ(OAuthEvent(1), (json{{"kind", "gateway"}, {"ok", true}, {"login", "gwstreamer"}, {"error", ""}}));
  EXPECT_FALSE(updates::ReloginPending(updatesDir, "0.0.1"));
  // other holds no bus, so the gateway sign-in did not restart it.
  EXPECT_TRUE(other->Log().empty());
  EXPECT_EQ(Call("GetAuthStatus").value(),
            (ordered_json{{"gatewayConnected", true}, {"botIsModerator", true}, {"needsRelogin", false}}));

  // A gateway return without a login keeps the channel.
  std::string state = (Call("StartGatewayOAuth"), StateOf(opened_.back()));
  // A login that is only blank is reported as an empty login, and the channel stays as it was.
  auto r = Post(port_, "/oauth/complete", json{{"gateway_token", "gw2"}, {"state", state}, {"login", " "}}.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"kind", "gateway"}, {"ok", true}, {"login", ""}, {"error", ""}}));
  EXPECT_EQ(Stored()["twitchChannel"], "gwstreamer");

  ASSERT_TRUE(Call("DisconnectGateway"));
  stored = Stored();
  // Disconnecting removes the gateway token but keeps the channel it set.
  EXPECT_FALSE(stored.contains("gatewayToken"));
  EXPECT_EQ(stored["twitchChannel"], "gwstreamer");
  EXPECT_EQ(Call("GetAuthStatus").value(),
            (ordered_json{{"gatewayConnected", false}, {"botIsModerator", false}, {"needsRelogin", false}}));
}

// ---- the program ----

TEST(OAuthProgram, SignInStartedBeforeARestartCompletesInChromium) {
  // The program runs on the same data folder as the App of this process.
  qelm::testing::Program program;
  // The App below and the program share this config home, and so the data folder and the pending
  // file.
  program.Home().SetConfigHome();
  auto paths = config::PathsUnder(program.DataDir());
  int port = qelm::testing::FreePort();
  ASSERT_TRUE(program.WriteSettings(json{{"httpPort", port}, {"twitchClientId", "client"}}.dump()));
  qelm::testing::Process helix;
  int helixPort = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(helix, "twitch_helix.js", {}, helixPort));
  std::string peer = "http://127.0.0.1:" + std::to_string(helixPort);

  std::string opened;
  {
    Options opts;
    opts.openURL = [&](const std::string& url) {
      opened = url;
      return qelm::Status{};
    };
    // This App starts a sign-in, which writes the pending file, and is shut down before the
    // program runs.
    App before(std::move(opts));
    before.startup({.events = nullptr, .logError = [](std::string_view) {}, .ctx = {}});
    ASSERT_TRUE(Ops::Table().Invoke(before, "StartTwitchOAuth", {"user"}));
    before.shutdown();
  }
  std::string state = StateOf(opened);
  ASSERT_EQ(state.size(), 22u);
  ASSERT_TRUE(platform::Exists(oauthPendingPath(paths.ConfigDir)).value());

  // The endpoint variables point the program at the local peer.
  ASSERT_TRUE(program.Start({}, {{"QELM_ENDPOINT_TWITCH_OAUTH", peer}, {"QELM_ENDPOINT_HELIX", peer}}));
  ASSERT_TRUE(qelm::testing::WaitForPort(port, 10s)) << program.Output();
  std::string base = "http://localhost:" + std::to_string(port) + "/oauth/callback";
  // Markup in the error description must appear as plain text: the page shows it word for word and
  // creates no elements.
  const std::string markup = R"(<img src=x onerror="document.title='owned'"><b>нет</b>)";
  // In order: an error return, a finished page, a return with no token, and a token with the state
  // saved before the restart.
  auto pages = OpenInChromium({
      base + "#error=access_denied&error_description=" + net::QueryEscape(markup),
      base + "?done=1",
      base,
      base + "#access_token=tok&scope=chat%3Aread&state=" + state + "&token_type=bearer",
  });
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0]["text"], markup);
  EXPECT_EQ(pages[0]["elements"], 0);
  EXPECT_EQ(pages[1]["text"], "Готово. Можно закрыть эту вкладку и вернуться в QELM.");
  EXPECT_EQ(pages[2]["text"], "Нет токена. Нажмите авторизацию в QELM ещё раз и дождитесь сообщения «подключён».");
  EXPECT_EQ(pages[3]["text"], "Аккаунт streamer подключён. Можно закрыть эту вкладку и вернуться в QELM.");
  // The token left the address.
  EXPECT_EQ(pages[3]["finalUrl"], base);

  // Stopping the program writes the result that is checked in app.json below.
  EXPECT_EQ(program.Stop(), 0) << program.Output();
  auto stored = json::parse(platform::ReadFile(paths.AppJSON).value());
  EXPECT_EQ(stored["twitchOAuth"], "tok");
  EXPECT_EQ(stored["twitchUser"], "streamer");
  EXPECT_EQ(stored["twitchUserId"], "1000");
  // The completed sign-in used up the pending file.
  EXPECT_FALSE(platform::Exists(oauthPendingPath(paths.ConfigDir)).value());
}

}  // namespace
}  // namespace qelm::app
