#pragma once
// The mechanics the package importers share (chat overlays, gacha
// overlays, goal designs): reading a zip entry by entry. Which names, kinds and sizes a package may hold
// stays each importer's own rule.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

struct archive;

namespace qelm::packagefs {

struct ZipEntry {
  enum class Kind { File, Folder, Link, Other };
  std::string name;  // as the archive stores it
  Kind kind = Kind::Other;
  std::optional<int64_t> size;  // when the archive declares one
};

// Reads a zip entry by entry; errors read "open zip: …" and "read zip: …".
class ZipReader {
 public:
  static Result<ZipReader> Open(const std::string& path);

  // The next entry, or nothing after the last.
  Result<std::optional<ZipEntry>> Next();
  // The current entry's data, a chunk at a time; 0 at its end.
  Result<size_t> Read(char* buf, size_t size);

 private:
  struct Free {
    void operator()(archive* a) const;
  };
  explicit ZipReader(std::unique_ptr<archive, Free> a) : a_(std::move(a)) {}
  Error error(std::string_view what) const;

  std::unique_ptr<archive, Free> a_;
};

}  // namespace qelm::packagefs
