#pragma once
// The pull history as the panel shows it: pulls with the current names of
// their collections and cards, and pull counts by rarity.
#include <cstdint>
#include <map>
#include <string>

#include "core/json.h"

namespace qelm::gacha {

struct HistoryEntry {
  int64_t ID = 0;
  std::string User, UserID, Collection, CollectionName, ItemID, ItemName, Rarity, CreatedAt;
  bool operator==(const HistoryEntry&) const = default;
};

struct Stats {
  std::string User, UserID;
  int64_t TotalSpins = 0;
  std::map<std::string, int64_t> ByRarity;
  bool operator==(const Stats&) const = default;
};

void to_json(ordered_json& j, const HistoryEntry& e);
void to_json(ordered_json& j, const Stats& s);

}  // namespace qelm::gacha
