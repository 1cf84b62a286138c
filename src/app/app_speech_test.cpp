// The speech engine store inside the application: its bound operations with
// the program's own tables, installs from a local download host, and the
// Vosk worker ended by shut-down.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/ops.h"
#include "app/options.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "platform/platform.h"
#include "speechrt/testdata/host.h"
#include "testing/support.h"
#include "tts/store.h"

namespace qelm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test runs against a local download host provided by the hosted-test base. Tests that
// install call Start first, because UseFixtureTables reaches the store through the started App.
class AppSpeechTest : public speechrt::testdata::HostedTest<AppSpeechTest> {
 public:
  // The fixture set names are a static member of the derived class, so the CRTP base can read them
  // by type without an instance.
  static constexpr const char* kSets[] = {"piper", "runtime", "vosk"};

 protected:
  void SetUp() override {
    // The temp folder becomes the config home, so paths_ here and the folders the App uses both
    // fall under "Korvalis". The Piper test relies on this when it reads the voice file from
    // paths_.TTSDir.
    home_.SetConfigHome();
    paths_ = config::PathsUnder(home_ / "Korvalis");
  }
  void TearDown() override {
    // app_ can be null here, either because a test reset it or because Start never ran.
    if (app_) app_->shutdown();
  }
  // ASSERT_* inside this void helper returns only from Start, not from the test, so a failed write
  // still lets the test body go on.
  void Start() {
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, json{{"httpPort", qelm::testing::FreePort()}}.dump()));
    app_ = std::make_unique<App>(Options{});
    app_->startup({.events = ui_, .logError = {}, .ctx = {}});
    ASSERT_TRUE(app_->requireReady());
  }
  // Operations go through the same table the front end uses, and the arguments are a positional
  // JSON array.
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app_, op, args);
  }
  // The store's engines over the same speech folder, with download tables
  // pointed at the local host.
  void UseFixtureTables() {
    auto store = app_->service<tts::SpeechStore>();
    ASSERT_TRUE(store);
    // There is only one build entry, keyed "linux/amd64", and that same key is passed to Piper as
    // its platform, so the engine counts as supported here.
    speechrt::BuildTable engines = {{"linux/amd64", Pinned("piper_linux_x86_64.tar.gz")}};
    std::vector<tts::PiperVoice> voices;
    for (const auto& v : tts::PiperVoices()) {
      std::string file = speechrt::testdata::PiperVoiceFile(v.ID);
      // Each voice keeps the program's ID, name and licence. Only its download moves to the host's
      // "slow/30/" path, and its size is taken from the host's copy of the file.
      voices.push_back({v.ID, v.Name, v.License, {host_->URL("slow/30/" + file), "", host_->Size(file)}});
    }
    auto piper = std::make_shared<tts::Piper>(paths_.TTSDir, engines, voices, "linux/amd64");
    auto runtime = speechrt::testdata::VoskRuntime(*host_, platform::Join(paths_.TTSDir, "python"));
    auto vosk = std::make_shared<tts::Vosk>(paths_.TTSDir, runtime,
                                            speechrt::Download{host_->URL("vosk-model-tts-ru-0.9-multi.zip"), "", 1});
    // This replaces the engines after start-up, over the same speech folder, so GetSpeechOptions
    // and the installs below use the fixture tables.
    store->SetEngines(piper, vosk);
  }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  std::unique_ptr<App> app_;
  std::shared_ptr<test::UIRecorder> ui_ = std::make_shared<test::UIRecorder>();
};

TEST_F(AppSpeechTest, OptionsWithTheProgramsOwnTables) {
  app_ = std::make_unique<App>(Options{});
  // The App is constructed but not started, so the bound operation is refused before it reaches
  // the store.
  EXPECT_EQ(Call("GetSpeechOptions").error().Message(), "app is not initialized");
  app_.reset();
  Start();
  auto o = Call("GetSpeechOptions");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_TRUE((*o)["piper"]["supported"].get<bool>());
  ASSERT_EQ((*o)["piper"]["voices"].size(), 4u);
  for (const auto& v : (*o)["piper"]["voices"]) EXPECT_EQ(v["sizeMb"], 64);
  EXPECT_FALSE((*o)["vosk"]["supported"].get<bool>());
  // Only the number of Yandex entries is checked, not their contents.
  EXPECT_EQ((*o)["yandex"].size(), 13u);
  // With the program's own tables, Vosk reports itself unsupported on this platform, and the
  // install is refused with the store's message.
  EXPECT_EQ(Call("InstallVoskTTS").error().Message(), "Vosk TTS работает только в Windows (64-бит)");
  // A voice ID missing from the program's list is rejected, with the ID quoted in the message.
  EXPECT_EQ(Call("InstallPiperVoice", json::array({"anna"})).error().Message(), "неизвестный голос \"anna\"");
}

