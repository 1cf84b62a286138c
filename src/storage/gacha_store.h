#pragma once
// Rows of the gacha history, inventory and dust. The queries are DB's methods
// (storage/db.h); a caller of them includes this header to use the rows.
#include <cstdint>
#include <map>
#include <string>

#include "core/timefmt.h"

namespace qelm::storage {

struct GachaHistoryRow {
  int64_t ID = 0;
  std::string UserID, User, Collection, ItemID, ItemName, Rarity;
  Time CreatedAt{};
};
struct GachaUserStatsRow {
  std::string UserID, User;
  int64_t TotalSpins = 0;
  std::map<std::string, int64_t> ByRarity;
};
struct GachaCollector {
  std::string UserID, User;
};
struct GachaHistoryAward {
  int64_t HistoryID = 0;
  std::string UserID, User, Collection, ItemID, ItemName, Rarity;
};
struct GachaStatsResult {
  int64_t Total = 0;
  std::map<std::string, int64_t> ByRarity;
};
struct GachaCopies {
  int64_t Qty = 0;
  int64_t Balance = 0;
};

}  // namespace qelm::storage
