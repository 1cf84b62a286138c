/*
 * Serves the dock panel pages and their JSON API under /dock, and builds the links that lead
 * there. NewHandler trims the request path and sorts it into open static files, key-protected
 * reads and the one key-protected write. It checks the method, the key and the Origin, then
 * answers from the embedded dock files or from the Backend's state, action and image calls.
 * ReadAction turns a request body into an Action from only its first JSON value within 4096 bytes.
 */
#include "dock/dock.h"

#include <charconv>

#include <openssl/crypto.h>

#include "core/text.h"
#include "embed_dock_static.h"
#include "server/files.h"

namespace qelm::dock {

std::string PanelURL(std::string_view baseURL, std::string_view id, std::string_view key) {
  std::string u(baseURL);
  u += "/dock";
  if (!id.empty()) {
    u += '/';
    u += id;
  }
  u += "?key=";
  u += key;
  return u;
}

namespace {
// One body serves both json and ordered_json; with ordered_json the members stay in this order.
template <class J>
void panelJSON(J& j, const DockPanel& p) {
  j = J{{"id", p.ID}, {"title", p.Title}, {"hint", p.Hint}, {"url", p.URL}, {"inObs", p.InOBS}};
}
template <class J>
void panelsJSON(J& j, const DockPanels& p) {
  J list = J::array();
  for (const auto& x : p.Panels) {
    J one;
    panelJSON(one, x);
    list.push_back(std::move(one));
  }
  j = J{{"panels", std::move(list)}, {"obsFound", p.OBSFound}, {"obsRunning", p.OBSRunning}};
}
}  // namespace

void to_json(ordered_json& j, const DockPanel& p) { panelJSON(j, p); }
void to_json(ordered_json& j, const DockPanels& p) { panelsJSON(j, p); }
void to_json(json& j, const DockPanel& p) { panelJSON(j, p); }
void to_json(json& j, const DockPanels& p) { panelsJSON(j, p); }

namespace {

// The number of body bytes ReadAction looks at; a first value longer than this is refused.
constexpr size_t kActionLimit = 4096;

// Length of the first JSON value in s (after leading white space), or npos
// when it does not end within s. Only the structure is followed here; the
// parser checks the value itself.
size_t firstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) return std::string_view::npos;
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        // Closing the outermost bracket ends the value: for {"op":"x"} junk the result is 10.
        if (--depth <= 0) return i + 1;
        break;
      default:
        // A bare scalar at the top ends at the first delimiter.
        if (depth == 0 && (std::isspace(static_cast<unsigned char>(c)) || c == ',')) return i;
    }
  }
  // A bare scalar running to the end of s, such as 123 with nothing after it, also counts as
  // unfinished.
  return std::string_view::npos;
}

}  // namespace

Result<Action> ReadAction(std::string_view body) {
  // Only the first 4096 bytes count, and anything after the first value in them is ignored, so
  // trailing data never makes the parse fail.
  std::string_view head = body.substr(0, kActionLimit);
  size_t end = firstValueEnd(head);
  if (end == std::string_view::npos) return Fail("action does not end within 4096 bytes");
  auto v = ParseJSON(head.substr(0, end));
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("action is not an object");
  Action a;
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return {};
    if (!it->is_string()) return Failf("action {}: not a string", key);
    out = it->get<std::string>();
    return {};
  };
  if (auto s = text("plugin", a.Plugin); !s) return Fail(s.error());
  if (auto s = text("op", a.Op); !s) return Fail(s.error());
  if (auto s = text("id", a.ID); !s) return Fail(s.error());
  // Signed integers, and unsigned ones up to INT64_MAX, are accepted; 1.5 or 2^63 fail.
  if (auto it = v->find("delta"); it != v->end() && !it->is_null()) {
    if (it->is_number_integer()) a.Delta = it->get<int64_t>();
    else if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) a.Delta = int64_t(it->get<uint64_t>());
    else return Fail("action delta: not an integer");
  }
  if (auto it = v->find("paused"); it != v->end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("action paused: not a boolean");
    a.Paused = it->get<bool>();
  }
  return a;
}

