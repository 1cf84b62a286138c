/*
 * Decides whether a donation is spoken and fetches the sound for it. voiceFor turns a donation and
 * the voice settings into a VoiceRequest, or into nothing. VoiceStore::start registers a clip
 * under a random id, keeps only the newest kClips, and fetches the sound in a background task;
 * serve waits for that clip and writes it out. fetch uses Piper, Vosk or Yandex, or else the
 * donation service's own voice: DonatePay's widget endpoint, DonateX's media files polled until a
 * deadline, or DonationAlerts' synthesis with a bearer token it renews once. mu_ guards the
 * engines, clip map and caches; each clip has its own lock.
 */
#include "services/donate/voices.h"

#include <openssl/rand.h>
#include <re2/re2.h>

#include <unicode/unistr.h>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/percent.h"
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

// Spoken text is capped at 300 code points, a clip at 8 MiB and each request at 25 s. A DonatePay
// widget list is reused for 120 s.
constexpr int32_t kMaxSpoken = 300;
constexpr size_t kMaxClip = 8 * 1024 * 1024;
// Of an error answer only the status matters.
constexpr size_t kMaxErrorBody = 64 * 1024;
constexpr auto kRequestLimit = std::chrono::seconds(25);
constexpr auto kWidgetListAge = std::chrono::seconds(120);

}  // namespace

std::string encodeURIComponent(std::string_view s) { return PercentEncode(s, "-_.!~*'()"); }

// A message that is blank, or is only one bracketed word of lowercase letters and '_' such as
// "[some_word]", is not spoken. With readName and a user "Fox" saying "hi", the text is "Fox. hi".
// The cut counts code points, not bytes, so a multi-byte character is never split.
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

