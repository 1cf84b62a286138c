// The quote book's service: lifecycle, settings, quotes, the chat handlers,
// the show builder, the playback queue with its overlay lease, and the
// fulfilment loop.
#include "services/zareriva/service.h"

#include <algorithm>

#include "core/task_group.h"
#include "core/text.h"
#include "services/zareriva/page.h"

namespace qelm::zareriva {

namespace {

template <class T>
json asJSON(const T& v) {
  ordered_json j;
  to_json(j, v);
  return json(j);
}

// Whole seconds since the clock's epoch; receipts store RetryAt in this unit.
int64_t unixSeconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

}  // namespace

// Keys are written in the order paused, jobs, error, with each job serialised through its own
// to_json.
void to_json(ordered_json& j, const QueueState& q) {
  ordered_json jobs = ordered_json::array();
  for (const auto& p : q.Jobs) {
    ordered_json e;
    to_json(e, p);
    jobs.push_back(std::move(e));
  }
  j = ordered_json{{"paused", q.Paused}, {"jobs", jobs}, {"error", q.Error}};
}

// Handlers and the loop use weak_from_this, which works only when the object is owned by a
// shared_ptr; building it here ensures that.
std::shared_ptr<Service> Service::New(std::shared_ptr<storage::DB> db, std::shared_ptr<Broadcaster> hub,
                                      std::shared_ptr<ChatBus> bus, std::string path, std::string mediaDir,
                                      std::function<std::string()> channel) {
  return std::shared_ptr<Service>(new Service(std::move(db), std::move(hub), std::move(bus), std::move(path),
                                              std::move(mediaDir), std::move(channel)));
}

Service::Service(std::shared_ptr<storage::DB> db, std::shared_ptr<Broadcaster> hub, std::shared_ptr<ChatBus> bus,
                 std::string path, std::string mediaDir, std::function<std::string()> channel)
    : db_(std::move(db)),
      hub_(std::move(hub)),
      bus_(std::move(bus)),
      path_(std::move(path)),
      mediaDir_(std::move(mediaDir)),
      channel_(std::move(channel)) {}

// Stop returns early when not running, so destroying a stopped service does nothing more; its
// status is discarded.
Service::~Service() { (void)Stop(); }

void Service::SetClock(ClockFn now) { clock_ = std::move(now); }
// every_ is read only in Start, so a change takes effect at the next Start; a zero or negative
// interval means no loop is started.
void Service::SetLoopEvery(std::chrono::milliseconds every) { every_ = every; }

std::string Service::now() const { return FormatJSONTime(clock_()); }

// Without a channel callback the name is empty. Normalising lets it compare equal to the stored,
// already normalised Channel field.
std::string Service::channelName() const { return normalizeChannel(channel_ ? channel_() : std::string()); }

// ---- status and events ----

void Service::broadcast(std::string_view event, const ordered_json& payload) {
  if (hub_) hub_->Broadcast(event, json(payload));
}

// Reads running_ and lastError_ without locking, so the caller must hold mu_.
core::ServiceStatus Service::statusLocked() const {
  return {.Name = std::string(kName), .Running = running_, .LastError = lastError_};
}

// Callers hold mu_, because statusLocked reads shared state.
void Service::broadcastStatus() {
  auto st = statusLocked();
  if (hub_) hub_->Broadcast("service:status", json{{"name", st.Name}, {"running", st.Running}, {"lastError", st.LastError}});
}

core::ServiceStatus Service::Status() {
  std::lock_guard lock(mu_);
  return statusLocked();
}

core::PluginManifest Service::Manifest() { return manifest(); }
core::Size Service::OverlaySize(std::string_view pageID) { return overlaySize(pageID); }

// Payloads are null: listeners are only told to refetch the queue and quotes.
void Service::changed() {
  broadcast("zareriva:queue", nullptr);
  broadcast("zareriva:quotes", nullptr);
}

// Caller holds mu_; the message becomes lastError_ and is pushed at once.
void Service::fail(const Error& err) {
  lastError_ = err.Message();
  broadcastStatus();
}

// Broadcasts only when an error was actually cleared, avoiding a status event on every success.
void Service::clearError() {
  if (lastError_.empty()) return;
  lastError_.clear();
  broadcastStatus();
}

// ---- settings ----

Result<ChannelConfig> Service::channelConfig() {
  // The file is reread on every call. When the current channel has no entry, a default entry is
  // returned, with an empty Channel if no channel is connected. Caller holds mu_.
  auto list = loadConfig(path_);
  if (!list) return Fail(list.error());
  std::string ch = channelName();
  for (auto& c : *list)
    if (c.Channel == ch) return std::move(c);
  return defaultEntry(ch);
}

Result<ChannelConfig> Service::GetConfig() {
  std::lock_guard lock(mu_);
  return channelConfig();
}

qelm::Status Service::SaveConfig(const ChannelConfig& entry) {
  // Lock order is lifecycle_ then mu_, matching Start and Stop.
  std::lock_guard life(lifecycle_);
  std::lock_guard lock(mu_);
  // Rejects an entry built for a channel other than the one now connected, for example after a
  // channel switch while the settings were open.
  if (entry.Channel.empty() || entry.Channel != channelName())
    return Fail("канал изменился: откройте настройки Zudizuzu заново");
  auto list = loadConfig(path_);
  if (!list) return Fail(list.error());
  bool replaced = false;
  // Every entry with the same channel is replaced; if none matches, the entry is appended.
  for (auto& c : *list)
    if (c.Channel == entry.Channel) {
      c = entry;
      replaced = true;
    }
  if (!replaced) list->push_back(entry);
  // saveConfig validates the whole list, so an invalid entry is refused before anything is
  // written.
  if (auto st = saveConfig(path_, *list); !st) return st;
  // While running, handlers are rebuilt so a changed or disabled command applies at once.
  if (running_) registerHandlers(entry);
  broadcast("zareriva:config", nullptr);
  return {};
}

void Service::registerHandlers(const ChannelConfig& cfg) {
  // Drops earlier subscriptions before adding new ones, so repeated calls do not stack handlers.
  handles_.clear();
  if (!bus_) return;
  std::weak_ptr<Service> weak = weak_from_this();
  // Callbacks hold only a weak pointer, so a callback that fires after the service is gone does
  // nothing.
  handles_.push_back(bus_->OnRedemption([weak](twitch::Redemption r) {
    if (auto s = weak.lock()) s->onRedemption(r);
  }));
  // The command is registered only when enabled; redemptions are always subscribed.
  if (cfg.CommandEnabled)
    handles_.push_back(bus_->RegisterCommand(cfg.Command, [weak](chat::Incoming msg, std::string args) {
      if (auto s = weak.lock()) s->onCommand(msg, args);
    }));
}

// ---- lifecycle ----

qelm::Status Service::Start() {
  std::lock_guard life(lifecycle_);
  ChannelConfig cfg;
  {
    std::lock_guard lock(mu_);
    if (running_) return Fail("Dedidaza уже включена");
    auto c = channelConfig();
    if (!c) return Fail(c.error());
    // An empty Channel here means the default entry came back because no channel is connected.
    if (c->Channel.empty()) return Fail("подключите Twitch-канал в настройках");
    cfg = std::move(*c);
  }
  chat::BusHold hold;
  if (bus_) {
    auto h = chat::BusHold::Take(bus_, {});
    if (!h) return Fail(h.error());
    hold = std::move(*h);
  }
  // Stop cancels this context, which wakes and ends the loop.
  Context ctx = Context::Background().WithCancel();
  {
    std::lock_guard lock(mu_);
    running_ = true;
    lastError_.clear();
    hold_ = std::move(hold);
    loopCtx_ = ctx;
    registerHandlers(cfg);
    broadcastStatus();
  }
  std::weak_ptr<Service> weak = weak_from_this();
  // With a non-positive interval the service runs without the fulfilment loop, so ready receipts
  // stay unfulfilled.
  if (every_.count() <= 0) return {};
  // The loop holds the service only for one pass at a time.
  loop_ = core::StartThread([weak, ctx, every = every_] {
    // The loop ends once SleepFor returns false; the strong pointer lives only for one fulfill
    // pass.
    while (ctx.SleepFor(every)) {
      auto s = weak.lock();
      if (!s) return;
      s->fulfill(ctx);
    }
  });
  return {};
}

qelm::Status Service::Stop() {
  std::lock_guard life(lifecycle_);
  std::vector<core::Subscription> handles;
  chat::BusHold hold;
  Context ctx;
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    if (!running_) return {};
    running_ = false;
    handles = std::move(handles_);
    handles_.clear();
    hold = std::move(hold_);
    ctx = loopCtx_;
    loop = std::move(loop_);
    // Releasing tells any overlay to stop the active show before the service goes down.
    release();
  }
  handles.clear();
  ctx.Cancel();
  // The loop holds the service only for a pass; the last owner may be the
  // loop itself, which must not wait for its own thread.
  if (loop.joinable()) {
    if (loop.get_id() == std::this_thread::get_id())
      loop.detach();
    else
      loop.join();
  }
  // The bus hold's release result becomes Stop's result, even if everything else succeeded.
  auto st = hold.Release();
  {
    std::lock_guard lock(mu_);
    broadcastStatus();
  }
  return st;
}

