#pragma once
// Yandex SpeechKit (API v3) as a speaker: one POST per text under the
// streamer's API key, MP3 back. A plain value built per synthesis; no state.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"
#include "tts/speaker.h"

namespace qelm::tts {

// The voices in the order offered; the first is the fallback.
const std::vector<VoiceOption>& YandexVoices();

// The largest answer read: an answer cut here would be partial audio, so a
// longer one fails instead.
inline constexpr size_t kYandexMaxAnswer = 16 * 1024 * 1024;

struct Yandex {
  std::string Key;    // blanks around it are ignored
  std::string Voice;  // an id of YandexVoices(); others speak as the first
  double Speed = 1;
  std::string URL;    // "": the YANDEX_TTS endpoint's /tts/v3/utteranceSynthesis
  std::optional<net::HTTPClient> Client;  // empty: the process's client
  std::chrono::milliseconds Timeout{20000};

  Result<Audio> Speak(const Context& ctx, std::string_view text) const;
};

// The audio of an answer body: the base64 chunks of its JSON objects joined.
Result<std::string> yandexAudio(std::string_view body);

}  // namespace qelm::tts
