/*
 * Finds manifest pages, picks an overlay's size and reads a manifest from JSON text.
 * ParsePluginManifest reads through one JSONReader and returns its first recorded mistake in place
 * of a manifest built from defaults.
 */
#include "core/service.h"

#include <algorithm>

#include "core/json_reader.h"

namespace qelm::core {

std::optional<OverlayPage> PluginManifest::Page(std::string_view id) const {
  for (const auto& p : Overlays)
    if (p.ID == id) return p;
  return std::nullopt;
}

Size ResolveSize(const OverlayPage& page, int width, int height) {
  // Width 800 with height 0 falls back to both of the page's sides.
  if (width > 0 && height > 0) return {width, height};
  return {page.Width, page.Height};
}

Result<PluginManifest> ParsePluginManifest(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return FailWrap("parse manifest", j.error());
  JSONReader r(*j);
  PluginManifest m;
  m.Name = r.Str("name");
  for (const JSONReader& p : r.List("overlays").Elements()) {
    auto side = [&p](const char* key) {
      int64_t v = p.Int(key);
      // A missing side reads 0 without error. Out-of-range sides are recorded and clamped, e.g. -5
      // to 0 and 2000000 to 1048576, and the recorded mistake then refuses the whole manifest.
      if (v < 0 || v > 1 << 20) p.Member(key).Bad("out of range");
      return static_cast<int>(std::clamp<int64_t>(v, 0, 1 << 20));
    };
    m.Overlays.push_back({p.Str("id"), p.Str("label"), p.Str("path"), side("width"), side("height")});
  }
  if (!r.Ok()) return Failf("parse manifest: {}", r.Err());
  return m;
}

}  // namespace qelm::core