TEST_F(AppSpeechTest, PiperVoiceInstallWhilePolled) {
  Start();
  UseFixtureTables();
  Result<ordered_json> install;
  // The install blocks its caller until it ends, so it runs on a thread of its own while this
  // thread polls.
  std::thread t([&] { install = Call("InstallPiperVoice", json::array({"irina"})); });
  std::vector<double> progress;
  bool sawInstalling = false;
  // Polls every 20 ms for at most 30 s. The slow host path keeps the download in progress long
  // enough to take several samples.
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    auto o = Call("GetSpeechOptions");
    ASSERT_TRUE(o);
    std::string installing = (*o)["piper"]["installing"];
    // The loop ends only after "installing" has been seen non-empty, so an empty value before the
    // install thread starts does not cut the loop short.
    if (installing.empty() && sawInstalling) break;
    if (!installing.empty()) {
      EXPECT_EQ(installing, "irina");
      sawInstalling = true;
      progress.push_back((*o)["piper"]["progress"]);
      // This fires exactly once, on the third sample. A second voice requested while "irina" is
      // still downloading must be refused.
      if (progress.size() == 3) {
        EXPECT_EQ(Call("InstallPiperVoice", json::array({"denis"})).error().Message(),
                  "уже скачивается другой голос, дождитесь окончания");
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  t.join();
  ASSERT_TRUE(install) << install.error().Message();
  ASSERT_GE(progress.size(), 3u);
  // Progress must never go down between samples, and must end higher than it started.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GT(progress.back(), progress.front());
  auto o = Call("GetSpeechOptions");
  EXPECT_TRUE((*o)["piper"]["engineInstalled"].get<bool>());
  // Index 2 is expected to be "irina" in the order the program lists its voices.
  EXPECT_TRUE((*o)["piper"]["voices"][2]["installed"].get<bool>());
  EXPECT_EQ((*o)["piper"]["progress"], 1.0);
  std::string model = speechrt::testdata::ReadAll(paths_.TTSDir + "/voices/irina/voice.onnx");
  // The installed model's first bytes must match the hosted fixture, which shows the file really
  // came from the host.
  EXPECT_EQ(model.substr(0, 2), std::string("\x08\x08", 2));
}

TEST_F(AppSpeechTest, VoskInstallSpeakAndShutdown) {
  Start();
  UseFixtureTables();
  auto installed = Call("InstallVoskTTS");
  ASSERT_TRUE(installed) << installed.error().Message();
  auto o = Call("GetSpeechOptions");
  EXPECT_TRUE((*o)["vosk"]["installed"].get<bool>());
  // After the install the model is on disk, but the worker has not been loaded yet. The first
  // Speak loads it.
  EXPECT_FALSE((*o)["vosk"]["loaded"].get<bool>());
  EXPECT_EQ((*o)["vosk"]["speakers"], ordered_json::parse(R"J([{"id": "0", "name": "Голос 1"},
      {"id": "1", "name": "Голос 2"}, {"id": "2", "name": "Голос 3"}])J"));

  // A reference to the engine is kept here so the worker can still be inspected after the App is
  // destroyed.
  auto vosk = app_->service<tts::SpeechStore>()->Vosk();
  auto audio = vosk->Speaker("1", 1)->Speak(Context(), "Привет, стрим");
  ASSERT_TRUE(audio) << audio.error().Message();
  // The reply must be WAV audio, so it starts with a RIFF header.
  EXPECT_EQ(audio->bytes.substr(0, 4), "RIFF");
  EXPECT_TRUE((*Call("GetSpeechOptions"))["vosk"]["loaded"].get<bool>());
  // The worker's pid is taken while it is running, so its exit can be checked after shut-down.
  pid_t worker = vosk->worker().Pid();
  ASSERT_GT(worker, 0);

  app_->shutdown();
  app_.reset();
  // kill with signal 0 sends nothing and only probes the pid. A non-zero return within 3 s means
  // the worker process is gone.
  EXPECT_TRUE(qelm::testing::Eventually([&] { return ::kill(worker, 0) != 0; }, 3s));
  EXPECT_FALSE(vosk->worker().Running());
}

}  // namespace
}  // namespace qelm::app
