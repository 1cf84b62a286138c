#pragma once
// The "credits" plugin's service: built once by the shell, it hands out and
// saves the settings of credits.json and builds the credits of a stream
// from the sources below. Build and the settings work whether or not the
// plugin runs.
//
// Locking: mu_ guards the cached settings and the sources and hooks that
// are set after construction; it is never held while the database, the
// statistics or a source function is called.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "services/credits/build.h"
#include "services/credits/config.h"

namespace qelm::storage {
class DB;
}
namespace qelm::donstats {
class Service;
}

namespace qelm::credits {

using AchievementsFn = std::function<std::vector<AchievementLine>(Time from, Time to)>;

// What the build reads; any of them may be absent.
struct Sources {
  std::shared_ptr<storage::DB> DB;
  std::shared_ptr<donstats::Service> Stats;
  RarityFn Rarity;
  // The Twitch channel as the main settings hold it.
  std::function<std::string()> Channel;
  AchievementsFn Achievements;  // set after construction
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(std::string configPath, std::string assetsDir, Sources sources);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Before first use only.
  void SetClock(ClockFn now);
  void SetAchievements(AchievementsFn fn);

  // A private copy of the settings; the file is read until one read
  // succeeds, then held.
  Result<FileConfig> config();
  Result<FileConfig> GetConfig() { return config(); }

  // The credits of a stream (0: the most recently started one). With
  // includeHidden the excluded names stay, marked hidden (the preview);
  // without, they are left out (what plays). On a failure of the stream
  // range the titles still come back beside the error.
  std::pair<Credits, qelm::Status> Build(int64_t streamID, bool includeHidden);

 private:
  Service(std::string configPath, std::string assetsDir, Sources sources);

  const std::string configPath_;
  const std::string assetsDir_;
  ClockFn now_ = SystemClock();

  std::mutex mu_;
  Sources sources_;
  FileConfig cfg_;
  bool loaded_ = false;
};

}  // namespace qelm::credits
