// The pull history with current names, and the counts by rarity.
#include <gtest/gtest.h>

#include "config/defaults.h"
#include "platform/platform.h"
#include "services/gacha/service.h"
#include "storage/db.h"
#include "storage/gacha_store.h"
#include "testing/support.h"

namespace qelm::gacha {
namespace {

TEST(GachaHistory, CurrentNamesInTheListAndRecordedOnesInTheExport) {
  qelm::testing::TempDir dir;
  std::string path = dir / "gacha.json";
  // The default settings go to a file that the service rereads on each history call.
  FileConfig cfg = ParseConfig(config::ReadDefault("defaults/gacha.json").value()).value();
  ASSERT_TRUE(platform::WriteFile(path, EncodeJSONFile(ordered_json(cfg))));
  auto db = storage::DB::Open(dir / "qelm.db").value();
  auto svc = Service::New(db, nullptr, nullptr, path, dir / "media", dir / "overlays");

  // Nothing pulled yet.
  auto empty = svc->GetStats("");
  ASSERT_TRUE(empty);
  // No userId key, because the trimmed empty user is left out, and byRarity is an empty object.
  EXPECT_EQ(ordered_json(*empty).dump(), R"({"user":"","totalSpins":0,"byRarity":{}})");
  EXPECT_TRUE(svc->GetHistory("")->empty());
  EXPECT_TRUE(svc->GetUserStats()->empty());

  // Two pulls by Ann in the sample collection and one by Bob in a collection the settings don't
  // have.
  ASSERT_TRUE(db->InsertGachaHistory("42", "Ann", "stream_pack", "stream_tea", "Кружка чая", "common"));
  ASSERT_TRUE(db->InsertGachaHistory("43", "Bob", "gone", "old", "Старая", "epic"));
  ASSERT_TRUE(db->InsertGachaHistory("42", "Ann", "stream_pack", "stream_raid", "Рейд", "rare"));

  // The card is renamed and made rarer; the collection loses its name.
  cfg.Collections[0].Items[0].Name = "Чашка кофе";
  cfg.Collections[0].Items[0].Rarity = "epic";
  // Rewriting the file is enough; GetHistory rereads it without any reload.
  ASSERT_TRUE(platform::WriteFile(path, EncodeJSONFile(ordered_json(cfg))));

  auto h = svc->GetHistory("").value();
  ASSERT_EQ(h.size(), 3u);
  // Newest first, so h[2] is Ann's first pull, of the card just renamed.
  EXPECT_EQ(h[0].ItemID, "stream_raid");  // newest first
  EXPECT_EQ(h[2].ItemName, "Чашка кофе");
  EXPECT_EQ(h[2].Rarity, "epic");
  EXPECT_EQ(h[2].CollectionName, "Пример");
  EXPECT_EQ(h[1].ItemName, "Старая");  // deleted collection: as recorded
  EXPECT_EQ(ordered_json(h[1]).contains("collectionName"), false);
  // The user argument is trimmed before the lookup, so " 43 " finds Bob's one pull.
  EXPECT_EQ(svc->GetHistory(" 43 ").value().size(), 1u);

  auto all = svc->GetAllHistory().value();
  ASSERT_EQ(all.size(), 3u);
  // The export keeps the recorded name and rarity but still adds the current collection name.
  EXPECT_EQ(all[2].ItemName, "Кружка чая");
  EXPECT_EQ(all[2].Rarity, "common");
  EXPECT_EQ(all[2].CollectionName, "Пример");

  cfg.Collections[0].Name = "  ";
  ASSERT_TRUE(platform::WriteFile(path, EncodeJSONFile(ordered_json(cfg))));
  // A collection name of only spaces counts as none.
  EXPECT_EQ(svc->GetHistory("").value()[0].CollectionName, "");

  auto ann = svc->GetStats("42").value();
  EXPECT_EQ(ann.TotalSpins, 2);
  EXPECT_EQ(ann.UserID, "42");
  // Counts follow the recorded rarities, not the card's new "epic".
  EXPECT_EQ(ann.ByRarity, (std::map<std::string, int64_t>{{"common", 1}, {"rare", 1}}));
  auto users = svc->GetUserStats().value();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].User, "Ann");
  EXPECT_EQ(users[0].TotalSpins, 2);
  EXPECT_EQ(users[1].User, "Bob");
}

}  // namespace
}  // namespace qelm::gacha
