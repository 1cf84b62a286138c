// The "gacha" service: its start and stop over a bus without network, the
// draw's odds, the panel's pulls with their copies, completion and
// broadcasts, saves and what they broadcast, and a save killed before the
// new file replaces the old one.
#include "services/gacha/service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <mutex>

#include "config/defaults.h"
#include "platform/platform.h"
#include "storage/db.h"
#include "storage/redemption_store.h"
#include "testing/support.h"

namespace qelm::gacha {
namespace {

using namespace std::chrono_literals;

// A Broadcaster that keeps each event name with its payload in arrival order. Every method takes
// mu, so broadcasts from another thread don't race the test's reads.
class Recorder : public core::Broadcaster {
 public:
  void BroadcastJSON(std::string_view event, const json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), payload);
  }
  // Returns a copy of the payloads of one event, in broadcast order, so the caller reads it
  // without holding the lock.
  std::vector<json> Of(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& [e, p] : events)
      if (e == name) out.push_back(p);
    return out;
  }
  // Lets a later count cover only the step under test.
  void Clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

// The shipped default settings, parsed. Tests edit this copy and save it.
FileConfig Seed() { return ParseConfig(config::ReadDefault("defaults/gacha.json").value()).value(); }

class GachaService : public ::testing::Test {
 protected:
  // Writes the defaults to a temporary gacha.json and opens a database beside it. It builds a bus
  // that skips its network start and has two fixed chatters.
  void SetUp() override {
    configPath_ = dir_ / "gacha.json";
    ASSERT_TRUE(platform::WriteFile(configPath_, config::ReadDefault("defaults/gacha.json").value()));
    db_ = storage::DB::Open(dir_ / "qelm.db").value();
    hub_->SetBroadcaster(rec_);
    bus_ = std::make_shared<chat::Bus>(
        hub_, db_,
        [] {
          config::AppConfig c;
          c.TwitchChannel = "#Chan";
          return c;
        },
        nullptr);
    bus_->SkipNetworkStart();
    // Viewer 42 has the display name "Ann". Viewer 43, "bob", has none, and any other id, such as
    // "77", is not in chat.
    bus_->SetChatters({{"42", "ann", "Ann", false}, {"43", "bob", "", false}});
    Options opts;
    // Chat messages are recorded in sent_ and reported as sent.
    opts.send = [this](const Context&, const chat::SendRequest& r) {
      std::lock_guard lock(sentMu_);
      sent_.push_back(r.Text);
      return Status{};
    };
    svc_ = Service::New(db_, hub_, bus_, configPath_, dir_ / "media", dir_ / "overlays", opts);
  }
  // The result is ignored because some tests never start the service or stop it themselves.
  void TearDown() override { (void)svc_->Stop(); }

  // A settings file with one extra collection "mini".
  void WriteWith(const Collection& extra) {
    FileConfig c = Seed();
    c.Collections.push_back(extra);
    ASSERT_TRUE(platform::WriteFile(configPath_, EncodeJSONFile(ordered_json(c))));
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(sentMu_);
    return sent_;
  }

  qelm::testing::TempDir dir_;
  std::string configPath_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<core::Hub> hub_ = std::make_shared<core::Hub>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<chat::Bus> bus_;
  std::shared_ptr<Service> svc_;
  std::mutex sentMu_;
  std::vector<std::string> sent_;
};

// Spin fails before Start, a second Start is refused, and the bus is started once. Stop stops the
// bus too.
TEST_F(GachaService, StartsOverTheBusAndStopsIt) {
  EXPECT_EQ(svc_->Spin("stream_pack", "42", 1).second.error().Message(), "gacha is not running");
  ASSERT_TRUE(svc_->Start());
  EXPECT_TRUE(bus_->Running());
  EXPECT_EQ(svc_->Start().error().Message(), "gacha is already running");
  EXPECT_EQ(bus_->StartRefs(), 1);
  auto st = svc_->Status();
  EXPECT_EQ(st.Name, "gacha");
  EXPECT_TRUE(st.Running);
  ASSERT_TRUE(svc_->Stop());
  EXPECT_FALSE(bus_->Running());
  EXPECT_FALSE(svc_->Status().Running);
  EXPECT_EQ(svc_->Manifest().Overlays.at(0).Path, "/overlay/gacha");
  EXPECT_EQ(svc_->OverlaySize("gacha"), (core::Size{960, 540}));

  // An unreadable settings file fails the start and stays in the status.
  ASSERT_TRUE(platform::Remove(configPath_));
  auto failed = svc_->Start();
  ASSERT_FALSE(failed);
  // rfind at position 0 checks only that the message starts with this prefix.
  EXPECT_EQ(failed.error().Message().rfind("read gacha config: ", 0), 0u) << failed.error().Message();
  EXPECT_EQ(svc_->Status().LastError, failed.error().Message());
  EXPECT_FALSE(bus_->Running());
}

