/*
 * Builds the HTTP routes for the chat overlay and lists the page kinds the shell describes.
 * OverlayRoutes moves the sources into one shared read-only object; the state, config and styles
 * handlers capture it and call its providers on every request, so each reply reflects the current
 * data. The chat and viewers pages come from the embedded files, imported designs from the overlay
 * folder on disk, and every other path below "/overlay/chat/" from the embedded "chat/" root.
 * PageKinds tells each page which event prefixes it receives and which latest event it is given.
 */
#include "services/chat/page.h"

#include <memory>

#include "core/json.h"
#include "embed_chat_static.h"
#include "server/files.h"

namespace qelm::chatsvc {

namespace {

// The state reply when the provider is unset or returns empty text: an offline channel with zero
// counts and no chatters.
json DefaultChatState() {
  return json{{"viewers", 0},   {"chatterCount", 0}, {"chatters", json::array()}, {"live", false},
              {"title", ""},    {"game", ""},        {"uptime", ""}};
}

// The config reply when no provider is set.
json DefaultChatOverlay() { return json{{"style", "classic"}, {"fields", json::object()}, {"styles", json::array()}}; }

// Imported designs live below this prefix, which itself lies inside kFilesPrefix; ServeFolderBelow
// is given it so it can cut it from the request path.
constexpr std::string_view kCustomPrefix = "/overlay/chat/custom/";
constexpr std::string_view kFilesPrefix = "/overlay/chat/";

}  // namespace

const embed::FS& PageFiles() { return embed::chat_static(); }

std::vector<server::Route> OverlayRoutes(OverlaySources src) {
  using server::Request;
  using server::ResponseWriter;
  // One shared, immutable copy: each handler captures only the pointer, and all of them see the
  // same providers.
  auto shared = std::make_shared<const OverlaySources>(std::move(src));
  // Built once here and captured by the catch-all files route.
  auto files = server::EmbeddedRoot(PageFiles(), "chat/");
  std::vector<server::Route> out;
  // The pages answer from memory, on the network thread.
  out.push_back({"/overlay/chat",
                 [](Request& q, ResponseWriter& w) {
                   server::ServeEmbeddedFile(q, w, PageFiles(), "chat.html", "text/html; charset=utf-8");
                 },
                 server::kDefaultBodyLimit, true});
  out.push_back({"/overlay/viewers",
                 [](Request& q, ResponseWriter& w) {
                   server::ServeEmbeddedFile(q, w, PageFiles(), "viewers.html", "text/html; charset=utf-8");
                 },
                 server::kDefaultBodyLimit, true});
  // The provider's text is sent as it is, never parsed, with a trailing newline added.
  out.push_back({"/overlay/chat/state", [shared](Request& q, ResponseWriter& w) {
                   if (q.method != "GET") return server::WriteError(w, 405, server::kMethodNotAllowed);
                   w.Header().Set("Cache-Control", "no-cache");
                   // An unset provider gives "", which sends DefaultChatState instead.
                   std::string text = shared->state ? shared->state() : "";
                   if (text.empty()) return server::WriteJSON(w, DefaultChatState());
                   w.Header().Set("Content-Type", "application/json; charset=utf-8");
                   w.WriteHeader(200);
                   text.push_back('\n');
                   w.Write(text);
                 }});
  out.push_back({"/overlay/chat/config", [shared](Request& q, ResponseWriter& w) {
                   if (q.method != "GET") return server::WriteError(w, 405, server::kMethodNotAllowed);
                   // Whatever the provider returns is sent without checking its shape.
                   json v = shared->config ? shared->config() : DefaultChatOverlay();
                   w.Header().Set("Cache-Control", "no-cache");
                   server::WriteJSON(w, v);
                 }});
  // Calls the config provider again and keeps only its "styles" member. Anything else (no
  // provider, a non-object, no such key) yields an empty array.
  out.push_back({"/overlay/chat/styles.json", [shared](Request& q, ResponseWriter& w) {
                   if (q.method != "GET") return server::WriteError(w, 405, server::kMethodNotAllowed);
                   json v = json::array();
                   if (shared->config) {
                     json cfg = shared->config();
                     // The plugin's own settings: their list is passed on as it is.
                     if (cfg.is_object()) {
                       if (auto it = cfg.find("styles"); it != cfg.end()) v = *it;
                     }
                   }
                   w.Header().Set("Cache-Control", "no-cache");
                   server::WriteJSON(w, v);
                 }});
  out.push_back({std::string(kCustomPrefix), [shared](Request& q, ResponseWriter& w) {
                   server::ServeFolderBelow(q, w, shared->overlaysDir, kCustomPrefix);
                 }});
  out.push_back({std::string(kFilesPrefix), [files](Request& q, ResponseWriter& w) {
                   // The prefix is cut before lookup: "/overlay/chat/runtime.js" becomes
                   // "runtime.js", resolved against the embedded "chat/" root.
                   server::ServeFiles(q, w, *files, std::string_view(q.path).substr(kFilesPrefix.size()));
                 }});
  return out;
}

// Each entry pairs a page id with the events it subscribes to by prefix. It also names the event
// whose most recent copy the page is given.
std::vector<std::pair<std::string, server::PageKind>> PageKinds() {
  std::vector<std::pair<std::string, server::PageKind>> out;
  // The chat page speaks the chat's lines itself while no speech page is
  // in OBS.
  out.push_back({"chat", {.events = {"chat:"}, .standsInFor = "tts", .latest = {"chat:stats"}}});
  // The channel's figures come whole each time.
  out.push_back({"viewers", {.events = {"chat:stats"}, .latest = {"chat:stats"}}});
  // The speech page gets only "tts:" events and no latest one.
  out.push_back({"tts", {.events = {"tts:"}}});
  return out;
}

}  // namespace qelm::chatsvc
