// The draw and the panel's pull, each beside a plain reference.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/chat/bus.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "services/gacha/service.h"
#include "storage/db.h"

using namespace qelm;
using Steady = std::chrono::steady_clock;

namespace {

// Times four things. The first is gacha::pickItemWith over a 12-card collection against
// std::discrete_distribution on the same four weights. The second is Spin of 50 pulls against a
// settings file of 60 collections with 500 cards each, with loadConfig also timed alone. The third
// drains 1,000 stored redemptions until nothing is pending, and the fourth runs processRedemptions
// on an empty queue. A Counter set as the hub's broadcaster counts every broadcast. The send hooks
// return success without any network call. Files go under BENCH_DIR or /tmp in a randomly suffixed
// directory, removed at the end.
double Seconds(Steady::time_point from) { return std::chrono::duration<double>(Steady::now() - from).count(); }

// Rarity cycles through the four names by index, so 12 cards give three of each. The weights
// 60/28/10/2 add up to 100.
gacha::Collection Collection(const std::string& id, int cards) {
  gacha::Collection c;
  c.ID = id;
  c.Name = "Набор " + id;
  c.Style = "cards";
  c.RarityWeights = {{"common", 60}, {"rare", 28}, {"epic", 10}, {"legendary", 2}};
  const char* rarities[] = {"common", "rare", "epic", "legendary"};
  for (int i = 0; i < cards; ++i)
    c.Items.push_back({id + "_card_" + std::to_string(i), "Карта " + std::to_string(i), rarities[i % 4], 0, "",
                       {{"face", "gacha/" + id + "_card_" + std::to_string(i) + "/face.png"}}});
  return c;
}

// Counts broadcasts and ignores their content; main reads events after the spins.
class Counter : public core::Broadcaster {
 public:
  void BroadcastJSON(std::string_view, const json&) override { ++events; }
  size_t events = 0;
};

}  // namespace

