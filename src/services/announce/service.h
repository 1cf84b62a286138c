#pragma once
// The announcement service, the "schedule" plugin: its settings in
// announce.json, read once and kept, the view the screen gets with secrets
// replaced by flags, and, while it runs, the loop that watches the channel's
// stream and posts the configured messages before, at the start of, during
// and after each stream. What the loop has done is kept in
// announce-state.json, written before anything is sent, so a restart or a
// crash while sending neither repeats nor loses a post.
//
// Locking, always in this order: sendMu_ (one delivery at a time, so a
// target never receives two posts at once), then saveMu_ (every write of
// announce.json and of the state file), then mu_ (the cached settings, the
// state, the run flags, the loop's thread handle). The state is copied
// under mu_ and written under saveMu_ without mu_. Nothing calls out (hub,
// bus, network) with mu_ held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/chat/plugin_bus.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/hub.h"
#include "core/service.h"
#include "services/announce/config.h"
#include "services/announce/sender.h"
#include "services/announce/state.h"
#include "services/announce/texts.h"
#include "schedule/render.h"
#include "schedule/twitch.h"

namespace qelm::announce {

inline constexpr std::chrono::seconds kTickEvery{20};
inline constexpr std::chrono::seconds kRetryWait{5};
inline constexpr std::chrono::hours kMarkKeep{48};
inline constexpr std::chrono::minutes kCatchUp{15};
inline constexpr std::chrono::seconds kSyncDebounce{4};
inline constexpr std::chrono::seconds kSyncLimit{120};
inline constexpr std::string_view kTestText = "Проверка связи из QELM: анонсы стрима будут приходить сюда.";
// The weekly post: how late after its moment it may still go out, how
// long a failed try waits before the next, and the background it draws
// fresh.
inline constexpr std::chrono::hours kPublishWindow{6};
inline constexpr std::chrono::minutes kPublishRetry{10};
inline constexpr std::string_view kFreshBackground = "dade-background.png";

// Whoever paints pictures for posts and backgrounds: the AI drawer.
// aspect: "16:9", "1:1" or "9:16". Gives the picture's bytes and MIME type.
class Drawer {
 public:
  virtual ~Drawer() = default;
  virtual Result<std::pair<std::string, std::string>> DrawImage(const Context& ctx, const std::string& prompt,
                                                                const std::string& aspect) = 0;
};

// What the screen shows of a message while the streamer edits it.
struct MessagePreview {
  std::string Text;
  std::string Image;  // a picture address or a "data:" address; empty: none
  std::string Note;   // hints for the streamer, joined by spaces
};
void to_json(ordered_json& j, const MessagePreview& p);

// The largest picture a link may give, and the largest file an import takes.
inline constexpr size_t kMaxDownload = 10 << 20;
inline constexpr std::chrono::seconds kDownloadTimeout{20};
inline constexpr int64_t kMaxImport = 30 << 20;

// "sample-" + the id in lower case with anything but a-z, 0-9 and "-"
// dropped + ".png": the last sample drawn for a message.
std::string sampleName(std::string_view messageID);

class Service : public core::Service, public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(std::string configPath, std::string statePath, TextSources sources);

  // The cached settings; read from the file on first use and after a
  // failed read.
  Result<FileConfig> config();
  Result<View> GetConfig();
  // Keeps the stored secrets of a target whose id and kind did not change
  // and the screen sent blank; checks, writes, then caches.
  qelm::Status SaveConfig(FileConfig incoming);
  // Empties the token and the address of the target with this id.
  qelm::Status ClearSecret(const std::string& targetID);

  // Wiring, before Start.
  void SetHub(std::shared_ptr<core::EventSink> hub);
  void SetBus(std::shared_ptr<chat::PluginBus> bus);
  void SetSender(std::shared_ptr<const Sender> sender);
  // Asked after a save that needs the plan copied to Twitch (the sync
  // debounces it).
  void SetSyncRequest(std::function<void()> fn);
  void SetClock(ClockFn clock);
  // The AI drawer (none: no drawn pictures), the schedule assets folder
  // ("" none) and the local server's base address its pages load designs
  // from ("" none; a final "/" is dropped).
  void SetDrawer(std::shared_ptr<Drawer> drawer);
  void SetAssetsDir(std::string dir);
  void SetAssetsURL(std::string url);
  // How pages become pictures (tests put a stand-in for the browser).
  void SetScreenshot(schedule::PictureCache::Shoot shoot);
  // The wait before a failed delivery's second try.
  void SetRetryWait(std::chrono::milliseconds wait);
  const TextSources& Sources() const { return sources_; }
  const std::string& StatePath() const { return statePath_; }

