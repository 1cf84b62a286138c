/*
 * Turns the folders of the gacha overlay directory into style entries and sets the gacha rules for
 * the shared package importer. listPackageStyles scans the directory and derives an id from each
 * subfolder name. For each kept folder, readOverlayStyle loads the manifest (the common keys plus
 * catalog, slots and reveals) and fields.json, then fills defaults for anything blank. Nothing is
 * cached, so every call reads the disk again. Importing goes to overlaypkg::Import with the
 * PackageKind built once.
 */
#include "services/gacha/package.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/chat/text.h"
#include "core/json_reader.h"

namespace qelm::gacha {

namespace fs = std::filesystem;

namespace {

using chat::Trim;

// Returns the first value that is not blank after trimming, itself trimmed; for example {" ",
// "a.js "} gives "a.js".
std::string firstNonBlank(std::initializer_list<std::string> values, const char* fallback) {
  for (const auto& v : values)
    if (!Trim(v).empty()) return Trim(v);
  return fallback;
}

// The keys only gacha packages have.
void readGachaKeys(const JSONReader& r, OverlayManifest& m) {
  m.Catalog = r.Bool("catalog");
  // Entries of "slots" and "reveals" that are not objects are skipped rather than failing the
  // manifest.
  for (const auto& s : r.List("slots").Elements())
    if (s.IsObject()) m.Slots.push_back({s.Str("key"), s.Str("label"), s.Bool("required")});
  for (const auto& v : r.List("reveals").Elements())
    if (v.IsObject()) m.Reveals.push_back({v.Str("id"), v.Str("label")});
}

}  // namespace

Result<OverlayManifest> loadOverlayManifest(const std::string& dir, std::string_view folderName) {
  OverlayManifest m;
  // The callback fills the gacha keys of m while the common manifest is parsed, so they are set
  // before the common part is copied in below.
  auto read = overlaypkg::ReadManifest(dir, [&](const JSONReader& r) { readGachaKeys(r, m); });
  if (!read) return Fail(read.error());
  // The read succeeded but there is no manifest; the folder name serves as both id and name, as
  // for the test's "plain" folder.
  if (!*read) {
    m.ID = m.Name = std::string(folderName);
    return m;
  }
  // Assigns only the base-class part, so the Catalog, Slots and Reveals already written by
  // readGachaKeys survive.
  static_cast<overlaypkg::Manifest&>(m) = std::move(**read);
  return m;
}

std::vector<OverlayField> loadOverlayFields(const std::string& dir) {
  return overlaypkg::ReadFields(
      dir + "/fields.json",
      {.order = overlaypkg::FieldRules::Order::Key, .skipped = {"hidden", "button"}, .objectsOnly = true});
}

Result<StyleSpec> readOverlayStyle(const std::string& dir, const std::string& id) {
  auto m = loadOverlayManifest(dir, id);
  if (!m) return Fail(m.error());
  StyleSpec s;
  s.ID = id;
  s.Label = Trim(m->Name).empty() ? id : Trim(m->Name);
  std::string prefix = std::string(kCustomPrefix) + id + "/";
  s.HTML = prefix + firstNonBlank({m->HTML}, "widget.html");
  s.CSS = prefix + firstNonBlank({m->CSS}, "widget.css");
  // "js" wins over "script"; with both blank the script is widget.js, and a "js" of "main.js"
  // gives the prefix plus "main.js".
  s.Script = prefix + firstNonBlank({m->JS, m->Script}, "widget.js");
  // Both sides must be positive; 800 by 0 falls back to the whole default page size, not just the
  // missing height.
  bool sized = m->Width > 0 && m->Height > 0;
  s.Width = sized ? static_cast<int>(m->Width) : kPageWidth;
  s.Height = sized ? static_cast<int>(m->Height) : kPageHeight;
  s.Catalog = m->Catalog;
  s.Slots = m->Slots.empty() ? std::vector<AssetSlot>{{"face", "Лицо", true}, {"back", "Рубашка", false}} : m->Slots;
  s.Reveals = m->Reveals.empty() ? std::vector<RevealSpec>{{"classic", "Классический"}} : m->Reveals;
  s.Fields = loadOverlayFields(dir);
  s.Builtin = false;
  return s;
}

std::vector<StyleSpec> listPackageStyles(const std::string& overlayDir) {
  std::vector<StyleSpec> out;
  if (Trim(overlayDir).empty()) return out;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(overlayDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec)) names.push_back(it->path().filename().string());
  }
  // Sorting fixes the output order, and it decides which of two folders mapping to one id is kept:
  // the one whose name sorts first.
  std::sort(names.begin(), names.end());
  std::set<std::string> seen;
  for (const auto& name : names) {
    auto id = sanitizeOverlayID(name);
    // seen is only updated for valid, non-built-in ids; a package that fails to read is dropped
    // silently on the next line.
    if (!id || StyleByID(*id) || !seen.insert(*id).second) continue;
    if (auto s = readOverlayStyle(overlayDir + "/" + name, *id)) out.push_back(std::move(*s));
  }
  return out;
}

// ---- importing ----

const overlaypkg::PackageKind& PackageKind() {
  // Built on the first call and shared by every later import and name check.
  static const overlaypkg::PackageKind kind{
      .tempPrefix = "qelm-gacha-overlay-",
      .extensions = {".js", ".css", ".html", ".json", ".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".mp3",
                     ".ogg", ".wav", ".webm", ".ttf", ".otf", ".woff", ".woff2", ".txt"},
      .grownFile = "image is larger than 8 MB",
      .capFolder = true,
      .hostile = overlaypkg::PackageKind::Hostile::Contain,
      .idFromRootFolder = true,
      .form = overlaypkg::PackageKind::ManifestForm::FileKeys,
      .checkID = [](const std::string& id) -> Status {
        // Built-in style ids are refused, so an import can never overwrite them.
        if (StyleByID(id)) return Failf("cannot replace the built-in {} overlay", id);
        return {};
      },
      .manifestKeys =
          [](const JSONReader& r) {
            OverlayManifest m;
            readGachaKeys(r, m);
          },
  };
  return kind;
}

bool allowedOverlayName(std::string_view name) { return overlaypkg::AllowedName(name, PackageKind()); }

Result<std::string> importOverlay(const std::string& overlayDir, const std::string& source,
                                  const PackageFault& fault) {
  return overlaypkg::Import(overlayDir, source, PackageKind(), fault);
}

}  // namespace qelm::gacha
