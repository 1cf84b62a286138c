/*
 * Installs and runs the Piper text-to-speech program and its Russian voices. Install downloads the
 * engine archive for this platform (only when it has a pinned digest) and then the chosen voice,
 * extracting the voice through extractVoice under fixed file names. Progress and errors are kept
 * under installMu_ for Status. Speaker hands out objects that share the engine, and speak runs the
 * program once per text under synthMu_, reading the WAV it writes into a temporary folder.
 */
#include "tts/piper.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "net/endpoints.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "platform/tempdir.h"
#include "tts/run.h"

namespace qelm::tts {

using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
// The byte ceiling given to the fetcher for each download.
constexpr int64_t kPiperCap = 200 * kMiB;

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  // A path with no slash is already its own base name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Every run of white space becomes one blank, ends trimmed.
std::string OneLine(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsBlank(text[j])) ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

class PiperSpeaker : public Speaker {
 public:
  PiperSpeaker(std::shared_ptr<Piper> engine, std::string voice, double speed)
      : engine_(std::move(engine)), voice_(std::move(voice)), speed_(speed) {}
  Result<Audio> Speak(const Context& ctx, std::string_view text) override {
    return engine_->speak(ctx, voice_, speed_, text);
  }

 private:
  // Shared ownership keeps the Piper engine alive for as long as any speaker made from it.
  std::shared_ptr<Piper> engine_;
  std::string voice_;
  double speed_;
};

}  // namespace

void to_json(ordered_json& j, const PiperStatus& s) {
  ordered_json voices = ordered_json::array();
  for (const auto& v : s.voices) {
    voices.push_back({{"id", v.id}, {"name", v.name}, {"sizeMb", v.sizeMb}, {"installed", v.installed},
                      {"license", v.license}});
  }
  // ordered_json keeps the keys in the order they are written here.
  j = ordered_json{{"supported", s.supported}, {"engineInstalled", s.engineInstalled},
                   {"enginePinned", s.enginePinned}, {"voices", voices},
                   {"installing", s.installing}, {"progress", s.progress}, {"error", s.error}};
}

speechrt::BuildTable PiperEngines() {
  // The program runs as it is downloaded, so its archives are pinned: the
  // digests are build settings (src/tts/CMakeLists.txt), and an archive
  // without one is refused at install time.
  std::string base = net::Endpoint("PIPER_RELEASE");
  // Keys are platform keys, matched against key_ in Status and Install. Sizes are archive bytes,
  // used for progress totals.
  return {
      {"windows/amd64", {base + "/piper_windows_amd64.zip", QELM_PIPER_WINDOWS_SHA256, 22'477'236}},
      {"linux/amd64", {base + "/piper_linux_x86_64.tar.gz", QELM_PIPER_LINUX_SHA256, 26'460'462}},
  };
}

std::vector<PiperVoice> PiperVoices() {
  std::string base = net::Endpoint("PIPER_VOICES");
  auto url = [&](const char* id) { return base + "/vits-piper-ru_RU-" + id + "-medium.tar.bz2"; };
  // Voice downloads carry an empty digest; unlike the engine, installSteps does not refuse them
  // for that.
  return {
      {"denis", "Денис (мужской)", "", {url("denis"), "", 67'190'991}},
      {"dmitri", "Дмитрий (мужской)", "", {url("dmitri"), "", 67'188'551}},
      {"irina", "Ирина (женский)", "лицензия датасета не указана", {url("irina"), "", 67'153'308}},
      {"ruslan", "Руслан (мужской)", "только некоммерческое использование (CC BY-NC-SA 4.0)",
       {url("ruslan"), "", 67'210'684}},
  };
}

