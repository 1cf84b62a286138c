#pragma once
// The streamer's size overrides of overlay pages, kept in
// overlay-sizes.json: one object from page id to {"width", "height"}.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/service.h"

namespace qelm::app {

class OverlaySizes {
 public:
  explicit OverlaySizes(std::string path) : path_(std::move(path)) {}

  // The override of a page, when one with both sides above 0 is stored.
  std::optional<core::Size> get(std::string_view pageID);
  // Stores the override (a side not above 0 removes it) and rewrites the
  // file. The in-memory set keeps the change even when writing fails.
  Status set(const std::string& pageID, core::Size size);

 private:
  void loadLocked();

  const std::string path_;
  std::mutex mu_;
  bool loaded_ = false;
  std::map<std::string, core::Size, std::less<>> sizes_;
};

}  // namespace qelm::app
