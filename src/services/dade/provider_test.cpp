// The error record, the judging of failures and the picture decoders, on
// their own (the exchange over sockets is in clients_test.cpp).
#include "services/dade/provider.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "services/dade/clients.h"

namespace qelm::dade {
namespace {

// Each row is status, message, expected kind. Lowercasing lets "Safety" and "CONTENT_POLICY"
// match, and moderation words win even on 401 and 500. "quota" makes a 429 money, because money is
// tested before 429. Status 0 leaves the words alone to decide, and "Not Found" with 500 falls to
// other.
TEST(ProviderErrorKinds, WordsBeatTheStatus) {
  struct Case {
    int status;
    std::string message, want;
  };
  const Case cases[] = {
      {401, "", "auth"},
      {403, "forbidden", "auth"},
      {401, "Request blocked by Safety system", "moderation"},
      {400, "flagged by CONTENT_POLICY", "moderation"},
      {500, "content policy violation", "moderation"},
      {0, "Your request was rejected by the moderation", "moderation"},
      {429, "You exceeded your current quota", "money"},
      {429, "Rate limit reached", "limit"},
      {402, "", "money"},
      {0, "Insufficient credits", "money"},
      {400, "billing hard limit", "money"},
      {0, "something odd", "other"},
      {500, "Not Found", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(kindForStatus(c.status, c.message), c.want) << c.status << " " << c.message;
}

TEST(ProviderErrorMessage, FindsTheExplanation) {
  struct Case {
    std::string body, want;
  };
  // The rows trace errorMessage's order: error.message, then error as a string, then detail as a
  // string, then the top-level message. An empty or non-string earlier source is passed over.
  const Case cases[] = {
      {R"({"error": {"message": "Invalid key", "type": "auth", "code": 401}})", "Invalid key"},
      {R"({"error": {"message": "x", "code": "quota"}})", "x"},
      {R"({"error": "plain words"})", "plain words"},
      {R"({"error": {"message": ""}, "detail": "from detail"})", "from detail"},
      {R"({"detail": "Not Found"})", "Not Found"},
      {R"({"detail": {"loc": 1}, "message": "top message"})", "top message"},
      {R"({"error": {"message": 5}, "message": "after a bad error"})", "after a bad error"},
      // a member of another type: the body itself
      {R"({"message": 7})", R"({"message": 7})"},
      {"  <html>Bad gateway</html>\n", "<html>Bad gateway</html>"},
      {"[1, 2]", "[1, 2]"},
      {"", ""},
  };
  // Non-JSON text, a JSON array and an empty body all fall back to the trimmed body itself.
  for (const auto& c : cases) EXPECT_EQ(errorMessage(c.body), c.want) << c.body;

  // 6 + 400 + 7 bytes of ASCII: the fallback keeps exactly the first 200 bytes and adds no
  // ellipsis.
  std::string html = "<html>" + std::string(400, 'x') + "</html>";
  EXPECT_EQ(errorMessage(html), html.substr(0, 200));
}

TEST(ProviderErrorMessage, CutsALongBodyBetweenCharacters) {
  // Two bytes a letter: the cut at 200 bytes falls inside the 100th letter
  // once a one-byte character is in front.
  std::string letters;
  for (int i = 0; i < 150; ++i) letters += "ж";
  // 150 letters are 300 bytes, and the cut at 200 lands on a lead byte, so exactly 100 letters
  // come back.
  EXPECT_EQ(errorMessage(letters), letters.substr(0, 200));
  std::string odd = "!" + letters;
  std::string got = errorMessage(odd);
  // With "!" in front, byte 200 is the second half of the 100th letter, so the cut backs off one
  // byte to 199.
  EXPECT_EQ(got, odd.substr(0, 199));
  EXPECT_EQ(json(got).dump(), "\"" + got + "\"");  // valid UTF-8: nlohmann throws on anything else
}

TEST(ProviderErrorText, LabelAndMessage) {
  struct Case {
    ProviderError err;
    std::string want;
  };
  // m300 is exactly the display limit and stays whole; m301 is one over and is cut back to m300
  // plus "…".
  std::string m300, m301;
  for (int i = 0; i < 300; ++i) m300 += "я";
  m301 = m300 + "ю";
  // Besides the cut, the rows cover a whitespace-only message giving the label alone, an unknown
  // kind getting the generic label, and spaces around a message being trimmed.
  const Case cases[] = {
      {{"openai", "other", 500, "Not Found"}, "ошибка сервиса: Not Found"},
      {{"openai", "money", 402, ""}, "на счёте не хватает денег"},
      {{"openai", "money", 402, "  \n "}, "на счёте не хватает денег"},
      {{"x", "weird", 0, "m"}, "ошибка сервиса: m"},
      {{"x", "auth", 401, " bad key "}, "ключ не подошёл: bad key"},
      {{"x", "limit", 429, "slow"}, "слишком много запросов, подождите: slow"},
      {{"x", "moderation", 0, "no"}, "нейросеть отказалась (модерация): no"},
      {{"x", "network", 0, "сервис не ответил вовремя"}, "нет связи с сервисом: сервис не ответил вовремя"},
      {{"x", "other", 0, m300}, "ошибка сервиса: " + m300},
      {{"x", "other", 0, m301}, "ошибка сервиса: " + m300 + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Error(), c.want) << c.err.Message;

  // Found again along a chain of causes; only the error itself is "own".
  qelm::Error e = ProviderError{"gemini", "auth", 401, "k"}.AsError();
  qelm::Error wrapped = Wrap("draw", e);
  ASSERT_NE(AsProviderError(wrapped), nullptr);
  EXPECT_EQ(AsProviderError(wrapped)->Status, 401);
  EXPECT_EQ(OwnProviderError(wrapped), nullptr);
  EXPECT_NE(OwnProviderError(e), nullptr);
  // The error's own message is the streamer sentence: label, then the message.
  EXPECT_EQ(e.Message(), "ключ не подошёл: k");
}

TEST(PictureData, Base64AndDataAddresses) {
  // These raw bytes contain CR and LF themselves; only line breaks in the encoded text are
  // dropped, never bytes of the decoded data.
  std::string png = "\x89PNG\r\n\x1a\nrest";
  std::string b64 = Base64Encode(png);
  std::string unpadded = Base64Encode("ab");  // "YWI="
  unpadded.pop_back();

  struct Case {
    std::string text, wantData, wantError;
  };
  // Rows cover well-formed input, input wrapped in line breaks, unpadded input, and a break inside
  // a group. Three are rejections: a single character cannot be completed, and a text with its own
  // "=" in the middle is not padded again.
  const Case cases[] = {
      {b64, png, ""},
      {"\r\n" + b64 + "\n", png, ""},
      {unpadded, "ab", ""},
      {"YW\nI=", "ab", ""},
      {"YWI", "ab", ""},
      {"Y", "", "картинка повреждена: "},
      {"YW-_", "", "картинка повреждена: "},  // the URL-safe alphabet is not accepted
      {"Y=WI", "", "картинка повреждена: "},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.text);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.wantData);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().Message().starts_with(c.wantError)) << got.error().Message();
      // Every rejection carries the decoder's error as its cause.
      EXPECT_NE(got.error().Cause(), nullptr);
    }
  }

