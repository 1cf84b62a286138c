/*
 * Turns a finished page into a PNG by running a headless browser on it. Screenshot finds a browser
 * through Browser and writes the page into a fresh temporary folder. It then lets a hook set
 * through SetPrepareBrowser adjust the command, runs it through RunGroup under the limit set by
 * SetScreenshotLimit, and crops the shot with CropPNG. The hook is shared process-wide under a
 * mutex and the limit is atomic, so both may change while screenshots run. PictureCache fronts a
 * shooting function and returns the stored picture when the same page and size are asked for
 * again.
 */
#include "schedule/render.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/platform.h"
#include "platform/tempdir.h"

extern char** environ;

namespace qelm::schedule {

namespace {

// Held both to replace the hook and to call it, so a hook is never replaced while Screenshot is
// running it.
std::mutex prepareMu;
// A function-local static, built on first use and shared by every caller.
PrepareBrowserFn& Prepare() {
  static PrepareBrowserFn fn;
  return fn;
}

// Milliseconds allowed for each browser run: 60000 unless SetScreenshotLimit changes it, and read
// once per screenshot.
std::atomic<long long> limitMs{60000};

// stat follows symbolic links, so a link to a file counts; anything that exists and is not a
// directory passes.
bool IsFileNotFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsExecutable(const std::string& path) { return IsFileNotFolder(path) && ::access(path.c_str(), X_OK) == 0; }

// The browser's run: its exit (or why it did not end cleanly) and what it
// printed, both streams together.
struct Run {
  // Stays at its default when the browser exited with status 0; otherwise it holds the kill, the
  // exit status or the signal.
  Status exit;
  std::string output;
};

// Runs the command in a process group of its own with standard input from
// the null device; at the deadline, or when ctx ends, the whole group is
// killed (a browser leaves renderer and helper processes behind otherwise).
Result<Run> RunGroup(const Context& ctx, const BrowserCommand& cmd, std::chrono::steady_clock::time_point deadline) {
  int out[2];
  // Both ends close on exec; the dup2 onto the child's descriptors 1 and 2 gives the child copies
  // that stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is what
  // kill(-pid) targets.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and default handlers, whatever this process masks or
  // ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (err != 0) {
    ::close(out[0]);
    return Fail(fmt::format("start {}: {}", cmd.path, std::strerror(err)));
  }

  // Output is read in 20 ms polls between checks on the leader. After the loop the group is
  // killed, the leader reaped, and any output still buffered is drained without blocking.
  Run run;
  bool killed = false;
  char buf[8192];
  pollfd p{out[0], POLLIN, 0};
  bool open = true;
  for (;;) {
    // Ended? Looked at without reaping: while the leader is a zombie its
    // id still names the group, so the kill below cannot reach another.
    siginfo_t info{};
    bool ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    if (ended) break;
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    // After end of file there is nothing left to poll, so the loop only sleeps between checks on
    // the leader.
    if (!open) {
      ::usleep(20000);
      continue;
    }
    int r = ::poll(&p, 1, 20);
    if (r > 0) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        run.output.append(buf, static_cast<size_t>(n));
        // Only the end is ever shown.
        if (run.output.size() > 256 * 1024) run.output.erase(0, run.output.size() - 64 * 1024);
      } else if (n == 0 || errno != EINTR) {
        open = false;
      }
    }
  }
  // Whatever the leader left running goes with it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  // Reaps the leader, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The group is dead by now, so a non-blocking read takes whatever is left in the pipe and stops
  // at the first empty or failing read.
  if (open) {
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // A kill at the deadline or on ctx outranks any status the killed leader reports, and a clean
  // exit leaves exit untouched.
  if (killed) run.exit = Fail("signal: killed");
  else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) run.exit = Failf("exit status {}", WEXITSTATUS(status));
  else if (WIFSIGNALED(status)) run.exit = Failf("signal: {}", ::strsignal(WTERMSIG(status)));
  return run;
}

}  // namespace

void SetPrepareBrowser(PrepareBrowserFn fn) {
  std::lock_guard lock(prepareMu);
  Prepare() = std::move(fn);
}

// The extra flags go in front of the last argument so the page's address stays last; with no
// arguments they are appended. --no-sandbox is added only when the effective user id is 0.
void HideBrowser(BrowserCommand& cmd) {
  std::vector<std::string> extra;
  if (::geteuid() == 0) extra.push_back("--no-sandbox");
  for (auto a : {"--disable-background-networking", "--disable-component-update", "--disable-sync"}) extra.push_back(a);
  // Before the page's address, which stays last.
  auto at = cmd.args.empty() ? cmd.args.end() : cmd.args.end() - 1;
  cmd.args.insert(at, extra.begin(), extra.end());
}

// The search order is a non-empty QELM_BROWSER, then the two browser paths under each
// program-folder variable that is set, then executables on PATH. On PATH each name is tried across
// every directory before the next name, so an earlier name in a later directory beats a later name
// in the first one. Empty PATH entries are skipped.
Result<std::string> Browser() {
  if (const char* b = std::getenv("QELM_BROWSER"); b && *b) return std::string(b);
  for (auto var : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
    const char* root = std::getenv(var);
    if (!root) continue;
    for (auto rel : {"/Microsoft/Edge/Application/msedge.exe", "/Google/Chrome/Application/chrome.exe"}) {
      std::string p = std::string(root) + rel;
      if (IsFileNotFolder(p)) return p;
    }
  }
  // Elsewhere the browsers are on PATH under their packages' names.
  const char* path = std::getenv("PATH");
  std::vector<std::string> dirs;
  for (std::string_view rest = path ? path : ""; !rest.empty();) {
    auto colon = rest.find(':');
    std::string_view d = rest.substr(0, colon);
    if (!d.empty()) dirs.emplace_back(d);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (auto name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome", "microsoft-edge-stable",
                    "microsoft-edge"}) {
    for (const auto& d : dirs) {
      std::string p = d + "/" + name;
      if (IsExecutable(p)) return p;
    }
  }
  return Fail("не найден Microsoft Edge или Chrome для снимка картинки");
}

