// The dock handler over a real server with curl as the panel, and the state
// and actions over fake plugins.
#include <gtest/gtest.h>

#include <fstream>

#include "dock/dock.h"
#include "server/server.h"
#include "testing/curl.h"
#include "testing/support.h"

namespace qelm::dock {
namespace {

using namespace std::chrono_literals;
using qelm::testing::Curl;

// Both the stored key returned by DockServer and the key that each request sends.
const std::string kKey = "0123456789abcdef0123456789abcdef0123";

// Records every call in order. Status reports the plugin as running, and Skip always fails, so the
// action table can check that a plugin's own error message reaches the caller unchanged.
class FakeQuotes : public QuoteBook {
 public:
  QuoteQueue queue;
  std::vector<std::string> calls;
  core::ServiceStatus Status() override { return {"zareriva", true, ""}; }
  QuoteQueue Queue() override { return queue; }
  qelm::Status Pause(bool p) override {
    calls.push_back(p ? "pause" : "resume");
    return {};
  }
  qelm::Status Skip(const std::string& id) override {
    calls.push_back("skip " + id);
    return Fail("ожидающий показ не найден");
  }
  qelm::Status Repeat(const std::string& id) override {
    calls.push_back("repeat " + id);
    return {};
  }
};

// Holds three definitions, but only "deaths" has a stored value, so the state must show 0 for "t"
// and "fresh". The step of 0 on "deaths" comes out as 1 in the state, while 5 and 3 are kept.
class FakeCounters : public Counters {
 public:
  std::vector<CounterDef> defs{{"deaths", "Смерти", "number", 0}, {"t", "Таймер", "timer", 5}, {"fresh", "Новый", "number", 3}};
  std::map<std::string, int64_t> values{{"deaths", 4}};
  std::vector<std::string> calls;
  // Reports the plugin as not running, yet its section still appears; "plugins" then shows
  // counters as false.
  core::ServiceStatus Status() override { return {"counters", false, ""}; }
  Result<std::vector<CounterDef>> List() override { return defs; }
  Result<std::map<std::string, int64_t>> Values() override { return values; }
  Result<TimerView> Timer(const std::string& id) override {
    // Only "t" is a timer. Any other id fails with the message the action table expects for
    // "nope".
    if (id != "t") return Fail("таймер \"" + id + "\" не найден");
    return TimerView{"countdown", true, 65000, 1000, "mm:ss", ""};
  }
  Result<int64_t> Add(const std::string& id, int64_t delta) override {
    calls.push_back("add " + id + " " + std::to_string(delta));
    // values[id] inserts a zero entry for an id it has not seen, then adds delta to it.
    return values[id] += delta;
  }
  Result<int64_t> Set(const std::string& id, int64_t v) override {
    calls.push_back("set " + id + " " + std::to_string(v));
    return values[id] = v;
  }
  // Records the call before delegating to Timer, so a call with an unknown id is still logged even
  // though it fails.
  Result<TimerView> ControlTimer(const std::string& id, const std::string& op) override {
    calls.push_back("timer " + id + " " + op);
    return Timer(id);
  }
};

class FakeDade : public Dade {
 public:
  std::vector<std::string> calls;
  std::string picture;
  core::ServiceStatus Status() override { return {"dade", true, ""}; }
  Result<std::vector<DadeQueueItem>> Queue() override {
    // The second element, "Верно", is the verdict text the state shows for the item; the request's
    // own Verdict field says "true".
    return std::vector<DadeQueueItem>{{{.ID = 3, .Feature = "fact", .Verdict = "true", .Status = "pending"}, "Верно"}};
  }
  // With this log the state must list 19, 18, 16, 15 and 14. Entry 20 is dropped as a schedule
  // picture, 17 because it is not shown, and the cap of five cuts 13 to 11.
  Result<std::vector<DadeRequest>> Log(int limit) override {
    std::vector<DadeRequest> out;
    // Newest first: a schedule picture is never offered again, other
    // statuses are not "shown".
    out.push_back({.ID = 20, .Feature = "draw", .Source = "schedule", .Status = "shown"});
    out.push_back({.ID = 19, .Feature = "fact", .Verdict = "false", .Status = "shown"});
    out.push_back({.ID = 18, .Feature = "fact", .Verdict = "maybe", .Status = "shown"});
    out.push_back({.ID = 17, .Feature = "ask", .Verdict = "true", .Status = "rejected"});
    // Adds six plain "ask" entries, ids 16 down to 11, so the cap of five has more than it can
    // take.
    for (int64_t id = 16; id > 10; --id) out.push_back({.ID = id, .Feature = "ask", .Status = "shown"});
    // BuildState asks the log for exactly 50 entries.
    EXPECT_EQ(limit, 50);
    return out;
  }
  qelm::Status Approve(int64_t id) override {
    calls.push_back("approve " + std::to_string(id));
    return {};
  }
  qelm::Status Reject(int64_t id) override {
    calls.push_back("reject " + std::to_string(id));
    return {};
  }
  qelm::Status ShowAgain(int64_t id) override {
    calls.push_back("again " + std::to_string(id));
    return {};
  }
  // Returns nothing, so the "skip" action for dade cannot fail at the plugin.
  void SkipOnScreen() override { calls.push_back("skip"); }
  Result<std::string> ImagePath(int64_t id) override {
    // Only request 3 has a picture. Any other id fails, which the handler turns into a 404.
    if (id != 3) return Fail("у запроса нет картинки");
    return picture;
  }
};

// Builds a PlaybackJob with only the fields that the job-ordering test reads.
PlaybackJob job(std::string id, std::string status, std::string at) {
  PlaybackJob j;
  j.ID = std::move(id);
  j.Status = std::move(status);
  j.CreatedAt = std::move(at);
  return j;
}

// Routes the handler to the real Dispatch, BuildState and DadeImage over its Services, so the
// handler tests run the real logic. The fixed clock of 1234 ms makes every state body start with
// "now":1234.
class StateBackend : public Backend {
 public:
  Services s;
  Status DockAction(const Action& a) override { return Dispatch(s, a); }
  Result<std::string> DockDadeImage(int64_t id) override { return DadeImage(s, id); }
  Result<ordered_json> DockState() override { return BuildState(s, std::chrono::system_clock::time_point(1234ms)); }
};

// Runs a real server on a free port with one handler mounted under both "/dock" and "/dock/". The
// key lambda reads the member on each request, so a test can change d.key and the next request
// sees the change.
struct DockServer {
  testing::TempDir dir;
  std::shared_ptr<StateBackend> backend = std::make_shared<StateBackend>();
  std::string key = kKey;
  std::unique_ptr<server::Server> srv;
  DockServer() {
    // Port 0 takes any free port; URL reads the actual port from Port().
    srv = std::make_unique<server::Server>(0, "");
    auto h = NewHandler([this] { return key; }, backend);
    srv->Mount("/dock", h);
    srv->Mount("/dock/", h);
    // A listen error fails the current test through the callback and does not abort the process.
    srv->Start([](const Error& e) { ADD_FAILURE() << e.Message(); });
  }
  // Gives shutdown two seconds and ignores its result.
  ~DockServer() { (void)srv->Shutdown(Context::Background().WithTimeout(2s)); }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(srv->Port()) + path; }
};

// Every panel path, with or without a trailing slash, returns the same uncached HTML shell that
// loads /dock/dock.js. None of these paths needs the key.
TEST(DockHandler, PagesAndStaticFilesNeedNoKey) {
  DockServer d;
  for (const char* path : {"/dock", "/dock/", "/dock/dade", "/dock/dade/", "/dock/zareriva", "/dock/counters/"}) {
    auto r = Curl({d.URL(path)});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.Header("cache-control"), "no-cache") << path;
    EXPECT_EQ(r.Header("referrer-policy"), "no-referrer") << path;
    EXPECT_NE(r.body.find("/dock/dock.js"), std::string::npos) << path;
  }
  auto js = Curl({d.URL("/dock/dock.js")});
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Curl({d.URL("/dock/dock.css")}).Header("content-type"), "text/css; charset=utf-8");
  // -I sends HEAD, which gets status 200 and an empty body.
  auto head = Curl({"-I", d.URL("/dock/dock.js")});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // "other" is no panel id, so the server's plain 404 text comes back.
  auto other = Curl({d.URL("/dock/other")});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
}

