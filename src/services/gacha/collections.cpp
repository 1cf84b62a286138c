/*
 * Builds a user's view of one gacha collection and changes it by dusting or crafting an item. The
 * view joins the configured catalog with stored quantities and per-rarity crafting prices, and it
 * is written to and read from JSON under the same key names. Service methods first check trimmed
 * ids against the loaded config. When a gateway is configured they ask the cloud, cache its answer
 * and add the local catalog; otherwise they read and write the database directly. Crafting records
 * which items were owned before the change, so a completed collection can be announced afterwards.
 */
#include "services/gacha/collections.h"

#include <algorithm>

#include "core/chat/text.h"
#include "services/gacha/service.h"
#include "storage/db.h"
#include "storage/gacha_store.h"

namespace qelm::gacha {

using chat::Trim;

void to_json(ordered_json& j, const Collector& c) { j = ordered_json{{"userId", c.UserID}, {"user", c.User}}; }

void to_json(ordered_json& j, const CollectionItemView& v) {
  j = ordered_json{{"id", v.ID}, {"name", v.Name}, {"rarity", v.Rarity}};
  // An item with no assets gets no assets key at all, rather than an empty object.
  if (!v.Assets.empty()) {
    ordered_json a = ordered_json::object();
    for (const auto& [k, p] : v.Assets) a[k] = p;
    j["assets"] = std::move(a);
  }
  j["qty"] = v.Qty;
  j["owned"] = v.Owned;
  j["dustValue"] = v.DustValue;
  j["craftCost"] = v.CraftCost;
}

void to_json(ordered_json& j, const UserCollection& u) {
  j = ordered_json{{"userId", u.UserID},         {"user", u.User}, {"collection", u.Collection},
                   {"collectionName", u.CollectionName}, {"dust", u.Dust}, {"craftingEnabled", u.CraftingEnabled}};
  j["items"] = ordered_json::array();
  for (const auto& it : u.Items) j["items"].push_back(it);
}

void ReadJSON(const JSONReader& r, CollectionItemView& out) {
  out.ID = r.Str("id");
  out.Name = r.Str("name");
  out.Rarity = r.Str("rarity");
  out.Assets = r.Member("assets").AsStrMap();
  out.Qty = r.Int("qty");
  out.Owned = r.Bool("owned");
  out.DustValue = r.Int("dustValue");
  out.CraftCost = r.Int("craftCost");
}

void ReadJSON(const JSONReader& r, UserCollection& out) {
  out.UserID = r.Str("userId");
  out.User = r.Str("user");
  out.Collection = r.Str("collection");
  out.CollectionName = r.Str("collectionName");
  out.Dust = r.Int("dust");
  out.CraftingEnabled = r.Bool("craftingEnabled");
  for (const auto& e : r.List("items").Elements()) {
    CollectionItemView v;
    ReadJSON(e, v);
    out.Items.push_back(std::move(v));
  }
}

namespace {

// Used only for display: an unpriced rarity shows as 0 instead of failing. The rarity is trimmed
// first, so " rare " finds the price stored under "rare".
int64_t priceOr0(const std::map<std::string, int64_t>& m, std::string_view rarity) {
  auto it = m.find(Trim(rarity));
  return it == m.end() ? 0 : it->second;
}

Result<int64_t> price(const CraftingConfig& c, std::string_view raw, const std::map<std::string, int64_t>& m,
                      std::string_view what) {
  // Disabled crafting fails before any lookup, so even a priced rarity is refused.
  if (!c.Enabled) return Fail("crafting is disabled");
  std::string rarity = Trim(raw);
  auto it = m.find(rarity);
  if (it == m.end()) return Failf("{} for rarity {} is not set", what, Quote(rarity));
  return it->second;
}

}  // namespace

UserCollection buildUserCollection(std::string_view userID, std::string_view user,
                                   const std::map<std::string, int64_t>& qty, int64_t dust, const FileConfig& cfg,
                                   const Collection& col) {
  UserCollection out{std::string(userID), std::string(user), col.ID, col.Name, dust, cfg.Crafting.Enabled, {}};
  // Quantities are looked up by the trimmed id, but the view keeps the id as written. For example,
  // qty {"a": 2} and catalog id " a " give Qty 2 and Owned true. Items whose id is blank are left
  // out.
  for (const auto& it : collectionItems(col)) {
    std::string id = Trim(it.ID);
    if (id.empty()) continue;
    CollectionItemView v{it.ID, it.Name, it.Rarity, it.Assets};
    if (auto q = qty.find(id); q != qty.end()) v.Qty = q->second;
    // Owned means a positive quantity, so a zero or negative count reads as not owned.
    v.Owned = v.Qty > 0;
    v.DustValue = priceOr0(cfg.Crafting.DustByRarity, it.Rarity);
    v.CraftCost = priceOr0(cfg.Crafting.CraftCostByRarity, it.Rarity);
    out.Items.push_back(std::move(v));
  }
  return out;
}

Result<int64_t> dustValue(const CraftingConfig& c, std::string_view rarity) {
  return price(c, rarity, c.DustByRarity, "dust value");
}

Result<int64_t> craftCost(const CraftingConfig& c, std::string_view rarity) {
  return price(c, rarity, c.CraftCostByRarity, "craft cost");
}

// Only the requested id is trimmed; catalog ids are compared exactly as stored.
Result<Item> findItem(std::string_view raw, const Collection& c) {
  std::string id = Trim(raw);
  if (id.empty()) return Fail("item is required");
  for (const auto& it : c.Items)
    if (it.ID == id) return it;
  return Failf("unknown item {}", Quote(id));
}

// The pointer points into cfg.Collections and is valid only while cfg lives. It is null for an
// unknown id. The id is compared as given, so callers trim it first.
const Collection* findCollection(const FileConfig& cfg, std::string_view id) {
  for (const auto& c : cfg.Collections)
    if (c.ID == id) return &c;
  return nullptr;
}

// ---- the service's side ----

Result<std::vector<Collector>> Service::ListCollectors() {
  std::vector<Collector> out;
  // Without a database the answer is an empty list, not an error.
  if (!db_) return out;
  auto rows = db_->ListGachaCollectors();
  if (!rows) return Fail(rows.error());
  for (auto& r : *rows) out.push_back({r.UserID, r.User});
  return out;
}

Result<UserCollection> Service::localUserCollection(const std::string& userID, const std::string& collectionID) {
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  const Collection* col = findCollection(*cfg, collectionID);
  if (!col) return Failf("unknown collection {}", Quote(collectionID));
  std::map<std::string, int64_t> qty;
  int64_t dust = 0;
  // The name falls back to the user id. It is replaced by the trimmed name from the newest history
  // entry when that is non-blank. A failed history read is ignored, unlike inventory and balance
  // failures. Without a database the view has no quantities and zero dust.
  std::string name = userID;
  if (db_) {
    auto inv = db_->ListGachaInventory(userID, collectionID);
    if (!inv) return Fail(inv.error());
    qty = std::move(*inv);
    auto bal = db_->GachaDustBalance(userID, collectionID);
    if (!bal) return Fail(bal.error());
    dust = *bal;
    if (auto last = db_->ListGachaHistory(userID, 1); last && !last->empty()) {
      std::string n = Trim(last->front().User);
      if (!n.empty()) name = n;
    }
  }
  return buildUserCollection(userID, name, qty, dust, *cfg, *col);
}

Result<UserCollection> Service::GetUserCollection(std::string_view userRaw, std::string_view collectionRaw) {
  std::string userID = Trim(userRaw), collectionID = Trim(collectionRaw);
  if (userID.empty()) return Fail("user id is required");
  if (collectionID.empty()) return Fail("collection is required");
  // A cloud answer wins and is cached. If the cloud call gives nothing, the local data is used
  // instead.
  if (gatewayConfigured()) {
    if (auto view = cloudGetCollection(userID, collectionID)) {
      cacheUserCollection(*view);
      return *withLocalCatalog(std::move(*view));
    }
  }
  return localUserCollection(userID, collectionID);
}

Result<UserCollection> Service::mutateCollection(std::string_view userRaw, std::string_view collectionRaw,
                                                 std::string_view itemRaw, bool dust) {
  std::string userID = Trim(userRaw), collectionID = Trim(collectionRaw), itemID = Trim(itemRaw);
  if (userID.empty() || collectionID.empty() || itemID.empty())
    return Fail("user, collection, and item are required");
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  const Collection* col = findCollection(*cfg, collectionID);
  if (!col) return Failf("unknown collection {}", Quote(collectionID));
  auto item = findItem(itemID, *col);
  if (!item) return Fail(item.error());
  // The price is settled before any change, so disabled crafting or an unpriced rarity fails
  // without touching the cloud or the database.
  auto amount = dust ? dustValue(cfg->Crafting, item->Rarity) : craftCost(cfg->Crafting, item->Rarity);
  if (!amount) return Fail(amount.error());
  // The owned set is read before the change and from the local database even in cloud mode. If the
  // read fails, it stays empty.
  std::set<std::string> ownedBefore;
  if (db_) {
    if (auto o = db_->ListOwnedGachaItemIDs(userID, collectionID)) ownedBefore = std::move(*o);
  }
  if (gatewayConfigured()) {
    auto view = cloudMutate(dust ? "/v1/gacha/dust" : "/v1/gacha/craft", userID, collectionID, item->ID);
    if (!view) return Fail(view.error());
    cacheUserCollection(*view);
    if (!dust) maybeAnnounceCollectionComplete(userID, item->ID, ownedBefore, *view, *cfg, *col);
    return *withLocalCatalog(std::move(*view));
  }
  // With neither a gateway nor a database, the request fails only after every check has passed.
  if (!db_) return Fail("database is not configured");
  auto done = dust ? db_->DustGachaItem(userID, collectionID, item->ID, *amount)
                   : db_->CraftGachaItem(userID, collectionID, item->ID, *amount);
  if (!done) return Fail(done.error());
  auto view = localUserCollection(userID, collectionID);
  if (!view) return Fail(view.error());
  // Only crafting is checked for a completed collection.
  if (!dust) maybeAnnounceCollectionComplete(userID, item->ID, ownedBefore, *view, *cfg, *col);
  return view;
}

void Service::maybeAnnounceCollectionComplete(const std::string& userID, const std::string& itemID,
                                              const std::set<std::string>& ownedBefore, const UserCollection& view,
                                              const FileConfig& cfg, const Collection& col) {
  // The check compares the owned set from before the change and the crafted item against the
  // catalog. The announced name is the view's trimmed user name, or the user id when that name is
  // blank.
  if (!collectionJustCompleted(ownedBefore, itemID, col.Items)) return;
  std::string who = Trim(view.User);
  announceCollectionComplete(who.empty() ? userID : who, collectionDisplayName(col), cfg);
}

}  // namespace qelm::gacha
