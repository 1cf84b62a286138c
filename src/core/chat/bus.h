#pragma once
// The chat bus: the one object through which the channel's chat reaches
// every feature. Features register handlers and get a Handle back; a feature
// that needs chat calls Start when it starts and Stop when it stops, and the
// bus keeps one run of connections going while any holder remains.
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
#include <unordered_set>
#include <vector>

#include "config/app_config.h"
#include "core/chat/irc_client.h"
#include "core/chat/media.h"
#include "core/chat/types.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/hub.h"
#include "core/json.h"
#include "storage/db.h"
#include "twitch/eventsub.h"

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
};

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

  // Registration; each returns the new slot's handle (1, 2, ...).
  Handle OnMessage(MessageHandler fn);
  Handle RegisterCommand(std::string_view name, CommandHandler fn);
  Handle OnLiveChange(LiveHandler fn);
  Handle OnEvent(EventHandler fn);
  Handle OnRedemption(RedemptionHandler fn);
  Handle OnGatewayReady(GatewayReadyHandler fn);
  void Unregister(Handle h);

  // Reference-counted run of the connections.
  Status Start();
  Status Stop();
  void SetOnStopped(std::function<void(std::string lastError)> fn);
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

  // Local EventSub session references (the session itself runs elsewhere).
  Status StartEventSub();
  void StopEventSub();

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
  struct Run {
    Context ctx;
    std::vector<std::jthread> threads;
  };

  Handle addSlot(Slot s);
  void handlersFor(std::vector<MessageHandler>& msgs, std::vector<CmdPair>& cmds) const;
  std::vector<LiveHandler> liveHandlers() const;
  std::vector<EventHandler> eventHandlers() const;
  void rememberChatter(const Incoming& msg);
  State snapshotLocked() const;

  void keepAlive(const std::shared_ptr<Run>& run, const std::shared_ptr<IrcClient>& c, bool isReader);
  void attachReader(const std::shared_ptr<Run>& run, IrcClient& c);
  void onPrivmsg(const IrcMessage& m);
  void onUserNotice(const IrcMessage& m);
  void onClearChat(const IrcMessage& m);
  void onClearMsg(const IrcMessage& m);
  Incoming incomingFrom(const IrcMessage& m, bool fromNotice) const;
  // Joins a finished run's threads; the calling thread's own is kept for later.
  void joinRun(const std::shared_ptr<Run>& run);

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
  std::vector<Chatter> chatters_;
  bool liveKnown_ = false;
  std::function<void(std::string)> onStopped_;
  int eventSubRefs_ = 0;
  std::function<void()> eventSubCancel_;
  std::string eventSubError_;
  IDSet seenIDs_;
  bool gatewayOK_ = false;
  MediaCache media_;
  // Threads that could not be joined by the thread that ended their run.
  std::vector<std::jthread> retired_;
};

// True when login is the application's own writer account (and that account
// is not the channel itself).
bool SkipOwnEcho(std::string_view login, std::string_view writerLogin, std::string_view channel);

}  // namespace qelm::chat
