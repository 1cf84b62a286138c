/*
 * Writes a zip with libarchive from a list of entries, each made a directory, a symbolic link or a
 * regular file with its data. WriteZip returns false when opening, any header or data write, or
 * closing fails.
 */
#pragma once
// Writes zip files for the package tests, including the hostile kinds no
// ordinary zip tool makes (entries that climb out, links).
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace qelm::chatsvc::test {

struct ZipEntry {
  std::string name;
  std::string data;
  // linkTarget is used only for Link entries, and data is written only for File entries.
  enum Type { File, Dir, Link } type = File;
  std::string linkTarget;
};

inline bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (e.type == ZipEntry::Dir) {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else if (e.type == ZipEntry::Link) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.linkTarget.c_str());
      archive_entry_set_perm(en, 0777);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, 0644);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    // After a failure, the short-circuit skips later headers and writes, but each entry is still
    // freed.
    ok = ok && archive_write_header(a, en) == ARCHIVE_OK;
    if (e.type == ZipEntry::File && !e.data.empty())
      ok = ok && archive_write_data(a, e.data.data(), e.data.size()) == static_cast<la_ssize_t>(e.data.size());
    archive_entry_free(en);
  }
  // Close runs even after a failure, so the archive is finished and freed either way.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace qelm::chatsvc::test
