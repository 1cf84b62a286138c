#include "services/chat/package.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/chat/text.h"
#include "core/json.h"
#include "packagefs/packagefs.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "services/chat/styles.h"

namespace qelm::chatsvc {

namespace fs = std::filesystem;

namespace {

Error fsError(const std::error_code& ec, const fs::path& p) {
  return Error(fmt::format("{}: {}", p.string(), ec.message()));
}

// Writes one file from a chunk source, counting what is written: more
// than `limit` bytes removes the partial file and fails.
template <class ReadFn>
Result<int64_t> writeLimited(const fs::path& target, int64_t limit, ReadFn read, const std::string& tooLarge) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return Failf("create {}: {}", target.string(), std::strerror(errno));
  int64_t written = 0;
  std::array<char, 64 * 1024> buf{};
  auto fail = [&](Error e) -> Result<int64_t> {
    out.close();
    std::error_code ec;
    fs::remove(target, ec);
    return Fail(std::move(e));
  };
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    written += static_cast<int64_t>(*n);
    if (written > limit) return fail(Error(tooLarge));
    out.write(buf.data(), static_cast<std::streamsize>(*n));
    if (!out) return fail(Error(fmt::format("write {}: {}", target.string(), std::strerror(errno))));
  }
  out.close();
  if (!out) return fail(Error(fmt::format("write {}: {}", target.string(), std::strerror(errno))));
  return written;
}

Status copyFileLimited(const fs::path& from, const fs::path& to, int64_t limit) {
  auto in = platform::File::OpenRead(from.string());
  if (!in) return Fail(in.error());
  auto n = writeLimited(to, limit, [&](char* b, size_t sz) { return in->Read(b, sz); }, "file is larger than allowed");
  if (!n) return Fail(n.error());
  return {};
}

bool hasWidget(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "widget.js", ec);
}

// The path of a zip entry relative to the package, slashes only, with "."
// and empty elements dropped. An entry that is absolute or climbs with
// ".." is refused: no good package has one.
Result<std::string> entryPath(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  bool drive = name.size() >= 2 && name[1] == ':' &&
               ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (!name.empty() && (name[0] == '/' || drive))
    return Failf("zip entry {} has an absolute path", Quote(name));
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view el(name.data() + start, end - start);
    if (el == "..") return Failf("zip entry {} leaves the package", Quote(name));
    if (!el.empty() && el != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(el);
    }
    start = end + 1;
  }
  return out;
}

