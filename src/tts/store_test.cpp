/*
 * Checks the speech store before and after the speech folder is set, using the program's own Piper
 * and Vosk tables. It covers install refusals with no engines, the order and contents of the
 * status document, and the Yandex key source.
 */
#include "tts/store.h"

#include <gtest/gtest.h>

#include "testing/support.h"
#include "tts/yandex.h"

namespace qelm::tts {
namespace {

TEST(SpeechStore, BeforeAndAfterTheSpeechFolder) {
  SpeechStore store;
  EXPECT_EQ(store.InstallPiperVoice(Context(), "denis").error().Message(), "папка озвучки не настроена");
  EXPECT_EQ(store.InstallVosk(Context()).error().Message(), "папка озвучки не настроена");
  // With no source set, the key is empty.
  EXPECT_EQ(store.YandexKey(), "");
  store.CloseSpeech();
  ordered_json empty = store.GetSpeechOptions();
  EXPECT_EQ(empty["piper"]["voices"], ordered_json::array());
  // The Yandex voices are listed even without a speech folder.
  EXPECT_EQ(empty["yandex"].size(), 13u);

  qelm::testing::TempDir tmp;
  auto runtime = std::make_shared<speechrt::Python>(
      speechrt::Python::NewPython(tmp / "tts/python", {VoskPack()}));
  store.SetSpeechDir(tmp / "tts", runtime);
  ASSERT_TRUE(store.Piper());
  ASSERT_TRUE(store.Vosk());
  ordered_json o = store.GetSpeechOptions();
  // The program's own tables on this machine.
  EXPECT_TRUE(o["piper"]["supported"].get<bool>());
  EXPECT_FALSE(o["piper"]["engineInstalled"].get<bool>());
  ASSERT_EQ(o["piper"]["voices"].size(), 4u);
  // Every voice reports the same size in whole megabytes.
  for (const auto& v : o["piper"]["voices"]) EXPECT_EQ(v["sizeMb"], 64);
  const char* irina =
      R"J({"id": "irina", "name": "Ирина (женский)", "sizeMb": 64, "installed": false, "license": "лицензия датасета не указана"})J";
  EXPECT_EQ(o["piper"]["voices"][2], ordered_json::parse(irina));
  // Vosk's pack lists wheels only for "windows/amd64", and here Status reports it unsupported.
  EXPECT_FALSE(o["vosk"]["supported"].get<bool>());
  EXPECT_FALSE(o["vosk"]["installed"].get<bool>());
  // With no config.json in the model folder, Speakers falls back to its five named voices.
  EXPECT_EQ(o["vosk"]["speakers"].size(), 5u);
  EXPECT_EQ(o["yandex"][0], ordered_json::parse(R"J({"id": "marina", "name": "Марина (женский)"})J"));
  // The dump starts with "piper" right after the opening brace, which shows that to_json keeps the
  // order piper, vosk, yandex.
  EXPECT_EQ(o.dump().find("\"piper\":{\"supported\""), 1u);
  // Unknown ids reach the Piper engine's own check, not the store's.
  EXPECT_EQ(store.InstallPiperVoice(Context(), "anna").error().Message(), "неизвестный голос \"anna\"");

  // A source set after start-up is used from the next YandexKey call onward.
  store.SetYandexKeySource([] { return std::string("alerts-key"); });
  EXPECT_EQ(store.YandexKey(), "alerts-key");
}

}  // namespace
}  // namespace qelm::tts
