// The plugin's routes under "/overlay/goal" and "/overlay/donate/": the
// alert page with its settings and files. Each request reads the current
// settings; nothing here keeps state.
#include <algorithm>
#include <array>

#include "core/text.h"
#include "embed_donate_static.h"
#include "server/files.h"
#include "server/routes.h"
#include "services/donate/service.h"

namespace qelm::donate {

namespace {

// The alert page, its settings and its files live under this prefix.
constexpr std::string_view kAlertsRoot = "/overlay/donate/alerts";
// Each design's files are served under "<root><id>/".
constexpr std::string_view kDesignRoot = "/overlay/goal/d/";

// A missing key or a value that is not a string gives "".
std::string textOf(const ordered_json& look, const char* key) {
  auto it = look.find(key);
  return it != look.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The address of a look picture: an http(s) link when the source says
// "url", else the design's own file under "static/".
std::string imageURL(const ordered_json& look, const char* sourceKey, const char* urlKey, const char* localKey) {
  std::string url(TrimSpace(textOf(look, urlKey)));
  if (AsciiLower(TrimSpace(textOf(look, sourceKey))) == "url" && !url.empty()) return url;
  auto it = look.find(localKey);
  // A local value that is blank after trimming gives no picture at all.
  if (it == look.end() || !it->is_string() || TrimSpace(it->get<std::string>()).empty()) return "";
  std::string local = it->get<std::string>();
  std::replace(local.begin(), local.end(), '\\', '/');
  if (local.starts_with("/")) local.erase(0, 1);
  if (local.starts_with("static/")) local.erase(0, 7);
  return "static/" + local;
}

// Only the files listed in kAlertFiles are served from the embedded alert files; every other name
// gets 404.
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

// Sends compact JSON with HTML characters escaped and caching off, so the page always fetches
// fresh values.
void writeJSON(server::ResponseWriter& w, const ordered_json& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(EncodeJSON(value, {.indent = -1, .escapeHTML = true, .finalNewline = true}));
}

// The settings are taken by value, so clearing these fields touches only the copy sent to the
// page.
ordered_json overlayAlerts(AlertSettings a) {
  a.Voice.DonatePayWidgetURL.clear();
  a.Voice.DonationAlertsWidgetURL.clear();
  a.Voice.YandexKey.clear();
  return ToJSON(a);
}

// The handler holds only a weak pointer, so the route does not keep the service alive. Once the
// service is gone, every request gets 404.
server::Handler Service::Handler() {
  std::weak_ptr<Service> self = weak_from_this();
  return [self](server::Request& req, server::ResponseWriter& w) {
    auto s = self.lock();
    if (!s) return server::WriteError(w, 404, server::kNotFound);
    s->serve(req, w);
  };
}

// Order matters here. The POST-only "handled" route is matched before the GET/HEAD filter, and the
// config, kept and voice routes are matched before the catch-all for alert files.
void Service::serve(server::Request& req, server::ResponseWriter& w) {
  const std::string& path = req.path;
  // An alert page reports each alert it showed or dropped.
  if (path == std::string(kAlertsRoot) + "/handled") {
    if (req.method != "POST") return server::WriteError(w, 405, server::kMethodNotAllowed);
    // An empty id is ignored, but the reply is still 204.
    if (std::string id = req.Query("id"); !id.empty()) kept_.Handled(id);
    w.WriteHeader(204);
    return;
  }
  // Every other route answers only GET and HEAD.
  if (req.method != "GET" && req.method != "HEAD") return server::WriteError(w, 405, server::kMethodNotAllowed);
  if (path == "/overlay/goal" || path == "/overlay/goal/") {
    auto cfg = config();
    if (!cfg) return server::WriteError(w, 500, cfg.error().Message());
    // The bare goal address serves the index of the active design.
    return serveDesignIndex(activeDesign(*cfg), w);
  }
  if (path.starts_with(kDesignRoot)) return serveDesign(req, w, std::string_view(path).substr(kDesignRoot.size()));
  if (path == kAlertsRoot || path == std::string(kAlertsRoot) + "/") return serveStatic("alerts.html", w);
  if (path == std::string(kAlertsRoot) + "/config") {
    auto cfg = config();
    if (!cfg) return server::WriteError(w, 500, cfg.error().Message());
    // Sends the settings without the widget links and the key.
    return writeJSON(w, overlayAlerts(cfg->Alerts));
  }
  // What a page that just connected has still to show.
  if (path == std::string(kAlertsRoot) + "/kept") {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    // no-store, unlike the no-cache used elsewhere, because the pending list changes with each
    // alert.
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    w.Write(EncodeJSON(kept_.Pending(), {.indent = -1, .escapeHTML = true, .finalNewline = true}));
    return;
  }
  if (path.starts_with(kVoicePath)) return voices_.serve(req, w, path.substr(kVoicePath.size()));
  // The rest of the path is cleaned as a rooted path and its leading "/" is removed. serveStatic
  // then serves it only if it equals one of the three listed names.
  if (path.starts_with(std::string(kAlertsRoot) + "/")) {
    std::string rest = path.substr(kAlertsRoot.size() + 1);
    std::string cleaned = server::CleanPath("/" + rest);
    return serveStatic(std::string_view(cleaned).substr(1), w);
  }
  server::WriteError(w, 404, server::kNotFound);
}

// For example, rest "abc/static/x.png" gives id "abc" and sub "static/x.png". sub then becomes
// "x.png" and the cleaned path "/x.png".
void Service::serveDesign(server::Request& req, server::ResponseWriter& w, std::string_view rest) {
  size_t slash = rest.find('/');
  std::string id(rest.substr(0, slash));
  std::string sub = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
  auto d = designs_.byID(id);
  if (!d) return server::WriteError(w, 404, server::kNotFound);
  // "events" goes to the goal stream of this design.
  if (sub == "events") return goals_.serve(req, w, d->ID);
  if (sub.empty() || sub == "index.html") return serveDesignIndex(*d, w);
  if (sub == "api/widget-config") return writeJSON(w, widgetConfig(*d));
  if (sub.starts_with("static/")) sub.erase(0, 7);
  std::string cleaned = server::CleanPath("/" + sub);
  // The design's manifest and default-values files are never served. A design with no file tree
  // gets 404 for every file.
  if (cleaned == "/goal.manifest.json" || cleaned == "/default-goal.json" || !d->Files)
    return server::WriteError(w, 404, server::kNotFound);
  w.Header().Set("Cache-Control", "no-cache");
  server::ServeFiles(req, w, *d->Files, cleaned);
}

void Service::serveDesignIndex(const Design& d, server::ResponseWriter& w) {
  auto page = d.Files ? readTreeFile(*d.Files, "index.html") : std::nullopt;
  if (!page) return server::WriteError(w, 404, server::kNotFound);
  // Only the first "<head>" is replaced; a page without one is sent unchanged. The base href makes
  // the page's relative links resolve under the design's route.
  if (size_t at = page->find("<head>"); at != std::string::npos) {
    std::string inject = "<head><base href=\"/overlay/goal/d/" + d.ID +
                         "/\"><link rel=\"stylesheet\" href=\"/overlay/fonts/fonts.css\">"
                         "<style>html,body{overflow:hidden}</style>";
    // The web-font meta tag is added only when a font service is set.
    if (!opts_.webFonts.empty())
      inject += "<meta name=\"qelm-webfonts\" content=\"" + opts_.webFonts + "\">";
    page->replace(at, 6, inject);
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(*page);
}

ordered_json Service::widgetConfig(const Design& d) {
  auto cfg = config();
  // When the settings cannot be read, the design's defaults are sent as they are.
  if (!cfg) return d.Defaults;
  auto stored = cfg->Goal.Looks.find(d.ID);
  ordered_json look = MergedLook(d, stored != cfg->Goal.Looks.end() ? *stored : ordered_json::object());
  // A field is filled only when the design's defaults declare it, so designs that do not use the
  // goal title, currency or pictures get no extra keys.
  if (d.Defaults.contains("goalTitle")) look["goalTitle"] = cfg->Goal.Title;
  if (d.Defaults.contains("cur")) look["cur"] = cfg->Goal.Currency;
  if (d.Defaults.contains("topLocal")) look["topImageUrl"] = imageURL(look, "topSource", "top", "topLocal");
  if (d.Defaults.contains("runnerLocal"))
    look["runnerImageUrl"] = imageURL(look, "runnerSource", "runner", "runnerLocal");
  return look;
}

void Service::serveStatic(std::string_view name, server::ResponseWriter& w) {
  for (const auto& f : kAlertFiles) {
    if (f.name != name) continue;
    auto data = embed::donate_static().Find(name);
    // A listed name that is missing from the embedded files falls through to 404.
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