Status extractVoice(const std::string& archive, const std::string& name, const std::string& dest, int64_t limit) {
  int counted = 0;
  auto st = speechrt::WalkArchive(archive, name, [&](const std::string& entry, unsigned mode,
                                                      const speechrt::Reader& content) -> Status {
    // Symbolic links in the archive are skipped, never written.
    if ((mode & S_IFMT) == S_IFLNK) return {};
    std::string base = BaseName(entry);
    if (base.ends_with(".onnx.json")) {
      ++counted;
      // Files are written under fixed names in dest, so paths inside the archive never choose
      // where data lands.
      return speechrt::WriteFile(platform::Join(dest, "voice.onnx.json"), 0644, content, limit);
    }
    if (base.ends_with(".onnx")) {
      ++counted;
      // The model is streamed, not read whole: only its first bytes are held
      // back to decide on the version patch (IR 9 → 8 for the runtime Piper
      // ships with), and the per-file cap still applies.
      std::string head;
      bool headDone = false;
      size_t headPos = 0;
      speechrt::Reader patched = [&](char* buf, size_t n) -> Result<size_t> {
        if (!headDone) {
          char tmp[3];
          // Reads until three bytes are held or the stream ends; a shorter file passes through
          // unchanged.
          while (head.size() < 3) {
            auto got = content(tmp, 3 - head.size());
            if (!got) return Fail(got.error());
            if (*got == 0) break;
            head.append(tmp, *got);
          }
          // Only when the first byte is 0x08 and the second 0x09 is the second byte changed to
          // 0x08; other headers are left as they are.
          if (head.size() > 2 && head[0] == 0x08 && head[1] == 0x09) head[1] = 0x08;
          headDone = true;
        }
        // The held-back bytes are returned first, then the rest is read straight from the archive.
        if (headPos < head.size()) {
          size_t k = std::min(n, head.size() - headPos);
          std::memcpy(buf, head.data() + headPos, k);
          headPos += k;
          return k;
        }
        return content(buf, n);
      };
      return speechrt::WriteFile(platform::Join(dest, "voice.onnx"), 0644, patched, limit);
    }
    if (base == "MODEL_CARD") return speechrt::WriteFile(platform::Join(dest, "MODEL_CARD"), 0644, content, limit);
    return {};
  });
  if (!st) return st;
  // Two .onnx or two .onnx.json entries would also reach 2; VoiceInstalled after extraction checks
  // that both files exist.
  if (counted < 2) return Fail("в архиве нет модели голоса");
  return {};
}

std::shared_ptr<Piper> Piper::NewPiper(std::string dir) {
  return std::make_shared<Piper>(std::move(dir), PiperEngines(), PiperVoices(), platform::PlatformKey());
}

Piper::Piper(std::string dir, speechrt::BuildTable engines, std::vector<PiperVoice> voices, std::string platformKey)
    : dir_(std::move(dir)), engines_(std::move(engines)), voices_(std::move(voices)), key_(std::move(platformKey)) {}

std::string Piper::ProgramPath() const { return platform::Join(dir_, "engine", platform::PiperInEngine()); }
std::string Piper::VoiceDir(const std::string& id) const { return platform::Join(dir_, "voices", id); }
bool Piper::EngineInstalled() const { return speechrt::FileExists(ProgramPath()); }
bool Piper::VoiceInstalled(const std::string& id) const {
  return speechrt::FileExists(platform::Join(VoiceDir(id), "voice.onnx")) &&
         speechrt::FileExists(platform::Join(VoiceDir(id), "voice.onnx.json"));
}

PiperStatus Piper::Status() {
  PiperStatus s;
  auto engine = engines_.find(key_);
  s.supported = engine != engines_.end();
  // Short-circuit evaluation keeps engine from being dereferenced when the platform has no entry.
  s.enginePinned = s.supported && !engine->second.SHA256.empty();
  s.engineInstalled = EngineInstalled();
  for (const auto& v : voices_) {
    // Size is cut to whole MiB: 67'190'991 bytes gives 64.
    s.voices.push_back({v.ID, v.Name, v.Download.Size / kMiB, VoiceInstalled(v.ID), v.License});
  }
  std::lock_guard l(installMu_);
  s.installing = installing_;
  // The ratio is capped at 1 and is 0 while nothing is to be fetched: 50 MiB done of 100 MiB gives
  // 0.5.
  s.progress = total_ > 0 ? std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_)) : 0;
  s.error = error_;
  return s;
}

