#pragma once
// The Vosk engine: Russian multi-speaker speech from the Vosk synthesis
// package and its model, run by one long-lived worker process in the
// private Python runtime. The "vosk-tts" pack, the runtime and the model
// (about 750 MB) are installed on request; the worker starts with the first
// synthesis, keeps the model in memory and stops after 5 minutes unused.
//
// Layout: "vosk" in the speech folder, with "model" (model.onnx,
// config.json, dictionary) and "vosk_worker.py" (written from the script
// built into the program).
//
// Threads: installMu_ guards the install state only; the worker serialises
// every synthesis of the application.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http.h"
#include "speechrt/download.h"
#include "speechrt/python.h"
#include "speechrt/worker.h"
#include "tts/speaker.h"

namespace qelm::tts {

inline constexpr std::string_view kVoskPack = "vosk-tts";

struct VoskStatus {
  bool supported = false;
  bool installed = false;
  bool loaded = false;
  int64_t sizeMb = 0;
  std::vector<VoiceOption> speakers;
  bool installing = false;
  double progress = 0;
  std::string error;
};
void to_json(ordered_json& j, const VoskStatus& s);

// The "vosk-tts" pack: its pinned wheels per platform.
speechrt::Pack VoskPack();
// The model archive.
speechrt::Download VoskModel();
// The worker script built into the program.
std::string_view VoskWorkerScript();

class Vosk : public std::enable_shared_from_this<Vosk> {
 public:
  static std::shared_ptr<Vosk> NewVosk(const std::string& speechDir, std::shared_ptr<speechrt::Python> py);
  Vosk(const std::string& speechDir, std::shared_ptr<speechrt::Python> py, speechrt::Download model);
  ~Vosk();

  bool Installed() const;
  VoskStatus Status();
  qelm::Status Install(const Context& ctx);
  // The speaker number is the id's integer value, 0 when it is none.
  std::unique_ptr<tts::Speaker> Speaker(const std::string& speakerID, double speed);
  // Stops the worker process.
  void Close();

  // The worker's start: the script written when it differs, then its command.
  Result<platform::Command> command();
  std::vector<VoiceOption> Speakers() const;
  speechrt::Worker& worker() { return worker_; }
  const std::string& Dir() const { return dir_; }

  Result<Audio> speak(const Context& ctx, int speaker, double speed, std::string_view text);

 private:
  bool modelInstalled() const;
  qelm::Status installSteps(const Context& ctx);

  std::string dir_;
  std::shared_ptr<speechrt::Python> py_;
  speechrt::Download model_;
  net::HTTPClient client_;

  std::mutex installMu_;
  bool installing_ = false;
  int64_t done_ = 0;
  int64_t total_ = 0;
  std::string error_;

  speechrt::Worker worker_;
};

}  // namespace qelm::tts
