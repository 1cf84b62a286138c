/*
 * Runs the chat plugin: it reads and writes chat.json, starts and stops the chat bus, and while
 * running installs the automations as bus subscriptions, a donation subscription and timer
 * threads. The parsed file is cached in cfg_ under mu_. Handlers copy what they need from it under
 * the lock and call the bus without it. installAutomations and clearAutomations are serialised by
 * automationMu_: Start installs, SaveConfig reinstalls while running, and Stop, a bus stop and the
 * destructor clear them. Send failures and bus errors land in lastError_ and are broadcast as the
 * service status; the file also answers manifest, size, style and design-package requests.
 */
#include "services/chat/service.h"

#include <cmath>

#include "applog/log.h"
#include "core/chat/irc_client.h"
#include "core/chat/rules.h"
#include "core/chat/text.h"
#include "donations/format.h"
#include "platform/platform.h"
#include "services/chat/package.h"

namespace qelm::chatsvc {

namespace {

constexpr std::string_view kManifestJSON = R"({
  "name": "chat",
  "overlays": [
    {"id": "chat", "label": "Чат", "path": "/overlay/chat", "width": 400, "height": 720},
    {"id": "viewers", "label": "Зрители", "path": "/overlay/viewers", "width": 360, "height": 48},
    {"id": "tts", "label": "Озвучка чата", "path": "/overlay/tts", "width": 300, "height": 100}
  ]
})";

const core::PluginManifest& manifest() {
  // A function-local static: parsed once, on the first call, with thread-safe initialisation.
  static const core::PluginManifest m = core::ParsePluginManifest(kManifestJSON).value();
  return m;
}

// The speech section is kept in its normalised form, defaults included,
// both in the cache and in every save.
qelm::Status normalizeTTS(FileConfig& c) {
  // Round-tripping through the typed settings fills in defaults. A parse error here fails the
  // whole load or save.
  auto tts = TTSFromJSON(c.TTS);
  if (!tts) return Fail(tts.error());
  c.TTS = ToJSON(*tts);
  return {};
}

}  // namespace

// Amount is the truncated whole part of AmountMain, and 0 when that is not finite or not below
// 9e18 in size. For example, 150.75 gives 150, and NaN gives 0. The guard keeps the cast to
// int64_t within range.
chat::OverlayEvent DonationEvent(const donations::Donation& d) {
  chat::OverlayEvent ev;
  ev.Kind = "donation";
  ev.User = d.User;
  ev.Message = d.Message;
  std::string amount = donations::FormatAmount(d.Amount, d.Currency);
  ev.System = "донат " + amount;
  double whole = std::trunc(d.AmountMain);
  ev.Amount = std::isfinite(whole) && std::fabs(whole) < 9e18 ? static_cast<int64_t>(whole) : 0;
  ev.DonationAmount = d.Amount;
  ev.Currency = d.Currency;
  ev.AmountText = amount;
  ev.AmountValue = donations::FormatNumber(d.Amount);
  ev.CurrencySymbol = donations::CurrencySymbol(d.Currency);
  ev.Provider = d.Provider;
  return ev;
}

// The constructor is private, so a Service exists only inside a shared_ptr, which weak_from_this
// in installAutomations needs. The bus callbacks hold weak pointers, so the bus never keeps the
// service alive, and they do nothing once it is gone.
std::shared_ptr<Service> Service::New(std::shared_ptr<core::Hub> hub, std::shared_ptr<chat::Bus> bus,
                                      std::string configPath, std::string overlayDir, Options opts) {
  std::shared_ptr<Service> s(
      new Service(std::move(hub), std::move(bus), std::move(configPath), std::move(overlayDir), std::move(opts)));
  if (s->bus_) {
    std::weak_ptr<Service> weak = s;
    s->bus_->SetOnStopped([weak](std::string lastError) {
      if (auto self = weak.lock()) self->onBusStopped(lastError);
    });
    // The callback's argument is ignored: Status reads the store error from the bus itself.
    s->bus_->SetOnStoreState([weak](std::string) {
      if (auto self = weak.lock()) self->broadcastStatus();
    });
  }
  return s;
}

Service::Service(std::shared_ptr<core::Hub> hub, std::shared_ptr<chat::Bus> bus, std::string configPath,
                 std::string overlayDir, Options opts)
    : hub_(std::move(hub)),
      bus_(std::move(bus)),
      configPath_(std::move(configPath)),
      overlayDir_(std::move(overlayDir)),
      opts_(std::move(opts)) {}

