#include "core/service.h"

namespace qelm::core {

std::optional<OverlayPage> PluginManifest::Page(std::string_view id) const {
  for (const auto& p : Overlays)
    if (p.ID == id) return p;
  return std::nullopt;
}

Size ResolveSize(const OverlayPage& page, int width, int height) {
  if (width > 0 && height > 0) return {width, height};
  return {page.Width, page.Height};
}

Result<PluginManifest> ParsePluginManifest(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return FailWrap("parse manifest", j.error());
  try {
    PluginManifest m;
    m.Name = j->value("name", "");
    for (const auto& p : j->value("overlays", json::array())) {
      m.Overlays.push_back({p.value("id", ""), p.value("label", ""), p.value("path", ""), p.value("width", 0),
                            p.value("height", 0)});
    }
    return m;
  } catch (const std::exception& e) {
    return Failf("parse manifest: {}", e.what());
  }
}

}  // namespace qelm::core
