/*
 * Manages schedule page designs: the built-in ids, imported packages that each sit in their own
 * folder under designsDir with a manifest.json, and the assembly of one HTML page from a package.
 * Import copies a folder or unzips an archive into a private work folder under byte limits and a
 * file-type allow-list. It then finds the root that holds the page files, picks and checks an id,
 * builds the package in a staging folder beside the designs, and puts it in place with one rename
 * or exchange. ListDesigns reads those folders back, and CustomPage inlines a package's CSS, JS
 * and HTML with the schedule data.
 */
#include "schedule/design.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/text.h"
#include "packagefs/packagefs.h"
#include "platform/platform.h"
#include "platform/tempdir.h"
#include "schedule/image.h"
#include "schedule/page.h"

namespace qelm::schedule {

namespace {

// ReadDesignManifest drops manifest sides outside 320..4000 to 0.
constexpr int64_t kMinSide = 320, kMaxSide = 4000;
constexpr std::string_view kNoDesignsDir = "папка дизайнов не настроена";
constexpr std::string_view kTooLargeTotal = "дизайн больше 32 МБ";

std::string SysError(std::string_view path, int err) { return fmt::format("{}: {}", path, std::strerror(err)); }

// Adds a slash only when dir lacks one; an empty dir gives the name alone, e.g. Join("", "x") is
// "x".
std::string Join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// Everything after the last slash; a path ending in "/" gives "".
std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A name from a package (a manifest's file name, an archive entry) as a
// path inside the package: backslashes as slashes, cleaned as if absolute
// so that ".." cannot climb out, the leading slash dropped. "" is the root.
std::string InsidePath(std::string_view name) {
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    // ".." drops the last kept part and is ignored at the root: "a/../../b" gives "b".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : name) {
    if (c == '/' || c == '\\') flush();
    else part += c;
  }
  flush();
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Uses lstat, so a symlink counts here as neither a regular file nor a folder.
bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a folder, sorted; an error when it cannot be listed.
Result<std::vector<std::string>> Names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(SysError(dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // Sorting gives copy and listing a fixed order that does not depend on readdir.
  std::sort(names.begin(), names.end());
  return names;
}

// What the whole import may still write.
struct Budget {
  // One Budget is shared by every file of a copy or unzip, so it caps their total and not each
  // file alone.
  int64_t left = kMaxDesignTotal;
};

// Writes the bytes `read` gives into path (a new file; parents made),
// counting what is really written: more than 8 MiB fails naming the file,
// more than the budget fails the design. `declared`, when given, is what
// the source promised: a source that gives more (or less) is damaged, and
// is not read past its promise.
Status WriteDesignFile(const std::string& path, const std::function<Result<size_t>(char*, size_t)>& read,
                       Budget& budget, std::optional<int64_t> declared, std::string_view damaged) {
  auto slash = path.rfind('/');
  // The target's parent folders are made here, so archive entries need no folder entries of their
  // own.
  if (auto mk = platform::MkdirAll(path.substr(0, slash), 0755); !mk) return mk;
  // O_NOFOLLOW refuses to write through a symlink at the target; O_TRUNC lets a later entry with
  // the same name replace an earlier one, though both are charged to the budget.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError(path, errno));
  int64_t written = 0;
  Status st;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    written += static_cast<int64_t>(*n);
    // Checked before the chunk is written, so a source that gives more than it promised stops at
    // the chunk that goes past the promise.
    if (declared && written > *declared) {
      st = Fail(std::string(damaged));
      break;
    }
    if (written > kMaxDesignFile) {
      st = Failf("файл {} больше 8 МБ", BaseName(path));
      break;
    }
    // The budget is charged per chunk read: with 100 bytes left, a 64 KiB chunk fails the whole
    // design.
    if (static_cast<int64_t>(*n) > budget.left) {
      st = Fail(std::string(kTooLargeTotal));
      break;
    }
    budget.left -= static_cast<int64_t>(*n);
    // Loops over short writes and retries on EINTR; a write error ends both loops.
    for (size_t off = 0; off < *n && st;) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) st = Fail(SysError(path, errno));
      else off += static_cast<size_t>(w);
    }
    if (!st) break;
  }
  // A source that ends before its promise is damaged too; this is checked only when nothing else
  // failed first.
  if (st && declared && written != *declared) st = Fail(std::string(damaged));
  // close can report a delayed write error, which replaces the status only when no earlier error
  // is already kept.
  if (::close(fd) != 0 && st) st = Fail(SysError(path, errno));
  return st;
}

// Copies from into to below rel, going into subfolders and sharing one budget; each folder is made
// even if nothing in it is allowed.
Status CopyFolder(const std::string& from, const std::string& to, const std::string& rel, Budget& budget) {
  auto names = Names(from);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    const std::string src = Join(from, name);
    // r is the path relative to the copy's root; it names the target and is used for the
    // allow-list test and the size message.
    const std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return Fail(SysError(src, errno));
    if (S_ISDIR(st.st_mode)) {
      // Tools' own folders are never part of what a page loads.
      if (name == "node_modules" || name == ".git") continue;
      if (auto mk = platform::MkdirAll(Join(to, r), 0755); !mk) return mk;
      if (auto c = CopyFolder(src, to, r, budget); !c) return c;
      continue;
    }
    // Links are never followed: a package holds what is in it.
    if (!S_ISREG(st.st_mode) || !detail::AllowedDesignFile(r)) continue;
    // The lstat size fails early; WriteDesignFile counts again what is really read, since the file
    // may grow meanwhile.
    if (st.st_size > kMaxDesignFile) return Failf("файл {} больше 8 МБ", r);
    if (st.st_size > budget.left) return Fail(std::string(kTooLargeTotal));
    int fd = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(SysError(src, errno));
    struct stat opened {};
    // fstat on the opened descriptor catches a swap made between lstat and open.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      // Swapped for something else since it was listed.
      ::close(fd);
      continue;
    }
    auto read = [&](char* b, size_t n) -> Result<size_t> {
      for (;;) {
        ssize_t got = ::read(fd, b, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return Fail(SysError(src, errno));
      }
    };
    // A local file has no promised size, so only the per-file limit and the total limit apply.
    auto w = WriteDesignFile(Join(to, r), read, budget, std::nullopt, "");
    ::close(fd);
    if (!w) return w;
  }
  return {};
}