// Automations are removed before tasks_ is waited on, so unregistered handlers spawn no new reply
// tasks during the wait.
Service::~Service() {
  clearAutomations();
  tasks_.Wait();
  tasks_.Stop();
  speechTasks_.Stop();
  clips_->Close();
}

void Service::SetDonations(std::shared_ptr<donations::DonationSource> source) {
  std::lock_guard lock(mu_);
  donations_ = std::move(source);
}

core::ServiceStatus Service::Status() {
  std::lock_guard lock(mu_);
  // A connection's error says more than the store's; the store's shows while
  // the connection is fine and messages are lost.
  if (lastError_.empty() && bus_) return {"chat", running_, bus_->StoreError(), rateLimited_};
  return {"chat", running_, lastError_, rateLimited_};
}

void Service::broadcastStatus() {
  if (hub_) hub_->Broadcast("service:status", json(ordered_json(Status())));
}

void Service::broadcastReload() {
  if (hub_) hub_->Broadcast("overlay:reload", json(ordered_json(core::OverlayReload{"chat"})));
}

// ---- settings ----

Result<FileConfig> Service::loadConfig() {
  // Every call rereads the file and replaces the cache. Any read, parse or normalisation failure
  // returns early and leaves the cache as it was.
  auto data = platform::ReadFile(configPath_);
  if (!data) return FailWrap("read chat.json", data.error());
  auto cfg = ParseFileConfig(*data);
  if (!cfg) return Fail(cfg.error());
  if (auto st = normalizeTTS(*cfg); !st) return FailWrap("parse chat.json", st.error());
  std::lock_guard lock(mu_);
  cfg_ = *cfg;
  return cfg;
}

Result<FileConfig> Service::GetConfig() { return loadConfig(); }

// The new config is normalised first, so an invalid speech section fails before anything is
// written.
qelm::Status Service::SaveConfig(FileConfig next) {
  if (auto st = normalizeTTS(next); !st) return st;
  std::optional<FileConfig> prev;
  {
    std::lock_guard lock(mu_);
    prev = cfg_;
  }
  // With no cache, the comparison base is a fresh load, or the default config if that fails. In
  // that case, any non-default overlay settings count as changed and trigger a reload.
  if (!prev) {
    auto loaded = loadConfig();
    prev = loaded ? *loaded : FileConfig{};
  }
  // chat.json holds the speech key: readable by the user only, and never
  // left half-written.
  if (auto st = platform::WriteFileAtomic(configPath_, EncodeJSONFile(ToJSON(next)), 0600); !st) return st;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    cfg_ = next;
    running = running_;
  }
  // running was read under the same lock that stored the new cache, so the reinstall sees the new
  // settings.
  if (running) installAutomations();
  if (!overlaySettingsEqual(prev->Overlay, next.Overlay)) broadcastReload();
  return {};
}

// ---- lifecycle ----

qelm::Status Service::Start() {
  // The config is loaded before the running check, so even a second Start refreshes the cache. On
  // failure, running_ stays false and the error is broadcast.
  auto cfg = loadConfig();
  if (!cfg) {
    {
      std::lock_guard lock(mu_);
      lastError_ = cfg.error().Message();
    }
    broadcastStatus();
    return Fail(cfg.error());
  }
  {
    std::lock_guard lock(mu_);
    if (running_) return Fail("chat is already running");
    // Marked running before the bus starts, and reset if the start fails.
    running_ = true;
    lastError_.clear();
  }
  // Without a bus, Start always fails.
  auto st = bus_ ? bus_->Start() : qelm::Status(Fail("chat bus is not configured"));
  if (!st) {
    {
      std::lock_guard lock(mu_);
      running_ = false;
      lastError_ = st.error().Message();
    }
    broadcastStatus();
    return st;
  }
  {
    std::lock_guard lock(mu_);
    // heldBus_ records that this start owns a running bus; Stop and onBusStopped each take and
    // clear it under mu_, so only one of them stops the bus.
    heldBus_ = true;
  }
  // Stopped by Stop and onBusStopped, so each start reopens it before installing the automations.
  speechTasks_.Reopen();
  installAutomations();
  broadcastStatus();
  return {};
}

