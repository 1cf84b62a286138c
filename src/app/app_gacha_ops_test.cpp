// The gacha's history, statistics and collection operations through the
// operation table, in process, with the window's save dialog scripted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <set>
#include <string>

#include "app/app.h"
#include "app/ops.h"
#include "app/ops_test_support.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "desktop/file_dialog.h"
#include "services/gacha/media.h"
#include "platform/platform.h"
#include "storage/db.h"
#include "storage/gacha_store.h"
#include "testing/curl.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

using namespace std::chrono_literals;

// Everything comes from OpsTest: Call, the scripted dialog_, home_, paths_ and app_. The app is
// already started.
class AppGachaOpsTest : public test::OpsTest {};

// Every gacha operation is registered and waits for start-up, except the two
// fixed lists the catalog editor needs at once.
TEST(AppGachaReadiness, OnlyStylesAndMotionsAnswerBeforeStartUp) {
  // This must be exactly the set of gacha operations. An operation added to or dropped from the
  // registrations fails this test until the list is updated.
  const std::set<std::string> all = {
      "ClearGachaAsset",      "CraftGachaItem",           "DustGachaItem",        "ExportGachaHistory",
      "GetGachaCloudStatus",  "GetGachaCollections",      "GetGachaCollectors",   "GetGachaConfig",
      "GetGachaHistory",      "GetGachaMotions",          "GetGachaSiteVisible",  "GetGachaStats",
      "GetGachaStyles",       "GetGachaUserCollection",   "GetGachaUserStats",    "ImportGachaAsset",
      "ImportGachaOverlay",   "ImportGachaOverlayFolder", "MigrateGachaAssets",   "RemoveGachaOverlay",
      "SaveGachaConfig",      "SaveGachaProcessedAsset",  "SetGachaSiteVisible",  "SpinGacha",
      "SyncGachaCloud"};
  // Arguments of the right types (texts but for these): a missing one is
  // refused before the operation runs.
  auto seen = test::CallBeforeStartUp("Gacha", {"GetGachaStyles", "GetGachaMotions"}, [](const std::string& name) {
    // The payload holds the five sections a saved config needs, each empty.
    if (name == "SaveGachaConfig")
      return json::array({json{{"overlay", json::object()},
                               {"rarities", json::array()},
                               {"crafting", json::object()},
                               {"collections", json::array()},
                               {"commands", json::object()}}});
    if (name == "SetGachaSiteVisible") return json::array({true});
    // These are the collection and user as texts, then the pull count as a number.
    if (name == "SpinGacha") return json::array({"c", "u", 1});
    return test::TextArgs(name);
  });
  EXPECT_EQ(seen, all);
  App app;
  // A bare App that never started still answers. The built-in list has three styles, with "cards"
  // first.
  auto styles = Ops::Table().Invoke(app, "GetGachaStyles", json::array()).value();
  ASSERT_EQ(styles.size(), 3u);
  EXPECT_EQ(styles[0]["id"], "cards");
  auto motions = Ops::Table().Invoke(app, "GetGachaMotions", json::array()).value();
  // There are four entry motions, and the third exit motion is "shrink".
  EXPECT_EQ(motions["enter"].size(), 4u);
  EXPECT_EQ(motions["exit"][2]["id"], "shrink");
}

