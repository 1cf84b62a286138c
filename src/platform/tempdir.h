#pragma once
// A work folder of one task (an import, a download, a test) that goes away
// with everything in it when its owner does, whichever way the task ends.
#include <string>
#include <string_view>

#include "core/error.h"

namespace qelm::platform {

// The system's temporary folder: $TMPDIR when set, else /tmp.
std::string TempRoot();

class TempDir {
 public:
  // A new empty folder only this user can enter (mode 0700), named prefix
  // and random characters, inside parent (TempRoot() when empty). Fails
  // with "mkdir <path>: <reason>".
  static Result<TempDir> Make(std::string_view prefix, const std::string& parent = "");

  TempDir() = default;  // holds no folder
  ~TempDir();
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view rel) const;
  // Keeps the folder for the caller (renamed into place, say): it is no
  // longer removed here.
  std::string Release();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void remove();

  std::string path_;
};

}  // namespace qelm::platform
