// The model list of every provider: which list is asked for, which entries
// are kept for texts and for pictures, and how they are named and priced.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/text.h"
#include "services/dade/clients.h"

namespace qelm::dade {

namespace {

// An exact, case-sensitive match against each entry of a short list of modalities or methods.
bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// By identifier in byte order; equal identifiers keep the service's order.
void sortByID(std::vector<ModelInfo>& models) {
  std::stable_sort(models.begin(), models.end(), [](const ModelInfo& a, const ModelInfo& b) { return a.ID < b.ID; });
}

// A decimal number and nothing else.
std::optional<double> decimal(std::string_view s) {
  // Rejects anything from_chars cannot read to the very end. "0.5 " fails on its trailing space,
  // and an empty string fails before parsing. A missing, blank or padded price field therefore
  // gives no value rather than zero.
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Expects an already lowercased identifier. An id counts as a chat model only when it has no
// "image", starts with "gpt", "chatgpt" or any "o", and contains none of the non-chat words.
// "gpt-4o" is kept and "gpt-4o-audio-preview" falls on "audio". "omni-moderation-latest" passes
// the prefix test but falls on "moderation".
bool openAITextModel(std::string_view lowerID) {
  if (lowerID.find("image") != lowerID.npos) return false;
  if (!(lowerID.starts_with("gpt") || lowerID.starts_with("chatgpt") || lowerID.starts_with("o"))) return false;
  static constexpr std::array<std::string_view, 9> kNotChat = {"audio",     "realtime",   "transcribe",
                                                               "tts",       "search",     "embedding",
                                                               "moderation", "whisper",   "dall-e"};
  return std::none_of(kNotChat.begin(), kNotChat.end(), [lowerID](std::string_view w) { return lowerID.find(w) != lowerID.npos; });
}

}  // namespace

// Turns a price field into text for perMillion. A missing field gives empty text, a JSON string
// passes through as written, and a number is re-encoded with EncodeJSON. Booleans, objects and
// arrays also give empty text, which perMillion reads as no price.
std::string priceValue(const json* raw) {
  if (raw == nullptr) return {};
  if (raw->is_string()) return raw->get<std::string>();
  if (raw->is_number()) return EncodeJSON(*raw);
  return {};
}

// Prices are per token, so both are multiplied by a million and shown with two decimals:
// "0.000003" and "0.000015" give $3.00 and $15.00. If either fails to parse, the price is empty.
// Only both exactly zero give the free label, so "0" with "0.000002" still prints $0.00 / $2.00.
std::string perMillion(std::string_view input, std::string_view output) {
  auto in = decimal(input);
  auto out = decimal(output);
  if (!in || !out) return {};
  if (*in == 0 && *out == 0) return "бесплатно";
  return fmt::format("${:.2f} / ${:.2f} за 1M токенов (вход / ответ)", *in * 1e6, *out * 1e6);
}

Result<std::vector<ModelInfo>> anthropicClient::Models(const Context& ctx, const std::string& kind) const {
  std::vector<ModelInfo> out;
  // Only text models are listed here, so an image request returns an empty list without any HTTP
  // call.
  if (kind == "image") return out;
  HeaderMap hdr = headers();
  Decoder decode = [&out](const json& v) {
    JSONReader r(v);
    for (const JSONReader& m : r.List("data").Elements()) {
      std::string id = m.Str("id");
      out.push_back({.ID = id, .Name = firstNonBlank({m.Str("display_name"), id})});
    }
    return r.Check();
  };
  // Only one page is asked for, with limit=100, and no further pages are fetched. A failed request
  // returns its error in place of the list.
  if (auto st = http_.Do(ctx, "GET", joinURL(baseURL_, "/models?limit=100"), &hdr, nullptr, &decode); !st)
    return std::unexpected(st.error());
  sortByID(out);
  return out;
}

Result<std::vector<ModelInfo>> geminiClient::Models(const Context& ctx, const std::string& kind) const {
  std::vector<ModelInfo> out;
  bool image = kind == "image";
  HeaderMap hdr{{"x-goog-api-key", key_}};
  Decoder decode = [&out, image](const json& v) {
    JSONReader r(v);
    for (const JSONReader& m : r.List("models").Elements()) {
      std::string id = m.Str("name");
      // Strips the 7-character "models/" prefix when present, so "models/gemini-x" is stored as
      // "gemini-x".
      if (id.starts_with("models/")) id.erase(0, 7);
      std::string name = m.Str("displayName");
      std::vector<std::string> methods = m.Strs("supportedGenerationMethods");
      // A model without generateContent is skipped for both kinds.
      if (!has(methods, "generateContent")) continue;
      // Exact letter case: a model whose name says "Image" is a text model.
      if ((id.find("image") != std::string::npos) != image) continue;
      out.push_back({.ID = id, .Name = firstNonBlank({name, id})});
    }
    return r.Check();
  };
  if (auto st = http_.Do(ctx, "GET", joinURL(baseURL_, "/models?pageSize=1000"), &hdr, nullptr, &decode); !st)
    return std::unexpected(st.error());
  sortByID(out);
  return out;
}

Result<std::vector<ModelInfo>> openRouterModels::Models(const Context& ctx, const std::string& kind) const {
  std::vector<ModelInfo> out;
  bool image = kind == "image";
  HeaderMap hdr = bearerHeader(key_);
  Decoder decode = [&out, image](const json& v) {
    JSONReader r(v);
    for (const JSONReader& m : r.List("data").Elements()) {
      std::string id = m.Str("id");
      std::string name = m.Str("name");
      JSONReader arch = m.Obj("architecture");
      std::vector<std::string> inputs = arch.Strs("input_modalities");
      std::vector<std::string> outputs = arch.Strs("output_modalities");
      JSONReader pricing = m.Obj("pricing");
      ModelInfo info{.ID = id, .Name = firstNonBlank({name, id})};
      // For pictures a model must produce images. ImageOnly marks one that gives no text beside
      // them, and ImageInput marks one that also takes a picture in. The price is a fixed note
      // rather than a number.
      if (image) {
        if (!has(outputs, "image")) continue;
        info.Price = "цену сообщает OpenRouter после запроса";
        info.ImageOnly = !has(outputs, "text");
        info.ImageInput = has(inputs, "image");
      } else {
        // A model listing no output modalities at all is kept as a text model. Only one that lists
        // some, none of them text, is dropped.
        if (!outputs.empty() && !has(outputs, "text")) continue;
        info.Price = perMillion(priceValue(pricing.Member("prompt").Value()),
                                priceValue(pricing.Member("completion").Value()));
      }
      out.push_back(std::move(info));
    }
    return r.Check();
  };
  // The image list is already filtered by the query string, and the decoder checks the output
  // modalities again.
  std::string url = joinURL(baseURL_, image ? "/models?output_modalities=image" : "/models");
  if (auto st = http_.Do(ctx, "GET", url, &hdr, nullptr, &decode); !st) return std::unexpected(st.error());
  sortByID(out);
  return out;
}

Result<std::vector<ModelInfo>> openAIModels::Models(const Context& ctx, const std::string& kind) const {
  std::vector<ModelInfo> out;
  bool image = kind == "image";
  // custom_ is copied so the decoder captures a plain bool. When it is set, every listed model is
  // kept with no name filtering, and its name is its id.
  bool custom = custom_;
  HeaderMap hdr = bearerHeader(key_);
  Decoder decode = [&out, image, custom](const json& v) {
    JSONReader r(v);
    for (const JSONReader& m : r.List("data").Elements()) {
      std::string id = m.Str("id");
      // The id is lowercased first, so "GPT-4o" is judged like "gpt-4o" by both the image check
      // and openAITextModel.
      std::string lower = LowerUnicode(id);
      bool keep = custom || (image ? lower.find("image") != std::string::npos : openAITextModel(lower));
      if (keep) out.push_back({.ID = id, .Name = id});
    }
    return r.Check();
  };
  if (auto st = http_.Do(ctx, "GET", joinURL(baseURL_, "/models"), &hdr, nullptr, &decode); !st)
    return std::unexpected(st.error());
  sortByID(out);
  return out;
}

Result<std::vector<ModelInfo>> sdWebUI::Models(const Context& ctx, const std::string& kind) const {
  std::vector<ModelInfo> out;
  // Only image kinds are served; any other kind returns an empty list without a request. The
  // request carries no headers.
  if (kind != "image") return out;
  Decoder decode = [&out](const json& v) {
    JSONReader r(v);
    // The body is read as a bare array, not as an object with a list field like the other
    // services.
    r.Expect(JSONKind::Array);
    for (const JSONReader& m : r.Elements()) {
      std::string title = m.Str("title");
      std::string name = m.Str("model_name");
      out.push_back({.ID = firstNonBlank({title, name}), .Name = firstNonBlank({name, title}),
                     .Price = "бесплатно, своя видеокарта"});
    }
    return r.Check();
  };
  if (auto st = http_.Do(ctx, "GET", joinURL(baseURL_, "/sdapi/v1/sd-models"), nullptr, nullptr, &decode); !st)
    return std::unexpected(st.error());
  return out;  // the server's own order
}

}  // namespace qelm::dade
