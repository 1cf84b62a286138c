// The text clients: chat completions, Anthropic Messages, Gemini.
#include <algorithm>
#include <array>

#include "core/base64.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "services/dade/clients.h"

namespace qelm::dade {

namespace {

// Error text each client returns when the reply holds no text after trimming.
constexpr std::string_view kNoAnswer = "нейросеть ничего не ответила";
// Floor for max_tokens on Anthropic requests: asking for 500 or 0 sends 4000, asking for 8000
// sends 8000.
constexpr int64_t kAnthropicMinTokens = 4000;

// Prefix match, so a model name with any suffix after a listed prefix still counts.
bool startsWithAny(std::string_view s, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [s](std::string_view p) { return s.starts_with(p); });
}

// Fills out from a chat-completions reply; every choice is read and checked as an object, but only
// the first is kept.
Status readCC(const json& v, ccResponse& out) {
  JSONReader r(v);
  out.Model = r.Str("model");
  JSONReader choices = r.List("choices");
  for (size_t i = 0; i < choices.Size(); ++i) {
    JSONReader c = choices.At(i);
    c.Expect(JSONKind::Object);
    std::string finish = c.Str("finish_reason");
    JSONReader msg = c.Obj("message");
    std::string refusal = msg.Str("refusal");
    std::vector<ccImage> images;
    for (const JSONReader& img : msg.List("images").Elements()) {
      // The value is dropped; the field only passes through the reader whose Check() ends the
      // function.
      img.Str("type");
      images.push_back({img.Obj("image_url").Str("url")});
    }
    JSONReader err = c.Obj("error");
    std::string errMsg = err.Str("message");
    // Later choices were read above only for their shape; out keeps choice 0.
    if (i != 0) continue;
    out.HasChoice = true;
    out.FinishReason = std::move(finish);
    out.Refusal = std::move(refusal);
    out.Images = std::move(images);
    // Content stays raw JSON, since it may be a string or a list of parts; contentText flattens
    // both.
    if (msg.Member("content").Present()) out.Content = *msg.Member("content").Value();
    // Set only when the choice has an error object, so an absent one leaves ChoiceError empty.
    if (err.Present()) out.ChoiceError = std::move(errMsg);
  }
  JSONReader usage = r.Obj("usage");
  usage.Int("prompt_tokens");
  usage.Int("completion_tokens");
  // Set only when present, so Text can tell an unknown cost from a zero one.
  if (usage.Member("cost").Present()) out.Cost = usage.Num("cost");
  JSONReader err = r.Obj("error");
  if (err.Present()) out.Error = err.Str("message");
  return r.Check();
}

// The same pattern for Gemini: Candidates counts every candidate, while the finish reason and
// parts come from the first.
Status readGemini(const json& v, geminiResponse& out) {
  JSONReader r(v);
  JSONReader cands = r.List("candidates");
  out.Candidates = cands.Size();
  for (size_t i = 0; i < cands.Size(); ++i) {
    JSONReader c = cands.At(i);
    c.Expect(JSONKind::Object);
    std::string finish = c.Str("finishReason");
    std::vector<geminiPart> parts;
    for (const JSONReader& p : c.Obj("content").List("parts").Elements()) {
      p.Expect(JSONKind::Object);
      // Parts with thought set are left out by Text and Image.
      geminiPart part{.Text = p.Str("text"), .Thought = p.Bool("thought")};
      JSONReader inl = p.Obj("inlineData");
      // HasInline records whether inlineData was there at all; Image checks it before the data.
      part.HasInline = inl.Present();
      part.InlineMIME = inl.Str("mimeType");
      part.InlineData = inl.Str("data");
      parts.push_back(std::move(part));
    }
    if (i != 0) continue;
    out.FinishReason = std::move(finish);
    out.Parts = std::move(parts);
  }
  // generate treats a non-empty block reason as moderation before looking at candidates.
  out.BlockReason = r.Obj("promptFeedback").Str("blockReason");
  out.ModelVersion = r.Str("modelVersion");
  return r.Check();
}

}  // namespace

// A string is returned as is; a list yields the joined text of its object parts whose text is a
// string, so [{"text":"a"},{"type":"image_url"},{"text":"b"}] gives "ab"; anything else gives an
// empty string.
std::string contentText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const json& part : content) {
    if (!part.is_object()) continue;
    auto it = part.find("text");
    if (it != part.end() && it->is_string()) out += it->get_ref<const std::string&>();
  }
  return out;
}

// Lowercases first, so "Claude-Opus-4-7-x" matches; Anthropic Text asks these models for low
// effort.
bool adaptiveModel(std::string_view model) {
  static constexpr std::array<std::string_view, 9> kAdaptive = {
      "claude-opus-5",    "claude-sonnet-5",  "claude-haiku-5",   "claude-fable",     "claude-mythos",
      "claude-opus-4-6",  "claude-opus-4-7",  "claude-opus-4-8",  "claude-sonnet-4-6"};
  return startsWithAny(LowerUnicode(model), kAdaptive);
}

