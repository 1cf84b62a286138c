/*
 * Fetches one file over HTTP into a temporary folder and unpacks it, then swaps the result into
 * place. Get streams the body through a sink that enforces the byte cap, writes the file and feeds
 * the SHA-256 in the same pass. Into chains a fresh temporary folder inside parent, then Get, then
 * the given Extractor into tmp/out, and finally ReplaceFolder. WalkArchive uses libarchive and
 * cleans each entry name with CleanEntryName; it hands regular files and plain-name tar links to a
 * Visitor, together with a Reader over the current entry. ExtractAll turns each visit into
 * WriteFile or symlink, and StripTop wraps any extractor to lift a lone top folder.
 */
#include "speechrt/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"
#include "platform/tempdir.h"

namespace qelm::speechrt {

namespace {

// Formats as "op path: reason", for example "open /x/f: No such file or directory".
Error SysErr(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Writes two lower-case digits per byte, high nibble first, so 0xA5 becomes "a5". Get compares
// against the pin exactly, so an upper-case pin never matches.
std::string Hex(const unsigned char* d, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[d[i] >> 4]);
    s.push_back(kDigits[d[i] & 15]);
  }
  return s;
}

// Owns an EVP context that the unique_ptr deleter frees. HexDigest finalises the digest, so call
// it once, after the last Update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return Hex(md, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// "a/b/c" gives "a/b", "/x" gives "/" and "x" gives ".".
std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Go's lexical clean: repeated "/" collapsed, "." dropped, "x/.." dropped.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Runs with i up to size so the element after the last slash is seen too; setting i to j + 1
  // past the end stops the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes only a real name. For an unrooted path, leading ".." are kept ("../evil"
      // stays as is) so CleanEntryName can reject them; at a rooted top they vanish.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Everything cancelled, as in "a/..", gives ".".
  if (out.empty()) return ".";
  return out;
}

enum class Format { kZip, kTarGz, kTarBz2 };

// Only the exact suffix counts: "model.tar.xz" or "x.tgz" gives nullopt and WalkArchive refuses
// it.
std::optional<Format> FormatOf(std::string_view name) {
  if (name.ends_with(".zip") || name.ends_with(".whl")) return Format::kZip;
  if (name.ends_with(".tar.gz")) return Format::kTarGz;
  if (name.ends_with(".tar.bz2")) return Format::kTarBz2;
  return std::nullopt;
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

Error ArchiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return Error(fmt::format("{}: {}", what, msg != nullptr ? msg : "damaged archive"));
}

// The data and the position live in shared_ptrs, so every copy of the Reader shares one cursor.
// Each call copies min(n, remaining) bytes and returns 0 once the text is used up.
Reader StringReader(std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data->size() - *pos);
    std::memcpy(buf, data->data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Reads the whole (small) content of a link entry.
Result<std::string> ReadAllSmall(const Reader& r, size_t max) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    // The check runs after appending, so with max 4096 a 4096-byte target passes and 4097 bytes
    // fail.
    if (out.size() > max) return Fail("link target too long");
  }
}

}  // namespace

// Integer division of the byte cap by one MiB: 1048576 gives "1", the 200 MiB default gives "200",
// and 1.5 MiB truncates to "1".
std::string TooLargeText(int64_t cap) { return fmt::format("файл больше {} МБ", cap / (1024 * 1024)); }

// Backslashes become slashes before cleaning, so "a\..\b" is cleaned as "a/../b" into "b", and
// "\\server\x" becomes rooted "//server/x" and is refused.
std::optional<std::string> CleanEntryName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string clean = CleanPath(s);
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/")) return std::nullopt;
  return clean;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  // stat follows links, so a link to a file counts and a link to a folder does not.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Status Fetcher::Get(const Context& ctx, const Download& d, const std::string& path) const {
  const net::HTTPClient& client = Client ? *Client : net::HTTPClient::Default();
  const int64_t cap = Cap();
  // The file is opened before the request, and an existing one is truncated, so a failed download
  // leaves a partial or empty file at path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SysErr("open", path, errno));

  Sha256 digest;
  int64_t copied = 0;
  bool over = false;
  net::HTTPRequest req{.url = d.URL};
  req.timeout = Timeout;
  // The sink below refuses the first chunk that would pass the cap; either refusal, the sink's or
  // the client's too-large error, is reported with the same text.
  req.maxBody = static_cast<size_t>(cap) + 1;
  req.followRedirects = true;
  req.bodySink = [&](std::string_view chunk) -> Status {
    // The sum is checked before writing: a body of exactly cap bytes passes (copied plus the chunk
    // equals cap), and one byte more is refused without being written.
    if (copied + static_cast<int64_t>(chunk.size()) > cap) {
      over = true;
      return Fail(TooLargeText(cap));
    }
    std::string_view rest = chunk;
    // Loops over short writes and retries on EINTR until the whole chunk is on disk.
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysErr("write", path, errno));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Hashing, counting and Progress happen only after the chunk is fully written, so the digest
    // and the count cover exactly the bytes in the file.
    digest.Update(chunk);
    copied += static_cast<int64_t>(chunk.size());
    if (Progress) Progress(static_cast<int64_t>(chunk.size()));
    return {};
  };
  auto resp = client.Do(ctx, req);
  // Closes on every path before any result is judged, and keeps the close error for after the
  // status check.
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (!resp) {
    // The over flag catches a sink refusal that the client reports as an error of some other kind,
    // so the cap text still comes out.
    if (over || resp.error().Is(net::kind::kTooLarge)) return Fail(TooLargeText(cap));
    return Fail(resp.error());
  }
  if (resp->statusCode != 200) return Failf("ответ {}", resp->statusCode);
  if (closeErr != 0) return Fail(SysErr("close", path, closeErr));
  // Only a pinned download is hashed and compared; an empty pin accepts any content.
  if (!d.SHA256.empty() && digest.HexDigest() != d.SHA256) return Fail(std::string(kChecksumMismatch));
  return {};
}

