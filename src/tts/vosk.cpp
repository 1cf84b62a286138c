/*
 * Runs Vosk TTS as a long-lived Python worker that is fed JSON requests. Install fetches the
 * pinned wheels through the Python runtime and then the model archive, and tracks the bytes
 * received under installMu_. Each start of the worker first writes the embedded script next to the
 * model, and each synthesis normalises the text, picks a speaker, asks the worker to write a WAV
 * file into a temporary folder, and reads that file back.
 */
#include "tts/vosk.h"

#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "embed_tts_worker.h"
#include "net/endpoints.h"
#include "platform/platform.h"
#include "platform/tempdir.h"
#include "tts/vosk_text.h"

namespace qelm::tts {

using namespace std::chrono_literals;

namespace {

// kVoskCap is the size limit handed to the fetcher for each Vosk download, 1 GiB.
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kVoskCap = 1024 * kMiB;

// The speaker holds a shared reference, so the engine outlives every speaker made from it.
class VoskSpeaker : public Speaker {
 public:
  VoskSpeaker(std::shared_ptr<Vosk> engine, int speaker, double speed)
      : engine_(std::move(engine)), speaker_(speaker), speed_(speed) {}
  Result<Audio> Speak(const Context& ctx, std::string_view text) override {
    return engine_->speak(ctx, speaker_, speed_, text);
  }

 private:
  std::shared_ptr<Vosk> engine_;
  int speaker_;
  double speed_;
};

std::vector<std::string> Packs() { return {std::string(kVoskPack)}; }

}  // namespace

// The fields are written in a fixed order, and speakers go through VoiceOption's to_json.
void to_json(ordered_json& j, const VoskStatus& s) {
  ordered_json speakers = ordered_json::array();
  for (const auto& v : s.speakers) speakers.push_back(v);
  j = ordered_json{{"supported", s.supported}, {"installed", s.installed}, {"loaded", s.loaded},
                   {"sizeMb", s.sizeMb},       {"speakers", speakers},     {"installing", s.installing},
                   {"progress", s.progress},   {"error", s.error}};
}

speechrt::Pack VoskPack() {
  // Wheels are code the runtime imports: each is pinned by its digest, a
  // build setting (src/tts/CMakeLists.txt); an unpinned one is refused.
  std::string base = net::Endpoint("PYTHON_WHEELS");
  return {std::string(kVoskPack),
          {{"windows/amd64",
            {
                {base + "/cp312/n/numpy/numpy-2.5.4-cp312-cp312-win_amd64.whl", QELM_WHEEL_NUMPY_SHA256, 12'573'091},
                {base + "/cp312/o/onnxruntime/onnxruntime-1.31.0-cp312-cp312-win_amd64.whl",
                 QELM_WHEEL_ONNXRUNTIME_SHA256, 14'888'841},
                {base + "/cp310/t/tokenizers/tokenizers-0.23.3-cp310-abi3-win_amd64.whl", QELM_WHEEL_TOKENIZERS_SHA256,
                 2'872'101},
                {base + "/py3/v/vosk_tts/vosk_tts-0.3.61-py3-none-any.whl", QELM_WHEEL_VOSK_TTS_SHA256, 12'306},
            }}}};
}

// The model has an empty digest. Its byte size feeds both the install total and sizeMb.
speechrt::Download VoskModel() {
  return {net::Endpoint("VOSK_MODELS") + "/vosk-model-tts-ru-0.9-multi.zip", "", 782'787'154};
}

// The script is looked up once and kept. It is "" when the embedded set lacks the file.
std::string_view VoskWorkerScript() {
  static const std::string_view script = embed::tts_worker().Find("vosk_worker.py").value_or("");
  return script;
}

std::shared_ptr<Vosk> Vosk::NewVosk(const std::string& speechDir, std::shared_ptr<speechrt::Python> py) {
  return std::make_shared<Vosk>(speechDir, std::move(py), VoskModel());
}

// Start is a callback, so every worker start runs command(), which rewrites the script when
// needed.
Vosk::Vosk(const std::string& speechDir, std::shared_ptr<speechrt::Python> py, speechrt::Download model)
    : dir_(platform::Join(speechDir, "vosk")), py_(std::move(py)), model_(std::move(model)) {
  worker_.Start = [this] { return command(); };
  worker_.Load = 180s;
  worker_.Idle = 300s;
}

Vosk::~Vosk() { worker_.Close(); }

// The model counts as installed only when all three files are present.
bool Vosk::modelInstalled() const {
  std::string m = platform::Join(dir_, "model");
  return speechrt::FileExists(platform::Join(m, "model.onnx")) && speechrt::FileExists(platform::Join(m, "config.json")) &&
         speechrt::FileExists(platform::Join(m, "dictionary"));
}

bool Vosk::Installed() const { return py_->Installed(Packs()) && modelInstalled(); }

// num_speakers must be an integer from 1 to 100, otherwise 5 is used. Exactly 5 gets the named
// labels; for example, 3 gives "Голос 1" to "Голос 3" with ids "0" to "2".
std::vector<VoiceOption> Vosk::Speakers() const {
  int n = 5;
  if (auto text = platform::ReadFile(platform::Join(dir_, "model", "config.json"))) {
    if (auto cfg = ParseJSON(*text); cfg && cfg->is_object()) {
      auto it = cfg->find("num_speakers");
      if (it != cfg->end() && it->is_number_integer()) {
        int64_t v = it->get<int64_t>();
        if (v >= 1 && v <= 100) n = static_cast<int>(v);
      }
    }
  }
  static const char* kFive[] = {"Женский 1 (низкий)", "Женский 2", "Женский 3 (низкий)", "Мужской 1",
                                "Мужской 2 (низкий)"};
  std::vector<VoiceOption> out;
  for (int i = 0; i < n; ++i) out.push_back({std::to_string(i), n == 5 ? kFive[i] : fmt::format("Голос {}", i + 1)});
  return out;
}

VoskStatus Vosk::Status() {
  VoskStatus s;
  s.supported = py_->Supported(Packs());
  s.installed = Installed();
  s.loaded = worker_.Running();
  s.speakers = Speakers();
  // Missing bytes are divided down to whole MiB. With the wheels present and no model, 782,787,154
  // bytes give 746.
  s.sizeMb = (py_->MissingSize(Packs()) + (modelInstalled() ? 0 : model_.Size)) / kMiB;
  std::lock_guard l(installMu_);
  s.installing = installing_;
  // done/total is capped at 1, and with nothing to fetch the progress reads 0.
  s.progress = total_ > 0 ? std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_)) : 0;
  s.error = error_;
  return s;
}

