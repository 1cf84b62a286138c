// Chat speech of the chat plugin: which chat messages and channel-point
// redemptions are read aloud, their clips, and the speech page's routes.
#include <algorithm>
#include <chrono>

#include "applog/log.h"
#include "core/chat/rules.h"
#include "core/chat/text.h"
#include "embed_chat_static.h"
#include "services/chat/service.h"
#include "tts/yandex.h"

namespace qelm::chatsvc {

namespace {

using namespace std::chrono_literals;

// A clip's synthesis is limited to 30 s. The fulfilment wait gets 45 s, more than the clip limit.
// Yandex requests time out at 30 s.
constexpr auto kClipLimit = 30s;
constexpr auto kFulfilLimit = 45s;
constexpr auto kYandexTimeout = 30s;

// This wraps a tts::Yandex value so speaker() can return it through the same Speaker pointer as
// Piper and Vosk.
class YandexSpeaker : public tts::Speaker {
 public:
  explicit YandexSpeaker(tts::Yandex y) : y_(std::move(y)) {}
  Result<tts::Audio> Speak(const Context& ctx, std::string_view text) override { return y_.Speak(ctx, text); }

 private:
  tts::Yandex y_;
};

// The file is looked up in the embedded chat assets; if absent, the response is a 404. Otherwise
// it is sent with no-cache.
void serveStatic(server::ResponseWriter& w, const char* file, const char* type) {
  auto data = embed::chat_static().Find(file);
  if (!data) return server::WriteError(w, 404, server::kNotFound);
  w.Header().Set("Content-Type", type);
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(*data);
}

}  // namespace

// These are swapped under speechMu_, the same lock speaker() uses when it copies them.
void Service::SetSpeech(std::shared_ptr<tts::Piper> piper, std::shared_ptr<tts::Vosk> vosk,
                        std::function<std::string()> yandexKey) {
  std::lock_guard lock(speechMu_);
  piper_ = std::move(piper);
  vosk_ = std::move(vosk);
  yandexKey_ = std::move(yandexKey);
}

// The section is copied under mu_ and parsed outside it. With no cached config, or when parsing
// fails, the defaults apply.
TTSSettings Service::ttsSettings() const {
  std::optional<ordered_json> section;
  {
    std::lock_guard lock(mu_);
    if (cfg_) section = cfg_->TTS;
  }
  // The cached section was normalised when it was read or saved.
  return TTSFromJSON(section).value_or(DefaultTTS());
}

// Handlers are added only when the parsed section is enabled, and the redemption handler only with
// a reward ID. The callbacks hold a weak pointer, so they do nothing once the service is gone.
void Service::installTTS(const FileConfig& cfg, std::vector<core::Subscription>& handles) {
  auto s = TTSFromJSON(cfg.TTS);
  if (!s || !s->Enabled) return;
  std::weak_ptr<Service> weak = weak_from_this();
  handles.push_back(bus_->OnMessage([weak](chat::Incoming msg) {
    if (auto self = weak.lock()) self->ttsMessage(msg);
  }));
  if (s->RewardEnabled && !s->RewardID.empty()) {
    handles.push_back(bus_->OnRedemption([weak](twitch::Redemption r) {
      if (auto self = weak.lock()) self->ttsRedemption(r);
    }));
  }
}

// Settings are re-read for each message. Announcements, known bots and the skip command are never
// read aloud; only a moderator or the broadcaster can trigger the skip. Reward messages are left
// to the redemption path. Other commands, or any non-command message while AllMessages is off, are
// dropped before the permission and cooldown checks.
void Service::ttsMessage(const chat::Incoming& msg) {
  TTSSettings s = ttsSettings();
  if (!s.Enabled || !msg.Announcement.empty()) return;
  std::string login = ttsLogin(msg.Login);
  if (chat::IsKnownChatBot(login)) return;
  chat::ParsedCommand cmd = chat::ParseCommand(msg.Text);
  std::string skip = chat::NormalizeCommandName(s.SkipCommand);
  if (cmd.OK && !skip.empty() && cmd.Name == skip) {
    if (msg.IsMod || msg.IsBroadcaster) SkipTTS();
    return;
  }
  if (s.RewardEnabled && !msg.RewardID.empty() && msg.RewardID == s.RewardID) return;
  bool byCommand = s.CommandEnabled && ttsCommandText(msg.Text, s.Command).has_value();
  if (!byCommand && (cmd.OK || !s.AllMessages)) return;
  if (!ttsAllowed(s, msg, login)) return;
  if (coolingDown(login, s.CooldownSec)) return;
  std::string text;
  if (byCommand) {
    // Emote positions count from the start of the whole message, so they
    // are blanked before the command is taken off.
    std::string whole = s.SkipEmotes ? blankEmotes(msg.Text, msg.Emotes) : msg.Text;
    text = cleanTTSText(ttsCommandText(whole, s.Command).value_or(""), {}, s);
  } else {
    text = cleanTTSText(msg.Text, msg.Emotes, s);
  }
  if (text.empty()) return;
  (void)speak(s, msg.User, login, text, msg.Text);
}

// Only the configured reward is read, and banned logins are checked on the normalised login. The
// name falls back to the login when empty.
void Service::ttsRedemption(const twitch::Redemption& r) {
  TTSSettings s = ttsSettings();
  if (!s.Enabled || !s.RewardEnabled || s.RewardID.empty() || s.RewardID != r.RewardID) return;
  std::string login = ttsLogin(r.UserLogin);
  if (std::find(s.Banned.begin(), s.Banned.end(), login) != s.Banned.end()) return;
  std::string text = cleanTTSText(r.UserInput, {}, s);
  if (text.empty()) return;
  std::string name = chat::Trim(r.UserName);
  if (name.empty()) name = r.UserLogin;
  auto item = speak(s, name, login, text, r.UserInput);
  if (!item || !bus_) return;
  // The wait holds the clip store and the bus itself; a stop cancels it
  // before the bus stops, so a late clip fulfils nothing.
  speechTasks_.Spawn([clips = clips_, bus = bus_, id = item->id, reward = r.RewardID,
                      redemption = r.ID](const Context& group) {
    // The redemption is fulfilled only if the clip finished without error within 45 s and the wait
    // was not cancelled.
    Context ctx = group.WithTimeout(kFulfilLimit);
    if (!clips->Err(ctx, id) || ctx.Done()) return;
    if (auto st = bus->FulfillRedemption(ctx, reward, redemption); !st)
      applog::Warn("chat speech: reward not fulfilled", {{"redemption", redemption}, {"error", st.error().Message()}});
  });
}

// A cooldown of zero or less, or an empty login, never blocks. A blocked message does not refresh
// the stamp. For example, with a 30 s cooldown and a read at t=100, a message at 120 is blocked,
// while one at 130 is read and stamps 130. Stamps older than an hour are pruned.
bool Service::coolingDown(const std::string& login, int64_t cooldownSec) {
  if (cooldownSec <= 0 || login.empty()) return false;
  Time now = opts_.clock();
  std::lock_guard lock(speechMu_);
  auto it = ttsCooldowns_.find(login);
  if (it != ttsCooldowns_.end() && now - it->second < std::chrono::seconds(cooldownSec)) return true;
  ttsCooldowns_[login] = now;
  std::erase_if(ttsCooldowns_, [&](const auto& e) { return now - e.second > 1h; });
  return false;
}

// Keys older than 60 s are pruned first. emplace then fails for a key seen within the last minute,
// which marks a duplicate.
bool Service::firstTime(const std::string& key) {
  Time now = opts_.clock();
  std::lock_guard lock(speechMu_);
  std::erase_if(ttsRecent_, [&](const auto& e) { return now - e.second > 60s; });
  return ttsRecent_.emplace(key, now).second;
}

Result<TTSItem> Service::speak(const TTSSettings& s, const std::string& user, const std::string& login,
                               const std::string& text, const std::string& raw) {
  // Recorded before the synthesis starts: a failed one also blocks the
  // same text for a minute.
  if (!firstTime(ttsRecentKey(login, raw))) return Fail("already read");
  auto item = startTTS(s, user, text);
  if (!item) return item;
  broadcastSpeak(*item);
  return item;
}

// An injected speaker factory takes precedence. Otherwise, the settings' own Yandex key is used
// first and the trimmed alerts key after it. Any engine other than "yandex" or "vosk" uses Piper.
Result<std::shared_ptr<tts::Speaker>> Service::speaker(const TTSSettings& s) {
  if (opts_.speaker) return opts_.speaker(s);
  std::shared_ptr<tts::Piper> piper;
  std::shared_ptr<tts::Vosk> vosk;
  std::function<std::string()> alertsKey;
  {
    std::lock_guard lock(speechMu_);
    piper = piper_;
    vosk = vosk_;
    alertsKey = yandexKey_;
  }
  if (s.Engine == "yandex") {
    std::string key = s.YandexKey;
    if (key.empty() && alertsKey) key = chat::Trim(alertsKey());
    if (key.empty()) return Fail("нужен API-ключ Yandex Cloud");
    tts::Yandex y{.Key = key, .Voice = s.YandexVoice, .Speed = s.Speed, .URL = opts_.yandexURL,
                  .Client = yandexClient_, .Timeout = kYandexTimeout};
    return std::shared_ptr<tts::Speaker>(std::make_shared<YandexSpeaker>(std::move(y)));
  }
  if (s.Engine == "vosk") {
    if (!vosk) return Fail("Vosk TTS не настроен");
    return std::shared_ptr<tts::Speaker>(vosk->Speaker(s.VoskVoice, s.Speed));
  }
  if (!piper) return Fail("Piper не настроен");
  return std::shared_ptr<tts::Speaker>(piper->Speaker(s.PiperVoice, s.Speed));
}

// With ReadName on, "Ann" and "hi" are spoken as "Ann. hi". An empty clip ID means the store did
// not take the clip. The item's URL is the voice prefix followed by that ID.
Result<TTSItem> Service::startTTS(const TTSSettings& s, const std::string& user, const std::string& text) {
  std::string name = chat::Trim(user);
  std::string spoken = s.ReadName && !name.empty() ? name + ". " + text : text;
  auto voice = speaker(s);
  if (!voice) return Fail(voice.error());
  std::string id = clips_->Start(std::chrono::duration_cast<std::chrono::milliseconds>(kClipLimit),
                                 [voice = *voice, spoken](const Context& ctx) { return voice->Speak(ctx, spoken); });
  if (id.empty()) return Fail("озвучка не запустилась");
  return TTSItem{id, user, text, std::string(kTTSVoicePrefix) + id, s.Volume};
}

void Service::broadcastSpeak(const TTSItem& item) {
  if (hub_) hub_->Broadcast("tts:speak", json(item));
}

// Unlike Say, this waits on the clip's outcome through ctx, so the caller sees a synthesis
// failure. send decides whether overlays are told to play the clip.
Result<TTSItem> Service::TestTTS(const Context& ctx, const std::string& user, const std::string& text, bool send) {
  // A request of the front end: chat.json is read again, the cache kept
  // when that fails.
  (void)loadConfig();
  TTSSettings s = ttsSettings();
  std::string cleaned = cleanTTSText(text, {}, s);
  if (cleaned.empty()) return Fail("введите текст для проверки");
  auto item = startTTS(s, user, cleaned);
  if (!item) return item;
  if (auto st = clips_->Err(ctx, item->id); !st) return Fail(st.error());
  if (send) broadcastSpeak(*item);
  return item;
}

// This skips the duplicate and cooldown checks and returns without waiting for the clip.
qelm::Status Service::Say(const std::string& user, const std::string& text) {
  TTSSettings s = ttsSettings();
  std::string cleaned = cleanTTSText(text, {}, s);
  if (cleaned.empty()) return Fail("нечего озвучивать");
  auto item = startTTS(s, user, cleaned);
  if (!item) return Fail(item.error());
  broadcastSpeak(*item);
  return {};
}

void Service::SkipTTS() {
  if (hub_) hub_->Broadcast("tts:skip", json::object());
}

// Cancels the fulfilment waits and the running syntheses and joins them.
// The clip store takes clips again at once (tests and the dade plugin
// speak while chat is off); the waits only once the plugin starts again.
void Service::stopSpeechTasks() {
  // The tasks stop first, so no fulfilment wait outlives the closed clips.
  speechTasks_.Stop();
  clips_->Close();
  clips_->Reopen();
}

// The handler holds only the clip store, not the service. Only GET and HEAD are served, and a
// voice ID that is empty or contains '/' gets a 404.
server::Handler Service::TTSHandler() {
  std::shared_ptr<tts::Clips> clips = clips_;
  return [clips](server::Request& q, server::ResponseWriter& w) {
    if (q.method != "GET" && q.method != "HEAD") return server::WriteError(w, 405, server::kMethodNotAllowed);
    std::string_view path = q.path;
    if (path == "/overlay/tts" || path == "/overlay/tts/") return serveStatic(w, "tts.html", "text/html; charset=utf-8");
    if (path == "/overlay/tts/tts.js") return serveStatic(w, "tts.js", "text/javascript; charset=utf-8");
    if (path.starts_with(kTTSVoicePrefix)) {
      std::string id(path.substr(kTTSVoicePrefix.size()));
      if (!id.empty() && id.find('/') == std::string::npos) return clips->Serve(w, q, id);
    }
    server::WriteError(w, 404, server::kNotFound);
  };
}

}  // namespace qelm::chatsvc
