#include "services/gacha/package.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/chat/text.h"
#include "core/json_reader.h"
#include "packagefs/packagefs.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace qelm::gacha {

namespace fs = std::filesystem;

namespace {

using chat::Trim;

std::string firstNonBlank(std::initializer_list<std::string> values, const char* fallback) {
  for (const auto& v : values)
    if (!Trim(v).empty()) return Trim(v);
  return fallback;
}

// A number, or a decimal number at the start of a text; anything else 0.
double fieldNumber(const json* v) {
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    std::string s = Trim(v->get<std::string>());
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    return end != s.c_str() && std::isfinite(d) ? d : 0;
  }
  return 0;
}

std::string fieldValue(const json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  if (v->is_number_float()) return Trim(fmt::format("{}", v->get<double>()));
  return Trim(v->dump());
}

}  // namespace

Result<OverlayManifest> loadOverlayManifest(const std::string& dir, std::string_view folderName) {
  auto text = platform::ReadFile(dir + "/manifest.json");
  if (!text) {
    if (!text.error().Is(platform::kNotExist)) return Fail(text.error());
    auto js = platform::Exists(dir + "/widget.js");
    if (!js || !*js) return Fail("overlay package is missing widget.js");
    OverlayManifest m;
    m.ID = m.Name = std::string(folderName);
    return m;
  }
  auto parsed = ParseJSON(*text);
  if (!parsed) return FailWrap("parse overlay manifest", parsed.error());
  JSONReader r(*parsed);
  OverlayManifest m;
  if (r.Expect(JSONKind::Object)) {
    m.ID = r.Str("id");
    m.Name = r.Str("name");
    m.HTML = r.Str("html");
    m.CSS = r.Str("css");
    m.JS = r.Str("js");
    m.Script = r.Str("script");
    m.Width = r.Int("width", 0, kJSONFractionAsInt);
    m.Height = r.Int("height", 0, kJSONFractionAsInt);
    m.Catalog = r.Bool("catalog");
    for (const auto& s : r.List("slots").Elements())
      if (s.IsObject()) m.Slots.push_back({s.Str("key"), s.Str("label"), s.Bool("required")});
    for (const auto& v : r.List("reveals").Elements())
      if (v.IsObject()) m.Reveals.push_back({v.Str("id"), v.Str("label")});
  }
  if (!r.Ok()) return Fail("parse overlay manifest: " + r.Err());
  return m;
}

std::vector<OverlayField> loadOverlayFields(const std::string& dir) {
  auto text = platform::ReadFile(dir + "/fields.json");
  if (!text) return {};
  auto parsed = ParseJSON(*text);
  if (!parsed || !parsed->is_object()) return {};
  for (const auto& [k, v] : parsed->items())
    if (!v.is_object()) return {};
  std::vector<OverlayField> out;
  for (const auto& [key, v] : parsed->items()) {  // json keeps keys in byte order
    const json* type = v.contains("type") ? &v["type"] : nullptr;
    std::string t = type && type->is_string() ? chat::Lower(type->get<std::string>()) : "text";
    if (t == "hidden" || t == "button") continue;
    OverlayField f;
    f.Key = key;
    f.Type = t;
    f.Label = v.contains("label") && v["label"].is_string() ? Trim(v["label"].get<std::string>()) : "";
    if (f.Label.empty()) f.Label = key;
    f.Value = fieldValue(v.contains("value") ? &v["value"] : nullptr);
    f.Min = fieldNumber(v.contains("min") ? &v["min"] : nullptr);
    f.Max = fieldNumber(v.contains("max") ? &v["max"] : nullptr);
    f.Step = fieldNumber(v.contains("step") ? &v["step"] : nullptr);
    out.push_back(std::move(f));
  }
  return out;
}

