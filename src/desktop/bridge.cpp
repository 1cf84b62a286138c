/*
 * Turns one JSON call of the page into one JSON reply, and maps request paths to embedded
 * front-end files. handleCall checks the envelope, then routes the call. Names starting with
 * "runtime." go to the back end's extra function and then to SharedRuntime; other names go to the
 * bound call function. Every path, error or not, is encoded by Reply.
 */
#include "desktop/bridge.h"

#include "core/json_reader.h"
#include "core/window_kinds.h"
#include "platform/clipboard.h"
#include "platform/open.h"

namespace qelm::desktop {

namespace {

// The page words some failures itself: their kind (and what they are
// about) travels beside the text.
std::string Reply(const Result<ordered_json>& r) {
  ordered_json out;
  // "ok" is always written; "result" appears only on success, "error" only on failure.
  out["ok"] = r.has_value();
  if (r) {
    out["result"] = *r;
    return EncodeJSON(out);
  }
  out["error"] = r.error().Message();
  WindowError w = WindowErrorOf(r.error());
  // An error with no window kind yields just "ok" and "error", so the page shows the text as it
  // stands.
  if (!w.kind.empty()) out["kind"] = w.kind;
  if (!w.subject.empty()) out["subject"] = w.subject;
  if (!w.reason.empty()) out["reason"] = w.reason;
  return EncodeJSON(out);
}

Result<ordered_json> Ordered(const Result<json>& r) {
  // The bound call function and Reply deal in ordered_json, so a runtime result is converted here;
  // a failure passes through unchanged.
  if (!r) return Fail(r.error());
  return ordered_json(*r);
}

Result<std::string> StringArg(const json& args, const std::string& name) {
  JSONReader r(args);
  JSONReader first = r.At(0);
  // Only the first element is read: extra arguments are ignored.
  if (!r.IsArray() || !first.IsString()) return Failf("{}: expected a text argument", name);
  return first.AsStr();
}

Result<json> SharedRuntime(const std::string& name, const json& args) {
  if (name == "runtime.openURL") {
    auto url = StringArg(args, name);
    if (!url) return Fail(url.error());
    if (auto s = platform::OpenURL(*url); !s) return Fail(s.error());
    return json(nullptr);
  }
  if (name == "runtime.clipboardSet") {
    auto text = StringArg(args, name);
    if (!text) return Fail(text.error());
    if (auto s = platform::CopyTextToClipboard(*text); !s) return Fail(s.error());
    return json(nullptr);
  }
  return Failf("unknown operation {}", Quote(name));
}

}  // namespace

std::string handleCall(std::string_view request, const CallFn& call, const RuntimeFn& extra) {
  auto req = ParseJSON(request);
  // Input nested too deeply keeps its own reason ("JSON nested deeper than 128 levels"); any other
  // parse failure gets the generic message.
  if (!req && req.error().Is(kJSONTooDeep)) return Reply(FailWrap("bad call", req.error()));
  if (!req || !req->is_object()) return Reply(Fail("bad call: not a JSON object"));
  JSONReader r(*req);
  JSONReader name = r.Member("name");
  if (!name.IsString()) return Reply(Fail("bad call: no operation name"));
  JSONReader a = r.Member("args");
  if (a.Present() && !a.IsArray()) return Reply(Fail("bad call: args is not an array"));
  // A static empty array lets args be a reference in both cases, without copying the request's
  // array.
  static const json kNoArgs = json::array();
  const json& args = a.Present() ? *a.Value() : kNoArgs;
  std::string op = name.AsStr();
  if (op.starts_with("runtime.")) {
    if (extra)
      if (auto r = extra(op, args)) return Reply(Ordered(*r));
    return Reply(Ordered(SharedRuntime(op, args)));
  }
  // Tagged kNotReady so the page can word this case itself.
  if (!call) return Reply(Fail(Error(std::string(kind::kNotReady), "app is not initialized")));
  try {
    return Reply(call(op, args));
  } catch (const std::exception& e) {
    // An exception thrown by a bound operation becomes a failed reply naming the operation,
    // instead of escaping to the server thread.
    return Reply(Failf("{}: {}", op, e.what()));
  }
}

std::optional<Asset> findAsset(const embed::FS& fs, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // "", "/" and "//" all strip to empty and serve index.html.
  if (path.empty()) path = "index.html";
  auto data = fs.Find(path);
  if (!data) return std::nullopt;
  // The extension starts at the last dot: "assets/app.js" gives ".js". A path with no dot gives
  // "", which maps to application/octet-stream.
  auto ext = path.substr(path.rfind('.') == std::string_view::npos ? path.size() : path.rfind('.'));
  std::string type = "application/octet-stream";
  if (ext == ".html") type = "text/html; charset=utf-8";
  else if (ext == ".js" || ext == ".mjs") type = "text/javascript; charset=utf-8";
  else if (ext == ".css") type = "text/css; charset=utf-8";
  else if (ext == ".json") type = "application/json";
  else if (ext == ".svg") type = "image/svg+xml";
  else if (ext == ".png") type = "image/png";
  else if (ext == ".woff2") type = "font/woff2";
  return Asset{*data, type};
}

std::string eventJSON(const json& payload) { return EncodeJSON(payload); }

}  // namespace qelm::desktop