TEST_F(AppGachaOpsTest, HistoryStatsAndTheExport) {
  // Stats for the empty user have zero totals and an empty byRarity. Comparing the dump also fixes
  // the key order.
  auto stats = Call("GetGachaStats", json::array({""}));
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->dump(), R"({"user":"","totalSpins":0,"byRarity":{}})");
  EXPECT_EQ(Call("GetGachaUserStats").value(), ordered_json::array());

  std::string out = home_ / "gacha-history.json";
  dialog_.Answer(out);
  ASSERT_EQ(Call("ExportGachaHistory").value(), out);
  // With no pulls, the export is just the empty history key. The file ends with a newline.
  EXPECT_EQ(platform::ReadFile(out).value(), "{\n  \"history\": []\n}\n");
  // The scripted dialog records the options of every request it received.
  auto asked = dialog_.Asked().at(0);
  EXPECT_EQ(asked.title, "Сохранить историю гачи");
  EXPECT_EQ(asked.mode, desktop::FileDialogMode::Save);
  EXPECT_EQ(asked.defaultName, "gacha-history.json");
  EXPECT_EQ(asked.filters.at(0).pattern, "*.json");

  auto db = app_->db();
  // Two identical pulls give Ann a duplicate of stream_tea. That duplicate is what the dusting
  // below needs.
  ASSERT_TRUE(db->InsertGachaHistory("42", "Ann", "stream_pack", "stream_tea", "Кружка чая", "common"));
  ASSERT_TRUE(db->InsertGachaHistory("42", "Ann", "stream_pack", "stream_tea", "Кружка чая", "common"));
  // The card is renamed through the panel's save.
  auto cfg = Call("GetGachaConfig").value();
  // Only the card's name changes. Its id stays stream_tea, which the two stored pulls refer to.
  cfg["collections"][0]["items"][0]["name"] = "Чашка кофе";
  ASSERT_TRUE(Call("SaveGachaConfig", json::array({json(cfg)})));

  auto history = Call("GetGachaHistory", json::array({""})).value();
  ASSERT_EQ(history.size(), 2u);
  // The history shows the card's current name from the config. The collection name comes from the
  // seed.
  EXPECT_EQ(history[0]["itemName"], "Чашка кофе");
  EXPECT_EQ(history[0]["collectionName"], "Пример");

  // An older export with other content and mode 0600 is put in place first.
  ASSERT_TRUE(platform::WriteFile(out, "old", 0600));
  // Whoever has the old file open (the second name stands for them) keeps
  // reading it whole: the new one takes its name only once it is complete,
  // instead of the old being cut short and rewritten under a reader.
  const std::string reader = home_ / "still-open.json";
  // A hard link keeps a second name on the old file's contents.
  ASSERT_EQ(::link(out.c_str(), reader.c_str()), 0);
  dialog_.Answer(out);
  ASSERT_EQ(Call("ExportGachaHistory").value(), out);
  // The reader's name still shows "old", so the new file arrived under a new inode and did not
  // overwrite in place.
  EXPECT_EQ(platform::ReadFile(reader).value(), "old");
  // No temporary file is left in the folder after a successful export.
  for (const auto& e : std::filesystem::directory_iterator(home_.Path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  auto file = platform::ReadFile(out).value();
  EXPECT_TRUE(file.ends_with("}\n"));
  auto parsed = ParseJSON(file).value();
  ASSERT_EQ(parsed["history"].size(), 2u);
  // The export keeps the name stored with each pull, "Кружка чая", unlike GetGachaHistory above,
  // which showed the renamed card.
  EXPECT_EQ(parsed["history"][0]["itemName"], "Кружка чая");
  EXPECT_EQ(parsed["history"][0]["userId"], "42");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The new file's mode is 0644, not the old file's 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A cancel writes nothing.
  dialog_.Answer(std::string());
  // A cancel returns an empty path and leaves the file from the last export.
  EXPECT_EQ(Call("ExportGachaHistory").value(), "");

  auto ann = Call("GetGachaStats", json::array({"42"})).value();
  // Stats for user "42" count both pulls.
  EXPECT_EQ(ann["totalSpins"], 2);
  EXPECT_EQ(ann["userId"], "42");
  // The per-user list names viewers by display name. The collector list pairs the id with that
  // name.
  EXPECT_EQ(Call("GetGachaUserStats").value()[0]["user"], "Ann");
  EXPECT_EQ(Call("GetGachaCollectors").value(), (ordered_json::array({{{"userId", "42"}, {"user", "Ann"}}})));

  // Crafting is off in the seed: the view shows the prices all the same.
  auto view = Call("GetGachaUserCollection", json::array({"42", "stream_pack"})).value();
  EXPECT_EQ(view["craftingEnabled"], false);
  // Two pulls of one card give a quantity of 2. A common card's dust value is 5 in the seed.
  EXPECT_EQ(view["items"][0]["qty"], 2);
  EXPECT_EQ(view["items"][0]["dustValue"], 5);
  EXPECT_EQ(view["items"][0]["assets"]["back"], "gacha/stream_pack_back/back.png");
  // Dusting is refused while crafting is off, even for a duplicate.
  auto off = Call("DustGachaItem", json::array({"42", "stream_pack", "stream_tea"}));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "crafting is disabled");
  cfg["crafting"]["enabled"] = true;
  ASSERT_TRUE(Call("SaveGachaConfig", json::array({json(cfg)})));
  // Dusting one of the two copies gives 5 dust and leaves one copy.
  auto dusted = Call("DustGachaItem", json::array({"42", "stream_pack", "stream_tea"})).value();
  EXPECT_EQ(dusted["dust"], 5);
  EXPECT_EQ(dusted["items"][0]["qty"], 1);
  // The single copy left is not a duplicate, so it cannot be dusted.
  EXPECT_EQ(Call("DustGachaItem", json::array({"42", "stream_pack", "stream_tea"})).error().Message(),
            "only duplicates can be dusted");
  // Five dust is not enough to craft stream_raid.
  auto poor = Call("CraftGachaItem", json::array({"42", "stream_pack", "stream_raid"}));
  EXPECT_EQ(poor.error().Message(), "not enough dust");
}

