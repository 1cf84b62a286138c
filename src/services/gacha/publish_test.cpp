// Publishing to the gateway peer: the catalogue as the site sees it, one
// upload per changed picture, the drops in batches, refusals and a silent
// gateway, the loop and its end, and one viewer's collection read and
// changed there with the local store as fall-back.
#include "services/gacha/publish.h"

#include "services/gacha/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>

#include "config/defaults.h"
#include "config/seed.h"
#include "platform/platform.h"
#include "services/gacha/service.h"
#include "storage/db.h"
#include "storage/gacha_store.h"
#include "testing/support.h"

namespace qelm::gacha {
namespace {

using namespace std::chrono_literals;

// The eight-byte PNG signature plus text; Picture appends the relative path, so each picture's
// bytes, and so its hash, differ from every other path's.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

// Keeps every broadcast event name with its payload so a test can count them, e.g. the gacha:cloud
// events of the sync. The mutex lets the service's own threads broadcast while the test reads.
class Recorder : public core::Broadcaster {
 public:
  void BroadcastJSON(std::string_view event, const json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), payload);
  }
  // Scans all recorded events; the comparison adds 1 for each match and 0 otherwise.
  size_t Count(const std::string& name) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& e : events) n += e.first == name;
    return n;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

class GachaPublish : public ::testing::Test {
 protected:
  // Loads the default settings, writes a picture file for each path they name, writes the settings
  // file and opens the database before any test calls Make.
  void SetUp() override {
    media_ = dir_ / "media";
    cfg_ = ParseConfig(config::ReadDefault("defaults/gacha.json").value()).value();
    // Every seed picture exists (the shared back once).
    for (const auto& c : cfg_.Collections) {
      // Collections that share one back write the same file again, which changes nothing.
      Picture(c.CardBack);
      for (const auto& it : c.Items)
        for (const auto& [slot, path] : it.Assets) Picture(path);
    }
    Write(cfg_);
    db_ = storage::DB::Open(dir_ / "qelm.db").value();
    hub_->SetBroadcaster(rec_);
  }
  void TearDown() override {
    // Stops the sync loop before the fixture's members, among them the peer process and the
    // temporary folder, are destroyed.
    if (svc_) svc_->StopCloudSync();
  }
  void Picture(const std::string& rel) {
    // Creates the parent folder first, e.g. "gacha/stream_raid" for "gacha/stream_raid/face.png".
    ASSERT_TRUE(platform::MkdirAll(media_ + "/" + rel.substr(0, rel.rfind('/'))));
    ASSERT_TRUE(platform::WriteFile(media_ + "/" + rel, kPNG + rel));
  }
  void Write(const FileConfig& c) {
    ASSERT_TRUE(platform::WriteFile(dir_ / "gacha.json", EncodeJSONFile(ordered_json(c))));
  }
  // Starts the node gateway peer with canned answers matched by method and path; the peer logs
  // each request as "request METHOD PATH body", which Requests reads back, and port_ receives its
  // port.
  void Peer(const json& responses = json::array()) {
    ASSERT_TRUE(qelm::testing::StartNodePeer(gw_, "gateway.js", {"--responses", responses.dump()}, port_));
  }
  void Make(Options opts = {}) {
    // A gatewayLimit of 20000ms is replaced by 5000ms, so tests that keep the default options do
    // not wait that long on a silent gateway; any other value is kept.
    opts.gatewayLimit = opts.gatewayLimit == 20000ms ? 5000ms : opts.gatewayLimit;
    svc_ = Service::New(db_, hub_, nullptr, dir_ / "gacha.json", media_, dir_ / "overlays", opts);
    // The callback is read on each use, so setting configured_ to false mid-test yields an empty
    // URL and turns publishing off.
    svc_->SetGateway([this] {
      return std::make_pair(configured_ ? "http://127.0.0.1:" + std::to_string(port_) + "/" : std::string(),
                            std::string("gw-token"));
    });
    // Atomic because the sync loop's thread may read the flag while the test changes it.
    svc_->SetSiteHidden([this] { return hidden_.load(); });
  }
  // The bodies of the peer's requests of that method and path, in order.
  std::vector<json> Requests(const std::string& method, const std::string& path) {
    std::vector<json> out;
    // Reads the peer's whole output each time, so counts are totals over every sync so far: 21,
    // then 21, then 22, then 43 in the first test.
    std::istringstream in(gw_.Output());
    std::string prefix = "request " + method + " " + path + " ";
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(ParseJSON(line.substr(prefix.size())).value_or(json()));
    return out;
  }

