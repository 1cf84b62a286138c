// Every client against the loopback AI services peer over real sockets:
// what it sends (path, headers, body against the golden bodies of
// testdata/requests.json), how it reads answers and how it sorts failures.
#include "services/dade/clients.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base64.h"
#include "core/text.h"
#include "net/http.h"
#include "testing/support.h"

namespace qelm::dade {
namespace {

using namespace std::chrono_literals;

const std::string kPNG = "\x89PNG\r\n\x1a\n";

// The bytes every decoded picture in these tests is checked against, either whole or as the first
// eight bytes of the data; Base64Encode of it builds the scripted picture answers.
class AIPeer : public ::testing::Test {
 protected:
  // Runs once for all tests of the suite: port_ is handed to StartNodePeer and read by Origin
  // afterwards, and the golden request bodies are parsed once and shared through golden_.
  static void SetUpTestSuite() {
    peer_ = new qelm::testing::Process;
    ASSERT_TRUE(qelm::testing::StartNodePeer(*peer_, "ai_services.js", {}, port_));
    std::ifstream f(qelm::testing::SourceDir() + "/src/services/dade/testdata/requests.json");
    std::stringstream ss;
    ss << f.rdbuf();
    golden_ = new json(json::parse(ss.str()));
  }
  // Frees what SetUpTestSuite allocated; both pointers are raw and owned by the fixture class, not
  // by any test.
  static void TearDownTestSuite() {
    delete peer_;
    delete golden_;
  }
  // Each test starts from a reset peer, so scripted answers and logged requests of an earlier test
  // cannot show up in Requests() or Last().
  void SetUp() override { control("reset", json::object()); }

  static std::string Origin() { return "http://127.0.0.1:" + std::to_string(port_); }
  static std::string Base(std::string_view prefix) { return Origin() + std::string(prefix); }
  // The first member is left null; the string is the provider name that each ProviderError
  // carries, which Sorted prints as its first field.
  static httpJSON H(std::string provider) { return httpJSON{nullptr, std::move(provider)}; }

  // Posts the JSON body to /control/<name> on the peer with the default client; maxBody 64 << 20
  // raises the body limit to 67,108,864 bytes so long request logs are read. A failed exchange
  // yields a null json instead of an error.
  static json control(const std::string& name, const json& body) {
    auto r = net::HTTPClient::Default().Do(
        Context(), {.method = "POST", .url = Origin() + "/control/" + name, .body = body.dump(), .maxBody = 64 << 20});
    return r ? json::parse(r->body) : json();
  }
  // Queues answers: {path, status, body | raw, stallMs, times}.
  static void Script(json answers) { control("script", {{"answers", std::move(answers)}}); }
  // The peer's log of requests since the last reset, oldest first: Last takes back(), and tests
  // index the second request as [1].
  static json Requests() { return control("requests", json::object()); }
  // A null json when nothing was logged, so field lookups on it fail their expectations rather
  // than matching.
  static json Last() {
    json all = Requests();
    return all.empty() ? json() : all.back();
  }
  static const json& Golden(const std::string& name) { return golden_->at(name); }

  // Two references with different media types, so golden bodies show how each type is carried.
  static std::vector<RefImage> Refs() { return {{"ref", "image/png"}, {"ref2", "image/jpeg"}}; }
  // The data-URL form in which chat answers return pictures, built from kPNG.
  static std::string PNGData() { return "data:image/png;base64," + Base64Encode(kPNG); }

  static qelm::testing::Process* peer_;
  static int port_;
  static json* golden_;
};
qelm::testing::Process* AIPeer::peer_ = nullptr;
int AIPeer::port_ = 0;
json* AIPeer::golden_ = nullptr;

// A failure as {provider, kind, status, message}.
std::string Sorted(const qelm::Error& e) {
  // Failures that are not ProviderErrors, such as requests refused before sending or pictures that
  // fail to decode, come out with a marker prefix instead of the four fields.
  const ProviderError* pe = AsProviderError(e);
  if (pe == nullptr) return "not a provider error: " + e.Message();
  // Status is 0 in the expected strings whenever the failure was found inside an answer of status
  // 200 or came from the transport, as the cases below show.
  return pe->Provider + "|" + pe->Kind + "|" + std::to_string(pe->Status) + "|" + pe->Message;
}

// A separate peer check script runs with a 60-second limit; when it fails, its output is printed
// with the failure.
TEST_F(AIPeer, OfficialClientsAcceptThePeer) {
  auto check = qelm::testing::RunPeerCheck("ai_services_check.js", {}, 60s);
  EXPECT_TRUE(check.ok) << check.output;
}

// ---- chat completions ----

TEST_F(AIPeer, ChatCompletionsSendTheirFlavour) {
  struct Case {
    std::string prefix, flavor, key, system, model, golden, auth;
    int64_t maxTokens;
  };
  // The openai prefix ends in "/" to check trimming; the custom case has no key, no system text
  // and MaxTokens 0, so its golden body and missing authorization header show what an empty
  // setting leaves out.
  const Case cases[] = {
      {"/openai/v1/", "openai", "sk-1", "Отвечай кратко.", "gpt-4.1-mini", "openai-text", "Bearer sk-1", 4000},
      {"/openrouter/api/v1", "openrouter", "or-2", "Отвечай кратко.", "openai/gpt-4.1-mini", "openrouter-text",
       "Bearer or-2", 4000},
      {"/custom/v1", "custom", "", "", "local", "custom-text", "", 0},
  };
  for (const auto& c : cases) {
    // The same flavour string names the provider for failures and is passed as the client's
    // flavour; each flavour's body must equal its own golden entry.
    chatCompletions cc(H(c.flavor), Base(c.prefix), c.key, c.flavor);
    auto got = cc.Text(Context(), c.model, {.System = c.system, .Prompt = "Сколько лап у кота?", .MaxTokens = c.maxTokens});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Text, "работает");
    EXPECT_EQ(got->Model, c.model);
    json req = Last();
    EXPECT_EQ(req["method"], "POST");
    // TrimTrailing drops the slash of "/openai/v1/", so the expected URL is
    // "/openai/v1/chat/completions" with a single slash before the path.
    EXPECT_EQ(req["url"], std::string(TrimTrailing(c.prefix, '/')) + "/chat/completions");
    EXPECT_EQ(req["body"], Golden(c.golden)) << c.flavor;
    // The "" default makes the custom case require that no authorization header is sent at all
    // when the key is empty.
    EXPECT_EQ(req["headers"].value("authorization", ""), c.auth) << c.flavor;
    EXPECT_EQ(req["headers"]["content-type"], "application/json");
    EXPECT_EQ(req["headers"]["accept"], "application/json");
  }