Result<StyleSpec> readOverlayStyle(const std::string& dir, const std::string& id) {
  auto m = loadOverlayManifest(dir, id);
  if (!m) return Fail(m.error());
  StyleSpec s;
  s.ID = id;
  s.Label = Trim(m->Name).empty() ? id : Trim(m->Name);
  std::string prefix = std::string(kCustomPrefix) + id + "/";
  s.HTML = prefix + firstNonBlank({m->HTML}, "widget.html");
  s.CSS = prefix + firstNonBlank({m->CSS}, "widget.css");
  s.Script = prefix + firstNonBlank({m->JS, m->Script}, "widget.js");
  bool sized = m->Width > 0 && m->Height > 0;
  s.Width = sized ? static_cast<int>(m->Width) : kPageWidth;
  s.Height = sized ? static_cast<int>(m->Height) : kPageHeight;
  s.Catalog = m->Catalog;
  s.Slots = m->Slots.empty() ? std::vector<AssetSlot>{{"face", "Лицо", true}, {"back", "Рубашка", false}} : m->Slots;
  s.Reveals = m->Reveals.empty() ? std::vector<RevealSpec>{{"classic", "Классический"}} : m->Reveals;
  s.Fields = loadOverlayFields(dir);
  s.Builtin = false;
  return s;
}

std::vector<StyleSpec> listPackageStyles(const std::string& overlayDir) {
  std::vector<StyleSpec> out;
  if (Trim(overlayDir).empty()) return out;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(overlayDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::set<std::string> seen;
  for (const auto& name : names) {
    auto id = sanitizeOverlayID(name);
    if (!id || StyleByID(*id) || !seen.insert(*id).second) continue;
    if (auto s = readOverlayStyle(overlayDir + "/" + name, *id)) out.push_back(std::move(*s));
  }
  return out;
}

// ---- importing ----

namespace {

Error fsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return Error(fmt::format("{} {}: {}", op, p.string(), ec.message()));
}

// Writes one file from a chunk source, counting what is written: more
// than kMaxPackageFile bytes removes the partial file and fails with
// tooLarge. The bytes written.
template <class ReadFn>
Result<int64_t> writeLimited(const fs::path& target, ReadFn read, const std::string& tooLarge) {
  auto out = platform::File::CreateNew(target.string(), 0644);
  if (!out && std::filesystem::exists(target)) {
    // An archive may name a file twice; the later entry wins.
    (void)platform::Remove(target.string());
    out = platform::File::CreateNew(target.string(), 0644);
  }
  if (!out) return Fail(out.error());
  int64_t written = 0;
  std::array<char, 64 * 1024> buf{};
  auto fail = [&](Error e) -> Result<int64_t> {
    (void)out->Close();
    (void)platform::Remove(target.string());
    return Fail(std::move(e));
  };
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    written += static_cast<int64_t>(*n);
    if (written > kMaxPackageFile) return fail(Error(tooLarge));
    if (auto w = out->Write(std::string_view(buf.data(), *n)); !w) return fail(w.error());
  }
  if (auto c = out->Close(); !c) return fail(c.error());
  return written;
}

bool hasWidget(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / "widget.js").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entries of a folder in byte order of their names.
Result<std::vector<fs::path>> sortedEntries(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(fsError("read folder", dir, ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(fsError("read folder", dir, ec));
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

Status copyTreeInto(const fs::path& source, const fs::path& target, const fs::path& rel, int64_t& total,
                    const PackageFault& fault) {
  auto entries = sortedEntries(source / rel);
  if (!entries) return Fail(entries.error());
  for (const auto& p : *entries) {
    std::string name = p.filename().string();
    fs::path r = rel / name;
    // lstat: a link is never followed, whatever it names; a link named
    // x.js could otherwise publish any file of the computer.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Failf("stat {}: {}", p.string(), std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      if (name == "node_modules" || name == ".git") continue;
      if (auto mk = platform::MkdirAll((target / r).string(), 0755); !mk) return mk;
      if (auto c = copyTreeInto(source, target, r, total, fault); !c) return c;
      continue;
    }
    if (!S_ISREG(st.st_mode) || !allowedOverlayName(name)) continue;
    if (st.st_size > kMaxPackageFile) return Failf("file {} is larger than 8 MB", r.generic_string());
    if (fault)
      if (auto f = fault("copy"); !f) return f;
    auto in = platform::File::OpenRead(p.string());
    if (!in) return Fail(in.error());
    auto n = writeLimited(target / r, [&](char* b, size_t sz) { return in->Read(b, sz); }, "image is larger than 8 MB");
    if (!n) return Fail(n.error());
    total += *n;
    if (total > kMaxPackageTotal) return Fail("overlay folder is larger than 32 MB");
  }
  return {};
}

// A zip entry's name as a path below the package: "\" read as "/", and
// ".." steps that would climb above the root dropped (../a.js is a.js).
std::string cleanEntryName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view el(name.data() + start, end - start);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    start = end + 1;
  }
  std::string out;
  for (auto el : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(el);
  }
  return out;
}

