/*
 * Turns a design folder's goal.manifest.json and optional default-goal.json into a Design record,
 * checks the parts of an imported design (page links, id, file types), finds its root folder, and
 * copies or unzips its files into place. copyDesignTree and unzipDesign both pass each file
 * through writeDesignFile, which caps every file and draws down one byte budget shared across the
 * whole import. The built-in designs are read once from embedded files into a static list.
 * DesignStore scans its folder for imported designs, caches them under mu_ until invalidate, and
 * merges them with the built-ins for listing and lookup.
 */
#include "services/donate/designs.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/text.h"
#include "embed_donate_designs.h"
#include "packagefs/packagefs.h"
#include "server/routes.h"

namespace qelm::donate {

namespace fs = std::filesystem;

namespace {

// Every design starts with these dev keys, and its manifest's devFeatures are appended after them
// in readDesign.
const std::vector<std::string> kDevKeys = {"animation", "particles", "circleend", "fillglow",
                                           "textglow",  "sounds",    "dev"};

struct BuiltinName {
  std::string_view id, name;
};
// Display names that replace the manifest name of the built-in design with the same id, applied in
// BuiltinDesigns.
constexpr BuiltinName kBuiltinNames[] = {
    {"bar-h", "Полоска горизонтальная"}, {"bar-v", "Полоска вертикальная"}, {"bar-c", "Круговая полоска"}};

std::string fsError(const std::error_code& ec, const fs::path& p) {
  return fmt::format("{}: {}", p.string(), ec.message());
}

// Fields absent from the manifest entry stay at the Spec defaults. Min and Max are set only when
// the JSON value is a number, so a string "5" leaves them unset.
goalfields::Spec readSpec(const OrderedJSONReader& r) {
  goalfields::Spec s;
  // A blank label becomes empty, but a non-blank one keeps its padding: "  " gives "", " Goal "
  // stays " Goal ".
  s.Label = TrimSpace(r.Str("label")).empty() ? "" : r.Str("label");
  s.Help = r.Str("help");
  s.Kind = r.Str("kind");
  s.Options = r.Member("options").AsStrs();
  // optionLabels is optional, and its pairs keep the manifest's key order because the reader is
  // ordered JSON.
  if (r.Has("optionLabels")) {
    std::vector<std::pair<std::string, std::string>> labels;
    for (const auto& [k, v] : r.Obj("optionLabels").Members()) labels.emplace_back(k, v.AsText());
    s.OptionLabels = std::move(labels);
  }
  s.Group = r.Str("group");
  s.Unit = r.Str("unit");
  if (r.Member("min").IsNumber()) s.Min = r.Num("min");
  if (r.Member("max").IsNumber()) s.Max = r.Num("max");
  return s;
}

// Writes at most kMaxDesignFile bytes; the budget counts what was really
// written over the whole import, whatever the archive declares.
Status writeDesignFile(const fs::path& path, const std::function<Result<size_t>(char*, size_t)>& read,
                       size_t& budget) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Fail(fsError(ec, path.parent_path()));
  // trunc overwrites a file of the same path left by an earlier entry or import.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Failf("{}: cannot create", path.string());
  size_t written = 0;
  char buf[64 * 1024];
  // Reads 64 KiB chunks until read reports 0 bytes, which is end of input.
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    written += *n;
    // The per-file check counts the bytes actually read, so a file of exactly 8 MiB passes and one
    // byte more fails, whatever size was declared beforehand.
    if (written > kMaxDesignFile) return Failf("файл {} больше 8 МБ", path.filename().string());
    // The budget is compared before subtracting, so it never wraps below zero. With 100 bytes left
    // and a 200-byte chunk, the import fails.
    if (*n > budget) return Fail("оформление больше 32 МБ");
    budget -= *n;
    out.write(buf, static_cast<std::streamsize>(*n));
    if (!out) return Failf("{}: write failed", path.string());
  }
  out.close();
  // Buffered data is flushed on close, so a write error can first show up here.
  if (!out) return Failf("{}: close failed", path.string());
  return {};
}

}  // namespace

// Only these five fields are serialized. Specs, Defaults, DevKeys and Files stay server-side.
void to_json(ordered_json& j, const Design& d) {
  j = ordered_json{{"id", d.ID}, {"name", d.Name}, {"width", d.Width}, {"height", d.Height}, {"builtin", d.Builtin}};
}

std::optional<std::string> readTreeFile(const server::FileRoot& files, const std::string& rel) {
  auto st = files.Stat(rel);
  // Directories and missing paths both give nullopt, so callers treat them alike as "no such
  // file".
  if (!st || st->dir) return std::nullopt;
  return files.ReadHead(rel, static_cast<size_t>(st->size));
}

