// The credits service: start and stop, settings, play, the chat command,
// imports and the page's routes.
#include "services/credits/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/chat/rules.h"
#include "core/text.h"
#include "embed_credits_static.h"
#include "mediacheck/mediacheck.h"
#include "platform/platform.h"
#include "server/files.h"
#include "services/common/weakly.h"

namespace qelm::credits {

namespace fs = std::filesystem;

namespace {

// Exact, case-sensitive match, so callers pass an extension that extensionOf has already lowered.
bool oneOf(const std::vector<std::string_view>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The text from the path's last "." when no folder separator follows it.
std::string extensionOf(std::string_view path) {
  // The result keeps the dot and is lowered, so "Фото.JPEG" gives ".jpeg". For "in/a.folder\noext"
  // the last dot is followed by a backslash, so the result is empty and no extension list accepts
  // it. A path with no dot also gives empty.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return AsciiLower(path.substr(dot));
}

// Builds "op path: reason" from an errno value. The caller passes err, so the final create failure
// can report EEXIST explicitly after every candidate name was taken.
std::string errnoText(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Closes a descriptor once, whatever path leaves the scope.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor out and leaves -1 behind, so the destructor skips it. ImportAsset uses
  // this to close dst itself and check what close returns.
  int release() { return std::exchange(fd, -1); }
};

const embed::FS& pageFiles() { return embed::credits_static(); }

// Looks the name up in the embedded page files, and an unknown name gets 404. Content-Type is set
// only for .html, .css and .js; any other name goes out without one, but always with no-cache.
void serveStatic(server::ResponseWriter& w, std::string_view name) {
  auto data = pageFiles().Find(name);
  if (!data) return server::WriteError(w, 404, server::kNotFound);
  if (name.ends_with(".html")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  else if (name.ends_with(".css")) w.Header().Set("Content-Type", "text/css; charset=utf-8");
  else if (name.ends_with(".js")) w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(*data);
}

}  // namespace

// Checked in order. The broadcaster passes under every role, "everyone" lets all through, and
// "vip" takes VIPs and moderators. "broadcaster" refuses everyone else, and any other role, "mod"
// included, takes moderators only.
bool allowed(std::string_view role, const chat::Incoming& msg) {
  if (msg.IsBroadcaster) return true;
  if (role == "everyone") return true;
  if (role == "vip") return msg.IsVIP || msg.IsMod;
  if (role == "broadcaster") return false;
  return msg.IsMod;
}

// A value that AssetLink accepts goes out unchanged. Anything else is a stored name, so
// "music-1.mp3" becomes "/overlay/credits/asset/music-1.mp3".
std::string AssetURL(std::string_view value) {
  if (AssetLink(value)) return std::string(value);
  return std::string(kAssetPrefix) + std::string(value);
}

void to_json(ordered_json& j, const Asset& a) { j = ordered_json{{"file", a.File}, {"video", a.Video}}; }

// The constructor is private, so every service is owned by a shared_ptr. weak_from_this in Start
// and Handler depends on that.
std::shared_ptr<Service> Service::New(std::shared_ptr<core::EventSink> hub, std::shared_ptr<chat::PluginBus> bus,
                                      std::string configPath, std::string assetsDir, Sources sources) {
  return std::shared_ptr<Service>(
      new Service(std::move(hub), std::move(bus), std::move(configPath), std::move(assetsDir), std::move(sources)));
}

Service::Service(std::shared_ptr<core::EventSink> hub, std::shared_ptr<chat::PluginBus> bus, std::string configPath,
                 std::string assetsDir, Sources sources)
    : hub_(std::move(hub)),
      bus_(std::move(bus)),
      configPath_(std::move(configPath)),
      assetsDir_(std::move(assetsDir)),
      sources_(std::move(sources)) {}

Service::~Service() = default;

void Service::SetClock(ClockFn now) { now_ = std::move(now); }
void Service::SetSceneSwitcher(SceneFn fn) { setScene_ = std::move(fn); }

void Service::SetAchievements(AchievementsFn fn) {
  std::lock_guard lock(mu_);
  sources_.Achievements = std::move(fn);
}
void Service::SetOnPlay(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onPlay_ = std::move(fn);
}
void Service::SetBeforePlay(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  beforePlay_ = std::move(fn);
}

void Service::broadcast(std::string_view event, const json& payload) {
  // With no hub, every event is dropped silently.
  if (hub_) hub_->Broadcast(event, payload);
}

void Service::broadcastStatus() { broadcast("service:status", json(Status())); }

// The lock is released before broadcastStatus, because that calls Status, which takes mu_ again.
// Holding it across the call would deadlock on the non-recursive mutex.
void Service::setError(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    run_.LastError = text;
  }
  broadcastStatus();
}

core::ServiceStatus Service::Status() {
  std::lock_guard lock(mu_);
  return run_.Of("credits");
}

core::PluginManifest Service::Manifest() {
  return {.Name = "credits", .Overlays = {{"credits", "Титры", std::string(kPagePath), 1920, 1080}}};
}

core::Size Service::OverlaySize(std::string_view) { return {1920, 1080}; }

// The settings are read first, so a broken credits.json fails the start with its error recorded
// before the run state changes. A failed read is not cached, so a later Start reads the file
// again.
qelm::Status Service::Start() {
  if (auto cfg = config(); !cfg) {
    setError(cfg.error().Message());
    return Fail(cfg.error());
  }
  {
    std::lock_guard lock(mu_);
    // Begin refuses a second start; the tests see "credits is already running".
    if (auto st = run_.Begin("credits"); !st) return st;
  }
  if (bus_) {
    // The bus gets the callback through a weak pointer, so the subscription never keeps the
    // service alive, and onChat runs only while the service exists.
    std::weak_ptr<Service> weak = weak_from_this();
    auto hold = chat::BusHold::Take(bus_, plugin::Weakly(weak, &Service::onChat));
    if (!hold) {
      {
        std::lock_guard lock(mu_);
        // Abort records the bus error, and the tests show Status then reads Running false with
        // that message.
        run_.Abort(hold.error());
      }
      broadcastStatus();
      return Fail(hold.error());
    }
    // The hold is taken without the lock and only stored under mu_, which keeps the bus call
    // outside mu_.
    std::lock_guard lock(mu_);
    busHold_ = std::move(*hold);
  }
  broadcastStatus();
  return {};
}

qelm::Status Service::Stop() {
  // The hold is moved out under mu_ and released after the lock is gone, since the bus is never
  // called under mu_. Per the tests, Stop on a service that never started succeeds and still
  // broadcasts a status.
  chat::BusHold hold;
  {
    std::lock_guard lock(mu_);
    run_.Running = false;
    hold = std::move(busHold_);
  }
  qelm::Status st = hold.Release();
  broadcastStatus();
  // A roll on the page goes on: stopping the plugin sends no "credits:stop".
  return st;
}

Result<FileConfig> Service::config() {
  std::lock_guard lock(mu_);
  // A failed read is not cached: the next call reads the file again.
  return cfg_.Get([this] { return loadConfig(configPath_); });
}

qelm::Status Service::SaveConfig(FileConfig next) {
  // Steps run in order. Normalizing comes before validating, so the checks see the stored form.
  // The file is written before the cache is set, so a refused or unwritten config leaves the cache
  // as it was and sends no event.
  std::lock_guard save(saveMu_);
  next.normalize();
  if (auto st = next.validate(); !st) return st;
  if (auto st = writeJSONFile(configPath_, ordered_json(next)); !st) return st;
  {
    std::lock_guard lock(mu_);
    cfg_.Set(cloneConfig(next));
  }
  // Runs after the cache update with the settings just saved, so their background and music are
  // spared. saveMu_ is still held.
  removeOrphanAssets(next);
  broadcast("credits:config", json{{"changed", true}});
  return {};
}

qelm::Status Service::SetExcluded(std::string_view name, bool excluded) {
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  // nameKey folds names to one key; per the tests, "  @Вася " and "вася" are the same entry.
  // Erasing before the push keeps each key once: adding "Петя" then "вася" leaves ["петя",
  // "вася"]. Every call saves, even when nothing changed.
  const std::string key = nameKey(name);
  std::erase(cfg->Excluded, key);
  if (excluded) cfg->Excluded.push_back(key);
  return SaveConfig(std::move(*cfg));
}

std::pair<Credits, qelm::Status> Service::Play(int64_t streamID, bool switchScene) {
  std::function<void()> before;
  {
    std::lock_guard lock(mu_);
    // The hooks are copied under mu_ and called after it is released, so no hook runs while mu_ is
    // held.
    before = beforePlay_;
  }
  // The achievements settle the open stream, so that the grants it earns
  // by now are among the names.
  if (before && streamID == 0) before();
  // A failed build returns here. onPlay, the scene switch and the event are skipped, and lastPlay_
  // stays as it was, so the chat guard does not start.
  auto [built, st] = Build(streamID, false);
  if (!st) return {Credits{}, st};
  // An unreadable settings file does not stop the play. A default FileConfig stands in, and only
  // its scene is read below.
  FileConfig cfg = config().value_or(FileConfig{});
  std::function<void()> after;
  {
    std::lock_guard lock(mu_);
    // Recorded for every play that got past the build, whether from chat or from the screen, so
    // both start the chat guard.
    lastPlay_ = now_();
    after = onPlay_;
  }
  if (after) after();
  qelm::Status sceneErr;
  // A scene is requested only when the caller asks for it, the settings name one and a switcher is
  // set.
  if (switchScene && !cfg.Trigger.Scene.empty() && setScene_) sceneErr = setScene_(cfg.Trigger.Scene);
  broadcast("credits:play", json(built));
  // The event has already been sent, so the caller gets the credits together with the wrapped OBS
  // error.
  if (!sceneErr) return {built, FailWrap("титры запущены, но OBS не переключил сцену", sceneErr.error())};
  return {built, {}};
}

void Service::StopPlaying() { broadcast("credits:stop", json{{"stop", true}}); }

void Service::onChat(const chat::Incoming& msg) {
  auto cfg = config();
  // An unreadable file or an empty command turns the chat trigger off, even for the broadcaster.
  if (!cfg || cfg->Trigger.Command.empty()) return;
  auto cmd = chat::ParseCommand(msg.Text);
  // The parsed name is lowered before the comparison, so "!ТИТРЫ сейчас" matches the command
  // "титры". Words after the name are ignored.
  if (!cmd.OK || LowerUnicode(cmd.Name) != cfg->Trigger.Command) return;
  if (!allowed(cfg->Trigger.Role, msg)) return;
  {
    std::lock_guard lock(mu_);
    // A zero lastPlay_ means no play yet. The comparison is strict: with the last play at t, a
    // command at t+9s is dropped and one at t+10s plays.
    if (!IsZero(lastPlay_) && now_() - lastPlay_ < kPlayGuard) return;
  }
  // Nothing goes to chat either way: the credits on screen are the answer.
  if (auto [c, st] = Play(0, true); !st) setError(st.error().Message());
}

Result<Asset> Service::ImportAsset(std::string_view kind, const std::string& path) {
  const std::string ext = extensionOf(path);
  // The kind picks the allowed extensions before anything is opened. Any kind other than music or
  // background is refused.
  if (kind == "music") {
    if (!oneOf(MusicExtensions(), ext)) return Fail("подойдёт музыка mp3, ogg, wav или m4a");
  } else if (kind == "background") {
    if (!oneOf(PictureExtensions(), ext) && !oneOf(VideoExtensions(), ext))
      return Fail("подойдёт картинка (png, jpg, gif, webp) или видео (mp4, webm)");
  } else {
    return Failf("неизвестный тип файла {}", Quote(kind));
  }
  // With the 200 MiB limit this reads "файл больше 200 МБ".
  const std::string tooBig = fmt::format("файл больше {} МБ", kMaxAssetBytes / (1024 * 1024));
  FD src{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) return Fail(errnoText("open", path, errno));
  // A regular file reports its size, so one over the limit is refused before any copy. A failed
  // fstat or a non-regular source skips this check and relies on the count in the copy loop.
  struct stat info {};
  if (::fstat(src.fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > kMaxAssetBytes)
    return Fail(tooBig);
  // The asset folder is created on demand before the first name is tried.
  if (auto st = platform::MkdirAll(assetsDir_, 0755); !st) return Fail(st.error());

  // Two imports in one millisecond would get one name: the create is
  // exclusive, and a name taken moves on to the next millisecond.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
  std::string name, target;
  FD dst;
  // Tries up to 1000 names, from ms to ms+999. O_EXCL makes an existing name fail with EEXIST and
  // move on to the next; any other error stops the import. So a second import in the same
  // millisecond with the same kind and extension gets ms+1.
  for (int64_t i = 0; i < 1000 && dst.fd < 0; ++i) {
    name = mediacheck::WithOriginalName(fmt::format("{}-{}{}", kind, ms + i, ext), path);
    target = assetsDir_ + "/" + name;
    dst.fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (dst.fd < 0 && errno != EEXIST) return Fail(errnoText("create", target, errno));
  }
  // All 1000 names were taken; this is reported as an EEXIST create error on the last name tried.
  if (dst.fd < 0) return Fail(errnoText("create", target, EEXIST));

  // The size is checked again while copying: a pipe or a file that grows
  // has none to read beforehand, and a copy cut at the limit would be a
  // broken file reported as imported.
  auto failed = [&](std::string why) -> Result<Asset> {
    ::close(dst.release());
    ::unlink(target.c_str());
    return Fail(std::move(why));
  };
  // Copies in 64 KiB chunks. copied counts every byte read, and the import fails once the count
  // passes kMaxAssetBytes. So exactly the limit is accepted, while one byte more removes the
  // partial file.
  std::vector<char> buf(1 << 16);
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(src.fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried. Any other error removes the partial copy
      // through failed.
      if (errno == EINTR) continue;
      return failed(errnoText("read", path, errno));
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > kMaxAssetBytes) return failed(tooBig);
    // write may store fewer bytes than asked, so off advances until the whole chunk is out,
    // retrying on EINTR.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(dst.fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(errnoText("write", target, errno));
      }
      off += w;
    }
  }
  // close is checked because a write error can surface only there. errno is saved before unlink
  // can change it, and the file is removed.
  if (::close(dst.release()) != 0) {
    int err = errno;
    ::unlink(target.c_str());
    return Fail(errnoText("close", target, err));
  }
  // Video is true only for video extensions; a picture background or music gives false.
  return Asset{.File = name, .Video = oneOf(VideoExtensions(), ext)};
}

