#include "obs/settings.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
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
  if (!v) return FailWrap("obs: read websocket settings", v.error());
  if (!v->is_object()) return Fail("obs: read websocket settings: not a JSON object");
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

// Where the BasicWindow section and its docks line are; -1 when absent.
struct DocksLocation {
  int header = -1;
  int end = -1;  // index of the next header, or the line count
  int line = -1;
};

DocksLocation Locate(const std::vector<std::string>& lines) {
  DocksLocation loc;
  const int n = static_cast<int>(lines.size());
  for (int i = 0; i < n; ++i) {
    if (IsHeader(lines[i]) && AsciiLower(HeaderName(lines[i])) == "basicwindow") {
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
    if (loc.line < 0 && eq != std::string::npos && TrimSpace(std::string_view(lines[i]).substr(0, eq)) == kDocksKey) {
      loc.line = i;
    }
  }
  return loc;
}

Result<std::vector<Dock>> ParseDocks(const IniLines& ini) {
  std::vector<Dock> docks;
  DocksLocation loc = Locate(ini.lines);
  if (loc.line < 0) return docks;
  const std::string& line = ini.lines[static_cast<size_t>(loc.line)];
  auto value = TrimSpace(std::string_view(line).substr(line.find('=') + 1));
  if (value.empty()) return docks;
  auto invalid = [](std::string_view why) {
    return Fail(fmt::format("obs: ExtraBrowserDocks is not valid JSON: {}", why));
  };
  auto v = ParseJSON(value);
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

std::string DocksLine(const std::vector<Dock>& docks) {
  ordered_json list = ordered_json::array();
  for (const Dock& d : docks) list.push_back({{"title", d.Title}, {"url", d.URL}, {"uuid", d.UUID}});
  return std::string(kDocksKey) + "=" + EncodeJSON(list, {.escapeHTML = false});
}

std::string Rewrite(std::string_view old, const std::vector<Dock>& docks) {
  IniLines ini = SplitLines(old);
  std::string line = DocksLine(docks);
  DocksLocation loc = Locate(ini.lines);
  auto& lines = ini.lines;
  if (loc.line >= 0) {
    lines[static_cast<size_t>(loc.line)] = line;
  } else if (loc.header < 0) {
    if (!lines.empty() && !TrimSpace(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back("[BasicWindow]");
    lines.push_back(line);
  } else {
    int at = loc.end;
    while (at - 1 > loc.header && TrimSpace(lines[static_cast<size_t>(at - 1)]).empty()) --at;
    lines.insert(lines.begin() + at, line);
  }
  std::string out;
  if (ini.bom || old.empty()) out += kBOM;
  for (const auto& l : lines) {
    out += l;
    out += ini.eol;
  }
  return out;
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

Result<LocalServer> ReadLocalServer() {
  auto path = WebSocketSettingsPath();
  if (!path) return Fail(path.error());
  auto text = platform::ReadFile(*path);
  if (!text) {
    if (text.error().Is(platform::kNotExist)) return LocalServer{};
    return Fail(text.error());
  }
  auto v = ParseWebSocketSettings(*text);
  if (!v) return Fail(v.error());
  return FromSettings(*v);
}

Result<LocalServer> EnableLocalServer() {
  auto dir = ExistingSettingsDir();
  if (!dir) return Fail(dir.error());
  auto path = WebSocketSettingsPath();
  if (!path) return Fail(path.error());

  json cfg = json::object();
  if (auto text = platform::ReadFile(*path)) {
    auto v = ParseWebSocketSettings(*text);
    if (!v) return Fail(v.error());
    cfg = std::move(*v);
  } else if (!text.error().Is(platform::kNotExist)) {
    return Fail(text.error());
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

  // json keeps its keys sorted, which is the order OBS's own writer uses.
  std::string out = EncodeJSON(cfg, {.indent = 4});
  std::string folder = platform::Join(*dir, "plugin_config", "obs-websocket");
  if (auto st = platform::MkdirAll(folder, 0755); !st) return Fail(st.error());
  // The file holds the server password.
  if (auto st = ReplaceFile(*path, out, 0600); !st) return Fail(st.error());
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
  for (const auto& p : *procs) {
    if (IsOBSProcessName(p.Name)) return true;
  }
  return false;
}

}  // namespace qelm::obs
