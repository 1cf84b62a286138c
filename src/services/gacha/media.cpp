/*
 * Stores, checks and reshapes card pictures under a media folder passed to each function; no state
 * is shared. An import or processed save checks the id, slot and 8 MiB limit, names the file by a
 * content hash, and writes it through writeIntoPlace (temporary file, sync, rename). Only after
 * that does clearSlotFilesExcept remove the slot's other files. localMediaAssetPath turns a stored
 * relative path back into a file path without climbing out of the folder, renderAssetPNG scales a
 * decoded picture onto the slot's canvas, and cleanupOrphanMedia removes card folders the settings
 * no longer name.
 */
#include "services/gacha/media.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <openssl/sha.h>
#include <stb_image_resize.h>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/chat/text.h"
#include "mediacheck/mediacheck.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "services/gacha/styles.h"

namespace qelm::gacha {

namespace fs = std::filesystem;

namespace {

using chat::Trim;

// Matched case-sensitively: "DATA:image/png;base64," is rejected.
constexpr std::string_view kPNGDataPrefix = "data:image/png;base64,";

// The first 8 bytes of the SHA-256 digest as 16 lower-case hex digits, two per byte.
std::string hash16(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// A folder that is only whitespace counts as not set.
Status mediaDirSet(const std::string& mediaDir) {
  if (Trim(mediaDir).empty()) return Fail("media directory is not configured");
  return {};
}

std::string itemDir(const std::string& mediaDir, const std::string& id) { return mediaDir + "/gacha/" + id; }
// Always joined with "/", whatever separator the platform uses, so stored paths look the same
// everywhere.
std::string storedPath(const std::string& id, const std::string& name) { return "gacha/" + id + "/" + name; }

// The extension of the last path element, lower-cased, with its dot.
std::string extensionOf(std::string_view path) {
  // Both separators count, and only the last element is looked at, so "a.b/noext" has no extension
  // while "C:\pics\Photo.JPG" gives ".jpg".
  auto slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : chat::Lower(base.substr(dot));
}

// Reads at most limit + 1 bytes, so a file that grew after its size was
// checked still cannot be read whole.
Result<std::string> readLimited(const std::string& path, int64_t limit) {
  auto f = platform::File::OpenRead(path);
  if (!f) return Fail(f.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
    // Stops once the total passes limit, so the caller can tell an over-long file by comparing the
    // size with the same limit.
    if (static_cast<int64_t>(out.size()) > limit) break;
  }
  return out;
}

// Writes data under dir/name through a temporary file of dir, synced and
// renamed into place; the temporary file is gone after any failure.
Status writeIntoPlace(const std::string& dir, std::string_view tempPrefix, const std::string& name,
                      std::string_view data, const MediaFault& fault, std::string_view point) {
  // The temporary file sits in the target folder, so the final rename stays within one file
  // system.
  auto f = platform::File::CreateTemp(dir, tempPrefix, 0644);
  if (!f) return Fail(f.error());
  std::string temp = f->Path();
  Status st = f->Write(data);
  if (st) st = f->Sync();
  // A close failure is reported only when nothing failed before it: the first error is the one
  // returned.
  if (auto closed = f->Close(); st && !closed) st = closed;
  // The fault hook runs after the data is synced and closed, just before the rename, so a failure
  // there leaves no file under the final name.
  if (st && fault) st = fault(point);
  if (st) st = platform::Rename(temp, dir + "/" + name);
  // The removal's own result is dropped so that the write's error is what the caller sees.
  if (!st) (void)platform::Remove(temp);
  return st;
}

struct Checked {
  std::string id, slot;
};

// The id is checked before the slot, so a call with both wrong reports the id.
Result<Checked> checkItemSlot(std::string_view itemID, std::string_view slot) {
  auto id = sanitizeID(itemID);
  if (!id) return Fail(id.error());
  auto s = sanitizeSlot(slot);
  if (!s) return Fail(s.error());
  return Checked{*id, *s};
}

}  // namespace

std::optional<SlotSize> slotSize(std::string_view slot) {
  // face and back cover their 540 × 756 slot; image and figure fit inside theirs.
  if (slot == "face" || slot == "back") return SlotSize{540, 756, true};
  if (slot == "image") return SlotSize{512, 512, false};
  if (slot == "figure") return SlotSize{336, 440, false};
  return std::nullopt;
}

Result<std::string> sanitizeSlot(std::string_view raw) {
  std::string s = Trim(raw);
  if (s.empty()) return Fail("slot is required");
  // Only slots with a size pass, so every sanitized slot has a SlotSize.
  if (!slotSize(s)) return Failf("unknown asset slot {}", Quote(s));
  return s;
}

void to_json(ordered_json& j, const AssetMigrationResult& r) {
  j = ordered_json{{"converted", r.Converted}, {"skipped", r.Skipped}, {"failed", r.Failed}};
  // "errors" is left out when there are none.
  if (!r.Errors.empty()) j["errors"] = r.Errors;
}

std::string pngDataURL(std::string_view png) { return std::string(kPNGDataPrefix) + Base64Encode(png); }

// Lists the folder; a missing folder is success, with nothing to remove.
Status clearSlotFilesExcept(const std::string& dir, std::string_view slot, std::string_view keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return Failf("read folder {}: {}", dir, ec.message());
  const std::string dot = std::string(slot) + ".", dash = std::string(slot) + "-";
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Failf("read folder {}: {}", dir, ec.message());
    std::string name = it->path().filename().string();
    std::error_code sec;
    // symlink_status does not follow links, so a link is handled as the link itself and only a
    // real folder is skipped.
    if (it->symlink_status(sec).type() == fs::file_type::directory || name == keep) continue;
    // The slot name must be followed by "." or "-" or stand alone: for slot "face", "face-1.jpg"
    // and "face" go, "facet.png" stays.
    if (name != slot && !name.starts_with(dot) && !name.starts_with(dash)) continue;
    // The first failed removal stops the loop and is returned; files already removed stay removed.
    if (auto st = platform::Remove(it->path().string()); !st) return st;
  }
  return {};
}

Result<std::string> importAsset(const std::string& mediaDir, std::string_view itemID, std::string_view slotRaw,
                                std::string_view sourceRaw, const MediaFault& fault) {
  if (auto st = mediaDirSet(mediaDir); !st) return Fail(st.error());
  auto ck = checkItemSlot(itemID, slotRaw);
  if (!ck) return Fail(ck.error());
  std::string source = Trim(sourceRaw);
  if (source.empty()) return Fail("source path is required");
  std::string ext = extensionOf(source);
  static const std::set<std::string> kTypes{".png", ".jpg", ".jpeg", ".webp", ".gif"};
  // The extension was lower-cased, so "Photo.JPG" passes as ".jpg".
  if (!kTypes.contains(ext)) return Failf("unsupported image type {}", Quote(ext));
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    int err = errno;
    Error e(fmt::format("stat {}: {}", source, std::strerror(err)));
    // A missing source is given the not-exist error kind, so callers can test it with Is rather
    // than by message.
    return Fail(err == ENOENT ? Error(std::string(platform::kNotExist), e.Message()) : e);
  }
  if (S_ISDIR(st.st_mode)) return Fail("source is a directory");
  // The size from stat rejects a large file before it is read; the check after the read catches a
  // file that grew in between.
  if (st.st_size > kMaxAssetBytes) return Fail("image is larger than 8 MB");
  auto data = readLimited(source, kMaxAssetBytes);
  if (!data) return Fail(data.error());
  if (static_cast<int64_t>(data->size()) > kMaxAssetBytes) return Fail("image is larger than 8 MB");