// ---- quotes ----

qelm::Status Service::validateQuote(const Quote& q, const Presentation& channelLook) {
  if (TrimUnicodeSpace(q.Text).empty() || CountCodePoints(q.Text) > 2000)
    return Fail("текст цитаты должен содержать от 1 до 2000 символов");
  if (CountCodePoints(q.Author) > 100) return Fail("имя автора длиннее 100 символов");
  if (q.Status != "approved" && q.Status != "pending" && q.Status != "rejected")
    return Fail("неизвестный статус цитаты");
  return validateLook(applyOverride(channelLook, q.Look));
}

Result<std::vector<Quote>> Service::Quotes() {
  std::lock_guard lock(mu_);
  return records<Quote>(channelName(), kQuote);
}

Result<Quote> Service::SaveQuote(Quote q) {
  std::lock_guard lock(mu_);
  auto cfg = channelConfig();
  if (!cfg) return Fail(cfg.error());
  std::string ch = channelName();
  if (ch.empty()) return Fail("сначала подключите канал");
  q.Text = std::string(TrimUnicodeSpace(q.Text));
  q.Author = std::string(TrimUnicodeSpace(q.Author));
  // When editing, origin fields are copied from the stored quote, so the caller cannot rewrite
  // when, where or by whom a quote was submitted.
  if (!q.ID.empty()) {
    auto quotes = records<Quote>(ch, kQuote);
    if (!quotes) return Fail(quotes.error());
    auto it = std::find_if(quotes->begin(), quotes->end(), [&](const Quote& s) { return s.ID == q.ID; });
    if (it == quotes->end()) return Fail("цитата уже удалена");
    q.CreatedAt = it->CreatedAt;
    q.Source = it->Source;
    q.SubmittedBy = it->SubmittedBy;
    q.UserID = it->UserID;
  } else {
    q.ID = id();
    q.CreatedAt = now();
    q.Source = "panel";
    q.Status = "approved";
    q.SubmittedBy.clear();
    q.UserID.clear();
  }
  if (auto st = validateQuote(q, cfg->Look); !st) return Fail(st.error());
  // No key is passed here; onCommand and onRedemption pass a message or redemption ID as the
  // second argument and act further only when the result is true.
  auto w = db_->ZarerivaWrite(ch, "", {record(kQuote, q.ID, q)});
  if (!w) return Fail(w.error());
  changed();
  return q;
}