TEST(DockHandler, GuardMethodAndContentTypeRules) {
  DockServer d;
  std::string wrongDigit = kKey;
  // Changes only the last character, so the length matches and only the content differs.
  wrongDigit.back() = '4';
  const std::string json = "Content-Type: application/json; charset=utf-8";
  const std::string action = R"({"plugin":"zareriva","op":"pause","paused":true})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;  // prefix
  };
  // Every refusal carries the stale-link text followed by a newline.
  const std::string stale = std::string(kStaleLink) + "\n";
  // Reads accept the key in the query or in X-Qelm-Dock-Key, but an action needs the header. A
  // foreign or "null" Origin gets 403 even with the right key. A non-JSON content type, a body
  // that is no object, or a wrongly typed member gets 400.
  std::vector<Case> cases = {
      {"state, key in query", {d.URL("/dock/api/state?key=" + kKey)}, 200, "{\"now\":1234"},
      {"state, key in header", {"-H", "X-Qelm-Dock-Key: " + kKey, d.URL("/dock/api/state")}, 200, "{\"now\":1234"},
      {"state, no key", {d.URL("/dock/api/state")}, 403, stale},
      {"state, one wrong digit", {d.URL("/dock/api/state?key=" + wrongDigit)}, 403, stale},
      {"state, short key", {d.URL("/dock/api/state?key=0123")}, 403, stale},
      {"state, foreign origin", {"-H", "Origin: http://evil.example", d.URL("/dock/api/state?key=" + kKey)}, 403, stale},
      {"state, local origins",
       {"-H", "Origin: http://[::1]:8080", d.URL("/dock/api/state?key=" + kKey)}, 200, "{\"now\""},
      {"state, localhost origin", {"-H", "Origin: http://LOCALHOST:1", d.URL("/dock/api/state?key=" + kKey)}, 200, "{"},
      {"state, opaque origin", {"-H", "Origin: null", d.URL("/dock/api/state?key=" + kKey)}, 403, stale},
      {"PUT on the state", {"-X", "PUT", d.URL("/dock/api/state?key=" + kKey)}, 405, "method not allowed\n"},
      {"GET on the action", {d.URL("/dock/api/action?key=" + kKey)}, 405, "method not allowed\n"},
      {"action, key only in query", {"-X", "POST", "-H", json, "--data", action, d.URL("/dock/api/action?key=" + kKey)},
       403, stale},
      {"action, text/plain",
       {"-X", "POST", "-H", "Content-Type: text/plain", "-H", "X-Qelm-Dock-Key: " + kKey, "--data", action,
        d.URL("/dock/api/action")},
       400, "bad request\n"},
      {"action, json with charset",
       {"-X", "POST", "-H", json, "-H", "X-Qelm-Dock-Key: " + kKey, "--data", action, d.URL("/dock/api/action")}, 200,
       "{\"ok\":true}\n"},
      {"action, not an object",
       {"-X", "POST", "-H", json, "-H", "X-Qelm-Dock-Key: " + kKey, "--data", "[1]", d.URL("/dock/api/action")}, 400,
       "bad request\n"},
      {"action, wrong member type",
       {"-X", "POST", "-H", json, "-H", "X-Qelm-Dock-Key: " + kKey, "--data", R"({"plugin":"counters","delta":"x"})",
        d.URL("/dock/api/action")},
       400, "bad request\n"},
  };
  // The quotes plugin is set before any request, so the successful pause action reaches
  // FakeQuotes.
  d.backend->s.quotes = std::make_shared<FakeQuotes>();
  for (const auto& c : cases) {
    auto r = Curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Only a prefix of each body is compared, so the rest of the state document is not pinned.
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.name;
  }
  auto ok = Curl({d.URL("/dock/api/state?key=" + kKey)});
  EXPECT_EQ(ok.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.Header("cache-control"), "no-store");

  // An empty stored key refuses everything guarded.
  d.key.clear();
  EXPECT_EQ(Curl({d.URL("/dock/api/state?key=")}).status, 403);
}

