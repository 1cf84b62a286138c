#include "obs/settings.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <optional>
#include <cstdint>
#include <stdexcept>

#include "core/json.h"
#include "core/json_reader.h"
#include "obs/text.h"
#include "platform/platform.h"
#include "platform/proclist.h"

namespace qelm::obs {

namespace {

constexpr int kDefaultPort = 4455;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kTempSuffix = ".qelm-tmp";

// Fills buf from the secure random source; without one nothing may be
// generated, so this is the one place that gives up hard.
void RandomBytes(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) throw std::runtime_error("obs: secure random source failed");
}

// The settings folder, or the not-found error when OBS never ran here.
Result<std::string> ExistingSettingsDir() {
  auto dir = SettingsDir();
  if (!dir) return dir;
  auto ok = platform::IsDir(*dir);
  if (!ok) return Fail(ok.error());
  if (!*ok) return Fail(SettingsFolderNotFoundError());
  return dir;
}

// Writes next to path and renames over it, so a failed write never leaves
// OBS a half-written file.
Status ReplaceFile(const std::string& path, std::string_view text, unsigned mode) {
  const std::string tmp = path + std::string(kTempSuffix);
  if (auto st = platform::WriteFile(tmp, text, mode); !st) {
    (void)platform::Remove(tmp);
    return st;
  }
  if (auto st = platform::Rename(tmp, path); !st) {
    (void)platform::Remove(tmp);
    return st;
  }
  return {};
}

Result<json> ParseWebSocketSettings(std::string_view text) {
  auto v = ParseJSON(text);
  if (!v) {
    return Fail(Error(std::string(kind::kDamagedSettings), "obs: read websocket settings: " + v.error().Message()));
  }
  if (!v->is_object()) return Fail(Error(std::string(kind::kDamagedSettings), "obs: read websocket settings: not a JSON object"));
  return v;
}

LocalServer FromSettings(const json& obj) {
  LocalServer s;
  s.Found = true;
  // OBS's own file: a member of the wrong type reads as unset, as OBS
  // itself would then use its default.
  JSONReader r(obj);
  s.Enabled = r.Bool("server_enabled");
  s.AuthRequired = r.Bool("auth_required");
  s.Port = kDefaultPort;
  if (int64_t p = r.Int("server_port"); p >= 1 && p <= 65535) s.Port = static_cast<int>(p);
  s.Password = r.Str("server_password");
  return s;
}

// ---- INI text of the dock list ----

struct IniLines {
  bool bom = false;
  std::string eol = "\n";
  std::vector<std::string> lines;
};

IniLines SplitLines(std::string_view text) {
  IniLines out;
  if (text.starts_with(kBOM)) {
    out.bom = true;
    text.remove_prefix(kBOM.size());
  }
  std::string s;
  s.reserve(text.size());
  if (text.find("\r\n") != std::string_view::npos) out.eol = "\r\n";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s.push_back(text[i]);
  }
  if (s.empty()) return out;
  if (s.back() == '\n') s.pop_back();
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.lines.push_back(s.substr(start));
      break;
    }
    out.lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool IsHeader(std::string_view line) {
  auto t = TrimSpace(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

std::string HeaderName(std::string_view line) {
  auto t = TrimSpace(line);
  while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
  return std::string(t);
}

constexpr std::string_view kDocksKey = "ExtraBrowserDocks";
constexpr std::string_view kDocksSection = "BasicWindow";
constexpr std::string_view kWebSocketSection = "OBSWebSocket";

// Where a section and the first line of one of its keys are; -1 when absent.
struct KeyLocation {
  int header = -1;
  int end = -1;  // index of the next header, or the line count
  int line = -1;
};

KeyLocation Locate(const std::vector<std::string>& lines, std::string_view section, std::string_view key) {
  KeyLocation loc;
  const int n = static_cast<int>(lines.size());
  const std::string want = AsciiLower(section);
  for (int i = 0; i < n; ++i) {
    if (IsHeader(lines[i]) && AsciiLower(HeaderName(lines[i])) == want) {
      loc.header = i;
      break;
    }
  }
  if (loc.header < 0) return loc;
  loc.end = n;
  for (int i = loc.header + 1; i < n; ++i) {
    if (IsHeader(lines[i])) {
      loc.end = i;
      break;
    }
    size_t eq = lines[i].find('=');
    if (loc.line < 0 && eq != std::string::npos && TrimSpace(std::string_view(lines[i]).substr(0, eq)) == key) {
      loc.line = i;
    }
  }
  return loc;
}

bool HasSection(const IniLines& ini, std::string_view section) { return Locate(ini.lines, section, "").header >= 0; }

// The key's value with spaces trimmed; nullopt when the section lacks it.
std::optional<std::string> IniValue(const IniLines& ini, std::string_view section, std::string_view key) {
  KeyLocation loc = Locate(ini.lines, section, key);
  if (loc.line < 0) return std::nullopt;
  const std::string& line = ini.lines[static_cast<size_t>(loc.line)];
  return std::string(TrimSpace(std::string_view(line).substr(line.find('=') + 1)));
}

// Sets each key of the section: its line is replaced where it exists, else
// added after the section's last non-blank line; a missing section is
// appended after an empty line. Every other line stays where it was, and the
// text keeps its byte order mark and line ending (a new text gets the mark,
// as OBS writes its files).
std::string SetKeys(std::string_view old, std::string_view section,
                    const std::vector<std::pair<std::string_view, std::string>>& values) {
  IniLines ini = SplitLines(old);
  auto& lines = ini.lines;
  for (const auto& [key, value] : values) {
    std::string line = std::string(key) + "=" + value;
    KeyLocation loc = Locate(lines, section, key);
    if (loc.line >= 0) {
      lines[static_cast<size_t>(loc.line)] = std::move(line);
    } else if (loc.header < 0) {
      if (!lines.empty() && !TrimSpace(lines.back()).empty()) lines.emplace_back();
      lines.push_back("[" + std::string(section) + "]");
      lines.push_back(std::move(line));
    } else {
      int at = loc.end;
      while (at - 1 > loc.header && TrimSpace(lines[static_cast<size_t>(at - 1)]).empty()) --at;
      lines.insert(lines.begin() + at, std::move(line));
    }
  }
  std::string out;
  if (ini.bom || old.empty()) out += kBOM;
  for (const auto& l : lines) {
    out += l;
    out += ini.eol;
  }
  return out;
}

Result<std::vector<Dock>> ParseDocks(const IniLines& ini) {
  std::vector<Dock> docks;
  auto value = IniValue(ini, kDocksSection, kDocksKey);
  if (!value || value->empty()) return docks;
  auto invalid = [](std::string_view why) {
    return Fail(fmt::format("obs: ExtraBrowserDocks is not valid JSON: {}", why));
  };
  auto v = ParseJSON(*value);
  if (!v) return invalid(v.error().Message());
  if (v->is_null()) return docks;
  if (!v->is_array()) return invalid("the value is not a list");
  for (const JSONReader& e : JSONReader(*v).Elements()) {
    if (!e.IsObject()) return invalid("an entry is not an object");
    Dock d;
    for (auto [key, field] : {std::pair{"title", &d.Title}, {"url", &d.URL}, {"uuid", &d.UUID}}) {
      JSONReader m = e.Member(key);
      if (m.Present() && !m.IsString()) return invalid(fmt::format("{} is not a string", key));
      *field = m.AsStr();
    }
    docks.push_back(std::move(d));
  }
  return docks;
}

std::string Rewrite(std::string_view old, const std::vector<Dock>& docks) {
  ordered_json list = ordered_json::array();
  for (const Dock& d : docks) list.push_back({{"title", d.Title}, {"url", d.URL}, {"uuid", d.UUID}});
  return SetKeys(old, kDocksSection, {{kDocksKey, EncodeJSON(list, {.escapeHTML = false})}});
}

// How OBS's own settings reader takes a boolean: "true" in any letter case,
// or a number other than 0.
bool IniBool(const std::optional<std::string>& v) {
  if (!v) return false;
  if (AsciiLower(*v) == "true") return true;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  return ec == std::errc() && end == v->data() + v->size() && n != 0;
}

int IniPort(const std::optional<std::string>& v) {
  int port = 0;
  if (v) {
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
    if (ec != std::errc() || end != v->data() + v->size()) port = 0;
  }
  return port >= 1 && port <= 65535 ? port : kDefaultPort;
}

LocalServer FromIni(const IniLines& ini) {
  LocalServer s;
  s.Found = true;
  s.Enabled = IniBool(IniValue(ini, kWebSocketSection, "ServerEnabled"));
  s.AuthRequired = IniBool(IniValue(ini, kWebSocketSection, "AuthRequired"));
  s.Port = IniPort(IniValue(ini, kWebSocketSection, "ServerPort"));
  s.Password = IniValue(ini, kWebSocketSection, "ServerPassword").value_or("");
  return s;
}

// user.ini, else global.ini, else the path user.ini is to be created at.
Result<std::string> DocksFile() {
  auto dir = ExistingSettingsDir();
  if (!dir) return dir;
  for (const char* name : {"user.ini", "global.ini"}) {
    std::string path = platform::Join(*dir, name);
    auto ok = platform::Exists(path);
    if (!ok) return Fail(ok.error());
    if (*ok) return path;
  }
  return platform::Join(*dir, "user.ini");
}

// The file's text; empty for a missing file.
Result<std::string> ReadOrEmpty(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    if (text.error().Is(platform::kNotExist)) return std::string();
    return Fail(text.error());
  }
  return text;
}

std::string DockAddressKey(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string s = detail::ReplaceFirst(std::string(url), "://localhost", "://127.0.0.1");
  return std::string(TrimTrailing(AsciiLower(s), '/'));
}

}  // namespace

