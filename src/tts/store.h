#pragma once
// The speech engine store: the application's one Piper engine and one Vosk
// engine (with its worker), the status document of both for the front end,
// and one install operation per engine. The donation alerts hold it; the
// chat speech shares its engines.
//
// Threads: mu_ guards the engine references and the key source (set once
// at start-up); each engine guards its own install state.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "speechrt/python.h"
#include "tts/piper.h"
#include "tts/vosk.h"

namespace qelm::tts {

struct SpeechOptions {
  PiperStatus piper;
  VoskStatus vosk;
  std::vector<VoiceOption> yandex;
};
void to_json(ordered_json& j, const SpeechOptions& o);

inline constexpr std::string_view kNoSpeechDir = "папка озвучки не настроена";

class SpeechStore {
 public:
  // Creates the Piper and Vosk engines over the speech folder and the runtime.
  void SetSpeechDir(const std::string& dir, std::shared_ptr<speechrt::Python> runtime);
  // Puts given engines in place (tests with fixture tables).
  void SetEngines(std::shared_ptr<tts::Piper> piper, std::shared_ptr<tts::Vosk> vosk);

  std::shared_ptr<tts::Piper> Piper();
  std::shared_ptr<tts::Vosk> Vosk();
  // Closes the Vosk worker process.
  void CloseSpeech();
  // The spoken alerts' Yandex SpeechKit key; "" while nothing provides it.
  std::string YandexKey();
  void SetYandexKeySource(std::function<std::string()> source);

  SpeechOptions GetSpeechOptions();
  Status InstallVosk(const Context& ctx);
  Status InstallPiperVoice(const Context& ctx, const std::string& voiceID);

 private:
  std::mutex mu_;
  std::shared_ptr<tts::Piper> piper_;
  std::shared_ptr<tts::Vosk> vosk_;
  std::function<std::string()> yandexKey_;
};

}  // namespace qelm::tts
