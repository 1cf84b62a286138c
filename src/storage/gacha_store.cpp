// Card drops, each viewer's cards and dust per collection, and the drops
// already published.
#include <algorithm>

#include "storage/db.h"
#include "storage/store_util.h"

namespace qelm::storage {

namespace {

GachaHistoryRow readHistory(const Stmt& s) {
  return {s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.Text(6), parseDBTime(s.Text(7))};
}

Result<std::vector<GachaHistoryRow>> historyQuery(Conn& c, std::string_view sql,
                                                  const std::function<void(Stmt&)>& bind) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  bind(*st);
  return detail::readAll<GachaHistoryRow>(*st, readHistory);
}

bool anyBlank(std::initializer_list<const std::string*> keys) {
  return std::any_of(keys.begin(), keys.end(), [](const std::string* k) { return k->empty(); });
}

}  // namespace

namespace detail {

Status upsertInventoryTx(Conn& c, std::string_view userID, std::string_view collection, std::string_view itemID,
                         int64_t qty) {
  std::string u = trimSpace(userID), col = trimSpace(collection), item = trimSpace(itemID);
  if (u.empty() || col.empty() || item.empty()) return {};
  auto st = c.Prepare(
      "INSERT INTO gacha_inventory (user_id, collection, item_id, qty) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (user_id, collection, item_id) DO UPDATE SET qty = qty + excluded.qty");
  if (!st) return std::unexpected(st.error());
  return st->BindAll(u, col, item, qty).Exec();
}

Result<GachaHistoryRow> insertHistoryTx(Conn& c, Time at, std::string_view userID, std::string_view user,
                                        std::string_view collection, std::string_view itemID,
                                        std::string_view itemName, std::string_view rarity) {
  auto st = c.Prepare(
      "INSERT INTO gacha_history (user, collection, item_id, item_name, rarity, created_at, user_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->BindAll(user, collection, itemID, itemName, rarity, dbTime(at), userID).Exec(); !r)
    return std::unexpected(r.error());
  GachaHistoryRow row{c.LastInsertRowID(),      std::string(userID),   std::string(user),
                      std::string(collection),  std::string(itemID),   std::string(itemName),
                      std::string(rarity),      at};
  if (auto r = upsertInventoryTx(c, userID, collection, itemID, 1); !r) return std::unexpected(r.error());
  return row;
}

}  // namespace detail

Result<GachaHistoryRow> DB::InsertGachaHistory(std::string_view userID, std::string_view user,
                                               std::string_view collection, std::string_view itemID,
                                               std::string_view itemName, std::string_view rarity) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  Time at = now();
  auto tx = Tx::Begin(c);
  if (!tx) return std::unexpected(tx.error());
  auto row = detail::insertHistoryTx(c, at, userID, user, collection, itemID, itemName, rarity);
  if (!row) return row;
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  return row;
}

Result<std::vector<GachaHistoryRow>> DB::ListGachaHistory(std::string_view userID, int limit) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return historyQuery((*h)->conn(),
                      "SELECT id, user_id, user, collection, item_id, item_name, rarity, created_at "
                      "FROM gacha_history WHERE (?1 = '' OR user_id = ?1) ORDER BY id DESC LIMIT ?2",
                      [&](Stmt& s) { s.BindAll(userID, limit > 0 ? limit : 50); });
}

Result<std::vector<GachaHistoryRow>> DB::ListAllGachaHistory() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return historyQuery((*h)->conn(),
                      "SELECT id, user_id, user, collection, item_id, item_name, rarity, created_at "
                      "FROM gacha_history ORDER BY id DESC",
                      [](Stmt&) {});
}

Result<std::vector<GachaHistoryRow>> DB::GachaHistoryAfter(int64_t id, int limit) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return historyQuery((*h)->conn(),
                      "SELECT id, user_id, user, collection, item_id, item_name, rarity, created_at "
                      "FROM gacha_history WHERE id > ? ORDER BY id LIMIT ?",
                      [&](Stmt& s) { s.BindAll(id, limit > 0 ? limit : 500); });
}

Result<std::vector<GachaHistoryRow>> DB::GachaHistoryOf(std::string_view userID) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return historyQuery((*h)->conn(),
                      "SELECT id, user_id, user, collection, item_id, item_name, rarity, created_at "
                      "FROM gacha_history WHERE user_id = ? ORDER BY id",
                      [&](Stmt& s) { s.BindAll(userID); });
}

Result<int64_t> DB::MaxGachaHistoryID() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT COALESCE(MAX(id), 0) FROM gacha_history");
  if (!st) return std::unexpected(st.error());
  return st->OneInt();
}

Result<int64_t> DB::GachaHistoryCount() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT COUNT(*) FROM gacha_history");
  if (!st) return std::unexpected(st.error());
  return st->OneInt();
}