  struct URLCase {
    std::string text, wantData, wantMIME, wantError;
  };
  // The MIME keeps parameters and may be empty. A missing ";base64" or comma is rejected, a web
  // address is not data, and bad data inside reports the base64 failure after the common prefix.
  const URLCase urls[] = {
      {"data:image/png;base64," + b64, png, "image/png", ""},
      {"data:;base64," + b64, png, "", ""},
      {"data:image/jpeg;name=a.jpg;base64," + b64, png, "image/jpeg;name=a.jpg", ""},
      {"data:image/png," + b64, "", "", "картинка повреждена"},
      {"data:image/png;base64", "", "", "картинка повреждена"},
      {"https://cdn.example/a.png", "", "", "картинка пришла не в виде данных"},
      {"data:image/png;base64,@@", "", "", "картинка повреждена: "},
  };
  for (const auto& c : urls) {
    auto got = decodeDataURL(c.text);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->Data, c.wantData);
      EXPECT_EQ(got->MIME, c.wantMIME);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().Message().starts_with(c.wantError)) << got.error().Message();
    }
  }
  // "ab" encodes to "YWI=", the padded form.
  EXPECT_EQ((RefImage{"ab", "image/jpeg"}).dataURL(), "data:image/jpeg;base64,YWI=");
}