  // core::Service: "schedule". Start holds the chat bus (its stream state
  // polling runs while announcements are on) and starts the loop: a pass
  // at once, then one every 20 s. Stop cancels the loop, joins it and lets
  // the bus go.
  std::string Name() const override { return "schedule"; }
  qelm::Status Start() override;
  qelm::Status Stop() override;
  core::ServiceStatus Status() override;
  // Blocks until the loop has ended (returns at once when none runs).
  void Wait();

  // The Twitch schedule sync: at once, or 4 s after the last of several
  // asks (each ask re-arms the timer); one sync or delivery at a time.
  void SetTwitch(std::shared_ptr<schedule::Twitch> twitch);
  std::pair<schedule::SyncState, qelm::Status> SyncTwitch(const Context& ctx);
  void scheduleSync();
  schedule::SyncState TwitchState();
  // At most 10 distinct category names for the game field.
  Result<std::vector<std::string>> SearchCategories(const Context& ctx, std::string_view text);
  // How the sync's debounce waits: arms fn to run once after d and gives
  // the way to disarm it. Unset, a thread of the service waits.
  using TimerFn = std::function<std::function<void()>(std::chrono::milliseconds d, std::function<void()> fn)>;
  void SetTimer(TimerFn timer);
  // At shut-down: disarms a pending sync and waits for one that runs, so
  // none fires once the database and the server are gone.
  void Close();

  // The week picture. offset: 0 the current week, 1 the next one.
  std::string designsDir();
  std::string channel();
  schedule::ZonedTime weekStart(int offset, const FileConfig& c);
  Result<std::string> weekHTML(int offset, const FileConfig& c);
  Result<std::string> WeekHTML(int offset);
  // A fresh screenshot of the week, without the cache posts use.
  Result<std::string> RenderWeek(const Context& ctx, int offset);

  // The weekly post: whether a pass at now must make it (mu_ held), and
  // the post itself with one log entry a target. moment: the weekly
  // moment an automatic post belongs to; its fresh background is drawn
  // once and kept for its later tries. None: a post asked for now, which
  // draws anew.
  bool publishDue(Time now, const FileConfig& c);
  std::pair<std::vector<LogEntry>, qelm::Status> publish(const Context& ctx, const FileConfig& c,
                                                         std::optional<Time> moment = std::nullopt);
  // The post now; the failed targets' errors joined.
  qelm::Status PublishWeek(const Context& ctx);
  // A background painted by the drawer from the picture settings' prompt,
  // stored as the assets folder's file name.
  qelm::Status drawBackground(const Context& ctx, const std::string& name, const FileConfig& c);
  // A new drawn background "dade-<ms>.png"; the older drawn ones go, but
  // the selected one and the weekly post's stay.
  Result<std::string> GenerateBackground(const Context& ctx);
  // Gives a post its message's picture; a failure leaves it without one.
  // occurrence: a before-stream message's stream, or none.
  void attachPicture(const Context& ctx, const std::optional<schedule::Occurrence>& occurrence, const FileConfig& c,
                     const Message& m, Post& post);
  // A "dade" message's prompt with the post's title, game and channel.
  static std::string dadePrompt(const Message& m, const Post& post);
  // A picture by reference: an http(s) address downloaded, else a bare
  // file name of the assets folder. Gives the bytes and the MIME type.
  Result<std::pair<std::string, std::string>> pictureData(const Context& ctx, std::string_view reference);
  // The week picture of an announcement: next week's when the stream
  // falls in it. The same page at the same size is taken once.
  Result<std::string> weekPicture(const Context& ctx, const std::optional<schedule::Occurrence>& occurrence,
                                  const FileConfig& c);
  // The post of a message as it would go out now; a before-stream message
  // gets the plan's next stream, or a sample one and a note saying so.
  struct NowPost {
    Post post;
    std::optional<schedule::Occurrence> occurrence;
    std::string note;
  };
  NowPost postNow(const Context& ctx, const FileConfig& c, const Message& m);
  // What the message would look like now; nothing is sent or stored.
  Result<MessagePreview> Preview(const Context& ctx, Message m);
  // Has the drawer paint one sample for a "dade" message, keeps it as the
  // message's sample and previews the message with it.
  Result<MessagePreview> DrawSample(const Context& ctx, Message m);
  // A picture file copied into the assets folder under a new name; gives
  // that name. ImportPicture for posts, ImportBackground for the week.
  Result<std::string> ImportPicture(const std::string& path) { return importImage(path, "post"); }
  Result<std::string> ImportBackground(const std::string& path) { return importImage(path, "background"); }
  Result<std::string> importImage(const std::string& path, std::string_view prefix);

