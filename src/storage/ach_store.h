#pragma once
// Rows of the achievements: viewers, grants and the donation sums they count.
// The queries are DB's methods (storage/db.h); a caller of them includes this
// header to use the rows.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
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

class Conn;
class DB;

// The writes of one batch (DB::AchWrite), all on the held connection in one
// transaction: a rebuild from history writes hundreds of thousands of rows,
// and one commit per row would cost one log sync each. Each call has the
// meaning of the DB method of the same name; a failed call loses only its
// own row and leaves the batch open.
class AchWriter {
 public:
  Result<std::string> TouchAchViewer(std::string_view userID, std::string_view login, std::string_view name,
                                     Time seen, const std::set<std::string>& maxMetrics);
  Status RaiseAchCounter(std::string_view subject, std::string_view metric, double value);
  Result<bool> AddAchMark(std::string_view subject, int64_t streamID, std::string_view kind);
  Result<bool> HasAchMark(int64_t streamID, std::string_view kind);
  Result<bool> GrantAch(const AchGrant& grant);

 private:
  friend class DB;
  AchWriter(DB& db, Conn& c) : db_(db), c_(c) {}
  DB& db_;
  Conn& c_;
};

}  // namespace qelm::storage
