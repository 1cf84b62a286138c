#pragma once
// The "gacha" plugin: the card game. It reads gacha.json for every
// operation that needs its settings, draws cards by rarity weight, records
// every pull with the viewer's new copy and broadcasts it to the overlay
// pages ("gacha:result").
//
// Locking: mu_ (readers-writer) guards every field below it; it is never
// held while the bus, the hub, the store or the file system is called.
// saveMu_ lets one save write gacha.json at a time, so the file always
// holds one whole save.
#include <chrono>
#include <condition_variable>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/chat/bus.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/hub.h"
#include "core/service.h"
#include "core/subscription.h"
#include "core/task_group.h"
#include "donations/source.h"
#include "storage/redemption_store.h"
#include "twitch/eventsub.h"
#include "services/gacha/collections.h"
#include "services/gacha/config.h"
#include "services/gacha/history.h"
#include "services/gacha/media.h"
#include "services/gacha/publish.h"
#include "services/gacha/styles.h"

namespace qelm::storage {
class DB;
}  // namespace qelm::storage

namespace qelm::gacha {

struct CatalogItem {
  std::string ID, Name, Rarity;
  std::map<std::string, std::string> Assets;
  bool Owned = false;
  bool operator==(const CatalogItem&) const = default;
};

// One pull as the overlay page plays it.
struct SpinResult {
  std::string AnimationID, User, UserID, Collection, CollectionName, Style, Reveal, Enter, Exit;
  std::map<std::string, std::string> Fields;
  OverlaySettings Overlay;
  Item Item_;
  std::string RarityName, RarityColor;
  int64_t RarityOrder = 0;
  bool IsNew = false, CollectionComplete = false;
  std::string CompleteText;
  std::vector<CatalogItem> Catalog;
  std::string CreatedAt;
  int64_t SpinIndex = 0, SpinTotal = 0;
  int Width = 0, Height = 0;
};

void to_json(ordered_json& j, const CatalogItem& c);
void to_json(ordered_json& j, const SpinResult& r);

// Sends one chat message; the bus's Send in the program.
using SendFn = std::function<qelm::Status(const Context&, const chat::SendRequest&)>;

struct Options {
  // Empty: the bus's Send.
  SendFn send;
  // Seeds the draw's engine; empty: the operating system's random source.
  std::function<uint64_t()> seed;
  // Runs after the new gacha.json is written and synced, before it replaces
  // the old one (crash tests hold the process there).
  std::function<void()> beforeReplace;
  // The wall clock of retry times and the redemption boundary.
  ClockFn clock;
  // The worker's pass period, the reconciliation's and the limit of each
  // Twitch call.
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds reconcileEvery{30000};
  std::chrono::milliseconds twitchTimeout{10000};
  // Called at named points of the queue ("recorded" after a pull of a job
  // is stored, "presentation" before its payload is saved, "acknowledged",
  // "fulfil", "finish"), with the pull number where there is one; crash
  // tests end the process there.
  std::function<void(std::string_view point, const storage::RedemptionJob* job, int64_t index)> checkpoint;
  // Publishing: the limit of one gateway call, the loop's period and the
  // delay of the sync after a save.
  std::chrono::milliseconds gatewayLimit{20000};
  std::chrono::milliseconds cloudEvery{15000};
  std::chrono::milliseconds cloudDebounce{1000};
  // Fail card picture writes and package imports at named points (tests).
  MediaFault mediaFault;
  std::function<qelm::Status(std::string_view point)> packageFault;
};

// The stored payload of a job: the redemption as received and the
// collection as it was when the job was stored.
struct RedemptionPayload {
  twitch::Redemption Reward;
  gacha::Collection Collection;
};
std::string EncodeRedemptionPayload(const RedemptionPayload& p);
Result<RedemptionPayload> DecodeRedemptionPayload(std::string_view text);
// Whether a failure blocks the job, and the wait before the next attempt.
std::pair<bool, std::chrono::milliseconds> redemptionRetry(const Error& failure, int64_t attempts);
// Pulls a donation buys under a rule.
int64_t donationPulls(double amountMain, const DonationRule& rule);

// A wake-up that holds at most one pending signal; sending never waits.
struct Wake {
  std::mutex mu;
  std::condition_variable_any cv;
  bool pending = false;
  void Send();
  // Waits up to d for a signal (or ctx's end) and takes it.
  bool Wait(const Context& ctx, std::chrono::milliseconds d);
};

// The gateway's base address and bearer token.
using GatewayFn = std::function<std::pair<std::string, std::string>()>;

class Service : public core::OverlayPlugin, public std::enable_shared_from_this<Service> {
 public:
  // db, hub and bus may be absent (tests): nothing is stored, broadcast or
  // started then.
  static std::shared_ptr<Service> New(std::shared_ptr<storage::DB> db, std::shared_ptr<core::Hub> hub,
                                      std::shared_ptr<chat::Bus> bus, std::string configPath, std::string mediaDir,
                                      std::string overlayDir, Options opts = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void SetGateway(GatewayFn fn);
  void SetSiteHidden(std::function<bool()> fn);
  void SetChannel(std::function<std::string()> fn);

  std::string Name() const override { return "gacha"; }
  qelm::Status Start() override;
  qelm::Status Stop() override;
  core::ServiceStatus Status() override;
  core::PluginManifest Manifest() override;
  core::Size OverlaySize(std::string_view pageID) override;

  // A fresh read of gacha.json, migrated; it becomes the current settings.
  Result<FileConfig> loadConfig();
  qelm::Status SaveConfig(const FileConfig& next);

  // The panel's pull: count (held to 1..50) pulls for a viewer in chat. The
  // last result, and the first failure when one ended the pulls.
  std::pair<std::optional<SpinResult>, qelm::Status> Spin(std::string_view collection, std::string_view userID,
                                                          int64_t count);
  // One pull; a job's already recorded pull gives no result and no error.
  Result<std::optional<SpinResult>> spinRedemption(std::string_view collection, std::string_view userID,
                                                   std::string_view userName, int64_t spinIndex, int64_t spinTotal,
                                                   const storage::RedemptionJob* job, const Collection* snapshot);
  Result<Item> pickItem(const Collection& c);

  // Built-in styles, then packages.
  std::vector<StyleSpec> ListStyles() const;
  // Deletes a package folder and moves the collections that used it to
  // "cards"; a failed save of those collections is returned, after the
  // pages were told to reload.
  qelm::Status RemoveOverlay(const std::string& id);
  // Installs the package of a .zip file or a folder (replacing one of the
  // same id only once the new copy is complete) and reloads the pages;
  // the new package's style entry.
  Result<StyleSpec> ImportOverlay(const std::string& source);
  // The style of that id, or an empty one.
  StyleSpec styleByID(std::string_view id) const;
  // What "/overlay/gacha/config" answers.
  ordered_json OverlayPublic();
  // A rarity's name and order for the end credits.
  std::pair<std::string, int64_t> RarityInfo(std::string_view id);

  // Stores the last error and broadcasts the status.
  void setError(const std::string& text);

  // The redemption queue. The bus's redemption handler (and the
  // reconciliation) call enqueueRedemption; the donation intake's
  // subscriber calls enqueueDonation.
  void SetDonations(std::shared_ptr<donations::DonationSource> source);
  void enqueueRedemption(const twitch::Redemption& r);
  qelm::Status persistRedemption(const twitch::Redemption& r);
  void enqueueDonation(const donations::Donation& d);
  qelm::Status persistDonation(const donations::Donation& d);
  // The viewer a donation's pulls are credited to: user id, name.
  std::pair<std::string, std::string> resolveDonor(std::string_view user);
  // The overlay page's "gacha:pending" and "gacha:played".
  Result<std::vector<json>> PendingAnimations(const std::string& style);
  Result<bool> AnimationPlayed(const std::string& animationID);
  // One processing pass and one reconciliation pass (the worker's).
  void processRedemptions(const Context& ctx);
  void reconcileRedemptions(const Context& ctx);
  // ---- viewer collections, dust and crafting (collections.cpp) ----
  Result<std::vector<Collector>> ListCollectors();
  Result<UserCollection> GetUserCollection(std::string_view userID, std::string_view collectionID);
  Result<UserCollection> mutateCollection(std::string_view userID, std::string_view collectionID,
                                          std::string_view itemID, bool dust);
  Result<UserCollection> localUserCollection(const std::string& userID, const std::string& collectionID);
  void maybeAnnounceCollectionComplete(const std::string& userID, const std::string& itemID,
                                       const std::set<std::string>& ownedBefore, const UserCollection& view,
                                       const FileConfig& cfg, const Collection& col);

  // ---- chat commands (commands.cpp) ----
  void installCommands();
  void clearCommands();
  bool commandCooldownOK(const std::string& kind, int64_t cooldownSec);
  Result<std::string> gachaCommandReply(const std::string& kind, std::string_view args, const chat::Incoming& msg);
  std::string formatInfoReply(const FileConfig& cfg);
  Result<std::string> formatStatsReply(const chat::Incoming& msg, const FileConfig& cfg);
  Result<std::string> formatDustReply(const chat::Incoming& msg, const FileConfig& cfg);
  Result<std::string> mutateFromChat(std::string_view args, bool dust, const chat::Incoming& msg,
                                     const FileConfig& cfg);
  std::string viewerCatalogURL() const;
  void replyChat(const chat::Incoming& msg, const std::string& text);
  void announceCollectionComplete(std::string_view user, std::string_view collection, const FileConfig& cfg);
  // The reply to a failed command: the texts meant for viewers as they are,
  // anything else (files, database, gateway) as a short notice, with the
  // whole error in the log and the last error.
  std::string chatFailureReply(const Error& err);

  // ---- publishing to the gateway (publish.cpp) ----
  // The loop from start-up to shut-down: a sync at once, then one per
  // period; a forced one after each save; an unforced one on request.
  void StartCloudSync();
  void StopCloudSync();
  void RequestCloudSync();
  void requestCloudSync();
  qelm::Status syncCloud(const Context& ctx, bool force);
  qelm::Status flushAwards(const Context& ctx);
  CloudStatus cloudStatus();
  bool gatewayConfigured() const;
  std::pair<std::string, std::string> gatewayCreds() const;
  // One gateway call within the call limit; the answer of a 2xx status.
  Result<std::string> cloudJSON(const Context& ctx, std::string_view method, std::string_view path,
                                const std::optional<ordered_json>& body = std::nullopt);
  Result<UserCollection> cloudGetCollection(const std::string& userID, const std::string& collectionID);
  Result<UserCollection> cloudMutate(std::string_view path, const std::string& userID,
                                     const std::string& collectionID, const std::string& itemID);
  std::optional<UserCollection> withLocalCatalog(std::optional<UserCollection> view);
  void cacheUserCollection(const UserCollection& view);

  // ---- card pictures (media_service.cpp) ----
  // The stored path ("gacha/<item>/<file>") of the picture imported for the
  // slot; the slot's older files are gone.
  Result<std::string> ImportAsset(std::string_view itemID, std::string_view slot, std::string_view source);
  Result<std::string> SaveProcessedAsset(std::string_view itemID, std::string_view slot, std::string_view dataURL);
  qelm::Status ClearAsset(std::string_view itemID, std::string_view slot);
  // Turns the card pictures of built-in styles into PNGs of their slot's
  // size and saves the settings; the counts, with the save's error.
  std::pair<AssetMigrationResult, qelm::Status> MigrateLegacyAssets();
  const std::string& MediaDir() const { return mediaDir_; }

  // ---- history and statistics (history.cpp) ----
  Result<std::vector<HistoryEntry>> GetHistory(std::string_view userID);
  Result<std::vector<HistoryEntry>> GetAllHistory();
  Result<Stats> GetStats(std::string_view userID);
  Result<std::vector<Stats>> GetUserStats();
  // The file's settings, or the last ones read when the file cannot be.
  FileConfig configOrCurrent();

  // ---- the streamer's card (streamer_card.cpp) ----
  // Puts the channel's avatar into the seed face of "stream_streamer" and
  // points the card at the new picture; nothing to do once no card shows
  // the seed face. Each start runs it in the background.
  qelm::Status personalizeStreamerCard(const Context& ctx);

 private:
  Service(std::shared_ptr<storage::DB> db, std::shared_ptr<core::Hub> hub, std::shared_ptr<chat::Bus> bus,
          std::string configPath, std::string mediaDir, std::string overlayDir, Options opts);

  void broadcastStatus();
  void broadcast(std::string_view event, const ordered_json& payload);
  qelm::Status writeConfig(const FileConfig& c);
  void applyCollectionComplete(SpinResult& r, std::string_view user, const FileConfig& cfg, const Collection& col);
  void announceChat(const std::string& text);
  uint64_t uniform(uint64_t n);
  qelm::Status processRedemption(const Context& ctx, const storage::RedemptionJob& job);
  Result<bool> preparePresentations(const storage::RedemptionJob& job, const RedemptionPayload& payload);
  void startRedemptionWorker();
  void stopRedemptionWorker();
  void runWorker(Context ctx, std::shared_ptr<Wake> jobs, std::shared_ptr<Wake> reconcile);
  void runReconciliation(Context ctx, std::shared_ptr<Wake> wake);
  void wakeWorker();
  void wakeReconciliation();
  void subscribeDonations();
  void unsubscribeDonations();
  void redemptionError(std::string_view id, std::string_view stage, const Error& failure);
  void checkpoint(std::string_view point, const storage::RedemptionJob* job, int64_t index);
  Time now() const;
  // The channel login: the shell's, else the bus's; normalised.
  std::string rewardChannel() const;

  const std::shared_ptr<storage::DB> db_;
  const std::shared_ptr<core::Hub> hub_;
  const std::shared_ptr<chat::Bus> bus_;
  const std::string configPath_;
  const std::string mediaDir_;
  const std::string overlayDir_;
  const Options opts_;

  std::mutex saveMu_;
  // One processing pass and one reconciliation pass at a time; the
  // reconciliation's back-off per reward lives under reconcileOp_.
  std::mutex redemptionOp_;
  std::mutex reconcileOp_;
  struct ReconcileRetry {
    bool blocked = false;
    Time after{};
    int64_t attempts = 0;
  };
  std::map<std::string, ReconcileRetry> reconcileRetries_;
  // The draw's engine, its own lock (pulls run on many threads).
  std::mutex rngMu_;
  std::mt19937_64 rng_;

  mutable std::shared_mutex mu_;
  bool running_ = false;
  std::string lastError_;
  FileConfig cfg_;
  GatewayFn gatewayURL_;
  std::function<bool()> siteHidden_;
  std::function<std::string()> channelLogin_;
  bool heldBus_ = false;
  std::string redemptionChannel_;
  Time redemptionSince_{};
  // The worker and its wake-ups, present while it runs.
  std::shared_ptr<Wake> redemptionJobs_, reconcileWake_;
  std::optional<Context> redemptionCancel_;
  std::jthread worker_;
  core::Subscription redemptionSub_, readySub_;
  std::shared_ptr<donations::DonationSource> donations_;
  core::Subscription donationSub_;

  // Publishing. cloudOp_ lets one sync run at a time, awardsMu_ one
  // awards report; the rest is guarded by cloudMu_.
  std::unique_ptr<CloudState> cloud_ = std::make_unique<CloudState>();
  qelm::Status syncCatalog(const Context& ctx, bool force, bool& skipped);
  qelm::Status syncAssets(const Context& ctx, const FileConfig& cfg, bool force);
  void cloudLoop(std::stop_token stop, Context ctx);
  void flushAwardsLater();

  // Chat commands: the registered handlers, and the time of the last
  // answered use per command kind (kept across stops and reinstalls).
  std::vector<core::Subscription> commandHandles_;
  std::map<std::string, std::chrono::steady_clock::time_point> commandCooldowns_;

  // The streamer-card task of the current start: cancelled and joined at
  // stop and at destruction, so it never downloads or saves after the
  // service stopped. Declared last: it goes before anything it uses.
  void startStreamerCard();
  void stopStreamerCard();
  core::TaskGroup cardTask_;
};

// SpinResult's helpers, shared with the queue.
SpinResult enrichSpinResult(std::string_view user, std::string_view userID, std::string_view createdAt,
                            int64_t spinIndex, int64_t spinTotal, const FileConfig& cfg, const Collection& col,
                            const Item& item);
Item collectionItem(const Collection& c, const Item& item);
std::vector<Item> collectionItems(const Collection& c);
std::vector<CatalogItem> buildCatalog(const std::vector<Item>& items, const std::set<std::string>& owned);
std::vector<std::string> catalogItemIDs(const std::vector<Item>& items);
bool catalogComplete(const std::set<std::string>& owned, const std::vector<Item>& items);
bool collectionJustCompleted(const std::set<std::string>& owned, std::string_view itemID,
                             const std::vector<Item>& items);
std::string collectionDisplayName(const Collection& c);
// At most 490 code points; a longer text is cut and ends in "…".
std::string clipChat(std::string_view text);
// Template with "{user}" and "{collection}", replaced in one pass.
std::string renderCompleteTemplate(std::string_view tmpl, std::string_view user, std::string_view collection,
                                   std::string_view fallback = kDefaultCompleteChat);
// Name, colour and order of a rarity.
std::tuple<std::string, std::string, int64_t> rarityDisplay(const std::vector<Rarity>& rarities,
                                                             std::string_view id);
// The draw over a normalised collection with a given uniform source.
Result<Item> pickItemWith(const Collection& c, const std::function<uint64_t(uint64_t)>& uniform);

}  // namespace qelm::gacha