// Deletes by ID within the current channel, returning the storage error unchanged.
qelm::Status Service::DeleteQuote(const std::string& quoteID) {
  std::lock_guard lock(mu_);
  if (auto st = db_->ZarerivaDelete(channelName(), kQuote, quoteID); !st) return st;
  changed();
  return {};
}

// The reply is built under mu_ but sent after the lock is released, so the network send does not
// hold up other handlers.
void Service::onCommand(const chat::Incoming& msg, const std::string& args) {
  std::string reply;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    auto cfg = channelConfig();
    if (!cfg) {
      fail(cfg.error());
      return;
    }
    // Commands from another channel, or arriving while the command is off, are ignored without
    // reply.
    if (!cfg->CommandEnabled || normalizeChannel(msg.Channel) != cfg->Channel) return;
    // Cooldown is per channel and user, for example "alpha:12345", falling back to the login when
    // the message has no user ID.
    std::string key = cfg->Channel + ":" + (msg.UserID.empty() ? msg.Login : msg.UserID);
    Time t = clock_();
    // During cooldown the command is dropped silently, with no reply.
    if (auto it = cooldown_.find(key); it != cooldown_.end() && t - it->second < kCooldown) return;
    Quote q{.ID = id(),
            .Text = std::string(TrimUnicodeSpace(args)),
            .Author = "",
            .SubmittedBy = msg.User,
            .UserID = msg.UserID,
            .Source = "chat",
            .Status = cfg->AutoApprove ? "approved" : "pending",
            .CreatedAt = FormatJSONTime(t),
            .Look = {}};
    qelm::Status st = validateQuote(q, cfg->Look);
    if (st) {
      // The message ID, prefixed as "chat:<id>", is passed as the write key; an empty ID passes no
      // key.
      auto w = db_->ZarerivaWrite(cfg->Channel, msg.ID.empty() ? "" : "chat:" + msg.ID, {record(kQuote, q.ID, q)});
      if (!w) {
        st = Fail(w.error());
      } else if (*w) {
        // The cooldown starts only after a write that returned true, so rejected quotes do not
        // lock the user out.
        cooldown_[key] = t;
        changed();
      }
    }
    // A validation or storage failure is both recorded as the service error and sent back to the
    // viewer; a write that returned false still gets the success text.
    if (!st) {
      fail(st.error());
      reply = st.error().Message();
    } else {
      reply = cfg->AutoApprove ? "Цитата добавлена" : "Цитата отправлена на проверку";
    }
  }
  if (!bus_) return;
  chat::SendRequest req{.As = "auto", .Kind = "message", .Text = reply, .ReplyToID = msg.ID, .ReplyToUser = msg.Login};
  (void)bus_->Send(Context::Background().WithTimeout(kReplyTimeout), req);
}

