// Answers of the AI services as the dade clients read them, served by the
// loopback peer: the first byte picks the call (a text of one of the three
// protocols, a picture of one of the four services, or a model list); the
// records after it are the answers in order. Whatever comes, a call ends
// with a result or an error, an error's text stays valid UTF-8 however its
// body was cut, and a text result is never blank.
#include <memory>

#include "core/json.h"
#include "net/http.h"
#include "services/dade/clients.h"
#include "support.h"

namespace {

using namespace qelm;

std::shared_ptr<const dade::SharedClient> client() {
  static const auto c = [] {
    net::HTTPClientOptions o;
    o.proxy = net::ProxyConfig{};
    return std::make_shared<const dade::SharedClient>(
        dade::SharedClient{std::make_shared<const net::HTTPClient>(o), std::chrono::milliseconds(10000)});
  }();
  return c;
}

void checkText(std::string_view what, const std::string& s) {
  try {
    (void)json(s).dump();  // throws on text that is not UTF-8
  } catch (const std::exception&) {
    fuzz::Check(false, what);
  }
}

template <class R>
void consume(const R& r) {
  if (!r) checkText("an error text that is not UTF-8", r.error().Message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  fuzz::ScriptedHTTP::Get().Script(fuzz::Records(fuzz::AsText(data + 1, size - 1)));
  const std::string base = fuzz::ScriptedHTTP::Get().Base();
  Context ctx = Context().WithTimeout(std::chrono::seconds(10));
  auto h = [](std::string p) { return dade::httpJSON{client(), std::move(p)}; };
  const dade::TextRequest text{.System = "s", .Prompt = "p", .MaxTokens = 10};
  const dade::ImageRequest image{.Prompt = "p", .Aspect = "16:9", .References = {{"ref", "image/png"}}};
  switch (pick % 10) {
    case 0: {
      auto r = dade::chatCompletions(h("openrouter"), base, "k", "openrouter").Text(ctx, "m", text);
      consume(r);
      if (r) fuzz::Check(!r->Text.empty(), "an empty answer passed");
      break;
    }
    case 1: {
      auto r = dade::anthropicClient(h("anthropic"), base, "k").Text(ctx, "claude-opus-5", text);
      consume(r);
      if (r) fuzz::Check(!r->Text.empty(), "an empty answer passed");
      break;
    }
    case 2: {
      auto r = dade::geminiClient(h("gemini"), base, "k").Text(ctx, "models/g", text);
      consume(r);
      if (r) fuzz::Check(!r->Text.empty(), "an empty answer passed");
      break;
    }
    case 3: consume(dade::openRouterImages(h("openrouter"), base, "k", false).Image(ctx, "m", image)); break;
    case 4: consume(dade::openAIImages(h("openai"), base, "k", "high").Image(ctx, "m", image)); break;
    case 5: consume(dade::geminiClient(h("gemini"), base, "k").Image(ctx, "g", image)); break;
    case 6: consume(dade::sdWebUI(h("sd"), base, 0, 0, "").Image(ctx, "", image)); break;
    case 7: consume(dade::openRouterModels(h("openrouter"), base, "").Models(ctx, pick & 0x10 ? "image" : "text")); break;
    case 8: consume(dade::openAIModels(h("openai"), base, "k", pick & 0x10).Models(ctx, "text")); break;
    case 9: {
      auto [answer, st] = dade::openRouterRefSupport(ctx, client(), "openrouter", base, "k", {.Model = "m"});
      if (!st) checkText("an error text that is not UTF-8", st.error().Message());
      checkText("a message that is not UTF-8", answer.Message);
      break;
    }
  }
  return 0;
}