DesignInfo Info(const std::string& id, const DesignManifest& m) {
  std::string name(TrimUnicodeSpace(m.Name));
  // A blank name falls back to the id, and imported designs are never marked builtin.
  return DesignInfo{id, name.empty() ? id : name, false, m.Width, m.Height};
}

}  // namespace

void to_json(ordered_json& j, const DesignInfo& d) {
  j = ordered_json{{"id", d.ID}, {"name", d.Name}, {"builtin", d.Builtin}, {"width", d.Width}, {"height", d.Height}};
}

const std::vector<DesignInfo>& BuiltinDesigns() {
  static const std::vector<DesignInfo> list = {
      {"night", "Ночь", true, 0, 0},
      {"neon", "Неон", true, 0, 0},
      {"light", "Светлый", true, 0, 0},
      {"photo", "Своё фото или «Duva»", true, 0, 0},
  };
  return list;
}

bool ReservedDesign(std::string_view id) {
  // "custom" is reserved along with every built-in id.
  if (id == "custom") return true;
  return std::any_of(BuiltinDesigns().begin(), BuiltinDesigns().end(), [&](const DesignInfo& d) { return d.ID == id; });
}

// Empty file names and zero sides are left out of the JSON.
void to_json(ordered_json& j, const DesignManifest& m) {
  j = ordered_json{{"id", m.ID}, {"name", m.Name}};
  if (!m.HTML.empty()) j["html"] = m.HTML;
  if (!m.CSS.empty()) j["css"] = m.CSS;
  if (!m.JS.empty()) j["js"] = m.JS;
  if (m.Width != 0) j["width"] = m.Width;
  if (m.Height != 0) j["height"] = m.Height;
}