Status Fetcher::Into(const Context& ctx, const Download& d, const std::string& parent, const std::string& target,
                     const Extractor& extract) const {
  if (auto st = platform::MkdirAll(parent, 0755); !st) return st;
  // The working folder sits inside parent, so it is the final rename into target that must stay on
  // one file system.
  auto work = platform::TempDir::Make(".download-", parent);
  if (!work) return Fail(work.error());
  const std::string& tmp = work->Path();

  auto slash = d.URL.find_last_of('/');
  // The last URL segment names the archive file, and WalkArchive picks the format from it:
  // ".../good.tar.bz2" gives "good.tar.bz2".
  std::string name = slash == std::string::npos ? d.URL : d.URL.substr(slash + 1);
  std::string archivePath = platform::Join(tmp, name);
  if (auto st = Get(ctx, d, archivePath); !st) return st;
  std::string out = platform::Join(tmp, "out");
  // out does not exist yet, as the Extractor requires, and the download cap doubles as the
  // per-file limit.
  if (auto st = extract(archivePath, name, out, Cap()); !st) return st;

  return ReplaceFolder(out, target);
}

Status ReplaceFolder(const std::string& from, const std::string& target) {
  if (auto st = platform::MkdirAll(DirName(target), 0755); !st) return st;
  std::string aside;
  struct stat st{};
  // lstat sees a link at target itself, so the link is moved aside rather than whatever it points
  // to.
  if (::lstat(target.c_str(), &st) == 0) {
    // The old target becomes target + ".old-" plus 8 random characters, next to it.
    aside = target + ".old-" + platform::RandomSuffix(8);
    if (::rename(target.c_str(), aside.c_str()) != 0) return Fail(SysErr("rename", target, errno));
  }
  if (::rename(from.c_str(), target.c_str()) != 0) {
    int err = errno;
    // Putting the old target back is best effort, and the error of the failed move is the one
    // reported.
    if (!aside.empty()) ::rename(aside.c_str(), target.c_str());
    return Fail(SysErr("rename", from, err));
  }
  // The old copy is removed only once the new one is in place; a failed removal does not fail the
  // install.
  if (!aside.empty()) (void)platform::RemoveAll(aside);
  return {};
}

Status WalkArchive(const std::string& path, const std::string& name, const Visitor& visit) {
  auto format = FormatOf(name);
  if (!format) return Failf("неизвестный архив {}", name);
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return Fail("archive: out of memory");
  if (*format == Format::kZip) {
    // The seekable reader follows the central directory, as zip readers must.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    if (*format == Format::kTarGz) archive_read_support_filter_gzip(a.get());
    else archive_read_support_filter_bzip2(a.get());
  }
  // Opens with 64 KiB read blocks; a bad or unreadable file fails here with libarchive's message.
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return Fail(ArchiveError(a.get(), fmt::format("open {}", name)));

  // Captures the archive by reference, so it is valid only during this walk, and reads the data of
  // whichever entry was last reached. A warning ends the content as if at its end.
  Reader data = [&a, &name](char* buf, size_t n) -> Result<size_t> {
    la_ssize_t got = archive_read_data(a.get(), buf, n);
    if (got == ARCHIVE_WARN) return size_t{0};
    if (got < 0) return Fail(ArchiveError(a.get(), fmt::format("read {}", name)));
    return static_cast<size_t>(got);
  };
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {};
    // A header that came with only a warning is still used; failed and fatal results stop the
    // walk.
    if (r < ARCHIVE_WARN) return Fail(ArchiveError(a.get(), fmt::format("read {}", name)));
    // The UTF-8 name is preferred, with the raw name as the fallback, then an empty name that
    // CleanEntryName refuses.
    const char* raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) raw = archive_entry_pathname(e);
    auto clean = CleanEntryName(raw != nullptr ? raw : "");
    // A refused name skips only that entry; the walk goes on.
    if (!clean) continue;
    unsigned mode = static_cast<unsigned>(archive_entry_mode(e));
    auto type = archive_entry_filetype(e);
    bool hardlink = archive_entry_hardlink(e) != nullptr;
    // Folders produce no visit; WriteFile creates the folders a file needs. Hard links are skipped
    // as well.
    if (type == AE_IFREG && !hardlink) {
      if (auto st = visit(*clean, mode, data); !st) return st;
      continue;
    }
    // Links are taken only from tar archives; zip link entries produce nothing.
    if (*format != Format::kZip && type == AE_IFLNK && !hardlink) {
      const char* t = archive_entry_symlink(e);
      std::string target = t != nullptr ? t : "";
      // Only links to a neighbour by its plain name: nothing can point out.
      if (target.empty() || target == ".." || target.find_first_of("/\\") != std::string::npos) continue;
      // The visitor gets a mode with the link type plus the permission bits, and a content that is
      // the target text.
      if (auto st = visit(*clean, AE_IFLNK | (mode & 07777), StringReader(target)); !st) return st;
    }
  }
}

