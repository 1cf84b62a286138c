#pragma once
// The "achievements" plugin's service: built once by the shell, started and
// stopped by the registry any number of times. It hands out and saves its
// settings, grants silently what a settings change made reachable, and
// owns the rules every feed shares: who counts at all, the open stream, and
// how a subject is marked due for evaluation. The two hooks of the end
// credits (SettleStream, CreditsPlayed) need only the database and work
// whether or not the plugin runs.
//
// A subject is the key of one person's counters, marks and grants:
// "#streamer" for the streamer, the viewer's subject of the store
// (TouchAchViewer) for everybody else.
//
// Locking, in this order: saveMu_ (one writer of achievements.json at a
// time) before ignMu_ and mu_; ignMu_ (the ignored-login cache) before mu_;
// evalMu_ serialises evaluations. mu_ guards every field below it and is
// never held while the database, the bus, the donation source, the hub or
// a source of the shell is called; the one exception is the first read of
// the settings file in config(). recounting_ alone keeps the recount, the
// silent grant and the loop's evaluation apart: whoever sets it holds it
// for the whole pass and clears it on every way out.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat/plugin_bus.h"
#include "core/chat/types.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/hub.h"
#include "core/json.h"
#include "core/service.h"
#include "core/subscription.h"
#include "core/task_group.h"
#include "donations/source.h"
#include "services/achievements/config.h"
#include "services/achievements/evaluate.h"
#include "storage/donations_store.h"

namespace qelm::core {
class Hub;
}
namespace qelm::chat {
class Bus;
}
namespace qelm::storage {
class DB;
}

