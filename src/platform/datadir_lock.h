#pragma once
// One running copy per data folder. The instance lock lives in the user's
// runtime folder, so a start with another (or no) runtime folder would run a
// second full copy on the same settings and database: two chat bots, every
// donation handled twice. This lock lives on the data folder itself.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qelm::platform {

// The error kind of a data folder another running copy holds.
inline constexpr std::string_view kDataDirInUse = "platform.data_dir_in_use";

class DataDirLock {
 public:
  explicit DataDirLock(int fd) : fd_(fd) {}
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  int fd_;
};

// Creates the folder when it is missing and takes an exclusive lock on it,
// held until the lock is destroyed (or the process ends, however it ends).
// The folder itself is locked, not a file in it, so a read-only folder can
// be locked too and the program can go on to say what is wrong with it.
// A folder another process holds: an error of kind kDataDirInUse. Programs
// the process starts do not inherit the lock.
Result<std::unique_ptr<DataDirLock>> LockDataDir(const std::string& root);

}  // namespace qelm::platform
