#pragma once
// One viewer's side of the card game: the cards held per collection, the
// dust balance, and the prices of dusting and crafting.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "services/gacha/config.h"

namespace qelm::gacha {

struct Collector {
  std::string UserID, User;
  bool operator==(const Collector&) const = default;
};

struct CollectionItemView {
  std::string ID, Name, Rarity;
  std::map<std::string, std::string> Assets;
  int64_t Qty = 0;
  bool Owned = false;
  int64_t DustValue = 0, CraftCost = 0;
  bool operator==(const CollectionItemView&) const = default;
};

struct UserCollection {
  std::string UserID, User, Collection, CollectionName;
  int64_t Dust = 0;
  bool CraftingEnabled = false;
  std::vector<CollectionItemView> Items;
  bool operator==(const UserCollection&) const = default;
};

void to_json(ordered_json& j, const Collector& c);
void to_json(ordered_json& j, const CollectionItemView& v);
void to_json(ordered_json& j, const UserCollection& u);
void ReadJSON(const JSONReader& r, CollectionItemView& out);
void ReadJSON(const JSONReader& r, UserCollection& out);

// Every card of the collection in settings order with the quantities given.
UserCollection buildUserCollection(std::string_view userID, std::string_view user,
                                   const std::map<std::string, int64_t>& qty, int64_t dust, const FileConfig& cfg,
                                   const Collection& col);
// The prices; both fail while crafting is off or the rarity has none.
Result<int64_t> dustValue(const CraftingConfig& c, std::string_view rarity);
Result<int64_t> craftCost(const CraftingConfig& c, std::string_view rarity);
// The card of that exact (trimmed) id.
Result<Item> findItem(std::string_view itemID, const Collection& c);
// The collection of that exact id.
const Collection* findCollection(const FileConfig& cfg, std::string_view id);

}  // namespace qelm::gacha
