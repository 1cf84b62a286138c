/*
 * Builds the panel's pull history and pull statistics from the store's rows. GetHistory asks the
 * store for at most 50 rows for the trimmed user argument. It rereads the settings and lets a card
 * still in the catalog override the recorded item name and rarity. GetAllHistory keeps what was
 * recorded and only adds current collection names. The stats getters copy the store's counts
 * unchanged, and without a database every getter returns an empty value, not an error.
 */
#include "services/gacha/history.h"

#include "core/chat/text.h"
#include "core/timefmt.h"
#include "services/gacha/service.h"
#include "storage/db.h"
#include "storage/gacha_store.h"

namespace qelm::gacha {

using chat::Trim;

// Keys come out in this fixed order; userId and collectionName are left out when empty, so a pull
// from a deleted collection has no collectionName key at all.
void to_json(ordered_json& j, const HistoryEntry& e) {
  j = ordered_json{{"id", e.ID}, {"user", e.User}};
  if (!e.UserID.empty()) j["userId"] = e.UserID;
  j["collection"] = e.Collection;
  if (!e.CollectionName.empty()) j["collectionName"] = e.CollectionName;
  j["itemId"] = e.ItemID;
  j["itemName"] = e.ItemName;
  j["rarity"] = e.Rarity;
  j["createdAt"] = e.CreatedAt;
}

// byRarity is always written, as an empty object when nothing was pulled, so an empty user gives
// {"user":"","totalSpins":0,"byRarity":{}}.
void to_json(ordered_json& j, const Stats& s) {
  j = ordered_json{{"user", s.User}};
  if (!s.UserID.empty()) j["userId"] = s.UserID;
  j["totalSpins"] = s.TotalSpins;
  ordered_json by = ordered_json::object();
  for (const auto& [k, v] : s.ByRarity) by[k] = v;
  j["byRarity"] = std::move(by);
}

namespace {

// Row cap for GetHistory only; GetAllHistory asks the store for every row.
constexpr int kHistoryLimit = 50;

// Collection id -> its current name, for collections that have one.
std::map<std::string, std::string> collectionNameByID(const FileConfig& cfg) {
  // A name that is blank after trimming gives no entry, so entryOf leaves CollectionName empty,
  // the same as for a deleted collection.
  std::map<std::string, std::string> out;
  for (const auto& c : cfg.Collections) {
    std::string id = Trim(c.ID), name = Trim(c.Name);
    if (!id.empty() && !name.empty()) out[id] = name;
  }
  return out;
}

// Collection id -> card id -> the card as the overlay sees it.
std::map<std::string, std::map<std::string, Item>> catalogItemByCollection(const FileConfig& cfg) {
  std::map<std::string, std::map<std::string, Item>> out;
  for (const auto& c : cfg.Collections) {
    std::string id = Trim(c.ID);
    // Collections and cards with a blank id are skipped; emplace keeps the first card when two
    // share an id.
    if (id.empty()) continue;
    auto& items = out[id];
    for (const auto& it : c.Items) {
      std::string itemID = Trim(it.ID);
      if (!itemID.empty()) items.emplace(itemID, collectionItem(c, it));
    }
  }
  return out;
}

HistoryEntry entryOf(const storage::GachaHistoryRow& r, const std::map<std::string, std::string>& names) {
  // Fields follow HistoryEntry's order, with CollectionName left empty until the lookup below;
  // CreatedAt becomes the JSON time text.
  HistoryEntry e{r.ID, r.User, r.UserID, r.Collection, {}, r.ItemID, r.ItemName, r.Rarity, FormatJSONTime(r.CreatedAt)};
  if (auto n = names.find(r.Collection); n != names.end()) e.CollectionName = n->second;
  return e;
}

}  // namespace

// Rereads the settings file on each call, so edits saved on disk show without a reload; if loading
// fails, a copy of the in-memory settings is taken under the shared lock.
FileConfig Service::configOrCurrent() {
  if (auto loaded = loadConfig()) return std::move(*loaded);
  std::shared_lock lock(mu_);
  return cfg_;
}

Result<std::vector<HistoryEntry>> Service::GetHistory(std::string_view userRaw) {
  std::vector<HistoryEntry> out;
  if (!db_) return out;
  auto rows = db_->ListGachaHistory(Trim(userRaw), kHistoryLimit);
  if (!rows) return Fail(rows.error());
  FileConfig cfg = configOrCurrent();
  auto names = collectionNameByID(cfg);
  auto items = catalogItemByCollection(cfg);
  // Only a non-blank current name or rarity replaces the recorded one; a pull whose collection or
  // card is gone keeps what was recorded.
  for (const auto& r : *rows) {
    HistoryEntry e = entryOf(r, names);
    if (auto c = items.find(r.Collection); c != items.end()) {
      if (auto it = c->second.find(r.ItemID); it != c->second.end()) {
        if (!Trim(it->second.Name).empty()) e.ItemName = it->second.Name;
        if (!Trim(it->second.Rarity).empty()) e.Rarity = it->second.Rarity;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<HistoryEntry>> Service::GetAllHistory() {
  std::vector<HistoryEntry> out;
  if (!db_) return out;
  auto rows = db_->ListAllGachaHistory();
  if (!rows) return Fail(rows.error());
  FileConfig cfg = configOrCurrent();
  auto names = collectionNameByID(cfg);
  // No catalog lookup here: the export keeps the name and rarity each pull was recorded with.
  for (const auto& r : *rows) out.push_back(entryOf(r, names));
  return out;
}

Result<Stats> Service::GetStats(std::string_view userRaw) {
  Stats s;
  // Set before the database check, so even without a database the result carries the trimmed id
  // asked for; User stays empty.
  s.UserID = Trim(userRaw);
  if (!db_) return s;
  auto st = db_->GachaStats(s.UserID);
  if (!st) return Fail(st.error());
  s.TotalSpins = st->Total;
  s.ByRarity = st->ByRarity;
  return s;
}

Result<std::vector<Stats>> Service::GetUserStats() {
  std::vector<Stats> out;
  if (!db_) return out;
  auto rows = db_->GachaUserStats();
  if (!rows) return Fail(rows.error());
  for (auto& r : *rows) out.push_back({r.User, r.UserID, r.TotalSpins, r.ByRarity});
  return out;
}

}  // namespace qelm::gacha
