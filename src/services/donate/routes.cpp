// The plugin's routes under "/overlay/goal" and "/overlay/donate/": the
// alert page with its settings and files. Each request reads the current
// settings; nothing here keeps state.
#include <array>

#include "core/text.h"
#include "embed_donate_static.h"
#include "server/routes.h"
#include "services/donate/service.h"

namespace qelm::donate {

namespace {

constexpr std::string_view kAlertsRoot = "/overlay/donate/alerts";

struct StaticFile {
  std::string_view name;
  std::string_view type;
};
constexpr std::array<StaticFile, 3> kAlertFiles = {{
    {"alerts.html", "text/html; charset=utf-8"},
    {"alerts.css", "text/css; charset=utf-8"},
    {"alerts.js", "text/javascript; charset=utf-8"},
}};

}  // namespace

void writeJSON(server::ResponseWriter& w, const ordered_json& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(EncodeJSON(value, {.indent = -1, .escapeHTML = true, .finalNewline = true}));
}

ordered_json overlayAlerts(AlertSettings a) {
  a.Voice.DonatePayWidgetURL.clear();
  a.Voice.DonationAlertsWidgetURL.clear();
  a.Voice.YandexKey.clear();
  return ToJSON(a);
}

server::Handler Service::Handler() {
  std::weak_ptr<Service> self = weak_from_this();
  return [self](server::Request& req, server::ResponseWriter& w) {
    auto s = self.lock();
    if (!s) return server::WriteError(w, 404, server::kNotFound);
    s->serve(req, w);
  };
}

void Service::serve(server::Request& req, server::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") return server::WriteError(w, 405, server::kMethodNotAllowed);
  const std::string& path = req.path;
  if (path == kAlertsRoot || path == std::string(kAlertsRoot) + "/") return serveStatic("alerts.html", w);
  if (path == std::string(kAlertsRoot) + "/config") {
    auto cfg = config();
    if (!cfg) return server::WriteError(w, 500, cfg.error().Message());
    return writeJSON(w, overlayAlerts(cfg->Alerts));
  }
  if (path.starts_with(std::string(kAlertsRoot) + "/")) {
    std::string rest = path.substr(kAlertsRoot.size() + 1);
    std::string cleaned = server::CleanPath("/" + rest);
    return serveStatic(std::string_view(cleaned).substr(1), w);
  }
  server::WriteError(w, 404, server::kNotFound);
}

void Service::serveStatic(std::string_view name, server::ResponseWriter& w) {
  for (const auto& f : kAlertFiles) {
    if (f.name != name) continue;
    auto data = embed::donate_static().Find(name);
    if (!data) break;
    w.Header().Set("Content-Type", std::string(f.type));
    w.Header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    w.Write(*data);
    return;
  }
  server::WriteError(w, 404, server::kNotFound);
}

}  // namespace qelm::donate
