#pragma once
// The quote book's overlay page as the server serves it: the embedded
// manifest, page, script and style sheet, and the page's size.
#include "core/embed.h"
#include "core/service.h"
#include "server/http.h"

namespace qelm::zareriva {

const embed::FS& PageFiles();
// The embedded manifest; its absence or damage is a build fault.
core::PluginManifest manifest();
// The size of the manifest's page id; 0 and 0 for any other.
core::Size overlaySize(std::string_view pageID);
// The routes under "/overlay/zareriva" (mounted there and at the subtree).
server::Handler Handler();

}  // namespace qelm::zareriva