  // A system text of white space is still sent; "max_tokens" for every
  // flavour but OpenAI's.
  chatCompletions custom(H("custom"), Base("/custom/v1"), "", "custom");
  // The two-space system text is not trimmed away; the first message must carry it exactly.
  ASSERT_TRUE(custom.Text(Context(), "local", {.System = "  ", .Prompt = "p", .MaxTokens = 4000}));
  json body = Last()["body"];
  EXPECT_EQ(body["messages"][0], json({{"role", "system"}, {"content", "  "}}));
  EXPECT_EQ(body["max_tokens"], 4000);
  EXPECT_FALSE(body.contains("usage"));
}

TEST_F(AIPeer, ChatCompletionsTakeOnlyOpenRoutersCost) {
  chatCompletions openrouter(H("openrouter"), Base("/openrouter/api/v1"), "k", "openrouter");
  // The peer's default OpenRouter answer carries a usage cost of 0.002, which must come through as
  // a known cost.
  auto paid = openrouter.Text(Context(), "m", {.Prompt = "p"});
  ASSERT_TRUE(paid) << paid.error().Message();
  EXPECT_TRUE(paid->CostKnown);
  EXPECT_DOUBLE_EQ(paid->CostUSD, 0.002);

  // A scripted answer with an empty model, a list of parts and a usage cost of 1.5; the custom
  // flavour must ignore that cost.
  Script(json::parse(R"([{"path": "/custom/v1/chat/completions", "body": {"model": "",
      "choices": [{"message": {"content": [{"type": "text", "text": "a"}, {"type": "image_url"}, {"text": "b"}]}}],
      "usage": {"cost": 1.5}}}])"));
  chatCompletions custom(H("custom"), Base("/custom/v1"), "", "custom");
  auto free = custom.Text(Context(), "asked-model", {.Prompt = "p"});
  ASSERT_TRUE(free) << free.error().Message();
  // "ab": the image_url part has no text and adds nothing, while the third part has a string
  // "text" but no "type" and still counts.
  EXPECT_EQ(free->Text, "ab");
  EXPECT_EQ(free->Model, "asked-model");  // the answer named none
  EXPECT_FALSE(free->CostKnown);
  // An unknown cost leaves CostUSD at 0, not at the 1.5 the answer sent.
  EXPECT_EQ(free->CostUSD, 0);
}

TEST_F(AIPeer, ChatCompletionsSortFailures) {
  json textChoice = {{"message", {{"content", "текст"}}}, {"finish_reason", "content_filter"}};
  struct Case {
    int status;
    json body;
    std::string raw, want;
  };
  // The kind follows the status and the message words: a 401 about the safety system is moderation
  // rather than auth, and a 429 about quota is money while one about rate limits is limit. A
  // string "error", a "detail" member and a raw HTML body each become the message. Failures read
  // from a 200 answer (empty choices, a choice error, a refusal, a content_filter finish, blank
  // content) have status 0.
  const Case cases[] = {
      {401, {{"error", {{"message", "Invalid API key"}, {"code", 401}}}}, "", "openai|auth|401|Invalid API key"},
      {401, {{"error", {{"message", "Blocked by the Safety system"}}}}, "", "openai|moderation|401|Blocked by the Safety system"},
      {429, {{"error", {{"message", "You exceeded your current quota"}}}}, "", "openai|money|429|You exceeded your current quota"},
      {429, {{"error", {{"message", "Rate limit reached"}}}}, "", "openai|limit|429|Rate limit reached"},
      {402, {{"error", "no credit"}}, "", "openai|money|402|no credit"},
      {500, {{"detail", "Not Found"}}, "", "openai|other|500|Not Found"},
      {502, nullptr, "<html>bad gateway</html>", "openai|other|502|<html>bad gateway</html>"},
      {200, {{"error", {{"message", "Insufficient credits"}, {"code", 402}}}}, "", "openai|money|0|Insufficient credits"},
      {200, {{"choices", json::array()}}, "", "openai|other|0|пустой ответ"},
      {200, {{"choices", {{{"error", {{"message", "moderation: flagged"}}}}}}}, "", "openai|moderation|0|moderation: flagged"},
      {200, {{"choices", {{{"message", {{"content", "x"}, {"refusal", "I can't help with that"}}}}}}}, "",
       "openai|moderation|0|I can't help with that"},
      {200, {{"choices", {textChoice}}}, "", "openai|moderation|0|ответ скрыт фильтром"},
      {200, {{"choices", {{{"message", {{"content", "  \n"}}}}}}}, "", "openai|other|0|нейросеть ничего не ответила"},
  };
  chatCompletions cc(H("openai"), Base("/openai/v1"), "k", "openai");
  for (const auto& c : cases) {
    json a = {{"path", "/openai/v1/chat/completions"}, {"status", c.status}};
    // "raw" sends the text verbatim instead of JSON, for answers that are not JSON at all.
    if (c.raw.empty()) a["body"] = c.body;
    else a["raw"] = c.raw;
    Script({a});
    auto got = cc.Text(Context(), "m", {.Prompt = "p"});
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(Sorted(got.error()), c.want);
  }

  // Answers that do not decode: the text after the label is the decoder's.
  for (std::string raw : {"not json", "", R"({"choices": "many"})", R"({"choices": [{"message": {"refusal": 5}}]})"}) {
    Script({{{"path", "/openai/v1/chat/completions"}, {"raw", raw}}});
    auto got = cc.Text(Context(), "m", {.Prompt = "p"});
    ASSERT_FALSE(got) << raw;
    const ProviderError* pe = AsProviderError(got.error());
    ASSERT_NE(pe, nullptr) << raw;
    EXPECT_EQ(pe->Kind, "other");
    EXPECT_EQ(pe->Status, 0);
    EXPECT_TRUE(pe->Message.starts_with("непонятный ответ: ")) << pe->Message;
  }
}

