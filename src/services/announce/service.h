#pragma once
// The announcement service of the "schedule" plugin: its settings in
// announce.json, read once and kept, and the view the screen gets with
// secrets replaced by flags.
//
// Locking: saveMu_ (every write of announce.json and of the state file)
// before mu_ (the cached settings); mu_ is never held while saveMu_ is
// taken.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "services/announce/config.h"
#include "services/announce/texts.h"

namespace qelm::announce {

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(std::string configPath, std::string statePath, TextSources sources);

  // The cached settings; read from the file on first use and after a
  // failed read.
  Result<FileConfig> config();
  Result<View> GetConfig();
  // Keeps the stored secrets of a target whose id and kind did not change
  // and the screen sent blank; checks, writes, then caches.
  Status SaveConfig(FileConfig incoming);
  // Empties the token and the address of the target with this id.
  Status ClearSecret(const std::string& targetID);

  // Asked after a save that needs the plan copied to Twitch (the sync
  // debounces it).
  void SetSyncRequest(std::function<void()> fn);
  void SetClock(ClockFn clock);
  const TextSources& Sources() const { return sources_; }
  const std::string& StatePath() const { return statePath_; }

 private:
  Service(std::string configPath, std::string statePath, TextSources sources);
  Status store(const FileConfig& c);

  const std::string configPath_, statePath_;
  const TextSources sources_;
  std::mutex saveMu_;
  std::mutex mu_;
  std::optional<FileConfig> cache_;
  std::function<void()> syncRequest_;
  ClockFn clock_ = SystemClock();
};

// Whether two plans are the same (their JSON, byte for byte).
bool sameSchedule(const schedule::Config& a, const schedule::Config& b);

}  // namespace qelm::announce
