#include "services/chat/styles.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/chat/text.h"
#include "platform/platform.h"
#include "services/chat/config.h"
#include "services/chat/json_reader.h"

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
template <class J>
std::string textForm(const J& v) {
  if (v.is_string()) return v.template get<std::string>();
  if (v.is_boolean()) return v.template get<bool>() ? "true" : "false";
  if (v.is_null()) return "";
  if (v.is_number_float()) return chat::Trim(fmt::format("{}", v.template get<double>()));
  return chat::Trim(v.dump());
}

// A number, or a text holding a decimal number; else 0.
template <class J>
double numberOf(const J* v) {
  if (!v) return 0;
  if (v->is_number()) return v->template get<double>();
  if (v->is_string()) {
    std::string s = chat::Trim(v->template get<std::string>());
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size()) return d;
  }
  return 0;
}

const ordered_json* member(const ordered_json& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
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
  detail::Reader r(*j, "");
  r.str("id", m.ID);
  r.str("name", m.Name);
  r.str("html", m.HTML);
  r.str("css", m.CSS);
  r.str("js", m.JS);
  r.str("script", m.Script);
  r.integer("width", m.Width);
  r.integer("height", m.Height);
  if (!r.err().empty()) return FailWrap("parse overlay manifest", Error(r.err()));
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
  std::vector<OverlayField> out;
  for (const auto& [key, v] : j->items()) {
    if (!v.is_object()) continue;
    OverlayField f;
    f.Key = key;
    const ordered_json* t = member(v, "type");
    f.Type = t ? chat::TrimLower(textForm(*t)) : "";
    if (f.Type == "hidden") continue;
    auto text = [&](const char* k) {
      const ordered_json* m = member(v, k);
      return m ? textForm(*m) : std::string();
    };
    f.Label = chat::Trim(text("label"));
    if (f.Label.empty()) f.Label = key;
    f.Value = text("value");
    if (const ordered_json* g = member(v, "group"); g && g->is_string()) f.Group = chat::Trim(g->get<std::string>());
    auto num = [&](const char* k) {
      return numberOf(member(v, k));
    };
    f.Min = num("min");
    f.Max = num("max");
    f.Step = num("step");
    if (f.Type == "dropdown") {
      if (const ordered_json* o = member(v, "options")) {
        if (o->is_array()) {
          for (const auto& el : *o) {
            std::string s = textForm(el);
            f.Options.push_back({s, s});
          }
        } else if (o->is_object()) {
          for (const auto& [val, label] : o->items()) {
            std::string l = textForm(label);
            f.Options.push_back({val, l.empty() ? val : l});
          }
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
