// Importing the streamer's media files: checked by extension and content,
// stored once under the SHA-256 of their bytes in the media folder's
// "zareriva" folder, and listed per channel as "asset" records.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "platform/file.h"
#include "platform/platform.h"
#include "imaging/image.h"
#include "services/zareriva/service.h"

namespace qelm::zareriva {

namespace {

// A file of exactly this many bytes passes both the stat check and the copy loop; one byte more is
// refused.
constexpr uint64_t kMaxMedia = 268'435'456;  // 256 MiB
// A picture's header may sit behind metadata; this much is read to check it.
constexpr size_t kImageProbe = 1 << 20;

// at() is true only when head is long enough to hold magic at off, so a file shorter than the
// signature fails instead of being read past its end.
bool contentFits(const std::string& ext, std::string_view head) {
  auto at = [&](size_t off, std::string_view magic) { return head.size() >= off + magic.size() && head.substr(off, magic.size()) == magic; };
  if (ext == ".webm") return at(0, "\x1A\x45\xDF\xA3");
  if (ext == ".ogg") return at(0, "OggS");
  // Needs 12 bytes, so a file holding only "RIFF" is refused.
  if (ext == ".wav") return head.size() >= 12 && at(0, "RIFF") && at(8, "WAVE");
  if (ext == ".mp3")
    return at(0, "ID3") ||
           (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) >= 0xE0);
  // Only "ftyp" at offset 4 counts; bytes 0 to 3 are not checked.
  if (ext == ".mp4") return head.size() >= 12 && at(4, "ftyp");
  return false;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Refuses by slot and extension, then by size, then by content, all before anything is written. It
// then copies into a temporary file while hashing and renames that file to the digest plus the
// lower-cased extension, so "cat.PNG" ends as 64 hex digits and ".png".
Result<std::string> Service::ImportMedia(const std::string& path, const std::string& slot) {
  if (slot != "visual" && slot != "audio") return Fail("неизвестный тип медиа");
  std::string ext = mediaExt(path);
  std::string kind = mediaKind(ext);
  // An unknown extension gives an empty kind, so "a.txt" is refused here, as is "a.mp3" for
  // "visual".
  if (kind.empty() || (slot == "visual" && kind == "audio") || (slot == "audio" && kind != "audio"))
    return Fail("неподдерживаемый тип файла");

  auto in = platform::File::OpenRead(path);
  if (!in) return Fail(in.error());
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail("stat " + path + ": " + std::strerror(errno));
  // S_ISREG refuses directories; a zero-byte file fails here, before any content check.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxMedia)
    return Fail("выберите непустой медиафайл до 256 МБ");

  // The content check reads the file's start through a second handle, so
  // the copy below begins at byte 0.
  {
    auto probe = platform::File::OpenRead(path);
    if (!probe) return Fail(probe.error());
    std::string head(kind == "image" ? kImageProbe : 512, '\0');
    size_t got = 0;
    // Read may return fewer bytes than asked, so it repeats until the buffer is full or the file
    // ends; head is then cut to what was read.
    while (got < head.size()) {
      auto n = probe->Read(head.data() + got, head.size() - got);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
    head.resize(got);
    if (kind == "image") {
      if (auto info = imaging::readImageInfo(head); !info)
        return FailWrap("не удалось прочитать изображение", info.error());
    } else if (!contentFits(ext, std::string_view(head).substr(0, 512))) {
      return Fail("содержимое файла не соответствует выбранному формату");
    }
  }

  std::string dir = (std::filesystem::path(mediaDir_) / "zareriva").string();
  if (auto mk = platform::MkdirAll(dir, 0755); !mk) return Fail(mk.error());
  auto tmp = platform::File::CreateTemp(dir, "import-", 0644);
  if (!tmp) return Fail(tmp.error());
  std::string tmpPath = tmp->Path();
  // Whatever happens below, the temporary file does not outlive the import
  // unless it became the stored file.
  bool kept = false;
  // A shared_ptr built from a null pointer still calls its deleter, so every early return removes
  // the temporary file.
  std::shared_ptr<void> cleanup(nullptr, [&](void*) {
    if (!kept) std::filesystem::remove(tmpPath);
  });

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256 unavailable");
  uint64_t copied = 0;
  std::string buf(1 << 16, '\0');
  // The size is counted again because the file may have changed since stat; once past kMaxMedia
  // the loop stops before hashing or writing that chunk.
  while (copied <= kMaxMedia) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    copied += *n;
    if (copied > kMaxMedia) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    if (auto w = tmp->Write(std::string_view(buf.data(), *n)); !w) return Fail(w.error());
  }
  if (auto c = tmp->Close(); !c) return Fail(c.error());
  if (copied > kMaxMedia) return Fail("файл превышает 256 МБ");

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string name;
  for (unsigned i = 0; i < len; ++i) {
    name.push_back(hex[digest[i] >> 4]);
    name.push_back(hex[digest[i] & 15]);
  }
  name += ext;
  std::string stored = (std::filesystem::path(dir) / name).string();
  std::error_code ec;
  // Equal bytes give an equal name, so an existing file is kept and the fresh copy is left to
  // cleanup.
  bool exists = std::filesystem::exists(stored, ec);
  if (ec) return Fail("stat " + stored + ": " + ec.message());
  if (!exists) {
    std::filesystem::rename(tmpPath, stored, ec);
    if (ec) return Fail("rename " + tmpPath + ": " + ec.message());
    kept = true;
  }

  std::string address = std::string(kMediaPrefix) + name;
  MediaAsset asset{.URL = address, .Name = std::filesystem::path(path).filename().string(), .Kind = kind};
  std::lock_guard lock(mu_);
  // The record id is the stored name, so the same bytes imported under another file name leave one
  // record carrying the later name.
  auto w = db_->ZarerivaWrite(channelName(), "", {record(kAsset, name, asset)});
  if (!w) return Fail(w.error());
  return address;
}

Result<std::vector<MediaAsset>> Service::Media() {
  std::lock_guard lock(mu_);
  return records<MediaAsset>(channelName(), kAsset);
}

}  // namespace qelm::zareriva