TEST_F(GachaService, PanelPullsRecordCopiesAndCompleteTheCollection) {
  Collection mini;
  mini.ID = "mini";
  mini.Name = "Мини";
  // One rarity with two cards gives each pull an even chance of either card.
  mini.RarityWeights = {{"common", 1}};
  mini.Items = {{"m1", "Первая", "common"}, {"m2", "Вторая", "common"}};
  WriteWith(mini);
  ASSERT_TRUE(svc_->Start());

  EXPECT_EQ(svc_->Spin("mini", "77", 1).second.error().Message(), "пользователь не в чате");
  EXPECT_EQ(svc_->Spin("nope", "42", 1).second.error().Message(), R"(unknown collection "nope")");

  std::set<std::string> seen;
  int completions = 0;
  // Asks for 0 pulls and gets one, as SpinIndex and SpinTotal show. The second card shows up
  // within 200 pulls unless one card repeats 199 times, a chance of 2^-199.
  for (int i = 0; i < 200 && seen.size() < 2; ++i) {
    auto [r, st] = svc_->Spin("mini", "42", 0);
    ASSERT_TRUE(st) << st.error().Message();
    // IsNew must be true exactly when the card is first seen for this viewer.
    bool fresh = seen.insert(r->Item_.ID).second;
    EXPECT_EQ(r->IsNew, fresh);
    EXPECT_EQ(r->User, "Ann");
    EXPECT_EQ(r->SpinIndex, 1);
    EXPECT_EQ(r->SpinTotal, 1);
    // Completion comes once, on the pull that brings the second card.
    if (r->CollectionComplete) {
      ++completions;
      EXPECT_EQ(seen.size(), 2u);
      EXPECT_EQ(r->CompleteText, "Коллекция собрана!");
    }
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(completions, 1);
  // The completion sends exactly one chat message, using the display name and the collection's
  // name.
  EXPECT_EQ(Sent(), std::vector<std::string>{"Поздравляем, Ann! Коллекция «Мини» собрана."});
  // After completion, a repeat is neither new nor a second completion.
  auto [again, st] = svc_->Spin("mini", "42", 1);
  ASSERT_TRUE(st);
  EXPECT_FALSE(again->IsNew);
  EXPECT_FALSE(again->CollectionComplete);

  // A viewer without a display name goes by the login.
  rec_->Clear();
  // A request of 80 pulls is cut to 50, each broadcast with its index and a total of 50. Panel
  // pulls carry no animationId.
  auto [many, manySt] = svc_->Spin("mini", "43", 80);
  ASSERT_TRUE(manySt);
  EXPECT_EQ(many->User, "bob");
  auto results = rec_->Of("gacha:result");
  ASSERT_EQ(results.size(), 50u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i]["spinIndex"], i + 1);
    EXPECT_EQ(results[i]["spinTotal"], 50);
    EXPECT_FALSE(results[i].contains("animationId"));
  }
  // The inventory holds one entry per card, so 50 pulls give two entries unless one card came up
  // all 50 times, a chance of 2^-49.
  EXPECT_EQ(db_->ListGachaInventory("43", "mini").value().size(), 2u);
}