  qelm::testing::TempDir dir_;
  std::string media_;
  FileConfig cfg_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<core::Hub> hub_ = std::make_shared<core::Hub>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  qelm::testing::Process gw_;
  int port_ = 0;
  bool configured_ = true;
  std::atomic<bool> hidden_{false};
  std::shared_ptr<Service> svc_;
};

TEST_F(GachaPublish, CatalogueUploadsAndAwards) {
  Peer();
  // A data URI, a picture outside the media folder, one climbing out of
  // it, and a file that is no picture.
  ASSERT_TRUE(platform::WriteFile(dir_ / "outside.png", kPNG + "secret"));
  // An inline picture: it is uploaded as-is and the catalogue names it by its slot.
  cfg_.Collections[0].Items[0].Assets["face"] = "data:image/webp;base64," + std::string("UklGRgAAAABXRUJQ");
  // An absolute path outside the media folder, a relative path climbing out of it, and a text file
  // inside it: none of the three may be uploaded.
  cfg_.Collections[0].Items[1].Assets["face"] = dir_ / "outside.png";
  cfg_.Collections[0].Items[2].Assets["face"] = "../../outside.png";
  cfg_.Collections[0].Items[3].Assets["face"] = "gacha/notes.txt";
  ASSERT_TRUE(platform::WriteFile(media_ + "/gacha/notes.txt", "notes"));
  // Rewards and a donation rule are set so the catalogue check below has something to strip.
  cfg_.Collections[0].Rewards = {{"rw", 2}};
  cfg_.Collections[0].Donation = DonationRule{true, 100, 5};
  Write(cfg_);
  // 250 pulls to report, enough for batches of 100, 100 and 50.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(db_->InsertGachaHistory("42", "Ann", "stream_pack", "stream_tea", "Кружка чая", "common"));
  // The first catalogue carries "hidden": true; after hidden_ turns false the key is left out.
  hidden_ = true;
  Make();

  // Configured follows the gateway callback's URL; LastSyncAt stays empty until a sync succeeds.
  EXPECT_EQ(svc_->cloudStatus(), (CloudStatus{true, ""}));
  ASSERT_TRUE(svc_->syncCloud(Context::Background(), false));
  auto catalog = Requests("PUT", "/v1/gacha/catalog");
  ASSERT_EQ(catalog.size(), 1u) << gw_.Output().substr(0, 2000);
  const json& col = catalog[0]["collections"][0];
  for (const char* k : {"cardBack", "rewards", "rewardId", "donation"}) EXPECT_FALSE(col.contains(k)) << k;
  EXPECT_EQ(col["items"][0]["assets"]["face"], "face");
  EXPECT_EQ(col["items"][0]["assets"]["back"], "gacha/stream_pack_back/back.png");
  EXPECT_EQ(catalog[0]["hidden"], true);
  EXPECT_EQ(catalog[0]["rarities"].size(), 4u);
  EXPECT_FALSE(catalog[0].contains("assets"));

  // 12 backs, 8 seed faces and the data URI; nothing from outside.
  auto assets = Requests("PUT", "/v1/gacha/assets");
  EXPECT_EQ(assets.size(), 21u);
  for (const auto& a : assets) {
    // Neither the outside file's bytes nor the fallback media type of the text file may appear
    // among the uploads.
    EXPECT_NE(a["data"], "iVBORw0KGgpwaWN0dXJlc2VjcmV0") << "the picture outside the media folder";
    EXPECT_NE(a["contentType"], "application/octet-stream");
  }
  EXPECT_EQ(assets[0]["itemId"], "stream_tea");
  EXPECT_EQ(assets[0]["contentType"], "image/png");  // the back comes first by slot
  EXPECT_EQ(assets[1]["contentType"], "image/webp");
  // The data URI's base64 part is sent unchanged.
  EXPECT_EQ(assets[1]["data"], "UklGRgAAAABXRUJQ");

  // Unchanged pictures are not sent again, unless forced.
  hidden_ = false;
  // Hashes kept from the first sync mean no picture is sent again, so the total stays 21.
  ASSERT_TRUE(svc_->syncCloud(Context::Background(), false));
  EXPECT_EQ(Requests("PUT", "/v1/gacha/assets").size(), 21u);
  EXPECT_FALSE(Requests("PUT", "/v1/gacha/catalog")[1].contains("hidden"));
  // Picture writes kPNG plus the same path, so the hash matches and nothing is uploaded.
  Picture("gacha/stream_raid/face.png");  // same bytes: no upload
  // New bytes give a new hash: one more upload, making 22, for that item alone.
  ASSERT_TRUE(platform::WriteFile(media_ + "/gacha/stream_clip/face.png", kPNG + "new"));
  ASSERT_TRUE(svc_->syncCloud(Context::Background(), false));
  auto third = Requests("PUT", "/v1/gacha/assets");
  ASSERT_EQ(third.size(), 22u);
  EXPECT_EQ(third[21]["itemId"], "stream_clip");
  // A forced sync resends all 21 pictures: 22 + 21 = 43.
  ASSERT_TRUE(svc_->syncCloud(Context::Background(), true));
  EXPECT_EQ(Requests("PUT", "/v1/gacha/assets").size(), 43u);

  auto awards = Requests("POST", "/v1/gacha/awards");
  // All 250 rows go out with the first sync; later syncs find no unsynced row and send no batch.
  ASSERT_EQ(awards.size(), 3u);
  EXPECT_EQ(awards[0]["awards"].size(), 100u);
  EXPECT_EQ(awards[1]["awards"].size(), 100u);
  EXPECT_EQ(awards[2]["awards"].size(), 50u);
  // historyId 1 is the first row inserted above.
  EXPECT_EQ(awards[0]["awards"][0],
            (json{{"historyId", 1}, {"viewerId", "42"}, {"viewerName", "Ann"}, {"collectionId", "stream_pack"},
                  {"itemId", "stream_tea"}, {"itemName", "Кружка чая"}, {"rarity", "common"}}));
  EXPECT_TRUE(db_->ListUnsyncedGachaAwards(100)->empty());
  EXPECT_FALSE(svc_->cloudStatus().LastSyncAt.empty());
  // Four syncs succeeded above and four gacha:cloud events are expected.
  EXPECT_EQ(rec_->Count("gacha:cloud"), 4u);
}