// Models matched here get the server-side fallback header and body field in Anthropic Text.
bool fallbackModel(std::string_view model) {
  static constexpr std::array<std::string_view, 3> kFallback = {"claude-opus-5", "claude-sonnet-5-5",
                                                                "claude-fable-5-1"};
  return startsWithAny(LowerUnicode(model), kFallback);
}

// ---- chat completions ----

Result<ccResponse> chatCompletions::post(const Context& ctx, json body) const {
  // Only the openrouter flavor asks for usage accounting, the source of the cost Text reports.
  if (flavor_ == "openrouter") body["usage"] = {{"include", true}};
  HeaderMap headers = bearerHeader(key_);
  ccResponse resp;
  Decoder decode = [&resp](const json& v) { return readCC(v, resp); };
  // Transport, status and decoding failures from http_ come back unchanged.
  if (auto st = http_.Do(ctx, "POST", endpoint("/chat/completions"), &headers, &body, &decode); !st)
    return std::unexpected(st.error());
  // Checks run in this order: a top-level error, no choice at all, an error inside the choice, a
  // refusal, then a finish by content filter; the last two count as moderation.
  if (resp.Error) return FailProvider(flavor_, kindForStatus(0, *resp.Error), 0, *resp.Error);
  if (!resp.HasChoice) return FailProvider(flavor_, pkind::kOther, 0, "пустой ответ");
  if (resp.ChoiceError) return FailProvider(flavor_, kindForStatus(0, *resp.ChoiceError), 0, *resp.ChoiceError);
  if (!resp.Refusal.empty()) return FailProvider(flavor_, pkind::kModeration, 0, resp.Refusal);
  if (resp.FinishReason == "content_filter") return FailProvider(flavor_, pkind::kModeration, 0, "ответ скрыт фильтром");
  return resp;
}

Result<TextResult> chatCompletions::Text(const Context& ctx, const std::string& model, const TextRequest& req) const {
  json messages = json::array();
  if (!req.System.empty()) messages.push_back({{"role", "system"}, {"content", req.System}});
  messages.push_back({{"role", "user"}, {"content", req.Prompt}});
  json body = {{"model", model}, {"messages", std::move(messages)}};
  // Zero or less sends no limit; the openai flavor takes max_completion_tokens, the others
  // max_tokens.
  if (req.MaxTokens > 0) body[flavor_ == "openai" ? "max_completion_tokens" : "max_tokens"] = req.MaxTokens;
  auto resp = post(ctx, std::move(body));
  if (!resp) return std::unexpected(resp.error());
  // Whitespace-only answers count as none.
  std::string text = trimmed(contentText(resp->Content));
  if (text.empty()) return FailProvider(flavor_, pkind::kOther, 0, std::string(kNoAnswer));
  // The model the reply names wins; the requested one is used when it names none.
  TextResult out{.Text = std::move(text), .Model = firstNonBlank({resp->Model, model})};
  // Cost is reported only for openrouter, and only when the reply carried it.
  if (flavor_ == "openrouter" && resp->Cost) {
    out.CostUSD = *resp->Cost;
    out.CostKnown = true;
  }
  return out;
}

// ---- Anthropic ----

HeaderMap anthropicClient::headers() const { return {{"anthropic-version", "2023-06-01"}, {"x-api-key", key_}}; }

// Sends one user message; the system text goes in its own field, and the token limit never drops
// below 4000.
Result<TextResult> anthropicClient::Text(const Context& ctx, const std::string& model, const TextRequest& req) const {
  json body = {{"model", model},
               {"max_tokens", std::max(req.MaxTokens, kAnthropicMinTokens)},
               {"messages", json::array({{{"role", "user"}, {"content", req.Prompt}}})}};
  if (!req.System.empty()) body["system"] = req.System;
  HeaderMap hdr = headers();
  // Models matched by adaptiveModel are asked for low effort.
  if (adaptiveModel(model)) body["output_config"] = {{"effort", "low"}};
  if (fallbackModel(model)) {
    hdr["anthropic-beta"] = "server-side-fallback-2026-07-01";
    body["fallbacks"] = "default";
  }
  std::string answerModel, stopReason, explanation, text;
  // Only text blocks add to the answer; other blocks are read and dropped.
  Decoder decode = [&](const json& v) {
    JSONReader r(v);
    answerModel = r.Str("model");
    for (const JSONReader& block : r.List("content").Elements()) {
      std::string type = block.Str("type");
      std::string t = block.Str("text");
      if (type == "text") text += t;
    }
    stopReason = r.Str("stop_reason");
    JSONReader details = r.Obj("stop_details");
    // The category is read only; the explanation becomes the refusal message.
    details.Str("category");
    explanation = details.Str("explanation");
    return r.Check();
  };
  if (auto st = http_.Do(ctx, "POST", joinURL(baseURL_, "/messages"), &hdr, &body, &decode); !st)
    return std::unexpected(st.error());
  // Checked before the text, so a refusal counts as moderation even when some text came back.
  if (stopReason == "refusal")
    return FailProvider("anthropic", pkind::kModeration, 0, explanation.empty() ? "запрос отклонён" : explanation);
  text = trimmed(text);
  if (text.empty()) return FailProvider("anthropic", pkind::kOther, 0, std::string(kNoAnswer));
  return TextResult{.Text = std::move(text), .Model = firstNonBlank({answerModel, model})};
}