TEST_F(GachaService, ResultsCarryTheCardBackTheCatalogAndTheLook) {
  ASSERT_TRUE(svc_->Start());
  auto [flip, st] = svc_->Spin("stream_pack", "42", 1);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(flip->Item_.Assets.at("back"), "gacha/stream_pack_back/back.png");
  // With the seed's reveal, the result carries no catalog.
  EXPECT_TRUE(flip->Catalog.empty());
  EXPECT_EQ(flip->Width, 960);
  // Checks that the serialized keys come in this exact order.
  ordered_json j = *flip;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // "rarityOrder" is left out for the lowest rarity (order 0).
  std::vector<std::string> want = {"user", "userId", "collection", "collectionName", "style", "reveal", "enter", "exit",
                                   "overlay", "item", "rarityName", "rarityColor", "isNew", "createdAt", "spinIndex",
                                   "spinTotal", "width", "height"};
  // Index 12 puts "rarityOrder" between "rarityColor" and "isNew".
  if (flip->RarityOrder != 0) want.insert(want.begin() + 12, "rarityOrder");
  EXPECT_EQ(keys, want) << j.dump();

  FileConfig c = Seed();
  // With reveal "reel", each result carries the collection's 12 cards. Viewer 43 has pulled only
  // once, so exactly one card is owned.
  c.Collections[0].Reveal = "reel";
  ASSERT_TRUE(svc_->SaveConfig(c));
  auto [reel, st2] = svc_->Spin("stream_pack", "43", 1);
  ASSERT_TRUE(st2);
  ASSERT_EQ(reel->Catalog.size(), 12u);
  int owned = 0;
  for (const auto& e : reel->Catalog) {
    EXPECT_EQ(e.Assets.at("back"), "gacha/stream_pack_back/back.png");
    if (e.Owned) {
      ++owned;
      EXPECT_EQ(e.ID, reel->Item_.ID);
    }
  }
  EXPECT_EQ(owned, 1);
}

TEST_F(GachaService, AQueuedPullIsRecordedOnce) {
  ASSERT_TRUE(svc_->Start());
  // The job is saved and read back, so it holds what the database stored.
  storage::RedemptionJob job{.Channel = "chan", .ID = "r1", .Payload = "{}", .Collection = "stream_pack", .Spins = 2};
  ASSERT_TRUE(db_->SaveRedemption(job));
  job = db_->Redemption("chan", "r1").value();
  FileConfig c = Seed();
  // Pull 1 of 2 for the job returns a result with a 32-character animation id.
  auto first = svc_->spinRedemption("stream_pack", "42", "Ann", 1, 2, &job, &c.Collections[0]);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().Message());
  EXPECT_EQ((*first)->AnimationID.size(), 32u);
  rec_->Clear();
  // Repeating the same pull index returns an empty result and broadcasts nothing.
  auto again = svc_->spinRedemption("stream_pack", "42", "Ann", 1, 2, &job, &c.Collections[0]);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(rec_->Of("gacha:result").empty());
  // The snapshot serves even when the collection left the settings.
  c.Collections.clear();
  ASSERT_TRUE(platform::WriteFile(configPath_, EncodeJSONFile(ordered_json(c))));
  // The job is read again, so it includes the first pull.
  job = db_->Redemption("chan", "r1").value();
  FileConfig snap = Seed();
  auto second = svc_->spinRedemption("stream_pack", "42", "Ann", 2, 2, &job, &snap.Collections[0]);
  ASSERT_TRUE(second && *second) << (second ? "" : second.error().Message());
}

// Rarities by weight, cards uniformly inside one: chi-square over the eight
// cards (7 degrees of freedom, 0.1 % level: 24.32) with a seeded engine.
TEST(GachaDraw, OddsFollowTheWeights) {
  Collection c;
  c.ID = "odds";
  // Mythic has weight but no cards, so the other four share 100 and the weights read as percents.
  // A common card should come up 100000·60/100/2 = 30000 times, a legendary one 1000.
  c.RarityWeights = {{"common", 60}, {"rare", 28}, {"epic", 10}, {"legendary", 2}, {"mythic", 50}};
  for (const char* r : {"common", "rare", "epic", "legendary"})
    for (int i = 0; i < 2; ++i) c.Items.push_back({std::string(r) + std::to_string(i), "", r});
  // The fixed seed makes every run draw the same sequence.
  std::mt19937_64 rng(20261217);
  // Returns a value from 0 to n−1, the contract pickItemWith expects.
  auto uniform = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  std::map<std::string, int> counts;
  const int n = 100000;
  for (int i = 0; i < n; ++i) ++counts[pickItemWith(c, uniform).value().ID];
  std::map<std::string, double> weight = {{"common", 60}, {"rare", 28}, {"epic", 10}, {"legendary", 2}};
  double chi = 0;
  for (const auto& it : c.Items) {
    double expected = n * weight[it.Rarity] / 100.0 / 2;
    double d = counts[it.ID] - expected;
    chi += d * d / expected;
  }
  EXPECT_LT(chi, 24.32);
  EXPECT_EQ(counts.size(), 8u) << "mythic has weight but no cards";
}