TEST_F(GachaPublish, RefusalsAndASilentGateway) {
  // The first catalogue PUT is refused with 500 and the second hangs; the third falls through to
  // the peer's default answer.
  Peer(json::array({json{{"method", "PUT"}, {"path", "/v1/gacha/catalog"}, {"status", 500}, {"body", ""}},
                    json{{"method", "PUT"}, {"path", "/v1/gacha/catalog"}, {"hang", true}}}));
  Options o;
  // A short limit so the hanging request is cut off well inside the 5s bound checked below.
  o.gatewayLimit = 500ms;
  Make(o);
  auto refused = svc_->syncCloud(Context::Background(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "gateway /v1/gacha/catalog: 500 Internal Server Error");
  // The status keeps the error with a "gacha catalog sync: " prefix, while the returned error has
  // the gateway's text alone.
  EXPECT_EQ(svc_->Status().LastError, "gacha catalog sync: gateway /v1/gacha/catalog: 500 Internal Server Error");
  EXPECT_EQ(svc_->cloudStatus().LastSyncAt, "");

  auto t0 = std::chrono::steady_clock::now();
  auto silent = svc_->syncCloud(Context::Background(), false);
  ASSERT_FALSE(silent);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(svc_->Status().LastError.rfind("gacha catalog sync: ", 0), 0u) << svc_->Status().LastError;
  // The next one goes through.
  ASSERT_TRUE(svc_->syncCloud(Context::Background(), false));

  // Without a gateway nothing is asked.
  configured_ = false;
  size_t before = gw_.Output().size();
  // Without a gateway a sync, even a forced one, succeeds without sending anything: the peer's
  // output does not grow.
  ASSERT_TRUE(svc_->syncCloud(Context::Background(), true));
  EXPECT_EQ(gw_.Output().size(), before);
  EXPECT_EQ(svc_->cloudStatus().Configured, false);
}

TEST_F(GachaPublish, TheLoopRunsAtOnceAfterSavesAndEndsAtStop) {
  Peer(json::array({json{{"method", "PUT"}, {"path", "/v1/gacha/catalog"}, {"delay", 0}}}));
  Options o;
  o.cloudEvery = 300ms;
  o.cloudDebounce = 200ms;
  // A 60s limit, so the hanging request below can only end through StopCloudSync, not through the
  // limit.
  o.gatewayLimit = 60s;
  Make(o);
  svc_->StartCloudSync();
  // The loop syncs at once and again after cloudEvery, giving at least two catalogue PUTs.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Requests("PUT", "/v1/gacha/catalog").size() >= 2; }, 5s));
  // A burst of saves leads to forced syncs that upload every picture.
  size_t uploads = Requests("PUT", "/v1/gacha/assets").size();
  // Two saves inside the 200ms debounce window.
  ASSERT_TRUE(svc_->SaveConfig(cfg_));
  ASSERT_TRUE(svc_->SaveConfig(cfg_));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Requests("PUT", "/v1/gacha/assets").size() >= uploads + 20; }, 5s));
  svc_->StopCloudSync();
  size_t after = Requests("PUT", "/v1/gacha/catalog").size();
  // 700ms is more than two 300ms periods: a loop still running would have sent another catalogue.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(Requests("PUT", "/v1/gacha/catalog").size(), after);

  // A sync held by a silent gateway ends with the loop.
  gw_.Stop();
  Peer(json::array({json{{"method", "PUT"}, {"path", "/v1/gacha/catalog"}, {"hang", true}, {"times", 0}}}));
  svc_->StartCloudSync();
  // Waits until the request reached the peer, so the stop below happens while the sync is held.
  ASSERT_TRUE(gw_.WaitForOutput("request PUT /v1/gacha/catalog", 5s));
  auto t0 = std::chrono::steady_clock::now();
  svc_->StopCloudSync();
  // Stopping cancels the loop's context, so it returns long before the 60s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(GachaPublish, ViewsAndExchangesGoThroughTheGateway) {
  cfg_.Crafting.Enabled = true;
  Write(cfg_);
  // The gateway's view uses its own keys and a stale item name; the service must map it and take
  // names from the local settings.
  json view = {{"userId", "42"}, {"user", "Ann"}, {"collection", "stream_pack"}, {"dust", 7},
               {"items", json::array({json{{"id", "stream_tea"}, {"name", "старое имя"}, {"qty", 3}}})}};
  json dusted = view;
  dusted["dust"] = 12;
  dusted["items"][0]["qty"] = 2;
  Peer(json::array({json{{"method", "GET"}, {"path", "/v1/gacha/collection?viewerId=42&collectionId=stream_pack"}, {"body", view}},
                    json{{"method", "POST"}, {"path", "/v1/gacha/dust"}, {"body", dusted}},
                    json{{"method", "POST"}, {"path", "/v1/gacha/craft"}, {"status", 400}, {"body", "not enough dust"}}}));
  Make();

  auto got = svc_->GetUserCollection("42", "stream_pack");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Dust, 7);
  // The result lists all 12 items of the local collection, though the gateway named only one.
  ASSERT_EQ(got->Items.size(), 12u);
  EXPECT_EQ(got->Items[0].Name, "Кружка чая");  // names come from the local settings
  EXPECT_EQ(got->Items[0].Qty, 3);
  EXPECT_EQ(got->Items[0].DustValue, 5);
  // The gateway's view is copied into the local store.
  EXPECT_EQ(db_->ListGachaInventory("42", "stream_pack").value(), (std::map<std::string, int64_t>{{"stream_tea", 3}}));

  // true asks for dust (the /v1/gacha/dust request below), false for a craft.
  auto d = svc_->mutateCollection("42", "stream_pack", "stream_tea", true);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Dust, 12);
  EXPECT_EQ(Requests("POST", "/v1/gacha/dust")[0],
            (json{{"viewerId", "42"}, {"collectionId", "stream_pack"}, {"itemId", "stream_tea"}}));
  EXPECT_EQ(db_->GachaDustBalance("42", "stream_pack").value(), 12);
  auto c = svc_->mutateCollection("42", "stream_pack", "stream_raid", false);
  ASSERT_FALSE(c);
  // A 400 answer's body becomes the error text; chatMutationError turns it into the chat message.
  EXPECT_EQ(c.error().Message(), "gateway /v1/gacha/craft: not enough dust");
  EXPECT_EQ(chatMutationError(c.error()).Message(), "не хватает пыли");

  // The gateway down: the view falls back to the store, exchanges fail.
  gw_.Stop();
  // With the gateway down the view comes from the store, which holds the last copied answer: dust
  // 12, quantity 2.
  auto local = svc_->GetUserCollection("42", "stream_pack");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Dust, 12);
  EXPECT_EQ(local->Items[0].Qty, 2);
  EXPECT_FALSE(svc_->mutateCollection("42", "stream_pack", "stream_tea", true));
  // A failed exchange leaves the stored balance as it was.
  EXPECT_EQ(db_->GachaDustBalance("42", "stream_pack").value(), 12);
}

