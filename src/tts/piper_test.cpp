/*
 * Tests the Piper engine against a local host that serves a pinned engine archive and four voice
 * archives, and logs each run of the installed program. Each test builds its own engine over a
 * fresh folder with the fixture tables, installs through Install, and then checks the files on
 * disk, the Status document, the install lock, or the program's arguments and input. Install must
 * come before Speak, because a missing voice fails without running anything.
 */
#include "tts/piper.h"

#include <gtest/gtest.h>

#include <cmath>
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

// The fixture serves the "piper" file set through the shared host and reads the program's logged
// calls back as JSON.
class PiperTest : public speechrt::testdata::HostedTest<PiperTest> {
 public:
  static constexpr const char* kSets[] = {"piper"};
  static constexpr const char* kLogVar = "QELM_TEST_PIPER_LOG";

 protected:
  static std::string VoiceFile(const std::string& id) { return speechrt::testdata::PiperVoiceFile(id); }
  // The fixture tables; voices at the given path prefix ("slow/20/" to pace them).
  static std::shared_ptr<Piper> Engine(const std::string& dir, const std::string& prefix = "",
                                      std::string key = "linux/amd64") {
    // Only the engine archive is pinned by the host; each voice below carries an empty digest.
    std::string engine = "piper_linux_x86_64.tar.gz";
    speechrt::BuildTable engines = {
        {"linux/amd64", host_->Pinned(engine)}};
    std::vector<PiperVoice> voices;
    // Four voices in a fixed order, so voices[0] is "denis" and voices[2] is "irina". Each URL
    // takes the prefix, while its size comes from the unprefixed file.
    for (auto [id, name] : {std::pair{"denis", "Денис (мужской)"}, {"dmitri", "Дмитрий (мужской)"},
                            {"irina", "Ирина (женский)"}, {"ruslan", "Руслан (мужской)"}}) {
      voices.push_back({id, name, "", {host_->URL(prefix + VoiceFile(id)), "", host_->Size(VoiceFile(id))}});
    }
    // The key picks the engine row, so a key missing from the table makes the engine unsupported.
    return std::make_shared<Piper>(dir, engines, voices, key);
  }
  // Each call of the stand-in program: its arguments, its input and folder.
  std::vector<json> Calls() const { return LoggedCalls(); }
};

// The first install fetches both the engine and the voice. Later installs of other voices fetch
// only the voice.
TEST_F(PiperTest, InstallsEngineAndVoiceWithTheModelPatched) {
  std::string dir = tmp_ / "tts";
  auto piper = Engine(dir);
  PiperStatus before = piper->Status();
  EXPECT_TRUE(before.supported);
  EXPECT_TRUE(before.enginePinned);
  EXPECT_FALSE(before.engineInstalled);
  ASSERT_EQ(before.voices.size(), 4u);
  EXPECT_FALSE(before.voices[0].installed);

  ASSERT_TRUE(piper->Install(Context(), "denis"));
  PiperStatus after = piper->Status();
  EXPECT_TRUE(after.engineInstalled);
  EXPECT_TRUE(after.voices[0].installed);
  EXPECT_EQ(after.progress, 1.0);
  EXPECT_EQ(after.installing, "");
  EXPECT_TRUE(fs::exists(dir + "/engine/piper/piper"));
  // A symbolic link inside the engine archive survives unpacking as a link.
  EXPECT_TRUE(fs::is_symlink(dir + "/engine/piper/libpiper_phonemize.so"));
  std::string model = ReadAll(dir + "/voices/denis/voice.onnx");
  ASSERT_GT(model.size(), 2u);
  // The stored header is rewritten to 08 08, as extractVoice describes.
  EXPECT_EQ(model.substr(0, 2), std::string("\x08\x08", 2));
  // 2 header bytes plus 256 × 64 = 16384 bytes of body, which gives 16386 bytes.
  EXPECT_EQ(model.size(), 2 + 256u * 64);
  EXPECT_EQ(model[2], '\0');
  EXPECT_EQ(ReadAll(dir + "/voices/denis/MODEL_CARD"), "card\n");
  // The model is written with 0644 permissions whatever the archive held.
  EXPECT_EQ(fs::status(dir + "/voices/denis/voice.onnx").permissions(), fs::perms(0644));
  // Only the model files: the link, the tokens and the top folder are gone.
  std::vector<std::string> names;
  // Listing the voice folder shows that the extractor keeps only its three names.
  for (const auto& e : fs::directory_iterator(dir + "/voices/denis")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"MODEL_CARD", "voice.onnx", "voice.onnx.json"}));

  // Another model header is kept byte for byte.
  ASSERT_TRUE(piper->Install(Context(), "ruslan"));
  // This archive's header is 08 07, which is not the one rewritten, so it stays as it was.
  EXPECT_EQ(ReadAll(dir + "/voices/ruslan/voice.onnx").substr(0, 2), std::string("\x08\x07", 2));

  // An installed voice downloads nothing.
  std::string asked = host_->Asked();
  // With nothing left to fetch, the host sees no new request, and progress reads 0 rather than 1.
  ASSERT_TRUE(piper->Install(Context(), "denis"));
  EXPECT_EQ(host_->Asked(), asked);
  EXPECT_EQ(piper->Status().progress, 0.0);
}

