#pragma once
// The chat bus: the one object through which the channel's chat reaches
// every feature. Features register handlers and hold the Subscription they
// get back; a feature that needs chat calls Start when it starts and Stop
// when it stops, and the bus keeps one run of connections going while any
// holder remains.
//
// Threads and locking. Handlers run without any bus lock held, on the
// thread that brought the item: message and command handlers and chat
// event handlers on the IRC reader's thread (or the gateway link's, or the
// caller of Dispatch*), live-change handlers on the stream poll's thread,
// gateway-ready handlers on the gateway link's thread, and redemption
// handlers each on a task of their own (at most 16 at once, the rest start
// in arrival order). A handler may call back into the bus (Send, queries,
// registering, dropping a subscription, even Stop); a handler registered
// or dropped during a dispatch takes effect from the next item. A handler
// on the reader's thread holds up all chat after it: it should return
// within milliseconds and hand anything slow (a network call, a send, a
// draw with media) to its feature's own task group. Dropping a
// subscription stops new calls at once; a call already running on another
// thread may still finish. The bus's one mutex guards every field below
// `mu_`; it is never held while a handler, the hub or the store runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/app_config.h"
#include "core/backoff.h"
#include "core/chat/chatters.h"
#include "core/chat/gateway.h"
#include "core/chat/identity.h"
#include "core/chat/irc_client.h"
#include "core/chat/media.h"
#include "core/chat/types.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/hub.h"
#include "core/subscription.h"
#include "core/json.h"
#include "core/task_group.h"
#include "storage/chat_writer.h"
#include "storage/write_health.h"
#include "twitch/client.h"
#include "twitch/eventsub.h"

namespace qelm::storage {
class DB;
}

namespace qelm::chat {

// Returns a copy of the current main settings; the bus calls it at every
// start, poll, send and fulfilment and keeps no copy between calls.
using ConfigFunc = std::function<config::AppConfig()>;

// Timings and addresses of the bus's connections; tests shorten them.
struct BusOptions {
  IrcOptions Irc;
  std::chrono::milliseconds BackoffStart{2000};
  std::chrono::milliseconds BackoffMax{60000};
  // An attempt that lasted longer than this starts the back-off again.
  std::chrono::milliseconds BackoffResetAfter{60000};
  ClockFn Clock = SystemClock();
  // Twitch addresses (empty: the built-in ones) and the local EventSub timings.
  twitch::ClientEndpoints Twitch;
  std::string EventSubURL;
  std::chrono::milliseconds EventSubBackoffStart{1000};
  // The back-off doubles while it is below this, so the longest wait is 32 s.
  std::chrono::milliseconds EventSubBackoffCap{30000};
  // The stream-state poll: its period, and how long one poll may take.
  std::chrono::milliseconds PollInterval{45000};
  std::chrono::milliseconds PollTimeout{30000};
  // The gateway link: the wait after a failed link starts here and doubles
  // while below GatewayBackoffCap; a link silent for GatewayReadTimeout ends.
  std::chrono::milliseconds GatewayBackoffStart{1000};
  std::chrono::milliseconds GatewayBackoffCap{30000};
  std::chrono::milliseconds GatewayHandshakeTimeout{45000};
  std::chrono::milliseconds GatewayReadTimeout{90000};
  // Every gateway REST call ends within this unless the caller's context
  // ends first.
  std::chrono::milliseconds GatewayRequestTimeout{30000};
  // The whole of one Send.
  std::chrono::milliseconds SendTimeout{8000};
  // "chat:stats" goes out at most once per this: the first after a quiet
  // spell at once, later ones as one carrying the latest state.
  std::chrono::milliseconds StatsInterval{250};
  // Destruction: how long redemptions already queued may still start once
  // their producers have stopped. Running ones are always joined.
  std::chrono::milliseconds RedemptionDrainTimeout{5000};
  // The emote services of the channel's FFZ, BTTV and 7TV emotes.
  EmoteEndpoints Emotes;
  bool LoadEmotes = true;
  // How the reconnect loops ("irc", "gateway", "eventsub") wait out one
  // back-off: false when ctx ended first. Empty: ctx.SleepFor(wait). Tests
  // note the schedule through it instead of timing the attempts.
  std::function<bool(const Context& ctx, std::string_view loop, std::chrono::nanoseconds wait)> BackoffWait;
};

using core::Subscription;

// The reconnect schedules of the IRC connections, the gateway link and the
// local EventSub session, from the options' numbers.
core::BackoffPolicy IrcBackoff(const BusOptions& o);
core::BackoffPolicy GatewayBackoff(const BusOptions& o);
core::BackoffPolicy EventSubBackoff(const BusOptions& o);

// The IRC login of the anonymous reader: "justinfan" and digits.
std::string AnonymousLogin();

class Bus {
 public:
  // hub and db may be absent: then nothing is broadcast or stored.
  Bus(std::shared_ptr<core::Hub> hub, std::shared_ptr<storage::DB> db, ConfigFunc config,
      PersistTokensFunc persist, BusOptions opts = {});
  // Ends any run and joins every thread the bus started.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Registration. Each returns the handler's subscription (ids 1, 2, ...,
  // never reused): dropping or resetting it unregisters the handler.
  Subscription OnMessage(MessageHandler fn);
  Subscription RegisterCommand(std::string_view name, CommandHandler fn);
  Subscription OnLiveChange(LiveHandler fn);
  Subscription OnEvent(EventHandler fn);
  Subscription OnRedemption(RedemptionHandler fn);
  Subscription OnGatewayReady(GatewayReadyHandler fn);
  // What a subscription's release calls; 0 or an unknown id does nothing.
  void Unregister(Handle h);

