/*
 * Keeps the announcement settings in a cache guarded by mu_, hands out a view of them, and writes
 * them back. config() reads the file on first use and again after a failed read. store() writes
 * the file and only then replaces the cache. SaveConfig and ClearSecret both take saveMu_ around
 * store(), so two writes never interleave. SaveConfig also restores blank secrets from the stored
 * copy and asks for a Twitch sync when the plan changed.
 */
#include "services/announce/service.h"

namespace qelm::announce {

// The constructor is private, so New builds the object with new and hands out the shared_ptr that
// enable_shared_from_this needs.
std::shared_ptr<Service> Service::New(std::string configPath, std::string statePath, TextSources sources) {
  return std::shared_ptr<Service>(new Service(std::move(configPath), std::move(statePath), std::move(sources)));
}

Service::Service(std::string configPath, std::string statePath, TextSources sources)
    : configPath_(std::move(configPath)), statePath_(std::move(statePath)), sources_(std::move(sources)) {}

void Service::SetSyncRequest(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  syncRequest_ = std::move(fn);
}

void Service::SetClock(ClockFn clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

// Any difference in the encoded JSON counts as a change, including a different order of list
// entries.
bool sameSchedule(const schedule::Config& a, const schedule::Config& b) {
  return EncodeJSON(ordered_json(a)) == EncodeJSON(ordered_json(b));
}

Result<FileConfig> Service::config() {
  std::lock_guard lock(mu_);
  // A hit returns a copy. A failed load leaves cache_ empty, so the next call reads the file
  // again.
  if (cache_) return *cache_;
  auto loaded = loadConfig(configPath_, clock_());
  if (!loaded) return Fail(loaded.error());
  cache_ = *loaded;
  return std::move(*loaded);
}

Result<View> Service::GetConfig() {
  auto c = config();
  if (!c) return Fail(c.error());
  return MakeView(*c);
}

Status Service::store(const FileConfig& c) {
  // The file is written first, so a failed write leaves the cache matching what is still on disk.
  if (auto st = writeFile(configPath_, ordered_json(c)); !st) return st;
  std::lock_guard lock(mu_);
  cache_ = c;
  return {};
}

Status Service::SaveConfig(FileConfig incoming) {
  auto current = config();
  if (!current) return Fail(current.error());
  Time now;
  {
    std::lock_guard lock(mu_);
    // Read under mu_ because SetClock may replace clock_ at any time.
    now = clock_();
  }
  normalize(incoming, now);
  for (auto& t : incoming.Targets) {
    for (const auto& old : current->Targets) {
      // A target keeps its stored secrets only when both id and kind match; a target whose kind
      // changed starts without them.
      if (old.ID != t.ID || old.Kind != t.Kind) continue;
      if (t.Token.empty()) t.Token = old.Token;
      if (t.URL.empty()) t.URL = old.URL;
      break;
    }
  }
  // Checked after the merge, so a target whose secret the screen sent blank but which is stored
  // passes.
  if (auto st = validate(incoming); !st) return st;
  std::lock_guard save(saveMu_);
  if (auto st = store(incoming); !st) return st;
  // Syncs only when sync is on and either was just turned on or the plan differs; any other save
  // leaves Twitch alone.
  if (incoming.TwitchSync && (!current->TwitchSync || !sameSchedule(current->Schedule, incoming.Schedule))) {
    std::function<void()> request;
    {
      std::lock_guard lock(mu_);
      request = syncRequest_;
    }
    // The hook is copied under mu_ and called without it. Without a hook, scheduleSync runs
    // directly.
    if (request) {
      request();
    } else {
      scheduleSync();
    }
  }
  return {};
}

Status Service::ClearSecret(const std::string& targetID) {
  auto c = config();
  if (!c) return Fail(c.error());
  // Every target carrying this id is cleared, not only the first.
  for (auto& t : c->Targets)
    if (t.ID == targetID) {
      t.Token.clear();
      t.URL.clear();
    }
  std::lock_guard save(saveMu_);
  return store(*c);
}

}  // namespace qelm::announce