void Service::onRedemption(const twitch::Redemption& r) {
  std::lock_guard lock(mu_);
  // Redemptions without an ID, or already cancelled or fulfilled, are ignored.
  if (!running_ || r.ID.empty() || r.Status == "CANCELED" || r.Status == "FULFILLED") return;
  auto cfg = channelConfig();
  if (!cfg) return fail(cfg.error());
  auto binding = std::find_if(cfg->Rewards.begin(), cfg->Rewards.end(),
                              [&](const RewardBinding& b) { return b.RewardID == r.RewardID; });
  if (binding == cfg->Rewards.end()) return;
  auto seen = db_->ZarerivaSeen(cfg->Channel, r.ID);
  if (!seen) return fail(seen.error());
  // A redemption already recorded for this channel is skipped, so repeated deliveries create no
  // second job or quote.
  if (*seen) return;
  Receipt receipt{.ID = r.ID, .RewardID = r.RewardID};
  std::vector<storage::ZarerivaRecord> recs;
  if (binding->Action == "addQuote") {
    Quote q{.ID = id(),
            .Text = std::string(TrimUnicodeSpace(r.UserInput)),
            .Author = "",
            .SubmittedBy = r.UserName,
            .UserID = r.UserID,
            .Source = "reward",
            .Status = cfg->AutoApprove ? "approved" : "pending",
            .CreatedAt = now(),
            .Look = {}};
    if (auto st = validateQuote(q, cfg->Look); !st) return fail(st.error());
    // Adding a quote needs no show, so its receipt is ready at once; show receipts become ready
    // only when Playback records a played event.
    receipt.Ready = true;
    recs.push_back(record(kQuote, q.ID, q));
  } else {
    auto job = sample(r.UserInput, *cfg, *binding);
    if (!job) return fail(job.error());
    job->RedemptionID = r.ID;
    job->User = r.UserName;
    recs.push_back(record(kJob, job->ID, *job));
  }
  recs.push_back(record(kReceipt, receipt.ID, receipt));
  // The quote or job and the receipt are written in one call keyed by the redemption ID. On any
  // earlier failure nothing is written, and the redemption stays unfulfilled.
  auto w = db_->ZarerivaWrite(cfg->Channel, r.ID, recs);
  if (!w) return fail(w.error());
  if (*w) {
    clearError();
    changed();
  }
}