  // Reference-counted run of the connections.
  Status Start();
  Status Stop();
  void SetOnStopped(std::function<void(std::string lastError)> fn);
  // Called with the store's error when chat messages stop being saved and
  // with "" once one is saved again.
  void SetOnStoreState(std::function<void(std::string error)> fn);
  std::string StoreError() const { return stored_.Error(); }
  // Returns once every chat line dispatched before the call is stored (or
  // its failure reported). Stop and the destructor do it themselves.
  void FlushStore();
  void SkipNetworkStart();
  void SetSayHandler(std::function<void(const std::string& channel, const std::string& text)> fn);

  // Queries.
  bool Running() const;
  std::string LastError() const;
  std::string Channel() const;
  int64_t Viewers() const;
  std::vector<Chatter> Chatters() const;
  void SetChatters(std::vector<Chatter> chatters);
  StreamState Stream() const;
  bool LiveKnown() const;
  bool GatewayOK() const;
  State Snapshot() const;
  Vars TemplateVars(const Incoming* msg = nullptr) const;
  Vars TemplateVarsFromEvent(const OverlayEvent& ev) const;
  int StartRefs() const;
  // Threads of ended runs not joined yet (a run ended from its own thread).
  size_t RetiredThreads() const;
  bool ReaderUp() const;
  std::string CurrentWriterLogin() const;

  // The three dispatch paths every source of chat items ends in: the IRC
  // reader, the gateway link, the stream poll and redemptions.
  void DispatchIncoming(Incoming msg);
  void DispatchOverlayEvent(OverlayEvent ev);
  void DispatchMod(const std::string& kind, const std::string& target, int64_t duration,
                   const std::string& messageID);
  // False when the key was seen among the 256 most recent; else records it.
  bool MarkSeen(std::string_view key);

  MediaCache& Media() { return media_; }

  // Sending (send.cpp).
  Status Send(const Context& ctx, const SendRequest& req);
  Result<twitch::User> ChannelUser(const Context& ctx);

  // Gateway REST (gateway.cpp): one authenticated JSON request under the
  // gateway base address; the answer bytes of a 2xx status, else an
  // apiError. body is sent unless the method is GET.
  Result<std::string> GatewayCall(const Context& ctx, std::string_view method, std::string_view path,
                                  const std::optional<json>& body = std::nullopt);
  // GET "/v1/session"; on a decode error the part decoded comes with it.
  std::pair<chat::GatewaySession, Status> GatewaySession(const Context& ctx);

  // The local EventSub session, reference-counted; its last lasting failure.
  Status StartEventSub();
  void StopEventSub();
  std::string EventSubError() const;

  // Channel-point redemptions, through the gateway or Helix as the streamer.
  Status FulfillRedemption(const Context& ctx, const std::string& rewardID, const std::string& redemptionID);
  Result<twitch::RedemptionPage> GetRedemptions(const Context& ctx, const std::string& rewardID,
                                                const std::string& status, const std::string& after);

  // Moderation: the gateway first, then Helix as the moderating account.
  Status BanUser(const Context& ctx, std::string_view login, int durationSeconds, const std::string& reason);
  Status UnbanUser(const Context& ctx, std::string_view login);
  Status DeleteMessage(const Context& ctx, std::string_view messageID);
  Status UpdateChatSettings(const Context& ctx, const twitch::ChatSettings& settings);
  Status GrantBotModerator(const Context& ctx);

  // Custom rewards, through the gateway only.
  Result<std::vector<twitch::CustomReward>> GetCustomRewards(const Context& ctx);
  Result<twitch::CustomReward> CreateCustomReward(const Context& ctx, const twitch::CreateCustomRewardInput& in);
  Result<twitch::CustomReward> UpdateCustomReward(const Context& ctx, const twitch::UpdateCustomRewardInput& in);
  Status DeleteCustomReward(const Context& ctx, std::string_view rewardID);

