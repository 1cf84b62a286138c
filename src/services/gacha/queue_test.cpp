// The redemption queue. In process: the retry rule, what a donation buys,
// 429 and 404 answers of the gateway peer under an injected clock, a
// changed channel and donation jobs. Over real processes: the service and
// its store in a driver that dies by SIGKILL at chosen points and at random
// moments and is started again, the gateway peer recording fulfilments, and
// a page of kind "gacha" in OBS that plays, reports and waits for its
// acknowledgements.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <regex>
#include <set>

#include "config/defaults.h"
#include "core/chat/bus_test_support.h"
#include "platform/platform.h"
#include "services/gacha/service.h"
#include "storage/db.h"
#include "storage/gacha_store.h"
#include "storage/redemption_store.h"
#include "testing/support.h"
#include "twitch/client.h"

namespace qelm::gacha {
namespace {

using namespace std::chrono_literals;
using chat::test::CountLines;

// Reads the shipped default gacha config and binds its first collection to two reward ids; the
// number beside each id is the pull count a redemption buys, as later tests confirm (rw3 gives a
// job with 3 spins, rw5 a job with 5 presentation rows). The donation test shows this first
// collection's id is "stream_pack".
FileConfig SeedWithRewards() {
  FileConfig c = ParseConfig(config::ReadDefault("defaults/gacha.json").value()).value();
  c.Collections[0].Rewards = {{"rw5", 5}, {"rw3", 3}};
  return c;
}

// Builds the gateway's redemption JSON. The same text feeds the driver's "redeem" command and the
// in-process helper below. The user is fixed as 42/ann, which matches the chatter the in-process
// fixture registers. Status defaults to "unfulfilled"; tests also pass "CANCELED" and "FULFILLED".
std::string RedemptionJSON(const std::string& id, const std::string& reward, Time at,
                           const std::string& status = "unfulfilled") {
  return EncodeJSON(json{{"id", id},
                         {"userId", "42"},
                         {"userLogin", "ann"},
                         {"userName", "Ann"},
                         {"status", status},
                         {"rewardId", reward},
                         {"rewardTitle", "Гача"},
                         {"rewardCost", 100},
                         {"redeemedAt", FormatJSONTime(at)}});
}

// Parses the JSON through twitch::ReadJSON, so in-process tests hand the service exactly what the
// driver's redeem line would decode to.
twitch::Redemption Redemption(const std::string& id, const std::string& reward, Time at,
                              const std::string& status = "unfulfilled") {
  twitch::Redemption r;
  json j = json::parse(RedemptionJSON(id, reward, at, status));
  twitch::ReadJSON(JSONReader(j), r);
  return r;
}

// redemptionRetry(err, attempts) returns whether the job blocks and how long to wait. The table
// shows network errors doubling from 1 s: 0 attempts gives 1000 ms, 3 gives 8000 ms. Attempt 6
// would give 64 s but is held at 60000 ms, and attempt 40 still yields 60000 ms rather than an
// overflowed shift.
TEST(GachaQueueRules, RetriesBackOffAndRefusalsBlock) {
  using std::chrono::milliseconds;
  struct Case {
    Error err;
    int64_t attempts;
    bool blocked;
    milliseconds delay;
  };
  // Builds an Error the way the client reports an HTTP answer, carrying the status code and
  // Retry-After that redemptionRetry reads.
  auto http = [](int code, std::chrono::seconds after = 0s) {
    twitch::apiError e;
    e.StatusCode = code;
    e.RetryAfter = after;
    return e.ToError();
  };
  // A Retry-After overrides the backoff and its ceiling (429 with 120 s waits 120000 ms; 503 with
  // 5 s waits 5000 ms). 404 and 400 block. The 400 case shows the status is still found through
  // Error::Wrap.
  std::vector<Case> cases = {
      {Error("network down"), 0, false, 1000ms},   {Error("network down"), 3, false, 8000ms},
      {Error("network down"), 6, false, 60000ms},  {Error("network down"), 40, false, 60000ms},
      {http(429, 120s), 0, false, 120000ms},       {http(408), 2, false, 4000ms},
      {http(503, 5s), 0, false, 5000ms},           {http(404), 1, true, 2000ms},
      {Error::Wrap("fulfil", http(400)), 0, true, 1000ms},
  };
  for (const auto& tc : cases) {
    auto [blocked, delay] = redemptionRetry(tc.err, tc.attempts);
    EXPECT_EQ(blocked, tc.blocked) << tc.err.Message();
    EXPECT_EQ(delay, tc.delay) << tc.err.Message();
  }
}

// The cases show that a donation one kopeck short of a multiple of the price still buys that pull:
// 99.99 at 100 gives 1 and 299.99 gives 3, while 99.98 gives 0. Zero and negative amounts buy
// nothing.
TEST(GachaQueueRules, DonationsBuyWholePullsOnKopecks) {
  DonationRule rule{true, 100, 10};
  struct Case {
    double amount;
    int64_t pulls;
  };
  for (auto [amount, pulls] : std::vector<Case>{{99.99, 1}, {99.98, 0}, {299.99, 3}, {1000, 10}, {0, 0}, {-5, 0}})
    EXPECT_EQ(donationPulls(amount, rule), pulls) << amount;
  // 0.3 at 0.1 must give 3; counting in kopecks (30 / 10) avoids the 2.999… a floating division
  // would floor to 2. A rule whose first field is false buys nothing.
  EXPECT_EQ(donationPulls(0.3, DonationRule{true, 0.1, 10}), 3);
  EXPECT_EQ(donationPulls(500, DonationRule{false, 100, 10}), 0);
}

// Broadcaster that keeps only "gacha:result" payloads. The mutex guards the vector because
// broadcasts and the test's reads can come from different threads.
class Recorder : public core::Broadcaster {
 public:
  void BroadcastJSON(std::string_view event, const json& payload) override {
    std::lock_guard lock(mu);
    if (event == "gacha:result") results.push_back(payload);
  }
  size_t Results() {
    std::lock_guard lock(mu);
    return results.size();
  }
  std::mutex mu;
  std::vector<json> results;
};

// The service in this process, over the gateway peer, with a clock the
// test moves.
class GachaQueueService : public ::testing::Test {
 protected:
  // The config file must exist before Start, since Service::New is given its path.
  void SetUp() override { ASSERT_TRUE(platform::WriteFile(dir_ / "gacha.json", EncodeJSONFile(ordered_json(SeedWithRewards())))); }
  void TearDown() override {
    if (svc_) (void)svc_->Stop();
  }
  // responses is the gateway peer's scripted list of answers; "[]" leaves every request to its
  // default answer. The service gets an injected clock, a chat sender that always succeeds, and a
  // channel getter. The test can change all three safely under clockMu_.
  void Start(const std::string& responses = "[]") {
    ASSERT_TRUE(qelm::testing::StartNodePeer(gateway_, "gateway.js", {"--responses", responses}, gatewayPort_));
    db_ = storage::DB::Open(dir_ / "qelm.db").value();
    hub_->SetBroadcaster(rec_);
    std::string url = "http://127.0.0.1:" + std::to_string(gatewayPort_);
    bus_ = std::make_shared<chat::Bus>(
        hub_, db_,
        [url] {
          config::AppConfig c;
          c.TwitchChannel = "chan";
          c.GatewayURL = url;
          c.GatewayToken = "gw-token";
          return c;
        },
        nullptr);
    bus_->SkipNetworkStart();
    // Registers viewer 42/ann/Ann so resolveDonor can map a chat login to that id.
    bus_->SetChatters({{"42", "ann", "Ann", false}});
    Options opts;
    opts.clock = [this] {
      std::lock_guard lock(clockMu_);
      return now_;
    };
    // With an hour-long tick and reconcile period, passes run only when the test calls Pass or the
    // service wakes itself, so every step is deterministic.
    opts.tick = 1h;  // passes run when the test asks, or on a wake-up
    opts.reconcileEvery = 1h;
    opts.send = [](const Context&, const chat::SendRequest&) { return Status{}; };
    svc_ = Service::New(db_, hub_, bus_, dir_ / "gacha.json", dir_ / "media", dir_ / "overlays", opts);
    svc_->SetChannel([this] {
      std::lock_guard lock(clockMu_);
      return channel_;
    });
    ASSERT_TRUE(svc_->Start());
  }
  // Moves only the injected clock; retry times compare against it, not wall time.
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(clockMu_);
    now_ += d;
  }
  int64_t NowMillis() {
    std::lock_guard lock(clockMu_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
  }
  // Runs one queue pass synchronously on the test thread.
  void Pass() { svc_->processRedemptions(Context::Background()); }
  // Acknowledges every prepared presentation, as a page in OBS would.
  size_t PlayAll() {
    // Acknowledges each pending presentation by its animationId and returns how many there were.
    auto pending = svc_->PendingAnimations("").value();
    for (const auto& p : pending) EXPECT_TRUE(svc_->AnimationPlayed(p["animationId"].get<std::string>()).value());
    return pending.size();
  }
  // A missing job comes back default-constructed, so checks like Done read false rather than
  // failing.
  storage::RedemptionJob Job(const std::string& id) { return db_->Redemption("chan", id).value_or(storage::RedemptionJob{}); }
  // Counts the fulfil requests the gateway peer logged; this is the measure of how many times
  // Twitch was called.
  size_t Fulfilments() { return CountLines(gateway_.Output(), "request POST /v1/rewards/fulfill"); }

  qelm::testing::TempDir dir_;
  qelm::testing::Process gateway_;
  int gatewayPort_ = 0;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<core::Hub> hub_ = std::make_shared<core::Hub>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<chat::Bus> bus_;
  std::shared_ptr<Service> svc_;
  std::mutex clockMu_;
  Time now_ = Clock::now();
  std::string channel_ = "chan";
};

// Trace: the first pass prepares the three rw3 presentations. Fulfilling waits until they are all
// played. The second pass then gets 429, so RetryAt becomes now+120000. At +119 s nothing is sent.
// At +121 s the retry gets 404 and the job blocks. After a restart the scripted answers are used
// up, so the third call gets the peer's default answer and the job ends done.
TEST_F(GachaQueueService, RetryAfterIsWaitedOutAndARefusalBlocksUntilRestart) {
  Start(R"([{"method":"POST","path":"/v1/rewards/fulfill","status":429,"headers":{"Retry-After":"120"},"body":{"error":"slow down"}},)"
        R"({"method":"POST","path":"/v1/rewards/fulfill","status":404,"body":{"error":"gone"}}])");
  svc_->enqueueRedemption(Redemption("r-429", "rw3", Clock::now() + 1s));
  Pass();
  EXPECT_EQ(rec_->Results(), 3u);
  EXPECT_EQ(PlayAll(), 3u);
  EXPECT_EQ(svc_->PendingAnimations("").value().size(), 0u) << "played ones are not pending";
  Pass();
  ASSERT_EQ(Fulfilments(), 1u) << gateway_.Output();
  auto job = Job("r-429");
  EXPECT_FALSE(job.Done);
  EXPECT_FALSE(job.Blocked);
  EXPECT_EQ(job.RetryAt, NowMillis() + 120000);
  // LastError names the reward id and the stage ("process") in which the failure happened.
  EXPECT_EQ(svc_->Status().LastError.rfind("reward r-429 (process): ", 0), 0u) << svc_->Status().LastError;

  Advance(119s);
  Pass();
  EXPECT_EQ(Fulfilments(), 1u) << "not before the Retry-After wait";
  Advance(2s);
  Pass();
  ASSERT_EQ(Fulfilments(), 2u);
  job = Job("r-429");
  EXPECT_TRUE(job.Blocked) << "404 blocks";
  EXPECT_FALSE(job.Done);

  // A restart of the plugin unblocks it and retries at once.
  ASSERT_TRUE(svc_->Stop());
  ASSERT_TRUE(svc_->Start());
  // Eventually is used because after Start the retry runs on the service's own thread, not through
  // Pass.
  EXPECT_TRUE(qelm::testing::Eventually([&] { return Job("r-429").Done; }, 5s));
  EXPECT_EQ(Fulfilments(), 3u);
  // Listed again by the reconciliation, it adds nothing.
  svc_->enqueueRedemption(Redemption("r-429", "rw3", Clock::now() + 1s));
  Pass();
  // Re-receiving a finished job's id neither adds history rows nor calls the gateway again.
  EXPECT_EQ(db_->GachaHistoryCount().value(), 3);
  EXPECT_EQ(Fulfilments(), 3u);
}

// Receiving filters before storing. A redemption before the boundary, a canceled one and one for
// an unbound reward leave no job. One exactly at the boundary is kept, so the boundary is
// inclusive, and it is kept even when already FULFILLED.
TEST_F(GachaQueueService, ReceivingChecksChannelTimeAndBinding) {
  Start();
  Time since = db_->RedemptionBoundary().value();
  svc_->enqueueRedemption(Redemption("old", "rw3", since - 1s));
  svc_->enqueueRedemption(Redemption("canceled", "rw3", since + 1s, "CANCELED"));
  svc_->enqueueRedemption(Redemption("unbound", "other", since + 1s));
  svc_->enqueueRedemption(Redemption("edge", "rw3", since, "FULFILLED"));
  EXPECT_FALSE(db_->Redemption("chan", "old"));
  EXPECT_FALSE(db_->Redemption("chan", "canceled"));
  EXPECT_FALSE(db_->Redemption("chan", "unbound"));
  ASSERT_TRUE(db_->Redemption("chan", "edge"));
  EXPECT_EQ(db_->Redemption("chan", "edge")->Spins, 3);

  // An empty RedeemedAt is refused with an error naming the "receive" stage instead of being
  // stored.
  auto noTime = Redemption("nt", "rw3", since);
  noTime.RedeemedAt = "";
  svc_->enqueueRedemption(noTime);
  EXPECT_EQ(svc_->Status().LastError,
            "reward nt (receive): reward timestamp missing or invalid; update gateway before reconciling");

  // A job that was already fulfilled on Twitch finishes without a call.
  Pass();
  EXPECT_EQ(PlayAll(), 3u);
  Pass();
  EXPECT_TRUE(Job("edge").Done);
  EXPECT_EQ(Fulfilments(), 0u);

  {
    // The channel getter reads channel_ under this mutex, so the change is seen on the next
    // receive.
    std::lock_guard lock(clockMu_);
    channel_ = "other";
  }
  // A redemption arriving after the channel changed is refused: no job under "chan" and no
  // presentation is prepared.
  svc_->enqueueRedemption(Redemption("moved", "rw3", since + 1s));
  EXPECT_EQ(svc_->Status().LastError, "reward moved (receive): Twitch channel changed; restart gacha");
  EXPECT_FALSE(db_->Redemption("chan", "moved"));
  EXPECT_EQ(svc_->PendingAnimations("").value().size(), 0u);
}

// Three collections take donations: stream_pack and mini at 100 a pull, dear at 500. 299.99 buys 3
// pulls in each of the first two (the one-kopeck rule) and 0 in dear, so dear gets no job. Job ids
// are "donation:<donation id>:<collection id>".
TEST_F(GachaQueueService, DonationsBecomeOneJobPerPayingCollection) {
  FileConfig c = SeedWithRewards();
  c.Collections[0].Donation = DonationRule{true, 100, 10};
  Collection mini;
  mini.ID = "mini";
  mini.RarityWeights = {{"common", 1}};
  mini.Items = {{"m1", "М1", "common"}, {"m2", "М2", "common"}};
  mini.Donation = DonationRule{true, 100, 10};
  c.Collections.push_back(mini);
  Collection dear = mini;
  dear.ID = "dear";
  dear.Items = {{"d1", "Д1", "common"}};
  dear.Donation = DonationRule{true, 500, 10};
  c.Collections.push_back(dear);
  ASSERT_TRUE(platform::WriteFile(dir_ / "gacha.json", EncodeJSONFile(ordered_json(validateFileConfig(c).value()))));
  Start();
  donations::Donation d;
  d.ID = "donationalerts:77";
  d.User = "@Zed";
  d.Amount = 299.99;
  d.Currency = "RUB";
  d.AmountMain = 299.99;
  d.CreatedAt = Clock::now();
  svc_->enqueueDonation(d);
  // The same donation is enqueued twice; there is still one job per collection, and the later
  // count of six plays (3 + 3) shows no pulls were doubled.
  svc_->enqueueDonation(d);
  auto a = db_->Redemption("chan", "donation:donationalerts:77:stream_pack");
  auto b = db_->Redemption("chan", "donation:donationalerts:77:mini");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(db_->Redemption("chan", "donation:donationalerts:77:dear"));
  EXPECT_EQ(a->Spins, 3);
  EXPECT_EQ(b->Spins, 3);
  auto payload = DecodeRedemptionPayload(a->Payload).value();
  // A donor with no matching chatter gets an id built from the name, lowercased and without the @.
  // The reward title shows the amount with a decimal comma and a non-breaking space before ₽.
  EXPECT_EQ(payload.Reward.UserID, "donor:zed");
  EXPECT_EQ(payload.Reward.UserName, "@Zed");
  EXPECT_EQ(payload.Reward.RewardTitle, "Донат 299,99\u00a0₽");

  Pass();
  EXPECT_EQ(PlayAll(), 6u);
  Pass();
  EXPECT_TRUE(Job("donation:donationalerts:77:stream_pack").Done);
  EXPECT_TRUE(Job("donation:donationalerts:77:mini").Done);
  // Donation jobs finish without any gateway fulfil call, and all six pulls are recorded under the
  // donor id.
  EXPECT_EQ(Fulfilments(), 0u);
  EXPECT_EQ(db_->ListGachaHistory("donor:zed", 0).value().size(), 6u);

  // A viewer in chat gets the pulls under their own id.
  EXPECT_EQ(svc_->resolveDonor(" ANN "), (std::pair<std::string, std::string>{"42", "Ann"}));
  EXPECT_EQ(svc_->resolveDonor(""), (std::pair<std::string, std::string>{"donor:аноним", "Аноним"}));
}

// ---- over real processes ----

// A free port below the range the kernel hands out for outgoing
// connections: the page peer keeps reconnecting while the driver is down,
// and a connect to a closed port in that range can take the port itself.
int FreeFixedPort() {
  // Tries up to 200 random ports in 20000–29999, checking each with a bind on loopback, and
  // returns 0 if none binds.
  std::random_device rd;
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = 20000 + static_cast<int>(rd() % 10000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

// Runs the driver as a child process that is killed and restarted. Only the data folder survives
// between runs. The port is chosen once per test, so every restart serves the address the page
// peer keeps reconnecting to.
class GachaQueueProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::WriteFile(dir_ / "gacha.json", EncodeJSONFile(ordered_json(SeedWithRewards()))));
    port_ = FreeFixedPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (driver_.Running()) KillDriver();
  }
  void StartGateway(const std::string& responses = "[]") {
    ASSERT_TRUE(qelm::testing::StartNodePeer(gateway_, "gateway.js", {"--responses", responses}, gatewayPort_));
  }
  // The page peer connects to the driver's websocket as overlay "gacha". extra passes options such
  // as --hold-file or --play-ms.
  void StartPage(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"node", qelm::testing::SourceDir() + "/testing/peers/gacha_page.js",
                                     "ws://127.0.0.1:" + std::to_string(port_) + "/ws?overlay=gacha"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(page_.Start(argv, {{"NODE_PATH", qelm::testing::SourceDir() + "/testing/node_modules"}}));
  }
  // The driver reads its commands from a named pipe; crash names the point
  // where it kills itself.
  void StartDriver(const std::string& crash = "") {
    // Each run gets a fresh FIFO named in-<n>. The shell redirects it into the driver's stdin, and
    // the fopen for writing blocks until that read end is open, so commands cannot be written
    // before the driver is attached.
    std::map<std::string, std::string> env;
    if (!crash.empty()) env["QELM_GACHA_CRASH"] = crash;
    std::string fifo = dir_ / ("in-" + std::to_string(++runs_));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(driver_.Start({"sh", "-c", "exec \"$0\" \"$1\" \"$2\" \"$3\" < \"$4\"",
                               qelm::testing::BinaryDir() + "/src/services/gacha/gacha_queue_driver", dir_.Path(),
                               std::to_string(port_), "http://127.0.0.1:" + std::to_string(gatewayPort_), fifo},
                              env));
    // Output up to "ready" goes into log_, which keeps text from earlier runs for later scans.
    in_ = std::fopen(fifo.c_str(), "w");
    ASSERT_NE(in_, nullptr);
    ASSERT_TRUE(driver_.WaitForOutput("ready", 15s)) << driver_.Output();
    log_ += driver_.Output();
  }
  void Command(const std::string& line) {
    // Flushes at once so the driver reads the command without waiting for more input.
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
  }
  void KillDriver() {
    // Collects the killed run's output into log_ and closes the write end, so the next StartDriver
    // opens a new pipe.
    driver_.Kill();
    driver_.Wait(5s);
    log_ += driver_.Output();
    if (in_) std::fclose(in_);
    in_ = nullptr;
  }
  std::optional<storage::RedemptionJob> Job(const std::string& id) {
    // Opens the database file anew on each call, so it reads what the driver has committed. It
    // returns nullopt when the file cannot be opened or the job does not exist.
    auto db = storage::DB::Open(dir_ / "qelm.db");
    if (!db) return std::nullopt;
    auto job = (*db)->Redemption("chan", id);
    return job ? std::optional(*job) : std::nullopt;
  }
  // Counts the presentation rows stored for the job, or 0 without a job; a count above the job's
  // pulls would mean duplicated pulls.
  size_t JobRows(const std::string& id) {
    auto db = storage::DB::Open(dir_ / "qelm.db").value();
    auto job = db->Redemption("chan", id);
    return job ? db->RedemptionPresentations(*job).value().size() : 0;
  }
  size_t Fulfilments() { return CountLines(gateway_.Output(), "request POST /v1/rewards/fulfill"); }
  // Collects the distinct 32-hex-digit ids from the page's "result <id> " lines. Because a set
  // absorbs repeats, a presentation re-sent after a restart with its first id adds nothing.
  std::set<std::string> PageIDs() {
    std::set<std::string> ids;
    static const std::regex re(R"(result ([0-9a-f]{32}) )");
    std::string out = page_.Output();
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) ids.insert((*it)[1]);
    return ids;
  }
  // Every fulfilment the drivers made found all pulls of the job played.
  void ExpectFulfilledOnlyWhenPlayed(size_t spins) {
    // Scans every run's output for the checkpoint's "fulfil played=n/m" lines. Each n must equal
    // spins, and at least one line must exist, so a fulfilment never starts with an unplayed pull.
    std::string all = log_ + driver_.Output();
    static const std::regex re(R"(fulfil played=(\d+)/(\d+))");
    size_t seen = 0;
    for (std::sregex_iterator it(all.begin(), all.end(), re), end; it != end; ++it, ++seen)
      EXPECT_EQ((*it)[1].str(), std::to_string(spins)) << all;
    EXPECT_GE(seen, 1u) << all;
  }