// Reads of the action body stop at 4096 bytes. The first JSON value must end inside that window,
// and anything after the value is ignored.
TEST(DockHandler, ActionMustEndWithinFourKilobytes) {
  DockServer d;
  auto quotes = std::make_shared<FakeQuotes>();
  d.backend->s.quotes = quotes;
  auto post = [&](const std::string& body) {
    testing::TempDir t;
    // Writes the body to a file so curl can send it byte for byte with --data-binary.
    std::ofstream(t / "body") << body;
    return Curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", "X-Qelm-Dock-Key: " + kKey,
                 "--data-binary", "@" + (t / "body"), d.URL("/dock/api/action")});
  };
  std::string pad(4096, ' ');
  // 4096 spaces push the object past the window, so no value ends inside it and the request gets
  // 400.
  EXPECT_EQ(post(pad + R"({"plugin":"zareriva","op":"pause"})").status, 400);
  // Within the limit, with anything after it: the first value counts.
  auto r = post(R"({"plugin":"zareriva","op":"pause","paused":true,"note":")" + std::string(100, 'x') + "\"}" +
                std::string(8000, 'z'));
  EXPECT_EQ(r.status, 200) << r.body;
  // A single "pause" call shows that the action ran exactly once.
  EXPECT_EQ(quotes->calls, std::vector<std::string>{"pause"});
}