bool LocalOrigin(std::string_view origin) {
  // An empty Origin counts as local.
  if (origin.empty()) return true;
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  // Bracketed IPv6 keeps its colons inside the brackets, so "[::1]:80" gives "::1"; without a
  // closing bracket the origin is refused.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string h = AsciiLower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

namespace {

// An empty stored key never matches. Keys of equal length are compared with CRYPTO_memcmp, whose
// time does not depend on where the bytes differ.
bool sameKey(const std::string& stored, const std::string& presented) {
  return !stored.empty() && stored.size() == presented.size() &&
         CRYPTO_memcmp(stored.data(), presented.data(), stored.size()) == 0;
}

std::string_view contentType(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "text/html; charset=utf-8";
}

void serveStatic(server::Request& req, server::ResponseWriter& w, std::string_view name) {
  auto data = embed::dock_static().Find(name);
  if (!data) return server::WriteError(w, 404, server::kNotFound);
  w.Header().Set("Content-Type", std::string(contentType(name)));
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.WriteHeader(200);
  if (req.method != "HEAD") w.Write(*data);
}

void writeState(server::ResponseWriter& w, const ordered_json& v) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(EncodeJSON(v, {.finalNewline = true}));
}

void writeFailure(server::ResponseWriter& w, const Error& e) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  // Backend failures answer 422 with {"error": message}, kept apart from the 400 for a malformed
  // request.
  w.WriteHeader(422);
  w.Write(EncodeJSON(ordered_json{{"error", e.Message()}}, {.finalNewline = true}));
}

std::optional<int64_t> parseID(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Empty text, trailing characters ("12a") or a value outside int64 give no ID; from_chars does
  // accept a leading minus sign.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

server::Handler NewHandler(std::function<std::string()> keyFn, std::shared_ptr<Backend> backend) {
  return [keyFn = std::move(keyFn), backend = std::move(backend)](server::Request& req, server::ResponseWriter& w) {
    // "/dock/api/state/" and "api/state" both reduce to "api/state"; "/dock" alone becomes empty,
    // the main page.
    std::string_view rest = req.path;
    if (rest.starts_with("/dock")) rest.remove_prefix(5);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    while (rest.ends_with('/')) rest.remove_suffix(1);

    enum class Guard { none, read, write };
    Guard guard = Guard::none;
    bool post = false;
    // The page routes and the two assets need no key; every page route serves dock.html.
    if (rest.empty() || rest == "dade" || rest == "zareriva" || rest == "counters" || rest == "dock.js" ||
        rest == "dock.css") {
    } else if (rest == "api/state" || rest.starts_with("api/dade-img/")) {
      guard = Guard::read;
    } else if (rest == "api/action") {
      guard = Guard::write;
      post = true;
    } else {
      return server::WriteError(w, 404, server::kNotFound);
    }
    bool methodOK = post ? req.method == "POST" : (req.method == "GET" || req.method == "HEAD");
    if (!methodOK) return server::WriteError(w, 405, server::kMethodNotAllowed);

    if (guard != Guard::none) {
      std::string presented = req.headers.Get("X-Qelm-Dock-Key");
      // Reads may carry the key in the query, as PanelURL links do; the action must send it in
      // X-Qelm-Dock-Key.
      if (presented.empty() && guard == Guard::read) presented = req.Query("key");
      bool originOK = !req.headers.Has("Origin") || LocalOrigin(req.headers.Get("Origin"));
      // keyFn is asked on every request, so a replaced key makes older links fail with kStaleLink
      // at once.
      if (!sameKey(keyFn(), presented) || !originOK) return server::WriteError(w, 403, kStaleLink);
      // The write also needs a Content-Type starting with application/json, compared without
      // regard to case, so parameters such as charset may follow.
      if (guard == Guard::write && !AsciiLower(req.headers.Get("Content-Type")).starts_with("application/json"))
        return server::WriteError(w, 400, "bad request");
    }

    if (guard == Guard::none) {
      std::string_view file = rest == "dock.js" || rest == "dock.css" ? rest : std::string_view("dock.html");
      return serveStatic(req, w, file);
    }
    if (rest == "api/state") {
      auto st = backend->DockState();
      if (!st) return writeFailure(w, st.error());
      return writeState(w, *st);
    }
    if (rest == "api/action") {
      auto a = ReadAction(req.body);
      if (!a) return server::WriteError(w, 400, "bad request");
      if (auto s = backend->DockAction(*a); !s) return writeFailure(w, s.error());
      return writeState(w, ordered_json{{"ok", true}});
    }
    // api/dade-img/<id>
    auto id = parseID(rest.substr(std::string_view("api/dade-img/").size()));
    if (!id) return server::WriteError(w, 404, server::kNotFound);
    auto path = backend->DockDadeImage(*id);
    if (!path) return server::WriteError(w, 404, server::kNotFound);
    // The backend's path is split so that only that one file name is served from its folder; a
    // path without a slash is taken from the current folder.
    auto slash = path->rfind('/');
    std::string dir = slash == std::string::npos ? "." : path->substr(0, slash);
    std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
    w.Header().Set("Cache-Control", "private, max-age=3600");
    server::ServeFiles(req, w, *server::FolderRoot(dir), name);
  };
}

}  // namespace qelm::dock