qelm::Status Piper::Install(const Context& ctx, const std::string& voiceID) {
  const PiperVoice* voice = nullptr;
  for (const auto& v : voices_) {
    if (v.ID == voiceID) voice = &v;
  }
  if (voice == nullptr) return Failf("неизвестный голос {}", Quote(voiceID));
  auto engine = engines_.find(key_);
  if (engine == engines_.end()) return Fail("Piper работает только в Windows (64-бит)");
  {
    std::lock_guard l(installMu_);
    // Only one install runs at a time; installing_ marks it and is cleared after the steps,
    // whether they succeed or fail.
    if (!installing_.empty()) return Fail("уже скачивается другой голос, дождитесь окончания");
    installing_ = voiceID;
    done_ = 0;
    total_ = 0;
    error_.clear();
    if (!EngineInstalled()) total_ += engine->second.Size;
    // Only missing parts count toward the total. On linux/amd64 with nothing installed and voice
    // denis, it is 26'460'462 + 67'190'991 = 93'651'453 bytes.
    if (!VoiceInstalled(voiceID)) total_ += voice->Download.Size;
  }
  auto st = installSteps(ctx, *voice, engine->second);
  std::lock_guard l(installMu_);
  installing_.clear();
  // The message stays available to Status until the next Install clears it.
  if (!st) error_ = st.error().Message();
  return st;
}

qelm::Status Piper::installSteps(const Context& ctx, const PiperVoice& voice, const speechrt::Download& engine) {
  speechrt::Fetcher f;
  f.Client = client_;
  f.Timeout = 600s;
  f.Max = kPiperCap;
  // Each received chunk adds to done_ under the same lock Status reads with.
  f.Progress = [this](int64_t n) {
    std::lock_guard l(installMu_);
    done_ += n;
  };
  if (!EngineInstalled()) {
    if (engine.SHA256.empty()) return Fail("движок Piper не скачался: архив программы не закреплён хешем");
    if (auto st = f.Into(ctx, engine, dir_, platform::Join(dir_, "engine"), speechrt::ExtractAll); !st)
      return FailWrap("движок Piper не скачался", st.error());
    // Extraction can succeed without producing the program, so its presence is checked again.
    if (!EngineInstalled()) return Fail("в архиве Piper нет программы piper");
  }
  if (!VoiceInstalled(voice.ID)) {
    // The engine is installed before the voice, so a failed engine download never fetches the
    // voice.
    if (auto st = f.Into(ctx, voice.Download, dir_, VoiceDir(voice.ID), extractVoice); !st)
      return Fail(Error::WithCause(fmt::format("голос {} не скачался: {}", voice.Name, st.error().Message()), st.error()));
    if (!VoiceInstalled(voice.ID)) return Failf("в архиве голоса {} нет модели", voice.Name);
  }
  return {};
}

std::unique_ptr<Speaker> Piper::Speaker(const std::string& voiceID, double speed) {
  // shared_from_this needs the Piper to be owned by a shared_ptr, as NewPiper arranges.
  return std::make_unique<PiperSpeaker>(shared_from_this(), voiceID, speed);
}

Result<Audio> Piper::speak(const Context& ctx, const std::string& voiceID, double speed, std::string_view text) {
  if (!EngineInstalled() || !VoiceInstalled(voiceID))
    return Fail("голос Piper не скачан: скачайте его в настройках озвучки");
  // One synthesis at a time per engine; a later caller waits here.
  std::lock_guard synth(synthMu_);
  // Each run is bounded to 30 s, or less if ctx ends sooner.
  Context run = ctx.WithTimeout(30s);
  auto tmp = platform::TempDir::Make("qelm-piper-");
  if (!tmp) return Fail(tmp.error());
  std::string out = *tmp / "speech.wav";

  platform::Command cmd;
  cmd.path = ProgramPath();
  cmd.args = {"--model", platform::Join(VoiceDir(voiceID), "voice.onnx"), "--output_file", out, "--length_scale",
              fmt::format("{:.3f}", 1.0 / ClampSpeed(speed))};
  std::string program = ProgramPath();
  // The program runs from its own folder.
  cmd.dir = program.substr(0, program.find_last_of('/'));
  platform::HideWindow(cmd);
  // OneLine folds the text so it reaches the program on stdin as a single line ending in a
  // newline.
  RunResult r = RunProgram(run, cmd, OneLine(text) + "\n");
  // The error includes the last line of the program's stderr.
  if (!r.exit) return Failf("Piper: {}: {}", r.exit.error().Message(), LastLine(r.stderrText));
  auto bytes = platform::ReadFile(out);
  if (!bytes) return FailWrap("Piper не записал звук", bytes.error());
  return Audio{std::move(*bytes), "audio/wav"};
}

}  // namespace qelm::tts
