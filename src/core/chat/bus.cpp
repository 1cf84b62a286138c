/*
 * Runs the chat bus: Start and Stop keep a reference count over one run of IRC connections, the
 * gateway link, the stream poll and keep-alive threads, all tied to one cancellable Run. Threads
 * are started only under mu_ and are joined outside it. A thread that ends its own run cannot join
 * itself, so it is parked in retired_ and joined by a later Start, Stop or the destructor.
 * Handlers live in slots_ under mu_; each dispatch path copies the handlers it needs under the
 * lock and calls them after releasing it. Queries take mu_ briefly and return copies.
 */
#include "core/chat/bus.h"

#include <random>

#include "applog/log.h"
#include "core/chat/rules.h"
#include "core/chat/text.h"
#include "twitch/client.h"

namespace qelm::chat {

// The generator is thread_local, so concurrent callers share no state and need no lock; the suffix
// always has five digits (10000 to 99999).
std::string AnonymousLogin() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return "justinfan" + std::to_string(std::uniform_int_distribution<int>(10000, 99999)(rng));
}

// Of the three schedules, only this one sets ResetAfter, so an IRC attempt that lasted long enough
// starts the wait over from BackoffStart.
core::BackoffPolicy IrcBackoff(const BusOptions& o) {
  return {.Start = o.BackoffStart,
          .Limit = o.BackoffMax,
          .Grow = core::BackoffPolicy::Growth::kDoubleToLimit,
          .ResetAfter = o.BackoffResetAfter};
}

// The gateway and EventSub waits double while below their cap: 1 s to 32 s.
core::BackoffPolicy GatewayBackoff(const BusOptions& o) {
  return {.Start = o.GatewayBackoffStart,
          .Limit = o.GatewayBackoffCap,
          .Grow = core::BackoffPolicy::Growth::kDoubleWhileBelow};
}

core::BackoffPolicy EventSubBackoff(const BusOptions& o) {
  return {.Start = o.EventSubBackoffStart,
          .Limit = o.EventSubBackoffCap,
          .Grow = core::BackoffPolicy::Growth::kDoubleWhileBelow};
}

// Both logins are trimmed and lowercased before comparing. Example: login " QelmBot" with writer
// "qelmbot" is an echo, unless the channel is qelmbot too, since the streamer's own lines must
// still count. An empty login or writer is never skipped.
bool SkipOwnEcho(std::string_view login, std::string_view writerLogin, std::string_view channel) {
  std::string l = TrimLower(login);
  std::string w = TrimLower(writerLogin);
  std::string c = ChannelLogin(channel);
  return !l.empty() && !w.empty() && l == w && w != c;
}

// An empty key counts as new but is not recorded. A duplicate returns false. Past the limit, the
// oldest key is forgotten: with limit 256, the 257th add evicts the first, which is then accepted
// again.
bool Bus::IDSet::add(const std::string& rawKey) {
  std::string key = Trim(rawKey);
  if (key.empty()) return true;
  if (has.contains(key)) return false;
  has.insert(key);
  order.push_back(std::move(key));
  if (order.size() > limit) {
    has.erase(order.front());
    order.pop_front();
  }
  return true;
}

Bus::Bus(std::shared_ptr<core::Hub> hub, std::shared_ptr<storage::DB> db, ConfigFunc config,
         PersistTokensFunc persist, BusOptions opts)
    : hub_(std::move(hub)),
      db_(std::move(db)),
      config_(std::move(config)),
      persist_(std::move(persist)),
      opts_(std::move(opts)),
      media_(opts_.Clock) {
  // Redemption ids keep their own set, seenRedemptions_, so chat keys never evict them.
  seenIDs_.limit = 256;
  // The writer reports each stored or refused line through storedLine on its own thread; without a
  // database there is none.
  if (db_) chatWriter_ = std::make_unique<storage::ChatWriter>(db_, [this](const Status& st) { storedLine(st); });
  installEmoteLoader();
}

