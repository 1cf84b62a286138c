/*
 * Supplies the chat's rules to the shared overlay package importer: a single PackageKind, built on
 * first use, whose checkID refuses ids taken by built-in styles, and importOverlayPackage, which
 * passes that kind, the overlay folder and the source to overlaypkg::Import.
 */
#include "services/chat/package.h"

#include "services/chat/styles.h"

namespace qelm::chatsvc {

const overlaypkg::PackageKind& PackageKind() {
  // A function-local static is built once, so the returned reference stays valid.
  static const overlaypkg::PackageKind kind{
      .tempPrefix = "qelm-chat-overlay-",
      .extensions = {".js", ".css", ".html", ".json", ".txt", ".svg", ".png", ".gif", ".jpg", ".jpeg", ".webp",
                     ".webm", ".mp3", ".wav", ".ttf", ".otf", ".woff", ".woff2"},
      .grownFile = "file is larger than allowed",
      .capFolder = false,
      .hostile = overlaypkg::PackageKind::Hostile::Refuse,
      .idFromRootFolder = false,
      .form = overlaypkg::PackageKind::ManifestForm::CommonKeys,
      .checkID = [](const std::string& id) -> Status {
        if (IsBuiltinID(id))
          return Failf("id {} is taken by a built-in overlay, choose another id in manifest.json", Quote(id));
        return {};
      },
  };
  return kind;
}

Result<std::string> importOverlayPackage(const std::string& overlayDir, const std::string& source) {
  return overlaypkg::Import(overlayDir, source, PackageKind());
}

}  // namespace qelm::chatsvc
