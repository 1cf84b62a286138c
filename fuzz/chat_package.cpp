// A chat overlay design package imported from a .zip: entry names (".."
// and absolute ones, backslashes, nesting), links, sizes, duplicate and
// clashing entries, manifests. After each import the scratch folder must
// hold nothing but the zip and the overlay folder, the overlay folder
// nothing but packages, and no package a link or an oversized file.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "services/chat/package.h"
#include "support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  static const fs::path scratch = [] {
    char tmpl[] = "/tmp/qelm-fuzz-package-XXXXXX";
    fuzz::Check(mkdtemp(tmpl) != nullptr, "make the scratch folder");
    // The import unpacks into the temporary folder: this one, to see what
    // it leaves behind.
    setenv("TMPDIR", tmpl, 1);
    return fs::path(tmpl);
  }();
  const fs::path zip = scratch / "package.zip";
  const fs::path overlays = scratch / "overlays";
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto id = chatsvc::importOverlayPackage(overlays.string(), zip.string());
  if (id) {
    fuzz::Check(!id->empty() && id->find('/') == std::string::npos && *id != "." && *id != "..",
                "a package id that is no folder name");
    fuzz::Check(fs::is_directory(overlays / *id), "an imported package has no folder");
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(scratch, ec)) {
    fuzz::Check(e.path() == zip || e.path() == overlays, "an import left a file in the temporary folder");
  }
  if (fs::exists(overlays, ec)) {
    for (const auto& e : fs::directory_iterator(overlays, ec)) {
      fuzz::Check(e.path().filename().string()[0] != '.', "an import left its staging folder");
    }
    for (auto it = fs::recursive_directory_iterator(overlays, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      fuzz::Check(!it->is_symlink(), "an imported package holds a link");
      if (it->is_regular_file()) fuzz::Check(it->file_size() <= chatsvc::kMaxPackageFile, "an oversized package file");
    }
    fs::remove_all(overlays, ec);
  }
  return 0;
}