std::string lastElement(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool allowedPackageFile(std::string_view name) {
  static const std::array<std::string_view, 5> names{"manifest.json", "fields.json", "widget.html", "widget.css",
                                                     "widget.js"};
  static const std::array<std::string_view, 18> exts{".js",   ".css",  ".html", ".json", ".txt", ".svg",
                                                     ".png",  ".gif",  ".jpg",  ".jpeg", ".webp", ".webm",
                                                     ".mp3",  ".wav",  ".ttf",  ".otf",  ".woff", ".woff2"};
  std::string base = chat::Lower(lastElement(name));
  for (auto n : names) {
    if (base == n) return true;
  }
  auto dot = base.find_last_of('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(base).substr(dot);
  for (auto e : exts) {
    if (ext == e) return true;
  }
  return false;
}

Status copyOverlayTree(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return Fail(fsError(ec, target));
  fs::permissions(target, fs::perms(0755), ec);
  fs::recursive_directory_iterator it(source, fs::directory_options::none, ec);
  if (ec) return Fail(fsError(ec, source));
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(fsError(ec, it->path()));
    const fs::path& p = it->path();
    fs::path rel = p.lexically_relative(source);
    auto st = it->symlink_status(ec);
    if (ec) return Fail(fsError(ec, p));
    // A link could make the served folder show any file of the computer.
    if (fs::is_symlink(st)) return Failf("file {} is a link", rel.generic_string());
    if (fs::is_directory(st)) {
      std::string name = p.filename().string();
      if (name == "node_modules" || name == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      fs::create_directories(fs::path(target) / rel, ec);
      if (ec) return Fail(fsError(ec, fs::path(target) / rel));
      continue;
    }
    if (!fs::is_regular_file(st) || !allowedPackageFile(p.filename().string())) continue;
    auto size = fs::file_size(p, ec);
    if (ec) return Fail(fsError(ec, p));
    if (size > static_cast<uintmax_t>(kMaxPackageFile))
      return Failf("file {} is larger than 8 MB", rel.generic_string());
    if (auto c = copyFileLimited(p, fs::path(target) / rel, kMaxPackageFile); !c) return c;
  }
  return {};
}

Status unzipOverlay(const std::string& archivePath, const std::string& target) {
  std::error_code ec;
  auto size = fs::file_size(archivePath, ec);
  if (ec) return Fail(fsError(ec, archivePath));
  if (size > static_cast<uintmax_t>(kMaxPackageTotal)) return Fail("zip is larger than 32 MB");

  auto zip = packagefs::ZipReader::Open(archivePath);
  if (!zip) return Fail(zip.error());

  int64_t total = 0;
  for (;;) {
    auto e = zip->Next();
    if (!e) return Fail(e.error());
    if (!*e) break;
    const std::string& original = (*e)->name;
    auto rel = entryPath(original);
    if (!rel) return Fail(rel.error());
    if ((*e)->kind == packagefs::ZipEntry::Kind::Link) return Failf("zip entry {} is a link", Quote(original));
    if (rel->empty()) continue;
    fs::path out = fs::path(target) / *rel;
    if ((*e)->kind == packagefs::ZipEntry::Kind::Folder) {
      fs::create_directories(out, ec);
      if (ec) return Fail(fsError(ec, out));
      continue;
    }
    if ((*e)->kind != packagefs::ZipEntry::Kind::File || !allowedPackageFile(*rel)) continue;
    std::string tooLarge = fmt::format("file {} is larger than 8 MB", *rel);
    if ((*e)->size && *(*e)->size > kMaxPackageFile) return Fail(tooLarge);
    fs::create_directories(out.parent_path(), ec);
    if (ec) return Fail(fsError(ec, out.parent_path()));
    auto n = writeLimited(out, kMaxPackageFile, [&](char* b, size_t sz) { return zip->Read(b, sz); }, tooLarge);
    if (!n) return Fail(n.error());
    total += *n;
    if (total > kMaxPackageTotal) return Fail("unzipped overlay is larger than 32 MB");
  }
  return {};
}

Result<std::string> locateOverlayRoot(const std::string& work) {
  fs::path w(work);
  if (hasWidget(w)) return w.string();
  if (hasWidget(w / "dist")) return (w / "dist").string();
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (fs::directory_iterator it(w, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) dirs.push_back(it->path());
  }
  if (dirs.size() == 1) {
    if (hasWidget(dirs[0])) return dirs[0].string();
    if (hasWidget(dirs[0] / "dist")) return (dirs[0] / "dist").string();
  }
  return Fail("overlay package needs widget.js");
}

Result<std::string> importOverlayPackage(const std::string& overlayDir, const std::string& sourceRaw) {
  if (chat::Trim(overlayDir).empty()) return Fail("overlay directory is not configured");
  std::string source = chat::Trim(sourceRaw);
  if (source.empty()) return Fail("source path is required");
  std::error_code ec;
  auto st = fs::status(source, ec);
  if (ec) return Fail(fsError(ec, source));

  auto work = packagefs::MakeTempDir(fs::temp_directory_path(ec), "qelm-chat-overlay-");
  if (!work) return Fail(work.error());
  packagefs::TreeGuard workGuard(*work);

  fs::path src(source);
  if (fs::is_directory(st)) {
    if (auto c = copyOverlayTree(source, *work); !c) return Fail(c.error());
  } else if (chat::Lower(src.extension().string()) == ".zip") {
    if (auto u = unzipOverlay(source, *work); !u) return Fail(u.error());
  } else {
    return Fail("import a .zip or a folder");
  }

  auto root = locateOverlayRoot(*work);
  if (!root) return Fail(root.error());
  auto man = loadOverlayManifest(*root);
  if (!man) return Fail(man.error());
  overlayManifest m = man->value_or(overlayManifest{});
  bool hadManifest = man->has_value();

  std::string rawID = chat::Trim(m.ID);
  if (!hadManifest || rawID.empty()) {
    fs::path name = src.filename();
    if (name.empty()) name = src.parent_path().filename();  // a folder given with a final "/"
    rawID = name.stem().string();
  }
  auto id = sanitizeOverlayID(rawID);
  if (!id) return Fail(id.error());
  if (IsBuiltinID(*id))
    return Failf("id {} is taken by a built-in overlay, choose another id in manifest.json", Quote(*id));

  if (auto mk = platform::MkdirAll(overlayDir, 0755); !mk) return Fail(mk.error());
  // The new copy is made beside the old package (same disk, so the swap is
  // a rename) under a name that never lists as a package.
  auto staging = packagefs::MakeTempDir(overlayDir, ".import-");
  if (!staging) return Fail(staging.error());
  packagefs::TreeGuard stagingGuard(*staging);
  if (auto c = copyOverlayTree(*root, *staging); !c) return Fail(c.error());

  if (!(hadManifest && !chat::Trim(m.ID).empty() && !chat::Trim(m.Name).empty())) {
    if (chat::Trim(m.ID).empty()) m.ID = *id;
    if (chat::Trim(m.Name).empty()) m.Name = *id;
    // A package without a written manifest still works: it lists under
    // its folder name.
    (void)platform::WriteFile(platform::Join(*staging, "manifest.json"), EncodeJSONFile(ToJSON(m)), 0644);
  }

  fs::path target = fs::path(overlayDir) / *id;
  std::string old;
  if (fs::exists(fs::symlink_status(target, ec))) {
    auto parked = packagefs::MakeTempDir(overlayDir, ".old-");
    if (!parked) return Fail(parked.error());
    old = *parked + "/pkg";
    fs::rename(target, old, ec);
    if (ec) {
      fs::remove_all(*parked, ec);
      return Fail(fsError(ec, target));
    }
  }
  fs::rename(*staging, target, ec);
  if (ec) {
    Error err = fsError(ec, target);
    if (!old.empty()) {
      std::error_code back;
      fs::rename(old, target, back);
      if (!back) fs::remove(fs::path(old).parent_path(), back);
    }
    return Fail(err);
  }
  stagingGuard.release();
  if (!old.empty()) fs::remove_all(fs::path(old).parent_path(), ec);
  fs::permissions(target, fs::perms(0755), ec);
  return *id;
}

}  // namespace qelm::chatsvc
