#pragma once
// The "counters" plugin's service: built once by the shell, started and
// stopped by the registry any number of times. It hands out and saves the
// settings, keeps every counter's value in counter-values.json and the
// newest changes in counter-log.json, and answers the counters' chat
// commands while it runs. Every change of a number passes through change,
// so chat, the panel and the OBS dock share one set of bounds and one
// write order. Add, Set, Values, Log, SaveConfig and the manifest work
// whether or not the plugin runs.
//
// Locking: saveMu_ (saving the settings and every write of the values
// file, so the file always ends up holding the newest snapshot) before
// mu_ (everything else that changes). mu_ is held for in-memory work and
// the first read of each file, never while the bus or a donation source is
// called; the hub calls back into no service, so events go out under
// saveMu_. The timer watcher runs on a thread of its own (watcher_), each
// zero chat line and scene switch on one more (actions_); Stop joins both.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
#include "server/http.h"
#include "services/common/cached.h"
#include "services/common/run_state.h"
#include "services/counter/assets.h"
#include "services/counter/config.h"


namespace qelm::counter {

// The hub and the chat bus as the plugin sees them (core/hub.h,
// core/chat/plugin_bus.h): core::SinkOf and chat::PluginBusOf give the
// program's own.
using Broadcaster = core::EventSink;
using ChatBus = chat::PluginBus;

// A timer's stored state; the timers give it its meaning.
struct TimerState {
  bool Running = false;
  int64_t BaseMs = 0;
  int64_t StartedAt = 0;  // Unix milliseconds
  bool Fired = false;
  bool Set = false;
  int64_t StreamAt = 0;  // left out of the file when 0
  bool operator==(const TimerState&) const = default;
};

// counter-values.json.
struct ValuesFile {
  std::map<std::string, int64_t> Values;
  std::map<std::string, double> Remainders;  // "<counter>:<rule>"
  std::map<std::string, TimerState> Timers;
};

// A timer as callers and pages see it: ms at the moment at (Unix
// milliseconds); a running timer moves on from there by the clock.
struct TimerView {
  std::string Mode;
  bool Running = false;
  int64_t Ms = 0;
  int64_t At = 0;
  std::string Format;
  std::string Zero;  // the zero text of a fired countdown; left out when empty
  bool operator==(const TimerView&) const = default;
};

// The payload of "counter:update".
struct Update {
  std::string ID;
  int64_t Value = 0;
  int64_t Delta = 0;
  std::string By;
  std::optional<counter::TimerView> Timer;
};

// One change as the log keeps it; the payload of "counter:log".
struct LogEntry {
  Time At{};
  std::string ID;
  std::string Name;
  int64_t Delta = 0;
  int64_t Value = 0;
  std::string By;
  std::string Reason;
  bool operator==(const LogEntry&) const = default;
};

inline constexpr size_t kLogKeep = 300;
inline constexpr std::string_view kReasonPanel = "панель";
inline constexpr std::string_view kReasonChat = "команда в чате";

// The page id and address of a counter's overlay page.
std::string pageID(std::string_view counterID);
std::string PagePath(std::string_view counterID);

// The value a counter may hold: within ±1,000,000,000, then its minimum
// (or, without one, not below 0 unless negatives are allowed and it is no
// timer), then its maximum.
int64_t bounds(const Counter& c, int64_t v);
// a + b and a × b, held at the ends of int64_t instead of overflowing.
int64_t saturatingAdd(int64_t a, int64_t b);
int64_t saturatingMul(int64_t a, int64_t b);

// A chat command of a number counter, as parseCommand reads it.
struct Command {
  enum class Action { Show, Add, Set } action = Action::Show;
  int64_t amount = 0;
  bool operator==(const Command&) const = default;
};
// The command of a counter with command word `command` (lower case, no
// "!") and step `step` in text, or nothing when text is not its command.
std::optional<Command> parseCommand(std::string_view text, std::string_view command, int64_t step);
// Whether the sender may change values under role.
bool canChange(std::string_view role, const chat::Incoming& msg);
// The template with "{name}" and "{value}" put in, in one pass.
std::string render(std::string_view tmpl, std::string_view name, int64_t value);

// A chat command of a timer counter, as parseTimerCommand reads it: an
// action ("start", "pause", "reset"), seconds to add (negative: take), a
// time to set, or showing the value.
struct TimerCommand {
  std::string Action;
  int64_t Add = 0;
  int64_t SetSec = 0;
  bool HasSet = false;
  bool Show = false;
  bool operator==(const TimerCommand&) const = default;
};
// The command of a timer with command word `command` (lower case, no "!")
// in text, or nothing when text is not its command.
std::optional<TimerCommand> parseTimerCommand(std::string_view text, std::string_view command);
// The template with "{name}" and "{value}" (the seconds in the timer's
// format) put in, in one pass.
std::string renderTimer(std::string_view tmpl, int64_t seconds, const Counter& c);

// ---- the rules ----
// The reason a rule's change is logged with: "донат" for "donation", ….
std::string_view sourceLabel(std::string_view source);
// Trimmed, lower case, "ё" as "е".
std::string normalizeWord(std::string_view text);
// Whether one non-empty word of the comma-separated list occurs in text,
// both normalised.
bool containsAny(std::string_view text, std::string_view list);
// Whether the rule takes an occurrence of source with this message (a
// redemption's: the reward's title), test flag and amount.
bool matches(const Rule& r, std::string_view source, std::string_view message, bool test, double amount);

// The configuration one counter's page loads.
struct PageConfig {
  std::string ID;
  std::string Name;
  int64_t Value = 0;
  counter::Look Look;
  int64_t Width = 0, Height = 0;
  std::string FontURL;
  std::string BackgroundURL;
  std::string Kind;
  std::optional<counter::TimerView> Timer;
};
void to_json(ordered_json& j, const PageConfig& p);

// Whether a timer counts towards zero ("countdown", "subathon").
bool countsDown(const Counter& c);
// Whole seconds (a negative number as 0) in a timer format.
std::string FormatSeconds(int64_t seconds, std::string_view format);
// "1ч 30м", "2m30s", "90": whole seconds; nothing for text that is no
// duration, or one too long to count.
std::optional<int64_t> parseDuration(std::string_view text);

void to_json(ordered_json& j, const TimerState& t);
void to_json(ordered_json& j, const ValuesFile& v);
void to_json(json& j, const Update& u);
void to_json(json& j, const TimerView& v);
void to_json(ordered_json& j, const TimerView& v);
void to_json(json& j, const LogEntry& e);
void to_json(ordered_json& j, const LogEntry& e);

class Service : public core::OverlayPlugin, public std::enable_shared_from_this<Service> {
 public:
  // hub and bus may be absent: nothing is broadcast, no chat is read.
  static std::shared_ptr<Service> New(std::shared_ptr<Broadcaster> hub, std::shared_ptr<ChatBus> bus,
                                      std::string configPath, std::string valuesPath, std::string assetsDir);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Name() const override { return "counters"; }
  qelm::Status Start() override;
  qelm::Status Stop() override;
  core::ServiceStatus Status() override;
  core::PluginManifest Manifest() override;
  core::Size OverlaySize(std::string_view pageID) override;