qelm::Status Service::Stop() {
  bool held = false;
  {
    std::lock_guard lock(mu_);
    held = heldBus_;
    heldBus_ = false;
    running_ = false;
  }
  // Cleared after running is off, so a save racing with the stop cannot
  // install the automations again.
  clearAutomations();
  stopSpeechTasks();
  qelm::Status st;
  // The bus is stopped only if this service started it; otherwise an empty status is returned.
  if (held) st = bus_->Stop();
  broadcastStatus();
  return st;
}

// The bus's chat reader ended by itself (a refused login, say): the plugin
// stops and keeps the bus's reason as its error.
void Service::onBusStopped(const std::string& lastError) {
  bool held = false;
  {
    std::lock_guard lock(mu_);
    // Ignored once already stopped, for instance after Stop.
    if (!running_ && !heldBus_) return;
    held = heldBus_;
    heldBus_ = false;
    running_ = false;
    lastError_ = lastError;
  }
  stopSpeechTasks();
  // The bus ended by itself, so the stop's result is discarded and its reason stays in lastError_.
  if (held) (void)bus_->Stop();
  clearAutomations();
  broadcastStatus();
}

// ---- automations ----

void Service::installAutomations() {
  // The old automations are always cleared first. When not running, or with nothing loaded, the
  // function returns with none installed, so a save while stopped installs nothing.
  std::unique_lock automation(automationMu_);
  clearAutomationsLocked(automation);
  FileConfig cfg;
  {
    std::lock_guard lock(mu_);
    if (!running_ || !cfg_) return;
    cfg = *cfg_;
  }
  std::weak_ptr<Service> weak = weak_from_this();
  std::vector<core::Subscription> handles;
  for (const auto& cmd : cfg.Commands) {
    std::string name = chat::NormalizeCommandName(cmd.Trigger);
    // Disabled commands and triggers that normalise to an empty name are skipped.
    if (!cmd.Enabled || name.empty()) continue;
    handles.push_back(bus_->RegisterCommand(name, [weak, cmd](chat::Incoming msg, std::string args) {
      if (auto self = weak.lock()) self->handleCommand(cmd, msg, args);
    }));
  }
  handles.push_back(bus_->OnEvent([weak](chat::OverlayEvent ev) {
    if (auto self = weak.lock()) self->runStreamEvents(ev);
  }));
  installTTS(cfg, handles);

  // Timers share one cancelable context, kept in timerStop_ so that clearing can cancel and join
  // them.
  Context timers = Context::Background().WithCancel();
  {
    std::lock_guard lock(mu_);
    if (donations_) {
      handles.push_back(donations_->Subscribe([weak](const donations::Donation& d) {
        if (auto self = weak.lock()) self->handleDonation(d);
      }));
    }
    subs_ = std::move(handles);
    timerStop_ = timers;
    for (const auto& t : cfg.Timers) {
      // A non-positive period is skipped: the timer would have no interval to wait.
      if (!t.Enabled || t.EverySec <= 0) continue;
      // The thread captures the raw this; every clear joins these threads, and the destructor
      // clears first.
      timers_.push_back(core::StartThread([this, t, timers] { runTimer(t, timers); }));
    }
  }
}

void Service::clearAutomations() {
  std::unique_lock automation(automationMu_);
  clearAutomationsLocked(automation);
}

// The unused lock argument only proves the caller holds automationMu_. State is moved out under
// mu_, then cancelled and joined without it.
void Service::clearAutomationsLocked(std::unique_lock<std::mutex>&) {
  std::vector<core::Subscription> handles;
  std::optional<Context> stop;
  std::vector<std::jthread> timers;
  {
    std::lock_guard lock(mu_);
    handles.swap(subs_);
    stop = std::exchange(timerStop_, std::nullopt);
    timers.swap(timers_);
  }
  if (stop) stop->Cancel();
  // Joined outside mu_: a timer thread inside sendRequest takes mu_ and would never finish.
  for (auto& t : timers) t.join();
  // Released outside the lock: a release takes the bus's and the intake's.
  handles.clear();
}

