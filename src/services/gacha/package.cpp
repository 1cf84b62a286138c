#include "services/gacha/package.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/chat/text.h"
#include "core/json_reader.h"
#include "platform/platform.h"

namespace qelm::gacha {

namespace fs = std::filesystem;

namespace {

using chat::Trim;

std::string firstNonBlank(std::initializer_list<std::string> values, const char* fallback) {
  for (const auto& v : values)
    if (!Trim(v).empty()) return Trim(v);
  return fallback;
}

// A number, or a decimal number at the start of a text; anything else 0.
double fieldNumber(const json* v) {
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    std::string s = Trim(v->get<std::string>());
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    return end != s.c_str() && std::isfinite(d) ? d : 0;
  }
  return 0;
}

std::string fieldValue(const json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  if (v->is_number_float()) return Trim(fmt::format("{}", v->get<double>()));
  return Trim(v->dump());
}

}  // namespace

Result<OverlayManifest> loadOverlayManifest(const std::string& dir, std::string_view folderName) {
  auto text = platform::ReadFile(dir + "/manifest.json");
  if (!text) {
    if (!text.error().Is(platform::kNotExist)) return Fail(text.error());
    auto js = platform::Exists(dir + "/widget.js");
    if (!js || !*js) return Fail("overlay package is missing widget.js");
    OverlayManifest m;
    m.ID = m.Name = std::string(folderName);
    return m;
  }
  auto parsed = ParseJSON(*text);
  if (!parsed) return FailWrap("parse overlay manifest", parsed.error());
  JSONReader r(*parsed);
  OverlayManifest m;
  if (r.Expect(JSONKind::Object)) {
    m.ID = r.Str("id");
    m.Name = r.Str("name");
    m.HTML = r.Str("html");
    m.CSS = r.Str("css");
    m.JS = r.Str("js");
    m.Script = r.Str("script");
    m.Width = r.Int("width", 0, kJSONFractionAsInt);
    m.Height = r.Int("height", 0, kJSONFractionAsInt);
    m.Catalog = r.Bool("catalog");
    for (const auto& s : r.List("slots").Elements())
      if (s.IsObject()) m.Slots.push_back({s.Str("key"), s.Str("label"), s.Bool("required")});
    for (const auto& v : r.List("reveals").Elements())
      if (v.IsObject()) m.Reveals.push_back({v.Str("id"), v.Str("label")});
  }
  if (!r.Ok()) return Fail("parse overlay manifest: " + r.Err());
  return m;
}

std::vector<OverlayField> loadOverlayFields(const std::string& dir) {
  auto text = platform::ReadFile(dir + "/fields.json");
  if (!text) return {};
  auto parsed = ParseJSON(*text);
  if (!parsed || !parsed->is_object()) return {};
  for (const auto& [k, v] : parsed->items())
    if (!v.is_object()) return {};
  std::vector<OverlayField> out;
  for (const auto& [key, v] : parsed->items()) {  // json keeps keys in byte order
    const json* type = v.contains("type") ? &v["type"] : nullptr;
    std::string t = type && type->is_string() ? chat::Lower(type->get<std::string>()) : "text";
    if (t == "hidden" || t == "button") continue;
    OverlayField f;
    f.Key = key;
    f.Type = t;
    f.Label = v.contains("label") && v["label"].is_string() ? Trim(v["label"].get<std::string>()) : "";
    if (f.Label.empty()) f.Label = key;
    f.Value = fieldValue(v.contains("value") ? &v["value"] : nullptr);
    f.Min = fieldNumber(v.contains("min") ? &v["min"] : nullptr);
    f.Max = fieldNumber(v.contains("max") ? &v["max"] : nullptr);
    f.Step = fieldNumber(v.contains("step") ? &v["step"] : nullptr);
    out.push_back(std::move(f));
  }
  return out;
}

Result<StyleSpec> readOverlayStyle(const std::string& dir, const std::string& id) {
  auto m = loadOverlayManifest(dir, id);
  if (!m) return Fail(m.error());
  StyleSpec s;
  s.ID = id;
  s.Label = Trim(m->Name).empty() ? id : Trim(m->Name);
  std::string prefix = std::string(kCustomPrefix) + id + "/";
  s.HTML = prefix + firstNonBlank({m->HTML}, "widget.html");
  s.CSS = prefix + firstNonBlank({m->CSS}, "widget.css");
  s.Script = prefix + firstNonBlank({m->JS, m->Script}, "widget.js");
  bool sized = m->Width > 0 && m->Height > 0;
  s.Width = sized ? static_cast<int>(m->Width) : kPageWidth;
  s.Height = sized ? static_cast<int>(m->Height) : kPageHeight;
  s.Catalog = m->Catalog;
  s.Slots = m->Slots.empty() ? std::vector<AssetSlot>{{"face", "Лицо", true}, {"back", "Рубашка", false}} : m->Slots;
  s.Reveals = m->Reveals.empty() ? std::vector<RevealSpec>{{"classic", "Классический"}} : m->Reveals;
  s.Fields = loadOverlayFields(dir);
  s.Builtin = false;
  return s;
}

std::vector<StyleSpec> listPackageStyles(const std::string& overlayDir) {
  std::vector<StyleSpec> out;
  if (Trim(overlayDir).empty()) return out;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(overlayDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::set<std::string> seen;
  for (const auto& name : names) {
    auto id = sanitizeOverlayID(name);
    if (!id || StyleByID(*id) || !seen.insert(*id).second) continue;
    if (auto s = readOverlayStyle(overlayDir + "/" + name, *id)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace qelm::gacha