  void SetLogPath(std::string path);
  void SetDonations(std::shared_ptr<donations::DonationSource> source);
  // The start of the stream in progress; the zero time when none is.
  void SetStreamStart(std::function<Time()> fn);
  void SetSceneSwitcher(std::function<qelm::Status(const std::string& scene)> fn);
  // Before first use only.
  void SetClock(ClockFn now);
  // Waits out one 500 ms tick of the timer watcher; false when ctx ended
  // first. Empty: ctx.SleepFor. Before Start only; tests step the watcher
  // through it.
  void SetTickWait(std::function<bool(const Context& ctx, std::chrono::milliseconds d)> fn);
  // Whether the overlay pages are served: until they are, the manifest
  // offers none, so OBS is never handed an address that answers 404.
  void SetPagesServed(bool on);
  // Called after every successful save; by default it removes the asset
  // folders of counters the saved settings no longer hold.
  void SetOrphanSweep(std::function<void(const FileConfig& saved)> fn);

  // A private copy of the settings; the file is read until one read
  // succeeds, then held.
  Result<FileConfig> config();
  Result<FileConfig> GetConfig() { return config(); }
  qelm::Status SaveConfig(FileConfig next);

  // Every stored value (removed counters' too), number counters that never
  // changed left out.
  Result<std::map<std::string, int64_t>> Values();
  // One entry of Values; 0 when missing or unreadable.
  int64_t Value(const std::string& id);
  // The panel's and the OBS dock's changes.
  Result<int64_t> Add(const std::string& id, int64_t delta);
  Result<int64_t> Set(const std::string& id, int64_t value);
  // The one path of every change of a number: bounds, write, event, log.
  // On a failed write the old value stays and is returned with the error.
  std::pair<int64_t, qelm::Status> change(const std::string& id, const std::string& by, std::string_view reason,
                                          const std::function<int64_t(int64_t)>& fn);
  // The newest entries first, of one counter or (id empty) of all; limit
  // 1..300, anything else 100.
  std::vector<LogEntry> Log(const std::string& id, int limit);