Result<GachaStatsResult> DB::GachaStats(std::string_view userID) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT rarity, COUNT(*) FROM gacha_history WHERE (?1 = '' OR user_id = ?1) GROUP BY rarity");
  if (!st) return std::unexpected(st.error());
  st->BindAll(userID);
  GachaStatsResult out;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.ByRarity[st->Text(0)] = st->Int(1);
    out.Total += st->Int(1);
  }
  return out;
}

Result<std::vector<GachaUserStatsRow>> DB::GachaUserStats() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT user_id, MAX(user), rarity, COUNT(*) FROM gacha_history GROUP BY user_id, rarity "
      "ORDER BY user_id, rarity");
  if (!st) return std::unexpected(st.error());
  std::vector<GachaUserStatsRow> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::string uid = st->Text(0), name = st->Text(1);
    if (out.empty() || out.back().UserID != uid) out.push_back({uid, name, 0, {}});
    auto& u = out.back();
    if (!detail::trimSpace(name).empty()) u.User = name;
    u.ByRarity[st->Text(2)] += st->Int(3);
    u.TotalSpins += st->Int(3);
  }
  std::stable_sort(out.begin(), out.end(), [](const GachaUserStatsRow& a, const GachaUserStatsRow& b) {
    if (a.TotalSpins != b.TotalSpins) return a.TotalSpins > b.TotalSpins;
    return a.User < b.User;
  });
  return out;
}

Result<std::set<std::string>> DB::ListOwnedGachaItemIDs(std::string_view userID, std::string_view collection) {
  auto inv = ListGachaInventory(userID, collection);
  if (!inv) return std::unexpected(inv.error());
  std::set<std::string> out;
  for (auto& [id, qty] : *inv) out.insert(id);
  return out;
}

Result<std::map<std::string, int64_t>> DB::ListGachaInventory(std::string_view userID,
                                                              std::string_view collection) {
  std::string u = detail::trimSpace(userID), col = detail::trimSpace(collection);
  std::map<std::string, int64_t> out;
  if (u.empty() || col.empty()) return out;
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT item_id, qty FROM gacha_inventory WHERE user_id = ? AND collection = ? AND qty > 0");
  if (!st) return std::unexpected(st.error());
  st->BindAll(u, col);
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::string id = detail::trimSpace(st->Text(0));
    if (!id.empty()) out[id] += st->Int(1);
  }
  return out;
}

namespace {

Result<int64_t> dustBalance(Conn& c, const std::string& u, const std::string& col) {
  auto st = c.Prepare("SELECT balance FROM gacha_dust WHERE user_id = ? AND collection = ?");
  if (!st) return std::unexpected(st.error());
  auto v = st->BindAll(u, col).OneInt();
  if (!v && IsNoRows(v.error())) return 0;
  return v;
}

Status setDust(Conn& c, const std::string& u, const std::string& col, int64_t balance) {
  auto st = c.Prepare(
      "INSERT INTO gacha_dust (user_id, collection, balance) VALUES (?, ?, ?) "
      "ON CONFLICT (user_id, collection) DO UPDATE SET balance = excluded.balance");
  if (!st) return std::unexpected(st.error());
  return st->BindAll(u, col, balance).Exec();
}

Result<int64_t> itemQty(Conn& c, const std::string& u, const std::string& col, const std::string& item) {
  auto st = c.Prepare("SELECT qty FROM gacha_inventory WHERE user_id = ? AND collection = ? AND item_id = ?");
  if (!st) return std::unexpected(st.error());
  return st->BindAll(u, col, item).OneInt();
}

}  // namespace

Result<int64_t> DB::GachaDustBalance(std::string_view userID, std::string_view collection) {
  std::string u = detail::trimSpace(userID), col = detail::trimSpace(collection);
  if (u.empty() || col.empty()) return 0;
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return dustBalance((*h)->conn(), u, col);
}

Status DB::ReplaceGachaInventory(std::string_view userID, std::string_view collection,
                                 const std::map<std::string, int64_t>& items, int64_t dust) {
  std::string u = detail::trimSpace(userID), col = detail::trimSpace(collection);
  if (u.empty() || col.empty()) return Fail("user id and collection are required");
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  auto tx = Tx::Begin(c);
  if (!tx) return std::unexpected(tx.error());
  auto del = c.Prepare("DELETE FROM gacha_inventory WHERE user_id = ? AND collection = ?");
  if (!del) return std::unexpected(del.error());
  if (auto r = del->BindAll(u, col).Exec(); !r) return r;
  for (auto& [id, qty] : items) {
    std::string item = detail::trimSpace(id);
    if (item.empty() || qty <= 0) continue;
    if (auto r = detail::upsertInventoryTx(c, u, col, item, qty); !r) return r;
  }
  if (auto r = setDust(c, u, col, dust); !r) return r;
  return tx->Commit();
}

