/*
 * Tests the gacha store methods of DB through the StoreTest fixture. Drop records one pull in
 * collection "col", and SetDust sets u1's balance. The dust and craft cases each reset u1's
 * inventory and dust first, then check the result and the stored state, so a failure must leave
 * both unchanged. The other tests cover trimming, history paging, stats, collectors, sync marks
 * and the query plan for earlier pulls.
 */
#include <gtest/gtest.h>

#include "storage/gacha_store.h"
#include "storage/test_fixture.h"

namespace qelm::storage {
namespace {

class GachaStoreTest : public StoreTest {
 protected:
  void Drop(const std::string& uid, const std::string& user, const std::string& item, const std::string& rarity = "r") {
    auto r = db_->InsertGachaHistory(uid, user, "col", item, "Name " + item, rarity);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Passes the current inventory back into ReplaceGachaInventory, so only the dust changes.
  void SetDust(int64_t balance) {
    auto inv = db_->ListGachaInventory("u1", "col").value();
    ASSERT_TRUE(db_->ReplaceGachaInventory("u1", "col", inv, balance));
  }
};

// The calls pass padded keys such as " u1 ", " col" and "a " to check that inventory keys are
// trimmed.
TEST_F(GachaStoreTest, DustAndCraft) {
  struct Case {
    const char* name;
    int copies;      // of card "a" before
    int64_t dust;    // balance before (-1: no balance row)
    bool craft;
    int64_t value;   // dust gained or craft cost
    const char* err; // "" for success
    int64_t wantQty, wantBalance;
  };
  const Case cases[] = {
      {"dust a duplicate", 2, 5, false, 10, "", 1, 15},
      {"dust the last copy", 1, 5, false, 10, "only duplicates can be dusted", 1, 5},
      {"dust an unowned card", 0, 5, false, 10, "item is not owned", 0, 5},
      {"negative dust", 2, 5, false, -1, "dust value must be >= 0", 2, 5},
      {"craft short of dust", 0, 79, true, 80, "not enough dust", 0, 79},
      {"craft with exact dust", 1, 80, true, 80, "", 2, 0},
      {"first copy by craft", 0, 80, true, 80, "", 1, 0},
      {"free craft without balance row", 0, -1, true, 0, "", 1, 0},
      {"negative cost", 0, 5, true, -1, "craft cost must be >= 0", 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int64_t> inv;
    if (c.copies > 0) inv["a"] = c.copies;
    // With 0 copies no "a" row exists, so dusting fails with "item is not owned".
    ASSERT_TRUE(db_->ReplaceGachaInventory("u1", "col", inv, c.dust < 0 ? 0 : c.dust));
    if (c.dust < 0) {
      // A second connection deletes every dust row, so the craft runs with no balance row at all.
      auto conn = Conn::Open(path_).value();
      ASSERT_TRUE(conn->ExecScript("DELETE FROM gacha_dust"));
    }
    auto r = c.craft ? db_->CraftGachaItem(" u1 ", "col", "a", c.value) : db_->DustGachaItem("u1", " col", "a ", c.value);
    if (*c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Qty, c.wantQty);
      EXPECT_EQ(r->Balance, c.wantBalance);
    }
    auto after = db_->ListGachaInventory("u1", "col").value();
    EXPECT_EQ(after.contains("a") ? after["a"] : 0, c.wantQty);
    EXPECT_EQ(db_->GachaDustBalance("u1", "col").value(), c.wantBalance);
  }
  // A blank user and an all-space item fail with the same message.
  for (auto r : {db_->DustGachaItem("", "col", "a", 1), db_->CraftGachaItem("u1", "col", "  ", 1)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "user, collection, and item are required");
  }
}

// Replacing drops the "old" card from Drop and skips "b" with qty 0 and the blank ID. The owned
// IDs follow the inventory.
TEST_F(GachaStoreTest, ReplaceInventoryKeepsOnlyRealCards) {
  Drop("u1", "Anna", "old");
  ASSERT_TRUE(db_->ReplaceGachaInventory("u1", "col", {{"a", 2}, {"b", 0}, {"  ", 5}}, 30));
  EXPECT_EQ(db_->ListGachaInventory("u1", "col").value(), (std::map<std::string, int64_t>{{"a", 2}}));
  EXPECT_EQ(db_->GachaDustBalance("u1", "col").value(), 30);
  EXPECT_EQ(db_->ListOwnedGachaItemIDs("u1", "col").value(), (std::set<std::string>{"a"}));
  auto bad = db_->ReplaceGachaInventory(" ", "col", {}, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "user id and collection are required");
}

// History keeps " u1 " as given. A pull with an empty user ID adds history only, so SUM(qty) stays
// 1.
TEST_F(GachaStoreTest, HistoryKeepsValuesAndInventoryTrimsKeys) {
  auto row = db_->InsertGachaHistory(" u1 ", "Anna", "col", "a", "Card A", "rare").value();
  EXPECT_EQ(row.UserID, " u1 ");
  EXPECT_EQ(row.CreatedAt, now_);
  auto hist = db_->ListGachaHistory("", 0).value();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].UserID, " u1 ");
  EXPECT_EQ(hist[0].CreatedAt, now_);
  EXPECT_EQ(db_->ListGachaInventory("u1", "col").value().at("a"), 1);
  Drop("", "Nobody", "a");  // history only
  EXPECT_EQ(db_->GachaHistoryCount().value(), 2);
  EXPECT_EQ(Scalar("SELECT SUM(qty) FROM gacha_inventory"), 1);
}

// The 25 pulls get IDs 1 to 25. u2 and u3 tie at 7 spins, so Bob comes before Zed by name, and the
// empty user ID, with 1 spin, is last.
TEST_F(GachaStoreTest, HistoryReadsAndStats) {
  EXPECT_EQ(db_->MaxGachaHistoryID().value(), 0);
  for (int i = 0; i < 10; ++i) Drop("u1", "Anna", "a", i < 3 ? "rare" : "common");
  for (int i = 0; i < 7; ++i) Drop("u2", "Zed", "b");
  for (int i = 0; i < 7; ++i) Drop("u3", "Bob", "b");
  Drop("", "Old", "c");
  EXPECT_EQ(db_->MaxGachaHistoryID().value(), 25);
  EXPECT_EQ(db_->GachaHistoryAfter(0, 0).value().size(), 25u);
  auto after = db_->GachaHistoryAfter(20, 2).value();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].ID, 21);
  EXPECT_EQ(db_->GachaHistoryOf("u2").value().front().User, "Zed");
  EXPECT_EQ(db_->ListGachaHistory("u1", 0).value().size(), 10u);
  auto stats = db_->GachaStats("u1").value();
  EXPECT_EQ(stats.Total, 10);
  EXPECT_EQ(stats.ByRarity["rare"], 3);
  EXPECT_EQ(db_->GachaStats("").value().Total, 25);
  auto users = db_->GachaUserStats().value();
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0].UserID, "u1");
  EXPECT_EQ(users[0].TotalSpins, 10);
  EXPECT_EQ(users[0].ByRarity["common"], 7);
  EXPECT_EQ(users[1].User, "Bob");
  EXPECT_EQ(users[2].User, "Zed");
  EXPECT_EQ(users[3].UserID, "");
}