TEST_F(AIPeer, NetworkFailures) {
  // A stalled service past the caller's deadline.
  // The peer holds its answer for a minute: only the deadline can end the
  // call within half of that.
  Script({{{"path", "/openai/v1/chat/completions"}, {"stallMs", 60000}}});
  chatCompletions cc(H("openai"), Base("/openai/v1"), "k", "openai");
  auto started = std::chrono::steady_clock::now();
  // A 300 ms deadline against a 60,000 ms stall; the 30-second bound below only holds if the
  // deadline ends the call.
  auto late = cc.Text(Context().WithTimeout(300ms), "m", {.Prompt = "p"});
  ASSERT_FALSE(late);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(Sorted(late.error()), "openai|network|0|сервис не ответил вовремя");
  // Message() on the outer error puts the network label before the provider's own message.
  EXPECT_EQ(late.error().Message(), "нет связи с сервисом: сервис не ответил вовремя");

  // Nobody listening: the transport's own words.
  int closed = qelm::testing::FreePort();
  // Nothing in the test listens on the port from FreePort, so the connection itself fails.
  chatCompletions gone(H("custom"), "http://127.0.0.1:" + std::to_string(closed) + "/v1", "", "custom");
  auto refused = gone.Text(Context(), "m", {.Prompt = "p"});
  ASSERT_FALSE(refused);
  const ProviderError* pe = AsProviderError(refused.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Kind, "network");
  // A refused connection must not be reported with the timeout's wording.
  EXPECT_NE(pe->Message, "сервис не ответил вовремя");
  EXPECT_FALSE(pe->Message.empty());
}

TEST_F(AIPeer, OnlyWebAddressesAreAsked) {
  // An own-server address from the settings that is no web address is
  // refused before anything is sent.
  for (std::string base : {"file:///etc", "ftp://127.0.0.1/v1", "gopher://x", "127.0.0.1:1234/v1"}) {
    chatCompletions own(H("custom"), base, "", "custom");
    auto got = own.Text(Context(), "m", {.Prompt = "p"});
    ASSERT_FALSE(got) << base;
    // The refusal is a request that could not be built, not a ProviderError, and its message names
    // the accepted schemes.
    EXPECT_EQ(AsProviderError(got.error()), nullptr) << base;
    EXPECT_TRUE(got.error().Message().find("http:// или https://") != std::string::npos) << got.error().Message();
  }
  // Nothing reached the peer: the log is still empty since the reset in SetUp.
  EXPECT_TRUE(Requests().empty());

  // A redirect is followed to a web address, never to a file.
  Script({{{"path", "/custom/v1/chat/completions"}, {"status", 307},
           {"headers", {{"Location", Origin() + "/openai/v1/chat/completions"}}}}});
  chatCompletions own(H("custom"), Base("/custom/v1"), "", "custom");
  auto moved = own.Text(Context(), "m", {.Prompt = "p"});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(Last()["url"], "/openai/v1/chat/completions");

  // A 302 pointing at a file address must fail as a network failure instead of reading the file.
  Script({{{"path", "/custom/v1/chat/completions"}, {"status", 302}, {"headers", {{"Location", "file:///etc/hostname"}}}}});
  auto toFile = own.Text(Context(), "m", {.Prompt = "p"});
  ASSERT_FALSE(toFile);
  EXPECT_EQ(AsProviderError(toFile.error())->Kind, "network") << toFile.error().Message();
}

// ---- Anthropic ----

