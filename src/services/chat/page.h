#pragma once
// The chat plugin's overlay pages as the server serves them: the chat page
// with its runtime and built-in designs, the viewers page, the designs the
// streamer imported, and what the pages read (the chat state, the design
// settings). The shell mounts the routes and describes the page kinds.
#include <string>
#include <utility>
#include <vector>

#include "core/embed.h"
#include "server/server.h"

namespace qelm::chatsvc {

// "chat.html", "viewers.html", "chat/runtime.js", "chat/styles/<id>/...",
// and the speech page's "tts.html" and "tts.js".
const embed::FS& PageFiles();

struct OverlaySources {
  // The chat state as JSON text (it lists every chatter: encoded once,
  // never built as a document); unset or empty: the state of an empty
  // channel.
  server::EncodedProvider state;
  // The chat page's design settings (Service::OverlayPublic); unset or
  // null: the classic design with no fields.
  server::Provider config;
  // The imported designs, served under "/overlay/chat/custom/".
  std::string overlaysDir;
};

std::vector<server::Route> OverlayRoutes(OverlaySources src);

// The chat page, the viewers page and the speech page.
std::vector<std::pair<std::string, server::PageKind>> PageKinds();

}  // namespace qelm::chatsvc
