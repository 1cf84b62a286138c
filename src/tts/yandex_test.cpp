/*
 * Tests the Yandex speaker against a local Node peer started once for the whole suite from
 * yandex_tts.js. The peer's /_requests answer returns the requests it received, so tests can check
 * headers and bodies. Speaker builds a speaker with voice "alena", which is not in the list, and
 * speed 4, so every request also exercises the voice fallback and the clamping. The cases cover
 * joining chunks, the voice and speed sent, and each failure message.
 */
#include "tts/yandex.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace qelm::tts {
namespace {

class YandexTest : public ::testing::Test {
 protected:
  // StartNodePeer sets port_, which all tests share; the peer is deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    peer_ = new qelm::testing::Process;
    ASSERT_TRUE(qelm::testing::StartNodePeer(*peer_, "yandex_tts.js", {}, port_));
  }
  static void TearDownTestSuite() { delete peer_; }
  static std::string Base() { return "http://127.0.0.1:" + std::to_string(port_); }
  Yandex Speaker(std::string key = "secret-key") {
    return Yandex{.Key = std::move(key), .Voice = "alena", .Speed = 4, .URL = Base() + "/tts/v3/utteranceSynthesis"};
  }
  // Returns an empty array when the peer cannot be reached.
  json Requests() {
    auto r = net::HTTPClient::Default().Do(Context(), {.url = Base() + "/_requests"});
    return r ? json::parse(r->body) : json::array();
  }

  static qelm::testing::Process* peer_;
  static int port_;
};
qelm::testing::Process* YandexTest::peer_ = nullptr;
int YandexTest::port_ = 0;

TEST_F(YandexTest, JoinsTheChunksInOrder) {
  // The blanks around the key are trimmed, "alena" is sent as "marina", and speed 4 is sent as
  // "3.00". The bodies are compared as parsed JSON.
  auto audio = Speaker("  secret-key ").Speak(Context(), "Привет <чат> & всем");
  ASSERT_TRUE(audio) << audio.error().Message();
  EXPECT_EQ(audio->bytes, "ID3-one-two");
  EXPECT_EQ(audio->mime, "audio/mpeg");
  json last = Requests().back();
  EXPECT_EQ(last["headers"]["authorization"], "Api-Key secret-key");
  EXPECT_EQ(last["headers"]["content-type"], "application/json");
  json body = json::parse(last["body"].get<std::string>());
  const char* want = R"({"text": "Привет <чат> & всем", "hints": [{"voice": "marina"}, {"speed": "3.00"}],
      "outputAudioSpec": {"containerAudio": {"containerAudioType": "MP3"}}, "unsafeMode": true})";
  EXPECT_EQ(body, json::parse(want));
}

TEST_F(YandexTest, SpeedAndVoiceAsSent) {
  struct Case {
    std::string voice;
    double speed;
    std::string wantVoice, wantSpeed;
  };
  // Speeds 0 and −2 become "1.00", 0.3 is clamped to "0.50", and an empty voice becomes "marina".
  const Case cases[] = {{"filipp", 0, "filipp", "1.00"}, {"zahar", 0.3, "zahar", "0.50"},
                        {"", 2.5, "marina", "2.50"},     {"anton", -2, "anton", "1.00"}};
  for (const auto& c : cases) {
    Yandex y = Speaker();
    y.Voice = c.voice;
    y.Speed = c.speed;
    ASSERT_TRUE(y.Speak(Context(), "да"));
    json body = json::parse(Requests().back()["body"].get<std::string>());
    EXPECT_EQ(body["hints"][0]["voice"], c.wantVoice);
    EXPECT_EQ(body["hints"][1]["speed"], c.wantSpeed);
  }
}

TEST_F(YandexTest, Failures) {
  size_t before = Requests().size();
  auto blank = Speaker("   ").Speak(Context(), "привет");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "Yandex SpeechKit: не указан API-ключ");
  // The request count is unchanged: a blank key fails without contacting the peer.
  EXPECT_EQ(Requests().size(), before);

  struct Case {
    std::string key, text, want;
  };
  const Case cases[] = {
      {"bad-key", "привет", "Yandex SpeechKit не принял API-ключ: нужен ключ сервисного аккаунта с ролью ai.speechkit-tts.user"},
      {"k", "сломайся", "Yandex SpeechKit: ответ 500: " + std::string(200, 'x') + "…"},
      {"k", "ошибка", "Yandex SpeechKit: плохой текст"},
      {"k", "тишина", "Yandex SpeechKit не вернул звук"},
      {"k", "огромный", "Yandex SpeechKit: ответ больше 16 МБ"},
  };
  for (const auto& c : cases) {
    auto r = Speaker(c.key).Speak(Context(), c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }

  Yandex nowhere = Speaker();
  // A free port with nothing listening gives a transport error, wrapped with the "Yandex
  // SpeechKit: " prefix.
  nowhere.URL = "http://127.0.0.1:" + std::to_string(qelm::testing::FreePort()) + "/tts/v3/utteranceSynthesis";
  auto down = nowhere.Speak(Context(), "привет");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("Yandex SpeechKit: ")) << down.error().Message();
}

TEST(YandexAudio, Bodies) {
  // A top-level chunk and one under "result" join in order.
  EXPECT_EQ(*yandexAudio(R"({"audioChunk":{"data":"YWI="}} {"result":{"audioChunk":{"data":"Yw=="}}})"), "abc");
  // One broken object fails the whole body, even after a good chunk; the body is short enough to
  // appear whole in the message.
  auto bad = yandexAudio(R"({"audioChunk":{"data":"YWI="}} {broken)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(Yandex SpeechKit: непонятный ответ: {"audioChunk":{"data":"YWI="}} {broken)");
  EXPECT_EQ(yandexAudio("").error().Message(), "Yandex SpeechKit не вернул звук");
  EXPECT_EQ(YandexVoices().size(), 13u);
  EXPECT_EQ(YandexVoices().front().id, "marina");
}

}  // namespace
}  // namespace qelm::tts