// The manifest is required and default-goal.json is optional. The reader's error state is checked
// only once, after all manifest reads, so any bad field type fails the whole design.
Result<Design> readDesign(std::shared_ptr<server::FileRoot> files, std::string id, bool builtin) {
  auto manifestText = readTreeFile(*files, "goal.manifest.json");
  if (!manifestText) return Fail("нет goal.manifest.json");
  auto manifest = ParseOrderedJSON(*manifestText);
  if (!manifest) return FailWrap("goal.manifest.json повреждён", manifest.error());
  OrderedJSONReader r(*manifest);
  Design d;
  d.ID = std::move(id);
  d.Name = std::string(TrimSpace(r.Str("name")));
  // A blank or missing name falls back to the id.
  if (d.Name.empty()) d.Name = d.ID;
  int64_t w = r.Obj("stage").Int("width", 0, kJSONFractionAsInt);
  int64_t h = r.Obj("stage").Int("height", 0, kJSONFractionAsInt);
  // Both sizes must lie in 1..99999, or both keep the 800×600 defaults. For example, width 1920
  // with height 0 keeps 800×600.
  if (w > 0 && h > 0 && w < 100000 && h < 100000) {
    d.Width = static_cast<int>(w);
    d.Height = static_cast<int>(h);
  }
  d.Builtin = builtin;
  // Each key under "fields" becomes one Spec, in the ordered map keyed by field name.
  for (const auto& [key, spec] : r.Obj("fields").Members()) d.Specs[key] = readSpec(spec);
  d.DevKeys = kDevKeys;
  for (const auto& k : r.Member("devFeatures").AsStrs()) d.DevKeys.push_back(k);
  if (!r.Ok()) return FailWrap("goal.manifest.json повреждён", Error(r.Err()));
  if (auto defaults = readTreeFile(*files, "default-goal.json")) {
    auto parsed = ParseOrderedJSON(*defaults);
    if (!parsed) return FailWrap("default-goal.json повреждён", parsed.error());
    // A defaults file that parses but is, say, an array is rejected rather than ignored.
    if (!parsed->is_object()) return FailWrap("default-goal.json повреждён", Error("not an object"));
    d.Defaults = std::move(*parsed);
  }
  // Files is moved last because it is dereferenced above for reading.
  d.Files = std::move(files);
  return d;
}

Status checkDesignPage(std::string_view page) {
  // The page is lower-cased first, so "<HEAD>" counts too.
  if (AsciiLower(page).find("<head>") == std::string::npos) return Fail("в index.html нужен тег <head>");
  // Matches src or href = quote, then "/" followed by a character other than "/" or a quote.
  // "/assets/app.js" is caught, while "assets/app.js" and "//host/x.js" pass.
  static const RE2 kRootPath(R"re((?i)((?:src|href)\s*=\s*["']/[^/"'][^"']*))re");
  std::string found;
  if (RE2::PartialMatch(page, kRootPath, &found))
    return Failf(
        "в index.html путь от корня сайта ({}…): пути к файлам оформления должны быть относительными, например "
        "assets/app.js; Vite собирайте с --base ./",
        std::string(TrimSpace(found)));
  return {};
}

Result<std::string> designID(std::string_view raw) {
  // The id is trimmed and lower-cased first, so " Bar_2 " becomes "bar_2".
  std::string id = AsciiLower(TrimSpace(raw));
  if (id.empty() || id.size() > 64) return Fail("у оформления нужен id до 64 символов");
  for (size_t i = 0; i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    // The c < 0x80 test limits letters and digits to ASCII, whatever the locale's isalnum accepts.
    bool ok = std::isalnum(c) != 0 && c < 0x80;
    // "-" and "_" are allowed only after the first character, so "-x" is rejected while "x-1"
    // passes.
    if (!ok && i > 0 && (c == '-' || c == '_')) ok = true;
    if (!ok) return Failf("id оформления {}: только латиница, цифры, - и _", Quote(id));
  }
  return id;
}

bool allowedDesignFile(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  // Only the last path component is checked, after backslashes become slashes. "a\\b\\app.JS"
  // gives base "app.JS".
  std::string base = n.substr(n.find_last_of('/') == std::string::npos ? 0 : n.find_last_of('/') + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string::npos) return false;
  static const std::vector<std::string> kAllowed = {
      ".js",  ".mjs", ".css", ".html", ".json", ".png",  ".jpg",  ".jpeg", ".gif", ".webp", ".svg",
      ".ogg", ".mp3", ".wav", ".mp4",  ".webm", ".woff", ".woff2", ".ttf", ".otf", ".txt"};
  // The extension runs from the last dot, lower-cased: "x.tar.JS" gives ".js" and is allowed,
  // while a name with no dot is refused.
  std::string ext = AsciiLower(base.substr(dot));
  return std::find(kAllowed.begin(), kAllowed.end(), ext) != kAllowed.end();
}

