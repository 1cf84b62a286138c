// The popup overlay page's routes: the page, its script and style from the
// embedded folder, its settings with a sample card, and the imported
// icons. Any number of requests run at once on the server's threads; the
// settings are read only through config(), which hands out a copy.
#include <re2/re2.h>

#include "embed_achievements_static.h"
#include "server/files.h"
#include "services/achievements/page.h"
#include "services/achievements/service.h"

namespace qelm::achievements {

namespace {

constexpr std::string_view kPagePath = "/overlay/achievements";
constexpr std::string_view kAssetDir = "asset/";

// Embedded files go out uncached, typed by extension; HEAD gets the same
// status and headers.
void serveStatic(server::ResponseWriter& w, std::string_view name) {
  auto data = embed::achievements_static().Find(name);
  if (!data) return server::WriteError(w, 404, server::kNotFound);
  if (name.ends_with(".html"))
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  else if (name.ends_with(".js"))
    w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
  else if (name.ends_with(".css"))
    w.Header().Set("Content-Type", "text/css; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(*data);
}

// The JSON encoder escapes "<", ">" and "&", so texts of the settings can
// never close the page's script if a page ever inlines the answer.
void writeJSON(server::ResponseWriter& w, const json& value) {
  w.Header().Set("Cache-Control", "no-cache");
  server::WriteJSON(w, value);
}

}  // namespace

void to_json(ordered_json& j, const Icon& i) { j = ordered_json{{"value", i.Value}, {"url", i.URL}}; }

void to_json(ordered_json& j, const PageConfig& c) {
  j = ordered_json{{"look", ordered_json(c.Look)}, {"sample", ordered_json(c.Sample)}};
}

Popup samplePopup() {
  Popup p;
  p.Name = "Болтун стрима";
  p.Description = "Больше всех писал за стрим";
  p.Icon = "\U0001F5E3\uFE0F";
  p.Tier = "gold";
  p.User = "Зритель";
  p.Rarity = 3.2;
  return p;
}

PageConfig pageConfig(const FileConfig& cfg, std::string_view sampleID) {
  PageConfig out{cfg.Look, samplePopup()};
  if (sampleID.empty()) return out;
  auto a = byID(cfg, sampleID);
  if (!a) return out;
  Popup& p = out.Sample;
  p.AchievementID = a->ID;
  p.Name = a->Name;
  p.Description = a->Description;
  p.Tier = a->Tier;
  p.IconURL = iconURL(a->Icon);
  p.Icon = p.IconURL.empty() ? a->Icon : "";
  return out;
}

bool validIconFile(std::string_view name) {
  static const RE2 kName(R"(icon-[0-9]+\.(png|jpg|gif|webp))");
  return RE2::FullMatch(name, kName);
}

server::Handler Service::Handler() {
  std::weak_ptr<Service> weak = weak_from_this();
  return [weak](server::Request& req, server::ResponseWriter& w) {
    if (req.method != "GET" && req.method != "HEAD") return server::WriteError(w, 405, server::kMethodNotAllowed);
    auto self = weak.lock();
    std::string_view rest = req.path;
    if (!self || !rest.starts_with(kPagePath)) return server::WriteError(w, 404, server::kNotFound);
    rest.remove_prefix(kPagePath.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);

    if (rest.empty() || rest == "index.html") return serveStatic(w, "achievements.html");
    if (rest == "achievements.js" || rest == "achievements.css") return serveStatic(w, rest);
    if (rest == "config") {
      auto cfg = self->config();
      if (!cfg) return server::WriteError(w, 500, cfg.error().Message());
      return writeJSON(w, json(ordered_json(pageConfig(*cfg, req.Query("sample")))));
    }
    if (rest.starts_with(kAssetDir)) {
      std::string_view name = rest.substr(kAssetDir.size());
      // The name alone decides: no folder part, no other file of the
      // folder, whatever lies there.
      if (!validIconFile(name)) return server::WriteError(w, 404, server::kNotFound);
      w.Header().Set("Cache-Control", "no-cache");
      w.Header().Set("Access-Control-Allow-Origin", "*");
      return server::ServeFiles(req, w, *server::FolderRoot(self->assetsDir_), name);
    }
    server::WriteError(w, 404, server::kNotFound);
  };
}

}  // namespace qelm::achievements