// Each call gets its own temporary folder holding the page, the browser profile and the shot. A
// missing or empty shot turns into an error that carries the run's failure and the last line the
// browser printed.
Result<std::string> Screenshot(const Context& ctx, std::string_view page, int width, int height) {
  auto browser = Browser();
  if (!browser) return Fail(browser.error());
  auto work = platform::TempDir::Make("qelm-schedule-");
  if (!work) return Fail(work.error());
  const std::string pagePath = *work / "page.html";
  const std::string shot = *work / "shot.png";
  if (auto w = platform::WriteFile(pagePath, page, 0600); !w) return Fail(w.error());
  std::string url = pagePath;
  std::replace(url.begin(), url.end(), '\\', '/');
  if (url.starts_with("/")) url.erase(0, 1);
  url = "file:///" + url;
  // No file access for the page beyond itself: a design's script could
  // otherwise read any file of the user (the settings with their tokens)
  // and send it away. Designs load over the server's address, and
  // backgrounds come as data addresses.
  BrowserCommand cmd{*browser,
                     {"--headless=new", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
                      "--no-default-browser-check", "--disable-extensions", "--mute-audio",
                      "--user-data-dir=" + (*work / "profile"), fmt::format("--window-size={},{}", width, height + 240),
                      "--virtual-time-budget=4000", "--screenshot=" + shot, url}};
  {
    // The hook may change any part of the command, including its flags and arguments.
    std::lock_guard lock(prepareMu);
    if (Prepare()) Prepare()(cmd);
  }
  // The limit is read once here, so changing it affects only later screenshots.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs.load());
  auto run = RunGroup(ctx, cmd, deadline);
  if (!run) return Fail(run.error());
  auto png = platform::ReadFile(shot);
  // Any non-empty file counts as a shot, even when the run ended with a failure status; CropPNG
  // then rejects bytes that are not a PNG.
  if (png && !png->empty()) return detail::CropPNG(*png, width, height);
  // The reason given prefers the run's failure, then an empty file, then the read error.
  std::string why = !run->exit ? run->exit.error().Message()
                               : (png ? std::string("пустой снимок") : png.error().Message());
  return Failf("браузер не сделал снимок: {} {}", why, detail::LastLine(run->output));
}

namespace detail {

// A picture no larger than width by height comes back byte for byte. A larger one is decoded to
// RGBA, its top-left width by height block is copied row by row, and the result is encoded again.
// For example, a 1080 by 1590 shot asked for at 1080 by 1350 keeps its top 1350 rows.
Result<std::string> CropPNG(std::string_view png, int width, int height) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
    return Failf("png: {}", img.message);
  if (static_cast<int64_t>(img.width) <= width && static_cast<int64_t>(img.height) <= height) {
    png_image_free(&img);
    return std::string(png);
  }
  img.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return Failf("png: {}", msg);
  }
  // Each side is cut on its own, so a shot narrower than asked keeps its own width.
  const png_uint_32 w = std::min<png_uint_32>(img.width, static_cast<png_uint_32>(width));
  const png_uint_32 h = std::min<png_uint_32>(img.height, static_cast<png_uint_32>(height));
  const size_t stride = PNG_IMAGE_ROW_STRIDE(img);
  std::vector<png_byte> cut(static_cast<size_t>(w) * h * 4);
  for (png_uint_32 y = 0; y < h; ++y) std::memcpy(&cut[y * w * 4], &pixels[y * stride], w * 4);
  png_image outImg{};
  outImg.version = PNG_IMAGE_VERSION;
  outImg.width = w;
  outImg.height = h;
  outImg.format = PNG_FORMAT_RGBA;
  // The first write, given no buffer, only reports the size needed; the second writes into a
  // string of that size.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&outImg, nullptr, &size, 0, cut.data(), 0, nullptr))
    return Failf("png: {}", outImg.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&outImg, out.data(), &size, 0, cut.data(), 0, nullptr))
    return Failf("png: {}", outImg.message);
  out.resize(size);
  return out;
}

// The whole text is trimmed first, so trailing newlines never leave an empty last line; empty text
// gives an empty string.
std::string LastLine(std::string_view text) {
  std::string_view t = TrimSpace(text);
  auto nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

// Accepts exactly # followed by six hex digits in either case: #12abEF passes, while red and #fff
// do not.
bool IsColor(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

void SetScreenshotLimit(std::chrono::milliseconds limit) { limitMs.store(limit.count()); }

}  // namespace detail

// The lock is held while shooting, so concurrent callers for the same page wait on one browser run
// and then get the stored picture. A failure is returned without touching the stored picture, and
// an empty stored picture never counts as a hit.
Result<std::string> PictureCache::Get(const Context& ctx, std::string_view page, int width, int height) {
  std::lock_guard lock(mu_);
  if (!png_.empty() && page_ == page && width_ == width && height_ == height) return png_;
  auto png = shoot_(ctx, page, width, height);
  if (!png) return png;
  page_ = std::string(page);
  width_ = width;
  height_ = height;
  png_ = *png;
  return png;
}

}  // namespace qelm::schedule