TEST(DockHandler, ActionErrorsAre422AndPicturesNeedAReadKey) {
  DockServer d;
  auto dade = std::make_shared<FakeDade>();
  d.backend->s.dade = dade;
  std::ofstream(d.dir / "3-1.png") << "\x89PNG\r\n\x1a\nfake";
  dade->picture = d.dir / "3-1.png";
  // Only dade is plugged in, so a counters action becomes "неизвестное действие". An error from
  // Dispatch is answered with 422 and a JSON error object.
  auto r = Curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", "X-Qelm-Dock-Key: " + kKey, "--data",
                 R"({"plugin":"counters","op":"add","id":"x","delta":1})", d.URL("/dock/api/action")});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "{\"error\":\"неизвестное действие\"}\n");

  auto pic = Curl({d.URL("/dock/api/dade-img/3?key=" + kKey)});
  EXPECT_EQ(pic.status, 200);
  // Pictures may be cached privately for an hour.
  EXPECT_EQ(pic.Header("cache-control"), "private, max-age=3600");
  EXPECT_EQ(pic.Header("content-type"), "image/png");
  // A picture needs the key too, but the query form is enough.
  EXPECT_EQ(Curl({d.URL("/dock/api/dade-img/3")}).status, 403);
  // Id 4 fails in the fake, and "3x" is not a plain number; both end in 404.
  EXPECT_EQ(Curl({d.URL("/dock/api/dade-img/4?key=" + kKey)}).status, 404);
  EXPECT_EQ(Curl({d.URL("/dock/api/dade-img/3x?key=" + kKey)}).status, 404);
}

TEST(DockState, KeysInOrderAndEachSectionAbsentWithoutItsPlugin) {
  Services none;
  auto st = BuildState(none, std::chrono::system_clock::time_point(99ms));
  ASSERT_TRUE(st);
  // Without plugins only "now" and an empty "plugins" object remain.
  EXPECT_EQ(st->dump(), R"({"now":99,"plugins":{}})");

  auto quotes = std::make_shared<FakeQuotes>();
  auto counters = std::make_shared<FakeCounters>();
  auto dade = std::make_shared<FakeDade>();
  // Services members are in the order dade, quotes, counters.
  Services all{dade, quotes, counters};
  st = BuildState(all, std::chrono::system_clock::time_point(99ms));
  ASSERT_TRUE(st);
  std::vector<std::string> keys;
  for (auto& [k, v] : st->items()) keys.push_back(k);
  // Sections appear in this fixed order after "now" and "plugins".
  EXPECT_EQ(keys, (std::vector<std::string>{"now", "plugins", "dade", "zareriva", "counters"}));
  EXPECT_EQ((*st)["plugins"].dump(), R"({"dade":true,"zareriva":true,"counters":false})");
}