Error SettingsFolderNotFoundError() {
  return Error(std::string(kind::kSettingsFolderNotFound), "obs: settings folder not found");
}

Result<std::string> SettingsDir() {
  auto base = platform::UserConfigDir();
  if (!base) return FailWrap("obs: user config folder", base.error());
  return platform::Join(*base, "obs-studio");
}

Result<std::string> WebSocketSettingsPath() {
  auto dir = SettingsDir();
  if (!dir) return dir;
  return platform::Join(*dir, "plugin_config", "obs-websocket", "config.json");
}

Result<std::string> GlobalSettingsPath() {
  auto dir = SettingsDir();
  if (!dir) return dir;
  return platform::Join(*dir, "global.ini");
}

namespace {

// The file's text; nullopt when it does not exist.
Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().Is(platform::kNotExist)) return std::optional<std::string>();
  return Fail(text.error());
}

// Both layouts as they lie on disk; a damaged config.json is an error.
struct Layouts {
  std::string jsonPath, iniPath;
  std::optional<json> object;     // config.json's
  std::optional<std::string> ini;  // global.ini's text
  bool section = false;            // global.ini has [OBSWebSocket]
};

Result<Layouts> ReadLayouts() {
  Layouts l;
  auto jsonPath = WebSocketSettingsPath();
  if (!jsonPath) return Fail(jsonPath.error());
  auto iniPath = GlobalSettingsPath();
  if (!iniPath) return Fail(iniPath.error());
  l.jsonPath = *jsonPath;
  l.iniPath = *iniPath;
  auto text = ReadIfExists(l.jsonPath);
  if (!text) return Fail(text.error());
  if (*text) {
    auto v = ParseWebSocketSettings(**text);
    if (!v) return Fail(v.error());
    l.object = std::move(*v);
  }
  auto ini = ReadIfExists(l.iniPath);
  if (!ini) return Fail(ini.error());
  l.ini = std::move(*ini);
  l.section = l.ini && HasSection(SplitLines(*l.ini), kWebSocketSection);
  return l;
}

