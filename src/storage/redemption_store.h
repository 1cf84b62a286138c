#pragma once
// Rows of the gacha redemption queue and its presentations. The queries are
// DB's methods (storage/db.h); a caller of them includes this header to use
// the rows.
#include <cstdint>
#include <string>

namespace qelm::storage {

struct RedemptionJob {
  std::string Channel, ID, Payload, Collection;
  int64_t Spins = 0, Completed = 0, Attempts = 0;
  bool Done = false, Blocked = false;
  int64_t RetryAt = 0;  // milliseconds since the Unix epoch
  std::string LastError;
};
struct GachaPresentation {
  int64_t HistoryID = 0;
  std::string AnimationID, Payload;
  bool Played = false;
  int64_t Index = 0;
  std::string UserID, User, ItemID, ItemName, Rarity, CreatedAt;
};

}  // namespace qelm::storage