 private:
  struct Slot {
    Handle id = 0;
    std::string command;
    MessageHandler onMessage;
    CommandHandler onCommand;
    LiveHandler onLive;
    EventHandler onEvent;
    RedemptionHandler onRedemption;
    GatewayReadyHandler onGatewayReady;
  };
  struct CmdPair {
    std::string name;
    CommandHandler fn;
  };
  // The seen-id set: bounded, oldest forgotten first.
  struct IDSet {
    size_t limit = 256;
    std::deque<std::string> order;
    std::unordered_set<std::string> has;
    bool add(const std::string& key);
  };
  // One run's cancellation and the threads that serve it.
  // A thread of a run, and whether its body has returned (then joining it
  // takes no time).
  struct RunThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct Run {
    Context ctx;
    std::vector<RunThread> threads;
  };
  // Starts fn on a thread of run. Needs mu_.
  void startRunThread(const std::shared_ptr<Run>& run, std::function<void()> fn);
  // Joins the retired threads that have finished; never the calling one.
  void reapRetired();

  Subscription addSlot(Slot s);

  // Accounts (send.cpp). All read the settings at the call.
  std::pair<Identity, Identity> identities() const;
  // The user's token when it has one, else the bot's (possibly empty).
  std::string helixToken() const;
  // The user when it can send through Helix, else the bot.
  Identity moderatorIdentity() const;
  // The cached id of the bus's channel, else a lookup stored for next time.
  Result<std::string> resolveBroadcasterID(const Context& ctx, std::string_view token, const std::string& channel);

  // The gateway link (gateway.cpp).
  Result<std::string> gatewayJSONBytes(const Context& ctx, std::string_view method, std::string_view path,
                                       const std::optional<json>& body);
  Status gatewaySend(const Context& ctx, const SendRequest& req);
  // Stores the flag; on a rise to true runs the gateway-ready handlers on
  // the calling thread after the lock is released.
  void setGatewayOK(bool ok);
  void runGateway(const Context& ctx);
  Status gatewayConnect(const Context& ctx, const std::function<void()>& onConnected);
  void handleGatewayEvent(std::string_view event, const json& data);
  // Media (media_load.cpp): the emote loader of the cache.
  void installEmoteLoader();
  void handlersFor(std::vector<MessageHandler>& msgs, std::vector<CmdPair>& cmds) const;
  std::vector<LiveHandler> liveHandlers() const;
  std::vector<EventHandler> eventHandlers() const;
  // DispatchOverlayEvent with what tells this occurrence apart from an
  // equal-looking one in the de-duplication key (empty: the fields alone).
  void dispatchOverlayEvent(OverlayEvent ev, std::string_view occurrence);
  void rememberChatter(const Incoming& msg);
  // One stored (or refused) chat line, on the chat writer's thread.
  void storedLine(const Status& st);
  State snapshotLocked() const;
  // Broadcasts "chat:stats" now or, within StatsInterval of the last one,
  // once when the interval ends with the state of then.
  void publishStats();
  void sendStats();

  void keepAlive(const std::shared_ptr<Run>& run, const std::shared_ptr<IrcClient>& c, bool isReader);
  void attachReader(const std::shared_ptr<Run>& run, IrcClient& c);
  void onPrivmsg(const IrcMessage& m);
  void onUserNotice(const IrcMessage& m);
  void onClearChat(const IrcMessage& m);
  void onClearMsg(const IrcMessage& m);
  Incoming incomingFrom(const IrcMessage& m, bool fromNotice) const;
  // Joins a finished run's threads; the calling thread's own is kept for later.
  void joinRun(const std::shared_ptr<Run>& run);

  // A Helix client for the client id, at the configured addresses.
  std::shared_ptr<const twitch::Client> newHelix(const std::string& clientID) const;

  // Redemptions and the local EventSub loop (redemptions.cpp).
  std::vector<RedemptionHandler> redemptionHandlers() const;
  void setEventSubError(std::string text);
  void runEventSub(const Context& ctx);
  Status eventSubOnce(const Context& ctx);
  // The channel's id for redemptions: cached, the streamer's own, or looked up.
  Result<std::string> eventSubBroadcasterID(const Context& ctx, const twitch::Client& helix,
                                            std::string_view channel, const Identity& user);
  // Ends the EventSub loop (destruction): the last producer of redemptions
  // that is not a run's thread.
  void endEventSub();

