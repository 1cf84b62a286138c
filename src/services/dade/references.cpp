// Reference photos: a picture the streamer chose, decoded, reduced to at
// most 1536 pixels on its longer side and stored beside dade.json as PNG
// (when it has transparency) or JPEG.
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/platform.h"
#include "services/dade/service.h"
#include "imaging/image.h"

namespace qelm::dade {

namespace {

// Upper bound on the file size, checked before the file is read: 25 << 20 = 26,214,400 bytes. The
// check is strictly greater, so a file of exactly this size passes and one byte more is refused.
constexpr uintmax_t kMaxImportBytes = 25ull << 20;
// A small file can declare a size whose pixels would take gigabytes: the
// size is read from the header and refused before anything is decoded.
constexpr int64_t kMaxImportPixels = 40'000'000;
// Longer side of a stored photo. fitImage keeps the aspect ratio, so 4000×3000 becomes 1536×1152.
constexpr int kLargestSide = 1536;
constexpr int kJPEGQuality = 90;
// How long a photo that no reference names survives pruneReferences, counted from its last
// modification. A photo imported just before a save is not yet attached to any reference, and this
// keeps that save from deleting it.
constexpr auto kUnusedPhotoKept = std::chrono::hours(1);
// Refusal text for input the image reader cannot parse. It is also the prefix of the
// too-many-pixels error.
constexpr std::string_view kNotAPicture = "это не картинка PNG, JPEG, WebP или GIF";

// Time limit on the single request that checks whether a model takes photos.
constexpr auto kCheckFor = std::chrono::seconds(30);

// One path segment: everything but the unreserved characters escaped.
std::string segment(std::string_view s) {
  std::string out;
  // Bytes are read as unsigned, so UTF-8 bytes above 0x7F reach isalnum as valid values and are
  // escaped one by one. A slash is escaped too: "a/b" becomes "a%2Fb", so a model id cannot add
  // path segments to the URL.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~')
      out += static_cast<char>(ch);
    else
      out += fmt::format("%{:02X}", ch);
  }
  return out;
}

// Write callback for stb_image_write. ctx is the std::string that collects the encoded bytes, so
// the JPEG is built in memory and reaches the disk only as a whole.
void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

// Returns a copy when both sides fit in m. Otherwise the longer side becomes exactly m and the
// shorter becomes floor(short*m/long), multiplied in 64 bits so w*m cannot overflow int. Example:
// 1000×3000 with m = 1536 gives nw = 1000*1536/3000 = 512 and nh = 1536.
imaging::RGBAImage fitImage(const imaging::RGBAImage& img, int m) {
  int w = img.Width, h = img.Height;
  if (w <= m && h <= m) return img;
  int nw = m, nh = m;
  if (w < h)
    nw = static_cast<int>(static_cast<int64_t>(w) * m / h);
  else
    nh = static_cast<int>(static_cast<int64_t>(h) * m / w);
  // An extreme ratio such as 5000×2 gives nh = 2*1536/5000 = 0, which would allocate no pixels;
  // both sides are clamped to at least 1.
  nw = std::max(nw, 1);
  nh = std::max(nh, 1);
  // Four bytes per pixel, with strides w*4 in and nw*4 out. Channel 3 is named to the resizer as
  // alpha, and it uses Catmull-Rom filtering with clamped edges.
  imaging::RGBAImage out{.Width = nw, .Height = nh,
                       .Pixels = std::vector<uint8_t>(static_cast<size_t>(nw) * nh * 4)};
  // Straight alpha in and out: the scaler weights colours by alpha itself.
  stbir_resize_uint8_generic(img.Pixels.data(), w, h, w * 4, out.Pixels.data(), nw, nh, nw * 4, 4, 3, 0,
                             STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

// Samples only every fourth pixel in each direction, one in sixteen. A transparent patch that lies
// entirely between grid points is missed and the photo is stored as JPEG. Any sampled alpha below
// 255, even 0xfe, selects PNG.
bool hasAlpha(const imaging::RGBAImage& img) {
  for (int y = 0; y < img.Height; y += 4)
    for (int x = 0; x < img.Width; x += 4)
      if (img.At(x, y)[3] != 0xff) return true;
  return false;
}

// Runs: stat, read, check the header size, decode, fit, encode, then store under an unused name.
// Returns the bare file name, not the path; references keep it in Images, and referenceImages and
// pruneReferences join it with refsDir.
Result<std::string> Service::ImportReference(const std::string& path) {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Failf("{}: {}", path, ec.message());
  // The size comes from stat, so an oversized file is refused before ReadFile loads it into
  // memory.
  if (size > kMaxImportBytes) return Fail("файл больше 25 МБ");
  auto data = platform::ReadFile(path);
  if (!data) return Fail(data.error());
  // Only the header is parsed here. Decoding waits until the declared size has passed the pixel
  // limit.
  auto info = imaging::readImageInfo(*data);
  if (!info) return Fail(std::string(kNotAPicture));
  // Non-positive sides are refused as well. The product is taken in 64 bits: 30000×30000 =
  // 900,000,000, far above 40,000,000.
  if (info->Width <= 0 || info->Height <= 0 ||
      static_cast<int64_t>(info->Width) * info->Height > kMaxImportPixels)
    return Failf("{}: картинка слишком большая ({}×{}, больше 40 мегапикселей)", kNotAPicture, info->Width,
                 info->Height);
  auto img = imaging::decodeImage(*data);
  if (!img) return Fail(std::string(kNotAPicture));
  // The photo is resized before hasAlpha runs, so the transparency sample is taken on the pixels
  // that will be stored.
  imaging::RGBAImage fitted = fitImage(*img, kLargestSide);

  std::string bytes, ext;
  if (hasAlpha(fitted)) {
    auto png = imaging::encodePNG(fitted);
    if (!png) return Fail(png.error());
    bytes = std::move(*png);
    ext = "png";
  } else {
    // JPEG has no alpha: the opaque pixels as RGB.
    std::vector<uint8_t> rgb(static_cast<size_t>(fitted.Width) * fitted.Height * 3);
    // i walks four bytes per pixel and j three, copying R, G and B and dropping alpha.
    for (size_t i = 0, j = 0; i < fitted.Pixels.size(); i += 4, j += 3) {
      rgb[j] = fitted.Pixels[i];
      rgb[j + 1] = fitted.Pixels[i + 1];
      rgb[j + 2] = fitted.Pixels[i + 2];
    }
    // An encoder failure ends the import before the folder is touched, so nothing is written.
    if (!stbi_write_jpg_to_func(appendBytes, &bytes, fitted.Width, fitted.Height, 3, rgb.data(), kJPEGQuality))
      return Fail("не удалось сохранить фото в JPEG");
    ext = "jpg";
  }

  std::string dir = refsDir();
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(st.error());
  // Stamps come from now_, which tests can set, so imports are named by the service clock in Unix
  // milliseconds.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
  // Created exclusively: two imports in one millisecond never share a file.
  for (int n = 1; n < 1000; ++n) {
    std::string name = n == 1 ? fmt::format("ref-{}.{}", ms, ext) : fmt::format("ref-{}-{}.{}", ms, n, ext);
    std::string target = platform::Join(dir, name);
    auto there = platform::Exists(target);
    if (there && *there) continue;
    auto f = platform::File::CreateNew(target, 0644);
    // If another import created the file between the existence check and CreateNew, the next
    // number is tried. Any other creation failure ends the import.
    if (!f) {
      auto again = platform::Exists(target);
      if (again && *again) continue;
      return Fail(f.error());
    }
    qelm::Status st = f->Write(bytes);
    auto closed = f->Close();
    // A write error is reported ahead of a close error; the close error counts only when the write
    // succeeded.
    if (st) st = closed;
    if (!st) {
      (void)platform::Remove(target);
      return Fail(st.error());
    }
    return name;
  }
  return Fail("нет свободного имени для фото");
}

// Serialises the fields in a fixed key order: provider, model, supported, verified, message.
void to_json(ordered_json& j, const RefSupport& r) {
  j = ordered_json{{"provider", r.Provider}, {"model", r.Model}, {"supported", r.Supported},
                   {"verified", r.Verified}, {"message", r.Message}};
}

// "sd" and an empty model are answered here without the network. Other providers are asked with a
// 30 s limit. Only a successful answer is cached in refSupport_, which drawFor reads to decide
// whether to attach photos.
Result<RefSupport> Service::CheckReferences() {
  auto c = config();
  if (!c) return std::unexpected(c.error());
  RefSupport support{.Provider = c->Image.Provider, .Model = c->Image.Model};
  // Verified is true because the answer needs no check; Supported stays false.
  if (support.Provider == "sd") {
    support.Verified = true;
    support.Message = "Stable Diffusion на этом компьютере рисует только по тексту: фото не будут использованы.";
    return support;
  }
  // Answered as unsupported and unverified, and this answer is not cached.
  if (support.Model.empty()) {
    support.Message = "Модель для картинок не выбрана.";
    return support;
  }
  auto answer = checkReferences(Context().WithTimeout(kCheckFor), *c, support);
  if (!answer) return answer;
  // mu_ guards the cache because drawFor reads it from generation tasks.
  std::lock_guard lock(mu_);
  refSupport_ = *answer;
  return answer;
}

// Gemini and OpenAI are asked for the model by id. A failing HTTP call, such as one for an unknown
// model, becomes the error, and success only proves the model exists. Support is then inferred
// from the name, so Verified stays false. OpenRouter is delegated; every other provider gets the
// unsupported message.
Result<RefSupport> Service::checkReferences(const Context& ctx, const FileConfig& c, RefSupport support) {
  const std::string& provider = support.Provider;
  std::string key = c.Keys.get(provider);
  if (provider == "gemini" || provider == "openai") {
    if (auto st = needKey(provider, c); !st) return std::unexpected(st.error());
    bool gemini = provider == "gemini";
    std::string id = support.Model;
    // Strips the "models/" prefix: "models/gemini-x" becomes "gemini-x". Otherwise segment would
    // escape the slash into the id.
    if (gemini && id.starts_with("models/")) id = id.substr(7);
    std::string base = gemini ? endpoints_.Gemini : endpoints_.OpenAI;
    while (base.ends_with("/")) base.pop_back();
    HeaderMap headers = gemini ? HeaderMap{{"x-goog-api-key", key}} : bearerHeader(key);
    // The body is ignored; only the success of the call matters.
    Decoder ignore = [](const json&) { return qelm::Status{}; };
    if (auto st = http(provider).Do(ctx, "GET", base + "/models/" + segment(id), &headers, nullptr, &ignore); !st)
      return std::unexpected(st.error());
    if (gemini) {
      // Decided by the name alone: "gemini-2.5-flash-image" is supported, "gemini-2.5-flash" is
      // not.
      support.Supported = id.find("image") != std::string::npos;
      support.Message = support.Supported
                            ? "Модель есть в Gemini API. Gemini не сообщает через API, какие данные модель "
                              "принимает; картинковые модели Gemini рисуют по приложенным фото."
                            : "Эта модель Gemini не рисует. Выберите модель с «image» в названии.";
    } else {
      // Tested on the unstripped model name; only the gpt-image and chatgpt-image prefixes count
      // as supported.
      support.Supported = support.Model.starts_with("gpt-image") || support.Model.starts_with("chatgpt-image");
      support.Message = support.Supported
                            ? "Модель есть в вашем аккаунте OpenAI. OpenAI не сообщает через API, что модель "
                              "принимает фото; по документации gpt-image-модели рисуют по фото через /images/edits."
                            : "Модель есть в аккаунте OpenAI, но по документации фото принимают только "
                              "gpt-image-модели. Выберите gpt-image-…";
    }
    return support;
  }
  if (provider == "openrouter") {
    auto [answer, st] = openRouterRefSupport(ctx, client_, provider, endpoints_.OpenRouter, key, support);
    if (!st) return std::unexpected(st.error());
    return answer;
  }
  support.Message = "Эта нейросеть не рисует по фото.";
  return support;
}

// Loads every photo of every reference in order. ".png" files are labelled image/png and any other
// name image/jpeg. The first missing file fails the whole call with the photo and reference names,
// so a drawing never goes ahead with only part of its photos.
Result<std::vector<RefImage>> Service::referenceImages(const std::vector<Reference>& refs) {
  std::vector<RefImage> out;
  for (const auto& r : refs) {
    for (const auto& name : r.Images) {
      auto bytes = platform::ReadFile(platform::Join(refsDir(), name));
      if (!bytes) return Failf("фото «{}» для референса «{}» не найдено", name, r.Name);
      out.push_back({.Data = std::move(*bytes), .MIME = name.ends_with(".png") ? "image/png" : "image/jpeg"});
    }
  }
  return out;
}

// Deletes files in refsDir that pass validPhotoName, are named by no reference in refs, are
// regular files, and were last modified before now_ minus one hour. Every failure is skipped
// silently.
void Service::pruneReferences(const std::vector<Reference>& refs) {
  std::set<std::string> used;
  for (const auto& r : refs) used.insert(r.Images.begin(), r.Images.end());
  std::error_code ec;
  std::filesystem::directory_iterator it(refsDir(), ec);
  // A missing or unreadable folder leaves nothing to prune.
  if (ec) return;
  Time cutoff = now_() - kUnusedPhotoKept;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    // Only the import's own files: anything else in the folder stays.
    if (!validPhotoName(name) || used.contains(name)) continue;
    struct stat st {};
    // lstat does not follow symlinks, so a link is not a regular file here and is left alone.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Real file times are compared with now_(), so a test that sets the clock must start it near
    // real time.
    Time modified = Clock::from_time_t(st.st_mtim.tv_sec) +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (modified < cutoff) (void)platform::Remove(e.path().string());
  }
}

}  // namespace qelm::dade