// Permission is checked first, then a cooldown keyed by the normalised trigger. With CooldownSec
// 30 and a reply at t=100, a call at t=120 is dropped and one at t=130 answers (30 is not below
// 30). The stamp is set before sending, so a failed send still starts the cooldown.
void Service::handleCommand(const Command& cmd, const chat::Incoming& msg, const std::string& args) {
  if (!chat::AllowedByPermission(cmd.Permission, msg)) return;
  if (cmd.CooldownSec > 0) {
    std::string name = chat::NormalizeCommandName(cmd.Trigger);
    Time now = opts_.clock();
    std::lock_guard lock(mu_);
    auto it = cooldowns_.find(name);
    if (it != cooldowns_.end() && now - it->second < std::chrono::seconds(cmd.CooldownSec)) return;
    cooldowns_[name] = now;
  }
  sendSpec(cmd, &msg, args);
}

void Service::sendSpec(const ReplySpec& spec, const chat::Incoming* msg, const std::string& args) {
  // msg is null for timers; the bus supplies the variables either way.
  chat::Vars vars = bus_->TemplateVars(msg).WithCommandArgs(args);
  chat::SendRequest req{spec.As, spec.Kind, chat::Render(spec.Text, vars), "", "", spec.Pin, spec.AnnounceColor};
  // A reply is threaded only when there is a message and the spec asks for it.
  if (msg && spec.Reply) {
    req.ReplyToID = msg->ID;
    req.ReplyToUser = msg->User;
  }
  sendRequest(req);
}

void Service::sendSpecEvent(const ReplySpec& spec, const chat::OverlayEvent& ev) {
  chat::Vars vars = bus_->TemplateVarsFromEvent(ev);
  // Event replies are never threaded to a message.
  sendRequest({spec.As, spec.Kind, chat::Render(spec.Text, vars), "", "", spec.Pin, spec.AnnounceColor});
}

// Nothing is retried; each new failure text is reported once. The card
// keeps the last one until the next, so the send limit, which passes by
// itself, says so rather than reading as a fault.
void Service::sendRequest(const chat::SendRequest& req) {
  // The test hook in opts_ replaces the bus's Send when set.
  auto st = opts_.send ? opts_.send(Context::Background(), req) : bus_->Send(Context::Background(), req);
  if (st) return;
  // A reply the send limit has no room for is dropped, never queued for
  // later (it would answer a command long after it was asked): said in the
  // log and counted in the status, so the streamer sees why it never came.
  const bool limited = st.error().Is(chat::irc::kRateLimited);
  if (limited) applog::Warn("chat reply not sent (rate-limited)", {{"kind", req.Kind}, {"err", st.error()}});
  const std::string text =
      limited ? "Лимит Twitch на сообщения бота: этот ответ пропущен. Бот снова отвечает сам, когда окно лимита пройдёт."
              : st.error().Message();
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // A rate-limited drop always rebroadcasts, so the count updates each time. Other errors
    // rebroadcast only when the text differs from the last one.
    changed = limited || lastError_ != text;
    lastError_ = text;
    if (limited) ++rateLimited_;
  }
  if (changed) broadcastStatus();
}

void Service::runStreamEvents(const chat::OverlayEvent& ev) {
  std::vector<StreamEvent> entries;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock, so the sends below run without it.
    if (cfg_) entries = cfg_->StreamEvents;
  }
  for (const auto& e : entries) {
    // The configured kind is canonicalised before comparing it with the event's kind.
    if (!e.Enabled || chat::CanonicalKind(e.On) != ev.Kind) continue;
    tasks_.Spawn([this, e, ev](const Context&) { sendSpecEvent(e, ev); });
  }
}

LiveState Service::liveState() const {
  // The test hook in opts_ wins; otherwise the bus's live flags are read.
  if (opts_.liveState) return opts_.liveState();
  return {bus_->LiveKnown(), bus_->Stream().Live};
}

// The first send comes one full period after the automations were
// installed; ticks keep their schedule even when a send takes long.
void Service::runTimer(Timer t, Context ctx) {
  // With EverySec 60, sends fall at 60 s, 120 s and so on after install. next advances from the
  // schedule, not from now, so a 5 s send does not shift later ticks.
  auto period = opts_.timerSecond * t.EverySec;
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    // Returns once the context is cancelled by clearAutomations.
    if (!ctx.SleepFor(next - std::chrono::steady_clock::now())) return;
    next += period;
    if (t.OnlyLive) {
      LiveState s = liveState();
      // Sends are skipped only when the stream is known to be offline; an unknown live state still
      // sends. Skipped ticks keep the schedule.
      if (s.known && !s.live) continue;
    }
    sendSpec(t, nullptr, "");
  }
}

