#include "services/chat/styles.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/chat/text.h"
#include "core/json_reader.h"
#include "platform/platform.h"
#include "services/chat/config.h"

namespace qelm::chatsvc {

namespace fs = std::filesystem;

namespace {

OverlayField field(std::string key, std::string type, std::string label, std::string value, double min = 0,
                   double max = 0, double step = 0, std::string group = {}, std::vector<FieldOption> options = {}) {
  return {std::move(key), std::move(type), std::move(label), std::move(value), min, max, step, std::move(group),
          std::move(options)};
}

std::string builtinPath(std::string_view id, std::string_view file) {
  return fmt::format("/overlay/chat/styles/{}/{}", id, file);
}

OverlayStyle builtin(std::string_view id, std::string label, int width, std::vector<OverlayField> fields) {
  return {std::string(id),           std::move(label),          true,  builtinPath(id, "widget.html"),
          builtinPath(id, "widget.css"), builtinPath(id, "widget.js"), width, kChatHeight,
          std::move(fields),         ""};
}

// The text form of a JSON value: strings unchanged, booleans as words,
// numbers in their shortest plain form (20, 0.5), anything else as JSON.
std::string textForm(const OrderedJSONReader& v) {
  const ordered_json* j = v.Value();
  if (j == nullptr) return "";
  if (j->is_string()) return v.AsStr();
  if (j->is_boolean()) return v.AsBool() ? "true" : "false";
  if (j->is_number_float()) return chat::Trim(fmt::format("{}", v.AsNum()));
  return chat::Trim(v.AsText());
}

// A number, or a text holding a decimal number; else 0.
double numberOf(const OrderedJSONReader& v) {
  if (v.IsNumber()) return v.AsNum();
  if (v.IsString()) {
    std::string s = chat::Trim(v.AsStr());
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size()) return d;
  }
  return 0;
}

std::string firstNonBlank(std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    std::string t = chat::Trim(n);
    if (!t.empty()) return t;
  }
  return "";
}

std::string packageURL(std::string_view folder, std::string_view file, std::string_view version) {
  std::string u = fmt::format("{}{}/{}", kCustomPrefix, folder, file);
  if (!version.empty()) u += "?v=" + std::string(version);
  return u;
}

// The modification time of the file, as the version marker; empty when it
// cannot be read.
std::string versionOf(const std::string& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec || !fs::is_regular_file(path, ec)) return "";
  auto sys = std::chrono::file_clock::to_sys(t);
  return base36(std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count());
}

}  // namespace

std::string base36(int64_t v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  while (u > 0) {
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  }
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<OverlayStyle> BuiltinStyles() {
  return {
      builtin(kClassic, "Классический", kChatWidth,
              {field("messagesLimit", "slider", "Лимит сообщений", "20", 1, 50, 1),
               field("showStats", "checkbox", "Показывать зрителей", "true")}),
      builtin(kBubbles, "Пузыри", 420,
              {field("messagesLimit", "slider", "Сколько сообщений на экране", "15", 1, 50, 1, "Сообщения"),
               field("showEvents", "checkbox", "Показывать события (фоллоу, подписки, донаты)", "true", 0, 0, 0,
                     "Сообщения"),
               field("fontSize", "slider", "Размер текста, px", "20", 12, 40, 1, "Пузыри"),
               field("bubbleRadius", "dropdown", "Форма пузыря", "0.9em", 0, 0, 0, "Пузыри",
                     {{"0.9em", "Скруглённые"}, {"0.3em", "Почти квадратные"}, {"2em", "Капсулы"}}),
               field("bubbleColor", "colorpicker", "Цвет пузыря", "#1e1f2b", 0, 0, 0, "Цвета"),
               field("textColor", "colorpicker", "Цвет текста", "#ffffff", 0, 0, 0, "Цвета")}),
  };
}

bool IsBuiltinID(std::string_view id) { return id == kClassic || id == kBubbles; }

Result<std::string> sanitizeOverlayID(std::string_view raw) {
  std::string id = chat::TrimLower(raw);
  if (id.empty()) return Fail("id is required");
  if (id.size() > 64) return Fail("id is too long");
  bool first = true;
  for (char32_t c : chat::CodePoints(id)) {
    bool ok = u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c)) ||
              (!first && (c == U'-' || c == U'_'));
    if (!ok || c == 0xFFFD) return Failf("invalid overlay id {}", Quote(id));
    first = false;
  }
  return id;
}

Result<std::optional<overlayManifest>> loadOverlayManifest(const std::string& pkgDir) {
  std::string path = platform::Join(pkgDir, "manifest.json");
  auto data = platform::ReadFile(path);
  if (!data) {
    if (!data.error().Is(platform::kNotExist)) return Fail(data.error());
    if (platform::Exists(platform::Join(pkgDir, "widget.js")).value_or(false)) return std::optional<overlayManifest>();
    return Fail("overlay package is missing widget.js");
  }
  auto j = ParseJSON(*data);
  if (!j) return FailWrap("parse overlay manifest", j.error());
  if (!j->is_object()) return FailWrap("parse overlay manifest", Error("want an object"));
  overlayManifest m;
  JSONReader r(*j, "", JSONWording::Want);
  for (auto [key, field] : {std::pair{"id", &m.ID}, std::pair{"name", &m.Name}, std::pair{"html", &m.HTML},
                            std::pair{"css", &m.CSS}, std::pair{"js", &m.JS}, std::pair{"script", &m.Script}})
    *field = r.Str(key, std::move(*field));
  m.Width = r.Int("width", m.Width);
  m.Height = r.Int("height", m.Height);
  if (!r.Ok()) return FailWrap("parse overlay manifest", Error(r.Err()));
  return std::optional<overlayManifest>(std::move(m));
}