Result<PlaybackJob> Service::sample(const std::string& viewerText, const ChannelConfig& cfg,
                                    const RewardBinding& binding) {
  // The job starts from the binding's text and look; the branches below may replace them.
  PlaybackJob job{.ID = id(), .Text = binding.Text, .Look = binding.Look, .Status = "queued", .CreatedAt = now()};
  // A random quote replaces the text and takes the quote's look merged over the channel look, so
  // the binding's own look is not used.
  if (binding.Action == "randomQuote") {
    auto quotes = records<Quote>(cfg.Channel, kQuote);
    if (!quotes) return Fail(quotes.error());
    std::vector<const Quote*> approved;
    for (const auto& q : *quotes)
      if (q.Status == "approved") approved.push_back(&q);
    if (approved.empty()) return Fail("в цитатнике нет одобренных цитат; награда не выполнена");
    // Only approved quotes take part; a failure of the random source is passed up.
    auto at = randomIndex(approved.size());
    if (!at) return Fail(at.error());
    const Quote& q = *approved[*at];
    job.Text = q.Text;
    job.Author = q.Author;
    job.QuoteID = q.ID;
    job.Look = applyOverride(cfg.Look, q.Look);
  } else if (binding.TextMode == "viewer") {
    // Viewer mode uses the trimmed redemption input in place of the binding's fixed text.
    job.Text = std::string(TrimUnicodeSpace(viewerText));
  }
  if (auto st = validateLook(job.Look); !st) return Fail(st.error());
  if (CountCodePoints(job.Text) > 2000) return Fail("текст длиннее 2000 символов");
  // A show needs at least text, an image or video, or audio.
  if (job.Text.empty() && job.Look.Visual.empty() && job.Look.Audio.empty())
    return Fail("пустой текст: нет содержимого для показа");
  return job;
}

Result<PlaybackJob> Service::Sample(const RewardBinding& binding, const std::string& viewerText) {
  std::lock_guard lock(mu_);
  auto cfg = channelConfig();
  if (!cfg) return Fail(cfg.error());
  // Only actions that create a show can be previewed; addQuote is refused here.
  if (binding.Action != "media" && binding.Action != "randomQuote") return Fail("эта награда не создаёт показ");
  return sample(viewerText, *cfg, binding);
}

// ---- queue ----

Result<bool> Service::paused(const std::string& channel) {
  // No stored state means not paused; only the first state record is consulted.
  auto states = records<PauseState>(channel, kState);
  if (!states) return Fail(states.error());
  return !states->empty() && states->front().Paused;
}

void Service::release() {
  // Overlays get the job ID and attempt so they stop only that showing. Caller holds mu_.
  if (active_) broadcast("zareriva:stop", ordered_json{{"id", active_->ID}, {"attempt", active_->Attempt}});
  active_.reset();
  owner_.clear();
  activeChannel_.clear();
  changed();
}

// The stored status of the active job stays "queued" while it plays, so it is relabelled here, and
// only when it belongs to the current channel.
Result<QueueState> Service::Queue() {
  std::lock_guard lock(mu_);
  std::string ch = channelName();
  auto jobs = records<PlaybackJob>(ch, kJob);
  if (!jobs) return Fail(jobs.error());
  QueueState q{.Paused = false, .Jobs = std::move(*jobs), .Error = lastError_};
  if (active_ && activeChannel_ == ch)
    for (auto& j : q.Jobs)
      if (j.ID == active_->ID) j.Status = "playing";
  // The shows are still worth showing when only the switch cannot be read.
  if (auto p = paused(ch); !p)
    q.Error = p.error().Message();
  else
    q.Paused = *p;
  return q;
}

