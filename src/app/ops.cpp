#include "app/ops.h"

#include "applog/log.h"
#include "core/window_kinds.h"

namespace qelm::app {

Ops& Ops::Table() {
  static Ops table;
  return table;
}

void Ops::add(std::string name, OpFn fn, std::optional<size_t> arity) {
  ops_[std::move(name)] = Entry{std::move(fn), arity};
}

void Ops::AddRaw(std::string name, OpFn fn) { add(std::move(name), std::move(fn), std::nullopt); }

bool Ops::Has(std::string_view name) const { return ops_.find(name) != ops_.end(); }

std::vector<std::string> Ops::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : ops_) out.push_back(name);
  return out;
}

std::optional<size_t> Ops::Arity(std::string_view name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? std::nullopt : it->second.arity;
}

namespace {

Result<ordered_json> Run(const OpFn& fn, App& app, std::string_view name, const json& args,
                         std::optional<size_t> arity) {
  // A record the page failed to send must not reach an operation as an
  // empty one: saving an empty settings record wipes what it replaces.
  // A raw operation reads its own arguments: whatever the page sent.
  size_t needed = arity ? *arity : args.size();
  for (size_t i = 0; i < needed; ++i)
    if (i >= args.size() || args[i].is_null()) return Failf("argument {}: missing", i + 1);
  try {
    return fn(app, args);
  } catch (const std::exception& e) {
    // Nothing may throw across the bridge; a throwing operation is a bug,
    // reported to the page rather than ending the process.
    return Failf("{}: {}", name, e.what());
  }
}

}  // namespace

Result<ordered_json> Ops::Invoke(App& app, std::string_view name, const json& args) const {
  auto it = ops_.find(name);
  if (it == ops_.end()) return Failf("unknown operation {}", Quote(name));
  if (!args.is_null() && !args.is_array()) return Fail("arguments must be a JSON array");
  static const json kNoArgs = json::array();
  auto r = Run(it->second.fn, app, name, args.is_null() ? kNoArgs : args, it->second.arity);
  if (r) return r;
  // The text goes to the screen, which the streamer shows on stream and
  // copies into support requests: the log's rules for secrets hold here
  // too. The cause keeps the kind for the window.
  std::string text = applog::Redact(r.error().Message());
  if (text == r.error().Message()) return r;
  return Fail(Error::WithCause(std::move(text), r.error()));
}

std::string OpNamesModule(const Ops& ops) {
  std::string out =
      "// Written by the build from the program's table of bound operations\n"
      "// (qelm_ops_names); not kept by hand. Each name is callable as ops.<name>.\n"
      "export const OP_NAMES = [\n";
  // Names are C++ identifiers chosen by the features, yet the module is
  // code: quote them as JSON strings so no name can break out of the list.
  for (const auto& name : ops.Names()) out += "  " + EncodeJSON(json(name)) + ",\n";
  out += "] as const;\n\nexport type OpName = (typeof OP_NAMES)[number];\n";
  return out;
}

ordered_json ErrorMembers(const Error& err) {
  ordered_json out{{"error", applog::Redact(err.Message())}};
  WindowError w = WindowErrorOf(err);
  if (!w.kind.empty()) out["kind"] = w.kind;
  if (!w.subject.empty()) out["subject"] = w.subject;
  if (std::string reason = applog::Redact(w.reason); !reason.empty() && reason != out["error"]) out["reason"] = reason;
  return out;
}

ordered_json Ops::Call(App& app, const json& request) const {
  Result<ordered_json> r = Fail("request must be an object with a name");
  JSONReader req(request);
  std::string name = req.Str("name");
  static const json kNoArgs = json::array();
  const json* args = req.Member("args").Value();
  if (req.IsObject() && req.Ok() && req.Has("name") && req.Member("name").IsString())
    r = Invoke(app, name, args ? *args : kNoArgs);
  if (!r) {
    ordered_json out{{"ok", false}};
    out.update(ErrorMembers(r.error()));
    return out;
  }
  return ordered_json{{"ok", true}, {"result", std::move(*r)}};
}

std::string Ops::CallText(App& app, std::string_view request) const {
  auto req = ParseJSON(request);
  if (!req) return EncodeJSON(ordered_json{{"ok", false}, {"error", "invalid request: " + req.error().Message()}});
  return EncodeJSON(Call(app, *req));
}

}  // namespace qelm::app