  std::string dir = itemDir(mediaDir, ck->id);
  if (auto mk = platform::MkdirAll(dir, 0755); !mk) return Fail(mk.error());
  // The slot and hash go first, so clearSlotFilesExcept recognises the file as the slot's; the
  // source name only adds to it.
  std::string name = mediacheck::WithOriginalName(ck->slot + "-" + hash16(*data) + ext, source);
  // The new file is in place before the older ones go: a failed write
  // leaves the card with the picture it had.
  if (auto w = writeIntoPlace(dir, ".import-", name, *data, fault, "import"); !w) return Fail(w.error());
  // The new name is the one kept, and it is written before any removal, so a failure at any step
  // still leaves one picture for the slot.
  if (auto c = clearSlotFilesExcept(dir, ck->slot, name); !c) return Fail(c.error());
  return storedPath(ck->id, name);
}

Result<std::string> saveProcessedAsset(const std::string& mediaDir, std::string_view itemID, std::string_view slot,
                                       std::string_view dataURL, bool clearOthers, const MediaFault& fault) {
  if (auto st = mediaDirSet(mediaDir); !st) return Fail(st.error());
  auto ck = checkItemSlot(itemID, slot);
  if (!ck) return Fail(ck.error());
  if (!dataURL.starts_with(kPNGDataPrefix)) return Fail("processed image must be a PNG data URL");
  std::string_view b64 = dataURL.substr(kPNGDataPrefix.size());
  size_t pad = 0;
  // The decoded size is estimated from the text: 11,200,000 characters with no padding give
  // 11,200,000 × 3 / 4 = 8,400,000 bytes, above 8,388,608, so they are rejected unread.
  if (b64.ends_with("==")) pad = 2;
  else if (b64.ends_with("=")) pad = 1;
  // The limit holds before anything is decoded.
  if (static_cast<int64_t>(b64.size()) * 3 / 4 - static_cast<int64_t>(pad) > kMaxAssetBytes)
    return Fail("image is larger than 8 MB");
  // A decoding error is wrapped as "decode processed image: …".
  auto png = Base64Decode(b64);
  if (!png) return FailWrap("decode processed image", png.error());
  return saveProcessedPNG(mediaDir, ck->id, ck->slot, *png, clearOthers, fault);
}

