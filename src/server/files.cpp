/*
 * Serves static files over HTTP from either a folder on disk or an embedded file set, both behind
 * the FileRoot interface of Stat, List, ReadHead and WriteBody. ServeFiles takes GET and HEAD
 * requests. It cleans the path and redirects so that folders end in a slash and files do not. A
 * folder is answered with its index.html or with a generated listing. It honours
 * If-Modified-Since, and takes the Content-Type from the extension or else by sniffing the first
 * 512 bytes. A single byte range gets 206, and anything else gets the whole file. ServeFolderBelow
 * builds a fresh Folder root per request under a URL prefix.
 */
#include "server/files.h"

#include <sys/stat.h>

#include <cstdlib>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/text.h"
#include "server/routes.h"

namespace qelm::server {

namespace {

namespace fs = std::filesystem;

// A folder on disk. Names are resolved (links followed) before anything is
// read, and only regular files and folders whose resolved path stays inside
// the folder are reachable: a link placed in the folder must not hand out
// files from elsewhere on the machine.
class Folder : public FileRoot {
 public:
  explicit Folder(std::string dir) : dir_(std::move(dir)) {}
  // An empty rel names the folder itself.
  std::string Full(const std::string& rel) const { return rel.empty() ? dir_ : dir_ + "/" + rel; }
  // The resolved path of rel, when it lies inside the (resolved) folder.
  std::optional<std::string> Inside(const std::string& rel) const {
    // Both the folder and the target are resolved again on every call, so a path that does not
    // exist, or a folder that has gone, yields nullopt; realpath's malloc'd buffers are freed at
    // once.
    char* root = ::realpath(dir_.c_str(), nullptr);
    if (root == nullptr) return std::nullopt;
    std::string r(root);
    std::free(root);
    char* full = ::realpath(Full(rel).c_str(), nullptr);
    if (full == nullptr) return std::nullopt;
    std::string f(full);
    std::free(full);
    // Inside means equal to the root, or the root followed by '/', so root "/srv/a" does not admit
    // "/srv/ab"; a root of "/" is special-cased because every path starts with it and the next
    // character is not a slash.
    if (f != r && !(f.starts_with(r) && (r == "/" || f[r.size()] == '/'))) return std::nullopt;
    return f;
  }
  // Sockets, devices and other non-regular entries read as absent, just like paths outside the
  // folder.
  std::optional<Entry> Stat(const std::string& rel) const override {
    auto path = Inside(rel);
    if (!path) return std::nullopt;
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::nullopt;
    return Entry{S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size), st.st_mtime};
  }
  // Each entry goes back through Stat, so links leading outside and special files drop out of the
  // listing; an unreadable folder gives an empty list because the iterator takes an error code.
  std::vector<std::string> List(const std::string& rel) const override {
    std::vector<std::string> out;
    auto dir = Inside(rel);
    if (!dir) return out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*dir, ec)) {
      std::string name = e.path().filename().string();
      auto st = Stat(rel.empty() ? name : rel + "/" + name);
      if (!st) continue;
      out.push_back(name + (st->dir ? "/" : ""));
    }
    // Byte-wise order, so "B.txt" sorts before "a.txt".
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns fewer than n bytes for a short file, and an empty string when the file cannot be
  // opened, since gcount is then 0.
  std::string ReadHead(const std::string& rel, size_t n) const override {
    auto path = Inside(rel);
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    std::string buf(n, '\0');
    in.read(buf.data(), static_cast<std::streamsize>(n));
    buf.resize(static_cast<size_t>(in.gcount()));
    return buf;
  }
  void WriteBody(ResponseWriter& w, const std::string& rel, uint64_t offset, uint64_t length) const override {
    auto path = Inside(rel);
    if (!path) return w.WriteHeader(404);
    // The resolved path: a link swapped in after the check is not followed
    // (the transport opens it without following a final link).
    w.WriteFile(*path, offset, length);
  }

 private:
  std::string dir_;
};