TEST_F(AIPeer, AnthropicMessages) {
  // The base ends in "/", yet the request goes to "/anthropic/v1/messages" below.
  anthropicClient ac(H("anthropic"), Base("/anthropic/v1/"), "ak-1");
  auto got = ac.Text(Context(), "claude-opus-5-1", {.System = "Отвечай кратко.", .Prompt = "Сколько лап у кота?"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Text, "работает");
  EXPECT_FALSE(got->CostKnown);
  json req = Last();
  EXPECT_EQ(req["url"], "/anthropic/v1/messages");
  EXPECT_EQ(req["body"], Golden("anthropic-opus5"));
  EXPECT_EQ(req["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_EQ(req["headers"]["x-api-key"], "ak-1");
  EXPECT_EQ(req["headers"]["anthropic-beta"], "server-side-fallback-2026-07-01");
  // The key travels in x-api-key only; no bearer header is added.
  EXPECT_FALSE(req["headers"].contains("authorization"));

  struct Case {
    std::string model;
    int64_t maxTokens, wantTokens;
    bool effort, fallbacks;
  };
  // MaxTokens of 100 and 0 are both sent as 4000 while 8000 is kept. The mixed-case Opus name
  // still gets output_config, so model matching ignores case. Only sonnet-5-5 gets "fallbacks",
  // and the beta header comes and goes with it.
  const Case cases[] = {
      {"Claude-OPUS-4-6-x", 100, 4000, true, false},
      {"claude-haiku-4-5", 8000, 8000, false, false},
      {"claude-sonnet-5-5", 0, 4000, true, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ac.Text(Context(), c.model, {.Prompt = "p", .MaxTokens = c.maxTokens}));
    json r = Last();
    EXPECT_EQ(r["body"]["max_tokens"], c.wantTokens) << c.model;
    EXPECT_EQ(r["body"].contains("output_config"), c.effort) << c.model;
    EXPECT_EQ(r["body"].contains("fallbacks"), c.fallbacks) << c.model;
    EXPECT_EQ(r["headers"].contains("anthropic-beta"), c.fallbacks) << c.model;
    // No System was given in these requests, so no "system" member is sent.
    EXPECT_FALSE(r["body"].contains("system"));
  }

  struct Fail {
    json body;
    std::string want;
  };
  // A refusal without details gives a fixed message, one with stop_details gives its explanation,
  // and an answer holding only a thinking block counts as no answer.
  const Fail fails[] = {
      {{{"stop_reason", "refusal"}, {"content", {{{"type", "text"}, {"text", "x"}}}}}, "anthropic|moderation|0|запрос отклонён"},
      {{{"stop_reason", "refusal"}, {"stop_details", {{"category", "cyber"}, {"explanation", "Нельзя."}}}},
       "anthropic|moderation|0|Нельзя."},
      {{{"content", {{{"type", "thinking"}, {"text", "hm"}}}}}, "anthropic|other|0|нейросеть ничего не ответила"},
  };
  for (const auto& f : fails) {
    Script({{{"path", "/anthropic/v1/messages"}, {"body", f.body}}});
    auto r = ac.Text(Context(), "claude-haiku-4-5", {.Prompt = "p"});
    ASSERT_FALSE(r);
    EXPECT_EQ(Sorted(r.error()), f.want);
  }
  // The text " да " comes back trimmed to "да", and with no model in the answer the requested name
  // is used.
  Script({{{"path", "/anthropic/v1/messages"}, {"body", {{"content", {{{"type", "text"}, {"text", " да "}}}}}}}});
  auto named = ac.Text(Context(), "claude-haiku-4-5", {.Prompt = "p"});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Text, "да");
  EXPECT_EQ(named->Model, "claude-haiku-4-5");
}

// ---- Gemini ----

TEST_F(AIPeer, GeminiText) {
  geminiClient gc(H("gemini"), Base("/gemini/v1beta"), "gk");
  // The "models/" prefix of the name is not doubled in the URL; the next call without the prefix
  // must reach the same URL.
  auto got = gc.Text(Context(), "models/gemini-2.5-flash",
                     {.System = "Отвечай кратко.", .Prompt = "Сколько лап у кота?", .MaxTokens = 500});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Model, "gemini-2.5-flash");  // the answer's modelVersion
  json req = Last();
  EXPECT_EQ(req["url"], "/gemini/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(req["body"], Golden("gemini-text"));
  EXPECT_EQ(req["headers"]["x-goog-api-key"], "gk");
  ASSERT_TRUE(gc.Text(Context(), "gemini-2.5-flash", {.Prompt = "p"}));
  EXPECT_EQ(Last()["url"], "/gemini/v1beta/models/gemini-2.5-flash:generateContent");

  // A model name of the settings with "/" and a space stays one segment.
  ASSERT_TRUE(gc.Text(Context(), "a/b c", {.Prompt = "p"}));
  EXPECT_EQ(Last()["url"], "/gemini/v1beta/models/a%2Fb%20c:generateContent");

  // Builds an answer with a single candidate that finished with STOP and the given parts.
  auto parts = [](json p) { return json{{"candidates", {{{"content", {{"parts", std::move(p)}}}, {"finishReason", "STOP"}}}}}; };
  struct Case {
    json body;
    std::string want;
  };
  // A promptFeedback blockReason fails the call even when a candidate has text; a
  // PROHIBITED_CONTENT finish fails it too; an answer with no candidates is empty; and one with
  // only thought parts counts as no answer.
  const Case cases[] = {
      {{{"promptFeedback", {{"blockReason", "SAFETY"}}}, {"candidates", parts({{{"text", "x"}}})["candidates"]}},
       "gemini|moderation|0|запрос заблокирован: SAFETY"},
      {{{"candidates", {{{"finishReason", "PROHIBITED_CONTENT"}, {"content", {{"parts", {{{"text", "x"}}}}}}}}}},
       "gemini|moderation|0|ответ заблокирован: PROHIBITED_CONTENT"},
      {json::object(), "gemini|other|0|пустой ответ"},
      {parts({{{"text", "думаю"}, {"thought", true}}}), "gemini|other|0|нейросеть ничего не ответила"},
  };
  for (const auto& c : cases) {
    Script({{{"path", "/gemini/v1beta/models/"}, {"body", c.body}}});
    auto r = gc.Text(Context(), "g", {.Prompt = "p"});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(Sorted(r.error()), c.want);
  }
  // A reason outside the set, or of the set in lower case, passes; thoughts
  // stay out of the text.
  Script({{{"path", "/gemini/v1beta/models/"},
           {"body", {{"candidates", {{{"finishReason", "safety"},
                                      {"content", {{"parts", {{{"text", "мысль"}, {"thought", true}}, {{"text", "ответ"}}}}}}}}}}}}});
  auto passed = gc.Text(Context(), "g", {.Prompt = "p"});
  ASSERT_TRUE(passed) << passed.error().Message();
  EXPECT_EQ(passed->Text, "ответ");
  EXPECT_EQ(passed->Model, "g");
}

TEST_F(AIPeer, GeminiPictures) {
  geminiClient gc(H("gemini"), Base("/gemini/v1beta"), "gk");
  // The 9:16 aspect and one reference must produce the golden body; the second call without Aspect
  // must send no imageConfig.
  auto got = gc.Image(Context(), "gemini-2.5-flash-image", {.Prompt = "кот", .Aspect = "9:16", .References = {{"ref", "image/png"}}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->MIME, "image/png");
  EXPECT_EQ(got->Data.substr(0, 8), kPNG);
  EXPECT_EQ(Last()["body"], Golden("gemini-image"));
  ASSERT_TRUE(gc.Image(Context(), "gemini-2.5-flash-image", {.Prompt = "кот"}));
  EXPECT_FALSE(Last()["body"]["generationConfig"].contains("imageConfig"));

  auto answer = [](json p) { return json{{"candidates", {{{"content", {{"parts", std::move(p)}}}}}}}; };
  std::string b64 = Base64Encode(kPNG);
  struct Case {
    json body;
    std::string want;  // "" means a picture of kPNG
  };
  // Text-only parts are joined into the failure message; no parts at all gives a hint to pick an
  // image model; a thought part is skipped even with inlineData, so the second part is taken and,
  // lacking a mimeType, read as image/png; data of "***" fails to decode as a non-provider error
  // whose message continues after the label, hence starts_with.
  const Case cases[] = {
      {answer({{{"text", "Не могу "}}, {{"text", "нарисовать."}}}), "gemini|other|0|Не могу нарисовать."},
      {answer(json::array()), "gemini|other|0|модель не вернула картинку — выберите модель с «image» в названии"},
      {answer({{{"text", "t"}, {"thought", true}, {"inlineData", {{"data", Base64Encode("thought")}}}},
               {{"inlineData", {{"data", b64}}}}}),
       ""},
      {answer({{{"inlineData", {{"mimeType", "image/png"}, {"data", "***"}}}}}), "not a provider error: картинка повреждена: "},
  };
  for (const auto& c : cases) {
    Script({{{"path", "/gemini/v1beta/models/"}, {"body", c.body}}});
    auto r = gc.Image(Context(), "gemini-2.5-flash-image", {.Prompt = "кот"});
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Data, kPNG);
      EXPECT_EQ(r->MIME, "image/png");
      EXPECT_EQ(r->Model, "gemini-2.5-flash-image");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Sorted(r.error()).starts_with(c.want)) << Sorted(r.error());
    }
  }
}