// Order matters: cancel and disconnect first so no producer adds work, then join, drain
// redemptions, stop stats, and flush the store. Only then are the retired threads dealt with and
// the handles closed.
Bus::~Bus() {
  std::shared_ptr<Run> run;
  std::shared_ptr<IrcClient> reader, writer;
  std::vector<RunThread> retired;
  // Producers first: the run's threads (the gateway link pushes
  // redemptions) and the EventSub loop. Waiting for redemption tasks while
  // they still arrive never ends.
  {
    std::lock_guard lock(mu_);
    run = std::move(cancel_);
    reader = std::move(reader_);
    writer = std::move(client_);
    running_ = false;
    startRefs_ = 0;
  }
  // Disconnecting both clients unblocks their reads, so the run's threads can see the cancel and
  // return before joinRun waits on them.
  if (run) run->ctx.Cancel();
  if (reader) (void)reader->Disconnect();
  if (writer) (void)writer->Disconnect();
  if (run) joinRun(run);
  endEventSub();
  // Then the redemptions already handed over: queued ones may still start
  // for a bounded time; every running one is joined, since it runs on this
  // bus.
  if (size_t dropped = redemptions_.Drain(opts_.RedemptionDrainTimeout); dropped > 0)
    applog::Warn("redemptions not handled: chat stopped", {{"count", std::to_string(dropped)}});
  statsTask_.Stop();
  // Every line read before the end is stored before the bus goes.
  chatWriter_.reset();
  {
    std::lock_guard lock(mu_);
    retired.swap(retired_);
  }
  // Every other retired jthread is joined when retired.clear() destroys it.
  for (auto& t : retired) {
    // A handler on a run's own thread destroyed the bus: that thread cannot
    // join itself and ends once the handler returns.
    if (t.thread.joinable() && t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
  }
  retired.clear();
  // Closed last, so a Subscription released afterwards does not call Unregister on a dead bus.
  subs_.Close();
}

bool Bus::backoffWait(const Context& ctx, std::string_view loop, std::chrono::nanoseconds wait) const {
  // A test hook replaces the wait; it returns false when ctx ended first, just as SleepFor does.
  return opts_.BackoffWait ? opts_.BackoffWait(ctx, loop, wait) : ctx.SleepFor(wait);
}

void Bus::startRunThread(const std::shared_ptr<Run>& run, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // done is set only after fn returns; reapRetired relies on it to join without blocking.
  run->threads.push_back({core::StartThread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
}

void Bus::joinRun(const std::shared_ptr<Run>& run) {
  std::vector<RunThread> threads;
  {
    std::lock_guard lock(mu_);
    // The list is swapped out under the lock and joined outside it; a joining thread holding mu_
    // would deadlock with one that needs mu_ to finish.
    threads.swap(run->threads);
  }
  for (auto& t : threads) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == std::this_thread::get_id()) {
      // A handler on this run's own thread ended it; that thread finishes
      // by itself once the handler returns and is joined later.
      std::lock_guard lock(mu_);
      retired_.push_back(std::move(t));
    } else {
      t.thread.join();
    }
  }
  reapRetired();
}

// The finished threads are moved into a local vector; its jthreads are joined when it is destroyed
// at return. The calling thread is never included, because a thread cannot join itself.
void Bus::reapRetired() {
  std::vector<RunThread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
        finished.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their bodies have returned: each join is over at once.
}

size_t Bus::RetiredThreads() const {
  std::lock_guard lock(mu_);
  return retired_.size();
}

Subscription Bus::addSlot(Slot s) {
  Handle id;
  {
    std::lock_guard lock(mu_);
    // Ids start at 1 and only grow, so 0 stays free as the no-op handle.
    id = s.id = ++nextHandle_;
    slots_.push_back(std::move(s));
  }
  return subs_.Make(id, [this](Handle h) { Unregister(h); });
}

Subscription Bus::OnMessage(MessageHandler fn) {
  Slot s;
  s.onMessage = std::move(fn);
  return addSlot(std::move(s));
}

Subscription Bus::RegisterCommand(std::string_view name, CommandHandler fn) {
  Slot s;
  s.command = NormalizeCommandName(name);
  s.onCommand = std::move(fn);
  return addSlot(std::move(s));
}

Subscription Bus::OnLiveChange(LiveHandler fn) {
  Slot s;
  s.onLive = std::move(fn);
  return addSlot(std::move(s));
}

Subscription Bus::OnEvent(EventHandler fn) {
  Slot s;
  s.onEvent = std::move(fn);
  return addSlot(std::move(s));
}

Subscription Bus::OnRedemption(RedemptionHandler fn) {
  Slot s;
  s.onRedemption = std::move(fn);
  return addSlot(std::move(s));
}

Subscription Bus::OnGatewayReady(GatewayReadyHandler fn) {
  Slot s;
  s.onGatewayReady = std::move(fn);
  return addSlot(std::move(s));
}

void Bus::Unregister(Handle h) {
  if (h == 0) return;
  std::lock_guard lock(mu_);
  std::erase_if(slots_, [h](const Slot& s) { return s.id == h; });
}

// Copies are taken so the handlers run after mu_ is released. A command slot with an empty name is
// left out.
void Bus::handlersFor(std::vector<MessageHandler>& msgs, std::vector<CmdPair>& cmds) const {
  std::lock_guard lock(mu_);
  for (const auto& s : slots_) {
    if (s.onMessage) msgs.push_back(s.onMessage);
    if (s.onCommand && !s.command.empty()) cmds.push_back({s.command, s.onCommand});
  }
}

std::vector<LiveHandler> Bus::liveHandlers() const {
  std::lock_guard lock(mu_);
  std::vector<LiveHandler> out;
  for (const auto& s : slots_) {
    if (s.onLive) out.push_back(s.onLive);
  }
  return out;
}

std::vector<EventHandler> Bus::eventHandlers() const {
  std::lock_guard lock(mu_);
  std::vector<EventHandler> out;
  for (const auto& s : slots_) {
    if (s.onEvent) out.push_back(s.onEvent);
  }
  return out;
}

// Retired threads are reaped first, so earlier runs ended from their own threads do not pile up.
Status Bus::Start() {
  reapRetired();
  config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  std::string channel = ChannelLogin(cfg.TwitchChannel);

  // The writer logs in as the bot, else as the streamer, else anonymously.
  // Clients are built before the lock: that opens no connection.
  const IrcWriter account = IrcWriterFromConfig(cfg);
  const std::string& login = account.Login;
  const std::string& token = account.Token;
  const bool anonymousWriter = account.Anonymous();

  std::shared_ptr<Run> oldRun;
  bool hadEventSub = false;
  {
    std::lock_guard lock(mu_);
    // A second Start only adds a reference; the run, channel and settings of the first stay in
    // place.
    if (running_) {
      ++startRefs_;
      return {};
    }
    // An empty channel fails without taking a reference, so the caller must not pair it with a
    // Stop.
    if (channel.empty()) return Fail("twitch channel is not configured");
    ++startRefs_;
    if (channel != channel_) broadcasterID_.clear();
    channel_ = channel;
    running_ = true;
    lastError_.clear();
    liveKnown_ = false;
    hadEventSub = static_cast<bool>(eventSubCancel_);
    // With networking skipped, the bus counts as running and is referenced, but starts no clients
    // or threads.
    if (skipNetwork_) return {};

    auto reader = std::make_shared<IrcClient>(AnonymousLogin(), "oauth:47182", opts_.Irc);
    // An anonymous writer is the reader itself, so one connection serves both and is joined once.
    auto writer = anonymousWriter ? reader : std::make_shared<IrcClient>(login, twitch::IRCToken(token), opts_.Irc);
    auto run = std::make_shared<Run>();
    run->ctx = Context::Background().WithCancel();
    attachReader(run, *reader);
    reader->Join(channel);
    if (writer != reader) writer->Join(channel);

    oldRun = std::move(cancel_);
    client_ = writer;
    reader_ = reader;
    cancel_ = run;
    // Behind the gateway, echo detection compares against the application's gateway account rather
    // than the IRC login.
    writerLogin_ = cfg.GatewayConfigured() ? "qelmapp" : login;
    ircAnonymous_ = anonymousWriter;
    if (cfg.GatewayConfigured()) startRunThread(run, [this, run] { runGateway(run->ctx); });
    helix_ = newHelix(cfg.TwitchClientID);
    startRunThread(run, [this, run] { pollLoop(run->ctx); });
    if (writer != reader) {
      startRunThread(run, [this, run, writer] { keepAlive(run, writer, false); });
    }
    startRunThread(run, [this, run, reader] { keepAlive(run, reader, true); });
  }
  // A run whose reader ended by itself still held its token: end it now.
  if (oldRun) {
    oldRun->ctx.Cancel();
    joinRun(oldRun);
  }
  // The local EventSub session starts only when none was active before and the gateway does not
  // deliver events.
  if (!hadEventSub && !cfg.GatewayConfigured()) (void)StartEventSub();
  return {};
}

Status Bus::Stop() {
  reapRetired();
  std::shared_ptr<IrcClient> writer, reader;
  std::shared_ptr<Run> run;
  bool wasRunning = false, skip = false;
  {
    std::lock_guard lock(mu_);
    // Stop without a matching Start does nothing; only the last reference tears the run down.
    if (startRefs_ == 0) return {};
    if (--startRefs_ > 0) return {};
    writer = std::move(client_);
    reader = std::move(reader_);
    run = std::move(cancel_);
    wasRunning = running_;
    skip = skipNetwork_;
    running_ = false;
    client_.reset();
    reader_.reset();
    readerUp_ = false;
    writerLogin_.clear();
    ircAnonymous_ = true;
    gatewayOK_ = false;
    chatters_.Clear();
    cancel_.reset();
  }
  if (run) run->ctx.Cancel();
  Status result;
  // A client already closed is not an error.
  auto ignorable = [](const Status& st) { return st || st.error().Is(irc::kNotOpen); };
  if (wasRunning && !skip) {
    if (reader) {
      // The reader's error takes precedence; a writer failure is kept only when the reader's
      // disconnect succeeded.
      if (auto st = reader->Disconnect(); !ignorable(st)) result = st;
    }
    if (writer && writer != reader) {
      if (auto st = writer->Disconnect(); !ignorable(st) && result) result = st;
    }
  }
  // Nothing of this run may reach the store or the handlers after Stop,
  // and what it read is stored when Stop returns.
  if (run) joinRun(run);
  StopEventSub();
  FlushStore();
  return result;
}

void Bus::SetOnStopped(std::function<void(std::string)> fn) {
  std::lock_guard lock(mu_);
  onStopped_ = std::move(fn);
}

void Bus::SkipNetworkStart() {
  std::lock_guard lock(mu_);
  skipNetwork_ = true;
}

void Bus::SetSayHandler(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(mu_);
  sayFn_ = std::move(fn);
}

bool Bus::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}
std::string Bus::LastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}
std::string Bus::Channel() const {
  std::lock_guard lock(mu_);
  return channel_;
}
int64_t Bus::Viewers() const {
  std::lock_guard lock(mu_);
  return stream_.Viewers;
}
std::vector<Chatter> Bus::Chatters() const {
  std::lock_guard lock(mu_);
  return chatters_.ToVector();
}
void Bus::SetChatters(std::vector<Chatter> chatters) {
  std::lock_guard lock(mu_);
  chatters_.Assign(chatters);
}
StreamState Bus::Stream() const {
  std::lock_guard lock(mu_);
  return stream_;
}
bool Bus::LiveKnown() const {
  std::lock_guard lock(mu_);
  return liveKnown_;
}
bool Bus::GatewayOK() const {
  std::lock_guard lock(mu_);
  return gatewayOK_;
}
int Bus::StartRefs() const {
  std::lock_guard lock(mu_);
  return startRefs_;
}
bool Bus::ReaderUp() const {
  std::lock_guard lock(mu_);
  return readerUp_;
}
std::string Bus::CurrentWriterLogin() const {
  std::lock_guard lock(mu_);
  return writerLogin_;
}

