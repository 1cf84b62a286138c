/*
 * Imports an alert picture or sound. It checks the kind and the extension, then the size, then
 * reads the file in one pass while hashing it with SHA-256. The stored name is built from the
 * kind, the first 8 digest bytes as 16 hex digits and the extension, and
 * mediacheck::WithOriginalName adds the source's base name. The copy is written atomically under
 * "<mediaDir>/donate" and its "/media/donate/" address is returned. MediaPatterns draws on the
 * same extension tables for the file dialog.
 */
#include "services/donate/media.h"

#include "services/donate/service.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "core/json.h"
#include "mediacheck/mediacheck.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace qelm::donate {
namespace {

constexpr std::array<std::string_view, 5> kImageExts = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
constexpr std::array<std::string_view, 3> kSoundExts = {".mp3", ".wav", ".ogg"};
constexpr std::string_view kTooBig = "файл больше 20 МБ";

// An unknown kind gives an empty list: ImportMediaFile then refuses the kind, and MediaPatterns
// gives "".
std::vector<std::string_view> extensionsOf(std::string_view kind) {
  if (kind == "image") return {kImageExts.begin(), kImageExts.end()};
  if (kind == "sound") return {kSoundExts.begin(), kSoundExts.end()};
  return {};
}

// before goes ahead of every part and sep goes between parts, so ({".png", ".jpg"}, ";", "*")
// gives "*.png;*.jpg".
std::string join(const std::vector<std::string_view>& parts, std::string_view sep, std::string_view before = "") {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += before;
    out += parts[i];
  }
  return out;
}

// The last element of a path, split at "/" or "\".
std::string_view baseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Only the base name is searched, so a dot in a folder name does not count. The result keeps the
// dot and is lowercased, so "Photo.PNG" gives ".png". A name with no dot gives "", which matches
// no table entry.
std::string extensionOf(std::string_view path) {
  std::string_view base = baseName(path);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::string MediaPatterns(std::string_view kind) { return join(extensionsOf(kind), ";", "*"); }

Result<std::string> ImportMediaFile(const std::string& mediaDir, std::string_view kind, const std::string& path,
                                    const SaveFault& fault) {
  auto exts = extensionsOf(kind);
  // The kind is quoted through JSON, so "video" appears as "\"video\"" in the message.
  if (exts.empty()) return Fail("неизвестный тип файла " + json(std::string(kind)).dump());
  std::string ext = extensionOf(path);
  if (std::find(exts.begin(), exts.end(), ext) == exts.end()) return Fail("поддерживаются файлы " + join(exts, ", "));

  struct stat st{};
  // stat comes before the file is opened, so a file that is too large is refused without reading
  // any of it.
  if (::stat(path.c_str(), &st) != 0) return Fail("stat " + path + ": " + std::strerror(errno));
  // The test is strictly greater than, so a file of exactly kMaxMediaBytes passes.
  if (st.st_size > kMaxMediaBytes) return Fail(std::string(kTooBig));

  // One pass reads the bytes and their digest; a file that grew since the
  // size check is refused once it passes the limit.
  auto in = platform::File::OpenRead(path);
  if (!in) return Fail(in.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string data;
  // The reserve uses the size from stat, but the loop still enforces the limit on the bytes it
  // actually reads.
  data.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // The check runs before the append, so data never holds more than kMaxMediaBytes.
    if (data.size() + *n > static_cast<size_t>(kMaxMediaBytes)) return Fail(std::string(kTooBig));
    data.append(buf.data(), *n);
    EVP_DigestUpdate(md.get(), buf.data(), *n);
  }
  (void)in->Close();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Only the first 8 digest bytes are used, each written high nibble first, which gives 16 hex
  // digits.
  for (unsigned i = 0; i < 8 && i < len; ++i) {
    hex += kHex[sum[i] >> 4];
    hex += kHex[sum[i] & 15];
  }

  // The same content under the same source name always gives the same name, so a re-import stores
  // one file. The same content under another source name gives a second file.
  std::string name = mediacheck::WithOriginalName(std::string(kind) + "-" + hex + ext, baseName(path));
  std::string dir = mediaDir + "/donate";
  // The folder is created only after every check and the full read, so a refused import creates
  // nothing.
  if (auto made = platform::MkdirAll(dir, 0755); !made) return Fail(made.error());

  // Written beside the stored name and renamed over it: a failure on the
  // way leaves an earlier file of that name whole and no partial one.
  if (auto w = platform::WriteFileAtomic(dir + "/" + name, data, 0644, fault); !w) return Fail(w.error());
  // The address prefix does not depend on mediaDir.
  return "/media/donate/" + name;
}

Result<std::string> Service::ImportMedia(std::string_view kind, const std::string& path) {
  // Passes no fault, so every step runs for real.
  return ImportMediaFile(mediaDir_, kind, path);
}

}  // namespace qelm::donate