Result<std::string> locateDesignRoot(const std::string& work) {
  fs::path t(work);
  // Candidates are tried in order: work/dist, work, and then, when work holds exactly one other
  // real subfolder, that subfolder's dist and the subfolder itself. A zip with a top folder
  // "goal/dist/index.html" resolves to work/goal/dist.
  std::vector<fs::path> candidates = {t / "dist", t};
  std::error_code ec;
  std::vector<fs::path> dirs;
  // A listing error just ends the scan, leaving only the candidates built so far.
  for (fs::directory_iterator it(t, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2) && it->path().filename() != "dist") dirs.push_back(it->path());
  }
  if (dirs.size() == 1) {
    candidates.push_back(dirs[0] / "dist");
    candidates.push_back(dirs[0]);
  }
  // The first candidate holding both index.html and goal.manifest.json as regular files wins.
  for (const auto& c : candidates) {
    std::error_code e1, e2;
    if (fs::is_regular_file(c / "index.html", e1) && fs::is_regular_file(c / "goal.manifest.json", e2))
      return c.string();
  }
  return Fail("в оформлении нужны index.html и goal.manifest.json рядом (для Vite — собранная папка dist)");
}

Status copyDesignTree(const std::string& source, const std::string& target, const CopyFault& fault) {
  fs::path src = fs::path(source).lexically_normal();
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return Fail(fsError(ec, target));
  std::vector<fs::path> entries;
  // directory_options::none does not descend into symlinked folders.
  fs::recursive_directory_iterator it(src, fs::directory_options::none, ec);
  if (ec) return Fail(fsError(ec, src));
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(fsError(ec, src));
    std::error_code e2;
    std::string name = it->path().filename().string();
    // Only real folders named node_modules or .git are pruned, together with everything under
    // them.
    if (it->is_directory(e2) && !it->is_symlink(e2) && (name == "node_modules" || name == ".git")) {
      it.disable_recursion_pending();
      continue;
    }
    entries.push_back(it->path());
  }
  if (ec) return Fail(fsError(ec, src));
  // Sorting puts each folder before its contents and makes the copy order, and so the file that
  // trips a limit, repeatable.
  std::sort(entries.begin(), entries.end());
  size_t budget = kMaxDesignTotal;
  for (const auto& p : entries) {
    fs::path rel = p.lexically_relative(src);
    std::error_code e2;
    // symlink_status does not follow links, so a symlink counts as neither folder nor regular file
    // and is skipped below.
    auto st = fs::symlink_status(p, e2);
    if (e2) return Fail(fsError(e2, p));
    if (fs::is_directory(st)) {
      fs::create_directories(fs::path(target) / rel, e2);
      if (e2) return Fail(fsError(e2, fs::path(target) / rel));
      continue;
    }
    // Special files and disallowed extensions are skipped silently rather than failing the copy.
    if (!fs::is_regular_file(st) || !allowedDesignFile(rel.generic_string())) continue;
    auto size = fs::file_size(p, e2);
    if (e2) return Fail(fsError(e2, p));
    if (size > kMaxDesignFile) return Failf("файл {} больше 8 МБ", rel.generic_string());
    // These stat-based checks reject early, and writeDesignFile checks again against the bytes
    // actually copied.
    if (size > budget) return Fail("оформление больше 32 МБ");
    // The test hook runs before each file is opened, and its failure is returned as is.
    if (fault) {
      if (auto st2 = fault(rel.generic_string()); !st2) return st2;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) return Failf("{}: cannot open", p.string());
    auto read = [&in](char* b, size_t n) -> Result<size_t> {
      in.read(b, static_cast<std::streamsize>(n));
      // Only a hard stream error fails. A short last read sets eof and fail but still returns its
      // gcount, and the next read returns 0, which ends the copy.
      if (in.bad()) return Fail("read failed");
      return static_cast<size_t>(in.gcount());
    };
    if (auto w = writeDesignFile(fs::path(target) / rel, read, budget); !w) return w;
  }
  return {};
}