  // Moderation through Helix (moderation.cpp): the moderating account, a
  // client and the channel's id, or why none can act.
  struct ModContext {
    Identity mod;
    std::shared_ptr<const twitch::Client> helix;
    std::string broadcasterID;
  };
  Result<ModContext> localMod(const Context& ctx);
  // Reads the settings: both the gateway address and its token are set.
  bool gatewayConfigured() const;
  // One back-off wait of a reconnect loop, through BusOptions::BackoffWait.
  bool backoffWait(const Context& ctx, std::string_view loop, std::chrono::nanoseconds wait) const;
  // Hands a redemption to a task of its own; the gateway link ends here too.
  void notifyRedemption(const twitch::Redemption& r);
  void dispatchRedemption(const twitch::Redemption& r);
  Status gatewayFulfillRedemption(const Context& ctx, const std::string& rewardID, const std::string& redemptionID);

  // The stream-state poll and token upkeep (poll.cpp).
  void pollLoop(const Context& ctx);
  void pollOnce(const Context& ctx);
  void pollGateway(const Context& ctx);
  void pollGatewayMedia(const Context& ctx);
  void applyPollResult(std::vector<Chatter> chatters, bool live, int64_t viewers, std::string title,
                       std::string game, Time startedAt, std::string uptime);
  void refreshIfNeeded(const Context& ctx, const twitch::Client& helix);
  void maybeRefresh(const Context& ctx, const twitch::Client& helix, const std::string& kind,
                    const std::string& access, const std::string& refresh, const std::string& expiresAt);
  void fillMissingIDs(const Context& ctx, const twitch::Client& helix);

  const std::shared_ptr<core::Hub> hub_;
  const std::shared_ptr<storage::DB> db_;
  const ConfigFunc config_;
  const PersistTokensFunc persist_;
  const BusOptions opts_;

  mutable std::mutex mu_;
  bool running_ = false;
  int startRefs_ = 0;
  bool skipNetwork_ = false;
  std::string lastError_;
  std::string channel_;
  std::shared_ptr<IrcClient> client_;
  std::shared_ptr<Run> cancel_;
  std::shared_ptr<IrcClient> reader_;
  bool readerUp_ = false;
  std::string writerLogin_;
  bool ircAnonymous_ = true;
  std::function<void(const std::string&, const std::string&)> sayFn_;
  Handle nextHandle_ = 0;
  std::vector<Slot> slots_;
  std::string broadcasterID_;
  StreamState stream_;
  // Indexed by id: a message costs the same with ten chatters or a hundred
  // thousand.
  ChatterList chatters_;
  std::chrono::steady_clock::time_point statsSentAt_{};
  bool statsScheduled_ = false;
  bool liveKnown_ = false;
  uint64_t liveFlips_ = 0;
  std::function<void(std::string)> onStopped_;
  std::function<void(std::string)> onStoreState_;
  storage::WriteHealth stored_{"chat messages"};
  int eventSubRefs_ = 0;
  std::function<void()> eventSubCancel_;
  std::string eventSubError_;
  IDSet seenIDs_;
  // Redemption ids, apart from the chat's keys: a busy chat would push them
  // out of the shared set within a minute, and a redemption handled twice
  // is a second pull or request.
  IDSet seenRedemptions_;
  std::shared_ptr<const twitch::Client> helix_;
  // The local EventSub loop's thread; joined by the stop that cancels it.
  std::jthread eventSubThread_;
  bool gatewayOK_ = false;
  // A replacement of the gateway sending step; nothing sets it but tests.
  std::function<Status(const Context&, const SendRequest&)> gatewaySendFn_;
  MediaCache media_;
  // Threads that could not be joined by the thread that ended their run;
  // joined by the next start or stop once they have finished.
  std::vector<RunThread> retired_;
  // Redemption tasks: each on a thread of its own as its handlers see it,
  // at most this many at once, the rest started in arrival order. Its own
  // lock; never taken with mu_ held by the bus.
  static constexpr size_t kRedemptionTasks = 16;
  core::TaskGroup redemptions_{kRedemptionTasks};
  // The delayed "chat:stats"; statsSendMu_ keeps their order on the hub.
  core::TaskGroup statsTask_{1};
  std::mutex statsSendMu_;
  uint64_t statsSeq_ = 0;      // guarded by mu_
  uint64_t statsSentSeq_ = 0;  // guarded by statsSendMu_
  // The handles given out; closed before the bus goes, so a late release
  // does nothing.
  core::SubscriptionScope subs_;
  // Stores the chat lines off the reader's thread, in batches; absent
  // without a database. Last, so it goes first, while what its outcomes
  // touch is still there.
  std::unique_ptr<storage::ChatWriter> chatWriter_;
};

// True when login is the application's own writer account (and that account
// is not the channel itself).
bool SkipOwnEcho(std::string_view login, std::string_view writerLogin, std::string_view channel);

}  // namespace qelm::chat