// ---- OpenRouter pictures ----

TEST_F(AIPeer, OpenRouterPicturesWithoutPhotosGoThroughChat) {
  openRouterImages ori(H("openrouter"), Base("/openrouter/api/v1"), "or", false);
  // With no references only the chat endpoint is asked, exactly once, and the aspect goes into the
  // golden chat body.
  auto got = ori.Image(Context(), "google/gemini-2.5-flash-image", {.Prompt = "кот", .Aspect = "16:9"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->MIME, "image/png");
  EXPECT_TRUE(got->CostKnown);
  json all = Requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["url"], "/openrouter/api/v1/chat/completions");
  EXPECT_EQ(all[0]["body"], Golden("openrouter-image-chat"));
  EXPECT_EQ(all[0]["headers"]["authorization"], "Bearer or");
}

TEST_F(AIPeer, OpenRouterPicturesWithPhotos) {
  openRouterImages ori(H("openrouter"), Base("/openrouter/api/v1"), "or", false);
  const std::string model = "google/gemini-2.5-flash-image";

  // The images endpoint answers first.
  auto direct = ori.Image(Context(), model, {.Prompt = "кот", .References = Refs()});
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_TRUE(direct->CostKnown);
  EXPECT_DOUBLE_EQ(direct->CostUSD, 0.04);
  EXPECT_EQ(direct->Model, model);
  // One request only: when the images endpoint answers, chat completions is not tried.
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Last()["url"], "/openrouter/api/v1/images");
  EXPECT_EQ(Last()["body"], Golden("openrouter-images"));

  // 404 there: the same request through chat completions with the photos.
  control("reset", json::object());
  // A 404 from the images endpoint sends the same request, photos included, through chat
  // completions as a second request.
  Script({{{"path", "/openrouter/api/v1/images"}, {"status", 404}, {"body", {{"error", {{"message", "no route"}}}}}}});
  auto fallen = ori.Image(Context(), model, {.Prompt = "кот", .References = Refs()});
  ASSERT_TRUE(fallen) << fallen.error().Message();
  json all = Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["url"], "/openrouter/api/v1/chat/completions");
  EXPECT_EQ(all[1]["body"], Golden("openrouter-image-refs"));

  // 401 there fails at once.
  control("reset", json::object());
  // A 401 from the images endpoint fails at once with no fallback, so the log holds a single
  // request.
  Script({{{"path", "/openrouter/api/v1/images"}, {"status", 401}, {"body", {{"error", {{"message", "No auth"}}}}}}});
  auto refused = ori.Image(Context(), model, {.Prompt = "кот", .References = Refs()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(Sorted(refused.error()), "openrouter|auth|401|No auth");
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(AIPeer, OpenRouterChatRetriesPicturesAlone) {
  const std::string model = "m";
  // A 400 from chat completions with the message "modalities".
  json bad = {{"path", "/openrouter/api/v1/chat/completions"}, {"status", 400}, {"body", {{"error", {{"message", "modalities"}}}}}};
  openRouterImages mixed(H("openrouter"), Base("/openrouter/api/v1"), "or", false);
  Script({bad});
  auto retried = mixed.Image(Context(), model, {.Prompt = "кот"});
  ASSERT_TRUE(retried) << retried.error().Message();
  json all = Requests();
  ASSERT_EQ(all.size(), 2u);
  // The first try asks for pictures and text, and the retry after the 400 asks for pictures alone.
  EXPECT_EQ(all[0]["body"]["modalities"], json({"image", "text"}));
  EXPECT_EQ(all[1]["body"]["modalities"], json({"image"}));

  // Pictures alone already: no second try; and any other status is final.
  openRouterImages only(H("openrouter"), Base("/openrouter/api/v1"), "or", true);
  control("reset", json::object());
  Script({bad});
  auto once = only.Image(Context(), model, {.Prompt = "кот"});
  ASSERT_FALSE(once);
  EXPECT_EQ(Sorted(once.error()), "openrouter|other|400|modalities");
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Last()["body"]["modalities"], json({"image"}));

  control("reset", json::object());
  // A 500 is not retried even though pictures and text were asked for.
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"status", 500}, {"body", json::object()}}});
  ASSERT_FALSE(mixed.Image(Context(), model, {.Prompt = "кот"}));
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(AIPeer, OpenRouterChatPictureAnswers) {
  openRouterImages ori(H("openrouter"), Base("/openrouter/api/v1"), "or", false);
  // An answer that names "answered/model", with the given images and content in its first choice.
  auto choice = [](json images, json content) {
    return json{{"model", "answered/model"},
                {"choices", {{{"message", {{"content", std::move(content)}, {"images", std::move(images)}}}}}}};
  };
  auto img = [](std::string url) { return json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}}; };
  struct Case {
    json body;
    std::string want;  // "" means the picture kPNG
  };
  // An https picture is skipped for the data URL after it; a data URL whose base64 is bad is
  // skipped too. With no pictures, safety wording in the text gives moderation, other text becomes
  // the failure message, and blank text gives a hint to pick a drawing model.
  const Case cases[] = {
      {choice({img("https://cdn.example/a.png"), img(PNGData())}, ""), ""},
      {choice({img("data:image/png;base64,@@"), img(PNGData())}, ""), ""},
      {choice(json::array(), "This request violates our safety rules"),
       "openrouter|moderation|0|This request violates our safety rules"},
      {choice(json::array(), "Вот описание кота"), "openrouter|other|0|Вот описание кота"},
      {choice(json::array(), " "), "openrouter|other|0|модель не вернула картинку — выберите модель, которая рисует"},
  };
  for (const auto& c : cases) {
    Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"body", c.body}}});
    auto r = ori.Image(Context(), "m", {.Prompt = "кот"});
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Data, kPNG);
      EXPECT_EQ(r->Model, "answered/model");
      EXPECT_FALSE(r->CostKnown);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Sorted(r.error()), c.want);
    }
  }
}