// A converted sum, when positive, is compared with MinAmount instead of Amount. RawID drops the
// provider prefix, so "donatepay:42" becomes "42". Piper and Vosk need text, and Yandex needs text
// and a key. Otherwise the donation service speaks, and then only for a provider with a linked
// widget: DonateX needs just the raw id, and an unknown provider gets nothing.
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
  // The donation service's own voice for this donation.
  std::string dpToken = donatePayWidgetToken(v.DonatePayWidgetURL, Domains().DonatePay);
  std::string daToken = donationAlertsWidgetToken(v.DonationAlertsWidgetURL, Domains().DonationAlerts);
  if (d.Provider == "donatex") {
    if (r.RawID.empty()) return std::nullopt;  // its own file: the text does not matter
    return r;
  }
  if (d.Provider == "test") {
    // A test donation speaks with whichever widget the streamer linked,
    // DonatePay first; it has no DonationAlerts alert of its own.
    if (!dpToken.empty()) {
      r.Provider = "donatepay";
    } else if (!daToken.empty()) {
      r.Provider = "donationalerts";
      // The test donation's id means nothing to DonationAlerts, so it is dropped.
      r.RawID.clear();
    } else {
      return std::nullopt;
    }
  } else if (d.Provider == "donatepay") {
    if (dpToken.empty()) return std::nullopt;
  } else if (d.Provider == "donationalerts") {
    if (daToken.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (r.Text.empty()) return std::nullopt;
  return r;
}

namespace {

// A host given in the options wins; otherwise the named endpoint is used.
std::string orEndpoint(const std::string& host, std::string_view name) {
  return host.empty() ? net::Endpoint(name) : host;
}

}  // namespace

VoiceStore::VoiceStore(VoiceOptions options)
    : options_(std::move(options)),
      hosts_{orEndpoint(options_.hosts.donatePay, "DONATEPAY_WIDGET"), orEndpoint(options_.hosts.donateXMedia, "DONATEX_MEDIA"),
             orEndpoint(options_.hosts.donationAlerts, "DONATIONALERTS_API")} {}

// The tasks capture this, so they are stopped before the store goes away.
VoiceStore::~VoiceStore() { Close(); }

void VoiceStore::SetEngines(std::shared_ptr<tts::SpeechStore> engines) {
  std::lock_guard lock(mu_);
  engines_ = std::move(engines);
}

void VoiceStore::Close() { tasks_.Stop(); }

// The id is 16 random bytes as 32 hex characters, and "" if no random bytes could be had. Past
// kClips the oldest ids are dropped; their tasks still hold the clip and finish, but serve answers
// 404. If the task cannot be spawned, the clip is marked done with "stopped", so a later serve
// answers 404 instead of waiting.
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
    auto got = fetch(ctx.WithTimeout(options_.deadline), req);
    std::lock_guard lock(clip->mu);
    if (got) {
      clip->data = std::move(got->body);
      clip->ctype = std::move(got->type);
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

// The engines are copied under mu_, so SetEngines can swap them while a fetch runs. The starting
// failure is what is returned when neither the engine nor the provider matches a branch.
Result<VoiceStore::Fetched> VoiceStore::fetch(const Context& ctx, const VoiceRequest& req) {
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
    y.Client = client_;
    audio = y.Speak(ctx, req.Text);
  } else if (req.Provider == "donatepay") {
    return donatePay(ctx, req);
  } else if (req.Provider == "donatex") {
    return donateX(ctx, req);
  } else if (req.Provider == "donationalerts") {
    return donationAlerts(ctx, req);
  }
  if (!audio) return Fail(audio.error());
  return Fetched{std::move(audio->bytes), std::move(audio->mime)};
}

namespace {

// An answer outside 200..299; the status stays readable for the callers
// that act on one (DonationAlerts' 401).
struct StatusError {
  // Attached to an error as its detail, so statusOf can read the code back. Any other error gives
  // 0.
  int code = 0;
};

int statusOf(const Error& e) {
  const StatusError* s = e.As<StatusError>();
  return s ? s->code : 0;
}

}  // namespace

// A body over 8 MiB becomes a readable size error. An answer outside 2xx fails as "ответ <code>"
// and carries its status. The Content-Type header is passed on as sent.
Result<VoiceStore::Fetched> VoiceStore::get(const Context& ctx, const std::string& url, net::Headers headers) {
  net::HTTPRequest r;
  r.url = url;
  r.headers = std::move(headers);
  r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  r.maxBody = kMaxClip;
  r.maxErrorBody = kMaxErrorBody;
  auto res = client_.Do(ctx, r);
  if (!res) {
    if (res.error().Is(net::kind::kTooLarge)) return Fail("озвучка больше 8 МБ");
    return Fail(res.error());
  }
  if (res->statusCode < 200 || res->statusCode > 299)
    return Fail(Error(fmt::format("ответ {}", res->statusCode)).WithDetail(StatusError{res->statusCode}));
  return Fetched{std::move(res->body), res->Header("Content-Type")};
}

Result<json> VoiceStore::getJSON(const Context& ctx, const std::string& url) {
  auto got = get(ctx, url);
  if (!got) return Fail(got.error());
  return ParseJSON(got->body);
}

namespace {

// What an answer holds: sound with its type, or the JSON a service answers
// instead, passed on for the caller to look at.
Result<VoiceStore::Fetched> audio(VoiceStore::Fetched got) {
  // The type is lower-cased first. For example, "text/html" fails, while a missing type or
  // octet-stream is taken to be MP3.
  got.type = AsciiLower(got.type);
  if (got.type.find("json") != std::string::npos) {
    got.json = true;
    return got;
  }
  if (got.type.starts_with("audio/")) return got;
  if (got.type.empty() || got.type.starts_with("application/octet-stream")) {
    got.type = "audio/mpeg";
    return got;
  }
  return Failf("вместо звука пришёл {}", got.type);
}

// Only sound will do.
Result<VoiceStore::Fetched> onlyAudio(Result<VoiceStore::Fetched> got) {
  if (got && got->json) return Fail("сервис не вернул озвучку");
  return got;
}

// The first of the texts that is not blank, trimmed.
std::string firstNonEmpty(std::initializer_list<std::string> texts) {
  for (const std::string& t : texts) {
    if (std::string_view trimmed = TrimSpace(t); !trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace

// The list is cached per token and timed with steady_clock, so changes to the wall clock do not
// affect it. Each notification key, with a leading '#' removed, becomes a widget id. Speed
// defaults to "medium", and min_sum, which may come as text, defaults to 0. An empty list is a
// failure and is not cached.
Result<std::vector<VoiceStore::DPWidget>> VoiceStore::donatePayWidgets(const Context& ctx, const std::string& token) {
  {
    std::lock_guard lock(mu_);
    auto it = dpWidgets_.find(token);
    if (it != dpWidgets_.end() && std::chrono::steady_clock::now() - it->second.at < kWidgetListAge)
      return it->second.widgets;
  }
  auto body = get(ctx, hosts_.donatePay + "/alert-box/all-settings/" + token);
  if (!body) return FailWrap("DonatePay: настройки виджета не загрузились", body.error());
  // Read in the answer's own key order: with no fitting notification the
  // first one speaks, the same one every time.
  auto parsed = ParseOrderedJSON(body->body);
  if (!parsed) return FailWrap("DonatePay: настройки виджета не загрузились", parsed.error());
  std::vector<DPWidget> widgets;
  OrderedJSONReader notifications = OrderedJSONReader(*parsed).Member("notifications");
  if (notifications.IsObject()) {
    for (const auto& [key, entry] : notifications.Members()) {
      DPWidget w;
      w.id = key.starts_with("#") ? key.substr(1) : key;
      std::string speed = entry.Str("a_s.speed");
      w.speed = speed.empty() ? "medium" : speed;
      w.minSum = entry.Num("a_m.min_sum", 0, kJSONTextAsNumber);
      widgets.push_back(std::move(w));
    }
  }
  if (widgets.empty()) return Fail("DonatePay: в виджете нет оповещений о донатах");
  std::lock_guard lock(mu_);
  dpWidgets_[token] = DPCache{std::chrono::steady_clock::now(), widgets};
  return widgets;
}

// Picks the widget with the highest minimum that the amount reaches, and on a tie the smaller id.
// For example, minima 0, 100 and 500 with 300 give the 100 widget. If every minimum is above the
// amount, the first widget in the answer's order is used.
Result<VoiceStore::Fetched> VoiceStore::donatePay(const Context& ctx, const VoiceRequest& req) {
  std::string token = donatePayWidgetToken(req.Settings.DonatePayWidgetURL, Domains().DonatePay);
  auto widgets = donatePayWidgets(ctx, token);
  if (!widgets) return Fail(widgets.error());
  const DPWidget* chosen = nullptr;
  for (const auto& w : *widgets) {
    if (w.minSum > req.Amount) continue;
    if (!chosen || w.minSum > chosen->minSum || (w.minSum == chosen->minSum && w.id < chosen->id)) chosen = &w;
  }
  if (!chosen) chosen = &widgets->front();
  std::string url = hosts_.donatePay + "/donation/notifications/widget/" + token + "/voice?" +
                    net::EncodeQuery({{"rate", chosen->speed}, {"text", encodeURIComponent(req.Text)}, {"widget_id", chosen->id}});
  auto got = get(ctx, url);
  if (!got) return Fail(got.error());
  return onlyAudio(audio(std::move(*got)));
}

// Tries donation-voices/ and then default-donation-voices/ for "<RawID>.mp3". A failed or
// non-audio answer simply moves on to the next try. After both miss, it gives up once donateXFor
// has passed; otherwise it waits donateXEvery on the clip's own context, so a cancelled clip stops
// waiting.
Result<VoiceStore::Fetched> VoiceStore::donateX(const Context& clip, const VoiceRequest& req) {
  Context ctx = clip.WithTimeout(options_.donateXFor);
  auto until = std::chrono::steady_clock::now() + options_.donateXFor;
  // encodeURIComponent leaves only characters a path segment may hold.
  std::string name = encodeURIComponent(req.RawID) + ".mp3";
  for (;;) {
    for (std::string_view folder : {"donation-voices/", "default-donation-voices/"}) {
      auto got = get(ctx, hosts_.donateXMedia + "/" + std::string(folder) + name);
      if (!got) continue;
      if (auto clipAudio = onlyAudio(audio(std::move(*got)))) return clipAudio;
    }
    if (std::chrono::steady_clock::now() >= until) return Fail("DonateX: озвучки этого доната нет");
    if (!clip.SleepFor(options_.donateXEvery)) return Fail(clip.Err().error());
  }
}

// Bearers are cached per widget token; fresh skips the cache and fetches a new one. An answer
// without data.token counts as a refused link.
Result<std::string> VoiceStore::donationAlertsToken(const Context& ctx, const std::string& widgetToken, bool fresh) {
  if (!fresh) {
    std::lock_guard lock(mu_);
    if (auto it = daTokens_.find(widgetToken); it != daTokens_.end()) return it->second;
  }
  auto answer = getJSON(ctx, hosts_.donationAlerts + "/api/v1/token/widget?" + net::EncodeQuery({{"token", widgetToken}}));
  if (!answer) return FailWrap("DonationAlerts: ссылка виджета не принята", answer.error());
  std::string bearer = JSONReader(*answer).Member("data").Str("token");
  if (bearer.empty()) return Fail("DonationAlerts: ссылка виджета не принята");
  std::lock_guard lock(mu_);
  daTokens_[widgetToken] = bearer;
  return bearer;
}

// At most two tries: the first uses the cached bearer, and the second, after a 401, gets a fresh
// one. A 401 on the second try ends the loop with the message asking for a new link.
Result<VoiceStore::Fetched> VoiceStore::donationAlerts(const Context& ctx, const VoiceRequest& req) {
  std::string widgetToken = donationAlertsWidgetToken(req.Settings.DonationAlertsWidgetURL, Domains().DonationAlerts);
  std::string url = hosts_.donationAlerts + "/api/v1/speechsynthesis?" +
                    net::EncodeQuery({{"alert_id", req.RawID}, {"alert_type", "1"}, {"text", req.Text}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bearer = donationAlertsToken(ctx, widgetToken, attempt > 0);
    if (!bearer) return Fail(bearer.error());
    auto got = get(ctx, url, {{"Authorization", "Bearer " + *bearer}, {"Accept-Language", "ru"}});
    if (!got && statusOf(got.error()) == 401) {
      // Revoked: forget it, so no later clip tries it again either.
      std::lock_guard lock(mu_);
      // The entry is erased only while it still holds the bearer just used, so a newer one stored
      // by another clip meanwhile is kept.
      if (auto it = daTokens_.find(widgetToken); it != daTokens_.end() && it->second == *bearer) daTokens_.erase(it);
      continue;
    }
    if (!got) return FailWrap("DonationAlerts", got.error());
    auto sound = audio(std::move(*got));
    if (!sound) return FailWrap("DonationAlerts", sound.error());
    if (!sound->json) return sound;
    // The synthesis may answer with a link to the sound instead.
    auto parsed = ParseJSON(sound->body);
    std::string link;
    if (parsed) {
      JSONReader r(*parsed);
      JSONReader data = r.Member("data");
      // The link is looked for at the top level speechUrl first, then data.speechUrl, then
      // data.url. It must pass httpURL and must itself return sound.
      link = firstNonEmpty({r.Str("speechUrl"), data.Str("speechUrl"), data.Str("url")});
    }
    if (link.empty() || !httpURL(link)) return Fail("DonationAlerts: сервис не вернул озвучку");
    auto file = get(ctx, link);
    if (!file) return FailWrap("DonationAlerts", file.error());
    auto clipAudio = onlyAudio(audio(std::move(*file)));
    if (!clipAudio) return FailWrap("DonationAlerts", clipAudio.error());
    return clipAudio;
  }
  return Fail("DonationAlerts: виджет отклонил токен, обновите ссылку виджета");
}

// The clip is found under mu_ and then waited on with its own lock, for up to an hour or until the
// request's context ends. If it never finished, nothing is written. A failed or empty clip gets a
// 404. A clip stays in the map after it is served, so it can be fetched again until it is dropped.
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