// Caller holds mu_. Transport reports "eventsub" whenever the gateway is up, even while IRC also
// runs.
State Bus::snapshotLocked() const {
  State s;
  s.Viewers = stream_.Viewers;
  s.Live = stream_.Live;
  s.Title = stream_.Title;
  s.Game = stream_.Game;
  s.Uptime = stream_.Uptime;
  s.Chatters = chatters_.ToVector();
  s.ChatterCount = static_cast<int64_t>(s.Chatters.size());
  s.GatewayOK = gatewayOK_;
  s.Transport = gatewayOK_ ? "eventsub" : running_ ? "irc" : "none";
  return s;
}

State Bus::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

Vars Bus::TemplateVars(const Incoming* msg) const {
  Vars v;
  {
    // The counts only: a copy of the chatter list would cost every command
    // reply thousands of strings.
    std::lock_guard lock(mu_);
    v.ChatViewers = stream_.Viewers;
    v.ChatChatters = static_cast<int64_t>(chatters_.Size());
    v.Title = stream_.Title;
    v.Game = stream_.Game;
    v.Uptime = stream_.Uptime;
  }
  // Channel() locks mu_ itself, so it must be called after the block above releases it; std::mutex
  // is not recursive.
  v.Channel = Channel();
  if (msg) v.User = msg->User;
  return v;
}

Vars Bus::TemplateVarsFromEvent(const OverlayEvent& ev) const {
  // The event's fields replace the stream values, and its User overrides the unset message user.
  Vars v = TemplateVars();
  v.User = ev.User;
  v.Amount = ev.Amount;
  v.Months = ev.Months;
  v.RaidViewers = ev.Viewers;
  v.StreakCount = ev.StreakCount;
  v.ChannelPointsAwarded = ev.ChannelPointsAwarded;
  v.AmountText = ev.AmountValue;
  v.Currency = ev.CurrencySymbol;
  v.Message = ev.Message;
  return v;
}

}  // namespace qelm::chat