TEST(GeminiScreening, BlockedFinishReasons) {
  for (const char* r : {"SAFETY", "PROHIBITED_CONTENT", "IMAGE_SAFETY", "BLOCKLIST", "SPII", "RECITATION",
                        "IMAGE_PROHIBITED_CONTENT"})
    EXPECT_TRUE(blockedFinishReason(r)) << r;
  // Matching is exact, so lowercase "safety", an empty reason and ordinary stops do not count as
  // blocked.
  for (const char* r : {"STOP", "MAX_TOKENS", "safety", "", "OTHER"}) EXPECT_FALSE(blockedFinishReason(r)) << r;
}

TEST(ClientText, ContentAndModelLists) {
  EXPECT_EQ(contentText(json("plain")), "plain");
  // contentText is expected to join, in order, only the string "text" members of array parts,
  // skipping every other part, and to give "" for a number or null.
  EXPECT_EQ(contentText(json::parse(R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{}},
                                        {"text":"b"},{"text":5},"loose",null])")),
            "ab");
  EXPECT_EQ(contentText(json(5)), "");
  EXPECT_EQ(contentText(json()), "");

  struct Case {
    std::string model;
    bool adaptive, fallback;
  };
  // Each model name is paired with the expected answers of adaptiveModel and fallbackModel. Mixed
  // case "CLAUDE-Opus-4-6" is expected to behave like its lowercase form.
  const Case cases[] = {
      {"claude-opus-4-6-20260101", true, false}, {"CLAUDE-Opus-4-6", true, false},
      {"claude-opus-5", true, true},             {"claude-sonnet-5-5-x", true, true},
      {"claude-sonnet-5-1", true, false},        {"claude-fable-5-1", true, true},
      {"claude-fable-4", true, false},           {"claude-haiku-4-5", false, false},
      {"claude-opus-4-5", false, false},         {"gpt-4.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adaptiveModel(c.model), c.adaptive) << c.model;
    EXPECT_EQ(fallbackModel(c.model), c.fallback) << c.model;
  }
}

TEST(ModelPrices, PerMillionAndRawValues) {
  struct Case {
    std::string in, out, want;
  };
  // Per-token prices become per-million: 0.000003 × 1e6 = $3.00 and 0.000015 × 1e6 = $15.00, and
  // exponent notation reads the same. Both zero gives the free label, and an empty or malformed
  // input gives "".
  const Case cases[] = {
      {"0", "0", "бесплатно"},
      {"0.000003", "0.000015", "$3.00 / $15.00 за 1M токенов (вход / ответ)"},
      {"3e-06", "1.5e-05", "$3.00 / $15.00 за 1M токенов (вход / ответ)"},
      {"0", "0.0000001", "$0.00 / $0.10 за 1M токенов (вход / ответ)"},
      {"", "0", ""},
      {"abc", "0", ""},
      {"0.1x", "0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(perMillion(c.in, c.out), c.want) << c.in << " " << c.out;

  // priceValue is expected to keep a string price as written, turn a number into text perMillion
  // can read, and give "" for a boolean or a missing value.
  json p = json::parse(R"({"s": "0.000003", "n": 0.000015, "z": 0, "b": true})");
  EXPECT_EQ(priceValue(&p["s"]), "0.000003");
  EXPECT_EQ(perMillion(priceValue(&p["s"]), priceValue(&p["n"])), "$3.00 / $15.00 за 1M токенов (вход / ответ)");
  EXPECT_EQ(priceValue(&p["z"]), "0");
  EXPECT_EQ(priceValue(&p["b"]), "");
  EXPECT_EQ(priceValue(nullptr), "");
}

TEST(Addresses, SegmentsAndJoins) {
  // Slash and space are escaped; letters, digits and "-._~" pass unchanged, as the next line
  // shows.
  EXPECT_EQ(pathSegment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(pathSegment("gemini-2.5-flash_x~"), "gemini-2.5-flash_x~");
  EXPECT_EQ(pathSegment("m:x?y#z"), "m%3Ax%3Fy%23z");
  EXPECT_EQ(joinURL("http://h/v1///", "/models"), "http://h/v1/models");
  // firstNonBlank returns " x " with its spaces, and a no-break space counts as blank, so that
  // second list yields "".
  EXPECT_EQ(firstNonBlank({"", " \t", " x ", "y"}), " x ");
  EXPECT_EQ(firstNonBlank({"", "\u00a0"}), "");
}

}  // namespace
}  // namespace qelm::dade
