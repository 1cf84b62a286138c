/*
 * Tests the Vosk engine against a hosted test fixture: installing, speaking through the worker
 * process, rewriting the worker script, reading speakers from the model settings, and allowing one
 * install at a time. Each test builds an engine in a temporary folder through Engine, which points
 * the model download at the fixture host. Syntheses returns the calls the worker logged, so a test
 * can check which text, speaker and rate reached it. The first test depends on its order of steps:
 * speaking before install fails, then install runs, then the first synthesis starts the worker
 * whose pid the later calls must reuse.
 */
#include "tts/vosk.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "speechrt/testdata/host.h"

namespace qelm::tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using speechrt::testdata::ReadAll;

// The real worker script on Debian's python3 (the fixture runtime hands over
// to it) with stand-in vosk_tts and onnxruntime modules packed as wheels.
class VoskTest : public speechrt::testdata::HostedTest<VoskTest> {
 public:
  static constexpr const char* kSets[] = {"runtime", "vosk"};
  static constexpr const char* kLogVar = "QELM_TEST_VOSK_LOG";

 protected:
  static std::shared_ptr<speechrt::Python> Runtime(const std::string& dir) {
    return speechrt::testdata::VoskRuntime(*host_, dir + "/python");
  }
  // modelPrefix changes only the URL path; the size is still looked up under the plain archive
  // name, so a prefixed URL serves the same file with the same declared size.
  static std::shared_ptr<Vosk> Engine(const std::string& dir, const std::string& modelPrefix = "") {
    std::string model = "vosk-model-tts-ru-0.9-multi.zip";
    return std::make_shared<Vosk>(dir, Runtime(dir), speechrt::Download{host_->URL(modelPrefix + model), "", host_->Size(model)});
  }
  std::vector<json> Syntheses() const { return LoggedCalls(); }
};

TEST_F(VoskTest, InstallsAndSpeaksThroughTheWorkerScript) {
  std::string dir = tmp_ / "tts";
  auto vosk = Engine(dir);
  // Before any model is on disk, Status falls back to the default list of five named speakers, the
  // same list SpeakersFromTheModelSettings expects for an unreadable config.
  VoskStatus before = vosk->Status();
  EXPECT_TRUE(before.supported);
  EXPECT_FALSE(before.installed);
  EXPECT_EQ(before.speakers.size(), 5u);
  EXPECT_EQ(before.speakers[0], (VoiceOption{"0", "Женский 1 (низкий)"}));

  // Before install, Speak fails with a message that tells the user to download the engine in the
  // settings.
  auto early = vosk->Speaker("0", 1)->Speak(Context(), "привет");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "Vosk TTS не скачан: скачайте его в настройках озвучки");

  ASSERT_TRUE(vosk->Install(Context()));
  // Install alone does not start the worker, so loaded stays false. The speakers now come from the
  // installed model's config: three of them, named by number.
  VoskStatus s = vosk->Status();
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.loaded);
  EXPECT_EQ(s.sizeMb, 0);
  EXPECT_EQ(s.progress, 1.0);
  EXPECT_EQ(s.speakers, (std::vector<VoiceOption>{{"0", "Голос 1"}, {"1", "Голос 2"}, {"2", "Голос 3"}}));
  EXPECT_TRUE(fs::exists(dir + "/vosk/model/model.onnx"));

  // Nothing readable: refused before any worker starts.
  auto emoji = vosk->Speaker("1", 1)->Speak(Context(), "😀🎉");
  ASSERT_FALSE(emoji);
  EXPECT_EQ(emoji.error().Message(), "в тексте нет слов, которые Vosk TTS может прочитать");
  EXPECT_FALSE(vosk->worker().Running());

  // The worker receives the text already normalised: lower-cased, "Chat" transliterated and "5"
  // spelled out, as calls[0] shows below.
  auto audio = vosk->Speaker("2", 2)->Speak(Context(), "Привет, Chat! 5 минут");
  ASSERT_TRUE(audio) << audio.error().Message();
  EXPECT_EQ(audio->mime, "audio/wav");
  EXPECT_EQ(audio->bytes.substr(0, 4), "RIFF");
  EXPECT_TRUE(vosk->Status().loaded);
  // The pid is kept so the later calls and the failed call can be checked against the same
  // process.
  pid_t pid = vosk->worker().Pid();
  // The first synthesis wrote the worker script from the copy built into the program.
  EXPECT_EQ(ReadAll(dir + "/vosk/vosk_worker.py"), VoskWorkerScript());

  // Speaker ids that are no number, negative or beyond the model speak as 0.
  for (const char* id : {"x", "-1", "7"}) ASSERT_TRUE(vosk->Speaker(id, 0)->Speak(Context(), "да")) << id;
  // There are four calls: the "Привет" one plus the three fallback ids. The early call and the
  // emoji call never reached the worker. Speed 0 arrives as rate 1.0.
  auto calls = Syntheses();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0]["text"], "привет, чат! пять минут");
  EXPECT_EQ(calls[0]["speaker"], 2);
  EXPECT_EQ(calls[0]["rate"], 2.0);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(calls[i]["speaker"], 0);
    EXPECT_EQ(calls[i]["rate"], 1.0);
    EXPECT_EQ(calls[i]["pid"], pid);
  }

  // The worker's own error fails the synthesis and keeps the worker.
  auto failed = vosk->Speaker("0", 1)->Speak(Context(), "сбой");
  ASSERT_FALSE(failed);
  // The worker's error is reported with the "Vosk TTS: " prefix, followed by its exception type
  // and message.
  EXPECT_EQ(failed.error().Message(), "Vosk TTS: RuntimeError: synthesis failed");
  EXPECT_EQ(vosk->worker().Pid(), pid);

  // kill with signal 0 only checks whether the pid still exists, so Eventually waits until the
  // stopped worker has exited.
  vosk->Close();
  EXPECT_FALSE(vosk->Status().loaded);
  EXPECT_TRUE(qelm::testing::Eventually([&] { return ::kill(pid, 0) != 0; }));
}