// ---- OpenAI pictures ----

TEST_F(AIPeer, OpenAIPictures) {
  openAIImages oa(H("openai"), Base("/openai/v1"), "sk", "");
  struct Case {
    std::string aspect, size;
  };
  // 16:9 maps to 1536x1024 and 9:16 to 1024x1536; 4:3 and an empty aspect both fall back to
  // 1024x1024.
  const Case cases[] = {{"16:9", "1536x1024"}, {"9:16", "1024x1536"}, {"4:3", "1024x1024"}, {"", "1024x1024"}};
  for (const auto& c : cases) {
    auto r = oa.Image(Context(), "gpt-image-1", {.Prompt = "кот", .Aspect = c.aspect});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->MIME, "image/png");
    EXPECT_FALSE(r->CostKnown);
    EXPECT_EQ(Last()["url"], "/openai/v1/images/generations");
    EXPECT_EQ(Last()["body"]["size"], c.size) << c.aspect;
    // An empty quality setting sends no quality member at all.
    EXPECT_FALSE(Last()["body"].contains("quality"));
  }

  openAIImages edits(H("openai"), Base("/openai/v1"), "sk", "high");
  // References switch to /images/edits, still sent as JSON, with quality "high" in the golden
  // body.
  ASSERT_TRUE(edits.Image(Context(), "gpt-image-1", {.Prompt = "кот", .Aspect = "9:16", .References = Refs()}));
  EXPECT_EQ(Last()["url"], "/openai/v1/images/edits");
  EXPECT_EQ(Last()["headers"]["content-type"], "application/json");
  EXPECT_EQ(Last()["body"], Golden("openai-edits"));

  struct Answer {
    json body;
    std::string want;  // a media type, or a failure
  };
  std::string b64 = Base64Encode(kPNG);
  // output_format chooses the media type, with image/png when it is absent; an answer holding only
  // a URL, or no data, counts as no picture.
  const Answer answers[] = {
      {{{"data", {{{"b64_json", b64}}}}, {"output_format", "webp"}}, "image/webp"},
      {{{"data", {{{"b64_json", b64}}}}, {"output_format", "jpeg"}}, "image/jpeg"},
      {{{"data", {{{"b64_json", b64}}}}}, "image/png"},
      {{{"data", {{{"url", "https://cdn.example/x.png"}}}}}, "openai|other|0|картинка не пришла"},
      {{{"data", json::array()}}, "openai|other|0|картинка не пришла"},
  };
  for (const auto& a : answers) {
    Script({{{"path", "/openai/v1/images/generations"}, {"body", a.body}}});
    auto r = oa.Image(Context(), "gpt-image-1", {.Prompt = "кот"});
    if (a.want.starts_with("image/")) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->MIME, a.want);
      EXPECT_EQ(r->Data, kPNG);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Sorted(r.error()), a.want);
    }
  }
}

// ---- Stable Diffusion ----

TEST_F(AIPeer, StableDiffusionSizesAndAnswers) {
  struct Case {
    int64_t size, steps;
    std::string aspect;
    int64_t width, height, wantSteps;
  };
  // Short side 0 or negative falls back to 768, steps 0 or negative to 25. The long side is the
  // short side times 16/9 rounded down to a multiple of 8: 768 gives 1365.3 and 1360, 512 gives
  // 910.2 and 904, 1024 gives 1820.4 and 1816. An empty aspect and 1:1 give a square.
  const Case cases[] = {
      {0, 0, "16:9", 1360, 768, 25},  {0, 30, "9:16", 768, 1360, 30}, {512, 0, "16:9", 904, 512, 25},
      {1024, 0, "9:16", 1024, 1816, 25}, {600, -1, "1:1", 600, 600, 25}, {-5, 10, "", 768, 768, 10},
  };
  for (const auto& c : cases) {
    sdWebUI sd(H("sd"), Base("/sd"), c.steps, c.size, "");
    auto r = sd.Image(Context(), "", {.Prompt = "кот", .Aspect = c.aspect, .References = Refs()});
    ASSERT_TRUE(r) << r.error().Message();
    json body = Last()["body"];
    EXPECT_EQ(body["width"], c.width) << c.size << " " << c.aspect;
    EXPECT_EQ(body["height"], c.height) << c.size << " " << c.aspect;
    EXPECT_EQ(body["steps"], c.wantSteps);
    // With an empty model name no override_settings member is sent, and the result is labelled
    // "Stable Diffusion".
    EXPECT_FALSE(body.contains("override_settings"));
    EXPECT_EQ(r->Model, "Stable Diffusion");
    EXPECT_EQ(r->MIME, "image/png");
  }

  sdWebUI sd(H("sd"), Base("/sd/"), 0, 0, "");
  // The base's trailing slash is trimmed, and a named checkpoint must produce the golden txt2img
  // body.
  ASSERT_TRUE(sd.Image(Context(), "zeta.safetensors [1a2b]", {.Prompt = "кот", .Aspect = "16:9"}));
  EXPECT_EQ(Last()["url"], "/sd/sdapi/v1/txt2img");
  EXPECT_EQ(Last()["body"], Golden("sd-txt2img"));

  // A picture sent as a webp data URL takes its media type from that URL.
  Script({{{"path", "/sd/sdapi/v1/txt2img"}, {"body", {{"images", {"data:image/webp;base64," + Base64Encode("RIFF")}}}}}});
  auto asData = sd.Image(Context(), "", {.Prompt = "кот"});
  ASSERT_TRUE(asData);
  EXPECT_EQ(asData->MIME, "image/webp");
  EXPECT_EQ(asData->Model, "");
  Script({{{"path", "/sd/sdapi/v1/txt2img"}, {"body", {{"images", json::array()}}}}});
  auto none = sd.Image(Context(), "", {.Prompt = "кот"});
  ASSERT_FALSE(none);
  EXPECT_EQ(Sorted(none.error()), "sd|other|0|картинка не пришла");

  // A stopped web UI: the address as configured and the switch to start it with.
  std::string stopped = "http://127.0.0.1:" + std::to_string(qelm::testing::FreePort()) + "/";
  sdWebUI off(H("sd"), stopped, 0, 0, "");
  auto down = off.Image(Context(), "", {.Prompt = "кот"});
  ASSERT_FALSE(down);
  std::string hint = "Stable Diffusion не отвечает по адресу " + stopped + " — запущен ли web UI с ключом --api?";
  EXPECT_EQ(Sorted(down.error()), "sd|network|0|" + hint);
  EXPECT_EQ(down.error().Message(), "нет связи с сервисом: " + hint);
}

