/*
 * Manages two sets of fonts. Installed families are found by scanning system folders once, either
 * in the background or on first request, and then cached. Uploaded fonts live in dir_, with
 * families.json mapping each stored file name to its family. Import checks the source, copies it
 * in under a timestamped name and records its family. Delete removes the file and then its record.
 * uploaded() lists valid files with their recorded family, or one derived from the name, and CSS
 * and Handler turn that list into @font-face rules and served files. mu_ guards the scan state,
 * the last stamp and every read-modify-write of families.json.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "applog/log.h"
#include "core/json_reader.h"
#include "core/task_group.h"
#include "core/text.h"
#include "fonts/fonts.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "server/files.h"

namespace qelm::fonts {

namespace fs = std::filesystem;

// Both JSON flavours serialise an upload as {"file", "family"}.
void to_json(ordered_json& j, const Uploaded& u) { j = ordered_json{{"file", u.File}, {"family", u.Family}}; }
void to_json(json& j, const Uploaded& u) { j = json{{"file", u.File}, {"family", u.Family}}; }

void to_json(ordered_json& j, const List& l) {
  j = ordered_json::object();
  // An empty installed list is written as null rather than []; "uploaded" is always an array.
  j["installed"] = l.Installed.empty() ? ordered_json(nullptr) : ordered_json(l.Installed);
  j["uploaded"] = ordered_json::array();
  for (const auto& u : l.Uploaded) j["uploaded"].push_back(u);
}

namespace {

constexpr std::string_view kFamiliesFile = "families.json";

// Any extension other than .ttf, .otf or .woff maps to "woff2". The CSS only passes names that
// validFile has accepted.
std::string_view FormatWord(const std::string& ext) {
  if (ext == ".ttf") return "truetype";
  if (ext == ".otf") return "opentype";
  if (ext == ".woff") return "woff";
  return "woff2";
}

// The extension from the last dot of the file's own name, as given.
std::string ExtOf(std::string_view name) {
  // Only '/' counts as a separator, and the case is kept, e.g. "dir/Font.TTF" gives ".TTF" and
  // "a.b/font" gives "".
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// Returns the base name without its extension, e.g. "dir/My Font.otf" gives "My Font". A name with
// no dot is kept whole.
std::string StemOf(std::string_view name) {
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return std::string(base.substr(0, base.size() - ExtOf(base).size()));
}

// families.json as a map; missing, unreadable or broken reads as empty.
std::map<std::string, std::string> ReadFamilies(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = platform::ReadFile(path);
  if (!text) return out;
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return out;
  // A member of another type is left out.
  for (const auto& [k, v] : JSONReader(*doc).Members()) {
    if (v.IsString()) out[k] = v.AsStr();
  }
  return out;
}

// Writes the whole map as a two-space-indented object with mode 0644, replacing whatever was
// there.
Status WriteFamilies(const std::string& path, const std::map<std::string, std::string>& families) {
  json doc = json::object();
  for (const auto& [k, v] : families) doc[k] = v;
  return platform::WriteFile(path, doc.dump(2), 0644);
}

}  // namespace

// Stores are always owned by a shared_ptr, which Handler needs in order to take weak_from_this.
std::shared_ptr<Store> Store::New(std::string dir, DirsFn dirs, ClockFn clock) {
  return std::shared_ptr<Store>(new Store(std::move(dir), std::move(dirs), std::move(clock)));
}

// A null clock falls back to SystemClock. A null folder function becomes one that returns no
// folders, so scans then find nothing.
Store::Store(std::string dir, DirsFn dirs, ClockFn clock)
    : dir_(std::move(dir)), clock_(clock ? std::move(clock) : SystemClock()), dirs_(std::move(dirs)) {
  if (!dirs_) dirs_ = [] { return std::vector<std::string>{}; };
}

// A scan still running at shut-down is abandoned at its next file.
Store::~Store() {
  // scanFamilies checks the stop token between files, so the join waits at most for the current
  // file.
  if (prefetch_.joinable()) {
    prefetch_.request_stop();
    prefetch_.join();
  }
}

// The thread object stays joinable after it finishes, so each Store starts at most one background
// scan.
void Store::Prefetch() {
  std::lock_guard lock(mu_);
  if (prefetch_.joinable()) return;
  prefetch_ = core::StartThread([this](std::stop_token stop) { installedUntil(stop); });
}

// Clearing scanned_ forces a rescan on the next request. Bumping dirsGen_ makes a scan already
// running on the old folders discard its result.
void Store::SetSystemDirs(std::vector<std::string> dirs) {
  std::lock_guard lock(mu_);
  dirs_ = [dirs = std::move(dirs)] { return dirs; };
  scanned_ = false;
  ++dirsGen_;
}

std::vector<std::string> Store::installed() { return installedUntil({}); }

// Returns the cache when it is ready. If another caller is scanning, this waits and checks again.
// Otherwise it scans itself, with mu_ released so that other callers can wait on scanDone_.
std::vector<std::string> Store::installedUntil(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (scanned_) return installed_;
    if (!scanning_) break;
    // A waiter woken after a discarded scan finds scanned_ false and scanning_ false, so it goes
    // on to run its own scan.
    scanDone_.wait(lock, [&] { return !scanning_; });
  }
  scanning_ = true;
  // The generation and the folder function are copied under the lock, so SetSystemDirs can run
  // during the scan. For example, a scan started at gen 3 after a change to 4 is not kept.
  uint64_t gen = dirsGen_;
  auto dirsFn = dirs_;
  lock.unlock();
  auto found = scanFamilies(dirsFn(), stop);
  lock.lock();
  scanning_ = false;
  // A scan cut short, or one of folders replaced meanwhile, is not kept.
  if (!stop.stop_requested() && gen == dirsGen_) {
    installed_ = std::move(found);
    scanned_ = true;
  }
  // When the scan is not kept, the caller still gets the previous installed_, which is empty
  // before any kept scan.
  auto copy = installed_;
  lock.unlock();
  // Notifying after unlocking lets woken waiters take mu_ at once.
  scanDone_.notify_all();
  return copy;
}

std::vector<Uploaded> Store::uploaded() {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    if (it->is_directory(typeErr)) continue;
    std::string name = it->path().filename().string();
    if (validFile(name)) files.push_back(std::move(name));
  }
  std::map<std::string, std::string> families;
  {
    std::lock_guard lock(mu_);
    families = ReadFamilies(platform::Join(dir_, kFamiliesFile));
  }
  std::vector<Uploaded> out;
  out.reserve(files.size());
  for (auto& f : files) {
    auto it = families.find(f);
    // Files with no record get a family from their cleaned stem, e.g. "my-font-1700.ttf" gives
    // "my-font-1700".
    std::string family = it != families.end() ? it->second : CleanFamily(StemOf(f));
    out.push_back({std::move(f), std::move(family)});
  }
  // Sorts by family with ASCII-only case folding, and by file name between equal families.
  std::sort(out.begin(), out.end(), [](const Uploaded& a, const Uploaded& b) {
    auto la = AsciiLower(a.Family), lb = AsciiLower(b.Family);
    return la != lb ? la < lb : a.File < b.File;
  });
  return out;
}

List Store::Fonts() {
  List l;
  l.Installed = installed();
  l.Uploaded = uploaded();
  return l;
}

// The read and the write both happen under mu_, so concurrent imports or deletes cannot drop each
// other's records.
Status Store::setFamily(const std::string& file, const std::string& family) {
  std::lock_guard lock(mu_);
  std::string path = platform::Join(dir_, kFamiliesFile);
  auto families = ReadFamilies(path);
  families[file] = family;
  return WriteFamilies(path, families);
}

// The upload time in milliseconds, moved on past the last stamp handed out
// and past names already in the folder, so two uploads of one family in the
// same millisecond never share a file.
std::string Store::storedName(const std::string& slugText, const std::string& ext) {
  std::lock_guard lock(mu_);
  int64_t stamp = std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
  // Two calls in the same clock millisecond, 1000 and 1000, get stamps 1000 and 1001.
  stamp = std::max(stamp, lastStamp_ + 1);
  for (;;) {
    std::string name = fmt::format("{}-{}{}", slugText, stamp, ext);
    std::error_code ec;
    std::string path = platform::Join(dir_, name);
    // The .tmp name is also checked because copyFile writes there first.
    if (!fs::exists(path, ec) && !fs::exists(path + ".tmp", ec)) {
      lastStamp_ = stamp;
      return name;
    }
    ++stamp;
  }
}

// Checks the extension and size, takes the first family named inside TrueType/OpenType files, and
// otherwise uses the file stem. It then cleans the name, copies the file in and records it.
Result<Uploaded> Store::Import(const std::string& path) {
  std::string ext = AsciiLower(ExtOf(path));
  if (ext != ".ttf" && ext != ".otf" && ext != ".woff" && ext != ".woff2") return Fail(std::string(kErrExtension));
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return Failf("stat {}: {}", path, ec.message());
  if (size > kMaxUpload) return Fail(std::string(kErrTooLarge));

  std::string family;
  if (ext == ".ttf" || ext == ".otf") {
    auto names = familiesOf(path);
    if (!names.empty()) family = names.front();
  }
  // For example, "/tmp/My_Font!!.woff2" gives the stem "My_Font!!", which cleans to "My_Font",
  // slugs to "my-font" and is stored as "my-font-<ms>.woff2".
  if (family.empty()) family = StemOf(path);
  family = CleanFamily(family);
  // The folder is created before storedName, so its existence checks look at the real folder.
  if (auto st = platform::MkdirAll(dir_, 0755); !st) return Fail(st.error());
  if (family.empty()) family = kDefaultFamily;

  std::string name = storedName(slug(family), ext);
  std::string target = platform::Join(dir_, name);
  if (auto st = copyFile(path, target); !st) return Fail(st.error());
  if (auto st = setFamily(name, family); !st) {
    (void)platform::Remove(target);
    return Fail(st.error());
  }
  applog::Info("font imported", {{"file", name}, {"family", family}});
  return Uploaded{name, family};
}

Status Store::Delete(const std::string& file) {
  // Only names that pass validFile are joined to dir_, so a name with a slash or ".." is reported
  // as not found.
  if (!validFile(file)) return Failf("шрифт {} не найден", Quote(file));
  if (auto st = platform::Remove(platform::Join(dir_, file)); !st) return st;
  std::lock_guard lock(mu_);
  std::string path = platform::Join(dir_, kFamiliesFile);
  auto families = ReadFamilies(path);
  // A file with no record needs no write; the delete still succeeds.
  if (families.erase(file) == 0) return {};
  return WriteFamilies(path, families);
}

// Builds one rule per uploaded font, with the URL set to kRoute followed by the stored file name.
std::string Store::CSS() {
  std::string out = "/* Fonts uploaded in QELM. */\n";
  for (const auto& u : uploaded()) {
    out += fmt::format("@font-face {{ font-family: {}; src: url({}) format({}); font-display: block; }}\n",
                       Quote(u.Family), Quote(std::string(kRoute) + u.File),
                       Quote(FormatWord(AsciiLower(ExtOf(u.File)))));
  }
  return out;
}