void Service::removeOrphanAssets(const FileConfig& saved) {
  // Errors are silent. A missing folder or a failed iteration step ends the sweep, and a failed
  // remove is skipped.
  std::error_code ec;
  fs::directory_iterator it(assetsDir_, ec), end;
  if (ec) return;
  // With a 10-minute grace, a file modified 11 minutes ago is removed and one modified 9 minutes
  // ago is kept. Age is taken from the service clock, so a test clock moves it too.
  const Time cutoff = now_() - kOrphanGrace;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // Only names that validAssetName accepts are touched, so other files in the folder stay. The
    // saved background and music are kept whatever their age.
    if (!validAssetName(name) || name == saved.Look.Background || name == saved.Look.Music) continue;
    // Details that cannot be read count as old.
    struct stat info {};
    if (::stat(it->path().c_str(), &info) == 0) {
      // The modification time is built from st_mtim's seconds and nanoseconds, then cast to Time's
      // duration.
      Time at = std::chrono::time_point_cast<Time::duration>(
          std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
      if (at > cutoff) continue;
    }
    std::error_code rec;
    fs::remove(it->path(), rec);
  }
}

ordered_json Service::pageConfig(const FileConfig& cfg) {
  // Stored names become asset URLs and links pass through unchanged. An empty background or music
  // stays an empty string rather than becoming a bare prefix.
  ordered_json j{{"look", ordered_json(cfg.Look)},
                 {"onVisible", cfg.Trigger.OnVisible},
                 {"scene", cfg.Trigger.Scene},
                 {"backgroundUrl", cfg.Look.Background.empty() ? std::string() : AssetURL(cfg.Look.Background)},
                 {"musicUrl", cfg.Look.Music.empty() ? std::string() : AssetURL(cfg.Look.Music)}};
  // Built anew for every request; whatever the build gives is sent.
  auto [built, st] = Build(0, false);
  j["credits"] = ordered_json(built);
  return j;
}

