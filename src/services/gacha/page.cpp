/*
 * Builds the HTTP routes that serve the gacha overlay page, and the page kind that answers its
 * websocket messages. OverlayRoutes moves the given sources into one shared copy that the config,
 * styles and custom-folder handlers all capture. Those handlers call the providers on every
 * request, so a later change in what a provider returns shows up without remounting. PlaybackOf
 * holds the Service only weakly, and PageKind sends the page's "gacha:played" and "gacha:pending"
 * messages to those callbacks.
 */
#include "services/gacha/page.h"

#include "core/json_reader.h"
#include "embed_gacha_static.h"
#include "server/files.h"
#include "services/gacha/service.h"

namespace qelm::gacha {

namespace {

// This is the look the config route answers with when its provider is unset or returns null. Title
// and sub share one text style that differs only in size and colour mode, on a 960 by 540 canvas.
json DefaultOverlay() {
  auto text = [](int size, const char* mode) {
    return json{{"fontFamily", "\"Segoe UI\", system-ui, sans-serif"},
                {"size", size},
                {"colorMode", mode},
                {"color", "#ffffff"},
                {"shadow", true},
                {"shadowColor", "#000000"},
                {"visible", true}};
  };
  return json{{"title", text(22, "rarity")}, {"sub", text(13, "custom")}, {"width", 960}, {"height", 540}};
}

// This prefix is cut from the request path before the embedded lookup, so
// "/overlay/gacha/runtime.js" is looked up as "runtime.js".
constexpr std::string_view kFilesPrefix = "/overlay/gacha/";

// A provider's value, or the fallback when it is unset or gives null.
json ValueOr(const server::Provider& p, json fallback) {
  json v = p ? p() : json();
  return v.is_null() ? fallback : v;
}

// Text member of a page's message; false when present with another type.
bool TextMember(const JSONReader& obj, const char* name, std::string& out) {
  JSONReader m = obj.Member(name);
  // An absent member is accepted. Only a present member of another type, such as an animationId of
  // 7, rejects the message.
  if (m.Present() && !m.IsString()) return false;
  out = m.AsStr();
  return true;
}

}  // namespace

const embed::FS& PageFiles() { return embed::gacha_static(); }

std::vector<server::Route> OverlayRoutes(OverlaySources src) {
  using server::Request;
  using server::ResponseWriter;
  // One copy is shared by every handler that needs the sources, so the providers live as long as
  // any route that holds them.
  auto shared = std::make_shared<const OverlaySources>(std::move(src));
  auto files = server::EmbeddedRoot(PageFiles(), "");
  std::vector<server::Route> out;
  out.push_back({"/overlay/gacha",
                 [](Request& q, ResponseWriter& w) {
                   server::ServeEmbeddedFile(q, w, PageFiles(), "gacha.html", "text/html; charset=utf-8");
                 },
                 server::kDefaultBodyLimit, true});
  out.push_back({"/overlay/gacha/config", [shared](Request& q, ResponseWriter& w) {
                   // Any method other than GET gets 405 before the provider is called.
                   if (q.method != "GET") return server::WriteError(w, 405, server::kMethodNotAllowed);
                   json v = ValueOr(shared->config, DefaultOverlay());
                   w.Header().Set("Cache-Control", "no-cache");
                   server::WriteJSON(w, v);
                 }});
  out.push_back({"/overlay/gacha/styles.json", [shared](Request& q, ResponseWriter& w) {
                   if (q.method != "GET") return server::WriteError(w, 405, server::kMethodNotAllowed);
                   // Unset or null styles give an empty array. "no-cache" makes the page ask again
                   // instead of reusing an older answer.
                   json v = ValueOr(shared->styles, json::array());
                   w.Header().Set("Cache-Control", "no-cache");
                   server::WriteJSON(w, v);
                 }});
  out.push_back({std::string(kCustomPrefix), [shared](Request& q, ResponseWriter& w) {
                   // Imported packages are served from overlaysDir beneath kCustomPrefix. With no
                   // folder given, the test expects 404 here.
                   server::ServeFolderBelow(q, w, shared->overlaysDir, kCustomPrefix);
                 }});
  out.push_back({std::string(kFilesPrefix), [files](Request& q, ResponseWriter& w) {
                   w.Header().Set("Cache-Control", "no-cache");
                   // The remainder of the path after kFilesPrefix names the embedded file.
                   server::ServeFiles(q, w, *files, std::string_view(q.path).substr(kFilesPrefix.size()));
                 }});
  return out;
}

// The Service is captured weakly, so these callbacks never keep it alive. Once it is gone, pending
// yields an empty list and played yields false, so a played message then gets no ack.
Playback PlaybackOf(std::weak_ptr<Service> svc) {
  return {[svc](const std::string& style) -> Result<std::vector<json>> {
            auto s = svc.lock();
            if (!s) return std::vector<json>{};
            return s->PendingAnimations(style);
          },
          [svc](const std::string& animationID) -> Result<bool> {
            auto s = svc.lock();
            if (!s) return false;
            return s->AnimationPlayed(animationID);
          }};
}

server::PageKind PageKind(Playback playback) {
  server::PageKind k;
  k.events = {"gacha:"};
  // The look is sent whole each time; a pull's result never stands for
  // another.
  k.latest = {"gacha:overlay"};
  k.onMessage = [playback = std::move(playback)](const std::string&, const std::string& event,
                                                 const json& data) -> std::optional<server::PageAnswer> {
    JSONReader r(data);
    std::string animationId, style;
    // Both fields are type-checked before the event is looked at, so a wrongly typed field
    // silences any event.
    if (!TextMember(r, "animationId", animationId) || !TextMember(r, "style", style)) return std::nullopt;
    if (event == "gacha:played" && playback.played) {
      auto ok = playback.played(animationId);
      // An ack is sent only when played succeeded and returned true. An error or false sends
      // nothing.
      if (ok && *ok) return server::PageAnswer{"gacha:ack", json{{"animationId", animationId}}};
    } else if (event == "gacha:pending" && playback.pending) {
      auto list = playback.pending(style);
      // An error sends nothing. Success sends the list as a JSON array, even when it is empty.
      if (list) return server::PageAnswer{"gacha:pending", json(*list)};
    }
    return std::nullopt;
  };
  return k;
}

}  // namespace qelm::gacha