// Pausing drops the active show at once; resuming starts nothing itself, as the next ready event
// claims a job.
qelm::Status Service::Pause(bool on) {
  std::lock_guard lock(mu_);
  auto w = db_->ZarerivaWrite(channelName(), "", {record(kState, kPauseID, PauseState{on})});
  if (!w) return Fail(w.error());
  if (on && active_)
    release();
  else
    changed();
  return {};
}

// Only queued jobs can be skipped. The active job is still queued in storage, so skipping it also
// releases the overlay.
qelm::Status Service::Skip(const std::string& jobID) {
  std::lock_guard lock(mu_);
  std::string ch = channelName();
  auto jobs = records<PlaybackJob>(ch, kJob);
  if (!jobs) return Fail(jobs.error());
  auto it = std::find_if(jobs->begin(), jobs->end(),
                         [&](const PlaybackJob& j) { return j.ID == jobID && j.Status == "queued"; });
  if (it == jobs->end()) return Fail("ожидающий показ не найден");
  it->Status = "skipped";
  it->Error = "Пропущено вручную; баллы при необходимости верните в Twitch";
  it->Attempt.clear();
  auto w = db_->ZarerivaWrite(ch, "", {record(kJob, it->ID, *it)});
  if (!w) return Fail(w.error());
  if (active_ && active_->ID == jobID && activeChannel_ == ch)
    release();
  else
    changed();
  return {};
}

// Any job can be repeated, as a new queued copy. Clearing RedemptionID keeps a replay from marking
// a receipt ready a second time.
qelm::Status Service::Repeat(const std::string& jobID) {
  std::lock_guard lock(mu_);
  std::string ch = channelName();
  auto jobs = records<PlaybackJob>(ch, kJob);
  if (!jobs) return Fail(jobs.error());
  auto it = std::find_if(jobs->begin(), jobs->end(), [&](const PlaybackJob& j) { return j.ID == jobID; });
  if (it == jobs->end()) return Fail("показ не найден");
  PlaybackJob copy = *it;
  copy.ID = id();
  copy.Status = "queued";
  copy.Error.clear();
  copy.RedemptionID.clear();
  copy.Attempt.clear();
  copy.CreatedAt = now();
  auto w = db_->ZarerivaWrite(ch, "", {record(kJob, copy.ID, copy)});
  if (!w) return Fail(w.error());
  changed();
  return {};
}