  // ---- timers ----
  // The timer now; "таймер %q не найден" when the id names no timer.
  Result<counter::TimerView> TimerView(const std::string& id);
  // "start", "pause" or "reset". A failed write leaves the timer as it was.
  Result<counter::TimerView> ControlTimer(const std::string& id, const std::string& action);
  // The watcher: every tick checkZero, every fourth (the first among them)
  // followStream, until ctx ends.
  void watchTimers(const Context& ctx);
  // Stops the running countdowns that reached zero and runs their zero
  // actions; writes again a values file a failed write left behind.
  void checkZero();
  // Starts and pauses the timers that follow the stream.
  void followStream();
  // Waits for the zero chat lines and scene switches under way.
  void waitZeroActions();

  // ---- rules (registered while the plugin runs) ----
  void onEvent(const chat::OverlayEvent& ev);
  void onDonation(const donations::Donation& d);
  // One occurrence against every rule of every counter: at most one
  // change per counter.
  void applyRules(std::string_view source, std::string_view user, std::string_view message, bool test, double units,
                  double amount);
  // Whole firings of `per` in the key's remainder plus units; the rest,
  // to hundredths, becomes the remainder.
  int64_t takeUnits(const std::string& key, double units, double per);

  // ---- the overlay pages and their files ----
  // The pages under "/overlay/counter/": the embedded page files, each
  // counter's page, its configuration and its saved files.
  server::Handler Handler();
  PageConfig pageConfig(const Counter& c);
  // Copies a chosen file into the counter's folder; the settings are not
  // changed, so the file is served only once a save names it.
  Result<Asset> ImportAsset(const std::string& id, const std::string& kind, const std::string& path);
  // Before first use only.
  void SetImportHook(ImportHook hook) { importHook_ = std::move(hook); }

  // ---- chat commands (registered while the plugin runs) ----
  void onChat(const chat::Incoming& msg);
  void runCommand(const counter::Commands& cmds, const Counter& c, const Command& cmd, const chat::Incoming& msg);
  // Whether a value reply of this counter may go out now; records the time
  // when it may.
  bool showAllowed(const std::string& id, int64_t cooldownSec);
  void reply(const std::string& text, const chat::Incoming& msg);

  // Stores the last error and broadcasts the status.
  void setError(const std::string& text);

