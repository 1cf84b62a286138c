#pragma once
// The gacha overlay page as the server serves it: its own files, carried by
// the plugin ("gacha.html", "runtime.js" and "styles/<id>.js"), the
// packages the streamer imported, what the page reads (the styles, the
// public typography) and its playback messages. The shell mounts the routes
// and describes the page kind.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/embed.h"
#include "core/error.h"
#include "core/json.h"
#include "server/server.h"

namespace qelm::gacha {

class Service;

const embed::FS& PageFiles();

struct OverlaySources {
  server::Provider styles;  // unset or null: no styles
  server::Provider config;  // unset or null: the default typography
  std::string overlaysDir;  // the imported packages, "/overlay/gacha/custom/"
};

std::vector<server::Route> OverlayRoutes(OverlaySources src);

// What the page's playback messages ask of the plugin.
struct Playback {
  // The animations queued for the style, for a page that (re)connects.
  std::function<Result<std::vector<json>>(const std::string& style)> pending;
  // True when the animation was waiting and is now played.
  std::function<Result<bool>(const std::string& animationId)> played;
};
Playback PlaybackOf(std::weak_ptr<Service> svc);

// The page kind "gacha": its events, and its "gacha:played" (answered with
// "gacha:ack" once it counted) and "gacha:pending" messages.
server::PageKind PageKind(Playback playback);

}  // namespace qelm::gacha
