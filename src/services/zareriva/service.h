#pragma once
// The "zareriva" plugin: the quote book of each Twitch channel, the queue of
// shows its overlay page plays one at a time, and the fulfilment of the
// channel-point redemptions that paid for them.
//
// Nothing is cached: every operation reads the channel's settings file and
// its records afresh, so a hand edit or a channel switch takes effect at the
// next call. One show at most is handed out, to one overlay connection (the
// owner) under a lease the owner renews; a lapsed lease, a closed owner,
// pause, skip or stop send the show back to waiting under a new attempt.
//
// Locking: lifecycle_ (Start, Stop, SaveConfig) before mu_ (everything
// else). mu_ is never held across a chat send, a Twitch call, a bus start
// or stop, or the wait for the loop.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chat/plugin_bus.h"
#include "core/chat/types.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/hub.h"
#include "core/service.h"
#include "core/subscription.h"
#include "services/zareriva/records.h"
#include "storage/db.h"

namespace qelm::zareriva {

using Broadcaster = core::EventSink;
using ChatBus = chat::PluginBus;

inline constexpr std::string_view kName = "zareriva";
inline constexpr std::chrono::seconds kCooldown{30};
inline constexpr std::chrono::seconds kLease{15};
inline constexpr std::chrono::seconds kRetry{30};
inline constexpr std::chrono::seconds kFulfilTimeout{10};
inline constexpr std::chrono::seconds kReplyTimeout{5};
inline constexpr std::chrono::milliseconds kTick{2000};

// The queue view.
struct QueueState {
  bool Paused = false;
  std::vector<PlaybackJob> Jobs;
  std::string Error;
};
void to_json(ordered_json& j, const QueueState& q);

class Service : public core::OverlayPlugin, public std::enable_shared_from_this<Service> {
 public:
  // hub and bus may be absent: nothing is broadcast, no chat is read.
  static std::shared_ptr<Service> New(std::shared_ptr<storage::DB> db, std::shared_ptr<Broadcaster> hub,
                                      std::shared_ptr<ChatBus> bus, std::string path, std::string mediaDir,
                                      std::function<std::string()> channel);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Before first use only. every 0: no background loop (tests run the
  // passes themselves).
  void SetClock(ClockFn now);
  void SetLoopEvery(std::chrono::milliseconds every);

  std::string Name() const override { return std::string(kName); }
  qelm::Status Start() override;
  qelm::Status Stop() override;
  core::ServiceStatus Status() override;
  core::PluginManifest Manifest() override;
  core::Size OverlaySize(std::string_view pageID) override;

  const std::string& MediaDir() const { return mediaDir_; }

  // ---- settings ----
  Result<ChannelConfig> GetConfig();
  qelm::Status SaveConfig(const ChannelConfig& entry);

  // ---- quotes ----
  Result<std::vector<Quote>> Quotes();
  Result<Quote> SaveQuote(Quote q);
  qelm::Status DeleteQuote(const std::string& quoteID);
  Result<PlaybackJob> Sample(const RewardBinding& binding, const std::string& viewerText);

  // ---- queue ----
  Result<QueueState> Queue();
  qelm::Status Pause(bool paused);
  qelm::Status Skip(const std::string& jobID);
  qelm::Status Repeat(const std::string& jobID);

  // ---- media ----
  // Copies the file at path into the media folder under the SHA-256 of its
  // content and records it for the current channel; the address it is
  // served under.
  Result<std::string> ImportMedia(const std::string& path, const std::string& slot);
  Result<std::vector<MediaAsset>> Media();

  // The server's hook for the overlay pages' messages ("zareriva:ready",
  // "zareriva:played", "zareriva:error", and "disconnect" when a page's
  // connection ended): the answer sent back to that page, or nothing.
  std::optional<ordered_json> Playback(const std::string& key, const std::string& event, const std::string& jobID,
                                       const std::string& attempt, const std::string& errorText);

  // The chat handlers, as the bus calls them while the plugin runs.
  void onCommand(const chat::Incoming& msg, const std::string& args);
  void onRedemption(const twitch::Redemption& r);

  // One fulfilment pass, as the background loop runs it every 2 s.
  void fulfill(const Context& ctx);

  // The records of one kind of a channel, in stored order.
  template <class T>
  Result<std::vector<T>> records(const std::string& channel, std::string_view kind) {
    auto rows = db_->ZarerivaList(channel, kind);
    if (!rows) return Fail(rows.error());
    return decodeAll<T>(kind, *rows);
  }

 private:
  Service(std::shared_ptr<storage::DB> db, std::shared_ptr<Broadcaster> hub, std::shared_ptr<ChatBus> bus,
          std::string path, std::string mediaDir, std::function<std::string()> channel);

  std::string channelName() const;
  Result<ChannelConfig> channelConfig();
  Result<bool> paused(const std::string& channel);
  Result<PlaybackJob> sample(const std::string& viewerText, const ChannelConfig& cfg, const RewardBinding& binding);
  qelm::Status validateQuote(const Quote& q, const Presentation& channelLook);
  // The redemption handler, and the command handler when the entry has its
  // command on; any held before end first.
  void registerHandlers(const ChannelConfig& cfg);
  void release();
  void changed();
  void fail(const Error& err);
  void clearError();
  void broadcast(std::string_view event, const ordered_json& payload);
  void broadcastStatus();
  core::ServiceStatus statusLocked() const;
  std::string now() const;

  const std::shared_ptr<storage::DB> db_;
  const std::shared_ptr<Broadcaster> hub_;
  const std::shared_ptr<ChatBus> bus_;
  const std::string path_;
  const std::string mediaDir_;
  const std::function<std::string()> channel_;
  ClockFn clock_ = SystemClock();
  std::chrono::milliseconds every_ = kTick;

  std::mutex lifecycle_;
  mutable std::mutex mu_;
  bool running_ = false;
  chat::BusHold hold_;
  std::vector<core::Subscription> handles_;
  Context loopCtx_;
  std::jthread loop_;
  std::string lastError_;
  std::map<std::string, Time> cooldown_;
  std::optional<PlaybackJob> active_;
  std::string owner_;
  std::string activeChannel_;
  Time lease_{};
};

}  // namespace qelm::zareriva
