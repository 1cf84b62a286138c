#include "app/overlay_sizes.h"

#include <limits>

#include <filesystem>

#include "core/json_reader.h"
#include "core/json.h"
#include "platform/platform.h"

namespace qelm::app {

void OverlaySizes::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  // A missing or broken file is an empty set; the next set rewrites it.
  auto text = platform::ReadFile(path_);
  if (!text) return;
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return;
  // An entry of another shape is skipped, a side of another type reads as 0.
  for (const auto& [id, v] : JSONReader(*doc).Members()) {
    if (!v.IsObject()) continue;
    auto side = [&v](const char* key) {
      int64_t n = v.Int(key);
      return n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max() ? static_cast<int>(n) : 0;
    };
    sizes_[id] = core::Size{side("width"), side("height")};
  }
}

std::optional<core::Size> OverlaySizes::get(std::string_view pageID) {
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = sizes_.find(pageID);
  if (it == sizes_.end() || it->second.Width <= 0 || it->second.Height <= 0) return std::nullopt;
  return it->second;
}

Status OverlaySizes::set(const std::string& pageID, core::Size size) {
  std::lock_guard lock(mu_);
  loadLocked();
  if (size.Width <= 0 || size.Height <= 0) sizes_.erase(pageID);
  else sizes_[pageID] = size;
  ordered_json doc = ordered_json::object();  // the map keeps page ids sorted
  for (const auto& [id, s] : sizes_) doc[id] = ordered_json{{"width", s.Width}, {"height", s.Height}};
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (!dir.empty())
    if (auto st = platform::MkdirAll(dir, 0755); !st) return st;
  return platform::WriteJSONFile(path_, doc, 0644);
}

}  // namespace qelm::app
