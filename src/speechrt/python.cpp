/*
 * Manages a private Python interpreter and named packs of wheels under one folder, reading install
 * state from disk each time: the interpreter's presence, and a marker file per pack whose text
 * must equal the pinned digests. Supported checks the build table and wheel lists for the platform
 * key, and MissingSize sums what is still to fetch. Install fetches the runtime, then each missing
 * pack, through the given Fetcher, staging each pack in a temporary folder and moving it into
 * place only when complete. Command builds the interpreter's command line, passing the pack
 * folders through an environment variable.
 */
#include "speechrt/python.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/endpoints.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "platform/tempdir.h"

namespace qelm::speechrt {

namespace {

// Parent folder of a path: "/a/b.py" gives "/a", "/b.py" gives "/", and a bare "b.py" gives ".",
// so the command's folder is never empty.
std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Last segment of a URL, so that wheel errors name the file rather than the whole address; a URL
// without a slash comes back whole.
std::string FileNameOf(const std::string& url) {
  auto slash = url.find_last_of('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

Error SysErr(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

// Built once, on the first call, and shared by every later caller; a platform whose file setting
// is empty gets no row, so Supported is false for it.
const BuildTable& RuntimeBuilds() {
  // Addresses are the PYTHON_BUILDS endpoint and a file name per row; the
  // file, digest and size are build settings (see src/speechrt/CMakeLists.txt).
  static const BuildTable table = [] {
    BuildTable t;
    std::string base = net::Endpoint("PYTHON_BUILDS");
    auto add = [&](const char* key, const char* file, const char* sha, long long size) {
      if (std::string_view(file).empty()) return;
      t[key] = Download{base + "/" + file, sha, size};
    };
    add("windows/amd64", QELM_PYTHON_WINDOWS_FILE, QELM_PYTHON_WINDOWS_SHA256, QELM_PYTHON_WINDOWS_SIZE);
    add("linux/amd64", QELM_PYTHON_LINUX_FILE, QELM_PYTHON_LINUX_SHA256, QELM_PYTHON_LINUX_SIZE);
    return t;
  }();
  return table;
}

Python Python::NewPython(std::string dir, const std::vector<Pack>& packs) {
  return Python(std::move(dir), RuntimeBuilds(), packs, platform::PlatformKey());
}

Python::Python(std::string dir, BuildTable builds, const std::vector<Pack>& packs, std::string platformKey)
    : dir_(std::move(dir)), builds_(std::move(builds)), key_(std::move(platformKey)) {
  // A later pack with a repeated Name replaces the earlier one.
  for (const Pack& p : packs) packs_[p.Name] = p;
}

// Null when the pack is unknown or lists no wheels for this platform key; every caller treats null
// as unsupported or as nothing to count.
const std::vector<Download>* Python::wheels(const std::string& pack) const {
  auto p = packs_.find(pack);
  if (p == packs_.end()) return nullptr;
  auto w = p->second.Wheels.find(key_);
  return w == p->second.Wheels.end() ? nullptr : &w->second;
}

bool Python::Supported(const std::vector<std::string>& packs) const {
  if (!builds_.contains(key_)) return false;
  for (const auto& name : packs) {
    if (wheels(name) == nullptr) return false;
  }
  return true;
}

std::string Python::Exe() const { return platform::Join(dir_, "runtime", platform::PythonInRuntime()); }

std::string Python::PackDir(const std::string& name) const { return platform::Join(dir_, "packs", name); }

// The marker text: each wheel digest followed by a newline, in install order, so two wheels give
// "a\nb\n". Order and the final newline matter, since packInstalled compares the text exactly; an
// unknown pack gives an empty string.
std::string Python::fingerprint(const std::string& pack) const {
  std::string out;
  if (const auto* ws = wheels(pack)) {
    for (const auto& w : *ws) out += w.SHA256 + "\n";
  }
  return out;
}

bool Python::packInstalled(const std::string& pack) const {
  auto text = platform::ReadFile(platform::Join(PackDir(pack), ".qelm-pack"));
  // A missing marker means not installed; a changed pin changes the expected text, which makes the
  // installed copy stale.
  return text && *text == fingerprint(pack);
}

bool Python::Installed(const std::vector<std::string>& packs) const {
  if (!FileExists(Exe())) return false;
  for (const auto& name : packs) {
    if (!packInstalled(name)) return false;
  }
  return true;
}

// Adds the runtime's size only when the interpreter is absent, plus every wheel of each pack not
// installed as pinned. A wheel shared by two missing packs counts once per pack, since each pack
// unpacks its own copy.
int64_t Python::MissingSize(const std::vector<std::string>& packs) const {
  int64_t total = 0;
  if (!FileExists(Exe())) {
    if (auto b = builds_.find(key_); b != builds_.end()) total += b->second.Size;
  }
  for (const auto& name : packs) {
    if (packInstalled(name)) continue;
    if (const auto* ws = wheels(name)) {
      for (const auto& w : *ws) total += w.Size;
    }
  }
  return total;
}

Status Python::Install(const Context& ctx, const Fetcher& f, const std::vector<std::string>& packs) const {
  // Checked first, so that builds_.at below and the wheel lists read in installPack exist.
  if (!Supported(packs)) return Fail("локальный движок работает только в Windows (64-бит)");
  if (!FileExists(Exe())) {
    const Download& build = builds_.at(key_);
    // The interpreter runs whatever it is: an unpinned build is never fetched.
    if (build.SHA256.empty()) return Fail("Python не скачался: сборка Python не закреплена хешем");
    if (auto st = f.Into(ctx, build, dir_, platform::Join(dir_, "runtime"), ExtractAll); !st)
      return FailWrap("Python не скачался", st.error());
    // An archive that fetched and unpacked can still lack the interpreter at the expected path.
    if (!FileExists(Exe())) return Fail("в архиве Python нет python");
  }
  // Packs go in the order named; the first failure stops the rest, and packs already installed
  // stay.
  for (const auto& name : packs) {
    if (packInstalled(name)) continue;
    if (auto st = installPack(ctx, f, name); !st)
      return Fail(Error::WithCause(fmt::format("пакеты {} не скачались: {}", name, st.error().Message()), st.error()));
  }
  return {};
}

Status Python::installPack(const Context& ctx, const Fetcher& f, const std::string& pack) const {
  if (auto st = platform::MkdirAll(dir_, 0755); !st) return st;
  auto work = platform::TempDir::Make(".pack-", dir_);
  if (!work) return Fail(work.error());
  const std::string& tmp = work->Path();

  const std::string site = platform::Join(tmp, "site");
  const std::string wheel = platform::Join(tmp, "wheel.whl");
  if (auto st = platform::MkdirAll(site, 0755); !st) return st;
  // Install reaches this only after Supported has found wheels for the pack. Each wheel is fetched
  // to the same wheel.whl, unpacked into site beside the others, then removed before the next one.
  for (const Download& w : *wheels(pack)) {
    // Checked before this wheel is requested: earlier pinned wheels may already be fetched, but an
    // unpinned one never is.
    if (w.SHA256.empty()) return Failf("пакет {} не закреплён хешем", w.URL);
    auto step = [&]() -> Status {
      if (auto st = f.Get(ctx, w, wheel); !st) return st;
      if (auto st = ExtractAll(wheel, "wheel.whl", site, f.Cap()); !st) return st;
      return platform::Remove(wheel);
    }();
    if (!step) return Fail(Error::WithCause(fmt::format("{}: {}", FileNameOf(w.URL), step.error().Message()), step.error()));
  }
  // The marker goes in last, inside the staged folder, so a pack counts as installed only once all
  // its wheels are unpacked and moved together.
  if (auto st = platform::WriteFile(platform::Join(site, ".qelm-pack"), fingerprint(pack), 0644); !st) return st;

  return ReplaceFolder(site, PackDir(pack));
}

platform::Command Python::Command(const std::string& script, const std::vector<std::string>& packs,
                                  const std::vector<std::string>& args) const {
  platform::Command cmd;
  cmd.path = Exe();
  // -I isolates the interpreter from PYTHON* variables and the user's site folder, -X utf8 turns
  // on UTF-8 mode, and -u unbuffers output so each answer line reaches the reader at once.
  cmd.args = {"-I", "-X", "utf8", "-u", script};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = DirName(script);
  // Joined with the system's own separator: the worker splits at it.
  std::string path;
  for (const auto& name : packs) {
    // For packs stub and two on Linux this gives "<dir>/packs/stub:<dir>/packs/two"; with no packs
    // the variable is still set, empty.
    if (!path.empty()) path += platform::PathListSeparator();
    path += PackDir(name);
  }
  cmd.env.emplace_back("QELM_PYTHON_PATH", path);
  platform::HideWindow(cmd);
  return cmd;
}

}  // namespace qelm::speechrt
