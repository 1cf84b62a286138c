#pragma once
// The "donations" plugin: owns donate.json, turns every donation into an
// alert for the alert page ("donate:alert") and into progress of the
// donation goal, fans every change of its settings out to the pages and
// workers that depend on it, and describes its overlay pages.
//
// Locking: saveMu_ serialises every change of the settings from reading to
// fan-out, so changes are saved and fanned out in the order they took it.
// mu_ guards the fields below it; it is held while the file is first
// loaded and while subscribing to or unsubscribing from the donation
// intake, otherwise only for short reads and writes. saveMu_ is always
// taken before mu_, never while holding it. Nothing is broadcast under mu_.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/extra_pages.h"
#include "core/json.h"
#include "core/service.h"
#include "core/subscription.h"
#include "donations/donation.h"
#include "donations/source.h"
#include "server/http.h"
#include "services/donate/config.h"
#include "services/donate/kept_alerts.h"
#include "services/donate/designs.h"
#include "services/donate/events.h"
#include "services/donate/goal_hub.h"
#include "services/donate/voices.h"
#include "core/task_group.h"
#include "services/donate/goalkit/goalcore/snapshot.h"
#include "services/donate/goalkit/goalcore/widget_url.h"
#include "services/donate/goalkit/goalfields/fields.h"

