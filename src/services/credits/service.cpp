// The credits service: construction, settings access and the sources.
#include "services/credits/service.h"

namespace qelm::credits {

std::shared_ptr<Service> Service::New(std::string configPath, std::string assetsDir, Sources sources) {
  return std::shared_ptr<Service>(new Service(std::move(configPath), std::move(assetsDir), std::move(sources)));
}

Service::Service(std::string configPath, std::string assetsDir, Sources sources)
    : configPath_(std::move(configPath)), assetsDir_(std::move(assetsDir)), sources_(std::move(sources)) {}

void Service::SetClock(ClockFn now) { now_ = std::move(now); }

void Service::SetAchievements(AchievementsFn fn) {
  std::lock_guard lock(mu_);
  sources_.Achievements = std::move(fn);
}

Result<FileConfig> Service::config() {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    // A failed read is not cached: the next call reads the file again.
    auto loaded = loadConfig(configPath_);
    if (!loaded) return Fail(loaded.error());
    cfg_ = std::move(*loaded);
    loaded_ = true;
  }
  return cloneConfig(cfg_);
}

}  // namespace qelm::credits
