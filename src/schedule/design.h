#pragma once
// Design packages of the schedule picture: HTML, CSS and JS the streamer
// imports from a zip or a folder into the designs folder, one sub-folder
// per design id, with its manifest.json.
//
// Packages come from users, often downloaded: only files of the kinds a
// page uses are taken, each file is capped at 8 MiB and the whole at
// 32 MiB counted by the bytes really written (an archive's declared sizes
// are checked too, and one that holds more than it declares is damaged),
// links and special files are never made or followed, and nothing lands
// outside the package. A new package is made beside the designs and renamed
// into place, so a failed import keeps the design that was there.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qelm::schedule {

inline constexpr int64_t kMaxDesignFile = 8ll << 20;
inline constexpr int64_t kMaxDesignTotal = 32ll << 20;
inline constexpr int64_t kMaxDesignZip = 32ll << 20;

struct DesignInfo {
  std::string ID, Name;
  bool Builtin = false;
  int64_t Width = 0, Height = 0;  // 0: the picture settings' size applies
  bool operator==(const DesignInfo&) const = default;
};
void to_json(ordered_json& j, const DesignInfo& d);

// The built-in designs, in the order the list shows them. "custom" is
// taken too but not listed.
const std::vector<DesignInfo>& BuiltinDesigns();
// A built-in design's id or "custom".
bool ReservedDesign(std::string_view id);

struct DesignManifest {
  std::string ID, Name;
  std::string HTML = "widget.html", CSS = "widget.css", JS = "widget.js";
  int64_t Width = 0, Height = 0;  // both kept only when both lie in 320..4000
};
// The written form: empty names and zero sizes left out.
void to_json(ordered_json& j, const DesignManifest& m);
// manifest.json of the folder; the defaults when there is none (or it
// cannot be read); "manifest.json: <cause>" for text that is no manifest.
Result<DesignManifest> ReadDesignManifest(const std::string& dir);

// The built-in designs, then the imported ones by name (in lower case).
std::vector<DesignInfo> ListDesigns(const std::string& designsDir);
// Imports a .zip file or a folder; the design now in place.
Result<DesignInfo> ImportDesign(const std::string& designsDir, const std::string& source);
Status RemoveDesign(const std::string& designsDir, std::string_view id);

struct ImageData;
// The page of an imported design around the week's data: its HTML as it
// is, its CSS and script, the data as window.SCHEDULE, and, when base is
// given, a base address its own files load from.
Result<std::string> CustomPage(const std::string& designsDir, std::string_view id, std::string_view base,
                               const ImageData& data);

namespace detail {
// Whether a file of this relative path may be part of a package.
bool AllowedDesignFile(std::string_view rel);
// The package root inside an unpacked import.
Result<std::string> LocateDesignRoot(const std::string& dir);
// Copies the package's regular files; links and special files are left
// out, and so are "node_modules" and ".git" below the top.
Status CopyDesignTree(const std::string& from, const std::string& to);
Status UnzipDesign(const std::string& zip, const std::string& to);
}  // namespace detail

}  // namespace qelm::schedule
