#pragma once
// Overlay packages in the gacha overlay folder: one folder per package id
// holding widget.js and usually manifest.json and fields.json. They are
// read again at every listing, so a package copied in by hand shows up at
// the next request and a removed one disappears.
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

}  // namespace qelm::gacha