// Files live at prefix_ + rel; a folder exists only as a common path prefix of some file. No mtime
// is known, so conditional requests never get 304. The file set is held by reference and must
// outlive this root.
class Embedded : public FileRoot {
 public:
  Embedded(const embed::FS& fs, std::string prefix) : fs_(fs), prefix_(std::move(prefix)) {}
  std::optional<Entry> Stat(const std::string& rel) const override {
    // The empty rel is always a folder, even with nothing under it; a file match wins over a
    // folder of the same name.
    if (auto f = fs_.Find(prefix_ + rel); f && !rel.empty()) return Entry{false, f->size(), std::nullopt};
    std::string dir = prefix_ + rel + (rel.empty() ? "" : "/");
    if (!fs_.Under(dir).empty() || rel.empty()) return Entry{true, 0, std::nullopt};
    return std::nullopt;
  }
  // Keeps the first path component after dir, with a trailing slash when the file is deeper; e.g.
  // dir "web/" over "web/a.css" and "web/img/x.png" gives "a.css" and "img/". The set removes
  // duplicates and sorts.
  std::vector<std::string> List(const std::string& rel) const override {
    std::string dir = prefix_ + rel + (rel.empty() ? "" : "/");
    std::set<std::string> names;
    for (const auto& f : fs_.Under(dir)) {
      auto rest = f.path.substr(dir.size());
      auto slash = rest.find('/');
      names.insert(slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1)));
    }
    return {names.begin(), names.end()};
  }
  std::string ReadHead(const std::string& rel, size_t n) const override {
    auto f = fs_.Find(prefix_ + rel);
    return f ? std::string(f->substr(0, n)) : std::string();
  }
  void WriteBody(ResponseWriter& w, const std::string& rel, uint64_t offset, uint64_t length) const override {
    if (auto f = fs_.Find(prefix_ + rel)) w.Write(f->substr(offset, length));
  }

 private:
  const embed::FS& fs_;
  std::string prefix_;
};

// Covers both element text and double-quoted attribute values, which the listing links use.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Trailing slashes are dropped first: "/a/b/" gives "b", "a" gives "a".
std::string Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// A byte span given as a start and a count, not an end.
struct Range {
  uint64_t start, length;
};

// nullopt: malformed or unsatisfiable; an empty list: no Range header.
std::optional<std::vector<Range>> ParseRanges(std::string_view h, uint64_t size) {
  std::vector<Range> out;
  if (h.empty()) return out;
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  bool overlap = false;
  while (!h.empty()) {
    auto comma = h.find(',');
    auto spec = h.substr(0, comma);
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
    while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
    if (spec.empty()) continue;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto a = spec.substr(0, dash), b = spec.substr(dash + 1);
    auto num = [](std::string_view s, uint64_t& v) {
      // At most 19 digits, so v*10+digit stays below 2^64: 9999999999999999999 is under
      // 18446744073709551615.
      if (s.empty() || s.size() > 19) return false;
      v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return true;
    };
    uint64_t x = 0, y = 0;
    if (a.empty()) {  // the last y bytes
      if (!num(b, y)) return std::nullopt;
      // A suffix longer than the file means the whole file: "-5000" of 1000 bytes gives {0,1000}.
      if (y > size) y = size;
      // Of an empty file no suffix is satisfiable: there is no last byte.
      if (y == 0) continue;
      out.push_back({size - y, y});
    } else {
      if (!num(a, x)) return std::nullopt;
      // A start at or past the end cannot be satisfied; it is dropped rather than failing the
      // whole header.
      if (x >= size) continue;
      if (b.empty()) {
        y = size - 1;
      } else {
        // An end before its start is malformed; an end past the file is cut to the last byte.
        if (!num(b, y) || y < x) return std::nullopt;
        if (y >= size) y = size - 1;
      }
      out.push_back({x, y - x + 1});
    }
    // Set once any spec survives, so a header whose specs were all skipped is refused.
    overlap = true;
  }
  if (!overlap) return std::nullopt;
  return out;
}

}  // namespace

std::shared_ptr<FileRoot> FolderRoot(std::string dir) { return std::make_shared<Folder>(std::move(dir)); }
std::shared_ptr<FileRoot> EmbeddedRoot(const embed::FS& fs, std::string prefix) {
  return std::make_shared<Embedded>(fs, std::move(prefix));
}

// Looks up the lowercased extension of the last path component; "photo.JPG" gives image/jpeg,
// while "a.tar.gz" and a name with no dot give "", which sends the caller on to sniffing.
std::string ContentTypeByExtension(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".aac", "audio/aac"}, {".apng", "image/apng"}, {".avif", "image/avif"}, {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"}, {".csv", "text/csv; charset=utf-8"}, {".flac", "audio/flac"},
      {".gif", "image/gif"}, {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"}, {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"}, {".m4a", "audio/mp4"},
      {".m4v", "video/mp4"}, {".mjs", "text/javascript; charset=utf-8"}, {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"}, {".mp4", "video/mp4"}, {".oga", "audio/ogg"}, {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"}, {".opus", "audio/ogg"}, {".otf", "font/otf"}, {".pdf", "application/pdf"},
      {".png", "image/png"}, {".svg", "image/svg+xml"}, {".ttf", "font/ttf"}, {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"}, {".wav", "audio/wav"}, {".webm", "video/webm"}, {".webp", "image/webp"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".xml", "text/xml; charset=utf-8"}, {".zip", "application/zip"},
  };
  auto base = Base(name);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  auto it = types.find(AsciiLower(base.substr(dot)));
  return it == types.end() ? "" : it->second;
}

