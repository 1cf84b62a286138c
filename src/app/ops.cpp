#include "app/ops.h"

namespace qelm::app {

Ops& Ops::Table() {
  static Ops table;
  return table;
}

void Ops::AddRaw(std::string name, OpFn fn) { ops_[std::move(name)] = std::move(fn); }

bool Ops::Has(std::string_view name) const { return ops_.find(name) != ops_.end(); }

std::vector<std::string> Ops::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, fn] : ops_) out.push_back(name);
  return out;
}

Result<ordered_json> Ops::Invoke(App& app, std::string_view name, const json& args) const {
  auto it = ops_.find(name);
  if (it == ops_.end()) return Failf("unknown operation {}", Quote(name));
  if (!args.is_null() && !args.is_array()) return Fail("arguments must be a JSON array");
  static const json kNoArgs = json::array();
  try {
    return it->second(app, args.is_null() ? kNoArgs : args);
  } catch (const std::exception& e) {
    // Nothing may throw across the bridge; a throwing operation is a bug,
    // reported to the page rather than ending the process.
    return Failf("{}: {}", name, e.what());
  }
}

ordered_json Ops::Call(App& app, const json& request) const {
  Result<ordered_json> r = Fail("request must be an object with a name");
  JSONReader req(request);
  std::string name = req.Str("name");
  static const json kNoArgs = json::array();
  const json* args = req.Member("args").Value();
  if (req.IsObject() && req.Ok() && req.Has("name") && req.Member("name").IsString())
    r = Invoke(app, name, args ? *args : kNoArgs);
  if (!r) return ordered_json{{"ok", false}, {"error", r.error().Message()}};
  return ordered_json{{"ok", true}, {"result", std::move(*r)}};
}

std::string Ops::CallText(App& app, std::string_view request) const {
  auto req = ParseJSON(request);
  if (!req) return EncodeJSON(ordered_json{{"ok", false}, {"error", "invalid request: " + req.error().Message()}});
  return EncodeJSON(Call(app, *req));
}

}  // namespace qelm::app