// u3's inventory is emptied, so it is not a collector. u1 is named by its newest name and u2 by
// its ID. Marking {1, 1, 2} leaves pulls 3 and 4.
TEST_F(GachaStoreTest, CollectorsAndSyncedAwards) {
  Drop("u1", "Anna", "a");
  Drop("u1", "anna_new", "b");
  Drop("u2", "", "a");
  Drop("u3", "Carl", "a");
  ASSERT_TRUE(db_->ReplaceGachaInventory("u3", "col", {}, 0));  // holds nothing
  auto col = db_->ListGachaCollectors().value();
  ASSERT_EQ(col.size(), 2u);
  EXPECT_EQ(col[0].User, "anna_new");
  EXPECT_EQ(col[1].User, "u2");

  EXPECT_EQ(db_->ListUnsyncedGachaAwards(0).value().size(), 4u);
  ASSERT_TRUE(db_->MarkGachaAwardsSynced({1, 1, 2}));
  ASSERT_TRUE(db_->MarkGachaAwardsSynced({}));
  auto left = db_->ListUnsyncedGachaAwards(0).value();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].HistoryID, 3);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gacha_sync_awards"), 2);
}

// Lowercase ё has a higher code point than the other Cyrillic letters here, so "Ёжik" sorts last.
TEST_F(GachaStoreTest, CollectorsSortByNameInAnyLetterCase) {
  Drop("u1", "Вера", "a");
  Drop("u2", "борис", "a");
  Drop("u3", "Ёжик", "a");
  Drop("u4", "alex", "a");
  Drop("u5", "Bea", "a");
  std::vector<std::string> names;
  for (const auto& c : db_->ListGachaCollectors().value()) names.push_back(c.User);
  EXPECT_EQ(names, (std::vector<std::string>{"alex", "Bea", "борис", "Вера", "Ёжик"}));
}

// Whether a pull brought a new card asks for an earlier pull of the same
// card: that must be an index search, not a pass over the whole history
// for every pull of a stream (seconds for the end credits of a busy year).
TEST_F(GachaStoreTest, EarlierPullOfACardIsAnIndexSearch) {
  auto c = Conn::Open(path_);
  ASSERT_TRUE(c);
  // Column 3 of each plan row holds its detail text. A failed step ends the loop through
  // value_or(false).
  auto st = (*c)->Prepare(
      "EXPLAIN QUERY PLAN SELECT 1 FROM gacha_history p WHERE p.id < 5 AND p.collection = 'col' AND p.item_id = 'a'");
  ASSERT_TRUE(st) << st.error().Message();
  std::string plan;
  while (st->Step().value_or(false)) plan += st->Text(3) + "\n";
  EXPECT_NE(plan.find("INDEX idx_gacha_history_item (collection=? AND item_id=?"), std::string::npos) << plan;
}

}  // namespace
}  // namespace qelm::storage