// Looks at no more than 512 bytes. The HTML tags match case-insensitively and need a following
// space or '>', so "<Bx" is not "<B". The text must also be longer than the tag. Order matters:
// the earlier checks win. The final scan calls any control byte other than tab, LF, FF, CR and ESC
// binary.
std::string SniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  // Leading white space is skipped only for the markup signatures.
  size_t ws = 0;
  while (ws < head.size() && std::string_view("\t\n\x0c\r ").find(head[ws]) != std::string_view::npos) ++ws;
  auto markup = head.substr(ws);
  static const char* htmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                   "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* tag : htmlTags) {
    std::string_view t(tag);
    if (markup.size() > t.size() && AsciiLower(markup.substr(0, t.size())) == AsciiLower(t)) {
      char next = markup[t.size()];
      if (t == "<!--" || next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  // Unlike the tags this match is case-sensitive, though it also comes after the skipped white
  // space.
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // The binary signatures below must begin at the very first byte; no white space is skipped.
  auto starts = [&](std::string_view sig) { return head.starts_with(sig); };
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("\xFE\xFF") || starts("\xFF\xFE") || starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // The length checks come before substr(8, …) so a short head cannot make substr start past its
  // end.
  if (head.size() >= 14 && starts("RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WAVE") return "audio/wave";
  if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "AVI ") return "video/avi";
  if (head.size() >= 12 && (starts("FORM")) && head.substr(8, 4) == "AIFF") return "audio/aiff";
  if (starts("ID3")) return "audio/mpeg";
  if (starts(std::string_view("OggS\x00", 5))) return "application/ogg";
  if (starts("MThd")) return "audio/midi";
  if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("OTTO")) return "font/otf";
  if (starts(std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  // An MP3 frame with no ID3 tag: 0xFF, then a byte whose top three bits are set.
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF && (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0)
    return "audio/mpeg";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("Rar!\x1A\x07")) return "application/x-rar-compressed";
  if (starts(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  for (unsigned char c : head)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Always UTC in the fixed IMF-fixdate form, e.g. 0 becomes "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Only that exact form is accepted, with no trailing text; an absent header is the empty string
// and gives nullopt. timegm reads the fields as UTC.
std::optional<std::time_t> ParseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

void ServeFiles(const Request& req, ResponseWriter& w, const FileRoot& root, std::string_view rel) {
  if (req.method != "GET" && req.method != "HEAD") {
    WriteError(w, 405, kMethodNotAllowed);
    return;
  }
  // name is the cleaned path without its leading or trailing slash; the empty name is the root.
  std::string upath = CleanPath("/" + std::string(rel));
  std::string name = upath.substr(1);
  if (!name.empty() && name.back() == '/') name.pop_back();
  // A NUL byte would cut the path short at the C calls below.
  if (name.find('\0') != std::string::npos) {
    WriteError(w, 404, kNotFound);
    return;
  }
  // A direct request for index.html is sent to its folder, so each folder page has one URL.
  if (upath.ends_with("/index.html")) {
    Redirect(w, "./", 301);
    return;
  }
  auto st = root.Stat(name);
  if (!st) {
    WriteError(w, 404, kNotFound);
    return;
  }
  // The redirects stay relative through Base: a folder asked for as "/docs/guide" goes to
  // "guide/", and a file asked for as "/docs/a.txt/" goes to "../a.txt".
  bool urlHasSlash = !req.path.empty() && req.path.back() == '/';
  if (st->dir && !urlHasSlash) {
    Redirect(w, EscapePath(Base(req.path)) + "/", 301);
    return;
  }
  if (!st->dir && urlHasSlash) {
    Redirect(w, "../" + EscapePath(Base(req.path)), 301);
    return;
  }
  if (st->dir) {
    std::string index = name.empty() ? "index.html" : name + "/index.html";
    if (auto ix = root.Stat(index); ix && !ix->dir) {
      name = index;
      st = ix;
    } else {
      // Only roots that know an mtime can answer 304 for a listing.
      if (auto ims = ParseHTTPDate(req.headers.Get("If-Modified-Since")); ims && st->mtime && *st->mtime <= *ims) {
        w.WriteHeader(304);
        return;
      }
      std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
      for (const auto& entry : root.List(name))
        html += "<a href=\"" + HTMLEscape(EscapePath(entry)) + "\">" + HTMLEscape(entry) + "</a>\n";
      html += "</pre>\n";
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      if (st->mtime) w.Header().Set("Last-Modified", FormatHTTPDate(*st->mtime));
      w.Write(html);
      return;
    }
  }

  // Compared in whole seconds: a file changed at or before the client's date gets 304, with any
  // Content-Type already set removed.
  if (st->mtime) {
    if (auto ims = ParseHTTPDate(req.headers.Get("If-Modified-Since")); ims && *st->mtime <= *ims) {
      w.Header().Del("Content-Type");
      w.WriteHeader(304);
      return;
    }
    w.Header().Set("Last-Modified", FormatHTTPDate(*st->mtime));
  }
  // The head is read only when the extension is unknown.
  std::string ctype = ContentTypeByExtension(name);
  if (ctype.empty()) ctype = SniffContentType(root.ReadHead(name, 512));
  w.Header().Set("Content-Type", ctype);
  w.Header().Set("Accept-Ranges", "bytes");

  uint64_t size = st->size;
  std::string rangeHeader = req.headers.Get("Range");
  // A stale If-Range means the whole file.
  if (std::string ifRange = req.headers.Get("If-Range"); !ifRange.empty() && !rangeHeader.empty()) {
    auto t = ParseHTTPDate(ifRange);
    if (!t || !st->mtime || *st->mtime != *t) rangeHeader.clear();
  }
  // No Range header gives an empty list, which falls through to the 200 below.
  auto ranges = ParseRanges(rangeHeader, size);
  if (!ranges) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    WriteError(w, 416, "invalid range: failed to overlap");
    return;
  }
  if (ranges->size() == 1) {
    const auto& r = ranges->front();
    // The end is inclusive: {800,200} of 1000 bytes gives "bytes 800-999/1000".
    w.Header().Set("Content-Range",
                   "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
    w.WriteHeader(206);
    root.WriteBody(w, name, r.start, r.length);
    return;
  }
  // Several ranges are answered with the whole file, which clients accept.
  w.WriteHeader(200);
  root.WriteBody(w, name, 0, size);
}

// GET only, unlike ServeFiles which also takes HEAD; the caller supplies the type, and no-cache
// makes clients revalidate.
void ServeEmbeddedFile(const Request& req, ResponseWriter& w, const embed::FS& fs, std::string_view file,
                       const char* type) {
  if (req.method != "GET") return WriteError(w, 405, kMethodNotAllowed);
  auto data = fs.Find(file);
  if (!data) return WriteError(w, 404, kNotFound);
  w.Header().Set("Content-Type", type);
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(*data);
}

// Maps the path after prefix to a file below folder. It rejects the empty, "." and any name
// containing "..", even "a..b", and serves what is left through a Folder root made for this one
// request.
void ServeFolderBelow(const Request& req, ResponseWriter& w, std::string_view folder, std::string_view prefix) {
  if (req.method != "GET") return WriteError(w, 405, kMethodNotAllowed);
  std::string dir(TrimSpace(folder));
  if (dir.empty()) return WriteError(w, 404, kNotFound);
  // The prefix is cut by length, not compared, and std::min keeps substr in range when the path is
  // shorter than the prefix.
  std::string_view rest = std::string_view(req.path).substr(std::min(prefix.size(), req.path.size()));
  std::string rel = CleanPath("/" + std::string(rest));
  if (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  rel.erase(0, 1);
  if (rel.empty() || rel == "." || rel.find("..") != std::string::npos || rel.find('\0') != std::string::npos)
    return WriteError(w, 404, kNotFound);
  std::string cleanDir = CleanPath(dir);
  if (cleanDir.size() > 1 && cleanDir.back() == '/') cleanDir.pop_back();
  std::string full = CleanPath(cleanDir + "/" + rel);
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  // A textual check on the cleaned paths; links are checked later, after resolving, in
  // Folder::Inside.
  if (full != cleanDir && !full.starts_with(cleanDir == "/" ? "/" : cleanDir + "/")) return WriteError(w, 404, kNotFound);
  w.Header().Set("Cache-Control", "no-cache");
  // The URL's trailing slash is passed on so that ServeFiles can apply its folder and file
  // redirects.
  ServeFiles(req, w, *FolderRoot(cleanDir), rel + (req.path.ends_with('/') ? "/" : ""));
}

}  // namespace qelm::server
