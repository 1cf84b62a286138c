#pragma once
// Writes zip files for the package tests, including the hostile kinds no
// ordinary zip tool makes (entries that climb out, links).
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qelm::overlaypkg::test {

struct ZipEntry {
  std::string name;
  std::string data;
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
    ok = ok && archive_write_header(a, en) == ARCHIVE_OK;
    if (e.type == ZipEntry::File && !e.data.empty())
      ok = ok && archive_write_data(a, e.data.data(), e.data.size()) == static_cast<la_ssize_t>(e.data.size());
    archive_entry_free(en);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// Rewrites every uncompressed size field of the zip that holds `real` (in
// the local headers, the central directory and the data descriptors) to
// `claimed`: an archive that lies about what it unpacks to.
inline bool ClaimSize(const std::string& path, uint32_t real, uint32_t claimed) {
  std::string b;
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    b = ss.str();
  }
  int patched = 0;
  auto patch = [&](const char* sig, size_t offset) {
    for (size_t i = 0; (i = b.find(std::string(sig, 4), i)) != std::string::npos; i += 4) {
      uint32_t v = 0;
      if (i + offset + 4 > b.size()) break;
      std::memcpy(&v, &b[i + offset], 4);
      if (v == real) {
        std::memcpy(&b[i + offset], &claimed, 4);
        ++patched;
      }
    }
  };
  patch("PK\x03\x04", 22);
  patch("PK\x01\x02", 24);
  patch("PK\x07\x08", 12);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << b;
  return patched > 0 && static_cast<bool>(out);
}

}  // namespace qelm::overlaypkg::test