Result<std::string> saveProcessedPNG(const std::string& mediaDir, std::string_view itemID, std::string_view slot,
                                     std::string_view png, bool clearOthers, const MediaFault& fault) {
  if (auto st = mediaDirSet(mediaDir); !st) return Fail(st.error());
  auto ck = checkItemSlot(itemID, slot);
  if (!ck) return Fail(ck.error());
  auto size = slotSize(ck->slot);
  if (!size) return Failf("asset slot {} does not support processed images", Quote(ck->slot));
  // Checked again because saveProcessedPNG is also called directly with bytes that did not pass
  // through a data URL.
  if (static_cast<int64_t>(png.size()) > kMaxAssetBytes) return Fail("image is larger than 8 MB");
  auto info = imaging::readImageInfo(png);
  // Any other format that reads is turned into "not a PNG file", so one error path handles both.
  if (info && info->Format != "png") info = std::unexpected(Error("not a PNG file"));
  if (!info) return FailWrap("decode processed PNG", info.error());
  // The size must match exactly: a 540 × 755 picture for face is refused.
  if (info->Width != size->Width || info->Height != size->Height)
    return Failf("processed image for slot {} must be {}x{}, got {}x{}", Quote(ck->slot), size->Width, size->Height,
                 info->Width, info->Height);
  // A full decode catches a PNG with a good header and cut-off pixels; the decoded image itself is
  // not used.
  if (auto full = imaging::decodeImage(png); !full) return FailWrap("decode processed PNG", full.error());

  std::string dir = itemDir(mediaDir, ck->id);
  if (auto mk = platform::MkdirAll(dir, 0755); !mk) return Fail(mk.error());
  std::string name = ck->slot + "-" + hash16(png) + ".png";
  struct stat st {};
  // lstat, so an existing entry of that name, even a link, counts as present and nothing is
  // written; any error other than a missing file fails.
  if (::lstat((dir + "/" + name).c_str(), &st) != 0) {
    if (errno != ENOENT) return Failf("stat {}/{}: {}", dir, name, std::strerror(errno));
    // A name made from the content: a file already under it holds the
    // same picture, so nothing needs writing.
    if (auto w = writeIntoPlace(dir, ".processed-", name, png, fault, "processed"); !w) return Fail(w.error());
  }
  // Without clearOthers the slot's earlier files stay beside the new one.
  if (clearOthers)
    if (auto c = clearSlotFilesExcept(dir, ck->slot, name); !c) return Fail(c.error());
  return storedPath(ck->id, name);
}

