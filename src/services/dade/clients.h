#pragma once
// The clients of the AI services: three text protocols (chat completions
// for OpenAI, OpenRouter and the streamer's own server; Anthropic Messages;
// Gemini generateContent), four picture services (OpenRouter, OpenAI,
// Gemini, a Stable Diffusion web UI) and the model list of each. Each is a
// plain value built for one use from a settings snapshot and dropped
// afterwards; failures are ProviderErrors (provider.h) or a request that
// could not be built.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "services/dade/provider.h"

namespace qelm::dade {

// ---- answers as read ----

struct ccImage {
  std::string URL;  // "image_url"."url"
};

struct ccResponse {
  std::string Model;
  bool HasChoice = false;  // "choices" had a first entry
  std::string FinishReason;
  json Content;  // the first choice's "message"."content", as sent
  std::string Refusal;
  std::vector<ccImage> Images;
  std::optional<std::string> ChoiceError;  // its "error"."message", when an error came
  std::optional<double> Cost;              // "usage"."cost"
  std::optional<std::string> Error;        // the top-level "error"."message"
};

struct geminiPart {
  std::string Text;
  bool Thought = false;
  bool HasInline = false;
  std::string InlineMIME, InlineData;
};

struct geminiResponse {
  size_t Candidates = 0;
  std::string FinishReason;  // of the first candidate
  std::vector<geminiPart> Parts;
  std::string BlockReason;
  std::string ModelVersion;
};

// The text of a chat message's content: a string as it is, the string
// "text" members of a list of parts joined, anything else "".
std::string contentText(const json& content);

bool adaptiveModel(std::string_view model);
bool fallbackModel(std::string_view model);

// ---- texts ----

class chatCompletions : public TextProvider {
 public:
  chatCompletions(httpJSON http, std::string baseURL, std::string key, std::string flavor)
      : http_(std::move(http)), baseURL_(std::move(baseURL)), key_(std::move(key)), flavor_(std::move(flavor)) {}

  Result<TextResult> Text(const Context& ctx, const std::string& model, const TextRequest& req) const override;
  // One call of "/chat/completions", with the answer's refusals and errors
  // turned into ProviderErrors.
  Result<ccResponse> post(const Context& ctx, json body) const;
  std::string endpoint(std::string_view path) const { return joinURL(baseURL_, path); }
  const std::string& flavor() const { return flavor_; }
  const httpJSON& http() const { return http_; }
  const std::string& key() const { return key_; }

 private:
  httpJSON http_;
  std::string baseURL_, key_, flavor_;
};

class anthropicClient : public TextProvider, public ModelLister {
 public:
  anthropicClient(httpJSON http, std::string baseURL, std::string key)
      : http_(std::move(http)), baseURL_(std::move(baseURL)), key_(std::move(key)) {}

  Result<TextResult> Text(const Context& ctx, const std::string& model, const TextRequest& req) const override;
  Result<std::vector<ModelInfo>> Models(const Context& ctx, const std::string& kind) const override;
  HeaderMap headers() const;

 private:
  httpJSON http_;
  std::string baseURL_, key_;
};

class geminiClient : public TextProvider, public ImageProvider, public ModelLister {
 public:
  geminiClient(httpJSON http, std::string baseURL, std::string key)
      : http_(std::move(http)), baseURL_(std::move(baseURL)), key_(std::move(key)) {}

  Result<TextResult> Text(const Context& ctx, const std::string& model, const TextRequest& req) const override;
  Result<ImageResult> Image(const Context& ctx, const std::string& model, const ImageRequest& req) const override;
  Result<std::vector<ModelInfo>> Models(const Context& ctx, const std::string& kind) const override;
  // One generateContent call, screened for blocked content.
  Result<geminiResponse> generate(const Context& ctx, std::string model, const json& body) const;