Status unzipDesign(const std::string& zip, const std::string& target) {
  std::error_code ec;
  auto size = fs::file_size(zip, ec);
  if (ec) return Fail(fsError(ec, zip));
  // The archive itself may be no larger than the whole-design limit.
  if (size > kMaxDesignTotal) return Fail("zip больше 32 МБ");
  auto z = packagefs::ZipReader::Open(zip);
  if (!z) return Fail(z.error());
  size_t budget = kMaxDesignTotal;
  int64_t declared = 0;
  for (;;) {
    auto e = z->Next();
    if (!e) return Fail(e.error());
    if (!*e) break;
    std::string name = (*e)->name;
    std::replace(name.begin(), name.end(), '\\', '/');
    // The name is rooted with "/" before cleaning and the root is stripped after, giving a path
    // relative to target.
    std::string rel = server::CleanPath("/" + name);
    if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    // Folders, other entry kinds, empty paths and disallowed extensions are skipped.
    if (rel.empty() || (*e)->kind != packagefs::ZipEntry::Kind::File || !allowedDesignFile(rel)) continue;
    // Declared sizes are checked only when the entry has one. The bytes actually written are still
    // limited through budget in writeDesignFile.
    if ((*e)->size) {
      int64_t s = *(*e)->size;
      if (s > static_cast<int64_t>(kMaxDesignFile)) return Failf("файл {} больше 8 МБ", rel);
      declared += s;
      if (declared > static_cast<int64_t>(kMaxDesignTotal)) return Fail("оформление больше 32 МБ");
    }
    auto read = [&](char* b, size_t n) { return z->Read(b, n); };
    if (auto w = writeDesignFile(fs::path(target) / rel, read, budget); !w) return w;
  }
  return {};
}

const std::vector<Design>& BuiltinDesigns() {
  // A function-local static, so it is built once on first call, and that concurrent first calls
  // see a single initialization is guaranteed by C++.
  static const std::vector<Design> designs = [] {
    std::vector<Design> out;
    const embed::FS& files = embed::donate_designs();
    auto root = server::EmbeddedRoot(files, "designs/");
    for (const auto& entry : root->List("")) {
      // Only listing entries ending in "/" are design folders, and a folder whose manifest fails
      // to load is left out without an error.
      if (!entry.ends_with("/")) continue;
      std::string id = entry.substr(0, entry.size() - 1);
      auto d = readDesign(server::EmbeddedRoot(files, "designs/" + id + "/"), id, true);
      if (!d) continue;
      for (const auto& n : kBuiltinNames)
        if (n.id == id) d->Name = std::string(n.name);
      out.push_back(std::move(*d));
    }
    return out;
  }();
  return designs;
}

bool IsBuiltinID(std::string_view id) {
  for (const auto& d : BuiltinDesigns())
    if (d.ID == id) return true;
  return false;
}

// Returns a copy of the cached list. The first call after construction or invalidate rescans dir_
// under mu_. An empty dir_ yields nothing and never locks.
std::vector<Design> DesignStore::importedDesigns() {
  if (dir_.empty()) return {};
  std::lock_guard lock(mu_);
  if (loaded_) return imported_;
  imported_.clear();
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) dirs.push_back(it->path());
  }
  // Folders are read in sorted order, so the cached list has a stable order.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& p : dirs) {
    std::string id = p.filename().string();
    // Folders named like a built-in, or starting with ".", are ignored, so a built-in id is never
    // shadowed here.
    if (IsBuiltinID(id) || id.starts_with(".")) continue;
    auto d = readDesign(server::FolderRoot(p.string()), id, false);
    // Folders whose design fails to load are left out without an error, and loaded_ is set even
    // then.
    if (d) imported_.push_back(std::move(*d));
  }
  loaded_ = true;
  return imported_;
}

void DesignStore::invalidate() {
  std::lock_guard lock(mu_);
  loaded_ = false;
  imported_.clear();
}

std::vector<Design> DesignStore::list() {
  std::vector<Design> all = BuiltinDesigns();
  for (auto& d : importedDesigns()) all.push_back(std::move(d));
  // stable_sort keeps insertion order among equal names. Names are lower-cased only in ASCII, so
  // non-Latin names compare by their raw bytes.
  std::stable_sort(all.begin(), all.end(), [](const Design& a, const Design& b) {
    bool ah = a.ID == "bar-h", bh = b.ID == "bar-h";
    if (ah != bh) return ah;
    if (a.Builtin != b.Builtin) return a.Builtin;
    return AsciiLower(a.Name) < AsciiLower(b.Name);
  });
  return all;
}

std::optional<Design> DesignStore::byID(std::string_view id) {
  // Built-ins are searched first, so a built-in id always resolves to the built-in design.
  for (const auto& d : BuiltinDesigns())
    if (d.ID == id) return d;
  for (auto& d : importedDesigns())
    if (d.ID == id) return d;
  return std::nullopt;
}

}  // namespace qelm::donate