// ---- model lists ----

TEST_F(AIPeer, OpenRouterModelList) {
  json data = {
      {{"id", "z/text"}, {"name", "Zed"}, {"architecture", {{"output_modalities", {"text"}}}},
       {"pricing", {{"prompt", "0.000003"}, {"completion", "0.000015"}}}},
      {{"id", "a/free"}, {"name", ""}, {"architecture", {{"output_modalities", {"text"}}}},
       {"pricing", {{"prompt", "0"}, {"completion", "0"}}}},
      {{"id", "m/numbers"}, {"name", "Numbers"}, {"pricing", {{"prompt", 0.000003}, {"completion", 0.000015}}}},
      {{"id", "p/painter"}, {"name", "Painter"},
       {"architecture", {{"input_modalities", {"text", "image"}}, {"output_modalities", {"image"}}}}},
      {{"id", "b/both"}, {"name", "Both"}, {"architecture", {{"input_modalities", {"text"}}, {"output_modalities", {"image", "text"}}}}},
  };
  openRouterModels lister(H("openrouter"), Base("/openrouter/api/v1"), "");
  // "times" 2 lets the same list answer both the text and the picture call.
  Script({{{"path", "/openrouter/api/v1/models"}, {"body", {{"data", data}}}, {"times", 2}}});

  auto texts = lister.Models(Context(), "text");
  ASSERT_TRUE(texts) << texts.error().Message();
  // Sorted by ID. a/free has an empty name, so its ID is shown, and two zero prices read as free.
  // b/both has no pricing and gets "". m/numbers has no architecture yet counts as text, and its
  // numeric prices read like strings: 0.000003 per token times 1,000,000 is $3.00.
  const std::vector<ModelInfo> wantTexts = {
      {"a/free", "a/free", "бесплатно"},
      {"b/both", "Both", ""},
      {"m/numbers", "Numbers", "$3.00 / $15.00 за 1M токенов (вход / ответ)"},
      {"z/text", "Zed", "$3.00 / $15.00 за 1M токенов (вход / ответ)"},
  };
  EXPECT_EQ(*texts, wantTexts);
  EXPECT_EQ(Last()["url"], "/openrouter/api/v1/models");
  EXPECT_FALSE(Last()["headers"].contains("authorization"));  // no key, no header

  auto pictures = lister.Models(Context(), "image");
  ASSERT_TRUE(pictures);
  const std::string later = "цену сообщает OpenRouter после запроса";
  // Both models with image output, each with the fixed price text; the last two flags are true
  // only for p/painter, whose input_modalities include image.
  const std::vector<ModelInfo> wantPictures = {{"b/both", "Both", later, false, false},
                                               {"p/painter", "Painter", later, true, true}};
  EXPECT_EQ(*pictures, wantPictures);
  EXPECT_EQ(Last()["url"], "/openrouter/api/v1/models?output_modalities=image");
}

TEST_F(AIPeer, OpenAIAndOwnServerModelLists) {
  json data = json::array();
  for (const char* id : {"gpt-4o-audio-preview", "gpt-4o-realtime", "o1-moderation", "dall-e-3", "gpt-image-1",
                         "GPT-4.1", "chatgpt-4o-latest", "o3-mini", "text-embedding-3", "whisper-1", "babbage"})
    data.push_back({{"id", id}, {"object", "model"}});
  // The official and own-server lists both answer twice, once per kind.
  Script({{{"path", "/openai/v1/models"}, {"body", {{"data", data}}}, {"times", 2}},
          {{"path", "/custom/v1/models"}, {"body", {{"data", data}}}, {"times", 2}}});

  openAIModels official(H("openai"), Base("/openai/v1"), "sk", false);
  auto ids = [](const std::vector<ModelInfo>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.ID);
    return out;
  };
  auto texts = official.Models(Context(), "text");
  ASSERT_TRUE(texts) << texts.error().Message();
  // Audio, realtime, moderation, image, embedding, whisper and babbage models are dropped.
  // "GPT-4.1" sorts first because capitals come before lower case in byte order.
  EXPECT_EQ(ids(*texts), (std::vector<std::string>{"GPT-4.1", "chatgpt-4o-latest", "o3-mini"}));
  EXPECT_EQ(Last()["headers"]["authorization"], "Bearer sk");
  auto pictures = official.Models(Context(), "image");
  ASSERT_TRUE(pictures);
  // Only gpt-image-1 counts as a picture model; dall-e-3 is left out.
  EXPECT_EQ(ids(*pictures), (std::vector<std::string>{"gpt-image-1"}));

  openAIModels own(H("custom"), Base("/custom/v1"), "", true);
  // With custom set nothing is filtered: all 11 IDs come back for both kinds, sorted by ID.
  for (const char* kind : {"text", "image"}) {
    auto all = own.Models(Context(), kind);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), data.size()) << kind;
    EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; }));
  }
}