// Drives the overlay protocol: key identifies the overlay connection. A ready event either renews
// the owner's lease and resends its job, or claims the first queued job. A played or error event
// must match owner, job ID and attempt. Any other overlay gets nothing while a show is held.
std::optional<ordered_json> Service::Playback(const std::string& key, const std::string& event,
                                              const std::string& jobID, const std::string& attempt,
                                              const std::string& errorText) {
  std::lock_guard lock(mu_);
  if (event == "disconnect") {
    if (active_ && key == owner_) release();
    return std::nullopt;
  }
  std::string ch = channelName();
  Time t = clock_();
  // Lease expiry is checked only when events arrive; a switched channel or a lapsed lease releases
  // the show before the event is handled.
  if (active_ && (activeChannel_ != ch || t > lease_)) release();
  if (!running_) return std::nullopt;
  auto p = paused(ch);
  if (!p) {
    fail(p.error());
    return std::nullopt;
  }
  if (*p) return std::nullopt;
  if (event == "zareriva:ready") {
    if (active_) {
      // Only the owning overlay renews the lease, and it gets the same job and attempt back.
      if (key != owner_) return std::nullopt;
      lease_ = t + kLease;
      ordered_json j;
      to_json(j, *active_);
      return j;
    }
    auto jobs = records<PlaybackJob>(ch, kJob);
    if (!jobs) {
      fail(jobs.error());
      return std::nullopt;
    }
    // The first queued job in the order records returns is claimed.
    auto it = std::find_if(jobs->begin(), jobs->end(), [](const PlaybackJob& j) { return j.Status == "queued"; });
    if (it == jobs->end()) return std::nullopt;
    active_ = *it;
    // Each claim gets a fresh attempt ID, so a late report from an earlier claim of the same job
    // no longer matches.
    active_->Attempt = id();
    owner_ = key;
    activeChannel_ = ch;
    lease_ = t + kLease;
    changed();
    ordered_json j;
    to_json(j, *active_);
    broadcast("zareriva:show", j);
    return j;
  }
  // Reports from a non-owner, for another job or for an older attempt, are ignored.
  if (!active_ || key != owner_ || jobID != active_->ID || attempt != active_->Attempt) return std::nullopt;
  if (event != "zareriva:played" && event != "zareriva:error") return std::nullopt;
  PlaybackJob job = *active_;
  job.Attempt.clear();
  job.Status = "played";
  if (event == "zareriva:error") {
    job.Status = "error";
    std::string cut;
    size_t n = 0;
    // Counts code points by skipping UTF-8 continuation bytes (top bits 10) and stops at the 501st
    // lead byte. At most 500 characters are kept and none is split: for "жж" both two-byte
    // characters are kept whole.
    for (size_t i = 0; i < errorText.size(); ++i) {
      if ((static_cast<unsigned char>(errorText[i]) & 0xC0) != 0x80 && ++n > 500) break;
      cut.push_back(errorText[i]);
    }
    job.Error = "Медиа не воспроизводится: " + cut + "; награда не выполнена";
  }
  std::vector<storage::ZarerivaRecord> recs;
  // Only a successful show tied to a redemption marks its receipt ready; an error leaves the
  // receipt unready, so the reward is not fulfilled.
  if (event == "zareriva:played" && !job.RedemptionID.empty()) {
    auto receipts = records<Receipt>(ch, kReceipt);
    if (!receipts) {
      fail(receipts.error());
      return std::nullopt;
    }
    for (auto& rc : *receipts)
      if (rc.ID == job.RedemptionID) {
        rc.Ready = true;
        recs.push_back(record(kReceipt, rc.ID, rc));
      }
  }
  recs.push_back(record(kJob, job.ID, job));
  // On a failed write the show stays active, so the owner can report again.
  if (auto w = db_->ZarerivaWrite(ch, "", recs); !w) {
    fail(w.error());
    return std::nullopt;
  }
  release();
  return ordered_json{{"id", jobID}, {"attempt", attempt}};
}

void Service::fulfill(const Context& ctx) {
  // Receipts are copied under mu_ and fulfilled one by one without it, so slow Twitch calls do not
  // block handlers.
  std::string ch;
  std::vector<Receipt> receipts;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    ch = channelName();
    auto list = records<Receipt>(ch, kReceipt);
    if (!list) return fail(list.error());
    receipts = std::move(*list);
  }
  for (auto& rc : receipts) {
    // Skips receipts that are not ready, already done, or waiting out a retry time still in the
    // future.
    if (!rc.Ready || rc.Done || rc.RetryAt > unixSeconds(clock_())) continue;
    if (ctx.Done()) return;
    {
      std::lock_guard lock(mu_);
      // Each Twitch call first rechecks that the service still runs and the channel has not
      // changed since the copy was taken.
      if (!running_ || channelName() != ch) return;
    }
    qelm::Status st = bus_ ? bus_->FulfillRedemption(ctx.WithTimeout(kFulfilTimeout), rc.RewardID, rc.ID)
                     : qelm::Status(Fail("no chat bus"));
    std::lock_guard lock(mu_);
    if (!st) {
      rc.Error = st.error().Message();
      // A failure schedules a retry kRetry seconds from now and records the error.
      rc.RetryAt = unixSeconds(clock_()) + kRetry.count();
      fail(Wrap("не удалось выполнить награду Twitch", st.error()));
    } else {
      rc.Done = true;
      rc.Error.clear();
    }
    // Each receipt is written back on its own, right after its call.
    if (auto w = db_->ZarerivaWrite(ch, "", {record(kReceipt, rc.ID, rc)}); !w) fail(w.error());
  }
}

}  // namespace qelm::zareriva
