#pragma once
// Importing a chat overlay design package from a .zip file or a folder into
// the chat overlay folder, and removing one.
//
// Hostile archives are the expected case: an entry that climbs out of the
// package (".." or an absolute path) or is a link fails the whole import,
// sizes are counted on the bytes actually written, and the package folder
// is swapped in only once the new copy is complete, so a failed import
// leaves the previous package as it was.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qelm::chatsvc {

inline constexpr int64_t kMaxPackageFile = 8ll << 20;   // one file
inline constexpr int64_t kMaxPackageTotal = 32ll << 20;  // a zip, and all it unpacks to

// Whether a package file of this name is copied (by its last path element,
// in any case); other files are skipped.
bool allowedPackageFile(std::string_view name);

// Copies the tree (links refused; "node_modules" and ".git" skipped; files
// of other names skipped; each file at most 8 MiB).
Status copyOverlayTree(const std::string& source, const std::string& target);
// Unpacks a zip (at most 32 MiB, files at most 8 MiB, 32 MiB in all) into
// target.
Status unzipOverlay(const std::string& archive, const std::string& target);
// The folder inside work that holds widget.js: work, work/dist, or the one
// sub-folder (or its dist).
Result<std::string> locateOverlayRoot(const std::string& work);

// Imports the package at source into overlayDir; returns its id.
Result<std::string> importOverlayPackage(const std::string& overlayDir, const std::string& source);

}  // namespace qelm::chatsvc