// command() overwrites a script on disk that differs from the built-in one. Python runs it in
// isolated mode (-I), in UTF-8 mode and unbuffered (-u), with the model folder as its argument,
// from the vosk folder, and with QELM_PYTHON_PATH set to the pack's folder.
TEST_F(VoskTest, WorkerScriptIsWrittenAgainWhenChanged) {
  std::string dir = tmp_ / "tts";
  auto vosk = Engine(dir);
  fs::create_directories(dir + "/vosk");
  platform::WriteFile(dir + "/vosk/vosk_worker.py", "print('changed')\n");
  auto cmd = vosk->command();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(ReadAll(dir + "/vosk/vosk_worker.py"), VoskWorkerScript());
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"-I", "-X", "utf8", "-u", dir + "/vosk/vosk_worker.py", dir + "/vosk/model"}));
  EXPECT_EQ(cmd->dir, dir + "/vosk");
  EXPECT_EQ(cmd->env, (std::vector<std::pair<std::string, std::string>>{{"QELM_PYTHON_PATH", dir + "/python/packs/vosk-tts"}}));
}

TEST_F(VoskTest, SpeakersFromTheModelSettings) {
  std::string dir = tmp_ / "tts";
  auto vosk = Engine(dir);
  fs::create_directories(dir + "/vosk/model");
  struct Case {
    std::string config;
    size_t count;
    std::string first;
  };
  // Counts from 1 to 100 are accepted. Exactly five gives the named default list, while 3 or 100
  // give names "Голос N". A count of 0 or 101, or text that is not JSON, falls back to the five
  // named speakers. The last id is always the count minus one.
  const Case cases[] = {
      {R"({"num_speakers": 3})", 3, "Голос 1"}, {R"({"num_speakers": 5})", 5, "Женский 1 (низкий)"},
      {R"({"num_speakers": 0})", 5, "Женский 1 (низкий)"}, {R"({"num_speakers": 101})", 5, "Женский 1 (низкий)"},
      {R"({"num_speakers": 100})", 100, "Голос 1"}, {"not json", 5, "Женский 1 (низкий)"},
  };
  for (const auto& c : cases) {
    platform::WriteFile(dir + "/vosk/model/config.json", c.config);
    auto speakers = vosk->Speakers();
    ASSERT_EQ(speakers.size(), c.count) << c.config;
    EXPECT_EQ(speakers[0].name, c.first) << c.config;
    EXPECT_EQ(speakers.back().id, std::to_string(c.count - 1)) << c.config;
  }
}

TEST_F(VoskTest, OneInstallAtATimeAndPlatforms) {
  auto vosk = Engine(tmp_ / "tts", "slow/200/");
  Status first;
  // The first install runs on its own thread. The test waits until Status reports installing, and
  // only then tries a second install.
  std::thread install([&] { first = vosk->Install(Context()); });
  ASSERT_TRUE(qelm::testing::Eventually([&] { return vosk->Status().installing; }, 10s));
  auto second = vosk->Install(Context());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "Vosk TTS уже скачивается, дождитесь окончания");
  install.join();
  EXPECT_TRUE(first) << first.error().Message();

  // The program's own pack has wheels for Windows only.
  auto runtime = std::make_shared<speechrt::Python>(tmp_ / "p", speechrt::BuildTable{{"linux/amd64", Pinned("runtime.tar.gz")}},
                                                    std::vector<speechrt::Pack>{VoskPack()}, "linux/amd64");
  // On a linux/amd64 runtime, Status reports the engine as unsupported and Install refuses. sizeMb
  // is the runtime archive's size plus the fixed byte count, integer-divided by 1 MiB.
  Vosk real(tmp_ / "real", runtime, VoskModel());
  VoskStatus s = real.Status();
  EXPECT_FALSE(s.supported);
  EXPECT_EQ(s.sizeMb, (host_->Size("runtime.tar.gz") + 782'787'154) / (1024 * 1024));
  EXPECT_EQ(real.Install(Context()).error().Message(), "Vosk TTS работает только в Windows (64-бит)");
}

}  // namespace
}  // namespace qelm::tts