TEST(DockState, QuoteJobsActiveFirstThenFiveNewestFinished) {
  auto quotes = std::make_shared<FakeQuotes>();
  // Seven finished and two queued, stored out of order.
  for (int i = 1; i <= 7; ++i) quotes->queue.Jobs.push_back(job("f" + std::to_string(i), "played", "2026-01-0" + std::to_string(i)));
  quotes->queue.Jobs.push_back(job("q2", "queued", "2026-01-09"));
  quotes->queue.Jobs.insert(quotes->queue.Jobs.begin(), job("q1", "queued", "2026-01-08"));
  auto st = BuildState({nullptr, quotes, nullptr}, std::chrono::system_clock::now());
  ASSERT_TRUE(st);
  std::vector<std::string> ids;
  for (const auto& j : (*st)["zareriva"]["jobs"]) ids.push_back(j["id"].get<std::string>());
  // The queued q1 and q2 come first, then the five newest finished jobs from f7 down to f3; f2 and
  // f1 drop out.
  EXPECT_EQ(ids, (std::vector<std::string>{"q1", "q2", "f7", "f6", "f5", "f4", "f3"}));
  std::vector<std::string> jobKeys;
  for (auto& [k, v] : (*st)["zareriva"]["jobs"][0].items()) jobKeys.push_back(k);
  // Every job object carries all these keys in this order, even when the fields are empty.
  EXPECT_EQ(jobKeys, (std::vector<std::string>{"id", "text", "author", "user", "quoteId", "look", "status", "error",
                                               "createdAt", "redemptionId", "attempt"}));

  // A read error in the queue fails the whole state build, not just its section.
  quotes->queue.ReadError = Error("no such table");
  EXPECT_FALSE(BuildState({nullptr, quotes, nullptr}, std::chrono::system_clock::now()));
}

TEST(DockState, CountersStepValueAndTimer) {
  auto counters = std::make_shared<FakeCounters>();
  auto st = BuildState({nullptr, nullptr, counters}, std::chrono::system_clock::now());
  ASSERT_TRUE(st);
  // Only kind "timer" gets a "timer" object. Its empty sixth TimerView field does not appear in
  // the output.
  EXPECT_EQ((*st)["counters"].dump(),
            R"([{"id":"deaths","name":"Смерти","kind":"number","step":1,"value":4},)"
            R"({"id":"t","name":"Таймер","kind":"timer","step":5,"value":0,)"
            R"("timer":{"mode":"countdown","running":true,"ms":65000,"at":1000,"format":"mm:ss"}},)"
            R"({"id":"fresh","name":"Новый","kind":"number","step":3,"value":0}])");
  // With no definitions the "counters" section is left out, but "plugins" still reports the
  // plugin's status.
  counters->defs.clear();
  st = BuildState({nullptr, nullptr, counters}, std::chrono::system_clock::now());
  EXPECT_FALSE(st->contains("counters"));
  EXPECT_EQ((*st)["plugins"].dump(), R"({"counters":false})");
}

TEST(DockState, DadeQueueAndAtMostFiveShown) {
  auto dade = std::make_shared<FakeDade>();
  auto st = BuildState({dade, nullptr, nullptr}, std::chrono::system_clock::now());
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["dade"]["queue"].dump(),
            R"([{"id":3,"feature":"fact","user":"","prompt":"","result":"","verdict":"Верно","image":false,"createdAt":""}])");
  std::vector<std::pair<int64_t, std::string>> shown;
  for (const auto& s : (*st)["dade"]["shown"]) shown.emplace_back(s["id"].get<int64_t>(), s["verdict"].get<std::string>());
  EXPECT_EQ(shown, (std::vector<std::pair<int64_t, std::string>>{
                       {19, "Неверно"}, {18, "Спорно"}, {16, ""}, {15, ""}, {14, ""}}));
}