// An answer that is not the asked view (an acknowledgement, another viewer's cards) is no view:
// copied into the store it would wipe or misfile the viewer's cards.
TEST_F(GachaPublish, AnAnswerThatIsNotTheAskedViewChangesNothing) {
  cfg_.Crafting.Enabled = true;
  Write(cfg_);
  json other = {{"userId", "43"}, {"user", "Bob"}, {"collection", "stream_pack"}, {"dust", 99},
                {"items", json::array({json{{"id", "stream_raid"}, {"qty", 5}}})}};
  // The GET answers an acknowledgement and the dust POST another viewer's view; times 0 repeats
  // them.
  Peer(json::array({json{{"method", "GET"}, {"path", "/v1/gacha/collection?viewerId=42&collectionId=stream_pack"},
                         {"body", json{{"ok", true}}}, {"times", 0}},
                    json{{"method", "POST"}, {"path", "/v1/gacha/dust"}, {"body", other}, {"times", 0}}}));
  Make();
  // Local state the wrong answers must not overwrite.
  ASSERT_TRUE(db_->ReplaceGachaInventory("42", "stream_pack", {{"stream_tea", 3}}, 7));

  auto got = svc_->GetUserCollection("42", "stream_pack");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Dust, 7);  // the local view, as when the gateway is down
  auto d = svc_->mutateCollection("42", "stream_pack", "stream_tea", true);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "gateway answer is not the collection \"stream_pack\" of viewer \"42\"");
  EXPECT_EQ(db_->ListGachaInventory("42", "stream_pack").value(), (std::map<std::string, int64_t>{{"stream_tea", 3}}));
  EXPECT_EQ(db_->GachaDustBalance("42", "stream_pack").value(), 7);
  // Nothing is filed under the other viewer or under empty ids.
  EXPECT_TRUE(db_->ListGachaInventory("43", "stream_pack").value().empty());
  EXPECT_TRUE(db_->ListGachaInventory("", "").value().empty());
}