  // One pass of the loop.
  void Tick(const Context& ctx);
  // The delivery log, newest first.
  std::vector<LogEntry> Log();
  // Sends the test text to one target, enabled or not; one try.
  qelm::Status Test(const Context& ctx, const std::string& targetID);
  // Sends one message now, as it would look now, to its enabled targets.
  qelm::Status SendNow(const Context& ctx, const std::string& messageID);

 private:
  Service(std::string configPath, std::string statePath, TextSources sources);
  qelm::Status store(const FileConfig& c);
  void loop(std::stop_token stop, Context ctx);
  void broadcastStatus();
  void setError(const std::string& text);
  void loadState();  // mu_ held
  void saveState();  // mu_ not held
  struct Job {
    std::optional<schedule::Occurrence> occurrence;
    Message message;
  };
  std::vector<Job> beforeJobs(const FileConfig& c, Time now, bool& dirty);  // mu_ held
  std::vector<LogEntry> deliver(const Context& ctx, const FileConfig& c, const Message& m, const Post& p);
  qelm::Status sendOne(const Context& ctx, const Target& t, const Post& p);
  LogEntry record(const std::string& label, const std::string& target, const qelm::Status& err);
  Time now();
  std::string assetsDir();
  // A screenshot by the browser set now (mu_ not held).
  Result<std::string> shoot(const Context& ctx, std::string_view page, int width, int height);

  const std::string configPath_, statePath_;
  const TextSources sources_;
  std::mutex sendMu_;
  std::mutex saveMu_;
  std::mutex mu_;
  std::optional<FileConfig> cache_;
  std::function<void()> syncRequest_;
  ClockFn clock_ = SystemClock();
  std::chrono::milliseconds retryWait_ = kRetryWait;
  std::shared_ptr<core::EventSink> hub_;
  std::shared_ptr<chat::PluginBus> bus_;
  std::shared_ptr<const Sender> sender_;
  schedule::PictureCache::Shoot shoot_ = schedule::Screenshot;
  std::shared_ptr<Drawer> drawer_;
  std::string assetsDir_, assetsURL_;
  // The one week picture announcements keep; held while it is taken, so a
  // preview and the loop asking at once take it once.
  schedule::PictureCache weekCache_{[this](const Context& ctx, std::string_view page, int width, int height) {
    return shoot(ctx, page, width, height);
  }};

  StateFile state_;
  bool stateOK_ = false;
  bool running_ = false;
  std::string lastError_;
  chat::BusHold busHold_;
  Context loopCtx_;
  std::jthread loop_;
  bool loopRunning_ = false;
  std::condition_variable_any loopEnded_;
  int64_t watched_ = 0;  // the stream last seen live in this run; never stored
  std::shared_ptr<schedule::Twitch> twitch_;
  TimerFn timer_;
  std::function<void()> disarm_;   // the pending sync's
  struct TimerThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<TimerThread> timerThreads_;
  bool closed_ = false;
  Time publishTry_{};    // the automatic weekly post's last try in this run
  Time drawFailedFor_{};  // the weekly moment whose fresh background failed in this run
};

// The moment of the weekly post in the week holding now, in the plan's zone.
Time publishMoment(Time now, const FileConfig& c);
// The enabled targets a message goes to, in the settings' order.
std::vector<Target> selected(const FileConfig& c, const Message& m);

// Whether two plans are the same (their JSON, byte for byte).
bool sameSchedule(const schedule::Config& a, const schedule::Config& b);

}  // namespace qelm::announce
