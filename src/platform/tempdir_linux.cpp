#include "platform/tempdir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/platform.h"

namespace qelm::platform {

std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

Result<TempDir> TempDir::Make(std::string_view prefix, const std::string& parent) {
  std::string tmpl = Join(parent.empty() ? TempRoot() : parent, std::string(prefix) + "XXXXXX");
  const std::string pattern = tmpl;  // mkdtemp writes into tmpl even when it fails
  if (::mkdtemp(tmpl.data()) == nullptr) return Failf("mkdir {}: {}", pattern, std::strerror(errno));
  return TempDir(std::move(tmpl));
}

TempDir::~TempDir() { remove(); }

TempDir::TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

std::string TempDir::operator/(std::string_view rel) const { return Join(path_, rel); }

std::string TempDir::Release() { return std::exchange(path_, {}); }

void TempDir::remove() {
  // Nothing to report to: a folder that cannot be removed stays in the
  // temporary folder, which the system empties.
  if (!path_.empty()) (void)RemoveAll(path_);
  path_.clear();
}

}  // namespace qelm::platform
