#pragma once
// Overlay design packages, the folder format the chat and the gacha pages
// share: a folder named by the package id holding widget.js and usually
// widget.html, widget.css, manifest.json, fields.json and assets. One
// reader of manifest.json and fields.json and one importer serve every kind
// of package; what differs between the kinds is given as a PackageKind or a
// FieldRules value, and nothing else differs.
//
// Packages come from users, often downloaded: every size is capped (8 MiB a
// file, 32 MiB an archive and 32 MiB unpacked), only files of the kinds a
// page uses are taken, links and other special files never are, and an
// archive entry cannot land outside the package. The new copy is made
// beside the old package and swapped in by renaming, so a failed import
// leaves the package that was there served as it was.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"

namespace qelm::overlaypkg {

inline constexpr int64_t kMaxPackageFile = 8ll << 20;
inline constexpr int64_t kMaxPackageTotal = 32ll << 20;

// A package id: trimmed, lower-cased, letters and digits of any script, "-"
// and "_" after the first character, at most 64 bytes.
Result<std::string> sanitizeOverlayID(std::string_view id);

// ---- manifest.json ----

// The keys every kind of package reads.
struct Manifest {
  std::string ID, Name, HTML, CSS, JS, Script;
  int64_t Width = 0, Height = 0;
};
// The eight keys in their order, as a completed manifest is written.
ordered_json ToJSON(const Manifest& m);

// Reads the keys one kind of package adds; a mistake it records on the
// reader fails the read as one of the common keys would.
using ManifestExtras = std::function<void(const JSONReader&)>;

// manifest.json of the package folder dir: nothing when there is none but
// widget.js is there; "overlay package is missing widget.js" when neither
// is; "parse overlay manifest: <cause>" for text that is no JSON object or
// holds a key of the wrong type; other read failures as they come.
Result<std::optional<Manifest>> ReadManifest(const std::string& dir, const ManifestExtras& extras = {});

// ---- fields.json ----

struct FieldOption {
  std::string Value, Label;
  bool operator==(const FieldOption&) const = default;
};

// One setting of a package, as the settings screens show it.
struct OverlayField {
  std::string Key;
  std::string Type;   // lower case
  std::string Label;  // the key when the file gives none
  std::string Value;  // every default is text; "true"/"false" for switches
  double Min = 0, Max = 0, Step = 0;
  std::string Group;
  std::vector<FieldOption> Options;  // dropdowns
  bool operator==(const OverlayField&) const = default;
};
void to_json(ordered_json& j, const FieldOption& o);
void to_json(ordered_json& j, const OverlayField& f);

struct FieldRules {
  // The order of the fields: the file's own (a repeated key keeps its first
  // place and its last value), or the byte order of the keys.
  enum class Order { File, Key } order = Order::File;
  // Types (lower case) that are never listed.
  std::vector<std::string> skipped;
  // A member that is no object voids the whole file; else only itself.
  bool objectsOnly = false;
};

// The fields of the fields.json at path; none when it is missing, unreadable
// or no JSON object. Read leniently: a member of another type reads as its
// text form or 0.
std::vector<OverlayField> ReadFields(const std::string& path, const FieldRules& rules);

// ---- importing ----

// Called at named points of an import ("copy", before each file is copied
// into the package); a failure it returns fails the import there (tests).
using PackageFault = std::function<Status(std::string_view point)>;

struct PackageKind {
  // The work folder's name in the system's temporary folder, before its
  // random part.
  std::string tempPrefix;
  // The extensions (lower case, with the dot) a file may have besides the
  // five names every package may hold.
  std::vector<std::string> extensions;
  // The text when a file grows past 8 MiB while a folder is copied.
  std::string grownFile;
  // A folder source's files together are capped at 32 MiB as an archive's
  // are; else only each file is.
  bool capFolder = false;
  // An entry that could reach outside the package: a zip entry with an
  // absolute path or ".." steps climbing above the package, a link in a
  // zip or in a folder. Refuse fails the whole import; Contain keeps the
  // entry inside (leading "/" and climbing steps dropped: ../a.js is a.js)
  // and leaves links out.
  enum class Hostile { Refuse, Contain } hostile = Hostile::Refuse;
  // Without a manifest the made-up id is the source's name; with this set,
  // a root found in a sub-folder gives that folder's name instead.
  bool idFromRootFolder = false;
  // A manifest without an id or a name is completed with the package id.
  // CommonKeys: a missing manifest too, written with the eight common keys.
  // FileKeys: only a manifest.json the package has, keeping its own keys.
  enum class ManifestForm { CommonKeys, FileKeys } form = ManifestForm::CommonKeys;
  // Refuses an id a built-in style owns, with the kind's own text.
  std::function<Status(const std::string& id)> checkID;
  // The manifest keys this kind adds, checked at import as when listed.
  ManifestExtras manifestKeys;
};

// Whether a file of this name belongs in a package (by its last path
// element, in any letter case).
bool AllowedName(std::string_view name, const PackageKind& kind);

// Copies the regular files of the tree in name order, skipping links,
// special files, files of other names, "node_modules" and ".git"; a file
// over 8 MiB fails with "file <path> is larger than 8 MB".
Status CopyTree(const std::string& source, const std::string& target, const PackageKind& kind,
                const PackageFault& fault = {});
// Unpacks a zip (at most 32 MiB, and 32 MiB unpacked) into target; links
// and special entries are never made.
Status Unzip(const std::string& archive, const std::string& target, const PackageKind& kind);
// The folder holding widget.js: work, work/dist, or the only sub-folder of
// work (or its dist); else "overlay package needs widget.js".
Result<std::string> LocateRoot(const std::string& work);

// Imports a .zip file or a folder into overlayDir; the id of the package
// now in place.
Result<std::string> Import(const std::string& overlayDir, const std::string& source, const PackageKind& kind,
                           const PackageFault& fault = {});

}  // namespace qelm::overlaypkg