// Two spellings of one folder ("/home/a/.config/" and "/home/a//.config",
// or a link to it) are the same folder.
bool SameFolder(const std::string& a, const std::string& b) {
  auto key = [](std::string p) {
    while (p.size() > 1 && p.ends_with('/')) p.pop_back();
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(p, ec);
    return ec ? std::filesystem::path(p).lexically_normal() : c;
  };
  return key(a) == key(b);
}

}  // namespace

Result<LocalServer> ReadLocalServer() {
  auto l = ReadLayouts();
  if (!l) return Fail(l.error());
  LocalServer s;
  if (l->object) {
    s = FromSettings(*l->object);
    s.File = l->jsonPath;
  } else if (l->section) {
    s = FromIni(SplitLines(*l->ini));
    s.File = l->iniPath;
  }
  return s;
}

Result<LocalServer> EnableLocalServer() {
  auto dir = ExistingSettingsDir();
  if (!dir) return Fail(dir.error());
  auto l = ReadLayouts();
  if (!l) return Fail(l.error());

  // The values start from what OBS shows now: config.json, else the section.
  json cfg = json::object();
  if (l->object) {
    cfg = *l->object;
  } else if (l->section) {
    IniLines ini = SplitLines(*l->ini);
    if (auto v = IniValue(ini, kWebSocketSection, "ServerPort")) cfg["server_port"] = IniPort(v);
    if (auto v = IniValue(ini, kWebSocketSection, "AuthRequired")) cfg["auth_required"] = IniBool(v);
    if (auto v = IniValue(ini, kWebSocketSection, "ServerPassword")) cfg["server_password"] = *v;
  }
  if (!cfg.contains("server_port")) cfg["server_port"] = kDefaultPort;
  if (!cfg.contains("auth_required")) cfg["auth_required"] = true;
  // Values of a type OBS would not write are left to OBS to repair.
  JSONReader r(cfg);
  const bool authOn = r.Bool("auth_required");
  const bool hasPassword = !r.Str("server_password").empty();
  if (authOn && !hasPassword) cfg["server_password"] = GeneratePassword();
  cfg["server_enabled"] = true;
  cfg["first_load"] = false;

  const bool writeJSON = l->object || !l->section;
  const bool writeINI = l->ini && (l->section || !l->object);
  if (writeJSON) {
    // json keeps its keys sorted, which is the order OBS's own writer uses.
    std::string out = EncodeJSON(cfg, {.indent = 4});
    std::string folder = platform::Join(*dir, "plugin_config", "obs-websocket");
    if (auto st = platform::MkdirAll(folder, 0755); !st) return Fail(st.error());
    // The file holds the server password.
    if (auto st = ReplaceFile(l->jsonPath, out, 0600); !st) return Fail(st.error());
  }
  if (writeINI) {
    const LocalServer v = FromSettings(cfg);
    std::vector<std::pair<std::string_view, std::string>> keys = {
        {"FirstLoad", "false"},
        {"ServerEnabled", "true"},
        {"ServerPort", std::to_string(v.Port)},
        {"AuthRequired", v.AuthRequired ? "true" : "false"},
    };
    if (cfg.contains("server_password")) keys.emplace_back("ServerPassword", v.Password);
    // global.ini keeps OBS's own permissions; it now holds the password.
    const unsigned mode = platform::FileMode(l->iniPath).value_or(0600);
    if (auto st = ReplaceFile(l->iniPath, SetKeys(*l->ini, kWebSocketSection, keys), mode); !st) return Fail(st.error());
  }
  return ReadLocalServer();
}