TEST_F(AppGachaOpsTest, SiteVisibilityAndTheCloudStatus) {
  // With no gateway, both the status and a forced sync report unconfigured without an error.
  EXPECT_EQ(Call("GetGachaCloudStatus").value(), (ordered_json{{"configured", false}}));
  EXPECT_EQ(Call("SyncGachaCloud").value(), (ordered_json{{"configured", false}}));
  EXPECT_EQ(Call("GetGachaSiteVisible").value(), true);
  ASSERT_TRUE(Call("SetGachaSiteVisible", json::array({false})));
  EXPECT_EQ(Call("GetGachaSiteVisible").value(), false);
  // The switch is stored in the settings file as gachaSiteHidden.
  auto saved = ParseJSON(platform::ReadFile(paths_.AppJSON).value()).value();
  EXPECT_EQ(saved["gachaSiteHidden"], true);

  // With the gateway peer: a forced sync publishes the hidden catalogue.
  qelm::testing::Process gw;
  int port = 0;
  // This is a local gateway peer that logs each request it receives.
  ASSERT_TRUE(qelm::testing::StartNodePeer(gw, "gateway.js", {}, port));
  // The gateway is set after start-up, and the next sync uses it.
  ASSERT_TRUE(app_->updateConfig([port](config::AppConfig& c) -> Status {
    c.GatewayURL = "http://127.0.0.1:" + std::to_string(port);
    c.GatewayToken = "gw-token";
    return {};
  }));
  auto synced = Call("SyncGachaCloud");
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_EQ((*synced)["configured"], true);
  EXPECT_TRUE((*synced).contains("lastSyncAt"));
  // The catalogue is sent as a PUT request.
  ASSERT_TRUE(gw.WaitForOutput("request PUT /v1/gacha/catalog", 5s));
  std::string out = gw.Output();
  // Only the first catalogue request line is kept. Its body must carry the hidden flag set above.
  auto line = out.substr(out.find("request PUT /v1/gacha/catalog "));
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find(R"("hidden":true)"), std::string::npos) << line.substr(0, 300);
}

TEST_F(AppGachaOpsTest, CardPicturesThroughTheDialogAndTheCropEditor) {
  // The name has a capital extension and a space, so the stored name's form is visible below.
  std::string pic = home_ / "My Card.PNG";
  ASSERT_TRUE(platform::WriteFile(pic, "picture bytes"));
  dialog_.Answer(pic);
  auto stored = Call("ImportGachaAsset", json::array({"stream_tea", "face"}));
  ASSERT_TRUE(stored) << stored.error().Message();
  std::string path = stored->get<std::string>();
  // The stored path keeps the item and slot and ends in a lower-case, dash-joined form of the
  // file's name.
  EXPECT_TRUE(path.starts_with("gacha/stream_tea/face-") && path.ends_with("--my-card.png")) << path;
  EXPECT_EQ(platform::ReadFile(paths_.MediaDir + "/" + path).value(), "picture bytes");
  auto asked = dialog_.Asked().at(0);
  EXPECT_EQ(asked.title, "Выберите картинку");
  EXPECT_EQ(asked.mode, desktop::FileDialogMode::Open);
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].displayName, "Images");
  EXPECT_EQ(asked.filters[0].pattern, "*.png;*.jpg;*.jpeg;*.webp;*.gif");

  // Cancelled: an empty path and no error, the picture kept.
  dialog_.Answer(std::string("  "));
  EXPECT_EQ(Call("ImportGachaAsset", json::array({"stream_tea", "face"})).value(), "");
  dialog_.Answer(Result<std::string>(Fail("no display")));
  EXPECT_EQ(Call("ImportGachaAsset", json::array({"stream_tea", "face"})).error().Message(), "no display");
  // Neither the cancel nor the failed dialog removed the stored picture.
  EXPECT_TRUE(platform::Exists(paths_.MediaDir + "/" + path).value());

  // The picture is 540 × 756, every byte 200. That is the card size the streamer card test
  // measures.
  imaging::RGBAImage img{540, 756, std::vector<uint8_t>(540 * 756 * 4, 200)};
  std::string url = gacha::pngDataURL(imaging::encodePNG(img).value());
  auto processed = Call("SaveGachaProcessedAsset", json::array({"stream_tea", "face", url}));
  ASSERT_TRUE(processed) << processed.error().Message();
  EXPECT_TRUE(processed->get<std::string>().ends_with(".png"));
  // A processed picture replaces the slot's earlier file, and the old one is deleted.
  EXPECT_FALSE(platform::Exists(paths_.MediaDir + "/" + path).value());  // replaced
  // A JPEG data URL is refused with the PNG-only message.
  EXPECT_EQ(Call("SaveGachaProcessedAsset", json::array({"stream_tea", "face", "data:image/jpeg;base64,"}))
                .error()
                .Message(),
            "processed image must be a PNG data URL");

  ASSERT_TRUE(Call("ClearGachaAsset", json::array({"stream_tea", "face"})));
  // Clearing a slot deletes its file from the media folder.
  EXPECT_FALSE(platform::Exists(paths_.MediaDir + "/" + processed->get<std::string>()).value());

  auto migrated = Call("MigrateGachaAssets");
  ASSERT_TRUE(migrated) << migrated.error().Message();
  // Only the presence of the three count keys is checked, not their values.
  EXPECT_TRUE(migrated->contains("converted") && migrated->contains("skipped") && migrated->contains("failed"))
      << migrated->dump();
}

