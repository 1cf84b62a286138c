// The counters' overlay pages under "/overlay/counter/": the embedded page
// files, each counter's page and configuration, and the files its saved
// settings name. Every request reads copies through the service's own
// operations; nothing here holds a lock.
#include <array>

#include "embed_counter_static.h"
#include "platform/platform.h"
#include "server/files.h"
#include "server/routes.h"
#include "services/counter/service.h"

namespace qelm::counter {

namespace {

// serve checks kStatic before kRoot. A path under "_/" therefore always goes to the page files and
// never to a counter whose id is "_".
constexpr std::string_view kRoot = "/overlay/counter/";
constexpr std::string_view kStatic = "/overlay/counter/_/";

struct StaticType {
  std::string_view ext;
  const char* type;
};
// A name matching none of these endings is served without a Content-Type set here.
constexpr std::array<StaticType, 3> kStaticTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
}};

// The name is looked up among the embedded files only; any name not embedded, the empty one
// included, gives 404.
void serveStatic(std::string_view name, server::ResponseWriter& w) {
  auto data = embed::counter_static().Find(name);
  if (!data) return server::WriteError(w, 404, server::kNotFound);
  for (const auto& t : kStaticTypes)
    if (name.ends_with(t.ext)) w.Header().Set("Content-Type", t.type);
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(*data);
}

void writeJSON(server::ResponseWriter& w, const ordered_json& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  // The JSON is written on one line with HTML characters escaped and a final newline.
  w.Write(EncodeJSON(value, {.indent = -1, .escapeHTML = true, .finalNewline = true}));
}

}  // namespace

// The "timer" key is present only when the page has a timer view, so a number counter's config has
// no such key.
void to_json(ordered_json& j, const PageConfig& p) {
  j = ordered_json{{"id", p.ID},       {"name", p.Name},       {"value", p.Value},
                   {"look", p.Look},   {"width", p.Width},     {"height", p.Height},
                   {"fontUrl", p.FontURL}, {"backgroundUrl", p.BackgroundURL}, {"kind", p.Kind}};
  if (p.Timer) j["timer"] = ordered_json(*p.Timer);
}

PageConfig Service::pageConfig(const Counter& c) {
  auto size = canvasSize(c);
  // The width and height come from canvasSize, not from Look directly. A non-custom design thus
  // reports its fixed size even when Look holds other numbers.
  PageConfig p{c.ID, c.Name, Value(c.ID), c.Look, size.Width, size.Height, "", "", c.Kind};
  // The URLs are relative: the browser resolves "asset/..." against the counter's own path, which
  // serve answers under "asset/".
  if (!c.Look.FontFile.empty()) p.FontURL = "asset/" + c.Look.FontFile;
  // A background is sent only for the "custom" design, so a saved background stays unused by the
  // other designs.
  if (c.Look.Design == "custom" && !c.Look.Background.empty()) p.BackgroundURL = "asset/" + c.Look.Background;
  if (c.Kind == "timer")
    if (auto view = TimerView(c.ID)) p.Timer = *view;
  return p;
}

// The handler holds only a weak reference. It does not keep the service alive, and once the
// service is gone every request gets 404.
server::Handler Service::Handler() {
  std::weak_ptr<Service> self = weak_from_this();
  return [self](server::Request& req, server::ResponseWriter& w) {
    auto s = self.lock();
    if (!s) return server::WriteError(w, 404, server::kNotFound);
    s->serve(req, w);
  };
}

void Service::serve(const server::Request& req, server::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") return server::WriteError(w, 405, server::kMethodNotAllowed);
  std::string_view path = req.path;
  if (path.starts_with(kStatic)) {
    // Cleaned under its own root, so no ".." climbs out of the page files.
    std::string cleaned = server::CleanPath("/" + std::string(path.substr(kStatic.size())));
    return serveStatic(std::string_view(cleaned).substr(1), w);
  }
  if (!path.starts_with(kRoot)) return server::WriteError(w, 404, server::kNotFound);
  std::string_view rest = path.substr(kRoot.size());
  // For "deaths/asset/a.png" the id is "deaths" and sub is "asset/a.png". For "deaths" there is no
  // slash, so sub is empty and the page is served.
  size_t slash = rest.find('/');
  std::string id(rest.substr(0, slash));
  std::string sub = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
  // The settings are read only past this point, so the page files above still work when
  // counters.json is broken. A counter path then gets 500 with the load error.
  auto cfg = config();
  if (!cfg) return server::WriteError(w, 500, cfg.error().Message());
  const Counter* c = findCounter(*cfg, id);
  if (!c) return server::WriteError(w, 404, server::kNotFound);
  if (sub.empty() || sub == "index.html") return serveStatic("counter.html", w);
  if (sub == "config") return writeJSON(w, ordered_json(pageConfig(*c)));
  if (sub.starts_with("asset/")) {
    // 6 is the length of "asset/".
    std::string name = sub.substr(6);
    bool saved = name == c->Look.FontFile || name == c->Look.Background || name == c->Timer.OnZero.SoundFile;
    // A file is served only if its name is a valid asset name and one of the three names the saved
    // settings hold. A file on disk alone is not enough.
    if (!validAssetName(name) || !saved) return server::WriteError(w, 404, server::kNotFound);
    w.Header().Set("Cache-Control", "no-cache");
    return server::ServeFiles(req, w, *server::FolderRoot(platform::Join(assetsDir_, c->ID)), name);
  }
  server::WriteError(w, 404, server::kNotFound);
}

Result<Asset> Service::ImportAsset(const std::string& id, const std::string& kind, const std::string& path) {
  // The import time is taken from now_ in milliseconds since the epoch, passed to importAssetFile
  // as a function.
  auto nowMs = [this] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
  };
  auto a = importAssetFile(assetsDir_, id, kind, path, nowMs, importHook_);
  if (!a) return a;
  // A counter not saved yet, or settings that cannot be read, have no
  // current file: only the new import is kept.
  std::string current;
  if (auto cfg = config())
    if (const Counter* c = findCounter(*cfg, id)) current = currentAsset(*c, kind);
  // pruneAssets is given both the new file and the current one, so that neither of them is
  // removed.
  pruneAssets(assetsDir_, id, kind, a->File, current);
  return a;
}

}  // namespace qelm::counter
