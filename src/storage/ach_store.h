#pragma once
// Rows of the achievements: viewers, grants and the donation sums they count.
// The queries are DB's methods (storage/db.h); a caller of them includes this
// header to use the rows.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/timefmt.h"

namespace qelm::storage {

struct AchViewer {
  std::string Subject, UserID, Login, Name;
  Time FirstSeen{}, LastSeen{};
};
struct AchViewerSearch : AchViewer {
  int64_t Granted = 0;
};
struct AchGrant {
  std::string Subject, AchievementID, Name;
  Time GrantedAt{};
  int64_t StreamID = 0;
  bool Notified = false;
};
struct DonorTotal {
  std::string Key, Name;
  double Sum = 0;
  int64_t Count = 0;
};
struct DonationSum {
  double Sum = 0;
  int64_t Count = 0;
};

// The key under which names of one viewer compare equal.
std::string achNameKey(std::string_view name);

}  // namespace qelm::storage
