/*
 * Reads overlay packages and imports them into the overlay folder. Import copies a source folder
 * (CopyTree) or extracts a .zip (Unzip) into a temporary work folder, keeping only allowed file
 * names and enforcing per-file and total size caps; LocateRoot then finds the folder holding
 * widget.js. The manifest there, or the source's name, gives the package id, which is sanitized
 * and checked. The root is copied again into a staging folder inside the overlay folder, the
 * manifest is completed with id and name, and swapIn renames staging into place. ReadManifest and
 * ReadFields turn manifest.json and fields.json into Manifest and OverlayField values, and the
 * to_json overloads write fields back.
 */
#include "overlaypkg/overlaypkg.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/chat/text.h"
#include "packagefs/packagefs.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/tempdir.h"

namespace qelm::overlaypkg {

namespace fs = std::filesystem;

// Trims and lower-cases, then limits the text to 64 bytes; each code point must be a Unicode
// letter or digit, with "-" and "_" allowed only after the first. Example: " My-Pack " becomes
// "my-pack", while "_x" and "a.b" fail.
Result<std::string> sanitizeOverlayID(std::string_view raw) {
  std::string id = chat::TrimLower(raw);
  if (id.empty()) return Fail("id is required");
  if (id.size() > 64) return Fail("id is too long");
  bool first = true;
  for (char32_t c : chat::CodePoints(id)) {
    auto u = static_cast<UChar32>(c);
    bool ok = c != 0xFFFD && (u_isalpha(u) || u_isdigit(u) || (!first && (c == U'-' || c == U'_')));
    if (!ok) return Failf("invalid overlay id {}", Quote(id));
    first = false;
  }
  return id;
}

// ---- manifest.json ----

ordered_json ToJSON(const Manifest& m) {
  return ordered_json{{"id", m.ID}, {"name", m.Name},     {"html", m.HTML},   {"css", m.CSS},
                      {"js", m.JS}, {"script", m.Script}, {"width", m.Width}, {"height", m.Height}};
}

// A package with no manifest.json is valid only if widget.js exists; then the result is an empty
// optional and callers fall back to other sources for the id. Any other read error is returned as
// is. Keys are read through JSONReader, whose Ok is checked once after all reads, and extras lets
// the caller read further keys from the same reader.
Result<std::optional<Manifest>> ReadManifest(const std::string& dir, const ManifestExtras& extras) {
  auto text = platform::ReadFile(platform::Join(dir, "manifest.json"));
  if (!text) {
    if (!text.error().Is(platform::kNotExist)) return Fail(text.error());
    // An error from Exists counts as no widget.js.
    if (platform::Exists(platform::Join(dir, "widget.js")).value_or(false)) return std::optional<Manifest>();
    return Fail("overlay package is missing widget.js");
  }
  auto parsed = ParseJSON(*text);
  if (!parsed) return FailWrap("parse overlay manifest", parsed.error());
  JSONReader r(*parsed);
  Manifest m;
  if (r.Expect(JSONKind::Object) && r.IsObject()) {
    for (auto [key, field] : {std::pair{"id", &m.ID}, std::pair{"name", &m.Name}, std::pair{"html", &m.HTML},
                              std::pair{"css", &m.CSS}, std::pair{"js", &m.JS}, std::pair{"script", &m.Script}})
      *field = r.Str(key);
    m.Width = r.Int("width", 0, kJSONFractionAsInt);
    m.Height = r.Int("height", 0, kJSONFractionAsInt);
    if (extras) extras(r);
  }
  if (!r.Ok()) return FailWrap("parse overlay manifest", Error(r.Err()));
  return std::optional<Manifest>(std::move(m));
}

// ---- fields.json ----

namespace {

// The text form of a JSON value: strings unchanged, booleans as words,
// numbers in their shortest plain form (20, 0.5), anything else as JSON.
std::string textForm(const OrderedJSONReader& v) {
  // A missing member gives a null value and so an empty text; integers take the last branch, so 20
  // becomes "20".
  const ordered_json* j = v.Value();
  if (j == nullptr) return "";
  if (j->is_string()) return v.AsStr();
  if (j->is_boolean()) return v.AsBool() ? "true" : "false";
  // fmt's default float form is the shortest one that reads back the same, so 0.5 stays "0.5".
  if (j->is_number_float()) return chat::Trim(fmt::format("{}", v.AsNum()));
  return chat::Trim(v.AsText());
}

// A number, or the decimal number a text begins with; else 0.
double numberOf(const OrderedJSONReader& v) {
  if (v.IsNumber()) return v.AsNum();
  if (!v.IsString()) return 0;
  std::string s = chat::Trim(v.AsStr());
  double d = 0;
  // from_chars reads the number at the start of the text, so "12px" gives 12; text with no leading
  // number ("px", "+5") or a non-finite result such as "inf" gives 0.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && p != s.data() && std::isfinite(d) ? d : 0;
}

ordered_json plainNumber(double v) {
  double whole = 0;
  // Whole values below 9e15 in size, which is under 2^53 where every integer is exact in a double,
  // are written as integers, so 20.0 encodes as 20; 0.5 and larger values stay doubles.
  if (std::isfinite(v) && std::modf(v, &whole) == 0.0 && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

// Every text is read through textForm, so a number or boolean label or value still becomes text;
// an empty label falls back to the key, and group is read only when it is a string.
OverlayField readField(const std::string& key, const OrderedJSONReader& v) {
  OverlayField f;
  f.Key = key;
  f.Type = chat::TrimLower(textForm(v.Member("type")));
  f.Label = chat::Trim(textForm(v.Member("label")));
  if (f.Label.empty()) f.Label = key;
  f.Value = textForm(v.Member("value"));
  if (OrderedJSONReader g = v.Member("group"); g.IsString()) f.Group = chat::Trim(g.AsStr());
  f.Min = numberOf(v.Member("min"));
  f.Max = numberOf(v.Member("max"));
  f.Step = numberOf(v.Member("step"));
  // Options are read only for dropdowns: an array gives each element as both value and label, and
  // an object gives each key as value with its text as label, or the key again when that text is
  // empty.
  if (f.Type == "dropdown") {
    OrderedJSONReader o = v.Member("options");
    if (o.IsArray()) {
      for (const OrderedJSONReader& el : o.Elements()) {
        std::string s = textForm(el);
        f.Options.push_back({s, s});
      }
    } else if (o.IsObject()) {
      for (const auto& [val, label] : o.Members()) {
        std::string l = textForm(label);
        f.Options.push_back({val, l.empty() ? val : l});
      }
    }
  }
  return f;
}

}  // namespace

void to_json(ordered_json& j, const FieldOption& o) { j = ordered_json{{"value", o.Value}, {"label", o.Label}}; }

void to_json(ordered_json& j, const OverlayField& f) {
  j = ordered_json{{"key", f.Key}, {"type", f.Type}, {"label", f.Label}, {"value", f.Value}};
  // Zero numbers are left out, so an explicit 0 and a missing min, max or step are written the
  // same way.
  if (f.Min != 0) j["min"] = plainNumber(f.Min);
  if (f.Max != 0) j["max"] = plainNumber(f.Max);
  if (f.Step != 0) j["step"] = plainNumber(f.Step);
  if (!f.Group.empty()) j["group"] = f.Group;
  if (!f.Options.empty()) j["options"] = f.Options;
}

// Any problem reading or parsing, or a top level that is not an object, gives no fields rather
// than an error.
std::vector<OverlayField> ReadFields(const std::string& path, const FieldRules& rules) {
  auto text = platform::ReadFile(path);
  if (!text) return {};
  // An ordered object keeps each key at its first place with its last value.
  auto j = ParseOrderedJSON(*text);
  if (!j || !j->is_object()) return {};
  auto members = OrderedJSONReader(*j).Members();
  // With objectsOnly, a single member that is not an object rejects the whole file; otherwise such
  // members are just skipped below.
  if (rules.objectsOnly &&
      std::any_of(members.begin(), members.end(), [](const auto& m) { return !m.second.IsObject(); }))
    return {};
  // Key order sorts names by byte value; otherwise the file's own order is kept.
  if (rules.order == FieldRules::Order::Key)
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<OverlayField> out;
  for (const auto& [key, v] : members) {
    if (!v.IsObject()) continue;
    OverlayField f = readField(key, v);
    // skipped is compared with the trimmed, lower-cased type, so its entries match only when
    // written in lower case.
    if (std::find(rules.skipped.begin(), rules.skipped.end(), f.Type) != rules.skipped.end()) continue;
    out.push_back(std::move(f));
  }
  return out;
}

// ---- importing ----

namespace {

// ENOENT is tagged with kNotExist so callers can test Is(kNotExist) as they do for platform
// errors; other errors carry only the message.
Error sysError(std::string_view op, const std::string& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, std::strerror(err));
  return err == ENOENT ? Error(std::string(platform::kNotExist), msg) : Error(msg);
}

// Writes one file from a chunk source, counting what is written: more than
// kMaxPackageFile bytes removes the partial file and fails with tooLarge.
// The bytes written.
template <class ReadFn>
Result<int64_t> writeLimited(const fs::path& target, ReadFn read, const std::string& tooLarge) {
  // CreateNew fails when the file already exists; only then is the file removed and created once
  // more.
  auto out = platform::File::CreateNew(target.string(), 0644);
  if (!out && platform::Exists(target.string()).value_or(false)) {
    // An archive may name a file twice; the later entry wins.
    (void)platform::Remove(target.string());
    out = platform::File::CreateNew(target.string(), 0644);
  }
  if (!out) return Fail(out.error());
  int64_t written = 0;
  std::array<char, 64 * 1024> buf{};
  // Every failure after creation closes and deletes the partial file, so a failed write leaves
  // nothing behind.
  auto fail = [&](Error e) -> Result<int64_t> {
    (void)out->Close();
    (void)platform::Remove(target.string());
    return Fail(std::move(e));
  };
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    // read returns 0 at the end of the source.
    if (*n == 0) break;
    written += static_cast<int64_t>(*n);
    // The count is checked before writing, so no more than kMaxPackageFile bytes reach the disk; a
    // source of exactly that size passes.
    if (written > kMaxPackageFile) return fail(Error(tooLarge));
    if (auto w = out->Write(std::string_view(buf.data(), *n)); !w) return fail(w.error());
  }
  if (auto c = out->Close(); !c) return fail(c.error());
  return written;
}

bool hasWidget(const fs::path& dir) {
  struct stat st {};
  // stat follows links, and the result must be a regular file, so a folder named widget.js does
  // not count.
  return ::stat((dir / "widget.js").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entries of a folder in byte order of their names.
Result<std::vector<fs::path>> sortedEntries(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return Failf("read folder {}: {}", dir.string(), ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Failf("read folder {}: {}", dir.string(), ec.message());
    out.push_back(it->path());
  }
  // Sorting by name bytes makes the copy order, and so which error is reported first, the same
  // whatever order the folder listing gives.
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

// rel is the path below source and target being walked, and total is shared by all recursive
// calls, so the folder cap counts every copied file.
Status copyTreeInto(const fs::path& source, const fs::path& target, const fs::path& rel, int64_t& total,
                    const PackageKind& kind, const PackageFault& fault) {
  auto entries = sortedEntries(source / rel);
  if (!entries) return Fail(entries.error());
  for (const auto& p : *entries) {
    std::string name = p.filename().string();
    fs::path r = rel / name;
    // lstat: a link is never followed, whatever it names; a link named
    // x.js could otherwise publish any file of the computer.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Fail(sysError("stat", p.string(), errno));
    // Under other hostile settings a link is neither refused nor copied: it is not a folder or a
    // regular file, so the check below skips it.
    if (S_ISLNK(st.st_mode) && kind.hostile == PackageKind::Hostile::Refuse)
      return Failf("file {} is a link", r.generic_string());
    if (S_ISDIR(st.st_mode)) {
      // node_modules and .git are skipped at any depth, with all their contents.
      if (name == "node_modules" || name == ".git") continue;
      if (auto mk = platform::MkdirAll((target / r).string(), 0755); !mk) return mk;
      if (auto c = copyTreeInto(source, target, r, total, kind, fault); !c) return c;
      continue;
    }
    if (!S_ISREG(st.st_mode) || !AllowedName(name, kind)) continue;
    // The size from lstat gives an early refusal; writeLimited checks again while copying in case
    // the file has grown, reporting kind.grownFile.
    if (st.st_size > kMaxPackageFile) return Failf("file {} is larger than 8 MB", r.generic_string());
    // fault, when set, runs before each file copy and can stop the copy with its error.
    if (fault)
      if (auto f = fault("copy"); !f) return f;
    auto in = platform::File::OpenRead(p.string());
    if (!in) return Fail(in.error());
    auto n = writeLimited(target / r, [&](char* b, size_t sz) { return in->Read(b, sz); }, kind.grownFile);
    if (!n) return Fail(n.error());
    total += *n;
    // Only kinds with capFolder limit the whole tree, and the count includes the file that went
    // over.
    if (kind.capFolder && total > kMaxPackageTotal) return Fail("overlay folder is larger than 32 MB");
  }
  return {};
}

// A zip entry's name as a path below the package: "\" read as "/", empty
// and "." steps dropped. An absolute name or a ".." step climbing above the
// root fails under Refuse; under Contain it stays inside.
Result<std::string> entryPath(std::string name, PackageKind::Hostile hostile) {
  // Examples: "a\b/./c//" becomes "a/b/c"; "x/../../y" fails under Refuse and becomes "y" under
  // Contain; "C:/x" fails under Refuse and otherwise stays "C:/x", a relative path below the root.
  const std::string original = name;
  std::replace(name.begin(), name.end(), '\\', '/');
  const bool refuse = hostile == PackageKind::Hostile::Refuse;
  bool drive = name.size() >= 2 && name[1] == ':' &&
               ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (refuse && (name.starts_with('/') || drive)) return Failf("zip entry {} has an absolute path", Quote(original));
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop runs while start equals the size as well, so the last element is read even when it is
  // empty, as after a trailing "/".
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view el(name.data() + start, end - start);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
      else if (refuse) return Failf("zip entry {} leaves the package", Quote(original));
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
  // A trailing "/" leaves an empty filename, so the path is walked up to its last named step; the
  // parent_path check stops at a root such as "/", whose parent is itself.
  fs::path p(source);
  while (!p.empty() && p.filename().empty() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return p.stem().string();
}

// Writes the completed manifest: a failure leaves the package without it,
// which still lists under its folder name, so it fails nothing.
void completeManifest(const std::string& dir, const std::optional<Manifest>& read, const std::string& id,
                      const PackageKind& kind) {
  // Nothing is written when a FileKeys package has no manifest at all, or when id and name are
  // both already set.
  if (!read && kind.form == PackageKind::ManifestForm::FileKeys) return;
  Manifest m = read.value_or(Manifest{});
  if (!chat::Trim(m.ID).empty() && !chat::Trim(m.Name).empty()) return;
  if (chat::Trim(m.ID).empty()) m.ID = id;
  if (chat::Trim(m.Name).empty()) m.Name = id;
  const std::string path = platform::Join(dir, "manifest.json");
  ordered_json out = ToJSON(m);
  // FileKeys reads the existing file back and sets only id and name, keeping every other key; the
  // other form writes the whole Manifest, so keys it does not hold are dropped.
  if (kind.form == PackageKind::ManifestForm::FileKeys) {
    out = ordered_json::object();
    if (auto text = platform::ReadFile(path))
      if (auto parsed = ParseOrderedJSON(*text); parsed && parsed->is_object()) out = std::move(*parsed);
    out["id"] = m.ID;
    out["name"] = m.Name;
  }
  (void)platform::WriteFile(path, EncodeJSONFile(out), 0644);
}

// Puts staging in place of dest. The old package is parked beside it first
// and goes last, once the new one is in place; when the swap fails it is
// put back.
Status swapIn(const std::string& overlayDir, platform::TempDir& staging, const fs::path& dest) {
  std::optional<platform::TempDir> parked;
  struct stat old {};
  // lstat makes anything at dest, even a link, get moved aside rather than followed.
  if (::lstat(dest.c_str(), &old) == 0) {
    auto park = platform::TempDir::Make(".old-", overlayDir);
    if (!park) return Fail(park.error());
    if (auto mv = platform::Rename(dest.string(), *park / "pkg"); !mv) return Fail(mv.error());
    parked = std::move(*park);
  }
  // When the rename fails, the old package is renamed back to dest.
  if (auto mv = platform::Rename(staging.Path(), dest.string()); !mv) {
    if (parked && !platform::Rename(*parked / "pkg", dest.string())) (void)parked->Release();
    return Fail(mv.error());
  }
  (void)staging.Release();
  return {};
}

}  // namespace

// The base name after the last "/" is compared in lower case, so "dist/Widget.JS" passes; other
// names pass when that lower-cased base ends with one of kind.extensions.
bool AllowedName(std::string_view name, const PackageKind& kind) {
  static const std::array<std::string_view, 5> names{"manifest.json", "fields.json", "widget.html", "widget.css",
                                                     "widget.js"};
  auto slash = name.find_last_of('/');
  std::string base = chat::Lower(slash == std::string_view::npos ? name : name.substr(slash + 1));
  if (std::find(names.begin(), names.end(), base) != names.end()) return true;
  return std::any_of(kind.extensions.begin(), kind.extensions.end(),
                     [&](const std::string& e) { return base.ends_with(e); });
}

Status CopyTree(const std::string& source, const std::string& target, const PackageKind& kind,
                const PackageFault& fault) {
  // Each call counts its own total from zero.
  if (auto mk = platform::MkdirAll(target, 0755); !mk) return mk;
  int64_t total = 0;
  return copyTreeInto(source, target, {}, total, kind, fault);
}

// The archive's own size is checked before it is opened; entries are then handled in archive
// order, each path made safe by entryPath before it is used.
Status Unzip(const std::string& archivePath, const std::string& target, const PackageKind& kind) {
  struct stat st {};
  if (::stat(archivePath.c_str(), &st) != 0) return Fail(sysError("stat", archivePath, errno));
  if (st.st_size > kMaxPackageTotal) return Fail("zip is larger than 32 MB");

  auto zip = packagefs::ZipReader::Open(archivePath);
  if (!zip) return Fail(zip.error());
  const fs::path root(target);
  int64_t total = 0;
  for (;;) {
    auto e = zip->Next();
    if (!e) return Fail(e.error());
    if (!*e) break;
    auto rel = entryPath((*e)->name, kind.hostile);
    if (!rel) return Fail(rel.error());
    // The link check comes after entryPath, so a bad path is reported first even for a link.
    if ((*e)->kind == packagefs::ZipEntry::Kind::Link && kind.hostile == PackageKind::Hostile::Refuse)
      return Failf("zip entry {} is a link", Quote((*e)->name));
    if (rel->empty()) continue;  // the root itself
    const fs::path out = root / *rel;
    if ((*e)->kind == packagefs::ZipEntry::Kind::Folder) {
      if (auto mk = platform::MkdirAll(out.string(), 0755); !mk) return mk;
      continue;
    }
    // Links (symbolic or hard) and special files are never made.
    if ((*e)->kind != packagefs::ZipEntry::Kind::File || !AllowedName(*rel, kind)) continue;
    const std::string tooLarge = fmt::format("file {} is larger than 8 MB", *rel);
    // A declared size over the cap fails early; writeLimited applies the same cap to the bytes
    // actually read, which also covers entries without a declared size.
    if ((*e)->size && *(*e)->size > kMaxPackageFile) return Fail(tooLarge);
    if (auto mk = platform::MkdirAll(out.parent_path().string(), 0755); !mk) return mk;
    auto n = writeLimited(out, [&](char* b, size_t sz) { return zip->Read(b, sz); }, tooLarge);
    if (!n) return Fail(n.error());
    total += *n;
    // Unlike CopyTree, the total cap here always applies.
    if (total > kMaxPackageTotal) return Fail("unzipped overlay is larger than 32 MB");
  }
  return {};
}

// widget.js is looked for in the work folder, then in its dist, and, only when the work folder
// holds exactly one subfolder, in that subfolder and its dist; lstat keeps links to folders out of
// the count. Example: a zip holding only "Fancy/widget.js" gives work/Fancy as the root.
Result<std::string> LocateRoot(const std::string& work) {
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

Result<std::string> Import(const std::string& overlayDir, const std::string& sourceRaw, const PackageKind& kind,
                           const PackageFault& fault) {
  if (chat::Trim(overlayDir).empty()) return Fail("overlay directory is not configured");
  const std::string source = chat::Trim(sourceRaw);
  if (source.empty()) return Fail("source path is required");
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Fail(sysError("stat", source, errno));

  // The source is first copied or extracted into a work folder, without fault, so the root can be
  // found before anything lands in the overlay folder.
  auto work = platform::TempDir::Make(kind.tempPrefix);
  if (!work) return Fail(work.error());
  if (S_ISDIR(st.st_mode)) {
    if (auto c = CopyTree(source, work->Path(), kind); !c) return Fail(c.error());
  } else if (chat::Lower(source).ends_with(".zip")) {
    if (auto u = Unzip(source, work->Path(), kind); !u) return Fail(u.error());
  } else {
    return Fail("import a .zip or a folder");
  }

  auto root = LocateRoot(work->Path());
  if (!root) return Fail(root.error());
  auto manifest = ReadManifest(*root, kind.manifestKeys);
  if (!manifest) return Fail(manifest.error());
  // The id comes from the manifest first, then from the source's stem, then, only when there is no
  // manifest and idFromRootFolder is set, from the name of a root below the work folder. Example:
  // "Cool-Widget.zip" gives "cool-widget", while "Fancy Pack.zip" fails sanitizing because of its
  // space.
  std::string rawID = *manifest ? chat::Trim((*manifest)->ID) : "";
  if (rawID.empty()) {
    rawID = sourceStem(source);
    if (!*manifest && kind.idFromRootFolder && *root != work->Path()) rawID = fs::path(*root).filename().string();
  }
  auto id = sanitizeOverlayID(rawID);
  if (!id) return Fail(id.error());
  if (kind.checkID)
    if (auto c = kind.checkID(*id); !c) return Fail(c.error());

  if (auto mk = platform::MkdirAll(overlayDir, 0755); !mk) return Fail(mk.error());
  // The new copy is made beside the old package (the same disk, so the
  // swap is a rename) under a name that never lists as a package.
  auto staging = platform::TempDir::Make(".import-", overlayDir);
  // Once made, the staging folder gets mode 0755, the same as the folders MkdirAll makes, since
  // the rename turns it into the package folder.
  if (!staging) return Fail(staging.error());
  ::chmod(staging->Path().c_str(), 0755);
  if (auto c = CopyTree(*root, staging->Path(), kind, fault); !c) return Fail(c.error());
  // The manifest is completed in staging before the swap, so the installed package already carries
  // its id and name.
  completeManifest(staging->Path(), *manifest, *id, kind);
  // The sanitized id also names the package folder inside overlayDir.
  if (auto s = swapIn(overlayDir, *staging, fs::path(overlayDir) / *id); !s) return Fail(s.error());
  return *id;
}

}  // namespace qelm::overlaypkg
