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
#include "services/gacha/styles.h"

namespace qelm::gacha {

struct OverlayManifest {
  std::string ID, Name, HTML, CSS, JS, Script;
  int64_t Width = 0, Height = 0;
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
// Packages come from users, often downloaded: every size is capped (8 MiB
// a file, 32 MiB an archive and 32 MiB unpacked or copied), only files of
// the kinds a page uses are taken, links and other special files never
// are, and an archive entry cannot climb out of the package. The new copy
// is made beside the old package and swapped in by renaming, so a failed
// import leaves the package that was there served as it was.

inline constexpr int64_t kMaxPackageFile = 8ll << 20;
inline constexpr int64_t kMaxPackageTotal = 32ll << 20;

// Called at named points of an import ("copy", before each file is copied
// into the package); a failure it returns fails the import there (tests).
using PackageFault = std::function<Status(std::string_view point)>;

// Whether a file of this name belongs in a package (by its base name, in
// any letter case).
bool allowedOverlayName(std::string_view name);
// Copies the regular files of the tree in name order, skipping links,
// special files, "node_modules" and ".git"; a file over 8 MiB or a tree
// over 32 MiB fails.
Status copyOverlayTree(const std::string& source, const std::string& target, const PackageFault& fault = {});
// Unpacks a zip; entries climbing out land inside, links are skipped.
Status unzipOverlay(const std::string& archive, const std::string& target);
// The folder holding widget.js: work, work/dist, or the only sub-folder
// of work (or its dist).
Result<std::string> locateOverlayRoot(const std::string& work);
// Imports a .zip file or a folder into overlayDir; the id of the package
// now in place.
Result<std::string> importOverlay(const std::string& overlayDir, const std::string& source,
                                  const PackageFault& fault = {});

}  // namespace qelm::gacha