int main() {
  // The draw.
  gacha::Collection seedLike = Collection("pack", 12);
  // A fixed seed of 1 makes the draw sequence the same on every run.
  std::mt19937_64 rng(1);
  // Returns a value from 0 to n-1, so n must be at least 1.
  auto uniform = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  const int draws = 200000;
  auto t0 = Steady::now();
  size_t sink = 0;
  // sink uses each result so the loops' work is kept. main's exit code depends on it.
  for (int i = 0; i < draws; ++i) sink += gacha::pickItemWith(seedLike, uniform)->ID.size();
  double pick = draws / Seconds(t0);
  std::discrete_distribution<int> dist({60, 28, 10, 2});
  t0 = Steady::now();
  // The reference does 2,000,000 draws against pickItem's 200,000. Both are reported per second,
  // so the ratio still compares like with like.
  for (int i = 0; i < draws * 10; ++i) sink += static_cast<size_t>(dist(rng));
  double plain = draws * 10 / Seconds(t0);
  std::printf("pickItem (12 cards, normalises its copy): %.0f draws/s\n", pick);
  std::printf("std::discrete_distribution over 60/28/10/2: %.0f draws/s (ratio %.1f)\n", plain, plain / pick);

  // The panel's pull over a large settings file.
  const char* env = std::getenv("BENCH_DIR");
  std::string dir = std::string(env ? env : "/tmp") + "/qelm-gacha-bench-" + platform::RandomSuffix(6);
  (void)platform::MkdirAll(dir);
  gacha::FileConfig cfg = gacha::ParseConfig("{}").value();
  // That makes 60 × 500 = 30,000 cards, validated before being encoded to the file Spin reads.
  for (int i = 0; i < 60; ++i) cfg.Collections.push_back(Collection("c" + std::to_string(i), 500));
  cfg = gacha::validateFileConfig(cfg).value();
  std::string text = EncodeJSONFile(ordered_json(cfg));
  (void)platform::WriteFile(dir + "/gacha.json", text);
  auto db = storage::DB::Open(dir + "/qelm.db").value();
  auto hub = std::make_shared<core::Hub>();
  auto counter = std::make_shared<Counter>();
  hub->SetBroadcaster(counter);
  auto bus = std::make_shared<chat::Bus>(
      hub, db,
      [] {
        config::AppConfig c;
        c.TwitchChannel = "bench";
        return c;
      },
      nullptr);
  bus->SkipNetworkStart();
  // The single chatter has id "1", the id every Spin below uses.
  bus->SetChatters({{"1", "viewer", "Зритель", false}});
  auto svc = gacha::Service::New(db, hub, bus, dir + "/gacha.json", dir, dir, {.send = [](const Context&, const chat::SendRequest&) { return Status{}; }});
  if (!svc->Start()) return 1;
  const int rounds = 10;
  t0 = Steady::now();
  for (int i = 0; i < rounds; ++i) {
    // i*5 selects collections c0, c5 up to c45, a different one each round.
    auto [r, st] = svc->Spin("c" + std::to_string(i * 5), "1", 50);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }
  // Elapsed time divided by 10 rounds × 50 pulls gives the time per pull.
  double perPull = Seconds(t0) / (rounds * 50);
  std::printf("Spin of 50 pulls over %zu bytes of gacha.json (60 x 500 cards): %.2f ms per pull, %zu broadcasts\n",
              text.size(), perPull * 1000, counter->events);
  t0 = Steady::now();
  // Twenty reloads are timed on their own to show the file's share of a pull.
  for (int i = 0; i < 20; ++i) (void)svc->loadConfig();
  std::printf("of which reading and migrating gacha.json: %.2f ms\n", Seconds(t0) / 20 * 1000);
  (void)svc->Stop();

  // The queue: 1000 jobs of 3 pulls drained with every presentation
  // acknowledged at once, as a page in OBS does; then an idle queue.
  gacha::FileConfig small = gacha::ParseConfig("{}").value();
  gacha::Collection pack = Collection("pack", 12);
  // Redemptions carrying reward id "rw" map to this pack. The printout counts them as 3 pulls
  // each.
  pack.Rewards = {{"rw", 3}};
  small.Collections = {pack};
  (void)platform::WriteFile(dir + "/queue.json", EncodeJSONFile(ordered_json(gacha::validateFileConfig(small).value())));
  auto qdb = storage::DB::Open(dir + "/queue.db").value();
  auto queue = gacha::Service::New(qdb, hub, bus, dir + "/queue.json", dir, dir,
                                   {.send = [](const Context&, const chat::SendRequest&) { return Status{}; },
                                    .tick = std::chrono::hours(1),
                                    .reconcileEvery = std::chrono::hours(1)});
  if (!queue->Start()) return 1;
  const int jobs = 1000;
  for (int i = 0; i < jobs; ++i) {
    twitch::Redemption r;
    r.ID = "job-" + std::to_string(i);
    // The 1,000 jobs come from 50 user ids, 100 to 149.
    r.UserID = std::to_string(100 + i % 50);
    r.UserName = "viewer";
    r.Status = "FULFILLED";  // finished without a Twitch call
    r.RewardID = "rw";
    r.RedeemedAt = FormatJSONTime(Clock::now() + std::chrono::seconds(5));
    if (auto st = queue->persistRedemption(r); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }
  t0 = Steady::now();
  // Each pass processes the queue and then acknowledges every pending animation. The loop ends
  // once none is pending and the store has no pending redemption for "bench", or after 1,000
  // passes.
  for (int pass = 0; pass < 1000; ++pass) {
    queue->processRedemptions(Context::Background());
    auto pending = queue->PendingAnimations("").value();
    for (const auto& p : pending) (void)queue->AnimationPlayed(p["animationId"].get<std::string>());
    if (pending.empty() && qdb->PendingRedemptions("bench", Clock::now()).value().empty()) break;
  }
  double drain = Seconds(t0);
  std::printf("queue: %d jobs of 3 pulls drained in %.2f s: %.0f jobs/s, %.0f pulls/s\n", jobs, drain, jobs / drain,
              jobs * 3 / drain);
  t0 = Steady::now();
  const int idle = 2000;
  // Every job is already drained here, so each pass finds nothing to do.
  for (int i = 0; i < idle; ++i) queue->processRedemptions(Context::Background());
  std::printf("idle queue: %.0f passes/s (one query each)\n", idle / Seconds(t0));
  (void)queue->Stop();
  (void)platform::RemoveAll(dir);
  // Exits with 1 only when sink stayed 0.
  return sink == 0;
}
