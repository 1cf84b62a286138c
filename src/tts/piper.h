#pragma once
// The Piper engine: Russian speech from a locally installed copy of the
// Piper program and one of four voices, both downloaded on request into the
// speech folder. Each synthesis runs the program once as a child process
// that writes a WAV file.
//
// Layout under the speech folder: "engine" (the release unpacked whole; the
// program is "piper/piper" in it here) and "voices/<id>" with "voice.onnx",
// "voice.onnx.json" and, when the archive had one, "MODEL_CARD".
//
// Threads: installMu_ guards the install state (downloads run outside it);
// synthMu_ is held for the whole of each synthesis, so every Piper run of
// the program (chat speech and spoken alerts) happens one at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http.h"
#include "speechrt/download.h"
#include "speechrt/python.h"
#include "tts/speaker.h"

namespace qelm::tts {

struct PiperVoice {
  std::string ID;
  std::string Name;
  std::string License;
  speechrt::Download Download;
};

struct PiperVoiceStatus {
  std::string id;
  std::string name;
  int64_t sizeMb = 0;
  bool installed = false;
  std::string license;
};

struct PiperStatus {
  bool supported = false;
  bool engineInstalled = false;
  // This build carries the digest of this platform's engine archive; without
  // it the engine is never downloaded, so there is nothing to offer.
  bool enginePinned = false;
  std::vector<PiperVoiceStatus> voices;
  std::string installing;
  double progress = 0;
  std::string error;
};
void to_json(ordered_json& j, const PiperStatus& s);

// The program's release archives (platform key → download) and the voices.
speechrt::BuildTable PiperEngines();
std::vector<PiperVoice> PiperVoices();

// The voice extractor: "*.onnx.json" as voice.onnx.json, "*.onnx" as
// voice.onnx (an IR version 9 header 08 09 stored as 08 08), "MODEL_CARD";
// fewer than two model files fail with "в архиве нет модели голоса".
qelm::Status extractVoice(const std::string& archive, const std::string& name, const std::string& dest,
                              int64_t limit);

class Piper : public std::enable_shared_from_this<Piper> {
 public:
  // The engine over the speech folder with the program's own tables.
  static std::shared_ptr<Piper> NewPiper(std::string dir);
  Piper(std::string dir, speechrt::BuildTable engines, std::vector<PiperVoice> voices, std::string platformKey);

  PiperStatus Status();
  // Installs the program when missing and the voice when missing; returns
  // when done. One install at a time.
  qelm::Status Install(const Context& ctx, const std::string& voiceID);
  // A speaker for the voice and speed; nothing is checked here.
  std::unique_ptr<tts::Speaker> Speaker(const std::string& voiceID, double speed);

  std::string ProgramPath() const;
  std::string VoiceDir(const std::string& id) const;
  bool EngineInstalled() const;
  bool VoiceInstalled(const std::string& id) const;

  // One synthesis (the speaker's Speak).
  Result<Audio> speak(const Context& ctx, const std::string& voiceID, double speed, std::string_view text);

 private:
  qelm::Status installSteps(const Context& ctx, const PiperVoice& voice, const speechrt::Download& engine);

  std::string dir_;
  speechrt::BuildTable engines_;
  std::vector<PiperVoice> voices_;
  std::string key_;
  net::HTTPClient client_;

  std::mutex installMu_;
  std::string installing_;
  int64_t done_ = 0;
  int64_t total_ = 0;
  std::string error_;

  std::mutex synthMu_;
};

}  // namespace qelm::tts