std::string GeneratePassword() {
  // 224 = 4 × 56: bytes at or above it are drawn again, so every character
  // is equally likely.
  static_assert(kPasswordAlphabet.size() == 56);
  std::string out;
  while (out.size() < 16) {
    std::array<unsigned char, 32> buf;
    RandomBytes(buf.data(), buf.size());
    for (unsigned char b : buf) {
      if (b >= 224 || out.size() == 16) continue;
      out.push_back(kPasswordAlphabet[b % 56]);
    }
  }
  return out;
}

std::string NewDockID() {
  unsigned char raw[16];
  RandomBytes(raw, sizeof raw);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

Result<std::vector<Dock>> ListDocks() {
  auto path = DocksFile();
  if (!path) return Fail(path.error());
  auto text = ReadOrEmpty(*path);
  if (!text) return Fail(text.error());
  return ParseDocks(SplitLines(*text));
}

Result<AddDocksResult> AddDocks(const std::vector<Dock>& wanted) {
  auto path = DocksFile();
  if (!path) return Fail(path.error());
  auto text = ReadOrEmpty(*path);
  if (!text) return Fail(text.error());
  auto docks = ParseDocks(SplitLines(*text));
  if (!docks) return Fail(docks.error());

  AddDocksResult res;
  res.Path = *path;
  for (const Dock& w : wanted) {
    auto same = std::find_if(docks->begin(), docks->end(), [&](const Dock& d) { return SameDockAddress(d.URL, w.URL); });
    if (same != docks->end()) {
      if (same->URL != w.URL || same->Title != w.Title) {
        same->URL = w.URL;
        same->Title = w.Title;
        ++res.Updated;
      }
      continue;
    }
    Dock d = w;
    if (d.UUID.empty()) d.UUID = NewDockID();
    docks->push_back(std::move(d));
    ++res.Added;
  }
  if (res.Added == 0 && res.Updated == 0) return res;
  if (auto st = ReplaceFile(*path, Rewrite(*text, *docks), 0644); !st) return Fail(st.error());
  return res;
}

bool SameDockAddress(std::string_view a, std::string_view b) { return DockAddressKey(a) == DockAddressKey(b); }

bool IsOBSProcessName(std::string_view name) {
  std::string n = AsciiLower(name);
  // "obs" is the program's name outside Windows.
  return n == "obs64.exe" || n == "obs32.exe" || n == "obs.exe" || n == "obs";
}

Result<bool> Running() {
  auto procs = platform::ListProcesses();
  if (!procs) return Fail(procs.error());
  // Only an OBS that keeps its settings where we change them writes over our
  // change when it exits; one with a settings folder of its own (another
  // account, a second OBS started with its own $HOME) does not. One whose
  // folder is unknown is counted, to be safe.
  auto ours = platform::UserConfigDir();
  for (const auto& p : *procs) {
    if (!IsOBSProcessName(p.Name)) continue;
    if (p.ConfigDir.empty() || !ours || SameFolder(p.ConfigDir, *ours)) return true;
  }
  return false;
}

}  // namespace qelm::obs