TEST_F(PiperTest, InstallFailures) {
  std::string dir = tmp_ / "tts";
  auto piper = Engine(dir);
  // An id missing from the table fails before any download starts.
  auto unknown = piper->Install(Context(), "anna");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "неизвестный голос \"anna\"");

  // This archive has fewer than two model files. The extractor's error is wrapped with the voice's
  // name, the engine from this install stays, and the voice folder is removed.
  auto onlyModel = piper->Install(Context(), "dmitri");
  ASSERT_FALSE(onlyModel);
  EXPECT_EQ(onlyModel.error().Message(), "голос Дмитрий (мужской) не скачался: в архиве нет модели голоса");
  PiperStatus s = piper->Status();
  EXPECT_EQ(s.error, onlyModel.error().Message());
  EXPECT_EQ(s.installing, "");
  EXPECT_TRUE(s.engineInstalled);
  EXPECT_FALSE(fs::exists(dir + "/voices/dmitri"));

  // The table has only "linux/amd64", so "linux/arm64" is unsupported and Install refuses with
  // that message.
  auto windowsOnly = Engine(tmp_ / "other", "", "linux/arm64");
  EXPECT_FALSE(windowsOnly->Status().supported);
  EXPECT_EQ(windowsOnly->Install(Context(), "denis").error().Message(), "Piper работает только в Windows (64-бит)");

  // The program is never fetched without its pin.
  speechrt::BuildTable loose = {{"linux/amd64", {host_->URL("piper_linux_x86_64.tar.gz"), "", 1}}};
  // An empty digest on the engine row makes Install refuse before anything is downloaded, while
  // Status still reports the platform as supported.
  Piper unpinned(tmp_ / "loose", loose, {{"denis", "Денис (мужской)", "", {host_->URL(VoiceFile("denis")), "", 1}}},
                 "linux/amd64");
  // The screen learns so before anyone presses «Скачать голос».
  EXPECT_TRUE(unpinned.Status().supported);
  EXPECT_FALSE(unpinned.Status().enginePinned);
  EXPECT_EQ(unpinned.Install(Context(), "denis").error().Message(),
            "движок Piper не скачался: архив программы не закреплён хешем");
  // Nothing under "engine" is created when the pin is missing.
  EXPECT_FALSE(fs::exists(tmp_ / "loose/engine"));
}

// The cap applies to the extracted model: over the cap, extraction fails with a message naming the
// cap in MB.
TEST_F(PiperTest, VoiceModelOverTheCapFails) {
  // Irina's model is 2 MiB: under a 1 MiB cap it must fail, not be cut.
  auto st = extractVoice(host_->Path(VoiceFile("irina")), VoiceFile("irina"), tmp_ / "voice", 1024 * 1024);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "файл больше 1 МБ");
  ASSERT_TRUE(extractVoice(host_->Path(VoiceFile("irina")), VoiceFile("irina"), tmp_ / "voice2", 3 * 1024 * 1024));
  // With a 3 MiB cap, the whole 2 MiB body plus the 2 header bytes is written.
  EXPECT_EQ(fs::file_size(tmp_ / "voice2/voice.onnx"), 2u + 2 * 1024 * 1024);
}

