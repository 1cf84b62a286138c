/*
 * Sends text to Yandex SpeechKit and turns its streamed JSON answer into MP3 bytes. Speak checks
 * the key, settles the voice and speed, and builds the JSON request. It posts through the given or
 * default HTTP client, maps status codes to messages, and hands the body to yandexAudio.
 * yandexAudio splits the body with JSONStream and joins the base64 audio chunks in order.
 */
#include "tts/yandex.h"

#include <cmath>

#include "core/base64.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "speechrt/worker.h"

namespace qelm::tts {

namespace {

// The values of a stream of JSON objects (or other values), one after another.
Result<std::vector<json>> JSONStream(std::string_view body) {
  std::vector<json> out;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
  };
  skipSpace();
  while (i < body.size()) {
    size_t start = i;
    // An object or array is scanned to its matching close by counting depth outside strings.
    // Inside a string, a backslash skips the next byte, so \" does not end it. Any other value
    // runs to the next whitespace. An empty body yields an empty vector.
    if (body[i] == '{' || body[i] == '[') {
      int depth = 0;
      bool inString = false;
      for (; i < body.size(); ++i) {
        char c = body[i];
        if (inString) {
          if (c == '\\') ++i;
          else if (c == '"') inString = false;
          continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) {
          ++i;
          break;
        }
      }
    } else {
      while (i < body.size() && !std::isspace(static_cast<unsigned char>(body[i]))) ++i;
    }
    // Each slice is parsed on its own. An unclosed object runs to the end of the body and fails to
    // parse, which fails the whole stream.
    auto v = ParseJSON(body.substr(start, i - start));
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
    skipSpace();
  }
  return out;
}

}  // namespace

const std::vector<VoiceOption>& YandexVoices() {
  // A static local, built once on first use.
  static const std::vector<VoiceOption> voices = {
      {"marina", "Марина (женский)"},   {"jane", "Джейн (женский)"},       {"omazh", "Омаж (женский)"},
      {"dasha", "Даша (женский)"},      {"julia", "Юлия (женский)"},       {"lera", "Лера (женский)"},
      {"masha", "Маша (женский)"},      {"filipp", "Филипп (мужской)"},    {"ermil", "Ермил (мужской)"},
      {"zahar", "Захар (мужской)"},     {"alexander", "Александр (мужской)"}, {"kirill", "Кирилл (мужской)"},
      {"anton", "Антон (мужской)"},
  };
  return voices;
}

// An object with a non-null "error" stops at once with that error's message. Objects with no chunk
// or empty data are skipped. A non-object value or bad base64 fails with the shortened body.
// Example: data "YWI=" then "Yw==" join to "abc".
Result<std::string> yandexAudio(std::string_view body) {
  auto values = JSONStream(body);
  if (!values) return Failf("Yandex SpeechKit: непонятный ответ: {}", speechrt::Shorten(body));
  std::string audio;
  for (const json& v : *values) {
    if (!v.is_object()) return Failf("Yandex SpeechKit: непонятный ответ: {}", speechrt::Shorten(body));
    if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
      return Failf("Yandex SpeechKit: {}", JSONReader(*e).Str("message"));
    }
    const json* chunk = nullptr;
    // Because of the else-if, a top-level audioChunk is read only when "result" is absent or is
    // not an object.
    if (auto r = v.find("result"); r != v.end() && r->is_object()) {
      if (auto c = r->find("audioChunk"); c != r->end()) chunk = &*c;
    } else if (auto c = v.find("audioChunk"); c != v.end()) {
      chunk = &*c;
    }
    if (chunk == nullptr || !chunk->is_object()) continue;
    std::string data = JSONReader(*chunk).Str("data");
    if (data.empty()) continue;
    auto bytes = Base64Decode(data);
    if (!bytes) return Failf("Yandex SpeechKit: непонятный ответ: {}", speechrt::Shorten(body));
    audio += *bytes;
  }
  if (audio.empty()) return Fail("Yandex SpeechKit не вернул звук");
  return audio;
}

Result<Audio> Yandex::Speak(const Context& ctx, std::string_view text) const {
  // Blanks around the key are trimmed, and an empty key fails before any request is sent.
  std::string key(TrimSpace(Key));
  if (key.empty()) return Fail("Yandex SpeechKit: не указан API-ключ");
  // An empty or unknown Voice keeps the first voice in the list.
  std::string voice = YandexVoices().front().id;
  for (const auto& v : YandexVoices()) {
    if (v.id == Voice) voice = v.id;
  }
  double speed = Speed;
  // NaN, zero and negative speeds become 1, then the speed is clamped to 0.5–3: 0.3 is sent as
  // "0.50" and 4 as "3.00".
  if (!(speed > 0) || std::isnan(speed)) speed = 1;
  speed = std::clamp(speed, 0.5, 3.0);

  ordered_json body = {
      {"text", std::string(text)},
      {"hints", ordered_json::array({{{"voice", voice}}, {{"speed", fmt::format("{:.2f}", speed)}}})},
      {"outputAudioSpec", {{"containerAudio", {{"containerAudioType", "MP3"}}}}},
      {"unsafeMode", true},
  };
  net::HTTPRequest req{.method = "POST",
                       .url = URL.empty() ? net::Endpoint("YANDEX_TTS") + "/tts/v3/utteranceSynthesis" : URL,
                       .body = EncodeJSON(body, {.indent = -1, .escapeHTML = false})};
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("Authorization", "Api-Key " + key);
  req.timeout = Timeout;
  // A longer answer makes the client fail with kTooLarge, which is reported as the 16 MB message.
  req.maxBody = kYandexMaxAnswer;
  const net::HTTPClient& client = Client ? *Client : net::HTTPClient::Default();
  auto resp = client.Do(ctx, req);
  if (!resp) {
    if (resp.error().Is(net::kind::kTooLarge)) return Fail("Yandex SpeechKit: ответ больше 16 МБ");
    return FailWrap("Yandex SpeechKit", resp.error());
  }
  // 401 and 403 get their own message about the key; any other status except 200 reports the code
  // and the shortened body.
  if (resp->statusCode == 401 || resp->statusCode == 403)
    return Fail(
        "Yandex SpeechKit не принял API-ключ: нужен ключ сервисного аккаунта с ролью ai.speechkit-tts.user");
  if (resp->statusCode != 200)
    return Failf("Yandex SpeechKit: ответ {}: {}", resp->statusCode, speechrt::Shorten(resp->body));
  auto audio = yandexAudio(resp->body);
  if (!audio) return Fail(audio.error());
  return Audio{std::move(*audio), "audio/mpeg"};
}

}  // namespace qelm::tts