server::Handler Store::Handler() {
  // The handler holds only a weak pointer. Once the Store is gone, every request gets a 404.
  std::weak_ptr<Store> weak = weak_from_this();
  auto root = server::FolderRoot(dir_);
  return [weak, root](server::Request& req, server::ResponseWriter& w) {
    // The desktop window loads the style sheet and the fonts from another
    // origin.
    w.Header().Set("Access-Control-Allow-Origin", "*");
    auto self = weak.lock();
    std::string_view rest = req.path;
    if (!self || !rest.starts_with(kRoute)) {
      server::WriteError(w, 404, server::kNotFound);
      return;
    }
    rest.remove_prefix(kRoute.size());
    // The style sheet is built anew for each request and marked no-cache, so new uploads show up
    // at once.
    if (rest == "fonts.css") {
      w.Header().Set("Content-Type", "text/css; charset=utf-8");
      w.Header().Set("Cache-Control", "no-cache");
      w.WriteHeader(200);
      w.Write(self->CSS());
      return;
    }
    std::string name(rest);
    // The name must pass validFile and exist in the folder as a non-directory; anything else is a
    // 404.
    auto entry = validFile(name) ? root->Stat(name) : std::nullopt;
    if (!entry || entry->dir) {
      server::WriteError(w, 404, server::kNotFound);
      return;
    }
    // Stored names carry their upload time, so a name never changes content.
    w.Header().Set("Cache-Control", "max-age=31536000, immutable");
    // Any method reads the file.
    server::Request get = req;
    // Every method except HEAD is served as GET.
    if (get.method != "HEAD") get.method = "GET";
    server::ServeFiles(get, w, *root, name);
  };
}

// Copies in 64 KiB chunks into dst.tmp and renames it over dst, so dst never holds a partial copy.
// A stale .tmp is removed before CreateNew, and the .tmp is removed again on any failure.
Status copyFile(const std::string& src, const std::string& dst) {
  auto in = platform::File::OpenRead(src);
  if (!in) return Fail(in.error());
  std::string tmp = dst + ".tmp";
  (void)platform::Remove(tmp);
  auto out = platform::File::CreateNew(tmp, 0644);
  if (!out) return Fail(out.error());
  auto fail = [&](const Error& err) -> Status {
    (void)out->Close();
    (void)platform::Remove(tmp);
    return Fail(err);
  };
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = out->Write(std::string_view(buf.data(), *n)); !st) return fail(st.error());
  }
  if (auto st = out->Close(); !st) return fail(st.error());
  if (auto st = platform::Rename(tmp, dst); !st) {
    (void)platform::Remove(tmp);
    return st;
  }
  return {};
}

}  // namespace qelm::fonts
