#pragma once
// The "chat" plugin: owns chat.json and turns it into chat automations
// (commands answered through the chat bus, timed messages, replies to
// stream events, donation lines on the chat overlay), and holds the chat
// overlay styles and imported design packages.
//
// Locking: mu_ guards every field below it. It is never held while the
// bus, the hub or the donation intake is called, except that subscribing to
// the donation feed happens under it (the intake never calls a subscriber
// from Subscribe). automationMu_ orders installing and removing the
// automations, so a save and a stop cannot interleave their handles.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
#include "services/chat/config.h"
#include "services/chat/styles.h"
#include "services/chat/tts.h"
#include "server/http.h"
#include "tts/clips.h"
#include "tts/piper.h"
#include "tts/speaker.h"
#include "tts/vosk.h"
#include "tts/yandex.h"

namespace qelm::chatsvc {

// Sends one chat message; the bus's Send in the program.
using SendFn = std::function<Status(const Context&, const chat::SendRequest&)>;

// What the timers need of the stream: whether a poll has reported the live
// state, and whether the stream is live.
struct LiveState {
  bool known = false;
  bool live = false;
};

// Tests shorten time and watch what is sent.
struct Options {
  // The clock of the command cooldowns.
  ClockFn clock = SystemClock();
  // Empty: the bus's Send.
  SendFn send;
  // Empty: the bus's LiveKnown and Stream.
  std::function<LiveState()> liveState;
  // The length of one timer second.
  std::chrono::milliseconds timerSecond{1000};
  // The chat speech's voice; empty: the engine the settings name.
  std::function<Result<std::shared_ptr<tts::Speaker>>(const TTSSettings&)> speaker;
  // The Yandex SpeechKit address; empty: the built-in one.
  std::string yandexURL;
};

// A donation as a chat overlay line ("chat:event").
chat::OverlayEvent DonationEvent(const donations::Donation& d);

class Service : public core::OverlayPlugin, public std::enable_shared_from_this<Service> {
 public:
  // hub and bus may be absent (nothing is broadcast; Start fails).
  static std::shared_ptr<Service> New(std::shared_ptr<core::Hub> hub, std::shared_ptr<chat::Bus> bus,
                                      std::string configPath, std::string overlayDir, Options opts = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes effect at the next start or save of the automations.
  void SetDonations(std::shared_ptr<donations::DonationSource> source);

  std::string Name() const override { return "chat"; }
  qelm::Status Start() override;
  core::ServiceStatus Status() override;
  qelm::Status Stop() override;
  core::PluginManifest Manifest() override;
  core::Size OverlaySize(std::string_view pageID) override;

  // A fresh read of chat.json.
  Result<FileConfig> GetConfig();
  qelm::Status SaveConfig(FileConfig next);

  // Styles and packages.
  std::vector<OverlayStyle> ListStyles() const;
  // What the chat overlay page loads: no secrets, none of the speech settings.
  json OverlayPublic();
  Result<OverlayStyle> ImportOverlay(const std::string& source);
  qelm::Status RemoveOverlay(const std::string& id);

  // Reads chat.json again and caches it; the shell reads the overlay's
  // ignored users through it.
  Result<FileConfig> loadConfig();

  // ---- chat speech ----
  // The shared speech engines and the spoken alerts' Yandex key.
  void SetSpeech(std::shared_ptr<tts::Piper> piper, std::shared_ptr<tts::Vosk> vosk,
                 std::function<std::string()> yandexKey);
  // Serves "/overlay/tts" and everything below "/overlay/tts/".
  server::Handler TTSHandler();
  // Synthesises the text with the current voice and waits for the clip;
  // no role, ban, cooldown or switch applies.
  Result<TTSItem> TestTTS(const Context& ctx, const std::string& user, const std::string& text, bool send);
  // Announces a clip of the text without waiting for its synthesis.
  qelm::Status Say(const std::string& user, const std::string& text);
  void SkipTTS();

 private:
  Service(std::shared_ptr<core::Hub> hub, std::shared_ptr<chat::Bus> bus, std::string configPath,
          std::string overlayDir, Options opts);

  void broadcastStatus();
  void broadcastReload();
  void onBusStopped(const std::string& lastError);

  void installAutomations();
  void clearAutomations();
  void clearAutomationsLocked(std::unique_lock<std::mutex>& automation);
  void handleCommand(const Command& cmd, const chat::Incoming& msg, const std::string& args);
  void sendSpec(const ReplySpec& spec, const chat::Incoming* msg, const std::string& args);
  void sendSpecEvent(const ReplySpec& spec, const chat::OverlayEvent& ev);
  void sendRequest(const chat::SendRequest& req);
  void runStreamEvents(const chat::OverlayEvent& ev);
  void runTimer(Timer t, Context ctx);
  void handleDonation(const donations::Donation& d);
  LiveState liveState() const;

  // Chat speech (speech.cpp).
  TTSSettings ttsSettings() const;
  void installTTS(const FileConfig& cfg, std::vector<core::Subscription>& handles);
  void ttsMessage(const chat::Incoming& msg);
  void ttsRedemption(const twitch::Redemption& r);
  bool coolingDown(const std::string& login, int64_t cooldownSec);
  bool firstTime(const std::string& key);
  Result<TTSItem> speak(const TTSSettings& s, const std::string& user, const std::string& login,
                        const std::string& text, const std::string& raw);
  Result<TTSItem> startTTS(const TTSSettings& s, const std::string& user, const std::string& text);
  Result<std::shared_ptr<tts::Speaker>> speaker(const TTSSettings& s);
  void broadcastSpeak(const TTSItem& item);
  void stopSpeechTasks();

  const std::shared_ptr<core::Hub> hub_;
  const std::shared_ptr<chat::Bus> bus_;
  const std::string configPath_;
  const std::string overlayDir_;
  const Options opts_;

  std::mutex automationMu_;

  mutable std::mutex mu_;
  bool running_ = false;
  std::string lastError_;
  int64_t rateLimited_ = 0;  // replies the send limit had no room for
  // Nothing loaded yet while empty.
  std::optional<FileConfig> cfg_;
  // The automations' handlers: dropping them unregisters them.
  std::vector<core::Subscription> subs_;
  std::shared_ptr<donations::DonationSource> donations_;
  std::optional<Context> timerStop_;
  std::vector<std::jthread> timers_;
  // Normalised command name to when it last answered; never cleared.
  std::map<std::string, Time, std::less<>> cooldowns_;
  bool heldBus_ = false;
  // Replies to stream events, each on a task of its own so a slow send
  // does not hold the bus's thread; joined at destruction. Its own lock.
  core::TaskGroup tasks_;

  // Chat speech. speechMu_ guards the engines, the key source and the two
  // maps; it is never held while synthesising or broadcasting.
  mutable std::mutex speechMu_;
  std::shared_ptr<tts::Piper> piper_;
  std::shared_ptr<tts::Vosk> vosk_;
  std::function<std::string()> yandexKey_;
  // Login to the time of that viewer's last accepted message.
  std::map<std::string, Time> ttsCooldowns_;
  // Login, a zero byte and the message text to when it was first seen.
  std::map<std::string, Time> ttsRecent_;
  const net::HTTPClient yandexClient_;
  // Shared with the tasks that wait for a clip, so the store outlives them.
  const std::shared_ptr<tts::Clips> clips_ = std::make_shared<tts::Clips>(40);
  // Waits for a reward's clip before fulfilling it; stopped and joined by
  // Stop and the destructor, so no late result reaches a stopped bus.
  core::TaskGroup speechTasks_;
};

}  // namespace qelm::chatsvc
