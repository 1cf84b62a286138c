#include "services/donate/voices.h"

#include <openssl/rand.h>
#include <re2/re2.h>

#include <unicode/unistr.h>

#include <fmt/format.h>

#include "core/text.h"
#include "net/endpoints.h"
#include "net/http.h"
#include "services/donate/voice_links.h"
#include "tts/piper.h"
#include "tts/store.h"
#include "tts/vosk.h"
#include "tts/yandex.h"

namespace qelm::donate {

namespace {

constexpr int32_t kMaxSpoken = 300;
constexpr size_t kMaxClip = 8 * 1024 * 1024;
constexpr auto kRequestLimit = std::chrono::seconds(25);
constexpr auto kWidgetListAge = std::chrono::seconds(120);

}  // namespace

std::string encodeURIComponent(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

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
  // The donation service's own voice. Of the services only DonatePay's is
  // fetched by this build.
  std::string dpToken = donatePayWidgetToken(v.DonatePayWidgetURL, Domains().DonatePay);
  if (d.Provider == "donatepay" || (d.Provider == "test" && !dpToken.empty())) {
    if (r.Text.empty() || dpToken.empty()) return std::nullopt;
    r.Provider = "donatepay";
    return r;
  }
  return std::nullopt;
}

VoiceStore::VoiceStore(std::chrono::milliseconds deadline, std::string donatePayHost)
    : deadline_(deadline), donatePayHost_(donatePayHost.empty() ? net::Endpoint("DONATEPAY_WIDGET") : donatePayHost) {}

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
  } else if (req.Provider == "donatepay") {
    return donatePay(ctx, req);
  }
  if (!audio) return Fail(audio.error());
  return std::make_pair(std::move(audio->bytes), std::move(audio->mime));
}

Result<std::pair<std::string, std::string>> VoiceStore::get(const Context& ctx, const std::string& url) {
  net::HTTPRequest r;
  r.url = url;
  r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  r.maxBody = kMaxClip;
  auto res = net::HTTPClient::Default().Do(ctx, r);
  if (!res) {
    if (res.error().Is(net::kind::kTooLarge)) return Fail("озвучка больше 8 МБ");
    return Fail(res.error());
  }
  if (res->statusCode < 200 || res->statusCode > 299) return Failf("ответ {}", res->statusCode);
  return std::make_pair(std::move(res->body), res->Header("Content-Type"));
}

namespace {

// What an answer holds: a clip, or the JSON a service answers instead.
Result<std::pair<std::string, std::string>> onlyAudio(std::pair<std::string, std::string> got) {
  std::string type = AsciiLower(got.second);
  if (type.find("json") != std::string::npos) return Fail("сервис не вернул озвучку");
  if (type.starts_with("audio/")) return std::make_pair(std::move(got.first), type);
  if (type.empty() || type.starts_with("application/octet-stream")) return std::make_pair(std::move(got.first), std::string("audio/mpeg"));
  return Failf("вместо звука пришёл {}", type);
}

double readSum(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

Result<std::vector<VoiceStore::DPWidget>> VoiceStore::donatePayWidgets(const Context& ctx, const std::string& token) {
  {
    std::lock_guard lock(mu_);
    auto it = dpWidgets_.find(token);
    if (it != dpWidgets_.end() && std::chrono::steady_clock::now() - it->second.at < kWidgetListAge)
      return it->second.widgets;
  }
  auto body = get(ctx, donatePayHost_ + "/alert-box/all-settings/" + token);
  if (!body) return FailWrap("DonatePay: настройки виджета не загрузились", body.error());
  auto parsed = ParseOrderedJSON(body->first);
  if (!parsed) return FailWrap("DonatePay: настройки виджета не загрузились", parsed.error());
  std::vector<DPWidget> widgets;
  auto it = parsed->find("notifications");
  if (it != parsed->end() && it->is_object()) {
    for (const auto& [key, val] : it->items()) {
      DPWidget w;
      w.id = key.starts_with("#") ? key.substr(1) : key;
      w.speed = "medium";
      if (val.is_object()) {
        if (auto s = val.find("a_s.speed"); s != val.end() && s->is_string() && !s->get<std::string>().empty())
          w.speed = s->get<std::string>();
        if (auto m = val.find("a_m.min_sum"); m != val.end()) w.minSum = readSum(json(*m));
      }
      widgets.push_back(std::move(w));
    }
  }
  if (widgets.empty()) return Fail("DonatePay: в виджете нет оповещений о донатах");
  std::lock_guard lock(mu_);
  dpWidgets_[token] = DPCache{std::chrono::steady_clock::now(), widgets};
  return widgets;
}

Result<std::pair<std::string, std::string>> VoiceStore::donatePay(const Context& ctx, const VoiceRequest& req) {
  std::string token = donatePayWidgetToken(req.Settings.DonatePayWidgetURL, Domains().DonatePay);
  auto widgets = donatePayWidgets(ctx, token);
  if (!widgets) return Fail(widgets.error());
  const DPWidget* chosen = nullptr;
  for (const auto& w : *widgets) {
    if (w.minSum > req.Amount) continue;
    if (!chosen || w.minSum > chosen->minSum || (w.minSum == chosen->minSum && w.id < chosen->id)) chosen = &w;
  }
  // None fits: the first in the answer's own key order, so the choice is
  // the same every time.
  if (!chosen) chosen = &widgets->front();
  std::string url = donatePayHost_ + "/donation/notifications/widget/" + token + "/voice?" +
                    net::EncodeQuery({{"rate", chosen->speed}, {"text", encodeURIComponent(req.Text)}, {"widget_id", chosen->id}});
  auto got = get(ctx, url);
  if (!got) return Fail(got.error());
  return onlyAudio(std::move(*got));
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
