// The overlay page's routes: GET and HEAD only, every answer uncached so OBS
// always loads the page the program carries.
#include "services/zareriva/page.h"

#include <cstdlib>

#include "core/json.h"
#include "embed_zareriva_static.h"

namespace qelm::zareriva {

namespace {

constexpr std::string_view kPrefix = "/overlay/zareriva";

std::string_view mustAsset(std::string_view name) {
  auto data = PageFiles().Find(name);
  // The files are compiled in: a missing one is a broken build.
  if (!data) std::abort();
  return *data;
}

}  // namespace

const embed::FS& PageFiles() { return embed::zareriva_static(); }

core::PluginManifest manifest() {
  auto m = core::ParsePluginManifest(mustAsset("manifest.json"));
  if (!m) std::abort();
  return *m;
}

core::Size overlaySize(std::string_view pageID) {
  auto page = manifest().Page(pageID);
  if (!page) return {};
  return {page->Width, page->Height};
}

server::Handler Handler() {
  return [](server::Request& req, server::ResponseWriter& w) {
    if (req.method != "GET" && req.method != "HEAD") return server::WriteError(w, 405, "method not allowed");
    std::string_view rest = req.path;
    if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
    w.Header().Set("Cache-Control", "no-cache");
    if (rest == "/config") {
      auto size = overlaySize("zareriva");
      w.Header().Set("Content-Type", "application/json");
      w.Write(json{{"width", size.Width}, {"height", size.Height}}.dump());
      return;
    }
    std::string_view file, type;
    if (rest.empty() || rest == "/" || rest == "/index.html") {
      file = "zareriva.html";
      type = "text/html; charset=utf-8";
    } else if (rest == "/zareriva.js") {
      file = "zareriva.js";
      type = "text/javascript; charset=utf-8";
    } else if (rest == "/zareriva.css") {
      file = "zareriva.css";
      type = "text/css; charset=utf-8";
    } else {
      return server::WriteError(w, 404, "404 page not found");
    }
    w.Header().Set("Content-Type", std::string(type));
    // The transport answers HEAD with the headers alone.
    w.Write(mustAsset(file));
  };
}

}  // namespace qelm::zareriva