Result<DesignManifest> ReadDesignManifest(const std::string& dir) {
  DesignManifest m;
  auto text = platform::ReadFile(Join(dir, "manifest.json"));
  // A missing or unreadable manifest.json is not an error: m is returned as constructed, before
  // the default file names below are filled in.
  if (!text) return m;
  auto parsed = ParseJSON(*text);
  if (!parsed) return FailWrap("manifest.json", parsed.error());
  JSONReader r(*parsed);
  r.Expect(JSONKind::Object);
  m.ID = r.Str("id");
  m.Name = r.Str("name");
  m.HTML = r.Str("html");
  m.CSS = r.Str("css");
  m.JS = r.Str("js");
  // A missing width or height is 0.
  m.Width = r.Int("width", 0, kJSONSaturate);
  m.Height = r.Int("height", 0, kJSONSaturate);
  if (!r.Ok()) return FailWrap("manifest.json", Error(r.Err()));
  if (m.HTML.empty()) m.HTML = "widget.html";
  if (m.CSS.empty()) m.CSS = "widget.css";
  if (m.JS.empty()) m.JS = "widget.js";
  // Either side out of range zeroes both, e.g. 300x600 becomes 0x0.
  if (m.Width < kMinSide || m.Width > kMaxSide || m.Height < kMinSide || m.Height > kMaxSide) m.Width = m.Height = 0;
  return m;
}

// The built-ins always come first; an empty, missing or unreadable designsDir lists only them.
std::vector<DesignInfo> ListDesigns(const std::string& designsDir) {
  std::vector<DesignInfo> out = BuiltinDesigns();
  if (designsDir.empty()) return out;
  auto names = Names(designsDir);
  if (!names) return out;
  std::vector<DesignInfo> imported;
  for (const auto& name : *names) {
    auto id = DesignID(name);
    // A folder counts only when its name is already its own id from DesignID, it is not reserved,
    // and it is a real folder and not a link.
    if (!id || *id != name || ReservedDesign(name) || !IsFolder(Join(designsDir, name))) continue;
    auto m = ReadDesignManifest(Join(designsDir, name));
    // A malformed manifest hides that design instead of failing the whole list.
    if (!m) continue;
    imported.push_back(Info(name, *m));
  }
  // Imported designs are sorted by lowercased name, and a stable sort keeps folder-name order for
  // equal names.
  std::stable_sort(imported.begin(), imported.end(), [](const DesignInfo& a, const DesignInfo& b) {
    return LowerUnicode(a.Name) < LowerUnicode(b.Name);
  });
  out.insert(out.end(), imported.begin(), imported.end());
  return out;
}

Result<DesignInfo> ImportDesign(const std::string& designsDir, const std::string& source) {
  if (TrimSpace(designsDir).empty()) return Fail(std::string(kNoDesignsDir));
  struct stat st {};
  // stat follows links, so a symlink to a folder or to a zip is accepted as the source.
  if (::stat(source.c_str(), &st) != 0) return Fail(SysError(source, errno));
  // The work folder and everything unpacked into it are removed when work leaves scope, on every
  // return path.
  auto work = platform::TempDir::Make("qelm-schedule-design-");
  if (!work) return Fail(work.error());
  if (S_ISDIR(st.st_mode)) {
    if (auto c = detail::CopyDesignTree(source, work->Path()); !c) return Fail(c.error());
  } else if (S_ISREG(st.st_mode) && LowerUnicode(source).ends_with(".zip")) {
    if (auto u = detail::UnzipDesign(source, work->Path()); !u) return Fail(u.error());
  } else {
    return Fail("выберите .zip или папку с дизайном");
  }
  auto root = detail::LocateDesignRoot(work->Path());
  if (!root) return Fail(root.error());
  auto m = ReadDesignManifest(*root);
  if (!m) return Fail(m.error());

  // The id comes from the manifest, else from the source's last path part without its last
  // extension: "/d/my-clock/" gives "my-clock", "clock.v2.zip" gives "clock.v2", and ".hidden"
  // stays whole.
  std::string raw(TrimUnicodeSpace(m->ID));
  if (raw.empty()) {
    std::string trimmed = source;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    raw = BaseName(trimmed);
    if (auto dot = raw.rfind('.'); dot != std::string::npos && dot > 0) raw.resize(dot);
  }
  auto id = DesignID(raw);
  if (!id) return Fail(id.error());
  if (ReservedDesign(*id)) return Failf("id {} занят встроенным дизайном: поменяйте id в manifest.json", Quote(*id));
  m->ID = *id;
  if (TrimUnicodeSpace(m->Name).empty()) m->Name = *id;

  // The new package is made whole beside the designs, then takes the
  // place of the old one in one rename: a failure on the way leaves the
  // earlier design of this id as it was.
  if (auto mk = platform::MkdirAll(designsDir, 0755); !mk) return Fail(mk.error());
  // Staging sits inside designsDir itself, so the final rename never crosses filesystems.
  auto staging = platform::TempDir::Make(".import-", designsDir);
  if (!staging) return Fail(staging.error());
  // Copied again from root with a fresh budget, so only the allowed files under the root reach the
  // package.
  if (auto c = detail::CopyDesignTree(*root, staging->Path()); !c) return Fail(c.error());
  // The manifest is rewritten with the chosen id and name, so listing and CustomPage see them
  // later.
  ordered_json mj = *m;
  (void)platform::WriteFile(staging->Path() + "/manifest.json", mj.dump(2) + "\n", 0644);
  ::chmod(staging->Path().c_str(), 0755);
  const std::string target = Join(designsDir, *id);
  // With RENAME_EXCHANGE the staging object still owns its path, which now holds the old package,
  // so its destructor removes that package.
  if (IsFolder(target)) {
    // The old package moves into the staging folder's place and goes
    // with it.
    if (::renameat2(AT_FDCWD, staging->Path().c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
      return Fail(SysError(target, errno));
  } else {
    if (auto r = platform::Rename(staging->Path(), target); !r) return Fail(r.error());
    // After the rename the staging path names nothing, and Release stops the destructor from
    // acting on it.
    staging->Release();
  }
  return Info(*id, *m);
}

namespace {

// Text written inside an element that ends at closing: every "</x" that
// would end it early is written "<\/x".
std::string Inside(std::string_view text, std::string_view closing) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = pos;
    while (at < text.size()) {
      at = text.find("</", at);
      if (at == std::string_view::npos) break;
      std::string_view rest = text.substr(at + 2);
      // The closing name is matched case-insensitively after "</": with "script", "</SCRIPT>"
      // becomes "<\/SCRIPT>" and "</div>" is kept; an empty closing matches every "</".
      if (rest.size() >= closing.size() && AsciiLower(rest.substr(0, closing.size())) == closing) break;
      at += 2;
    }
    // With no match left, the rest of the text is copied as it stands.
    if (at == std::string_view::npos || at >= text.size()) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, at - pos);
    out += "<\\/";
    pos = at + 2;
  }
}

