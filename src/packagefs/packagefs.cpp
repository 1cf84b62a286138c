/*
 * Wraps one libarchive read handle, limited to the zip format, in a ZipReader. Open makes the
 * handle, Next reads each entry's header and sorts it into a kind, and Read streams that entry's
 * data until it returns 0. Read works on the entry the last Next returned, so each entry's data is
 * read after its Next and before the following one. Every failure carries the archive's own
 * message after an "open zip" or "read zip" prefix, and the Free deleter releases the handle when
 * the reader goes away.
 */
#include "packagefs/packagefs.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qelm::packagefs {

namespace fs = std::filesystem;

void ZipReader::Free::operator()(archive* a) const { archive_read_free(a); }

// Uses the handle's last error text, or "unknown error" when the handle holds none.
Error ZipReader::error(std::string_view what) const {
  const char* msg = archive_error_string(a_.get());
  return Error(fmt::format("{}: {}", what, msg ? msg : "unknown error"));
}

Result<ZipReader> ZipReader::Open(const std::string& path) {
  ZipReader z{std::unique_ptr<archive, Free>(archive_read_new())};
  archive_read_support_format_zip(z.a_.get());
  // Reads the file in 64 KiB blocks; when opening fails, z is destroyed on return and its deleter
  // frees the handle.
  if (archive_read_open_filename(z.a_.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return Fail(z.error("open zip"));
  return z;
}

Result<std::optional<ZipEntry>> ZipReader::Next() {
  archive_entry* e = nullptr;
  int r = archive_read_next_header(a_.get(), &e);
  if (r == ARCHIVE_EOF) return std::optional<ZipEntry>{};
  // ARCHIVE_OK and ARCHIVE_WARN both go on to build an entry; only the codes below a warning fail
  // the read.
  if (r < ARCHIVE_WARN) return Fail(error("read zip"));
  ZipEntry out;
  // Prefers the UTF-8 form of the path, then the raw form, and uses an empty name when there is
  // neither.
  const char* raw = archive_entry_pathname_utf8(e);
  if (!raw) raw = archive_entry_pathname(e);
  out.name = raw ? raw : "";
  auto type = archive_entry_filetype(e);
  // A hardlink or symlink target makes the entry a Link whatever its file type says, so a
  // regular-typed entry carrying a target is never read as a File; any type not matched here stays
  // Other.
  if (type == AE_IFLNK || archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr)
    out.kind = ZipEntry::Kind::Link;
  else if (type == AE_IFDIR)
    out.kind = ZipEntry::Kind::Folder;
  else if (type == AE_IFREG)
    out.kind = ZipEntry::Kind::File;
  // Left empty when the archive declares no size, so a caller cannot take a missing size for zero.
  if (archive_entry_size_is_set(e)) out.size = archive_entry_size(e);
  return out;
}

Result<size_t> ZipReader::Read(char* buf, size_t size) {
  la_ssize_t got = archive_read_data(a_.get(), buf, size);
  if (got < 0) {
    // A warning ends the entry's data without failing the import.
    if (got == ARCHIVE_WARN) return size_t{0};
    return Fail(error("read zip"));
  }
  return static_cast<size_t>(got);
}

}  // namespace qelm::packagefs