ordered_json ToJSON(const overlayManifest& m) {
  return ordered_json{{"id", m.ID},   {"name", m.Name},     {"html", m.HTML},   {"css", m.CSS},
                      {"js", m.JS},   {"script", m.Script}, {"width", m.Width}, {"height", m.Height}};
}

std::vector<OverlayField> loadOverlayFields(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return {};
  // Parsing into an ordered object keeps each key at its first position
  // with its last value.
  auto j = ParseOrderedJSON(*data);
  if (!j || !j->is_object()) return {};
  // The package's own file, read leniently: a field of another shape is
  // left out, a member of another type reads as its text form or 0.
  std::vector<OverlayField> out;
  for (const auto& [key, v] : OrderedJSONReader(*j).Members()) {
    if (!v.IsObject()) continue;
    OverlayField f;
    f.Key = key;
    f.Type = chat::TrimLower(textForm(v.Member("type")));
    if (f.Type == "hidden") continue;
    auto text = [&](const char* k) { return textForm(v.Member(k)); };
    f.Label = chat::Trim(text("label"));
    if (f.Label.empty()) f.Label = key;
    f.Value = text("value");
    if (OrderedJSONReader g = v.Member("group"); g.IsString()) f.Group = chat::Trim(g.AsStr());
    auto num = [&](const char* k) { return numberOf(v.Member(k)); };
    f.Min = num("min");
    f.Max = num("max");
    f.Step = num("step");
    if (f.Type == "dropdown") {
      OrderedJSONReader o = v.Member("options");
      if (o.IsArray()) {
        for (const OrderedJSONReader& el : o.Elements()) {
          std::string s = textForm(el);
          f.Options.push_back({s, s});
        }
      } else if (o.IsObject()) {
        for (const auto& [val, label] : o.Members()) {
          std::string l = textForm(label);
          f.Options.push_back({val, l.empty() ? val : l});
        }
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<OverlayStyle> readOverlayStyle(const std::string& dir, const std::string& folder, const std::string& id) {
  std::string pkg = platform::Join(dir, folder);
  auto man = loadOverlayManifest(pkg);
  if (!man) return Fail(man.error());
  overlayManifest m;
  if (*man) m = **man;
  else m.ID = m.Name = folder;
  std::string html = firstNonBlank({m.HTML, "widget.html"});
  std::string css = firstNonBlank({m.CSS, "widget.css"});
  std::string js = firstNonBlank({m.JS, m.Script, "widget.js"});
  std::string version = versionOf(platform::Join(pkg, "widget.js"));

  OverlayStyle s;
  s.ID = id;
  s.Label = chat::Trim(m.Name);
  if (s.Label.empty()) s.Label = id;
  s.Builtin = false;
  // The folder's own name: on a case-sensitive disk a folder named with
  // capitals is still reachable under its listed (lower-case) id's URLs.
  s.HTML = packageURL(folder, html, version);
  s.CSS = packageURL(folder, css, version);
  s.Script = packageURL(folder, js, version);
  bool sized = m.Width > 0 && m.Height > 0 && m.Width <= INT32_MAX && m.Height <= INT32_MAX;
  s.Width = sized ? static_cast<int>(m.Width) : kChatWidth;
  s.Height = sized ? static_cast<int>(m.Height) : kChatHeight;
  s.Fields = loadOverlayFields(platform::Join(pkg, "fields.json"));
  s.Version = version;
  return s;
}

std::vector<OverlayStyle> listStyles(const std::string& dir) {
  auto out = BuiltinStyles();
  if (dir.empty()) return out;
  std::error_code ec;
  std::vector<std::string> folders;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) folders.push_back(it->path().filename().string());
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    auto id = sanitizeOverlayID(folder);
    if (!id || IsBuiltinID(*id)) continue;
    auto style = readOverlayStyle(dir, folder, *id);
    if (style) out.push_back(std::move(*style));
  }
  return out;
}

std::optional<OverlayStyle> styleByID(const std::vector<OverlayStyle>& styles, std::string_view id) {
  std::string want = chat::Trim(id);
  for (const auto& s : styles) {
    if (s.ID == want) return s;
  }
  return std::nullopt;
}

void to_json(ordered_json& j, const FieldOption& o) { j = ordered_json{{"value", o.Value}, {"label", o.Label}}; }

void to_json(ordered_json& j, const OverlayField& f) {
  j = ordered_json{{"key", f.Key}, {"type", f.Type}, {"label", f.Label}, {"value", f.Value}};
  if (f.Min != 0) j["min"] = plainNumber(f.Min);
  if (f.Max != 0) j["max"] = plainNumber(f.Max);
  if (f.Step != 0) j["step"] = plainNumber(f.Step);
  if (!f.Group.empty()) j["group"] = f.Group;
  if (!f.Options.empty()) j["options"] = f.Options;
}

void to_json(ordered_json& j, const OverlayStyle& s) {
  j = ordered_json{{"id", s.ID},         {"label", s.Label},   {"builtin", s.Builtin},
                   {"html", s.HTML},     {"css", s.CSS},       {"script", s.Script},
                   {"width", s.Width},   {"height", s.Height}, {"fields", s.Fields}};
  if (!s.Version.empty()) j["version"] = s.Version;
}

}  // namespace qelm::chatsvc
