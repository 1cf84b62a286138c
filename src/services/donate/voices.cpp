#include "services/donate/voices.h"

#include <openssl/rand.h>
#include <re2/re2.h>

#include <unicode/unistr.h>

#include <fmt/format.h>

#include "core/text.h"
#include "services/donate/voice_links.h"
#include "tts/piper.h"
#include "tts/store.h"
#include "tts/vosk.h"
#include "tts/yandex.h"

namespace qelm::donate {

namespace {

constexpr int32_t kMaxSpoken = 300;

}  // namespace

std::string voiceText(std::string_view user, std::string_view message, bool readName) {
  static const RE2 kPlaceholder(R"(^\[[a-z_]+\]$)");
  std::string msg(TrimSpace(message));
  if (msg.empty() || RE2::FullMatch(msg, kPlaceholder)) return "";
  std::string name(TrimSpace(user));
  std::string text = readName && !name.empty() ? name + ". " + msg : msg;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  if (u.countChar32() > kMaxSpoken) {
    int32_t end = u.moveIndex32(0, kMaxSpoken);
    std::string cut;
    u.tempSubString(0, end).toUTF8String(cut);
    return cut;
  }
  return text;
}

std::optional<VoiceRequest> voiceFor(const donations::Donation& d, const VoiceSettings& v) {
  if (!v.Enabled) return std::nullopt;
  double amount = d.AmountMain > 0 ? d.AmountMain : d.Amount;
  if (amount < v.MinAmount) return std::nullopt;
  VoiceRequest r;
  r.Provider = d.Provider;
  r.RawID = d.ID;
  if (std::string prefix = d.Provider + ":"; r.RawID.starts_with(prefix)) r.RawID.erase(0, prefix.size());
  r.Text = voiceText(d.User, d.Message, v.ReadName);
  r.Amount = amount;
  r.Settings = v;
  if (v.Engine == "piper" || v.Engine == "vosk") {
    if (r.Text.empty()) return std::nullopt;
    return r;
  }
  if (v.Engine == "yandex") {
    if (r.Text.empty() || v.YandexKey.empty()) return std::nullopt;
    return r;
  }
  // The donation services' own voices are not fetched by this build.
  return std::nullopt;
}

VoiceStore::VoiceStore(std::chrono::milliseconds deadline) : deadline_(deadline) {}

VoiceStore::~VoiceStore() { Close(); }

void VoiceStore::SetEngines(std::shared_ptr<tts::SpeechStore> engines) {
  std::lock_guard lock(mu_);
  engines_ = std::move(engines);
}

void VoiceStore::Close() { tasks_.Stop(); }

std::string VoiceStore::start(VoiceRequest req) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  std::string id;
  for (unsigned char c : raw) id += fmt::format("{:02x}", c);
  auto clip = std::make_shared<Clip>();
  {
    std::lock_guard lock(mu_);
    clips_[id] = clip;
    order_.push_back(id);
    while (order_.size() > kClips) {
      clips_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool queued = tasks_.Spawn([this, clip, req = std::move(req)](const Context& ctx) {
    auto got = fetch(ctx.WithTimeout(deadline_), req);
    std::lock_guard lock(clip->mu);
    if (got) {
      clip->data = std::move(got->first);
      clip->ctype = std::move(got->second);
    } else {
      clip->err = got.error().Message();
    }
    clip->done = true;
    clip->cv.notify_all();
  });
  if (!queued) {
    std::lock_guard lock(clip->mu);
    clip->err = "stopped";
    clip->done = true;
  }
  return std::string(kVoicePath) + id;
}

Result<std::pair<std::string, std::string>> VoiceStore::fetch(const Context& ctx, const VoiceRequest& req) {
  std::shared_ptr<tts::SpeechStore> engines;
  {
    std::lock_guard lock(mu_);
    engines = engines_;
  }
  const VoiceSettings& v = req.Settings;
  Result<tts::Audio> audio = Fail("нет озвучки для " + req.Provider);
  if (v.Engine == "piper") {
    auto piper = engines ? engines->Piper() : nullptr;
    if (!piper) return Fail("Piper не настроен");
    audio = piper->Speaker(v.PiperVoice, v.Speed)->Speak(ctx, req.Text);
  } else if (v.Engine == "vosk") {
    auto vosk = engines ? engines->Vosk() : nullptr;
    if (!vosk) return Fail("Vosk TTS не настроен");
    audio = vosk->Speaker(v.VoskVoice, v.Speed)->Speak(ctx, req.Text);
  } else if (v.Engine == "yandex") {
    tts::Yandex y;
    y.Key = v.YandexKey;
    y.Voice = v.YandexVoice;
    y.Speed = v.Speed;
    audio = y.Speak(ctx, req.Text);
  }
  if (!audio) return Fail(audio.error());
  return std::make_pair(std::move(audio->bytes), std::move(audio->mime));
}

void VoiceStore::serve(server::Request& req, server::ResponseWriter& w, const std::string& id) {
  std::shared_ptr<Clip> clip;
  {
    std::lock_guard lock(mu_);
    auto it = clips_.find(id);
    if (it != clips_.end()) clip = it->second;
  }
  if (!clip) return server::WriteError(w, 404, server::kNotFound);
  std::unique_lock lock(clip->mu);
  req.ctx.WaitFor(clip->cv, lock, std::chrono::hours(1), [&] { return clip->done; });
  if (!clip->done) return;  // the page went away
  if (!clip->err.empty() || clip->data.empty()) return server::WriteError(w, 404, "нет озвучки");
  w.Header().Set("Content-Type", clip->ctype);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(clip->data);
}

}  // namespace qelm::donate
