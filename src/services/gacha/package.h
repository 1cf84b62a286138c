#pragma once
// Overlay packages in the gacha overlay folder: one folder per package id
// holding widget.js and usually manifest.json and fields.json. They are
// read again at every listing, so a package copied in by hand shows up at
// the next request and a removed one disappears.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "overlaypkg/overlaypkg.h"
#include "services/gacha/styles.h"

namespace qelm::gacha {

// The common keys, and those only gacha packages have.
struct OverlayManifest : overlaypkg::Manifest {
  bool Catalog = false;
  std::vector<AssetSlot> Slots;
  std::vector<RevealSpec> Reveals;
};

// manifest.json of a package folder; without one, widget.js makes up a
// manifest named after the folder.
Result<OverlayManifest> loadOverlayManifest(const std::string& dir, std::string_view folderName);
// The setting fields of fields.json in key order ("hidden" and "button"
// left out); none when the file is missing or not an object of objects.
std::vector<OverlayField> loadOverlayFields(const std::string& dir);
// The style entry of the package folder dir with the id given.
Result<StyleSpec> readOverlayStyle(const std::string& dir, const std::string& id);
// Every readable package of the folder, in name order, skipping built-in
// ids and folders whose names are no package id.
std::vector<StyleSpec> listPackageStyles(const std::string& overlayDir);

// ---- importing ----
//
// By the shared overlay package importer with the gacha's own rules (see
// PackageKind()).

using overlaypkg::kMaxPackageFile;
using overlaypkg::kMaxPackageTotal;
using overlaypkg::PackageFault;

// How gacha packages differ from the other kinds: sounds in .ogg too, the
// text of a file that grows while copied, a folder capped like an archive,
// hostile entries kept inside or left out, the made-up id of a root in a
// sub-folder, and only a manifest.json the package has is completed.
const overlaypkg::PackageKind& PackageKind();

// Whether a file of this name belongs in a package (by its base name, in
// any letter case).
bool allowedOverlayName(std::string_view name);
// Imports a .zip file or a folder into overlayDir; the id of the package
// now in place.
Result<std::string> importOverlay(const std::string& overlayDir, const std::string& source,
                                  const PackageFault& fault = {});

}  // namespace qelm::gacha