namespace qelm::donate {

inline constexpr std::string_view kPluginName = "donations";
inline constexpr std::string_view kAlreadyRunning = "donations is already running";
inline constexpr std::string_view kSaveFailed = "не удалось сохранить настройки донатов";

// The hub's Broadcast, the one operation the plugin needs of it.
using BroadcastFn = std::function<void(std::string_view event, const json& payload)>;

// The payload of "donate:alert". test, voice, tier, look and kind are left
// out when empty or false.
struct Alert {
  std::string ID;
  std::string User;
  std::string Message;
  double Amount = 0;
  std::string Currency;
  std::string AmountText;
  std::string Sum;
  std::string Symbol;
  std::string Provider;
  bool Test = false;
  std::string Voice;
  std::string Tier;
  std::optional<AlertLook> Look;
  std::string Kind;
  bool operator==(const Alert&) const = default;
};
void to_json(ordered_json& j, const Alert& a);
void to_json(json& j, const Alert& a);

// The donation's compared amount: the rouble sum when above 0, else the
// amount in its own currency.
// The alert settings as the alert page may see them: no widget links (they
// carry the streamer's tokens) and no SpeechKit key.
ordered_json overlayAlerts(AlertSettings a);

double ComparedAmount(const donations::Donation& d);

// The tier a compared amount chooses among enabled tiers with a sum above 0
// (the last of equal sums wins), or null.
const AlertTier* ChooseTier(const std::vector<AlertTier>& tiers, double amount);

// The goal as the front end sees it ("donate:goal").
struct GoalState {
  std::string Source;
  std::string Title;
  double Current = 0;
  double Target = 0;
  std::string Currency;
  bool Active = false;
  bool Connected = false;
  std::string Provider;
  std::string Error;
  bool operator==(const GoalState&) const = default;
};
void to_json(ordered_json& j, const GoalState& g);

// What the look editor receives for one design.
struct GoalLook {
  Design Info;
  std::vector<goalfields::Field> Fields;
  ordered_json Values = ordered_json::object();
};
void to_json(ordered_json& j, const GoalLook& l);

// The merged look of a design: its defaults with the stored values laid
// over them (values a manifest's options no longer allow are ignored), dev
// keys removed.
ordered_json MergedLook(const Design& d, const ordered_json& stored);

struct Options {
  // Fails a step of every save, for tests.
  SaveFault saveFault;
  // Fails a file of the copy of an imported design into place, for tests.
  CopyFault designCopyFault;
  // How often an idle goal stream carries a keep-alive.
  std::chrono::milliseconds keepalive{25000};
  // The web-font service the goal pages load families from.
  std::string webFonts;
  // The clock of sample ids, for tests.
  std::function<int64_t()> unixNanos;
  // The goal widget providers; null: DonationAlerts and DonateX at their
  // real addresses.
  std::shared_ptr<const goalcore::Registry> goalProviders;
  // The site domains of widget addresses; unset: the program's own.
  std::optional<goalcore::Sites> goalSites;
  // How often the goal widget watcher asks its session for its status.
  std::chrono::milliseconds widgetPoll{2000};
  // How the watcher waits between attempts; tests note the schedule.
  goalcore::BackoffWaitFn widgetBackoffWait;
};

class Service : public core::OverlayPlugin, public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(BroadcastFn hub, std::string configPath, std::string mediaDir,
                                      std::string goalDir, Options opts = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Set once before any start.
  void SetDonations(std::shared_ptr<donations::DonationSource> source);
  void SetExtraPages(std::shared_ptr<core::ExtraPages> pages);
  // The chat bus, held only while the plugin runs with a Twitch event
  // alert enabled.
  void SetChatBus(std::shared_ptr<ChatBus> bus);
  // The shared speech engines the spoken alerts use.
  void SetSpeechEngines(std::shared_ptr<tts::SpeechStore> engines) { voices_.SetEngines(std::move(engines)); }

  std::string Name() const override { return std::string(kPluginName); }
  qelm::Status Start() override;
  core::ServiceStatus Status() override;
  qelm::Status Stop() override;
  // Stop, then end the goal pages' streams; at shut-down.
  void Close();
  core::PluginManifest Manifest() override;
  core::Size OverlaySize(std::string_view pageID) override;

  // A copy of the settings, or why they cannot be read.
  Result<FileConfig> GetConfig();
  // A save from the window: normalised, validated, the design checked; the
  // goal's collected sum and stored looks stay as they are.
  qelm::Status SaveConfig(FileConfig next);

  // A sample donation alert ("Зритель" and 500 for a blank name and an
  // amount not above 0); PreviewAlert broadcasts it to the alert pages.
  Alert SampleAlert(std::string_view user, double amount, std::string_view message);
  void PreviewAlert(std::string_view user, double amount, std::string_view message);

  // ---- the goal ----
  GoalState GetGoalState();
  qelm::Status SetGoalCollected(double amount);
  std::vector<Design> Designs();
  Result<Design> ImportDesign(const std::string& path);
  // An alert picture or sound copied into the media folder (media.h); its
  // address for a settings field.
  Result<std::string> ImportMedia(std::string_view kind, const std::string& path);
  qelm::Status RemoveDesign(const std::string& id);
  Result<GoalLook> GoalFields(const std::string& designID);
  qelm::Status SetGoalLookField(const std::string& designID, const std::string& key, const std::string& text);
  qelm::Status ResetGoalLook(const std::string& designID);
  // Sends the current progress to the goal pages and "donate:goal" to the hub.
  void publishGoal();
  GoalHub& goalHub() { return goals_; }

  // ---- Twitch events ----
  // A sample alert of one of the six kinds (the exact names only).
  Result<Alert> SampleEventAlert(const std::string& kind);
  qelm::Status PreviewEventAlert(const std::string& kind);
  // Why the chat bus could not be held; "" when all is well.
  std::string EventsStatus();
  // The bus's event handler (public for the tests).
  void onTwitchEvent(const chat::OverlayEvent& ev);

  // The alerts' SpeechKit key; "" while the settings cannot be read.
  std::string YandexKey();

  // The routes under "/overlay/goal" and "/overlay/donate/".
  server::Handler Handler();

  // The subscriber of the donation intake (public for the intake's tests).
  void onDonation(const donations::Donation& d);

 private:
  Service(BroadcastFn hub, std::string configPath, std::string mediaDir, std::string goalDir, Options opts);

  Result<FileConfig> config();
  Result<FileConfig> configLocked();
  qelm::Status update(const std::function<qelm::Status(FileConfig&)>& change);
  void applyChange(bool running, const FileConfig& old, const FileConfig& next);
  Alert alert(const donations::Donation& d, const AlertSettings& settings);
  void setError(std::string text);
  void broadcastStatus();
  void broadcast(std::string_view event, const json& payload);
  bool designKnown(std::string_view id);
  Design activeDesign(const FileConfig& c);
  void syncEvents(const TwitchAlerts& events);
  Alert eventAlert(std::string_view kind, const TwitchAlert& settings, const std::string& user, int64_t count,
                   std::string message, std::chrono::system_clock::time_point now);
  std::optional<goalcore::ProgressSnapshot> progress();
  void goalReactions(bool running, const FileConfig& old, const FileConfig& next);

  // ---- the goal widget watcher (goal_widget.cpp) ----
  struct WidgetState;
  // Starts, keeps or stops the watcher to match the goal settings, then
  // publishes the goal (unless the running watcher already matches).
  void applyGoalSource(const GoalSettings& goal);
  // Cancels the watcher without waiting for it and clears the widget state.
  void stopWidget();
  void runWidget(const Context& ctx, uint64_t gen, const std::string& url);
  qelm::Status watchWidget(const Context& ctx, uint64_t gen, const std::string& url);
  // Applies a change of the watcher `gen`; publishes when anything changed.
  void setWidget(const Context& ctx, uint64_t gen, const std::function<void(WidgetState&)>& change);
  std::string widgetError(const Error& err, const std::string& url) const;

  void serve(server::Request& req, server::ResponseWriter& w);
  void serveStatic(std::string_view name, server::ResponseWriter& w);
  void serveDesign(server::Request& req, server::ResponseWriter& w, std::string_view rest);
  void serveDesignIndex(const Design& d, server::ResponseWriter& w);
  ordered_json widgetConfig(const Design& d);

  const BroadcastFn hub_;
  const std::string configPath_;
  const std::string mediaDir_;
  const std::string goalDir_;
  const Options opts_;
  GoalHub goals_;
  KeptAlerts kept_;
  DesignStore designs_;
  VoiceStore voices_;

  std::mutex saveMu_;
  mutable std::mutex mu_;
  FileConfig cfg_;
  bool loaded_ = false;
  bool running_ = false;
  bool closed_ = false;
  std::string lastError_;
  std::shared_ptr<donations::DonationSource> source_;
  core::Subscription subscription_;
  std::shared_ptr<core::ExtraPages> extraPages_;
  std::shared_ptr<ChatBus> bus_;
  core::Subscription busHandle_;
  bool busHeld_ = false;
  std::string eventsError_;
  GiftLedger gifts_;
  // What the goal widget watcher last learned of the streamer's widget.
  struct WidgetState {
    bool connected = false;
    std::string provider;
    std::string err;
    goalcore::ProgressSnapshot progress;
    bool has = false;
    bool operator==(const WidgetState&) const = default;
  } widget_;
  // The running watcher: its context (cancelled to stop it), the address it
  // watches and its generation; changes of any other generation are
  // dropped, so a stopped watcher never touches its successor's state.
  std::optional<Context> widgetCtx_;
  std::string widgetURL_;
  uint64_t widgetGen_ = 0;
  std::shared_ptr<const goalcore::Registry> providers_;
  goalcore::Sites sites_;
  // The watcher tasks; joined by Close. Last member, so it is joined
  // before anything a task uses goes away.
  core::TaskGroup widgetTasks_;
};

}  // namespace qelm::donate
