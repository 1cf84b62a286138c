#pragma once
// Rows and query shapes of donations, streams and the per-stream statistics.
// The queries are DB's methods (storage/db.h); a caller of them includes this
// header to use the rows.
#include <cstdint>
#include <string>
#include <vector>

#include "core/timefmt.h"

namespace qelm::storage {

struct DonationRow {
  std::string ID, Provider, User, UserKey, Message;
  double Amount = 0;
  std::string Currency;
  double AmountMain = 0;
  Time CreatedAt{}, ReceivedAt{};
  bool Missed = false, Excluded = false;
  std::string Source;
  bool RecordOnly = false;
};
struct StreamRow {
  int64_t ID = 0;
  Time StartedAt{}, EndedAt{}, LastSeenAt{};
  std::string Source, Title;
  bool Open() const { return IsZero(EndedAt); }
};
struct DonationQuery {
  Time From{}, To{};
  std::string Search;
  int Offset = 0, Limit = 0;
};
struct DonationPage {
  std::vector<DonationRow> Items;
  int64_t Total = 0;
};
struct ChatterActivity {
  std::string User, UserID;
  int64_t Messages = 0;
  std::string BadgesJSON, FirstAt;
};
struct GachaSpinStat {
  std::string UserID, User;
  int64_t Spins = 0, NewCards = 0;
};
struct GachaRareDrop {
  std::string User, ItemName, Rarity, At;
};

}  // namespace qelm::storage