Status WriteFile(const std::string& path, unsigned mode, const Reader& content, int64_t limit) {
  if (auto st = platform::MkdirAll(DirName(path), 0755); !st) return st;
  // Any execute bit gives 0755: 0700 becomes 0755 and 0600 becomes 0644.
  unsigned perm = (mode & 0111) != 0 ? 0755 : 0644;
  // Never write through a link an earlier entry left at this name.
  struct stat st{};
  // An earlier link at this name is unlinked, and O_NOFOLLOW then fails the open if a link still
  // stands there.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  ::fchmod(fd, perm);
  Status result;
  int64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = content(buf.data(), buf.size());
    if (!n) {
      result = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    // Counted before writing, so exactly limit bytes pass and the chunk that crosses the limit is
    // never written.
    if (total > limit) {
      // A cut file would count as installed: fail instead.
      result = Fail(TooLargeText(limit));
      break;
    }
    std::string_view rest(buf.data(), *n);
    while (!rest.empty()) {
      ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        result = Fail(SysErr("write", path, errno));
        break;
      }
      rest.remove_prefix(static_cast<size_t>(w));
    }
    // The break inside the write loop leaves only that loop; this one carries the failure out.
    if (!result) break;
  }
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (!result) return result;
  if (closeErr != 0) return Fail(SysErr("close", path, closeErr));
  return {};
}

Status ExtractAll(const std::string& archive, const std::string& name, const std::string& dest, int64_t limit) {
  return WalkArchive(archive, name, [&](const std::string& entry, unsigned mode, const Reader& r) -> Status {
    std::string target = platform::Join(dest, entry);
    if ((mode & AE_IFMT) == AE_IFLNK) {
      // A link target longer than 4096 bytes fails the extraction.
      auto text = ReadAllSmall(r, 4096);
      if (!text) return Fail(text.error());
      if (auto st = platform::MkdirAll(DirName(target), 0755); !st) return st;
      ::unlink(target.c_str());
      if (::symlink(text->c_str(), target.c_str()) != 0) return Fail(SysErr("symlink", target, errno));
      return {};
    }
    return WriteFile(target, mode, r, limit);
  });
}

Extractor StripTop(Extractor inner) {
  return [inner = std::move(inner)](const std::string& archive, const std::string& name, const std::string& dest,
                                    int64_t limit) -> Status {
    // The inner extractor unpacks into the sibling dest + ".raw", which must not exist yet, and
    // that sibling is then renamed into dest.
    std::string raw = dest + ".raw";
    if (auto st = inner(archive, name, raw, limit); !st) return st;
    std::vector<std::string> entries;
    bool onlyDir = false;
    if (DIR* dir = ::opendir(raw.c_str())) {
      while (dirent* de = ::readdir(dir)) {
        std::string_view n = de->d_name;
        if (n == "." || n == "..") continue;
        entries.emplace_back(n);
      }
      ::closedir(dir);
    } else {
      return Fail(SysErr("open", raw, errno));
    }
    if (entries.size() == 1) {
      struct stat st{};
      // Only a lone entry that is itself a folder is lifted; lstat means a lone link to a folder
      // is kept as it is.
      onlyDir = ::lstat(platform::Join(raw, entries[0]).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (onlyDir) {
      std::string top = platform::Join(raw, entries[0]);
      if (::rename(top.c_str(), dest.c_str()) != 0) return Fail(SysErr("rename", top, errno));
      // After its only child moved out, the ".raw" folder is empty and is removed.
      return platform::RemoveAll(raw);
    }
    // Several entries, or a lone file, are kept unchanged: "one/" and "two" both stay under dest.
    if (::rename(raw.c_str(), dest.c_str()) != 0) return Fail(SysErr("rename", raw, errno));
    return {};
  };
}

}  // namespace qelm::speechrt
