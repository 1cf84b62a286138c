// The overlay page's routes: the page, its script and style from the
// embedded folder, its settings, and the pictures of requests once they are
// shown. Any number of requests run at once on the server's threads; the
// settings are read only through config(), which hands out a copy.
#include "embed_dade_static.h"
#include "server/files.h"
#include "services/dade/service.h"
#include "storage/db.h"

namespace qelm::dade {

namespace {

constexpr std::string_view kPagePath = "/overlay/dade";
constexpr std::string_view kImageDir = "img/";

void serveStatic(server::ResponseWriter& w, std::string_view name, const char* type) {
  auto data = embed::dade_static().Find(name);
  if (!data) return server::WriteError(w, 404, server::kNotFound);
  w.Header().Set("Content-Type", type);
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(*data);
}

}  // namespace

server::Handler Service::Handler() {
  std::weak_ptr<Service> weak = weak_from_this();
  return [weak](server::Request& req, server::ResponseWriter& w) {
    if (req.method != "GET" && req.method != "HEAD") return server::WriteError(w, 405, server::kMethodNotAllowed);
    auto self = weak.lock();
    std::string_view rest = req.path;
    if (!self || !rest.starts_with(kPagePath)) return server::WriteError(w, 404, server::kNotFound);
    rest.remove_prefix(kPagePath.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);

    if (rest.empty() || rest == "index.html") return serveStatic(w, "dade.html", "text/html; charset=utf-8");
    if (rest == "dade.js") return serveStatic(w, rest, "text/javascript; charset=utf-8");
    if (rest == "dade.css") return serveStatic(w, rest, "text/css; charset=utf-8");
    if (rest == "config") {
      auto cfg = self->config();
      if (!cfg) return server::WriteError(w, 500, cfg.error().Message());
      // The encoder escapes "<", ">" and "&": the streamer's texts can never
      // close a script that inlines the answer.
      ordered_json page = {{"look", ConfigJSON(*cfg)["look"]}};
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.Header().Set("Cache-Control", "no-cache");
      w.WriteHeader(200);
      w.Write(EncodeJSON(page, {.finalNewline = true}));
      return;
    }
    if (rest.starts_with(kImageDir)) {
      std::string name(rest.substr(kImageDir.size()));
      // The name alone picks the file, and only a picture the streamer let
      // through (or that needed no approval) is ever served.
      if (!validImageName(name) || !self->db_ || !self->db_->DadeImageShown(name))
        return server::WriteError(w, 404, server::kNotFound);
      w.Header().Set("Cache-Control", "max-age=86400");
      w.Header().Set("Access-Control-Allow-Origin", "*");
      return server::ServeFiles(req, w, *server::FolderRoot(self->imagesDir_), name);
    }
    server::WriteError(w, 404, server::kNotFound);
  };
}

}  // namespace qelm::dade