TEST(GachaDraw, RaritiesWithoutCardsOrWeightAreLeftOut) {
  // Always takes the last value, so the draw lands on the last rollable rarity and card.
  auto uniform = [](uint64_t n) { return n - 1; };  // always the last value
  Collection c;
  c.RarityWeights = {{"common", 50}, {"rare", 50}};
  c.Items = {{"c1", "", "common"}};
  // Rare has weight but no card, so only c1 can come up.
  EXPECT_EQ(pickItemWith(c, uniform).value().ID, "c1");
  // Epic has no weight, and " " is not among the weighted rarities, so nothing can be drawn.
  c.Items = {{"e1", "", "epic"}, {"b1", "", " "}};
  EXPECT_EQ(pickItemWith(c, uniform).error().Message(), "collection has no rollable rarities");
  c.ID = "huge";
  // The largest int64 plus 1 overflows, and the draw refuses it with an error.
  c.RarityWeights = {{"common", std::numeric_limits<int64_t>::max()}, {"epic", 1}};
  c.Items = {{"c1", "", "common"}, {"e1", "", "epic"}};
  auto over = pickItemWith(c, uniform);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message().find("rarity weights add up to more than"), std::string::npos);
}

TEST_F(GachaService, SavesBroadcastWhatChangedAndRefuseWithoutWriting) {
  std::string before = platform::ReadFile(configPath_).value();
  FileConfig c = Seed();
  Collection other;
  other.ID = "other";
  other.Rewards = {{"rw", 3}};
  c.Collections[0].Rewards = {{"rw", 1}};
  c.Collections.push_back(other);
  // A reward bound to two collections is refused, and the file stays byte for byte the same.
  EXPECT_EQ(svc_->SaveConfig(c).error().Message(), R"(reward "rw" is already bound to collection "stream_pack")");
  EXPECT_EQ(platform::ReadFile(configPath_).value(), before);

  // reload expects one "overlay:reload" event, and restyle expects one "gacha:overlay" event.
  struct Case {
    const char* name;
    std::function<void(FileConfig&)> edit;
    bool reload, restyle;
  };
  std::vector<Case> cases = {
      {"fonts only", [](FileConfig& f) { f.Overlay.Title.FontFamily = "Georgia, serif"; }, false, true},
      {"style", [](FileConfig& f) { f.Collections[0].Style = "items"; }, true, false},
      {"cards and weights",
       [](FileConfig& f) {
         f.Collections[0].Items.pop_back();
         f.Collections[0].RarityWeights["rare"] = 30;
       },
       false, false},
  };
  for (const auto& tc : cases) {
    // Each case starts from the file on disk, so earlier saves carry over.
    FileConfig next = svc_->loadConfig().value();
    tc.edit(next);
    rec_->Clear();
    ASSERT_TRUE(svc_->SaveConfig(next)) << tc.name;
    EXPECT_EQ(rec_->Of("overlay:reload").size(), tc.reload ? 1u : 0u) << tc.name;
    EXPECT_EQ(rec_->Of("gacha:overlay").size(), tc.restyle ? 1u : 0u) << tc.name;
    if (tc.reload) EXPECT_EQ(rec_->Of("overlay:reload")[0], (json{{"overlay", "gacha"}}));
    if (tc.restyle) EXPECT_EQ(rec_->Of("gacha:overlay")[0]["title"]["fontFamily"], "Georgia, serif");
  }
  // After the saves the file is readable by all and writable by its owner only.
  EXPECT_EQ(platform::FileMode(configPath_).value() & 0777, 0644u);
}