TEST_F(AIPeer, AnthropicGeminiAndStableDiffusionLists) {
  anthropicClient ac(H("anthropic"), Base("/anthropic/v1"), "ak");
  auto claude = ac.Models(Context(), "text");
  ASSERT_TRUE(claude) << claude.error().Message();
  // The peer's default Claude list, asked for with a limit of 100.
  const std::vector<ModelInfo> wantClaude = {{"claude-haiku-4-5", "Claude Haiku 4.5"}, {"claude-sonnet-4-6", "Claude Sonnet 4.6"}};
  EXPECT_EQ(*claude, wantClaude);
  EXPECT_EQ(Last()["url"], "/anthropic/v1/models?limit=100");
  EXPECT_EQ(Last()["headers"]["anthropic-version"], "2023-06-01");
  // Asking for pictures returns an empty list without sending a request, as the unchanged log
  // count shows.
  size_t before = Requests().size();
  auto noPictures = ac.Models(Context(), "image");
  ASSERT_TRUE(noPictures);
  EXPECT_TRUE(noPictures->empty());
  EXPECT_EQ(Requests().size(), before);

  json models = {
      {{"name", "models/gemini-text"}, {"displayName", "Text"}, {"supportedGenerationMethods", {"generateContent"}}},
      {{"name", "models/gemini-Image-preview"}, {"displayName", ""}, {"supportedGenerationMethods", {"generateContent"}}},
      {{"name", "models/gemini-2.5-flash-image"}, {"displayName", "Nano"}, {"supportedGenerationMethods", {"generateContent"}}},
      {{"name", "models/embedding-image"}, {"supportedGenerationMethods", {"embedContent"}}},
  };
  Script({{{"path", "/gemini/v1beta/models?pageSize=1000"}, {"body", {{"models", models}}}, {"times", 2}}});
  geminiClient gc(H("gemini"), Base("/gemini/v1beta"), "gk");
  auto gtexts = gc.Models(Context(), "text");
  ASSERT_TRUE(gtexts) << gtexts.error().Message();
  // The "models/" prefix is stripped and the list is sorted by ID. gemini-Image-preview stays a
  // text model and shows its ID because its display name is empty; embedding-image is dropped for
  // lacking generateContent.
  const std::vector<ModelInfo> wantGTexts = {{"gemini-Image-preview", "gemini-Image-preview"}, {"gemini-text", "Text"}};
  EXPECT_EQ(*gtexts, wantGTexts);
  auto gpics = gc.Models(Context(), "image");
  ASSERT_TRUE(gpics);
  const std::vector<ModelInfo> wantGPics = {{"gemini-2.5-flash-image", "Nano"}};
  EXPECT_EQ(*gpics, wantGPics);
  EXPECT_EQ(Last()["headers"]["x-goog-api-key"], "gk");

  // A blank title falls back to model_name for the ID, and the checkpoints keep the server's
  // order.
  Script(json::parse(R"([{"path": "/sd/sdapi/v1/sd-models",
      "body": [{"title": "zeta [1]", "model_name": "zeta"}, {"title": " ", "model_name": "alpha"}]}])"));
  sdWebUI sd(H("sd"), Base("/sd"));
  auto checkpoints = sd.Models(Context(), "image");
  ASSERT_TRUE(checkpoints) << checkpoints.error().Message();
  const std::string own = "бесплатно, своя видеокарта";
  const std::vector<ModelInfo> wantSD = {{"zeta [1]", "zeta", own}, {"alpha", "alpha", own}};
  EXPECT_EQ(*checkpoints, wantSD);  // the server's order
  before = Requests().size();
  // Asking for text models returns an empty list without sending a request.
  auto sdTexts = sd.Models(Context(), "text");
  ASSERT_TRUE(sdTexts);
  EXPECT_TRUE(sdTexts->empty());
  EXPECT_EQ(Requests().size(), before);

  // A failed list is the exchange's error.
  Script({{{"path", "/anthropic/v1/models"}, {"status", 401}, {"body", {{"error", {{"message", "invalid x-api-key"}}}}}}});
  auto refused = ac.Models(Context(), "text");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Sorted(refused.error()), "anthropic|auth|401|invalid x-api-key");
}

TEST_F(AIPeer, OpenRouterReferenceSupport) {
  const std::string base = Base("/openrouter/api/v1");
  // Listed among the picture models with pictures as input.
  auto [yes, st1] = openRouterRefSupport(Context(), nullptr, "openrouter", base, "or",
                                         {.Provider = "openrouter", .Model = "google/gemini-2.5-flash-image"});
  ASSERT_TRUE(st1);
  EXPECT_TRUE(yes.Supported);
  EXPECT_TRUE(yes.Verified);
  EXPECT_EQ(Last()["url"], "/openrouter/api/v1/images/models");

  // Only in the second list, text input only.
  Script({{{"path", "/openrouter/api/v1/images/models"}, {"status", 404}, {"body", json::object()}},
          {{"path", "/openrouter/api/v1/models?output_modalities=image"},
           {"body", {{"data", {{{"id", "t/only"}, {"architecture", {{"input_modalities", {"text"}}}}}}}}}}});
  auto [no, st2] = openRouterRefSupport(Context(), nullptr, "openrouter", base, "or", {.Model = "t/only"});
  ASSERT_TRUE(st2);
  EXPECT_FALSE(no.Supported);
  EXPECT_TRUE(no.Verified);
  EXPECT_TRUE(no.Message.starts_with("OpenRouter: модель принимает только текст")) << no.Message;

  // In neither: kept as it came, with the message.
  auto [unknown, st3] = openRouterRefSupport(Context(), nullptr, "openrouter", base, "or",
                                             {.Model = "x/y", .Supported = true, .Verified = false});
  ASSERT_TRUE(st3);
  EXPECT_TRUE(unknown.Supported);
  EXPECT_FALSE(unknown.Verified);
  EXPECT_EQ(unknown.Message, "OpenRouter не знает модель «x/y» среди рисующих. Выберите модель из списка заново.");

  // Both fail: the first list's error.
  Script({{{"path", "/openrouter/api/v1/images/models"}, {"status", 401}, {"body", {{"error", {{"message", "first"}}}}}},
          {{"path", "/openrouter/api/v1/models"}, {"status", 500}, {"body", {{"error", {{"message", "second"}}}}}}});
  auto [kept, st4] = openRouterRefSupport(Context(), nullptr, "openrouter", base, "or", {.Model = "x/y"});
  ASSERT_FALSE(st4);
  EXPECT_EQ(Sorted(st4.error()), "openrouter|auth|401|first");
  EXPECT_TRUE(kept.Message.empty());
}

}  // namespace
}  // namespace qelm::dade
