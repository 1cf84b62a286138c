#pragma once
// Card pictures in the media folder: one folder per card under "gacha",
// one file name per picture (slot key, "-", the first 16 hex digits of the
// content's SHA-256, ...), so a changed picture always gets a new address
// and the overlay page's cache never shows an old one. Paths handed back
// and stored in the settings are relative to the media folder with "/":
// "gacha/<item id>/<file>".
//
// A new picture is written to a temporary file and renamed into place
// before the slot's older files are deleted, so a failed write never
// leaves a card without its picture or with half of one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "services/gacha/config.h"
#include "imaging/image.h"

namespace qelm::gacha {

// Every picture file and every processed PNG is at most 8 MiB.
inline constexpr int64_t kMaxAssetBytes = 8ll << 20;

struct SlotSize {
  int Width = 0, Height = 0;
  bool Cover = false;  // fill the slot and cut the overflow; else fit inside
};
// The size of a known slot ("face", "back", "image", "figure").
std::optional<SlotSize> slotSize(std::string_view slot);
// Trimmed; "slot is required" or "unknown asset slot %q".
Result<std::string> sanitizeSlot(std::string_view slot);

struct AssetMigrationResult {
  int64_t Converted = 0, Skipped = 0, Failed = 0;
  std::vector<std::string> Errors;
};
void to_json(ordered_json& j, const AssetMigrationResult& r);

// Called at named points of a write ("import" and "processed", just
// before the temporary file is renamed into place); a failure it returns
// fails the write there. Tests use it to fail a write half-way.
using MediaFault = std::function<Status(std::string_view point)>;

// Copies a picture file (.png, .jpg, .jpeg, .webp, .gif, at most 8 MiB)
// into the card's folder as "<slot>-<hash>--<slug>.<ext>" and deletes the
// slot's other files; the stored path.
Result<std::string> importAsset(const std::string& mediaDir, std::string_view itemID, std::string_view slot,
                                std::string_view source, const MediaFault& fault = {});
// Stores a PNG data URL ("data:image/png;base64,...") of exactly the
// slot's size as "<slot>-<hash>.png"; the same picture twice is written
// once. With clearOthers the slot's other files are deleted.
Result<std::string> saveProcessedAsset(const std::string& mediaDir, std::string_view itemID, std::string_view slot,
                                       std::string_view dataURL, bool clearOthers, const MediaFault& fault = {});
// The same for PNG bytes already in hand.
Result<std::string> saveProcessedPNG(const std::string& mediaDir, std::string_view itemID, std::string_view slot,
                                     std::string_view png, bool clearOthers, const MediaFault& fault = {});
// Deletes the slot's files of the card; nothing to do without a media
// folder or a card folder.
Status clearAsset(const std::string& mediaDir, std::string_view itemID, std::string_view slot);
// Deletes every file of itemDir named slot, or slot followed by "." or
// "-", except the one named keep.
Status clearSlotFilesExcept(const std::string& itemDir, std::string_view slot, std::string_view keep);
// The file a stored path names: "asset is not a local media file" for an
// empty, absolute or web address, "asset path escapes media directory"
// for one that climbs out.
Result<std::string> localMediaAssetPath(std::string_view mediaDir, std::string_view stored);
// The picture scaled into the slot (Catmull-Rom), centred on a
// transparent canvas of the slot's size, as PNG.
Result<std::string> renderAssetPNG(const imaging::RGBAImage& img, std::string_view slot);
// Deletes the card folders under "gacha" that no card and no card back of
// the settings names; files lying in "gacha" itself stay.
void cleanupOrphanMedia(const std::string& mediaDir, const FileConfig& saved);

// "data:image/png;base64," and the standard base64 of the bytes.
std::string pngDataURL(std::string_view png);

}  // namespace qelm::gacha