TEST_F(PiperTest, OneInstallAtATimeWithRisingProgress) {
  // The "slow/30/" prefix paces the voice downloads so that progress can be sampled while they
  // run.
  auto piper = Engine(tmp_ / "tts", "slow/30/");
  ASSERT_TRUE(piper->Install(Context(), "denis"));  // the engine, so the next install is the voice alone
  Status running;
  std::thread install([&] { running = piper->Install(Context(), "irina"); });
  // Waiting until Status names "irina" guarantees the second Install really overlaps the first.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return piper->Status().installing == "irina"; }, 10s));
  // A second install while one is running is refused at once and does not wait.
  auto second = piper->Install(Context(), "ruslan");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "уже скачивается другой голос, дождитесь окончания");
  std::vector<double> seen;
  // Progress is sampled every 20 ms until the install clears its name.
  while (piper->Status().installing == "irina") {
    seen.push_back(piper->Status().progress);
    std::this_thread::sleep_for(20ms);
  }
  install.join();
  ASSERT_TRUE(running) << running.error().Message();
  // At least three samples, never falling, starting below one half and ending above the start, so
  // progress is reported while bytes arrive.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LT(seen.front(), 0.5);
  EXPECT_GT(seen.back(), seen.front());
  EXPECT_EQ(piper->Status().progress, 1.0);
  EXPECT_TRUE(piper->VoiceInstalled("irina"));
  // The refused install left "ruslan" uninstalled.
  EXPECT_FALSE(piper->VoiceInstalled("ruslan"));
}

TEST_F(PiperTest, SpeaksThroughTheProgram) {
  std::string dir = tmp_ / "tts";
  auto piper = Engine(dir);
  // Without the voice installed, Speak fails with this message and never runs the program.
  auto missing = piper->Speaker("denis", 1)->Speak(Context(), "привет");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "голос Piper не скачан: скачайте его в настройках озвучки");
  ASSERT_TRUE(piper->Install(Context(), "denis"));

  // Speed 2 becomes length_scale 1/2 = "0.500". Runs of spaces, tabs and line feeds collapse to
  // single spaces, the text is trimmed, and one line feed ends the input.
  auto audio = piper->Speaker("denis", 2)->Speak(Context().WithTimeout(30s), "  привет,\tстрим\n\nкак  дела ");
  ASSERT_TRUE(audio) << audio.error().Message();
  EXPECT_EQ(audio->mime, "audio/wav");
  ASSERT_GT(audio->bytes.size(), 44u);
  EXPECT_EQ(audio->bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(audio->bytes.substr(8, 4), "WAVE");
  std::string wav = tmp_ / "out.wav";
  platform::WriteFile(wav, audio->bytes);
  // sox must accept the returned bytes as a valid WAV file.
  EXPECT_EQ(std::system(("sox --i " + wav + " > /dev/null").c_str()), 0);

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"][0], "--model");
  EXPECT_EQ(calls[0]["args"][1], dir + "/voices/denis/voice.onnx");
  EXPECT_EQ(calls[0]["args"][2], "--output_file");
  EXPECT_TRUE(calls[0]["args"][3].get<std::string>().ends_with("/speech.wav"));
  EXPECT_EQ(calls[0]["args"][4], "--length_scale");
  EXPECT_EQ(calls[0]["args"][5], "0.500");
  EXPECT_EQ(calls[0]["stdin"], "привет, стрим как дела\n");
  // The program runs with its own folder as the working directory.
  EXPECT_EQ(calls[0]["cwd"], dir + "/engine/piper");
  // The temporary folder is gone.
  EXPECT_FALSE(fs::exists(fs::path(calls[0]["args"][3].get<std::string>()).parent_path()));

  // The scale is 1/ClampSpeed(speed) to three decimals: 0, −1 and NaN clamp to 1, giving "1.000";
  // 5 clamps to 3, giving "0.333"; 0.5 gives "2.000".
  for (auto [speed, scale] : {std::pair{0.0, "1.000"}, {-1.0, "1.000"}, {std::nan(""), "1.000"}, {5.0, "0.333"},
                              {0.5, "2.000"}}) {
    ASSERT_TRUE(piper->Speaker("denis", speed)->Speak(Context().WithTimeout(30s), "да"));
    EXPECT_EQ(Calls().back()["args"][5], scale) << speed;
  }

  // For this text the logged program exits with status 1. The error joins "Piper", the exit status
  // and the last line of its standard error.
  auto failed = piper->Speaker("denis", 1)->Speak(Context().WithTimeout(30s), "сбой");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Piper: exit status 1: fatal: сбой синтеза");
}

}  // namespace
}  // namespace qelm::tts