TEST(DockDispatch, ActionTable) {
  auto quotes = std::make_shared<FakeQuotes>();
  auto counters = std::make_shared<FakeCounters>();
  auto dade = std::make_shared<FakeDade>();
  Services all{dade, quotes, counters};
  Services none;
  struct Case {
    Services* s;
    Action a;
    std::string error;  // empty: succeeds
  };
  // Ids for dade must be plain numbers, and an add needs a nonzero delta and a non-blank id. A
  // missing dade or quotes plugin has its own message, but a missing counters plugin reports an
  // unknown action. "reset" becomes Set to 0, and "timer-reset" sends op "reset".
  std::vector<Case> cases = {
      {&all, {"dade", "skip"}, ""},
      {&all, {"dade", "approve", "12"}, ""},
      {&all, {"dade", "reject", "13"}, ""},
      {&all, {"dade", "again", "14"}, ""},
      {&all, {"dade", "approve", "12a"}, "неизвестное действие"},
      {&all, {"dade", "burn", "1"}, "неизвестное действие"},
      {&none, {"dade", "approve", "1"}, "Duva недоступна"},
      {&all, {"counters", "add", "deaths", 0}, "неизвестное действие"},
      {&all, {"counters", "add", "deaths", -2}, ""},
      {&all, {"counters", "add", " ", 1}, "неизвестное действие"},
      {&all, {"counters", "reset", "deaths"}, ""},
      {&all, {"counters", "start", "t"}, ""},
      {&all, {"counters", "timer-reset", "t"}, ""},
      {&all, {"counters", "start", "nope"}, "таймер \"nope\" не найден"},
      {&none, {"counters", "add", "deaths", 1}, "неизвестное действие"},
      {&all, {"zareriva", "pause", "", 0, true}, ""},
      {&all, {"zareriva", "skip", "j1"}, "ожидающий показ не найден"},
      {&all, {"zareriva", "repeat", "j2"}, ""},
      {&all, {"zareriva", "delete", "j2"}, "неизвестное действие"},
      {&none, {"zareriva", "pause"}, "Dedidaza недоступна"},
      {&all, {"achievements", "add"}, "неизвестное действие"},
  };
  for (const auto& c : cases) {
    auto s = Dispatch(*c.s, c.a);
    // A success is compared as an empty error string.
    EXPECT_EQ(s ? std::string() : s.error().Message(), c.error) << c.a.Plugin << " " << c.a.Op << " " << c.a.ID;
  }
  // Rejected ids and ops never reach the plugin, so "12a" and "burn" leave no trace.
  EXPECT_EQ(dade->calls, (std::vector<std::string>{"skip", "approve 12", "reject 13", "again 14"}));
  // The failing "start nope" is still logged, because the fake records before it fails.
  EXPECT_EQ(counters->calls, (std::vector<std::string>{"add deaths -2", "set deaths 0", "timer t start", "timer t reset",
                                                       "timer nope start"}));
  EXPECT_EQ(quotes->calls, (std::vector<std::string>{"pause", "skip j1", "repeat j2"}));
}

TEST(DockPanels, AddressesAndLocalOrigins) {
  // An empty id adds no path segment.
  EXPECT_EQ(PanelURL("http://127.0.0.1:8080", "", "k"), "http://127.0.0.1:8080/dock?key=k");
  EXPECT_EQ(PanelURL("http://127.0.0.1:8080", "dade", "k"), "http://127.0.0.1:8080/dock/dade?key=k");
  // A missing Origin counts as local. The host is compared without regard to case, and a port or
  // path is allowed.
  for (auto o : {"", "http://127.0.0.1", "http://localhost:3000", "https://[::1]:1/x", "http://LocalHost"})
    EXPECT_TRUE(LocalOrigin(o)) << o;
  // Refuses the opaque "null", another loopback address, a host that only starts with localhost, a
  // file scheme, an unclosed bracket and a bare host with no scheme.
  for (auto o : {"null", "http://127.0.0.2", "http://localhost.evil.example", "file://", "http://[::1", "127.0.0.1"})
    EXPECT_FALSE(LocalOrigin(o)) << o;
}

}  // namespace
}  // namespace qelm::dock
