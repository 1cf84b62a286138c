#pragma once
// What both back ends share: the call envelope of the page, the runtime
// calls, and the embedded front end's files.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/embed.h"
#include "core/error.h"
#include "core/json.h"
#include "desktop/window.h"

namespace qelm::desktop {

// A back end's own runtime calls ("runtime.<x>"); nullopt: not one of its own.
using RuntimeFn = std::function<std::optional<Result<json>>(const std::string& name, const json& args)>;

// One call of the page: request {"name": ..., "args": [...]} in, reply
// {"ok": true, "result": ...} or {"ok": false, "error": "...", "kind": "...",
// "subject": "...", "reason": "..."} out (those three for a window kind
// only, see core/window_kinds.h), as JSON
// text. Names starting with "runtime." go to extra, then to the shared
// runtime calls (openURL, clipboardSet), never to the bound operations.
std::string handleCall(std::string_view request, const CallFn& call, const RuntimeFn& extra = {});

// A front-end file for a request path ("" and "/" are index.html).
struct Asset {
  std::string_view data;
  std::string contentType;
};
std::optional<Asset> findAsset(const embed::FS& fs, std::string_view path);

// The JSON text of a UI event for the page (safe inside a script).
std::string eventJSON(const json& payload);

}  // namespace qelm::desktop
