#pragma once
// GetOverlayURLs' answer: the named addresses the features register
// (app/feature.h's OverlayAddressRegistration, in their rank order) and
// every overlay page of the registered plugins, in registration order.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qelm::core {
class OverlayPlugin;
}

namespace qelm::app {

class App;
class OverlaySizes;

// One entry of the page list.
struct OverlayPageURL {
  std::string ID;
  std::string Plugin;
  std::string Label;
  std::string URL;
  int Width = 0;
  int Height = 0;
  int RecommendedWidth = 0;
  int RecommendedHeight = 0;
  bool CustomSize = false;
  bool operator==(const OverlayPageURL&) const = default;
};

struct OverlayURLs {
  // Key and address, in the order the JSON object lists them.
  std::vector<std::pair<std::string, std::string>> Addresses;
  std::vector<OverlayPageURL> Pages;
  // The overlay server's listener error while it is not listening (empty
  // while it is): the addresses above then lead nowhere, or to whichever
  // program holds the port.
  std::string ServerError;
};

void to_json(ordered_json& j, const OverlayPageURL& p);
void to_json(ordered_json& j, const OverlayURLs& u);

// The pages of the given plugins in order (absent plugins skipped), each
// with the plugin's own size (the manifest's when the plugin gives none)
// and the stored override when there is one.
std::vector<OverlayPageURL> overlayPagesFrom(std::string_view baseURL, OverlaySizes* sizes,
                                             const std::vector<std::shared_ptr<core::OverlayPlugin>>& plugins);

// The bound GetOverlayURLs, for the features that look a page up.
Result<OverlayURLs> overlayURLs(App& app);

// The smallest and largest side SetOverlaySize accepts.
inline constexpr int kMinOverlaySide = 40;
inline constexpr int kMaxOverlaySide = 7680;

}  // namespace qelm::app