Status clearAsset(const std::string& mediaDir, std::string_view itemID, std::string_view slot) {
  // The id and slot are checked first, so bad input is reported even when there is no media
  // folder.
  auto ck = checkItemSlot(itemID, slot);
  if (!ck) return Fail(ck.error());
  // Without a media folder there is nothing to clear, and that is success.
  if (Trim(mediaDir).empty()) return {};
  return clearSlotFilesExcept(itemDir(mediaDir, ck->id), ck->slot, "");
}

Result<std::string> localMediaAssetPath(std::string_view mediaDir, std::string_view raw) {
  if (Trim(mediaDir).empty()) return Fail("media directory is not configured");
  std::string v = Trim(raw);
  // A letter followed by ":" counts as a drive path, so "C:\x.png" is refused like "/etc/passwd".
  const bool drive = v.size() > 1 && v[1] == ':' && std::isalpha(static_cast<unsigned char>(v[0]));
  if (v.empty() || v.front() == '/' || v.front() == '\\' || drive || v.find("://") != std::string::npos)
    return Fail("asset is not a local media file");
  // Cleaned as a path below the media folder; stored paths written on
  // Windows use "\".
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The <= lets the element after the last separator be read; an empty one after a trailing
  // separator is then skipped.
  while (start <= v.size()) {
    size_t end = v.find_first_of("/\\", start);
    if (end == std::string::npos) end = v.size();
    std::string_view part = std::string_view(v).substr(start, end - start);
    // ".." removes the last element kept; with none kept the path would leave the folder:
    // "gacha/../../x.png" fails on its second "..".
    if (part == "..") {
      if (parts.empty()) return Fail("asset path escapes media directory");
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // The folder is normalised and its trailing "/" dropped (but not the root's lone "/"), so "/m/"
  // and "gacha/a.png" give "/m/gacha/a.png".
  std::string joined = fs::path(std::string(Trim(mediaDir))).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  for (auto p : parts) {
    joined += '/';
    joined += p;
  }
  // A path of only "." elements gives the media folder itself.
  return joined;
}

Result<std::string> renderAssetPNG(const imaging::RGBAImage& img, std::string_view slot) {
  auto size = slotSize(slot);
  if (!size) return Failf("asset slot {} does not support processed images", Quote(slot));
  // The pixel buffer must hold exactly width × height × 4 bytes.
  if (img.Width <= 0 || img.Height <= 0 ||
      img.Pixels.size() != static_cast<size_t>(img.Width) * static_cast<size_t>(img.Height) * 4)
    return Fail("image has invalid dimensions");
  const int64_t W = size->Width, H = size->Height, w = img.Width, h = img.Height;
  // The factor is W/w or H/h; kept as a fraction so that a picture of the
  // slot's proportions scales to exactly the slot's size.
  const bool widthRules = size->Cover ? W * h >= H * w : W * h <= H * w;
  // Cover picks the larger factor, contain the smaller, compared without division. Example: 1080 ×
  // 1080 into face (540 × 756, cover): 540 × 1080 < 756 × 1080, so height rules and the factor is
  // 756/1080.
  const int64_t num = widthRules ? W : H, den = widthRules ? w : h;
  // Cover rounds up so the scaled picture never falls short of the slot; contain rounds down so it
  // never overflows. For 100 × 50 in figure: factor 336/100, so 336 × 168.
  auto scaled = [&](int64_t v) { return size->Cover ? (v * num + den - 1) / den : v * num / den; };
  const int64_t sw = scaled(w), sh = scaled(h);
  // Negative when covering: the 1080 square becomes 756 wide and x0 = (540 − 756) / 2 = −108,
  // cutting 108 columns a side; for 336 × 168 in 440 rows, y0 = 136.
  const int64_t x0 = (W - sw) / 2, y0 = (H - sh) / 2;

  imaging::RGBAImage out;
  out.Width = size->Width;
  out.Height = size->Height;
  // Zero bytes are transparent black, the colour left around a picture that does not fill the
  // slot.
  out.Pixels.assign(static_cast<size_t>(W * H * 4), 0);
  // Only the part of the scaled picture that lies inside the slot is
  // resampled (a cover of a long strip would be huge otherwise).
  const int64_t vx0 = std::max<int64_t>(0, x0), vx1 = std::min(W, x0 + sw);
  const int64_t vy0 = std::max<int64_t>(0, y0), vy1 = std::min(H, y0 + sh);
  if (vx1 > vx0 && vy1 > vy0) {
    uint8_t* dst = out.Pixels.data() + (vy0 * W + vx0) * 4;
    // The source window is given as fractions of the scaled picture: 108/756 to 648/756 across in
    // the cover example. The output goes straight into the canvas at the window's corner with the
    // canvas row stride. Channel 3 is marked as alpha, edges clamp, and no sRGB conversion is
    // applied.
    int ok = stbir_resize_region(img.Pixels.data(), img.Width, img.Height, img.Width * 4, dst,
                                 static_cast<int>(vx1 - vx0), static_cast<int>(vy1 - vy0), static_cast<int>(W * 4),
                                 STBIR_TYPE_UINT8, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                 STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr,
                                 static_cast<float>(static_cast<double>(vx0 - x0) / sw),
                                 static_cast<float>(static_cast<double>(vy0 - y0) / sh),
                                 static_cast<float>(static_cast<double>(vx1 - x0) / sw),
                                 static_cast<float>(static_cast<double>(vy1 - y0) / sh));
    if (!ok) return Fail("resize image failed");
  }
  return imaging::encodePNG(out);
}

void cleanupOrphanMedia(const std::string& mediaDir, const FileConfig& saved) {
  if (Trim(mediaDir).empty()) return;
  std::set<std::string> keep;
  for (const auto& c : saved.Collections) {
    std::string back = c.CardBack;
    std::replace(back.begin(), back.end(), '\\', '/');
    auto a = back.find('/');
    auto b = a == std::string::npos ? a : back.find('/', a + 1);
    if (b != std::string::npos && back.find('/', b + 1) == std::string::npos && back.substr(0, a) == "gacha")
      keep.insert(back.substr(a + 1, b - a - 1));
    // Item ids are trimmed, so " tea " keeps the folder tea.
    for (const auto& it : c.Items) keep.insert(Trim(it.ID));
  }
  std::error_code ec;
  const fs::path root = fs::path(mediaDir) / "gacha";
  fs::directory_iterator it(root, ec);
  // A missing or unreadable folder means nothing to do.
  if (ec) return;
  std::vector<fs::path> gone;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // Removals wait until the listing is complete, so an error partway through returns with
    // nothing removed.
    if (ec) return;
    std::error_code sec;
    // Only real folders are candidates; loose files and links under "gacha" stay.
    if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
    if (!keep.contains(it->path().filename().string())) gone.push_back(it->path());
  }
  // Errors here are ignored: a folder that cannot be removed is left as it is.
  for (const auto& p : gone) fs::remove_all(p, ec);
}

}  // namespace qelm::gacha
