/*
 * Builds the list of chat overlay styles: two built-in styles with fixed asset URLs and settings
 * fields come first, then one style per package folder of a directory, in sorted folder order.
 * Each package's manifest supplies the label, asset file names and size, with defaults where it is
 * missing or blank. Package asset URLs sit under the custom prefix and carry a version taken from
 * the modification time of widget.js, written in base 36. styleByID picks a style out of such a
 * list by trimmed id, and to_json serialises one for the front end, adding the version only when
 * it is set.
 */
#include "services/chat/styles.h"

#include <algorithm>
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

// Packs arguments in OverlayField's member order; the defaults let checkbox and colour fields
// leave out range and group.
OverlayField field(std::string key, std::string type, std::string label, std::string value, double min = 0,
                   double max = 0, double step = 0, std::string group = {}, std::vector<FieldOption> options = {}) {
  return {std::move(key), std::move(type), std::move(label), std::move(value), min, max, step, std::move(group),
          std::move(options)};
}

std::string builtinPath(std::string_view id, std::string_view file) {
  return fmt::format("/overlay/chat/styles/{}/{}", id, file);
}

// Built-in assets live under /overlay/chat/styles/<id>/. The height is always kChatHeight and the
// version is empty.
OverlayStyle builtin(std::string_view id, std::string label, int width, std::vector<OverlayField> fields) {
  return {std::string(id),           std::move(label),          true,  builtinPath(id, "widget.html"),
          builtinPath(id, "widget.css"), builtinPath(id, "widget.js"), width, kChatHeight,
          std::move(fields),         ""};
}

// Returns the first name that is non-empty after trimming. For example, {"  ", "widget.html"}
// gives "widget.html", and all-blank input gives "".
std::string firstNonBlank(std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    std::string t = chat::Trim(n);
    if (!t.empty()) return t;
  }
  return "";
}

// For example, folder "neon", file "widget.js" and version "abc" give kCustomPrefix +
// "neon/widget.js?v=abc". An empty version adds no query.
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
  // A read error or a path that is not a regular file gives no version.
  if (ec || !fs::is_regular_file(path, ec)) return "";
  auto sys = std::chrono::file_clock::to_sys(t);
  // Nanoseconds since the epoch, written in base 36.
  return base36(std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count());
}

}  // namespace

// Digits are appended least significant first and then reversed; the sign, pushed last, ends up in
// front. For example, 71 gives 'z' (71 % 36 = 35), then '1', so "1z".
std::string base36(int64_t v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Negating in unsigned arithmetic also covers the most negative int64 without overflow.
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

// Only these two ids are reserved; listStyles skips package folders that map to either.
bool IsBuiltinID(std::string_view id) { return id == kClassic || id == kBubbles; }

std::vector<OverlayField> loadOverlayFields(const std::string& path) {
  return overlaypkg::ReadFields(path, {.order = overlaypkg::FieldRules::Order::File, .skipped = {"hidden"}});
}

Result<OverlayStyle> readOverlayStyle(const std::string& dir, const std::string& folder, const std::string& id) {
  std::string pkg = platform::Join(dir, folder);
  auto man = overlaypkg::ReadManifest(pkg);
  // A manifest that fails to read drops the whole package. A missing manifest falls back to the
  // folder name for id and name.
  if (!man) return Fail(man.error());
  overlaypkg::Manifest m;
  if (*man) m = **man;
  else m.ID = m.Name = folder;
  std::string html = firstNonBlank({m.HTML, "widget.html"});
  std::string css = firstNonBlank({m.CSS, "widget.css"});
  // The script falls back from the manifest's JS to its Script entry, then to widget.js.
  std::string js = firstNonBlank({m.JS, m.Script, "widget.js"});
  // The version always comes from widget.js, even when the manifest names a different script.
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
  // Both sizes must be positive and fit an int, or both default. For example, width 500 with
  // height 0 gives kChatWidth × kChatHeight.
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
  // An unreadable directory or an iteration error ends the scan; the built-ins are still returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) folders.push_back(it->path().filename().string());
  }
  // Sorting gives a stable order whatever order the directory lists its entries in.
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    auto id = sanitizeOverlayID(folder);
    // Folders whose name does not sanitise to an id, or that take a built-in id, are skipped. So
    // are packages whose manifest fails.
    if (!id || IsBuiltinID(*id)) continue;
    auto style = readOverlayStyle(dir, folder, *id);
    if (style) out.push_back(std::move(*style));
  }
  return out;
}

// The id is trimmed first and the first match is returned as a copy; no match gives nullopt.
std::optional<OverlayStyle> styleByID(const std::vector<OverlayStyle>& styles, std::string_view id) {
  std::string want = chat::Trim(id);
  for (const auto& s : styles) {
    if (s.ID == want) return s;
  }
  return std::nullopt;
}

void to_json(ordered_json& j, const OverlayStyle& s) {
  j = ordered_json{{"id", s.ID},         {"label", s.Label},   {"builtin", s.Builtin},
                   {"html", s.HTML},     {"css", s.CSS},       {"script", s.Script},
                   {"width", s.Width},   {"height", s.Height}, {"fields", s.Fields}};
  // The version key appears only for packages whose widget.js could be dated.
  if (!s.Version.empty()) j["version"] = s.Version;
}

}  // namespace qelm::chatsvc