// Escapes &, both quote marks, < and >, so the value cannot end or break a quoted attribute.
std::string AttrEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Builds one page in this order: a base href, root CSS variables for accent and size, the package
// CSS, the data as window.SCHEDULE, the package HTML, then the package JS.
Result<std::string> CustomPage(const std::string& designsDir, std::string_view idText, std::string_view base,
                               const ImageData& data) {
  auto id = DesignID(idText);
  if (!id) return Fail(id.error());
  const std::string dir = Join(designsDir, *id);
  auto m = ReadDesignManifest(dir);
  if (!m) return Fail(m.error());
  auto read = [&](const std::string& name) -> std::string {
    // InsidePath keeps manifest names such as "../x" inside the design folder; a missing file
    // reads as empty.
    auto text = platform::ReadFile(Join(dir, InsidePath(name)));
    return text ? *text : std::string{};
  };
  const std::string html = read(m->HTML), css = read(m->CSS), js = read(m->JS);
  // HTML or JS must have content; CSS alone makes no page.
  if (html.empty() && js.empty()) return Fail(fmt::format("дизайн «{}» не найден или пустой: импортируйте его заново", *id));
  std::string page = "<!doctype html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">\n";
  if (!base.empty()) page += "<base href=\"" + AttrEscape(base) + "\">\n";
  // Doubled braces are literal braces in fmt.
  page += fmt::format(
      "<style>:root{{--accent:{};--width:{}px;--height:{}px}}html,body{{margin:0;width:{}px;height:{}px;overflow:hidden}}"
      "</style>\n",
      data.Accent, data.Width, data.Height, data.Width, data.Height);
  if (!css.empty()) page += "<style>\n" + Inside(css, "style") + "\n</style>\n";
  ordered_json j = data;
  // An empty closing escapes every "</" in the JSON, so no string in the data can end the script
  // element.
  page += "<script>window.SCHEDULE=" + Inside(EncodeJSON(j), "") + ";</script>\n</head><body>\n";
  page += html;
  if (!js.empty()) page += "\n<script>\n" + Inside(js, "script") + "\n</script>";
  page += "\n</body></html>\n";
  return page;
}