// ---- Gemini ----

Result<geminiResponse> geminiClient::generate(const Context& ctx, std::string model, const json& body) const {
  // "models/gemini-x" becomes "gemini-x", so the prefix is not doubled in the URL.
  if (model.starts_with("models/")) model.erase(0, 7);
  // The model pattern of the settings lets "/", ":" and spaces through:
  // the name goes in as one escaped segment, never as more of the path.
  std::string url = joinURL(baseURL_, "/models/") + pathSegment(model) + ":generateContent";
  HeaderMap headers{{"x-goog-api-key", key_}};
  geminiResponse resp;
  Decoder decode = [&resp](const json& v) { return readGemini(v, resp); };
  if (auto st = http_.Do(ctx, "POST", url, &headers, &body, &decode); !st) return std::unexpected(st.error());
  // Order: a prompt block reason, then no candidates, then a blocked finish reason on the first
  // candidate.
  if (!resp.BlockReason.empty())
    return FailProvider("gemini", pkind::kModeration, 0, "запрос заблокирован: " + resp.BlockReason);
  if (resp.Candidates == 0) return FailProvider("gemini", pkind::kOther, 0, "пустой ответ");
  if (blockedFinishReason(resp.FinishReason))
    return FailProvider("gemini", pkind::kModeration, 0, "ответ заблокирован: " + resp.FinishReason);
  return resp;
}

Result<TextResult> geminiClient::Text(const Context& ctx, const std::string& model, const TextRequest& req) const {
  json body = {{"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", req.Prompt}}})}}})}};
  if (!req.System.empty()) body["systemInstruction"] = {{"parts", json::array({{{"text", req.System}}})}};
  auto resp = generate(ctx, model, body);
  if (!resp) return std::unexpected(resp.error());
  std::string text;
  for (const geminiPart& p : resp->Parts) {
    // Thought parts are left out of the answer.
    if (!p.Thought) text += p.Text;
  }
  text = trimmed(text);
  if (text.empty()) return FailProvider("gemini", pkind::kOther, 0, std::string(kNoAnswer));
  return TextResult{.Text = std::move(text), .Model = firstNonBlank({resp->ModelVersion, model})};
}

Result<ImageResult> geminiClient::Image(const Context& ctx, const std::string& model, const ImageRequest& req) const {
  json parts = json::array({{{"text", req.Prompt}}});
  // Each reference image goes after the prompt as inline base64 data with its MIME type.
  for (const RefImage& ref : req.References)
    parts.push_back({{"inlineData", {{"mimeType", ref.MIME}, {"data", Base64Encode(ref.Data)}}}});
  // Asks for both text and image output.
  json config = {{"responseModalities", {"TEXT", "IMAGE"}}};
  // The aspect ratio is sent only when set.
  if (!req.Aspect.empty()) config["imageConfig"] = {{"aspectRatio", req.Aspect}};
  json body = {{"contents", json::array({{{"role", "user"}, {"parts", std::move(parts)}}})},
               {"generationConfig", std::move(config)}};
  auto resp = generate(ctx, model, body);
  if (!resp) return std::unexpected(resp.error());
  std::string text;
  for (const geminiPart& p : resp->Parts) {
    // The first non-thought part with inline data is the result, its MIME defaulting to image/png;
    // a bad base64 payload fails the call.
    if (p.HasInline && !p.InlineData.empty() && !p.Thought) {
      auto data = decodeBase64(p.InlineData);
      if (!data) return std::unexpected(data.error());
      return ImageResult{.Data = std::move(*data),
                         .MIME = firstNonBlank({p.InlineMIME, "image/png"}),
                         .Model = firstNonBlank({resp->ModelVersion, model})};
    }
    // Text of the parts before any image is kept for the error below.
    text += p.Text;
  }
  std::string msg = trimmed(text);
  // With no text either, the message tells the user to pick a model with "image" in its name.
  if (msg.empty()) msg = "модель не вернула картинку — выберите модель с «image» в названии";
  return FailProvider("gemini", pkind::kOther, 0, std::move(msg));
}

}  // namespace qelm::dade
