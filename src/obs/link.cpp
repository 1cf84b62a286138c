#include "obs/link.h"

#include <algorithm>

#include "core/json_reader.h"
#include "obs/text.h"

namespace qelm::obs {

namespace {

constexpr int kDefaultPort = 4455;

constexpr std::string_view kServerOffText =
    "В OBS выключен сервер WebSocket. Нажмите «Включить сервер в OBS» (OBS должен быть закрыт) или включите его в "
    "OBS: Инструменты → Настройки сервера WebSocket → «Включить сервер WebSocket».";
constexpr std::string_view kPasswordText =
    "OBS не принял пароль WebSocket. Скопируйте пароль из OBS → Инструменты → Настройки сервера WebSocket → "
    "«Показать данные для подключения» в QELM: Настройки → OBS.";

// Closes the connection on every way out of an operation.
struct Closer {
  Client& c;
  ~Closer() { (void)c.Close(); }
};

// The scene the streamer is editing: the preview in studio mode, else the
// program scene.
Result<std::string> EditingScene(Client& c) {
  json studio;
  if (auto st = c.Call("GetStudioModeEnabled", nullptr, &studio); !st) return Fail(st.error());
  JSONReader studioReader(studio);
  bool studioMode = studioReader.Bool("studioModeEnabled");
  if (!studioReader.Ok()) return Failf("obs: decode GetStudioModeEnabled answer: {}", studioReader.Err());
  json scene;
  if (auto st = c.Call(studioMode ? "GetCurrentPreviewScene" : "GetCurrentProgramScene", nullptr, &scene); !st) {
    return Fail(st.error());
  }
  JSONReader sceneReader(scene);
  for (const char* key : {"sceneName", "currentPreviewSceneName", "currentProgramSceneName"}) {
    if (std::string name = sceneReader.Str(key); !name.empty()) return name;
  }
  return Fail("obs: no current scene");
}

// The first browser source showing the URL; empty when none does.
Result<std::string> FindBrowserSource(Client& c, const std::string& url) {
  json list;
  if (auto st = c.Call("GetInputList", {{"inputKind", "browser_source"}}, &list); !st) return Fail(st.error());
  const std::string want = NormalizeURL(url);
  // A list of another shape holds no match.
  for (const JSONReader& input : JSONReader(list).List("inputs").Elements()) {
    std::string name = input.Str("inputName");
    json settings;
    // An input that vanished meanwhile, or refuses, is simply not the one.
    if (!c.Call("GetInputSettings", {{"inputName", name}}, &settings)) continue;
    if (NormalizeURL(JSONReader(settings).Obj("inputSettings").Str("url")) == want) return name;
  }
  return std::string();
}

bool HasCode(const Error& err, int code) {
  const RequestError* re = AsRequestError(err);
  return re != nullptr && re->Code == code;
}

}  // namespace

void to_json(ordered_json& j, const OBSSettings& s) {
  j = ordered_json{{"host", s.Host},
                   {"port", s.Port},
                   {"password", s.Password},
                   {"localFound", s.LocalFound},
                   {"localEnabled", s.LocalEnabled},
                   {"localPort", s.LocalPort},
                   {"localHasPassword", s.LocalHasPassword}};
}

void ReadJSON(const JSONReader& r, OBSSettings& s) {
  s = OBSSettings{};
  s.Host = r.Str("host");
  s.Port = static_cast<int>(std::clamp<int64_t>(r.Int("port", 0, kJSONFractionAsInt | kJSONSaturate), -1, 65536));
  s.Password = r.Str("password");
}

void to_json(ordered_json& j, const OBSAddResult& r) {
  j = ordered_json{{"scene", r.Scene}, {"source", r.Source}, {"action", r.Action}, {"message", r.Message}};
}

bool IsLoopbackHost(std::string_view host) {
  auto h = TrimSpace(host);
  return h.empty() || h == "127.0.0.1" || h == "::1" || AsciiLower(h) == "localhost";
}

Result<std::unique_ptr<Client>> DialConfigured(const config::OBSConfig& conn, const LinkOptions& opt) {
  const std::string host(TrimSpace(conn.Host));
  const bool loopback = IsLoopbackHost(host);
  // A file that cannot be read is the same as no file here.
  const LocalServer local = ReadLocalServer().value_or(LocalServer{});
  int port = conn.Port;
  std::string password = conn.Password;
  if (loopback && local.Found) {
    if (port == 0) port = local.Port;
    if (password.empty() && local.AuthRequired) password = local.Password;
  }
  Context ctx = Context().WithTimeout(opt.dialLimit);
  auto c = Dial(ctx, host.empty() ? "127.0.0.1" : host, port == 0 ? kDefaultPort : port, password, opt.timings);
  if (c) return c;
  const Error& err = c.error();
  if (const UnreachableError* u = AsUnreachable(err)) {
    if (loopback && !(local.Found && local.Enabled)) return Fail(Error(std::string(kind::kServerOff), std::string(kServerOffText)));
    return Fail(Error::WithCause(
        fmt::format("OBS не отвечает на {}. Запустите OBS и проверьте, что в «Инструменты → Настройки сервера "
                    "WebSocket» включён сервер и порт совпадает.",
                    u->Addr),
        err));
  }
  if (err.Is(kind::kAuthFailed)) return Fail(Error::WithCause(std::string(kPasswordText), err));
  return Fail(Error::WithCause("Не удалось подключиться к OBS: " + err.Message(), err));
}

OBSSettings SettingsView(const config::OBSConfig& stored) {
  OBSSettings s{.Host = stored.Host, .Port = stored.Port, .Password = stored.Password};
  if (auto local = ReadLocalServer(); local && local->Found) {
    s.LocalFound = true;
    s.LocalEnabled = local->Enabled;
    s.LocalPort = local->Port;
    s.LocalHasPassword = local->AuthRequired && !local->Password.empty();
  }
  return s;
}

Result<config::OBSConfig> SettingsToStore(const OBSSettings& in) {
  if (in.Port < 0 || in.Port > 65535) return Fail("порт OBS должен быть от 1 до 65535");
  return config::OBSConfig{std::string(TrimSpace(in.Host)), in.Port, in.Password};
}

Result<std::string> TestConnection(const OBSSettings& form, const LinkOptions& opt) {
  auto c = DialConfigured({form.Host, form.Port, form.Password}, opt);
  if (!c) return Fail(c.error());
  (void)(*c)->Close();
  return fmt::format("Подключено: OBS {}, obs-websocket {}.", (*c)->OBSVersion, (*c)->WebSocketVersion);
}

Result<std::vector<std::string>> ListScenes(const config::OBSConfig& conn, const LinkOptions& opt) {
  auto c = DialConfigured(conn, opt);
  if (!c) return Fail(c.error());
  Closer closer{**c};
  json list;
  if (auto st = (*c)->Call("GetSceneList", nullptr, &list); !st) return Fail(st.error());
  std::vector<std::string> names;
  for (const JSONReader& s : JSONReader(list).List("scenes").Elements()) names.push_back(s.Str("sceneName"));
  // OBS lists the bottom of its scene list first.
  std::reverse(names.begin(), names.end());
  return names;
}

Status SwitchScene(const config::OBSConfig& conn, const std::string& scene, const LinkOptions& opt) {
  auto c = DialConfigured(conn, opt);
  if (!c) return Fail(c.error());
  Closer closer{**c};
  return (*c)->Call("SetCurrentProgramScene", {{"sceneName", scene}});
}

Result<OBSAddResult> AddOverlay(const config::OBSConfig& conn, const OverlayPage& page, const LinkOptions& opt) {
  auto c = DialConfigured(conn, opt);
  if (!c) {
    if (c.error().Is(kind::kServerOff)) return OBSAddResult{.Action = "server-off", .Message = c.error().Message()};
    return Fail(c.error());
  }
  Closer closer{**c};
  auto added = AddBrowserSource(**c, "QELM — " + page.Label, page.URL, page.Width, page.Height);
  if (!added) return Fail(Error::WithCause("OBS не смог добавить источник: " + added.error().Message(), added.error()));
  OBSAddResult r{.Scene = added->Scene, .Source = added->Source, .Action = added->Action};
  if (r.Action == "linked") {
    r.Message = fmt::format("Источник «{}» добавлен в сцену «{}».", r.Source, r.Scene);
  } else if (r.Action == "updated") {
    r.Message = fmt::format("Источник «{}» уже есть в сцене «{}», ссылка и размер обновлены.", r.Source, r.Scene);
  } else {
    r.Message = fmt::format("Добавлено в сцену «{}» как «{}», {} × {}.", r.Scene, r.Source, page.Width, page.Height);
  }
  return r;
}

Result<std::string> EnableWebSocket(const std::function<Result<bool>()>& running) {
  auto on = running();
  if (!on) return Fail(Error::WithCause("Не удалось проверить, запущен ли OBS: " + on.error().Message(), on.error()));
  if (*on) {
    return Fail(
        "Сначала закройте OBS: настройки сервера OBS читает только при запуске. Потом нажмите «Включить сервер в OBS» "
        "ещё раз.");
  }
  auto s = EnableLocalServer();
  if (!s) {
    if (s.error().Is(kind::kSettingsFolderNotFound)) {
      return Fail("OBS на этом компьютере не найден. Установите OBS Studio 28 или новее и запустите его хотя бы раз.");
    }
    return Fail(Error::WithCause("Не удалось включить сервер WebSocket в настройках OBS: " + s.error().Message(), s.error()));
  }
  return std::string("Сервер WebSocket в OBS включён. Запустите OBS и нажмите «Добавить в OBS».");
}

Result<BrowserSourceResult> AddBrowserSource(Client& c, const std::string& name, const std::string& url, int width,
                                             int height) {
  auto scene = EditingScene(c);
  if (!scene) return Fail(scene.error());
  const json settings = {{"url", url}, {"width", width}, {"height", height}};

  auto found = FindBrowserSource(c, url);
  if (!found) return Fail(found.error());
  if (!found->empty()) {
    if (auto st = c.Call("SetInputSettings", {{"inputName", *found}, {"inputSettings", settings}, {"overlay", true}});
        !st) {
      return Fail(st.error());
    }
    auto inScene = c.Call("GetSceneItemId", {{"sceneName", *scene}, {"sourceName", *found}});
    if (inScene) return BrowserSourceResult{*scene, *found, "updated"};
    if (!HasCode(inScene.error(), kResourceNotFound)) return Fail(inScene.error());
    if (auto st = c.Call("CreateSceneItem", {{"sceneName", *scene}, {"sourceName", *found}, {"sceneItemEnabled", true}});
        !st) {
      return Fail(st.error());
    }
    return BrowserSourceResult{*scene, *found, "linked"};
  }

  std::string base(TrimSpace(name));
  if (base.empty()) base = "QELM";
  for (int i = 1; i <= 20; ++i) {
    std::string candidate = i == 1 ? base : fmt::format("{} ({})", base, i);
    auto st = c.Call("CreateInput", {{"sceneName", *scene},
                                     {"inputName", candidate},
                                     {"inputKind", "browser_source"},
                                     {"inputSettings", settings},
                                     {"sceneItemEnabled", true}});
    if (st) return BrowserSourceResult{*scene, candidate, "created"};
    if (!HasCode(st.error(), kResourceAlreadyExists)) return Fail(st.error());
  }
  return Failf("obs: no free source name for {}", Quote(base));
}

std::string NormalizeURL(std::string_view url) {
  std::string s(TrimSpace(AsciiLower(url)));
  s = detail::ReplaceFirst(std::move(s), "://localhost:", "://127.0.0.1:");
  return std::string(TrimTrailing(s, '/'));
}

}  // namespace qelm::obs