Status RemoveDesign(const std::string& designsDir, std::string_view idText) {
  auto id = DesignID(idText);
  if (!id) return Fail(id.error());
  if (ReservedDesign(*id)) return Fail("встроенный дизайн удалить нельзя");
  // Without the folder the path would be relative to wherever the program
  // runs.
  if (TrimSpace(designsDir).empty()) return Fail(std::string(kNoDesignsDir));
  // The id went through DesignID, so the removal stays one folder directly under designsDir.
  return platform::RemoveAll(Join(designsDir, *id));
}

namespace detail {

bool AllowedDesignFile(std::string_view rel) {
  // The extension is taken from the last dot of the lowercased base name, so "Logo.PNG" passes and
  // "a.png.exe" does not.
  static constexpr std::array<std::string_view, 16> kTypes = {
      ".html", ".css", ".js",  ".mjs", ".json", ".png",  ".jpg", ".jpeg",
      ".webp", ".gif", ".svg", ".woff", ".woff2", ".ttf", ".otf", ".txt"};
  std::string base = LowerUnicode(BaseName(rel));
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(base).substr(dot);
  return std::find(kTypes.begin(), kTypes.end(), ext) != kTypes.end();
}

Result<std::string> LocateDesignRoot(const std::string& dir) {
  // Candidates are tried in order: dir/dist, dir, and, when dir has exactly one other subfolder,
  // that subfolder's dist and then the subfolder itself. The first whose manifest points at an
  // existing HTML or JS file wins, e.g. a zip whose only top folder is "clock/" with
  // "clock/dist/widget.html".
  std::vector<std::string> candidates = {Join(dir, "dist"), dir};
  auto names = Names(dir);
  if (!names) return Fail(names.error());
  std::vector<std::string> subs;
  for (const auto& n : *names)
    if (n != "dist" && IsFolder(Join(dir, n))) subs.push_back(Join(dir, n));
  if (subs.size() == 1) {
    candidates.push_back(Join(subs[0], "dist"));
    candidates.push_back(subs[0]);
  }
  for (const auto& c : candidates) {
    auto m = ReadDesignManifest(c);
    // A malformed manifest in any candidate tried before a match fails the import.
    if (!m) return Fail(m.error());
    if (IsRegular(Join(c, InsidePath(m->HTML))) || IsRegular(Join(c, InsidePath(m->JS)))) return c;
  }
  return Fail("в дизайне нужен widget.html или widget.js (для Vite — собранная папка dist)");
}

Status CopyDesignTree(const std::string& from, const std::string& to) {
  Budget budget;
  return CopyFolder(from, to, "", budget);
}

Status UnzipDesign(const std::string& zipPath, const std::string& to) {
  struct stat st {};
  if (::stat(zipPath.c_str(), &st) != 0) return Fail(SysError(zipPath, errno));
  // The archive's own size is capped before it is opened; entry sizes are then checked once as
  // declared and again as really read.
  if (st.st_size > kMaxDesignZip) return Fail("zip больше 32 МБ");
  auto zip = packagefs::ZipReader::Open(zipPath);
  if (!zip) return Fail(zip.error());
  Budget budget;
  int64_t declaredTotal = 0;
  for (;;) {
    auto e = zip->Next();
    if (!e) return Fail(e.error());
    // A null entry marks the end of the archive.
    if (!*e) break;
    const std::string rel = InsidePath((*e)->name);
    // Folders are made for the files in them; links and special entries
    // are never made.
    if (rel.empty() || (*e)->kind != packagefs::ZipEntry::Kind::File || !detail::AllowedDesignFile(rel)) continue;
    // Declared sizes are summed before writing, so an archive that declares too much fails early;
    // entries with no declared size rely on the write budget alone.
    if ((*e)->size) {
      if (*(*e)->size > kMaxDesignFile) return Failf("файл {} больше 8 МБ", rel);
      declaredTotal += *(*e)->size;
      if (declaredTotal > kMaxDesignTotal) return Fail(std::string(kTooLargeTotal));
    }
    auto read = [&](char* b, size_t n) { return zip->Read(b, n); };
    const std::string damaged = fmt::format("zip повреждён: {} не того размера, что указан в архиве", rel);
    // The declared size, when present, lets WriteDesignFile catch entries that unpack to more or
    // fewer bytes than promised.
    if (auto w = WriteDesignFile(Join(to, rel), read, budget, (*e)->size, damaged); !w) return w;
  }
  return {};
}

}  // namespace detail

}  // namespace qelm::schedule
