/*
 * Linux file-system helpers for the platform layer. They locate the config and runtime folders and
 * the running executable, join paths, test for existence, create folders with private modes, and
 * read, write, remove and rename files. Failures carry the operation, the path and the system
 * reason, and a missing file is marked with kNotExist. WriteFileAtomic writes a hidden sibling
 * named ".NAME.tmp-XXXXXXXX" and renames it over the target. RemoveStaleTemps recognises that same
 * name shape, so it can clean up temp files left behind by interrupted writes.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/json.h"
#include "platform/datadir.h"
#include "platform/platform.h"

namespace qelm::platform {

namespace fs = std::filesystem;

namespace {

// Builds "op path: reason". Only ENOENT gets the kNotExist kind, so callers can tell a missing
// file from other failures. For example, ("open", "/a", ENOENT) gives "open /a: No such file or
// directory" with that kind.
Error Errno(std::string_view op, const std::string& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return Error(std::string(kNotExist), msg);
  return Error(msg);
}

// A set, non-empty $HOME wins; otherwise the password database entry for the real uid is used. The
// result is empty when neither gives a folder.
std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may accept fewer bytes than asked, so the loop advances past what was written and
  // retries EINTR until nothing is left.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> UserConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    // A relative value is an error here, not a reason to fall back to $HOME.
    if (x[0] != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(x);
  }
  // Fallback: $HOME plus ".config", e.g. "/home/u" gives "/home/u/.config".
  std::string home = HomeDir();
  if (home.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return Join(home, ".config");
}

Result<std::string> UserRuntimeDir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x);
  // Without $XDG_RUNTIME_DIR this is the temp folder plus "qelm-<uid>", e.g. "/tmp/qelm-1000".
  // EEXIST from mkdir is tolerated, and the checks below then decide.
  std::string dir = fmt::format("{}/qelm-{}", fs::temp_directory_path().string(), getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Errno("mkdir", dir, errno));
  struct stat st {};
  // lstat does not follow links, so a symlink planted at the name shows up as a non-directory and
  // is rejected. Any group or other bit fails the check: 0755 & 0077 = 055.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Errno("stat", dir, errno));
  // Someone else's folder (or a link) in the shared temp folder is not ours.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0)
    return Failf("runtime folder {} is not private", dir);
  return dir;
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("executable path: {}", ec.message());
  return p.string();
}

std::string Join(std::string_view a, std::string_view b) {
  // An empty side returns the other unchanged. Otherwise exactly one slash separates the parts:
  // Join("/a/", "//b") gives "/a/b".
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR counts as absent, e.g. "file/x" where "file" is a regular file. Other errors such as
  // EACCES are passed on.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(Errno("stat", path, errno));
}

Result<bool> IsDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(Errno("stat", path, errno));
}

Status MakePrivateDir(const std::string& path) {
  // MkdirAll's mode only applies to folders it creates, reduced by the umask. An existing folder
  // owned by us whose bits differ from 0700 is chmodded; one owned by someone else is left as it
  // is.
  if (auto s = MkdirAll(path, 0700); !s) return s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Errno("stat", path, errno));
  if (st.st_uid == ::getuid() && (st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return Fail(Errno("chmod", path, errno));
  return {};
}

Status MkdirAll(const std::string& path, unsigned mode) {
  std::error_code ec;
  fs::path p(path);
  // Create one level at a time so every new folder gets the mode.
  fs::path cur;
  // Components are created one at a time: "/a/b" yields "/", "/a" and "/a/b". The root and empty
  // parts are skipped.
  for (const auto& part : p) {
    cur /= part;
    if (cur.string().empty() || cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      if (errno == EEXIST) {
        struct stat st {};
        // stat follows links, so an existing folder, or a link to one, is accepted. Any other
        // existing entry fails as ENOTDIR.
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return Fail(Errno("mkdir", cur.string(), ENOTDIR));
      }
      return Fail(Errno("mkdir", cur.string(), errno));
    }
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    // The file is read in 64 KiB chunks until read returns 0. EINTR is retried.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved because close may overwrite it.
      int e = errno;
      ::close(fd);
      return Fail(Errno("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  // O_TRUNC rewrites the file in place, not atomically. open's mode only applies on creation and
  // through the umask, so fchmod sets the exact mode on new and existing files alike.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno("open", path, errno));
  ::fchmod(fd, mode);
  auto st = WriteAll(fd, data, path);
  // A close error is reported only when writing succeeded, so the first error wins.
  if (::close(fd) != 0 && st) return Fail(Errno("close", path, errno));
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return WriteFileAtomic(path, data, mode, nullptr);
}

// The temp file sits in the target's own folder, so rename stays on one file system and replaces
// the target in one step. With a fault hook, the data is written in two halves with fault("write")
// between them, and fault("rename") runs before the rename. Any failure from the hook ends the
// write like a real error.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, const WriteFault& fault) {
  fs::path target(path);
  std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // rd() gives an unsigned int, padded to eight hex digits: "/c/s.json" becomes
    // "/c/.s.json.tmp-0a1b2c3d". O_EXCL never reuses an existing name, and up to 16 names are
    // tried.
    tmp = fmt::format("{}/.{}.tmp-{:08x}", dir, target.filename().string(), rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(Errno("create", tmp, errno));
  }
  // All 16 attempts hit existing names.
  if (fd < 0) return Fail(Errno("create", tmp, EEXIST));
  ::fchmod(fd, mode);
  // Ten bytes with a hook split 5 + 5. Without a hook, half is the whole size and the second write
  // is empty.
  const size_t half = fault ? data.size() / 2 : data.size();
  auto st = WriteAll(fd, data.substr(0, half), tmp);
  if (st && fault) st = fault("write");
  if (st) st = WriteAll(fd, data.substr(half), tmp);
  // fsync before rename, so the new name never points at data that is not yet on disk.
  if (st && ::fsync(fd) != 0) st = Fail(Errno("fsync", tmp, errno));
  // close always runs, so the descriptor is released even after a failure. Its own error counts
  // only when nothing failed before it.
  if (::close(fd) != 0 && st) st = Fail(Errno("close", tmp, errno));
  if (st && fault) st = fault("rename");
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(Errno("rename", tmp, errno));
  // On any failure the temp file is removed. The target is untouched, because the rename did not
  // take place.
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Syncing the folder makes the rename itself durable. Errors here are ignored, because the write
  // already succeeded.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {
bool StaleTempName(std::string_view name) {
  // Two shapes match: any name ending ".json.tmp", or a dot, at least one character, ".tmp-" and
  // exactly eight lowercase hex digits. ".a.tmp-0000abcd" matches. ".tmp-0000abcd" does not, since
  // at is 0, and uppercase digits do not match either.
  if (name.size() > 4 && name.ends_with(".json.tmp")) return true;
  auto at = name.rfind(".tmp-");
  if (name.size() < 2 || name.front() != '.' || at == std::string_view::npos || at < 2) return false;
  auto hex = name.substr(at + 5);
  return hex.size() == 8 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}
}  // namespace

std::vector<std::string> RemoveStaleTemps(const std::string& root) {
  std::vector<std::string> removed;
  std::error_code ec;
  // Unreadable folders are skipped. The first other iteration error ends the walk, and the paths
  // removed so far are still returned.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Settings and their copies sit a few levels down at most; a user's
    // media tree is not walked to the bottom.
    if (it.depth() > 3) {
      // Entries deeper than depth 3 are neither matched nor descended into. Direct children of
      // root are at depth 0.
      it.disable_recursion_pending();
      continue;
    }
    std::error_code fec;
    // Only regular files match; symlinks are skipped even when they point at one.
    if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
    if (!StaleTempName(it->path().filename().string())) continue;
    // A failed unlink is skipped silently, so the list holds only files actually removed.
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path().string());
  }
  return removed;
}

Status WriteJSONFile(const std::string& path, const ordered_json& v, unsigned mode) {
  return WriteFileAtomic(path, EncodeJSONFile(v), mode);
}
Status WriteJSONFile(const std::string& path, const json& v, unsigned mode) {
  return WriteFileAtomic(path, EncodeJSONFile(v), mode);
}

Status Remove(const std::string& path) {
  // A missing path counts as success. A directory gives EISDIR on Linux, and POSIX also allows
  // EPERM, so both fall back to rmdir. An rmdir failure such as ENOTEMPTY is what gets reported.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
  }
  return Fail(Errno("remove", path, errno));
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // Recursive, and a path that does not exist is not an error.
  fs::remove_all(path, ec);
  if (ec) return Failf("remove {}: {}", path, ec.message());
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  // An existing file at the destination is replaced. The error names only the source.
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Errno("rename", from, errno));
  return {};
}

Result<unsigned> FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Errno("stat", path, errno));
  // The permission bits plus setuid, setgid and sticky, following links: 0100644 gives 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace qelm::platform
