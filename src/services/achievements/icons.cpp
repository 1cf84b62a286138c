// Imported icon pictures: copied into the asset folder under a generated
// name, and swept after a save once no achievement names them.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <vector>

#include <dirent.h>

#include "platform/file.h"
#include "platform/platform.h"
#include "services/achievements/page.h"
#include "services/achievements/service.h"

namespace qelm::achievements {

namespace {

constexpr std::array<std::string_view, 5> kIconExts = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
// Names taken in the same nanosecond (or by a clock that stands still)
// move on to the next number; this many in a row means something else is
// wrong with the folder.
constexpr int kNameAttempts = 1000;

std::string extensionOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string tooBig() { return fmt::format("картинка больше {} МБ", kMaxIconBytes / (1024 * 1024)); }

// Copies the whole source, refusing it once it passes the limit: the size
// read before is only a hint (a pipe has none, a file may grow).
Status copyLimited(platform::File& in, platform::File& out) {
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    total += static_cast<int64_t>(*n);
    if (total > kMaxIconBytes) return Fail(tooBig());
    if (auto st = out.Write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

}  // namespace

Result<Icon> Service::ImportIcon(const std::string& path) {
  std::string ext = extensionOf(path);
  if (std::find(kIconExts.begin(), kIconExts.end(), ext) == kIconExts.end())
    return Fail("подойдёт картинка png, jpg, gif или webp");
  if (ext == ".jpeg") ext = ".jpg";

  auto in = platform::File::OpenRead(path);
  if (!in) return Fail(in.error());
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxIconBytes) return Fail(tooBig());
  if (auto made = platform::MkdirAll(assetsDir_, 0755); !made) return Fail(made.error());

  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  std::string name;
  Result<platform::File> out = Fail("no name");
  for (int i = 0; i < kNameAttempts; ++i) {
    name = "icon-" + std::to_string(ns + i) + ext;
    std::string full = platform::Join(assetsDir_, name);
    out = platform::File::CreateNew(full, 0644);
    if (out) break;
    // Only a name that is taken moves on; any other failure is the answer.
    if (::access(full.c_str(), F_OK) != 0) return Fail(out.error());
  }
  if (!out) return Fail(out.error());

  // From here on nothing half-written stays behind.
  const std::string stored = out->Path();
  auto copied = copyLimited(*in, *out);
  auto closed = out->Close();
  if (!copied || !closed) {
    (void)platform::Remove(stored);
    return Fail(!copied ? copied.error() : closed.error());
  }
  return Icon{"img:" + name, std::string(kIconPrefix) + name};
}

void Service::removeOrphanAssets(const FileConfig& cfg) {
  DIR* dir = ::opendir(assetsDir_.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);

  std::set<std::string> used;
  for (const auto& a : cfg.Achievements)
    if (a.Icon.starts_with("img:")) used.insert(a.Icon.substr(4));
  const Time t = now();
  for (const auto& name : names) {
    if (!validIconFile(name) || used.contains(name)) continue;
    const std::string full = platform::Join(assetsDir_, name);
    struct stat st{};
    if (::lstat(full.c_str(), &st) == 0) {
      Time modified = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (t - modified < kIconGrace) continue;
    }
    (void)platform::Remove(full);
  }
}

}  // namespace qelm::achievements