server::Handler Service::Handler() {
  // The handler holds only a weak pointer, so the server's copy keeps no service alive. Once the
  // service is gone, every request gets 404.
  std::weak_ptr<Service> weak = weak_from_this();
  return [weak](server::Request& req, server::ResponseWriter& w) {
    auto self = weak.lock();
    if (!self) return server::WriteError(w, 404, server::kNotFound);
    self->serve(req, w);
  };
}

void Service::serve(server::Request& req, server::ResponseWriter& w) {
  // The page prefix and one slash are stripped. So "/overlay/credits", "/overlay/credits/" and
  // ".../index.html" reach the HTML page, while "credits.html" asked by name gets 404. Any method
  // other than GET or HEAD gets 405 on every path.
  std::string_view rest = req.path;
  if (rest.starts_with(kPagePath)) rest.remove_prefix(kPagePath.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (req.method != "GET" && req.method != "HEAD") return server::WriteError(w, 405, server::kMethodNotAllowed);
  if (rest.empty() || rest == "index.html") return serveStatic(w, "credits.html");
  if (rest == "credits.js" || rest == "credits.css") return serveStatic(w, rest);
  // Read per request, so a saved change shows without a restart. An unreadable file answers 500
  // with its error text.
  if (rest == "config") {
    auto cfg = config();
    if (!cfg) return server::WriteError(w, 500, cfg.error().Message());
    w.Header().Set("Cache-Control", "no-cache");
    return server::WriteJSON(w, json(pageConfig(*cfg)));
  }
  constexpr std::string_view kAsset = "asset/";
  if (rest.starts_with(kAsset)) {
    std::string name(rest.substr(kAsset.size()));
    auto cfg = config();
    // Only what the saved look names: no other file of the folder, and
    // never a path out of it (a name with a separator fails the pattern).
    if (!cfg || !validAssetName(name) || (name != cfg->Look.Background && name != cfg->Look.Music))
      return server::WriteError(w, 404, server::kNotFound);
    // The tests show the answer carries no-cache and an open CORS header, and honours byte ranges.
    w.Header().Set("Cache-Control", "no-cache");
    w.Header().Set("Access-Control-Allow-Origin", "*");
    return server::ServeFiles(req, w, *server::FolderRoot(assetsDir_), name);
  }
  server::WriteError(w, 404, server::kNotFound);
}

}  // namespace qelm::credits
