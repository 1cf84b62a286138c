#pragma once
// Importing a chat overlay design package from a .zip file or a folder into
// the chat overlay folder, by the shared overlay package importer with the
// chat's own rules.
#include <string>
#include <string_view>

#include "core/error.h"
#include "overlaypkg/overlaypkg.h"

namespace qelm::chatsvc {

using overlaypkg::kMaxPackageFile;
using overlaypkg::kMaxPackageTotal;

// How chat packages differ from the other kinds: their file kinds, the
// text of a file that grows while copied, no cap on a folder's total, a
// hostile entry failing the import, a completed manifest with all eight
// keys.
const overlaypkg::PackageKind& PackageKind();

// Imports the package at source into overlayDir; returns its id.
Result<std::string> importOverlayPackage(const std::string& overlayDir, const std::string& source);

}  // namespace qelm::chatsvc
