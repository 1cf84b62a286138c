// Imported fonts, pictures and sounds of the counters' pages.
#include "services/counter/assets.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/text.h"
#include "mediacheck/mediacheck.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace qelm::counter {

namespace fs = std::filesystem;

namespace {

// A JPEG may carry its metadata before the frame header.
constexpr size_t kHeadBytes = 512 * 1024;
// How far the time part of a name moves on before an import gives up.
constexpr int kNameTries = 1000;

// The bytes go through unsigned char so that bytes of 0x80 and up do not sign-extend. Callers must
// make sure that at + 1 is inside s. Example: 0x01 0x2C gives 300.
uint32_t be16(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 8 | static_cast<unsigned char>(s[at + 1]);
}
// Two big-endian halves, the first shifted 16 bits up.
uint32_t be32(std::string_view s, size_t at) { return be16(s, at) << 16 | be16(s, at + 2); }
// Example: 0x2C 0x01 gives 300, the low byte coming first.
uint32_t le16(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 | static_cast<unsigned char>(s[at]);
}
// The third byte is the highest.
uint32_t le24(std::string_view s, size_t at) {
  return le16(s, at) | static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16;
}

// A header that claims a zero or negative side gives no size at all, not a 0 in one field.
std::optional<PictureSize> sized(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  return PictureSize{w, h};
}

// The walk starts past the two start bytes that pictureSize has matched. Each segment is 0xFF, a
// marker and a big-endian length that counts its own two bytes but not the marker. The loop needs
// four bytes to read a marker and its length.
std::optional<PictureSize> jpegSize(std::string_view s) {
  size_t at = 2;
  while (at + 4 <= s.size()) {
    // Anything but 0xFF where a marker belongs ends the walk without a size.
    if (static_cast<unsigned char>(s[at]) != 0xFF) return std::nullopt;
    unsigned char marker = static_cast<unsigned char>(s[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before any frame header
    uint32_t len = be16(s, at + 2);
    // A length under 2 cannot even cover its own bytes.
    if (len < 2) return std::nullopt;
    // Markers C0 to CF count as frame headers, except the three listed.
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // In a frame header, the height is at +5 and the width at +7, after the length and one byte.
      // Both must lie within the bytes read.
      if (at + 9 > s.size()) return std::nullopt;
      return sized(be16(s, at + 7), be16(s, at + 5));
    }
    // Example from the tests: a segment at 2 with length 16 moves the walk to 20.
    at += 2 + len;
  }
  return std::nullopt;
}

// pictureSize has checked "RIFF", "WEBP" and at least 16 bytes, so the four-letter chunk name at
// 12 is there.
std::optional<PictureSize> webpSize(std::string_view s) {
  std::string_view chunk = s.substr(12, 4);
  // The lossy chunk needs three fixed bytes at 23, then width and height in the low 14 bits of the
  // 16-bit fields at 26 and 28.
  if (chunk == "VP8 " && s.size() >= 30) {
    if (s.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
    return sized(le16(s, 26) & 0x3FFF, le16(s, 28) & 0x3FFF);
  }
  if (chunk == "VP8L" && s.size() >= 25) {
    if (static_cast<unsigned char>(s[20]) != 0x2F) return std::nullopt;
    // The lossless chunk packs width − 1 into bits 0–13 and height − 1 into bits 14–27 of a
    // little-endian 32-bit field at 21. Example: 299 | 199 << 14 gives 300×200.
    uint32_t bits = le16(s, 21) | le16(s, 23) << 16;
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  // The extended chunk keeps 24-bit width − 1 at 24 and height − 1 at 27. They are widened before
  // the + 1, so 1023 and 511 give 1024×512.
  if (chunk == "VP8X" && s.size() >= 30) return sized(int64_t(le24(s, 24)) + 1, int64_t(le24(s, 27)) + 1);
  return std::nullopt;
}

// This is an exact match, so ext must be in the same form as the set's entries.
bool hasExtension(const std::vector<std::string_view>& set, std::string_view ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

// The text from the last "." of the file's name, lower case; "" when none.
std::string extensionOf(std::string_view path) {
  size_t dot = path.rfind('.');
  // A dot followed later by "/" or "\" belongs to a folder. For example, "pics.png/plain" gives
  // "", while "Sunset.JPEG" gives ".jpeg".
  if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return AsciiLower(path.substr(dot));
}

// Gives "<op> <path>: <system message>", so the message names the file.
Error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return Error(std::string(op) + " " + path + ": " + ec.message());
}

// Copies at most the limit and one byte more, so a source that grows
// while it is read, or never ends, is still refused.
Status copyBounded(platform::File& from, platform::File& to) {
  std::string buf(64 * 1024, '\0');
  int64_t total = 0;
  for (;;) {
    // Each read asks for no more than one byte past the limit. Example: at total ==
    // kMaxAssetBytes, want is 1. A further byte fails the copy, while end of file there succeeds,
    // so a file of exactly the limit is accepted.
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), kMaxAssetBytes + 1 - total));
    auto n = from.Read(buf.data(), want);
    if (!n) return Fail(n.error());
    // A zero-byte read is the end of the source, and everything read has been written by then.
    if (*n == 0) return {};
    total += static_cast<int64_t>(*n);
    // The chunk that crosses the limit is refused before any of it is written.
    if (total > kMaxAssetBytes) return Failf("файл больше {} МБ", kMaxAssetMiB);
    if (auto st = to.Write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

}  // namespace

// Both JSON types get the same three keys in the same order.
void to_json(ordered_json& j, const Asset& a) {
  j = ordered_json{{"file", a.File}, {"width", a.Width}, {"height", a.Height}};
}
void to_json(json& j, const Asset& a) { j = json{{"file", a.File}, {"width", a.Width}, {"height", a.Height}}; }

AssetFilter AssetFilters(std::string_view kind) {
  if (kind == "font") return {"Шрифт (ttf, otf, woff, woff2)", "*.ttf;*.otf;*.woff;*.woff2"};
  if (kind == "sound") return {"Звук (mp3, wav, ogg)", "*.mp3;*.wav;*.ogg"};
  return {"Картинка (png, jpg, gif, webp)", "*.png;*.jpg;*.jpeg;*.gif;*.webp"};
}

// Each format is told apart by its first bytes. Each branch checks the fixed length it reads
// before reading. PNG gives a big-endian 32-bit width and height at 16 and 20 after "IHDR"; GIF
// gives little-endian 16-bit ones at 6 and 8.
std::optional<PictureSize> pictureSize(std::string_view s) {
  if (s.size() >= 24 && s.starts_with("\x89PNG\r\n\x1a\n") && s.substr(12, 4) == "IHDR")
    return sized(be32(s, 16), be32(s, 20));
  if (s.size() >= 10 && (s.starts_with("GIF87a") || s.starts_with("GIF89a"))) return sized(le16(s, 6), le16(s, 8));
  // Only the start is checked here, because jpegSize bounds each of its own reads.
  if (s.size() >= 4 && s.starts_with("\xFF\xD8\xFF")) return jpegSize(s);
  if (s.size() >= 16 && s.starts_with("RIFF") && s.substr(8, 4) == "WEBP") return webpSize(s);
  return std::nullopt;
}

// An unknown kind has no field and gives "".
std::string currentAsset(const Counter& c, std::string_view kind) {
  if (kind == "font") return c.Look.FontFile;
  if (kind == "background") return c.Look.Background;
  if (kind == "sound") return c.Timer.OnZero.SoundFile;
  return "";
}

Result<Asset> importAssetFile(const std::string& assetsDir, std::string_view counterID, std::string_view kind,
                              const std::string& source, const std::function<int64_t()>& nowMs,
                              const ImportHook& hook) {
  // The id is checked before it is joined into a path, so an id like "../x" is refused with
  // nothing created.
  if (!validID(counterID)) return Failf("неверный id счётчика {}", Quote(counterID));
  std::string ext = extensionOf(source);
  if (kind == "font") {
    if (!hasExtension(FontExtensions(), ext)) return Fail("шрифт должен быть ttf, otf, woff или woff2");
  } else if (kind == "sound") {
    if (!hasExtension(SoundExtensions(), ext)) return Fail("звук должен быть mp3, wav или ogg");
  } else if (kind == "background") {
    if (!hasExtension(PictureExtensions(), ext)) return Fail("картинка должна быть png, jpg, gif или webp");
  } else {
    return Failf("неизвестный тип файла {}", Quote(kind));
  }
  // Both JPEG extensions are stored as ".jpg".
  if (ext == ".jpeg") ext = ".jpg";

  // The size comes from the path before the file is opened: a pipe or a
  // device has none and is refused here instead of blocking the open.
  std::error_code ec;
  uintmax_t size = fs::file_size(source, ec);
  if (ec) return Fail(fsError("stat", source, ec));
  // Only a size strictly over the limit fails. copyBounded still guards a file that grows after
  // this check.
  if (size > static_cast<uintmax_t>(kMaxAssetBytes)) return Failf("файл больше {} МБ", kMaxAssetMiB);
  auto in = platform::File::OpenRead(source);
  if (!in) return Fail(in.error());
  // The hook runs after the size check and the open, but before any folder or file is made.
  if (hook) hook("sized", source);

  std::string dir = platform::Join(assetsDir, counterID);
  // The folder is made even for a counter that is not in the settings yet.
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(st.error());

  // Created exclusively: a name taken by an import in the same
  // millisecond moves the time part on instead of truncating that file.
  int64_t ms = nowMs();
  std::string name, path;
  // This failed value gives out something to hold before the first try.
  Result<platform::File> out = Fail("no name");
  for (int i = 0; i < kNameTries; ++i, ++ms) {
    // The tests show the source's name added as a lower-case slug. For example, "Sunset.JPEG" at
    // time T gives "background-T--sunset.jpg".
    name = mediacheck::WithOriginalName(std::string(kind) + "-" + std::to_string(ms) + ext, source);
    path = platform::Join(dir, name);
    out = platform::File::CreateNew(path, 0644);
    // The loop stops on success, or when the failure was not a taken name (the path does not
    // exist). Only an existing file moves ms on by one. After kNameTries taken names, the last
    // error is returned.
    if (out || !platform::Exists(path).value_or(false)) break;
  }
  if (!out) return Fail(out.error());
  if (hook) hook("created", path);
  // The file is closed whether or not the copy worked. A failed copy or close removes the partial
  // file, so nothing of a refused import stays, and the copy's error comes first.
  Status copied = copyBounded(*in, *out);
  Status closed = out->Close();
  if (!copied || !closed) {
    (void)platform::Remove(path);
    return Fail(!copied ? copied.error() : closed.error());
  }

  Asset a{name, 0, 0};
  if (kind == "background") {
    // The size is read back from the stored copy. If that open fails, the import still succeeds,
    // with 0×0.
    if (auto f = platform::File::OpenRead(path)) {
      std::string head(kHeadBytes, '\0');
      size_t got = 0;
      // Read may return fewer bytes than asked, so the loop fills up to kHeadBytes. It stops at
      // end of file or on an error.
      while (got < head.size()) {
        auto n = f->Read(head.data() + got, head.size() - got);
        if (!n || *n == 0) break;
        got += *n;
      }
      if (auto px = pictureSize(std::string_view(head.data(), got))) a.Width = px->Width, a.Height = px->Height;
    }
  }
  return a;
}

// Names that do not start with "<kind>-" or fail validAssetName are left alone, as are keep and
// current. So a "background-notes.txt" stays. A missing folder and any failed removal are ignored.
void pruneAssets(const std::string& assetsDir, std::string_view counterID, std::string_view kind,
                 std::string_view keep, std::string_view current) {
  std::error_code ec;
  fs::directory_iterator it(platform::Join(assetsDir, counterID), ec);
  if (ec) return;
  const std::string prefix = std::string(kind) + "-";
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name == keep || name == current || !name.starts_with(prefix) || !validAssetName(name)) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

// Nothing is removed when no asset folder is set, or when it cannot be listed.
void removeOrphanAssets(const std::string& assetsDir, const FileConfig& saved) {
  if (assetsDir.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(assetsDir, ec);
  if (ec) return;
  // The folders are collected first and removed after the listing ends, so the walk never runs
  // over entries it is deleting.
  std::vector<fs::path> doomed;
  for (const auto& entry : it) {
    std::error_code typeErr;
    // Only real folders count: symlinks and entries whose type cannot be read are skipped.
    if (!entry.is_directory(typeErr) || entry.is_symlink(typeErr)) continue;
    std::string name = entry.path().filename().string();
    // A folder whose name is not an id (such as "Not An Id"), or that belongs to a saved counter,
    // stays.
    if (!validID(name) || findCounter(saved, name)) continue;
    doomed.push_back(entry.path());
  }
  for (const auto& p : doomed) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
  }
}

}  // namespace qelm::counter