namespace qelm::achievements {

// The hub and the chat bus as the plugin sees them (core/hub.h,
// core/chat/plugin_bus.h): core::SinkOf and chat::PluginBusOf give the
// program's own.
using Broadcaster = core::EventSink;
using ChatBus = chat::PluginBus;

// The open stream as the donation statistics keep it.
class StreamStats {
 public:
  virtual ~StreamStats() = default;
  // The most recent stream and true while it has no end; false when none
  // is open or the read failed.
  virtual std::pair<storage::StreamRow, bool> CurrentStream() = 0;
};

struct RarityRef {
  std::string ID, Name;
  int64_t Order = 0;
  bool operator==(const RarityRef&) const = default;
};

// The donation goal: its collected and target amounts; OK while it runs
// with a target above 0.
struct GoalProgress {
  double Current = 0, Target = 0;
  bool OK = false;
};

// Handles and callbacks from the shell; any of them may be absent except
// DB, without which the plugin cannot start.
struct Sources {
  std::shared_ptr<storage::DB> DB;
  std::shared_ptr<StreamStats> Stats;
  // The gacha rarities in the order of the gacha settings.
  std::function<std::vector<RarityRef>()> Rarities;
  // Collection id to its item ids, in order.
  std::function<std::map<std::string, std::vector<std::string>>()> Collections;
  std::function<std::map<std::string, std::string>()> CollectionNames;
  // Free gacha pulls for a viewer: Twitch user id, collection id, count.
  std::function<qelm::Status(const std::string& userID, const std::string& collection, int64_t count)> GrantSpins;
  std::function<GoalProgress()> Goal;
  // The Twitch channel as the main settings hold it.
  std::function<std::string()> Channel;
  // Further logins that never count.
  std::function<std::vector<std::string>()> Ignored;
};

// The gateway's base address and bearer token.
using GatewayFn = std::function<std::pair<std::string, std::string>()>;

struct Options {
  // Runs at the start of every silent-grant pass, once the pass holds the
  // recount flag (tests hold a pass there).
  std::function<void()> silentPass;
  // Waits out one fast tick of the loop (1.5 s); false when ctx ended
  // first. Empty: ctx.SleepFor. Tests step the loop through it.
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> tickWait;
};

class Service : public core::OverlayPlugin, public std::enable_shared_from_this<Service> {
 public:
  // hub and bus may be absent: nothing is broadcast, no chat is read.
  static std::shared_ptr<Service> New(std::shared_ptr<Broadcaster> hub, std::shared_ptr<ChatBus> bus,
                                      std::string configPath, std::string assetsDir, Sources src, Options opts = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Name() const override { return "achievements"; }
  qelm::Status Start() override;
  qelm::Status Stop() override;
  core::ServiceStatus Status() override;
  core::PluginManifest Manifest() override;
  core::Size OverlaySize(std::string_view pageID) override;

  // The next Start subscribes to it.
  void SetDonations(std::shared_ptr<donations::DonationSource> source);
  // The application keeps the system clock; tests move time.
  void SetClock(ClockFn now);
  void SetGateway(GatewayFn fn);
  void SetSiteHidden(std::function<bool()> fn);

  // The settings, a private copy. The file is read until one read
  // succeeds, then held.
  Result<FileConfig> GetConfig();
  Result<FileConfig> config();
  // Normalises, checks, writes and applies new settings; the stored
  // historyDone stays whatever the caller sends.
  qelm::Status SaveConfig(FileConfig next);

  // The credits' hooks: before the credits of the open stream are built,
  // and once they play.
  void SettleStream();
  void CreditsPlayed();

  // ---- shared by the feeds, the loop, the evaluation and the recount ----
  // Stores the last error (running stays as it is) and broadcasts the status.
  void setError(const std::string& text);
  bool isRunning();
  // Records that the recount from history has run; a failed write is
  // ignored, so the next start counts again.
  void setHistoryDone();
  // One pass that grants, without announcing, what everybody has reached.
  // Waits up to two minutes for a recount that runs; gives up after that.
  void grantReachedSilently(const Context& ctx);
  // Returns once every silent grant asked for so far has ended.
  void waitSilentGrant();
  // The channel's name key; empty without a channel.
  std::string channelKey();
  // True when the person counts for nothing: the broadcaster, a known chat
  // bot, the channel's own account, an ignored login.
  bool skipChatter(std::string_view login, std::string_view displayName, bool broadcaster);
  // Name keys of logins that never count, rebuilt at most every 5 s.
  std::set<std::string> ignored();
  // The open stream's id and whether one is open, read at most every 15 s.
  std::pair<int64_t, bool> currentStream();
  // Marks a subject due for evaluation from now + delay; a due time that
  // is already later stays.
  void markDirty(const std::string& subject, std::chrono::milliseconds delay);
  // The subjects due and from when.
  std::map<std::string, Time> due();

  // ---- the loop's steps ----
  // Evaluates, live, every subject due by now (nothing while a recount or
  // the silent grant holds the flag).
  void flush();
  // Feeds up to 500 gacha pulls newer than the cursor.
  void pollGacha();
  // The 30-second stream tracking.
  void tick();
  void closeStream(int64_t streamID);
  // Chatters and messages of the stream; when final, its top chatters'
  // marks, once per stream.
  void streamRecords(bool final, const storage::StreamRow& stream);
  // Counts a reached donation goal once per target.
  void checkGoal();

  // ---- the feeds (registered while the plugin runs) ----
  void onChat(const chat::Incoming& msg);
  void onEvent(const chat::OverlayEvent& ev);
  void onDonation(const donations::Donation& d);
  // The subject of the first counted message stored for the open stream of
  // that id, or fallback.
  std::string firstChatter(int64_t streamID, const std::string& fallback);
  // Gifts a "subgift" notice of that amount adds: a bundle (2 or more)
  // once by its size within 120 s, then its single notices nothing.
  int64_t countGift(const std::string& subject, int64_t amount);

  // ---- evaluation ----
  EvalContext newEvalContext(std::optional<BulkData> bulk = std::nullopt);
  // Loads the known viewers and the holders per achievement, once.
  void rarityBase(EvalContext& ec);
  // Percent of known viewers who hold it, one decimal.
  double rarityOf(EvalContext& ec, const std::string& achievementID);
  // The subject's metric values ("achievements" aside) and its viewer
  // record (made up for the streamer).
  std::pair<MetricValues, storage::AchViewer> values(EvalContext& ec, const std::string& subject);
  // Grants what the subject reached, announcing live grants; the number
  // newly granted. History grants are stored notified with stream id -1.
  Result<int64_t> evaluate(EvalContext& ec, const std::string& subject, bool history);
  Popup popupFor(EvalContext& ec, const std::string& user, bool streamer, const Achievement& a);
  // Sends one chat line (not a reply when replyTo is empty) within 10 s; a
  // failure becomes the last error without a status broadcast.
  void say(const std::string& text, const std::string& replyTo);

 private:
  Service(std::shared_ptr<Broadcaster> hub, std::shared_ptr<ChatBus> bus, std::string configPath,
          std::string assetsDir, Sources src, Options opts);

  Time now() const;
  void broadcast(std::string_view event, const json& payload);
  void broadcastStatus();
  // Step 12 of a save: one silent grant runs and at most one more waits.
  void requestSilentGrant();
  void runSilentGrants(const Context& ctx);
  void announce(EvalContext& ec, const std::string& subject, const std::vector<Achievement>& granted,
                const storage::AchViewer& viewer);
  bool handleCommand(const chat::Incoming& msg, const FileConfig& cfg);
  void settleFirstChatter(int64_t streamID, const std::string& author);
  int64_t giftsOf(const std::string& subject, const chat::OverlayEvent& ev);
  void startRecount();
  void startLoop();
  void loop(const Context& ctx);
  void removeOrphanAssets(const FileConfig& cfg);
  void markCloudDirty(const std::string& subject);
  void markCloudFull();

  const std::shared_ptr<Broadcaster> hub_;
  const std::shared_ptr<ChatBus> bus_;
  const std::string configPath_;
  const std::string assetsDir_;
  const Sources src_;
  const Options opts_;
  ClockFn now_ = SystemClock();  // set before use (SetClock)

  std::mutex saveMu_;
  std::mutex evalMu_;

  std::mutex ignMu_;
  std::set<std::string> ignSet_;
  Time ignAt_{};  // zero: stale

  // The open stream as last read.
  struct StreamCache {
    int64_t id = 0;
    bool open = false;
    Time checked{};  // zero: never read, or stale
    int64_t tracked = 0;
  };

  std::mutex mu_;
  std::condition_variable_any recountDone_;  // recounting_ cleared
  FileConfig cfg_;
  bool loaded_ = false;
  bool running_ = false;
  bool heldBus_ = false;
  core::Subscription chatSub_, eventSub_;
  std::shared_ptr<donations::DonationSource> donSrc_;
  core::Subscription donSub_;
  std::string lastError_;
  std::map<std::string, Time> dirty_;
  int64_t lastGacha_ = 0;
  StreamCache stream_;
  // Streams whose first chatter is settled, and the gift bundles still
  // being announced one gift at a time; kept across stops.
  std::set<int64_t> firstDone_;
  struct GiftWindow {
    int64_t total = 0, left = 0;
    Time until{};
  };
  std::map<std::string, GiftWindow> gifts_;
  bool recounting_ = false;
  // A silent grant's task exists (running, or waiting for a recount), and
  // a save since its pass began wants one more pass.
  bool silentActive_ = false;
  bool silentAgain_ = false;
  GatewayFn gateway_;
  std::function<bool()> siteHidden_;

  // Background work of one run (the loop, the recount) and the silent
  // grant, cancelled and joined by Stop. Declared last: they end before
  // anything they use.
  core::TaskGroup tasks_;
  core::TaskGroup silent_;
};

}  // namespace qelm::achievements
