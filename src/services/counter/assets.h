#pragma once
// The files a counter's page shows: fonts, background pictures and zero
// sounds imported into one folder per counter under the counters asset
// folder, the clean-up after an import and after a save, and the size of
// a picture read from its header.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "services/counter/config.h"

namespace qelm::counter {

// The most bytes an imported file may have.
inline constexpr int64_t kMaxAssetMiB = 30;
inline constexpr int64_t kMaxAssetBytes = kMaxAssetMiB << 20;

// What an import stored: the file's name and, for a background picture,
// its size in pixels (0 when its header does not tell).
struct Asset {
  std::string File;
  int64_t Width = 0, Height = 0;
  bool operator==(const Asset&) const = default;
};
void to_json(ordered_json& j, const Asset& a);
void to_json(json& j, const Asset& a);

// The one file filter of the import dialog of a kind (a kind that is not
// "font" or "sound" gets the pictures').
struct AssetFilter {
  std::string Name;
  std::string Pattern;
};
AssetFilter AssetFilters(std::string_view kind);

// The width and height a PNG, JPEG, GIF or WebP file's first bytes give.
struct PictureSize {
  int64_t Width = 0, Height = 0;
};
std::optional<PictureSize> pictureSize(std::string_view head);

// Called at named points of an import ("sized": the source's size was
// checked; "created": the copy exists under its name). Tests change the
// world there.
using ImportHook = std::function<void(std::string_view point, const std::string& path)>;

// The counter's file of a kind in the settings ("" when none).
std::string currentAsset(const Counter& c, std::string_view kind);

// Copies the file at source into the counter's folder under assetsDir as
// "<kind>-<unix ms>[--<slug>].<ext>". A taken name moves the time part on,
// so two imports in one millisecond never share a file. nowMs gives the
// time.
Result<Asset> importAssetFile(const std::string& assetsDir, std::string_view counterID, std::string_view kind,
                              const std::string& source, const std::function<int64_t()>& nowMs,
                              const ImportHook& hook = {});
// Deletes the counter's files of the kind but keep and current.
void pruneAssets(const std::string& assetsDir, std::string_view counterID, std::string_view kind,
                 std::string_view keep, std::string_view current);
// Deletes the folders of counters the saved settings no longer hold.
void removeOrphanAssets(const std::string& assetsDir, const FileConfig& saved);

}  // namespace qelm::counter