// The base name of a path without its extension ("Fancy Pack.zip" ->
// "Fancy Pack"); a folder given with a final "/" still has its name.
std::string sourceStem(const std::string& source) {
  fs::path p(source);
  while (!p.empty() && p.filename().empty() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return p.stem().string();
}

}  // namespace

bool allowedOverlayName(std::string_view name) {
  static const std::set<std::string, std::less<>> names{"manifest.json", "fields.json", "widget.html", "widget.css",
                                                        "widget.js"};
  static const std::array<std::string_view, 19> exts{".js",  ".css", ".html", ".json", ".png",  ".jpg",  ".jpeg",
                                                     ".gif", ".webp", ".svg", ".mp3",  ".ogg",  ".wav",  ".webm",
                                                     ".ttf", ".otf", ".woff", ".woff2", ".txt"};
  auto slash = name.find_last_of('/');
  std::string base = chat::Lower(slash == std::string_view::npos ? name : name.substr(slash + 1));
  if (names.contains(base)) return true;
  return std::any_of(exts.begin(), exts.end(), [&](std::string_view e) { return base.ends_with(e); });
}

Status copyOverlayTree(const std::string& source, const std::string& target, const PackageFault& fault) {
  if (auto mk = platform::MkdirAll(target, 0755); !mk) return mk;
  int64_t total = 0;
  return copyTreeInto(source, target, {}, total, fault);
}

Status unzipOverlay(const std::string& archivePath, const std::string& target) {
  struct stat st {};
  if (::stat(archivePath.c_str(), &st) != 0) return Failf("stat {}: {}", archivePath, std::strerror(errno));
  if (st.st_size > kMaxPackageTotal) return Fail("zip is larger than 32 MB");

  auto zip = packagefs::ZipReader::Open(archivePath);
  if (!zip) return Fail(zip.error());
  const fs::path root(target);
  int64_t total = 0;
  for (;;) {
    auto e = zip->Next();
    if (!e) return Fail(e.error());
    if (!*e) break;
    std::string rel = cleanEntryName((*e)->name);
    if (rel.empty()) continue;  // the root itself
    const fs::path out = root / rel;
    if ((*e)->kind == packagefs::ZipEntry::Kind::Folder) {
      if (auto mk = platform::MkdirAll(out.string(), 0755); !mk) return mk;
      continue;
    }
    // Links (symbolic or hard) and special files are never made.
    if ((*e)->kind != packagefs::ZipEntry::Kind::File || !allowedOverlayName(rel)) continue;
    const std::string tooLarge = fmt::format("file {} is larger than 8 MB", rel);
    if ((*e)->size && *(*e)->size > kMaxPackageFile) return Fail(tooLarge);
    if (auto mk = platform::MkdirAll(out.parent_path().string(), 0755); !mk) return mk;
    auto n = writeLimited(out, [&](char* b, size_t sz) { return zip->Read(b, sz); }, tooLarge);
    if (!n) return Fail(n.error());
    total += *n;
    if (total > kMaxPackageTotal) return Fail("unzipped overlay is larger than 32 MB");
  }
  return {};
}

Result<std::string> locateOverlayRoot(const std::string& work) {
  const fs::path w(work);
  if (hasWidget(w)) return w.string();
  if (hasWidget(w / "dist")) return (w / "dist").string();
  auto entries = sortedEntries(w);
  if (!entries) return Fail(entries.error());
  std::vector<fs::path> dirs;
  for (const auto& p : *entries) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(p);
  }
  if (dirs.size() == 1) {
    if (hasWidget(dirs[0])) return dirs[0].string();
    if (hasWidget(dirs[0] / "dist")) return (dirs[0] / "dist").string();
  }
  return Fail("overlay package needs widget.js");
}