Result<GachaCopies> DB::DustGachaItem(std::string_view userID, std::string_view collection,
                                      std::string_view itemID, int64_t dust) {
  if (dust < 0) return Fail("dust value must be >= 0");
  std::string u = detail::trimSpace(userID), col = detail::trimSpace(collection), item = detail::trimSpace(itemID);
  if (anyBlank({&u, &col, &item})) return Fail("user, collection, and item are required");
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  auto tx = Tx::Begin(c);
  if (!tx) return std::unexpected(tx.error());
  auto qty = itemQty(c, u, col, item);
  if (!qty) return IsNoRows(qty.error()) ? Fail("item is not owned") : std::unexpected(qty.error());
  if (*qty < 2) return Fail("only duplicates can be dusted");
  auto upd = c.Prepare("UPDATE gacha_inventory SET qty = ? WHERE user_id = ? AND collection = ? AND item_id = ?");
  if (!upd) return std::unexpected(upd.error());
  if (auto r = upd->BindAll(*qty - 1, u, col, item).Exec(); !r) return std::unexpected(r.error());
  auto bal = dustBalance(c, u, col);
  if (!bal) return std::unexpected(bal.error());
  if (auto r = setDust(c, u, col, *bal + dust); !r) return std::unexpected(r.error());
  bal = dustBalance(c, u, col);
  if (!bal) return std::unexpected(bal.error());
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  return GachaCopies{*qty - 1, *bal};
}

Result<GachaCopies> DB::CraftGachaItem(std::string_view userID, std::string_view collection,
                                       std::string_view itemID, int64_t cost) {
  if (cost < 0) return Fail("craft cost must be >= 0");
  std::string u = detail::trimSpace(userID), col = detail::trimSpace(collection), item = detail::trimSpace(itemID);
  if (anyBlank({&u, &col, &item})) return Fail("user, collection, and item are required");
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  auto tx = Tx::Begin(c);
  if (!tx) return std::unexpected(tx.error());
  auto bal = dustBalance(c, u, col);
  if (!bal) return std::unexpected(bal.error());
  if (*bal < cost) return Fail("not enough dust");
  if (auto r = setDust(c, u, col, *bal - cost); !r) return std::unexpected(r.error());
  if (auto r = detail::upsertInventoryTx(c, u, col, item, 1); !r) return std::unexpected(r.error());
  auto qty = itemQty(c, u, col, item);
  if (!qty) return std::unexpected(qty.error());
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  return GachaCopies{*qty, *bal - cost};
}

Result<std::vector<GachaCollector>> DB::ListGachaCollectors() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT i.user_id, COALESCE((SELECT g.user FROM gacha_history g "
      "WHERE g.user_id = i.user_id AND g.user <> '' ORDER BY g.id DESC LIMIT 1), i.user_id) AS name "
      "FROM (SELECT DISTINCT user_id FROM gacha_inventory WHERE user_id <> '' AND qty > 0) i");
  if (!st) return std::unexpected(st.error());
  auto out = detail::readAll<GachaCollector>(*st, [](const Stmt& s) { return GachaCollector{s.Text(0), s.Text(1)}; });
  if (!out) return out;
  auto lower = [](std::string s) {
    for (char& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
  };
  std::stable_sort(out->begin(), out->end(),
                   [&](const GachaCollector& a, const GachaCollector& b) { return lower(a.User) < lower(b.User); });
  return out;
}

Result<std::vector<GachaHistoryAward>> DB::ListUnsyncedGachaAwards(int limit) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT g.id, g.user_id, g.user, g.collection, g.item_id, g.item_name, g.rarity FROM gacha_history g "
      "WHERE g.user_id <> '' AND g.item_id <> '' AND g.collection <> '' "
      "AND NOT EXISTS (SELECT 1 FROM gacha_sync_awards s WHERE s.history_id = g.id) ORDER BY g.id LIMIT ?");
  if (!st) return std::unexpected(st.error());
  st->BindAll(limit > 0 ? limit : 100);
  return detail::readAll<GachaHistoryAward>(*st, [](const Stmt& s) {
    return GachaHistoryAward{s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.Text(6)};
  });
}

Status DB::MarkGachaAwardsSynced(const std::vector<int64_t>& historyIDs) {
  if (historyIDs.empty()) return {};
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  auto tx = Tx::Begin(c);
  if (!tx) return std::unexpected(tx.error());
  for (int64_t id : historyIDs) {
    auto st = c.Prepare("INSERT OR IGNORE INTO gacha_sync_awards (history_id) VALUES (?)");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->BindAll(id).Exec(); !r) return r;
  }
  return tx->Commit();
}

}  // namespace qelm::storage