// A save whose process dies after the new file is written but before it
// replaces gacha.json leaves the old file whole.
TEST_F(GachaService, ASaveKilledBeforeTheReplaceKeepsTheOldFile) {
  std::string before = platform::ReadFile(configPath_).value();
  qelm::testing::Process child;
  // The helper program gets the settings path and writes "holding" once it waits before the
  // replace.
  ASSERT_TRUE(child.Start({qelm::testing::BinaryDir() + "/src/services/gacha/gacha_save_child", configPath_}));
  // Waits up to 10 s for the marker and prints the helper's output if it never comes.
  ASSERT_TRUE(child.WaitForOutput("holding", 10s)) << child.Output();
  child.Kill();
  child.Wait(5s);
  EXPECT_EQ(platform::ReadFile(configPath_).value(), before);
  auto loaded = svc_->loadConfig();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // The seed's first collection is still there.
  EXPECT_EQ(loaded->Collections.at(0).Name, "Пример");
}

}  // namespace
}  // namespace qelm::gacha

namespace qelm::gacha {
namespace {

TEST_F(GachaService, RemovingAPackageMovesItsCollectionsToCards) {
  std::string pack = dir_ / "overlays/my-pack";
  ASSERT_TRUE(platform::MkdirAll(pack));
  ASSERT_TRUE(platform::WriteFile(pack + "/widget.js", "x"));
  FileConfig c = Seed();
  // " My-Pack " with spaces and capitals is used as the style for the "my-pack" folder.
  c.Collections[0].Style = " My-Pack ";
  c.Collections[0].Reveal = "glow";
  c.Collections[0].OverlayFields = {{"speed", "2"}};
  ASSERT_TRUE(svc_->SaveConfig(c));
  ASSERT_EQ(svc_->ListStyles().size(), 4u);
  // Built-in overlays can't be removed, and an id starting with "_" is invalid.
  EXPECT_EQ(svc_->RemoveOverlay("cards").error().Message(), "cannot remove a built-in overlay");
  EXPECT_EQ(svc_->RemoveOverlay("_x").error().Message(), R"(invalid overlay id "_x")");

  rec_->Clear();
  // The id matches regardless of case.
  ASSERT_TRUE(svc_->RemoveOverlay("MY-PACK"));
  EXPECT_FALSE(platform::Exists(pack).value());
  EXPECT_EQ(svc_->ListStyles().size(), 3u);
  auto after = svc_->loadConfig().value();
  // The collection falls back to "cards" with "flip", and its overlay fields are cleared.
  EXPECT_EQ(after.Collections[0].Style, "cards");
  EXPECT_EQ(after.Collections[0].Reveal, "flip");
  EXPECT_TRUE(after.Collections[0].OverlayFields.empty());
  EXPECT_GE(rec_->Of("overlay:reload").size(), 1u);

  // A save that fails is reported; the folder is gone and the pages still reload.
  ASSERT_TRUE(platform::MkdirAll(pack));
  ASSERT_TRUE(platform::WriteFile(pack + "/widget.js", "x"));
  FileConfig bad = after;
  bad.Collections[0].Style = "my-pack";
  bad.Collections[0].Rewards = {{"rw", 1}};
  Collection twin;
  twin.ID = "twin";
  twin.Rewards = {{"rw", 1}};
  bad.Collections.push_back(twin);
  // Written straight to the file to get past SaveConfig's check, so the save inside RemoveOverlay
  // fails.
  ASSERT_TRUE(platform::WriteFile(configPath_, EncodeJSONFile(ordered_json(bad))));
  rec_->Clear();
  auto failed = svc_->RemoveOverlay("my-pack");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), R"(reward "rw" is already bound to collection "stream_pack")");
  EXPECT_FALSE(platform::Exists(pack).value());
  // Even when the save fails, the pages get exactly one reload.
  EXPECT_EQ(rec_->Of("overlay:reload").size(), 1u);
}

}  // namespace
}  // namespace qelm::gacha
