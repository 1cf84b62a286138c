// The service's card picture operations: the media functions over its
// media folder, and the conversion of older pictures, which edits and
// saves the settings.
#include <set>

#include <fmt/format.h>

#include "core/chat/text.h"
#include "platform/platform.h"
#include "services/gacha/media.h"
#include "services/gacha/service.h"

namespace qelm::gacha {

Result<std::string> Service::ImportAsset(std::string_view itemID, std::string_view slot, std::string_view source) {
  return importAsset(mediaDir_, itemID, slot, source, opts_.mediaFault);
}

Result<std::string> Service::SaveProcessedAsset(std::string_view itemID, std::string_view slot,
                                                std::string_view dataURL) {
  return saveProcessedAsset(mediaDir_, itemID, slot, dataURL, true, opts_.mediaFault);
}

qelm::Status Service::ClearAsset(std::string_view itemID, std::string_view slot) {
  return clearAsset(mediaDir_, itemID, slot);
}

namespace {

// One stored picture made into a PNG of its slot's size: the new stored
// path, or nothing when it already is one.
Result<std::optional<std::string>> convertAsset(const std::string& mediaDir, const std::string& itemID,
                                                const std::string& slot, const std::string& stored) {
  auto path = localMediaAssetPath(mediaDir, stored);
  if (!path) return Fail(path.error());
  auto data = platform::ReadFile(*path);
  if (!data) return Fail(data.error());
  if (static_cast<int64_t>(data->size()) > kMaxAssetBytes) return Fail("image is larger than 8 MB");
  auto info = imaging::readImageInfo(*data);
  if (!info) return Fail(info.error());
  auto size = slotSize(slot);
  if (size && info->Format == "png" && info->Width == size->Width && info->Height == size->Height)
    return std::optional<std::string>();
  auto img = imaging::decodeImage(*data);
  if (!img) return Fail(img.error());
  auto png = renderAssetPNG(*img, slot);
  if (!png) return Fail(png.error());
  auto saved = saveProcessedAsset(mediaDir, itemID, slot, pngDataURL(*png), false);
  if (!saved) return Fail(saved.error());
  return std::optional<std::string>(*saved);
}

}  // namespace

std::pair<AssetMigrationResult, qelm::Status> Service::MigrateLegacyAssets() {
  AssetMigrationResult res;
  auto cfg = loadConfig();
  if (!cfg) return {res, Fail(cfg.error())};
  std::vector<std::string> oldFiles;
  for (auto& c : cfg->Collections) {
    auto style = StyleByID(chat::Trim(c.Style));
    if (!style) continue;  // packages keep their own pictures
    for (auto& it : c.Items)
      for (const auto& slot : style->Slots) {
        auto a = it.Assets.find(slot.Key);
        if (a == it.Assets.end() || chat::Trim(a->second).empty()) continue;
        auto done = convertAsset(mediaDir_, chat::Trim(it.ID), slot.Key, a->second);
        if (!done) {
          ++res.Failed;
          res.Errors.push_back(fmt::format("{} / {} / {}: {}", c.Name, it.Name, slot.Key, done.error().Message()));
          continue;
        }
        if (!*done) {
          ++res.Skipped;
          continue;
        }
        if (**done != a->second) oldFiles.push_back(a->second);
        a->second = **done;
        ++res.Converted;
      }
  }
  if (res.Converted == 0) return {res, {}};
  // The settings name the new files before the old ones go.
  if (auto st = SaveConfig(*cfg); !st) return {res, st};
  // A picture shared with a card back or a card of a package collection
  // is still in use after its copies were converted: it stays.
  std::set<std::string> inUse;
  for (const auto& c : cfg->Collections) {
    inUse.insert(chat::Trim(c.CardBack));
    for (const auto& it : c.Items)
      for (const auto& [slot, value] : it.Assets) inUse.insert(chat::Trim(value));
  }
  for (const auto& old : oldFiles) {
    if (inUse.contains(chat::Trim(old))) continue;
    if (auto p = localMediaAssetPath(mediaDir_, old)) (void)platform::Remove(*p);
  }
  return {res, {}};
}

}  // namespace qelm::gacha
