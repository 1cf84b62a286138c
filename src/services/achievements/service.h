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

#include "core/chat/gifts.h"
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
#include "services/achievements/page.h"
#include "server/http.h"
#include "services/common/cached.h"
#include "services/common/run_state.h"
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

// What a recount from history did.
struct RecountResult {
  int64_t Granted = 0;   // achievements newly granted, viewers and streamer
  int64_t Viewers = 0;   // viewers known afterwards, each evaluated
  int64_t Messages = 0;  // chat messages that counted
  int64_t Events = 0;    // stored chat events read
  int64_t Spins = 0;     // stored gacha pulls read
  int64_t Streams = 0;   // stored streams read
  bool operator==(const RecountResult&) const = default;
};
void to_json(json& j, const RecountResult& r);
void to_json(ordered_json& j, const RecountResult& r);

// The gateway's base address and bearer token.
using GatewayFn = std::function<std::pair<std::string, std::string>()>;

// What the publishing reports: the end of the last successful pass, RFC
// 3339 in UTC with whole seconds; empty until one succeeds.
struct CloudStatus {
  std::string LastSyncAt;
  bool operator==(const CloudStatus&) const = default;
};
void to_json(ordered_json& j, const CloudStatus& s);

struct Options {
  // Runs at the start of every silent-grant pass, once the pass holds the
  // recount flag (tests hold a pass there).
  std::function<void()> silentPass;
  // Waits out one fast tick of the loop (1.5 s); false when ctx ended
  // first. Empty: ctx.SleepFor. Tests step the loop through it.
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> tickWait;
  // The publishing: the time limit of one gateway request, and the time
  // between two passes of its loop.
  std::chrono::milliseconds gatewayLimit{20000};
  std::chrono::milliseconds cloudEvery{60000};
  // Takes the encoded body in place of the gateway (a benchmark measures
  // building the bodies alone). Empty: the request goes to the gateway.
  std::function<qelm::Status(std::string_view method, std::string_view path, const std::string& body)> gatewaySend;
  // Runs at the start of every recount, once it holds the recount flag,
  // with the recount's context (tests hold a recount there).
  std::function<void(const Context& ctx)> recountPass;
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

  // Rebuilds every viewer's and the streamer's counters and marks from the
  // stored history and grants, silently, what they reach. Runs on the
  // caller's thread; refused while another recount or a silent grant runs.
  Result<RecountResult> Recount();

  // The credits' hooks: before the credits of the open stream are built,
  // and once they play.
  void SettleStream();
  void CreditsPlayed();

  // ---- publishing to the gateway's site (publish.cpp) ----
  // The loop from start-up to shut-down: one pass at once, then one per
  // minute; a second start replaces the running loop.
  void StartCloudSync();
  void StopCloudSync();
  // One pass on a thread of its own; returns at once.
  void RequestCloudSync();
  // One full pass on the caller's thread, and the status after it.
  std::pair<achievements::CloudStatus, qelm::Status> SyncCloudNow();
  achievements::CloudStatus CloudStatus();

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

  // ---- the popup page, its icons, the test popup and the panel ----
  // The routes under /overlay/achievements (GET and HEAD only).
  server::Handler Handler();
  // Copies a picture the streamer chose into the asset folder under a new
  // name; the settings are not changed.
  Result<Icon> ImportIcon(const std::string& path);
  // Shows a popup of that achievement (else the first) without granting.
  qelm::Status TestPopup(const std::string& achievementID);
  Result<achievements::Overview> Overview();
  Result<achievements::Profile> Profile(const std::string& subject);
  Result<std::vector<storage::AchViewerSearch>> SearchViewers(const std::string& text);
  // Live grants of viewers in [from, to), in order of granting.
  std::vector<StreamLine> GrantedBetween(Time from, Time to);
  std::vector<Collection> Collections();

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
  // The recount; ctx ending stops it between batches with an error.
  Result<RecountResult> recount(const Context& ctx);
  // Clears the recount flag and wakes whoever waits for it.
  void endRecounting();
  void startLoop();
  void loop(const Context& ctx);
  void removeOrphanAssets(const FileConfig& cfg);
  void markCloudDirty(const std::string& subject);
  void markCloudFull();
  // One publishing pass: the catalogue, the changed icons, the viewers.
  qelm::Status syncCloud(const Context& ctx);
  ordered_json cloudCatalog(EvalContext& ec, bool hidden);
  ordered_json progressOf(EvalContext& ec, const std::string& subject, std::string_view kind, MetricValues values);
  qelm::Status syncIcons(const Context& ctx, const FileConfig& cfg);
  qelm::Status syncViewers(const Context& ctx);
  Result<BulkData> cloudBulk();
  Result<std::string> cloudJSON(const Context& ctx, std::string_view method, std::string_view path,
                                const ordered_json* body);
  std::pair<std::string, std::string> gatewayCreds();
  bool cloudSiteHidden();
  void markCloudSynced();
  void cloudLoop(const Context& ctx);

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
  plugin::Cached<FileConfig> cfg_;
  plugin::RunState run_;
  chat::BusHold busHold_;
  std::shared_ptr<donations::DonationSource> donSrc_;
  core::Subscription donSub_;
  std::map<std::string, Time> dirty_;
  int64_t lastGacha_ = 0;
  StreamCache stream_;
  // Streams whose first chatter is settled, and the gift bundles still
  // being announced one gift at a time; kept across stops.
  std::set<int64_t> firstDone_;
  chat::GiftBundles gifts_;
  // The chat command's askers and when each was last answered; kept for
  // the life of the process.
  std::map<std::string, Time> cooldown_;
  bool recounting_ = false;
  // A silent grant's task exists (running, or waiting for a recount), and
  // a save since its pass began wants one more pass.
  bool silentActive_ = false;
  bool silentAgain_ = false;
  GatewayFn gateway_;
  std::function<bool()> siteHidden_;
  // The publishing's state. cloudBusy_ is the one-pass-at-a-time lock
  // (taken before mu_ in the lock order, held for a whole pass): a flag
  // under mu_ so that a loop pass stops waiting for it once shut-down
  // cancels the loop.
  bool cloudBusy_ = false;
  std::condition_variable_any cloudFree_;
  std::set<std::string> cloudDirty_;
  bool cloudFull_ = false;
  Time cloudFullAt_{};
  std::map<std::string, std::string> cloudIcons_;  // icon file name to its SHA-256 last sent
  std::string cloudLastSync_;

  // Background work of one run (the loop, the recount) and the silent
  // grant, cancelled and joined by Stop. Declared last: they end before
  // anything they use.
  core::TaskGroup tasks_;
  core::TaskGroup silent_;
  // The publishing loop (stopped only by StopCloudSync) and the passes
  // RequestCloudSync asks for (never cancelled before the service ends).
  std::mutex cloudLoopMu_;  // one StartCloudSync or StopCloudSync at a time
  core::TaskGroup cloudLoop_;
  core::TaskGroup cloudRequests_;
};

}  // namespace qelm::achievements
