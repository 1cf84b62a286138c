#pragma once
// Whether rows are still reaching the store. A full or read-only disk makes
// every insert fail; one line when that starts and one when rows are saved
// again tells the streamer what was lost without a line per lost row.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "applog/log.h"

namespace qelm::storage {

class WriteHealth {
 public:
  // what names the rows in the log lines ("chat messages", "donations").
  explicit WriteHealth(std::string what) : what_(std::move(what)) {}

  // Records one insert's outcome. True when the state changed: the first
  // failure after good writes, or the first good write after failures.
  bool Failed(std::string_view error) {
    std::lock_guard lock(mu_);
    ++lost_;
    if (!error_.empty()) return false;
    error_ = std::string(error);
    applog::Warn("store failed, rows are not saved", {{"rows", what_}, {"err", error_}});
    return true;
  }
  bool Saved() {
    std::lock_guard lock(mu_);
    if (error_.empty()) return false;
    applog::Info("store recovered, rows are saved again", {{"rows", what_}, {"lost", lost_}});
    error_.clear();
    lost_ = 0;
    return true;
  }
  // The failure's text while inserts fail, "" while they go through.
  std::string Error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  const std::string what_;
  mutable std::mutex mu_;
  std::string error_;
  uint64_t lost_ = 0;
};

}  // namespace qelm::storage
