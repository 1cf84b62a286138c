#pragma once
// What a feature service is, as the registry and the server see it, and the
// plain records services report.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qelm::core {

struct ServiceStatus {
  std::string Name;
  bool Running = false;
  std::string LastError;  // empty when there is none
  // Messages the plugin had to send and did not, the chat's send limit
  // having no room for them; written only when there are any.
  int64_t RateLimited = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct OverlayPage {
  std::string ID;
  std::string Label;
  std::string Path;  // URL path on the local server
  int Width = 0;
  int Height = 0;
  bool operator==(const OverlayPage&) const = default;
};

struct PluginManifest {
  std::string Name;
  std::vector<OverlayPage> Overlays;

  // The first page with exactly this id.
  std::optional<OverlayPage> Page(std::string_view id) const;
  bool operator==(const PluginManifest&) const = default;
};

// Payload of "overlay:reload": the page kind whose pages reload.
struct OverlayReload {
  std::string Overlay;
  bool operator==(const OverlayReload&) const = default;
};

struct Size {
  int Width = 0;
  int Height = 0;
  bool operator==(const Size&) const = default;
};

// The requested size when both sides are above zero, else the page's own.
Size ResolveSize(const OverlayPage& page, int width, int height);

// Every feature service. The registry relies on Name being fixed, non-empty
// and unique, and on Status answering under the service's own lock only
// (it is called while the registry holds its lock). Inside a derived class
// the name Status is the member, so spell the result type qelm::Status.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string Name() const = 0;
  virtual qelm::Status Start() = 0;
  virtual ServiceStatus Status() = 0;
  virtual qelm::Status Stop() = 0;
};

// A service with overlay pages.
class OverlayPlugin : public Service {
 public:
  virtual PluginManifest Manifest() = 0;
  // Width and height in pixels of one page, by page id.
  virtual Size OverlaySize(std::string_view pageID) = 0;
};

// Reads a manifest from JSON text (plugins keep theirs embedded).
Result<PluginManifest> ParsePluginManifest(std::string_view text);

// JSON forms, keys in field order (found by nlohmann through ADL).
template <class J>
void to_json(J& j, const ServiceStatus& s) {
  j = J{{"name", s.Name}, {"running", s.Running}, {"lastError", s.LastError}};
  if (s.RateLimited > 0) j["rateLimited"] = s.RateLimited;
}
template <class J>
void to_json(J& j, const OverlayPage& p) {
  j = J{{"id", p.ID}, {"label", p.Label}, {"path", p.Path}, {"width", p.Width}, {"height", p.Height}};
}
template <class J>
void to_json(J& j, const PluginManifest& m) {
  J pages = J::array();
  for (const auto& p : m.Overlays) pages.push_back(J(p));
  j = J{{"name", m.Name}, {"overlays", std::move(pages)}};
}
template <class J>
void to_json(J& j, const OverlayReload& r) {
  j = J{{"overlay", r.Overlay}};
}

}  // namespace qelm::core