Result<std::string> importOverlay(const std::string& overlayDir, const std::string& sourceRaw,
                                  const PackageFault& fault) {
  if (Trim(overlayDir).empty()) return Fail("overlay directory is not configured");
  const std::string source = Trim(sourceRaw);
  if (source.empty()) return Fail("source path is required");
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    int err = errno;
    std::string msg = fmt::format("stat {}: {}", source, std::strerror(err));
    return Fail(err == ENOENT ? Error(std::string(platform::kNotExist), msg) : Error(msg));
  }

  std::error_code ec;
  auto work = packagefs::MakeTempDir(fs::temp_directory_path(ec), "qelm-gacha-overlay-");
  if (!work) return Fail(work.error());
  packagefs::TreeGuard workGuard(*work);
  if (S_ISDIR(st.st_mode)) {
    if (auto c = copyOverlayTree(source, *work); !c) return Fail(c.error());
  } else if (chat::Lower(source).ends_with(".zip")) {
    if (auto u = unzipOverlay(source, *work); !u) return Fail(u.error());
  } else {
    return Fail("import a .zip or a folder");
  }

  auto root = locateOverlayRoot(*work);
  if (!root) return Fail(root.error());
  const std::string stem = sourceStem(source);
  const bool rootIsWork = *root == *work;
  auto m = loadOverlayManifest(*root, rootIsWork ? stem : fs::path(*root).filename().string());
  if (!m) return Fail(m.error());
  std::string rawID = Trim(m->ID);
  if (rawID.empty()) rawID = stem;
  auto id = sanitizeOverlayID(rawID);
  if (!id) return Fail(id.error());
  if (StyleByID(*id)) return Failf("cannot replace the built-in {} overlay", *id);

  if (auto mk = platform::MkdirAll(overlayDir, 0755); !mk) return Fail(mk.error());
  // The new copy is made beside the old package (the same disk, so the
  // swap is a rename) under a name that never lists as a package.
  auto staging = packagefs::MakeTempDir(overlayDir, ".import-");
  if (!staging) return Fail(staging.error());
  packagefs::TreeGuard stagingGuard(*staging);
  ::chmod(staging->c_str(), 0755);
  if (auto c = copyOverlayTree(*root, *staging, fault); !c) return Fail(c.error());

  if (m->ID.empty() || Trim(m->Name).empty()) {
    // Completed so that the package keeps its id and a label wherever it
    // is copied; the other keys stay as they were.
    ordered_json man = ordered_json::object();
    if (auto text = platform::ReadFile(*staging + "/manifest.json"))
      if (auto parsed = ParseJSON(*text); parsed && parsed->is_object()) man = ordered_json(*parsed);
    if (m->ID.empty()) man["id"] = *id;
    if (Trim(m->Name).empty()) man["name"] = *id;
    (void)platform::WriteFile(*staging + "/manifest.json", EncodeJSONFile(man), 0644);
  }

  const fs::path dest = fs::path(overlayDir) / *id;
  std::string parked;
  struct stat old {};
  if (::lstat(dest.c_str(), &old) == 0) {
    auto park = packagefs::MakeTempDir(overlayDir, ".old-");
    if (!park) return Fail(park.error());
    parked = *park;
    if (auto mv = platform::Rename(dest.string(), parked + "/pkg"); !mv) {
      fs::remove_all(parked, ec);
      return Fail(mv.error());
    }
  }
  if (auto mv = platform::Rename(*staging, dest.string()); !mv) {
    if (!parked.empty() && platform::Rename(parked + "/pkg", dest.string())) fs::remove_all(parked, ec);
    return Fail(mv.error());
  }
  stagingGuard.release();
  // The old package goes last, once the new one is served.
  if (!parked.empty()) fs::remove_all(parked, ec);
  return *id;
}

}  // namespace qelm::gacha