void Service::handleDonation(const donations::Donation& d) {
  // Missed donations produce neither an overlay line nor event replies.
  if (d.Missed) return;
  DonationSettings settings;
  {
    std::lock_guard lock(mu_);
    if (cfg_) settings = cfg_->Donations;
  }
  chat::OverlayEvent line = DonationEvent(d);
  // A MinAmount of zero or below means no minimum. With MinAmount 100, an AmountMain of 99.5 is
  // not shown on the overlay.
  if (settings.ShowInOverlay && (settings.MinAmount <= 0 || d.AmountMain >= settings.MinAmount) && hub_)
    hub_->Broadcast("chat:event", json(ordered_json(line)));
  // Stream-event replies run whatever the overlay filter decided.
  runStreamEvents(line);
}

// ---- manifest and sizes ----

core::PluginManifest Service::Manifest() { return manifest(); }

core::Size Service::OverlaySize(std::string_view pageID) {
  auto page = manifest().Page(pageID);
  // An unknown page id gets a default-constructed size.
  if (!page) return {};
  if (pageID == "chat") {
    auto cfg = loadConfig();
    // If chat.json cannot be read, the classic style's size applies.
    std::string style = EffectiveStyle(cfg ? cfg->Overlay.Style : std::string(kClassic));
    // A listed style's width and height are returned as they are; otherwise the manifest's size is
    // used.
    if (auto s = styleByID(ListStyles(), style)) return {s->Width, s->Height};
  }
  return {page->Width, page->Height};
}

// ---- styles and packages ----

std::vector<OverlayStyle> Service::ListStyles() const { return listStyles(overlayDir_); }

json Service::OverlayPublic() {
  auto cfg = loadConfig();
  // On a failed load, the default overlay settings are used, with no fields.
  OverlaySettings overlay = cfg ? cfg->Overlay : OverlaySettings{};
  if (!cfg) overlay.Fields.clear();
  auto styles = ListStyles();
  auto style = styleByID(styles, EffectiveStyle(overlay.Style));
  // A chosen style that is no longer listed falls back to classic.
  if (!style) style = styleByID(styles, kClassic);
  ordered_json fields = ordered_json::object();
  for (const auto& [k, v] : overlay.Fields) fields[k] = v;
  FileConfig shape;
  // The behaviour is serialised through a whole FileConfig, so it has the same JSON shape as in
  // chat.json.
  shape.Overlay.Behavior = overlay.Behavior;
  ordered_json out = ordered_json::object();
  out["style"] = style->ID;
  out["fields"] = std::move(fields);
  out["behavior"] = ToJSON(shape)["overlay"]["behavior"];
  out["styles"] = styles;
  // The style's size is used only when both dimensions are positive; otherwise the chat defaults
  // apply.
  bool sized = style->Width > 0 && style->Height > 0;
  out["width"] = sized ? style->Width : kChatWidth;
  out["height"] = sized ? style->Height : kChatHeight;
  return json(out);
}

Result<OverlayStyle> Service::ImportOverlay(const std::string& source) {
  auto id = importOverlayPackage(overlayDir_, source);
  if (!id) return Fail(id.error());
  applog::Info("chat overlay imported", {{"id", *id}});
  // Reloads the pages, then reads the new style back from its folder for the return value.
  broadcastReload();
  return readOverlayStyle(overlayDir_, *id, *id);
}

qelm::Status Service::RemoveOverlay(const std::string& rawID) {
  auto id = sanitizeOverlayID(rawID);
  if (!id) return Fail(id.error());
  // Built-in designs cannot be removed; the id is sanitised before both this check and the path
  // join.
  if (IsBuiltinID(*id)) return Failf("cannot remove the built-in {} overlay", *id);
  if (chat::Trim(overlayDir_).empty()) return Fail("overlay directory is not configured");
  if (auto st = platform::RemoveAll(platform::Join(overlayDir_, *id)); !st) return st;
  std::optional<FileConfig> cached;
  {
    std::lock_guard lock(mu_);
    cached = cfg_;
  }
  // If the cached config uses the removed design (compared trimmed and lowercased), it switches to
  // classic. That save's failure is ignored; the folder is already gone.
  if (cached && chat::TrimLower(cached->Overlay.Style) == *id) {
    cached->Overlay.Style = std::string(kClassic);
    (void)SaveConfig(*cached);
  }
  broadcastReload();
  return {};
}

}  // namespace qelm::chatsvc