 private:
  httpJSON http_;
  std::string baseURL_, key_;
};

// ---- pictures ----

class openRouterImages : public TextProvider, public ImageProvider {
 public:
  openRouterImages(chatCompletions chat, bool imageOnly) : chat_(std::move(chat)), imageOnly_(imageOnly) {}
  openRouterImages(httpJSON http, std::string baseURL, std::string key, bool imageOnly)
      : openRouterImages(chatCompletions(std::move(http), std::move(baseURL), std::move(key), "openrouter"),
                         imageOnly) {}

  Result<TextResult> Text(const Context& ctx, const std::string& model, const TextRequest& req) const override {
    return chat_.Text(ctx, model, req);
  }
  Result<ImageResult> Image(const Context& ctx, const std::string& model, const ImageRequest& req) const override;
  // One call of OpenRouter's images endpoint.
  Result<ImageResult> imagesAPI(const Context& ctx, const std::string& model, const ImageRequest& req) const;
  std::string endpoint(std::string_view path) const { return chat_.endpoint(path); }

 private:
  chatCompletions chat_;
  bool imageOnly_ = false;
};

class openAIImages : public ImageProvider {
 public:
  openAIImages(httpJSON http, std::string baseURL, std::string key, std::string quality)
      : http_(std::move(http)), baseURL_(std::move(baseURL)), key_(std::move(key)), quality_(std::move(quality)) {}
  Result<ImageResult> Image(const Context& ctx, const std::string& model, const ImageRequest& req) const override;

 private:
  httpJSON http_;
  std::string baseURL_, key_, quality_;
};

class sdWebUI : public ImageProvider, public ModelLister {
 public:
  sdWebUI(httpJSON http, std::string baseURL, int64_t steps = 0, int64_t size = 0, std::string negative = {})
      : http_(std::move(http)), baseURL_(std::move(baseURL)), steps_(steps), size_(size), negative_(std::move(negative)) {}
  Result<ImageResult> Image(const Context& ctx, const std::string& model, const ImageRequest& req) const override;
  Result<std::vector<ModelInfo>> Models(const Context& ctx, const std::string& kind) const override;

 private:
  httpJSON http_;
  std::string baseURL_;
  int64_t steps_ = 0;
  int64_t size_ = 0;  // pixels of the shorter side
  std::string negative_;
};

// Whether an OpenRouter model takes reference photos.
struct RefSupport {
  std::string Provider, Model;
  bool Supported = false;
  bool Verified = false;
  std::string Message;
};
// The answer filled in from OpenRouter's lists; when both lists fail, the
// answer unchanged with the error of the first list.
std::pair<RefSupport, Status> openRouterRefSupport(const Context& ctx, std::shared_ptr<const SharedClient> client,
                                                   const std::string& provider, const std::string& baseURL,
                                                   const std::string& key, RefSupport answer);

// ---- model lists ----

class openRouterModels : public ModelLister {
 public:
  openRouterModels(httpJSON http, std::string baseURL, std::string key)
      : http_(std::move(http)), baseURL_(std::move(baseURL)), key_(std::move(key)) {}
  Result<std::vector<ModelInfo>> Models(const Context& ctx, const std::string& kind) const override;

 private:
  httpJSON http_;
  std::string baseURL_, key_;
};

class openAIModels : public ModelLister {
 public:
  openAIModels(httpJSON http, std::string baseURL, std::string key, bool custom)
      : http_(std::move(http)), baseURL_(std::move(baseURL)), key_(std::move(key)), custom_(custom) {}
  Result<std::vector<ModelInfo>> Models(const Context& ctx, const std::string& kind) const override;

 private:
  httpJSON http_;
  std::string baseURL_, key_;
  bool custom_ = false;
};

// A price member as text: a string as it is, a number in its JSON form,
// anything else "".
std::string priceValue(const json* raw);
// "$3.00 / $15.00 за 1M токенов (вход / ответ)" from per-token prices;
// "бесплатно" for two zeros, "" when either is no number.
std::string perMillion(std::string_view input, std::string_view output);

}  // namespace qelm::dade