 private:
  Service(std::shared_ptr<Broadcaster> hub, std::shared_ptr<ChatBus> bus, std::string configPath,
          std::string valuesPath, std::string assetsDir);

  void serve(const server::Request& req, server::ResponseWriter& w);
  void broadcast(std::string_view event, const json& payload);
  void broadcastStatus();
  Result<FileConfig> configLocked();
  Result<std::map<std::string, int64_t>*> valuesLocked();
  ValuesFile snapshotLocked() const;
  std::vector<LogEntry>& logLocked();
  void addLog(int64_t delta, int64_t value, const std::string& by, std::string_view reason, const Counter& c);

  // ---- what the timers and the rules take over ----
  // A timer counter's change; the timers give it its meaning.
  std::pair<int64_t, qelm::Status> changeTimer(const Counter& c, const std::string& by, std::string_view reason,
                                               const std::function<int64_t(int64_t)>& fn);
  // A timer's current time in whole seconds, when it has one.
  std::optional<int64_t> timerSecondsLocked(const Counter& c, Time now);
  // mu_ held. The timer's state, created on first use; null (and err set)
  // when the values cannot be read.
  TimerState* stateLocked(const Counter& c, qelm::Status* err);
  int64_t timerMsLocked(Time now, const Counter& c);
  void settleLocked(TimerState& t, Time now, const Counter& c);
  counter::TimerView viewLocked(Time now, const Counter& c);
  // The body of ControlTimer; edit changes the state before it is saved.
  Result<counter::TimerView> controlTimer(const std::string& action, const std::function<void(TimerState&)>& edit,
                                          const Counter& c);
  // A timer counter's chat command: true when text was its command.
  bool timerCommand(const counter::Commands& cmds, const Counter& c, const chat::Incoming& msg);
  void runTimerCommand(const counter::Commands& cmds, const Counter& c, const TimerCommand& cmd,
                       const chat::Incoming& msg);
  // Adds units back to a remainder (a change that failed took them).
  void giveBack(const std::string& key, double units);
  // Writes the values file when the memory holds what no write carried
  // yet (a remainder, a fired timer whose write failed); its error.
  qelm::Status saveIfBehind();
  // saveMu_ held: writes the snapshot taken at generation gen.
  qelm::Status writeValues(const ValuesFile& snap, uint64_t gen);
  void zeroActions(const Counter& c, const std::function<qelm::Status(const std::string&)>& setScene);

  const std::shared_ptr<Broadcaster> hub_;
  const std::shared_ptr<ChatBus> bus_;
  const std::string configPath_;
  const std::string valuesPath_;
  const std::string assetsDir_;
  ClockFn now_ = SystemClock();
  ImportHook importHook_;

  std::mutex saveMu_;

  std::mutex mu_;
  plugin::Cached<FileConfig> cfg_;
  std::map<std::string, int64_t> values_;
  std::map<std::string, double> remainders_;
  std::map<std::string, TimerState> timers_;
  bool valuesOK_ = false;
  // Counts the in-memory changes of the values file's content that no
  // write has to carry besides the write of the change itself (remainders,
  // fired timers); savedGen_ is the count the last successful write had.
  uint64_t gen_ = 0, savedGen_ = 0;
  plugin::RunState run_;
  chat::BusHold busHold_;
  std::map<std::string, Time> shownAt_;
  std::shared_ptr<donations::DonationSource> donations_;
  core::Subscription donSub_;
  std::function<Time()> streamStart_;
  std::function<qelm::Status(const std::string&)> setScene_;
  std::function<void(const FileConfig&)> orphanSweep_;
  bool pagesServed_ = false;
  std::string logPath_;
  std::vector<LogEntry> log_;
  bool logOK_ = false;
  chat::GiftBundles gifts_;
  std::function<bool(const Context&, std::chrono::milliseconds)> tickWait_;
  core::TaskGroup watcher_;
  core::TaskGroup actions_;
};

}  // namespace qelm::counter