// The seed pictures as first-run seeding copies them: the first sync
// uploads each once, the next one only reads the files' sizes and times.
TEST_F(GachaPublish, OneSyncOverTheSeedPictures) {
  std::string seeded = dir_ / "seeded";
  ASSERT_TRUE(config::SeedGachaConfig(seeded + "/gacha.json", seeded + "/media"));
  // Reassigned before Make, so the service reads the freshly seeded pictures.
  media_ = seeded + "/media";
  Peer();
  Make();
  auto timed = [&](bool force) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(svc_->syncCloud(Context::Background(), force));
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  };
  auto first = timed(false);
  size_t uploads = Requests("PUT", "/v1/gacha/assets").size();
  EXPECT_EQ(uploads, 24u);
  auto again = timed(false);
  EXPECT_EQ(Requests("PUT", "/v1/gacha/assets").size(), uploads);
  // The timings are only reported in the test output; no bound is asserted on them.
  RecordProperty("first_sync_us", static_cast<int>(first.count()));
  RecordProperty("unchanged_sync_us", static_cast<int>(again.count()));
  std::cout << "sync over the seed pictures: first " << first.count() << " us, unchanged " << again.count()
            << " us\n";
}

TEST(GachaPublishRules, StoredPicturesStayInTheMediaFolder) {
  struct Case {
    std::string value, path;
  };
  // Accepted values are trimmed, have backslashes turned into slashes and "./" and doubled slashes
  // collapsed; absolute, UNC, drive-letter, climbing and URL values give no path. The base's
  // trailing slash is not doubled.
  for (const auto& tc : std::vector<Case>{{"gacha/a/face.png", "/m/gacha/a/face.png"},
                                          {" gacha\\a\\face.png ", "/m/gacha/a/face.png"},
                                          {"./gacha//a.png", "/m/gacha/a.png"},
                                          {"/etc/passwd", ""},
                                          {"\\\\server\\share.png", ""},
                                          {"C:\\x.png", ""},
                                          {"../../config/app.json", ""},
                                          {"gacha/../../x.png", ""},
                                          {"https://example.com/x.png", ""}}) {
    auto p = localMediaAssetPath("/m/", tc.value);
    if (tc.path.empty()) {
      EXPECT_FALSE(p) << tc.value << " -> " << p.value_or("");
    } else {
      EXPECT_EQ(p.value_or("error"), tc.path) << tc.value;
    }
  }
  // The media type of a data URI is matched case-insensitively and lowered; non-image types and
  // values whose extension is not at the end give application/octet-stream.
  EXPECT_EQ(assetContentType("DATA:Image/GIF;base64,R0lG"), "image/gif");
  EXPECT_EQ(assetContentType("data:text/html,<b>"), "application/octet-stream");
  EXPECT_EQ(assetContentType("a.JPEG"), "image/jpeg");
  EXPECT_EQ(assetContentType("a.png/face"), "application/octet-stream");
  // A data URI with an empty payload is refused.
  EXPECT_EQ(readCloudAssetData("/m", "data:image/png;base64,").error().Message(), "invalid data uri");
  EXPECT_EQ(readCloudAssetData("/m", "data:image/png;base64,aGk=").value(), "hi");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qelm::gacha