// The flag and counters are set under the lock, and the download runs outside it, so Status stays
// readable during the download. A second call fails instead of waiting.
qelm::Status Vosk::Install(const Context& ctx) {
  if (!py_->Supported(Packs())) return Fail("Vosk TTS работает только в Windows (64-бит)");
  {
    std::lock_guard l(installMu_);
    if (installing_) return Fail("Vosk TTS уже скачивается, дождитесь окончания");
    installing_ = true;
    done_ = 0;
    error_.clear();
    total_ = py_->MissingSize(Packs()) + (modelInstalled() ? 0 : model_.Size);
  }
  auto st = installSteps(ctx);
  std::lock_guard l(installMu_);
  installing_ = false;
  if (!st) error_ = st.error().Message();
  return st;
}

// Received byte counts are added to done_ under the lock. Wheels come first, then the model is
// fetched only when missing and checked again after extraction.
qelm::Status Vosk::installSteps(const Context& ctx) {
  speechrt::Fetcher f;
  f.Client = client_;
  f.Timeout = 7200s;
  f.Max = kVoskCap;
  f.Progress = [this](int64_t n) {
    std::lock_guard l(installMu_);
    done_ += n;
  };
  if (auto st = py_->Install(ctx, f, Packs()); !st) return st;
  if (!modelInstalled()) {
    if (auto st = f.Into(ctx, model_, dir_, platform::Join(dir_, "model"), speechrt::StripTop(speechrt::ExtractAll)); !st)
      return FailWrap("модель Vosk TTS не скачалась", st.error());
    if (!modelInstalled()) return Fail("в архиве Vosk TTS нет модели");
  }
  return {};
}

// The script on disk is rewritten only when its contents differ from the embedded copy, so a
// changed script replaces the old file at the next start.
Result<platform::Command> Vosk::command() {
  std::string script = platform::Join(dir_, "vosk_worker.py");
  auto current = platform::ReadFile(script);
  if (!current || *current != VoskWorkerScript()) {
    if (auto st = platform::MkdirAll(dir_, 0755); !st) return Fail(st.error());
    if (auto st = platform::WriteFile(script, VoskWorkerScript(), 0644); !st) return Fail(st.error());
  }
  return py_->Command(script, Packs(), {platform::Join(dir_, "model")});
}

// An id that does not parse completely falls back to speaker 0: "2" gives 2, "2a" and "" give 0.
std::unique_ptr<Speaker> Vosk::Speaker(const std::string& speakerID, double speed) {
  int n = 0;
  auto [p, ec] = std::from_chars(speakerID.data(), speakerID.data() + speakerID.size(), n);
  if (ec != std::errc() || p != speakerID.data() + speakerID.size()) n = 0;
  return std::make_unique<VoskSpeaker>(shared_from_this(), n, speed);
}

void Vosk::Close() { worker_.Close(); }

// Installation is checked, the text is normalised and must be non-empty, and an out-of-range
// speaker becomes 0 before the worker is called.
Result<Audio> Vosk::speak(const Context& ctx, int speaker, double speed, std::string_view text) {
  if (!Installed()) return Fail("Vosk TTS не скачан: скачайте его в настройках озвучки");
  std::string normal = voskText(text);
  if (normal.empty()) return Fail("в тексте нет слов, которые Vosk TTS может прочитать");
  if (speaker < 0 || speaker >= static_cast<int>(Speakers().size())) speaker = 0;

  auto tmp = platform::TempDir::Make("qelm-vosk-");
  if (!tmp) return Fail(tmp.error());
  std::string out = *tmp / "speech.wav";

  // A worker that must first load the model gets the longer limit.
  Context call = ctx.WithTimeout(worker_.Running() ? 60s : 240s);
  json req = {{"text", normal}, {"speaker", speaker}, {"rate", ClampSpeed(speed)}, {"out", out}};
  if (auto st = worker_.Call(call, req); !st) return FailWrap("Vosk TTS", st.error());
  // The worker's reply carries no audio; the sound is read from the file named in "out".
  auto bytes = platform::ReadFile(out);
  if (!bytes) return FailWrap("Vosk TTS не записал звук", bytes.error());
  return Audio{std::move(*bytes), "audio/wav"};
}

}  // namespace qelm::tts