TEST_F(AppGachaOpsTest, OverlayPackagesThroughTheDialogs) {
  // The server's port is read from the settings file the fixture wrote.
  int port = ParseJSON(platform::ReadFile(paths_.AppJSON).value()).value()["httpPort"].get<int>();
  auto get = [port](const std::string& path) {
    return qelm::testing::Curl({"http://127.0.0.1:" + std::to_string(port) + path});
  };
  // A zip whose widget lies in the dist folder of its only folder.
  std::string spec = home_ / "neon.json", zip = home_ / "neon.zip";
  // Each entry becomes one zip member. The widget and manifest lie under neon/dist, inside the
  // zip's only top folder.
  ASSERT_TRUE(platform::WriteFile(spec, json::array({{{"name", "neon/dist/widget.js"}, {"data", "// neon"}},
                                                     {{"name", "neon/dist/manifest.json"},
                                                      {"data", R"({"id": "neon", "name": "Неон"})"}}})
                                            .dump()));
  // The helper script builds the zip from that list. A nonzero exit stops the test.
  ASSERT_EQ(std::system(("python3 '" + qelm::testing::SourceDir() + "/src/services/gacha/testdata/make_zip.py' '" +
                         zip + "' '" + spec + "'")
                            .c_str()),
            0);
  dialog_.Answer(zip);
  auto neon = Call("ImportGachaOverlay");
  ASSERT_TRUE(neon) << neon.error().Message();
  EXPECT_EQ((*neon)["id"], "neon");
  EXPECT_EQ((*neon)["label"], "Неон");
  auto asked = dialog_.Asked().at(0);
  EXPECT_EQ(asked.title, "Выберите пакет оверлея");
  EXPECT_EQ(asked.mode, desktop::FileDialogMode::Open);
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].displayName, "Overlay zip");
  EXPECT_EQ(asked.filters[0].pattern, "*.zip");
  auto styles = get("/overlay/gacha/styles.json");
  ASSERT_EQ(styles.status, 200);
  // styles.json lists the package's script under its custom path. The served address has no "dist"
  // in it.
  EXPECT_NE(styles.body.find(R"("script":"/overlay/gacha/custom/neon/widget.js")"), std::string::npos) << styles.body;
  EXPECT_EQ(get("/overlay/gacha/custom/neon/widget.js").body, "// neon");

  // A folder holding a link named x.js that points at the settings file.
  std::string folder = home_ / "linked";
  ASSERT_TRUE(platform::MkdirAll(folder));
  ASSERT_TRUE(platform::WriteFile(folder + "/widget.js", "// linked"));
  ASSERT_TRUE(platform::WriteFile(folder + "/manifest.json", R"({"id": "linked"})"));
  // A symbolic link named x.js points at the settings file.
  ASSERT_EQ(::symlink(paths_.AppJSON.c_str(), (folder + "/x.js").c_str()), 0);
  dialog_.Answer(folder);
  auto linked = Call("ImportGachaOverlayFolder");
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_EQ((*linked)["id"], "linked");
  // The manifest had only an id, so the label takes that id.
  EXPECT_EQ((*linked)["label"], "linked");  // the manifest was completed
  EXPECT_EQ(dialog_.Asked().at(1).title, "Выберите папку оверлея");
  EXPECT_EQ(dialog_.Asked().at(1).mode, desktop::FileDialogMode::Folder);
  EXPECT_EQ(get("/overlay/gacha/custom/linked/widget.js").status, 200);
  // The link is not served, while the package's own widget is.
  EXPECT_EQ(get("/overlay/gacha/custom/linked/x.js").status, 404);

  // Cancelled dialogs: an empty style and no error.
  for (const char* op : {"ImportGachaOverlay", "ImportGachaOverlayFolder"}) {
    dialog_.Answer(std::string());
    auto none = Call(op);
    ASSERT_TRUE(none) << op << ": " << none.error().Message();
    // Both dialogs give an empty style on cancel.
    EXPECT_EQ((*none)["id"], "") << op;
  }
}

}  // namespace
}  // namespace qelm::app
