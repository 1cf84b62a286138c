// The picture clients: OpenRouter, OpenAI, the Stable Diffusion web UI
// (Gemini's is beside its text call), and OpenRouter's answer about
// reference photos.
#include "core/base64.h"
#include "core/json_reader.h"
#include "services/dade/clients.h"

namespace qelm::dade {

namespace {

// Builds picture requests for OpenRouter, OpenAI and the Stable Diffusion web UI, sends them
// through the shared HTTP JSON client, and turns each answer into an ImageResult: the bytes, a
// MIME type, the model and, when reported, the cost. With reference photos, OpenRouter tries its
// images endpoint first and falls back to the chat endpoint on a 400 or 404. A chat call that
// asked for image and text is retried once for pictures alone. imagesDecoder fills one
// imagesAnswer for the OpenRouter and OpenAI images calls, and openRouterRefSupport looks a model
// up in OpenRouter's lists to learn whether it takes pictures as input.
constexpr std::string_view kNoPicture = "картинка не пришла";

// Each reference becomes an image_url part carrying its data URL; the same parts serve the images
// body and the chat content.
json refParts(const std::vector<RefImage>& refs) {
  json parts = json::array();
  for (const RefImage& ref : refs) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", ref.dataURL()}}}});
  return parts;
}

// "data": [{"b64_json", ...}] of the images endpoints.
struct imagesAnswer {
  std::string B64, MediaType;
  // HasFirst separates an empty data list from a first entry with an empty b64_json; both callers
  // fail on either.
  bool HasFirst = false;
  // Set only when usage has a cost member, so a missing cost stays unknown rather than zero.
  std::optional<double> Cost;
  std::string OutputFormat;
};

// The decoder captures out by reference, so out must outlive the HTTP call that runs it.
Decoder imagesDecoder(imagesAnswer& out) {
  return [&out](const json& v) {
    JSONReader r(v);
    JSONReader data = r.List("data");
    for (size_t i = 0; i < data.Size(); ++i) {
      JSONReader e = data.At(i);
      std::string b64 = e.Str("b64_json");
      std::string type = e.Str("media_type");
      e.Str("url");
      // Only the first entry's picture and media type are kept.
      if (i == 0) {
        out.HasFirst = true;
        out.B64 = std::move(b64);
        out.MediaType = std::move(type);
      }
    }
    JSONReader usage = r.Obj("usage");
    if (usage.Member("cost").Present()) out.Cost = usage.Num("cost");
    out.OutputFormat = r.Str("output_format");
    return r.Check();
  };
}

// Only a provider error with HTTP 400 or 404 leads to the retry; network and other failures are
// returned as they are.
bool httpStatusFallsBack(const qelm::Error& err) {
  const ProviderError* pe = OwnProviderError(err);
  return pe != nullptr && (pe->Status == 400 || pe->Status == 404);
}

}  // namespace

// ---- OpenRouter ----

Result<ImageResult> openRouterImages::imagesAPI(const Context& ctx, const std::string& model,
                                                const ImageRequest& req) const {
  // n is 1, so one picture is asked for; aspect_ratio is sent only when an aspect is set.
  json body = {{"model", model}, {"prompt", req.Prompt}, {"n", 1}};
  if (!req.Aspect.empty()) body["aspect_ratio"] = req.Aspect;
  body["input_references"] = refParts(req.References);
  HeaderMap headers = bearerHeader(chat_.key());
  imagesAnswer ans;
  Decoder decode = imagesDecoder(ans);
  if (auto st = chat_.http().Do(ctx, "POST", endpoint("/images"), &headers, &body, &decode); !st)
    return std::unexpected(st.error());
  // An HTTP success without a picture is still a failure, reported with status 0.
  if (!ans.HasFirst || ans.B64.empty()) return FailProvider("openrouter", pkind::kOther, 0, std::string(kNoPicture));
  auto data = decodeBase64(ans.B64);
  if (!data) return std::unexpected(data.error());
  // The media type falls back to image/png when the answer names none.
  ImageResult out{.Data = std::move(*data), .MIME = firstNonBlank({ans.MediaType, "image/png"}), .Model = model};
  if (ans.Cost) {
    out.CostUSD = *ans.Cost;
    out.CostKnown = true;
  }
  return out;
}

Result<ImageResult> openRouterImages::Image(const Context& ctx, const std::string& model,
                                            const ImageRequest& req) const {
  // With reference photos the images endpoint goes first; success or any error other than 400 or
  // 404 is returned at once, and those two fall through to the chat endpoint.
  if (!req.References.empty()) {
    auto viaImages = imagesAPI(ctx, model, req);
    if (viaImages) return viaImages;
    const ProviderError* pe = AsProviderError(viaImages.error());
    if (pe == nullptr || (pe->Status != 400 && pe->Status != 404)) return viaImages;
  }
  json content;
  // Without references the content is the plain prompt string; with them it becomes a text part
  // followed by one image part per reference.
  if (req.References.empty()) {
    content = req.Prompt;
  } else {
    content = json::array({{{"type", "text"}, {"text", req.Prompt}}});
    for (json& part : refParts(req.References)) content.push_back(std::move(part));
  }
  json body = {{"model", model},
               {"messages", json::array({{{"role", "user"}, {"content", std::move(content)}}})},
               {"modalities", imageOnly_ ? json{"image"} : json{"image", "text"}}};
  if (!req.Aspect.empty()) body["image_config"] = {{"aspect_ratio", req.Aspect}};
  auto resp = chat_.post(ctx, body);
  // Some models refuse the text modality: ask once more for pictures alone.
  if (!resp && !imageOnly_ && httpStatusFallsBack(resp.error())) {
    body["modalities"] = json{"image"};
    resp = chat_.post(ctx, body);
  }
  if (!resp) return std::unexpected(resp.error());
  // The first image that decodes as a data URL wins, and the model the answer reports is preferred
  // over the one asked for.
  for (const ccImage& img : resp->Images) {
    auto decoded = decodeDataURL(img.URL);
    if (!decoded) continue;  // a web address or damaged data: try the next
    ImageResult out{.Data = std::move(decoded->Data),
                    .MIME = std::move(decoded->MIME),
                    .Model = firstNonBlank({resp->Model, model})};
    if (resp->Cost) {
      out.CostUSD = *resp->Cost;
      out.CostKnown = true;
    }
    return out;
  }
  // With no usable picture, the model's text becomes the error message, or a hint to pick a
  // drawing model when the text is empty.
  std::string msg = trimmed(contentText(resp->Content));
  if (msg.empty()) msg = "модель не вернула картинку — выберите модель, которая рисует";
  std::string kind = kindForStatus(0, msg);  // a text about safety is a refusal
  return FailProvider(chat_.flavor(), kind, 0, std::move(msg));
}

// ---- OpenAI ----

Result<ImageResult> openAIImages::Image(const Context& ctx, const std::string& model, const ImageRequest& req) const {
  // The aspect maps to a fixed size: 16:9 gives 1536x1024, 9:16 gives 1024x1536, and any other
  // aspect the square 1024x1024.
  std::string size = req.Aspect == "16:9" ? "1536x1024" : req.Aspect == "9:16" ? "1024x1536" : "1024x1024";
  json body = {{"model", model}, {"prompt", req.Prompt}, {"n", 1}, {"size", size}};
  if (!quality_.empty()) body["quality"] = quality_;
  std::string path = "/images/generations";
  // References switch the call to the edits endpoint, with each photo sent as a data URL in
  // images.
  if (!req.References.empty()) {
    path = "/images/edits";
    json images = json::array();
    for (const RefImage& ref : req.References) images.push_back({{"image_url", ref.dataURL()}});
    body["images"] = std::move(images);
  }
  HeaderMap headers = bearerHeader(key_);
  imagesAnswer ans;
  Decoder decode = imagesDecoder(ans);
  if (auto st = http_.Do(ctx, "POST", joinURL(baseURL_, path), &headers, &body, &decode); !st)
    return std::unexpected(st.error());
  if (!ans.HasFirst || ans.B64.empty()) return FailProvider("openai", pkind::kOther, 0, std::string(kNoPicture));
  auto data = decodeBase64(ans.B64);
  if (!data) return std::unexpected(data.error());
  // jpeg and webp are named by output_format; any other value, or none, is taken as PNG.
  std::string mime = ans.OutputFormat == "jpeg" ? "image/jpeg" : ans.OutputFormat == "webp" ? "image/webp" : "image/png";
  return ImageResult{.Data = std::move(*data), .MIME = std::move(mime), .Model = model};
}

// ---- Stable Diffusion web UI ----

Result<ImageResult> sdWebUI::Image(const Context& ctx, const std::string& model, const ImageRequest& req) const {
  // A size or step count of zero or less falls back to 768 and 25. The long side is side*16/9
  // rounded down to a multiple of 8: 768 gives 1365, less 5 is 1360, so 16:9 asks for 1360x768,
  // 9:16 for 768x1360, and any other aspect stays square.
  int64_t side = size_ > 0 ? size_ : 768;
  int64_t longSide = side * 16 / 9;
  longSide -= longSide % 8;
  int64_t width = side, height = side;
  if (req.Aspect == "16:9") width = longSide;
  if (req.Aspect == "9:16") height = longSide;
  json body = {{"prompt", req.Prompt},
               {"negative_prompt", negative_},
               {"steps", steps_ > 0 ? steps_ : 25},
               {"width", width},
               {"height", height},
               {"cfg_scale", 7},
               {"batch_size", 1},
               {"n_iter", 1}};
  // A checkpoint override is sent only when a model is named.
  if (!model.empty()) body["override_settings"] = {{"sd_model_checkpoint", model}};
  std::vector<std::string> images;
  Decoder decode = [&images](const json& v) {
    JSONReader r(v);
    images = r.Strs("images");
    return r.Check();
  };
  auto st = http_.Do(ctx, "POST", joinURL(baseURL_, "/sdapi/v1/txt2img"), nullptr, &body, &decode);
  if (!st) {
    // A network failure gets a message naming the address and asking whether the web UI runs with
    // --api; any other error passes through.
    if (const ProviderError* pe = OwnProviderError(st.error()); pe != nullptr && pe->Kind == pkind::kNetwork) {
      return FailProvider(pe->Provider, pkind::kNetwork, pe->Status,
                          "Stable Diffusion не отвечает по адресу " + baseURL_ + " — запущен ли web UI с ключом --api?");
    }
    return std::unexpected(st.error());
  }
  if (images.empty()) return FailProvider("sd", pkind::kOther, 0, std::string(kNoPicture));
  // The first image may come as a data URL or as bare base64, which is taken as PNG with "Stable
  // Diffusion" as the model when none is named.
  if (images.front().starts_with("data:")) {
    auto decoded = decodeDataURL(images.front());
    if (!decoded) return std::unexpected(decoded.error());
    return ImageResult{.Data = std::move(decoded->Data), .MIME = std::move(decoded->MIME), .Model = model};
  }
  auto data = decodeBase64(images.front());
  if (!data) return std::unexpected(data.error());
  return ImageResult{.Data = std::move(*data), .MIME = "image/png", .Model = firstNonBlank({model, "Stable Diffusion"})};
}

// ---- reference photos on OpenRouter ----

std::pair<RefSupport, Status> openRouterRefSupport(const Context& ctx, std::shared_ptr<const SharedClient> client,
                                                   const std::string& provider, const std::string& baseURL,
                                                   const std::string& key, RefSupport answer) {
  httpJSON http{std::move(client), provider};
  HeaderMap headers = bearerHeader(key);
  // One list: the entry of the answer's model, when listed.
  auto lookup = [&](const std::string& url, std::optional<std::vector<std::string>>& found) -> Status {
    Decoder decode = [&](const json& v) {
      JSONReader r(v);
      for (const JSONReader& m : r.List("data").Elements()) {
        std::string id = m.Str("id");
        std::vector<std::string> inputs = m.Obj("architecture").Strs("input_modalities");
        if (!found && id == answer.Model) found = std::move(inputs);
      }
      return r.Check();
    };
    return http.Do(ctx, "GET", url, &headers, nullptr, &decode);
  };
  std::optional<std::vector<std::string>> inputs;
  // The images model list is asked first; if that call fails or does not list the model, the
  // general list filtered to image output is asked.
  Status first = lookup(joinURL(baseURL, "/images/models"), inputs);
  if (!first || !inputs) {
    Status second = lookup(joinURL(baseURL, "/models?output_modalities=image"), inputs);
    // When the second call fails as well, the first failure is reported if there was one, else the
    // second, and answer is returned as passed in.
    if (!second) return {answer, !first ? first : second};
  }
  if (inputs) {
    // Supported holds only when "image" is among the input modalities; Verified marks that the
    // model was found in a list.
    answer.Supported = std::find(inputs->begin(), inputs->end(), "image") != inputs->end();
    answer.Verified = true;
    answer.Message = answer.Supported
                         ? "OpenRouter: модель принимает картинки на вход — фото будут отправлены вместе с запросом."
                         : "OpenRouter: модель принимает только текст — фото не будут использованы. Выберите модель, у "
                           "которой в списке есть «рисует по фото».";
    return {answer, {}};
  }
  // A list answered but did not name the model: there is no error, only a message, and Supported
  // and Verified keep the values passed in.
  answer.Message = "OpenRouter не знает модель «" + answer.Model + "» среди рисующих. Выберите модель из списка заново.";
  return {answer, {}};
}

}  // namespace qelm::dade
