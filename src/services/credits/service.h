#pragma once
// The "credits" plugin's service: built once by the shell, started and
// stopped by the registry any number of times. It hands out and saves the
// settings of credits.json, builds the credits of a stream, plays them on
// its overlay page (from the screen or the chat command, with the
// achievements' hooks and the OBS scene switch), imports background and
// music files and serves the page with them. Build, the settings, Play and
// the page work whether or not the plugin runs; only the chat command
// needs it started.
//
// Locking: saveMu_ is held for the whole of a save (checks, write, cache,
// orphan sweep, event). mu_ guards the cached settings, the flags, the
// chat subscription, the last error, the time of the last play, and the
// sources and hooks set after construction; it is never held while the
// database, the statistics, a hook, the scene switch, the bus or the hub is
// called. setScene_ is set once, before use, and read without the lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat/plugin_bus.h"
#include "core/chat/types.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/hub.h"
#include "core/json.h"
#include "core/service.h"
#include "server/http.h"
#include "services/common/cached.h"
#include "services/common/run_state.h"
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
using SceneFn = std::function<qelm::Status(const std::string& scene)>;

// What the build reads; any of them may be absent.
struct Sources {
  std::shared_ptr<storage::DB> DB;
  std::shared_ptr<donstats::Service> Stats;
  RarityFn Rarity;
  // The Twitch channel as the main settings hold it.
  std::function<std::string()> Channel;
  AchievementsFn Achievements;  // set after construction
};

// An imported file: its stored name, and whether it is a video.
struct Asset {
  std::string File;
  bool Video = false;
};

inline constexpr std::string_view kPagePath = "/overlay/credits";
inline constexpr std::string_view kAssetPrefix = "/overlay/credits/asset/";
inline constexpr uint64_t kMaxAssetBytes = 200ull * 1024 * 1024;
inline constexpr std::chrono::seconds kPlayGuard{10};
inline constexpr std::chrono::minutes kOrphanGrace{10};

// The sender may start the credits under role: the broadcaster always.
bool allowed(std::string_view role, const chat::Incoming& msg);
// A link unchanged, a stored name under the page's asset route.
std::string AssetURL(std::string_view value);

void to_json(ordered_json& j, const Asset& a);

class Service : public core::OverlayPlugin, public std::enable_shared_from_this<Service> {
 public:
  // hub and bus may be absent: nothing is broadcast, no chat is read.
  static std::shared_ptr<Service> New(std::shared_ptr<core::EventSink> hub, std::shared_ptr<chat::PluginBus> bus,
                                      std::string configPath, std::string assetsDir, Sources sources);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Name() const override { return "credits"; }
  qelm::Status Start() override;
  qelm::Status Stop() override;
  core::ServiceStatus Status() override;
  core::PluginManifest Manifest() override;
  core::Size OverlaySize(std::string_view pageID) override;

  // Before first use only.
  void SetClock(ClockFn now);
  void SetSceneSwitcher(SceneFn fn);
  void SetAchievements(AchievementsFn fn);
  // Run after every play that got past the build.
  void SetOnPlay(std::function<void()> fn);
  // Run before the build of the current stream's credits.
  void SetBeforePlay(std::function<void()> fn);

  // A private copy of the settings; the file is read until one read
  // succeeds, then held.
  Result<FileConfig> config();
  Result<FileConfig> GetConfig() { return config(); }
  qelm::Status SaveConfig(FileConfig next);
  // Leaves the name out of the credits (or takes it back in) and saves.
  qelm::Status SetExcluded(std::string_view name, bool excluded);

  // The credits of a stream (0: the most recently started one). With
  // includeHidden the excluded names stay, marked hidden (the preview);
  // without, they are left out (what plays). On a failure of the stream
  // range the titles still come back beside the error.
  std::pair<Credits, qelm::Status> Build(int64_t streamID, bool includeHidden);
  // Builds and sends "credits:play"; the error beside the credits is a
  // failed build (nothing sent) or a failed scene switch (sent anyway).
  std::pair<Credits, qelm::Status> Play(int64_t streamID, bool switchScene);
  void StopPlaying();

  // Copies a chosen file into the asset folder under a fresh stored name;
  // the settings are not changed.
  Result<Asset> ImportAsset(std::string_view kind, const std::string& path);

  // The page, its files, its configuration and the saved background and
  // music, on "/overlay/credits" and "/overlay/credits/".
  server::Handler Handler();

  // ---- the chat command (registered while the plugin runs) ----
  void onChat(const chat::Incoming& msg);
  // Stores the last error and broadcasts the status.
  void setError(const std::string& text);

 private:
  Service(std::shared_ptr<core::EventSink> hub, std::shared_ptr<chat::PluginBus> bus, std::string configPath,
          std::string assetsDir, Sources sources);

  void broadcast(std::string_view event, const json& payload);
  void broadcastStatus();
  // Deletes imported files the saved settings no longer name, sparing
  // imports younger than the grace (not saved yet).
  void removeOrphanAssets(const FileConfig& saved);
  void serve(server::Request& req, server::ResponseWriter& w);
  ordered_json pageConfig(const FileConfig& cfg);

  const std::shared_ptr<core::EventSink> hub_;
  const std::shared_ptr<chat::PluginBus> bus_;
  const std::string configPath_;
  const std::string assetsDir_;
  ClockFn now_ = SystemClock();
  SceneFn setScene_;

  std::mutex saveMu_;

  std::mutex mu_;
  Sources sources_;
  std::function<void()> onPlay_;
  std::function<void()> beforePlay_;
  plugin::Cached<FileConfig> cfg_;
  plugin::RunState run_;
  chat::BusHold busHold_;
  Time lastPlay_{};
};

}  // namespace qelm::credits