  qelm::testing::TempDir dir_;
  int port_ = 0, gatewayPort_ = 0, runs_ = 0;
  FILE* in_ = nullptr;
  std::string log_;
  qelm::testing::Process gateway_, page_, driver_;
};

// The page holds its plays until the hold file exists. All three results arrive, yet 1.5 s later
// nothing is fulfilled. Writing the file releases the plays, the three acks follow, and exactly
// one fulfil carrying redemptionId red-1 is sent.
TEST_F(GachaQueueProcess, ARedemptionIsFulfilledOnceAfterThePagePlayedEveryPull) {
  StartGateway();
  std::string hold = dir_ / "play";
  StartPage({"--hold-file", hold});
  StartDriver();
  Command("redeem " + RedemptionJSON("red-1", "rw3", Clock::now() + 1s));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return PageIDs().size() == 3; }, 10s)) << page_.Output() << driver_.Output();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Fulfilments(), 0u) << "nothing played yet";
  ASSERT_TRUE(platform::WriteFile(hold, ""));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return CountLines(page_.Output(), "ack ") == 3; }, 10s)) << page_.Output();
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Job("red-1") && Job("red-1")->Done; }, 10s)) << driver_.Output();
  EXPECT_EQ(Fulfilments(), 1u);
  EXPECT_NE(gateway_.Output().find(R"("redemptionId":"red-1")"), std::string::npos) << gateway_.Output();
  ExpectFulfilledOnlyWhenPlayed(3);
  // Re-sending the finished redemption adds no rows, no new page ids and no fulfilment.
  Command("redeem " + RedemptionJSON("red-1", "rw3", Clock::now() + 1s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(JobRows("red-1"), 3u);
  EXPECT_EQ(PageIDs().size(), 3u);
  EXPECT_EQ(Fulfilments(), 1u);
}

// After every crash: the job keeps exactly five pulls, the page gets the
// unacknowledged ones back with their first animation ids, and the job
// ends done with at least one fulfilment and none before the last play.
TEST_F(GachaQueueProcess, KillNineAtEveryPointLosesAndRepeatsNothing) {
  // Crash points with ":<n>" fire only at that pull index. "acknowledged" and "finish" match at
  // any index, since the driver also compares against the bare point. The hang case has the
  // gateway hold the fulfil request open and kills the driver mid-call.
  struct Case {
    const char* crash;
    bool hangFulfil;
  };
  for (const auto& tc : std::vector<Case>{{"recorded:2", false},
                                          {"presentation:4", false},
                                          {"acknowledged", false},
                                          {"finish", false},
                                          {"", true}}) {
    SCOPED_TRACE(tc.crash[0] ? tc.crash : "peer holds the fulfilment");
    // Each case starts from fresh processes and an empty log, so output counts belong to that case
    // alone.
    TearDown();
    gateway_.Stop();
    page_.Stop();
    log_.clear();
    std::string id = std::string("crash-") + (tc.crash[0] ? tc.crash : "hang");
    StartGateway(tc.hangFulfil ? R"([{"method":"POST","path":"/v1/rewards/fulfill","hang":true}])" : "[]");
    StartPage();
    StartDriver(tc.crash);
    Command("redeem " + RedemptionJSON(id, "rw5", Clock::now() + 1s));
    if (tc.hangFulfil) {
      ASSERT_TRUE(gateway_.WaitForOutput("request POST /v1/rewards/fulfill", 15s)) << driver_.Output();
      KillDriver();
    } else {
      // The driver dies by its own SIGKILL. KillDriver then only gathers its output and closes the
      // pipe, and the log must show the "crash <point>" line.
      ASSERT_TRUE(qelm::testing::Eventually([&] { return !driver_.Running(); }, 15s)) << driver_.Output();
      KillDriver();
      ASSERT_NE(log_.find(std::string("crash ") + tc.crash), std::string::npos) << log_;
    }
    StartDriver();
    ASSERT_TRUE(qelm::testing::Eventually([&] { return Job(id) && Job(id)->Done; }, 20s))
        << driver_.Output() << page_.Output();
    EXPECT_EQ(JobRows(id), 5u);
    EXPECT_EQ(PageIDs().size(), 5u) << page_.Output();
    // At least one, not exactly one, because a fulfil call that reached the gateway before the
    // kill is sent again after restart.
    EXPECT_GE(Fulfilments(), 1u);
    ExpectFulfilledOnlyWhenPlayed(5);
    KillDriver();
  }
}

TEST_F(GachaQueueProcess, KillNineAtRandomMomentsStillEndsWithFivePulls) {
  StartGateway();
  StartPage({"--play-ms", "120"});
  // A fixed seed makes the six kill moments (30–700 ms apart) repeat run to run, while 120 ms
  // plays spread the job across several kills.
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> pause(30, 700);
  StartDriver();
  Command("redeem " + RedemptionJSON("random", "rw5", Clock::now() + 1s));
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    KillDriver();
    // After any kill the stored rows must never exceed the job's five pulls.
    EXPECT_LE(JobRows("random"), 5u);
    StartDriver();
  }
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Job("random") && Job("random")->Done; }, 20s))
      << driver_.Output() << page_.Output();
  EXPECT_EQ(JobRows("random"), 5u);
  EXPECT_EQ(PageIDs().size(), 5u) << page_.Output();
  ExpectFulfilledOnlyWhenPlayed(5);
}

}  // namespace
}  // namespace qelm::gacha
