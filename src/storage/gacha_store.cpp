// Card drops, each viewer's cards and dust per collection, and the drops
// already published.
#include <algorithm>

#include "core/text.h"
#include "storage/db.h"
#include "storage/gacha_store.h"
#include "storage/store_util.h"

namespace qelm::storage {

using detail::exec;
using detail::queryAll;
using detail::queryInt;

namespace {

// The column order must match the indices read in readHistory, 0 through 7.
#define HISTORY_COLS "id, user_id, user, collection, item_id, item_name, rarity, created_at"

// created_at goes back through parseDBTime, so text that cannot be parsed becomes the zero Time.
GachaHistoryRow readHistory(const Stmt& s) {
  return {s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.Text(6), parseDBTime(s.Text(7))};
}

// The inventory keys, trimmed.
struct Keys {
  std::string user, collection, item;
  // item defaults to empty, so a Keys built from user and collection serves the dust and
  // per-collection lookups.
  Keys(std::string_view u, std::string_view c, std::string_view i = {})
      : user(TrimSpace(u)), collection(TrimSpace(c)), item(TrimSpace(i)) {}
  // Dust and inventory listing need only user and collection; ok() also requires an item.
  bool pairOK() const { return !user.empty() && !collection.empty(); }
  bool ok() const { return pairOK() && !item.empty(); }
};

// A missing dust row reads as 0, so a viewer who was never given dust has balance 0 instead of an
// error. Other errors pass through.
Result<int64_t> dustBalance(Conn& c, const Keys& k) {
  auto v = queryInt(c, "SELECT balance FROM gacha_dust WHERE user_id = ? AND collection = ?", k.user, k.collection);
  if (!v && IsNoRows(v.error())) return 0;
  return v;
}

// The upsert overwrites the balance rather than adding to it, so callers compute the new total
// first.
Status setDust(Conn& c, const Keys& k, int64_t balance) {
  return exec(c,
              "INSERT INTO gacha_dust (user_id, collection, balance) VALUES (?, ?, ?) "
              "ON CONFLICT (user_id, collection) DO UPDATE SET balance = excluded.balance",
              k.user, k.collection, balance);
}

// A missing item comes back as a no-rows error; DustGachaItem reports that as "item is not owned".
Result<int64_t> itemQty(Conn& c, const Keys& k) {
  return queryInt(c, "SELECT qty FROM gacha_inventory WHERE user_id = ? AND collection = ? AND item_id = ?", k.user,
                  k.collection, k.item);
}

}  // namespace

namespace detail {

// Keys are trimmed, and if any is blank nothing is written and success is returned. That is how a
// pull with an empty user ID leaves the inventory untouched. On conflict qty is added: a stored 2
// plus 1 gives 3. The statement runs on the caller's connection, so it belongs to any transaction
// the caller has open.
Status upsertInventoryTx(Conn& c, std::string_view userID, std::string_view collection, std::string_view itemID,
                         int64_t qty) {
  Keys k(userID, collection, itemID);
  if (!k.ok()) return {};
  return exec(c,
              "INSERT INTO gacha_inventory (user_id, collection, item_id, qty) VALUES (?, ?, ?, ?) "
              "ON CONFLICT (user_id, collection, item_id) DO UPDATE SET qty = qty + excluded.qty",
              k.user, k.collection, k.item, qty);
}

// History keeps the values exactly as given, untrimmed, while the inventory gets the trimmed keys.
// The row ID is read right after the history insert, because the inventory upsert that follows is
// another INSERT on the same connection.
Result<GachaHistoryRow> insertHistoryTx(Conn& c, Time at, std::string_view userID, std::string_view user,
                                        std::string_view collection, std::string_view itemID,
                                        std::string_view itemName, std::string_view rarity) {
  if (auto r = exec(c,
                    "INSERT INTO gacha_history (user, collection, item_id, item_name, rarity, created_at, user_id) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    user, collection, itemID, itemName, rarity, dbTime(at), userID);
      !r)
    return std::unexpected(r.error());
  GachaHistoryRow row{c.LastInsertRowID(),     std::string(userID), std::string(user),   std::string(collection),
                      std::string(itemID),     std::string(itemName), std::string(rarity), at};
  if (auto r = upsertInventoryTx(c, userID, collection, itemID, 1); !r) return std::unexpected(r.error());
  return row;
}

}  // namespace detail

// The history row and the inventory increment share one transaction and are stamped with now(). A
// failure returns before Commit.
Result<GachaHistoryRow> DB::InsertGachaHistory(std::string_view userID, std::string_view user,
                                               std::string_view collection, std::string_view itemID,
                                               std::string_view itemName, std::string_view rarity) {
  return withConn([&](Conn& c) -> Result<GachaHistoryRow> {
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto row = detail::insertHistoryTx(c, now(), userID, user, collection, itemID, itemName, rarity);
    if (!row) return row;
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
    return row;
  });
}

// An empty userID matches every user through ?1 = ''. A limit of 0 or less means 50, newest first.
Result<std::vector<GachaHistoryRow>> DB::ListGachaHistory(std::string_view userID, int limit) {
  return withConn([&](Conn& c) {
    return queryAll<GachaHistoryRow>(
        c, "SELECT " HISTORY_COLS " FROM gacha_history WHERE (?1 = '' OR user_id = ?1) ORDER BY id DESC LIMIT ?2",
        readHistory, userID, limit > 0 ? limit : 50);
  });
}

Result<std::vector<GachaHistoryRow>> DB::ListAllGachaHistory() {
  return withConn([&](Conn& c) {
    return queryAll<GachaHistoryRow>(c, "SELECT " HISTORY_COLS " FROM gacha_history ORDER BY id DESC", readHistory);
  });
}

// Cursor paging in ascending id: pass the last ID seen. For example, (20, 2) returns 21 and 22. A
// limit of 0 or less means 500.
Result<std::vector<GachaHistoryRow>> DB::GachaHistoryAfter(int64_t id, int limit) {
  return withConn([&](Conn& c) {
    return queryAll<GachaHistoryRow>(c, "SELECT " HISTORY_COLS " FROM gacha_history WHERE id > ? ORDER BY id LIMIT ?",
                                     readHistory, id, limit > 0 ? limit : 500);
  });
}

// Matches user_id exactly, untrimmed, oldest first.
Result<std::vector<GachaHistoryRow>> DB::GachaHistoryOf(std::string_view userID) {
  return withConn([&](Conn& c) {
    return queryAll<GachaHistoryRow>(c, "SELECT " HISTORY_COLS " FROM gacha_history WHERE user_id = ? ORDER BY id",
                                     readHistory, userID);
  });
}

// COALESCE gives 0 on an empty table, which works as a starting cursor for GachaHistoryAfter.
Result<int64_t> DB::MaxGachaHistoryID() {
  return withConn([](Conn& c) { return queryInt(c, "SELECT COALESCE(MAX(id), 0) FROM gacha_history"); });
}

Result<int64_t> DB::GachaHistoryCount() {
  return withConn([](Conn& c) { return queryInt(c, "SELECT COUNT(*) FROM gacha_history"); });
}

// Total is the sum of the per-rarity counts. An empty userID counts every pull.
Result<GachaStatsResult> DB::GachaStats(std::string_view userID) {
  return withConn([&](Conn& c) -> Result<GachaStatsResult> {
    auto by = detail::queryMap<int64_t>(
        c, "SELECT rarity, COUNT(*) FROM gacha_history WHERE (?1 = '' OR user_id = ?1) GROUP BY rarity", userID);
    if (!by) return std::unexpected(by.error());
    GachaStatsResult out{0, std::move(*by)};
    for (auto& [rarity, n] : out.ByRarity) out.Total += n;
    return out;
  });
}

// The query groups by user_id and rarity, ordered by user_id, so consecutive groups of one user
// fold into out.back(). MAX(user) picks a single name per group.
Result<std::vector<GachaUserStatsRow>> DB::GachaUserStats() {
  struct Group {
    std::string userID, user, rarity;
    int64_t n;
  };
  auto groups = withConn([](Conn& c) {
    return queryAll<Group>(c,
                           "SELECT user_id, MAX(user), rarity, COUNT(*) FROM gacha_history GROUP BY user_id, rarity "
                           "ORDER BY user_id, rarity",
                           [](const Stmt& s) { return Group{s.Text(0), s.Text(1), s.Text(2), s.Int(3)}; });
  });
  if (!groups) return std::unexpected(groups.error());
  std::vector<GachaUserStatsRow> out;
  for (auto& g : *groups) {
    if (out.empty() || out.back().UserID != g.userID) out.push_back({g.userID, g.user, 0, {}});
    auto& u = out.back();
    // A blank name from one rarity group does not overwrite a name from an earlier group.
    if (!TrimSpace(g.user).empty()) u.User = g.user;
    u.ByRarity[g.rarity] += g.n;
    u.TotalSpins += g.n;
  }
  // Most spins first, ties broken by name byte order. With 7 spins each, Bob comes before Zed.
  std::stable_sort(out.begin(), out.end(), [](const GachaUserStatsRow& a, const GachaUserStatsRow& b) {
    if (a.TotalSpins != b.TotalSpins) return a.TotalSpins > b.TotalSpins;
    return a.User < b.User;
  });
  return out;
}

// These are the keys of ListGachaInventory, so only items with a positive qty appear.
Result<std::set<std::string>> DB::ListOwnedGachaItemIDs(std::string_view userID, std::string_view collection) {
  auto inv = ListGachaInventory(userID, collection);
  if (!inv) return std::unexpected(inv.error());
  std::set<std::string> out;
  for (auto& [id, qty] : *inv) out.insert(id);
  return out;
}

// A blank user or collection returns an empty map without a query. Item IDs are trimmed and
// merged, so rows "a" and "a " add together.
Result<std::map<std::string, int64_t>> DB::ListGachaInventory(std::string_view userID,
                                                              std::string_view collection) {
  Keys k(userID, collection);
  if (!k.pairOK()) return std::map<std::string, int64_t>();
  auto rows = withConn([&](Conn& c) {
    return detail::queryMap<int64_t>(
        c, "SELECT item_id, qty FROM gacha_inventory WHERE user_id = ? AND collection = ? AND qty > 0", k.user,
        k.collection);
  });
  if (!rows) return rows;
  std::map<std::string, int64_t> out;
  for (auto& [id, qty] : *rows) {
    std::string item(TrimSpace(id));
    if (!item.empty()) out[item] += qty;
  }
  return out;
}

Result<int64_t> DB::GachaDustBalance(std::string_view userID, std::string_view collection) {
  Keys k(userID, collection);
  if (!k.pairOK()) return 0;
  return withConn([&](Conn& c) { return dustBalance(c, k); });
}

// The transaction deletes all of the pair's items, re-adds each one with a non-blank ID and qty
// above 0, then overwrites the dust. IDs that trim to the same key are summed by the upsert.
Status DB::ReplaceGachaInventory(std::string_view userID, std::string_view collection,
                                 const std::map<std::string, int64_t>& items, int64_t dust) {
  Keys k(userID, collection);
  if (!k.pairOK()) return Fail("user id and collection are required");
  return withConn([&](Conn& c) -> Status {
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = exec(c, "DELETE FROM gacha_inventory WHERE user_id = ? AND collection = ?", k.user, k.collection); !r)
      return r;
    for (auto& [id, qty] : items) {
      if (TrimSpace(id).empty() || qty <= 0) continue;
      if (auto r = detail::upsertInventoryTx(c, k.user, k.collection, id, qty); !r) return r;
    }
    if (auto r = setDust(c, k, dust); !r) return r;
    return tx->Commit();
  });
}

// Turns one copy into dust, and only when at least 2 copies are held, so the last copy stays. For
// example, qty 2, balance 5 and dust 10 give qty 1 and balance 15. A negative dust value is
// rejected before the keys are checked.
Result<GachaCopies> DB::DustGachaItem(std::string_view userID, std::string_view collection,
                                      std::string_view itemID, int64_t dust) {
  if (dust < 0) return Fail("dust value must be >= 0");
  Keys k(userID, collection, itemID);
  if (!k.ok()) return Fail("user, collection, and item are required");
  return withConn([&](Conn& c) -> Result<GachaCopies> {
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto qty = itemQty(c, k);
    if (!qty) return IsNoRows(qty.error()) ? Fail("item is not owned") : std::unexpected(qty.error());
    if (*qty < 2) return Fail("only duplicates can be dusted");
    if (auto r = exec(c, "UPDATE gacha_inventory SET qty = ? WHERE user_id = ? AND collection = ? AND item_id = ?",
                      *qty - 1, k.user, k.collection, k.item);
        !r)
      return std::unexpected(r.error());
    auto bal = dustBalance(c, k);
    if (!bal) return std::unexpected(bal.error());
    if (auto r = setDust(c, k, *bal + dust); !r) return std::unexpected(r.error());
    // The balance is read again so the result reports what was stored.
    bal = dustBalance(c, k);
    if (!bal) return std::unexpected(bal.error());
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
    return GachaCopies{*qty - 1, *bal};
  });
}

// Spends cost and adds one copy. A missing balance row counts as 0, so a craft with cost 0 works
// and writes a 0 row. For example, balance 80 and cost 80 give 0, and qty goes from 1 to 2.
Result<GachaCopies> DB::CraftGachaItem(std::string_view userID, std::string_view collection,
                                       std::string_view itemID, int64_t cost) {
  if (cost < 0) return Fail("craft cost must be >= 0");
  Keys k(userID, collection, itemID);
  if (!k.ok()) return Fail("user, collection, and item are required");
  return withConn([&](Conn& c) -> Result<GachaCopies> {
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto bal = dustBalance(c, k);
    if (!bal) return std::unexpected(bal.error());
    if (*bal < cost) return Fail("not enough dust");
    if (auto r = setDust(c, k, *bal - cost); !r) return std::unexpected(r.error());
    if (auto r = detail::upsertInventoryTx(c, k.user, k.collection, k.item, 1); !r) return std::unexpected(r.error());
    // qty is read back because the upsert adds to whatever count is already there.
    auto qty = itemQty(c, k);
    if (!qty) return std::unexpected(qty.error());
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
    return GachaCopies{*qty, *bal - cost};
  });
}

// Lists users holding a positive qty in any collection. Each is named by the newest non-empty name
// in their history, or by the user ID when they have none.
Result<std::vector<GachaCollector>> DB::ListGachaCollectors() {
  auto out = withConn([](Conn& c) {
    return queryAll<GachaCollector>(
        c,
        "SELECT i.user_id, COALESCE((SELECT g.user FROM gacha_history g "
        "WHERE g.user_id = i.user_id AND g.user <> '' ORDER BY g.id DESC LIMIT 1), i.user_id) "
        "FROM (SELECT DISTINCT user_id FROM gacha_inventory WHERE user_id <> '' AND qty > 0) i",
        [](const Stmt& s) { return GachaCollector{s.Text(0), s.Text(1)}; });
  });
  if (!out) return out;
  // Viewers' names are text people write: Cyrillic and other letters sort
  // without regard to case as ASCII ones do.
  std::stable_sort(out->begin(), out->end(), [](const GachaCollector& a, const GachaCollector& b) {
    return LowerUnicode(a.User) < LowerUnicode(b.User);
  });
  return out;
}

// Selects pulls with non-empty user, item and collection and no gacha_sync_awards entry, by
// ascending id. A limit of 0 or less means 100.
Result<std::vector<GachaHistoryAward>> DB::ListUnsyncedGachaAwards(int limit) {
  return withConn([&](Conn& c) {
    return queryAll<GachaHistoryAward>(
        c,
        "SELECT g.id, g.user_id, g.user, g.collection, g.item_id, g.item_name, g.rarity FROM gacha_history g "
        "WHERE g.user_id <> '' AND g.item_id <> '' AND g.collection <> '' "
        "AND NOT EXISTS (SELECT 1 FROM gacha_sync_awards s WHERE s.history_id = g.id) ORDER BY g.id LIMIT ?",
        [](const Stmt& s) {
          return GachaHistoryAward{s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.Text(6)};
        },
        limit > 0 ? limit : 100);
  });
}

// An empty list returns without opening a connection. INSERT OR IGNORE makes repeats harmless: {1,
// 1, 2} stores 2 rows.
Status DB::MarkGachaAwardsSynced(const std::vector<int64_t>& historyIDs) {
  if (historyIDs.empty()) return {};
  return withConn([&](Conn& c) -> Status {
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    for (int64_t id : historyIDs) {
      if (auto r = exec(c, "INSERT OR IGNORE INTO gacha_sync_awards (history_id) VALUES (?)", id); !r) return r;
    }
    return tx->Commit();
  });
}

}  // namespace qelm::storage
