/*
 * Connects to OBS over its WebSocket server and turns each failure it handles into Russian advice
 * the streamer can act on. DialConfigured merges the stored host, port and password with OBS's own
 * local server settings when the host is loopback, dials under a deadline, and maps unreachable,
 * password and timeout failures to messages. TestConnection, ListScenes, SwitchScene and
 * AddOverlay each dial afresh, and all but TestConnection let a Closer end the connection.
 * AddBrowserSource finds the scene being edited, then reuses a browser source already showing the
 * same normalized URL or creates one under the first free numbered name. The remaining functions
 * translate request errors and convert settings between the form, JSON and the stored config.
 */
#include "obs/link.h"

#include <algorithm>

#include "core/json_reader.h"
#include "net/http.h"
#include "obs/text.h"

namespace qelm::obs {

namespace {

// Used only when neither the stored config nor OBS's local settings supply a port, that is, when
// the port is still 0.
constexpr int kDefaultPort = 4455;

// Returned under kind kServerOff, which AddOverlay recognizes and reports as the action
// "server-off" instead of an error.
constexpr std::string_view kServerOffText =
    "В OBS выключен сервер WebSocket. Нажмите «Включить сервер в OBS» (OBS должен быть закрыт) или включите его в "
    "OBS: Инструменты → Настройки сервера WebSocket → «Включить сервер WebSocket».";
constexpr std::string_view kPasswordText =
    "OBS не принял пароль WebSocket. Скопируйте пароль из OBS → Инструменты → Настройки сервера WebSocket → "
    "«Показать данные для подключения» в QELM: Настройки → OBS.";

// Closes the connection on every way out of an operation.
struct Closer {
  // Held by reference, so the Client must outlive the Closer; it is created right after a
  // successful dial so every later return closes.
  Client& c;
  // The result of Close is discarded: a failed close does not change the outcome already decided.
  ~Closer() { (void)c.Close(); }
};

// The scene the streamer is editing: the preview in studio mode, else the
// program scene.
Result<std::string> EditingScene(Client& c) {
  json studio;
  // Studio mode decides which request is asked, because with it on the streamer edits the preview,
  // not what is on air.
  if (auto st = c.Call("GetStudioModeEnabled", nullptr, &studio); !st) return Fail(st.error());
  JSONReader studioReader(studio);
  bool studioMode = studioReader.Bool("studioModeEnabled");
  if (!studioReader.Ok()) return Failf("obs: decode GetStudioModeEnabled answer: {}", studioReader.Err());
  json scene;
  if (auto st = c.Call(studioMode ? "GetCurrentPreviewScene" : "GetCurrentProgramScene", nullptr, &scene); !st) {
    return Fail(st.error());
  }
  JSONReader sceneReader(scene);
  // The scene name is looked up under three keys, and the first non-empty one wins.
  for (const char* key : {"sceneName", "currentPreviewSceneName", "currentProgramSceneName"}) {
    if (std::string name = sceneReader.Str(key); !name.empty()) return name;
  }
  // Every key empty gives kind kNoScene, which CallFailureText turns into advice to pick a scene.
  return Fail(Error(std::string(kind::kNoScene), "obs: no current scene"));
}

// The first browser source showing the URL; empty when none does.
Result<std::string> FindBrowserSource(Client& c, const std::string& url) {
  json list;
  // A failed list request fails the search, unlike a failure on a single input below.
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
  // An empty name means no match; AddBrowserSource checks empty() to choose between reuse and
  // creation.
  return std::string();
}

// The base name whose twenty numbered forms are all taken.
struct NoFreeName {
  // Attached as error detail so CallFailureText can name the base in its message.
  std::string Base;
};

// A transport timeout and a context deadline are treated alike, so both get the same advice.
bool IsTimeout(const Error& err) { return err.Is(net::kind::kTimeout) || err.Is(qelm::kind::kDeadline); }

// Whether this OBS can make browser sources at all: Debian's build, for one,
// comes without the browser plugin.
Result<bool> HasBrowserSource(Client& c) {
  json kinds;
  // Unversioned kind names let the exact comparison with "browser_source" below match.
  if (auto st = c.Call("GetInputKindList", {{"unversioned", true}}, &kinds); !st) return Fail(st.error());
  for (const JSONReader& k : JSONReader(kinds).List("inputKinds").Elements()) {
    if (k.AsStr() == "browser_source") return true;
  }
  return false;
}

// False for errors that are not request errors, such as timeouts, so callers fail on those rather
// than treating them as the expected code.
bool HasCode(const Error& err, int code) {
  const RequestError* re = AsRequestError(err);
  return re != nullptr && re->Code == code;
}

}  // namespace

// The local* fields only describe OBS's own settings for display; ReadJSON reads back just host,
// port and password.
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
  // Reset first so the local* fields and any absent keys start from defaults.
  s = OBSSettings{};
  s.Host = r.Str("host");
  // Fractions and huge numbers are accepted and clamped to -1..65536, so 70000 becomes 65536,
  // which SettingsToStore then rejects instead of it wrapping around as an int.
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
  // A file that cannot be read leaves the stored values alone.
  const auto read = ReadLocalServer();
  const LocalServer local = read.value_or(LocalServer{});
  int port = conn.Port;
  std::string password = conn.Password;
  // Local settings describe this machine's OBS, so they are used only for loopback and only fill
  // gaps: with stored port 0 and a local port of 4460, the dial goes to 4460, while a stored
  // non-zero port wins.
  if (loopback && local.Found) {
    if (port == 0) port = local.Port;
    if (password.empty() && local.AuthRequired) password = local.Password;
  }
  // The deadline bounds the Dial call made under this context.
  Context ctx = Context().WithTimeout(opt.dialLimit);
  auto c = Dial(ctx, host.empty() ? "127.0.0.1" : host, port == 0 ? kDefaultPort : port, password, opt.timings);
  if (c) return c;
  const Error& err = c.error();
  // An unreachable server is split three ways: local settings found with the server disabled,
  // local settings missing or unreadable, and everything else.
  if (const UnreachableError* u = AsUnreachable(err)) {
    if (loopback && local.Found && !local.Enabled) {
      return Fail(Error(std::string(kind::kServerOff), std::string(kServerOffText)));
    }
    if (loopback && !local.Found) {
      // Nothing says the server is off: only that OBS's settings were not
      // there to ask, so the streamer learns what was tried instead.
      return Fail(Error::WithCause(
          fmt::format("OBS не отвечает на {}. Настройки сервера WebSocket OBS на этом компьютере {}, поэтому QELM "
                      "пробовал {} {}. Запустите OBS и проверьте в «Инструменты → Настройки сервера WebSocket», что "
                      "сервер включён; если порт или пароль там другие, впишите их в QELM: Настройки → OBS.",
                      u->Addr, read ? "не найдены" : "не прочитались",
                      conn.Port == 0 ? "порт по умолчанию" : "порт из настроек QELM",
                      password.empty() ? "без пароля" : "с паролем из настроек QELM"),
          err));
    }
    return Fail(Error::WithCause(
        fmt::format("OBS не отвечает на {}. Запустите OBS и проверьте, что в «Инструменты → Настройки сервера "
                    "WebSocket» включён сервер и порт совпадает.",
                    u->Addr),
        err));
  }
  // An authentication failure keeps the cause but shows the advice on where to copy the password
  // from.
  if (err.Is(kind::kAuthFailed)) return Fail(Error::WithCause(std::string(kPasswordText), err));
  if (IsTimeout(err)) {
    // Rounds the limit up to whole seconds for the message, so a 2500 ms limit reads as 3 s.
    const auto secs = (opt.dialLimit.count() + 999) / 1000;
    return Fail(Error::WithCause(
        fmt::format("OBS на {} не ответил за {} с: на этом порту, возможно, не OBS, или OBS завис. Проверьте порт в "
                    "OBS: Инструменты → Настройки сервера WebSocket, и перезапустите OBS.",
                    JoinHostPort(host.empty() ? "127.0.0.1" : host, port == 0 ? kDefaultPort : port), secs),
        err));
  }
  // Any other dial error keeps its own message behind a generic prefix.
  return Fail(Error::WithCause("Не удалось подключиться к OBS: " + err.Message(), err));
}

// Each known code gets its own advice. For kResourceNotFound the text depends on the request:
// after SetCurrentProgramScene it means the named scene does not exist.
std::string RequestFailureText(const RequestError& e) {
  std::string what;
  switch (e.Code) {
    case 204:
      what = "этот OBS не знает такого запроса. Обновите OBS Studio до версии 28 или новее";
      break;
    case 207:
      what = "OBS ещё запускается или уже закрывается. Дождитесь, пока окно OBS откроется, и повторите";
      break;
    case 506:
      what = "в OBS выключили студийный режим, пока QELM искал сцену. Нажмите кнопку ещё раз";
      break;
    case kResourceNotFound:
      what = e.Request == "SetCurrentProgramScene"
                 ? "в OBS нет сцены с таким названием. Проверьте, что сцена есть в OBS и названа так же, как в QELM"
                 : "сцена или источник пропали из OBS, пока QELM с ними работал. Нажмите кнопку ещё раз";
      break;
    case kResourceAlreadyExists:
      what = "в OBS уже есть сцена или источник с таким именем. Переименуйте его в OBS и повторите";
      break;
    case 602:
      what = "под этим именем в OBS не то, что нужно (например, сцена вместо источника). Переименуйте его в OBS и "
             "повторите";
      break;
    case 603:
      what = "OBS не хватило ресурсов. Закройте лишние программы или перезапустите OBS и повторите";
      break;
    case 604:
      what = "сцена или источник в OBS сейчас в таком состоянии, что это сделать нельзя. Повторите через несколько секунд";
      break;
    case 605:
      what = "в этом OBS нет нужного вида источника: для оверлея нужен «Браузер», а плагин браузера не установлен. "
             "Установите OBS Studio с браузерным источником";
      break;
    case 606:
      what = "этот источник OBS не даёт настроить. Удалите его в OBS и нажмите кнопку ещё раз";
      break;
    case 607:
      what = "в этом OBS нет такого фильтра. Установите плагин OBS, который его даёт";
      break;
    case 700:
      what = "OBS не смог создать источник. Посмотрите журнал OBS (Справка → Файлы журнала) и повторите";
      break;
    case 701:
      what = "OBS не смог выполнить действие с источником. Посмотрите журнал OBS (Справка → Файлы журнала) и повторите";
      break;
    case 702:
      what = "OBS не смог обработать запрос. Посмотрите журнал OBS (Справка → Файлы журнала) и повторите";
      break;
    case 703:
      what = "OBS сейчас не может это сделать. Повторите немного позже";
      break;
    default:
      what = "OBS отказал в запросе. Повторите; если не поможет, перезапустите OBS";
      break;
  }
  // The code is appended even to the default text, so every message carries the number OBS
  // returned.
  return fmt::format("{} (код {}).", what, e.Code);
}

// Checked in order: request errors, a missing scene, the no-free-name detail, timeouts and a
// dropped connection; anything else shows its own message.
std::string CallFailureText(const Error& err) {
  if (const RequestError* re = AsRequestError(err)) return RequestFailureText(*re);
  if (err.Is(kind::kNoScene)) return "OBS не сообщил, какая сцена сейчас открыта. Выберите сцену в OBS и повторите.";
  if (const NoFreeName* n = err.As<NoFreeName>()) {
    return fmt::format("имена от «{0}» до «{0} (20)» в OBS уже заняты другими источниками. Удалите или "
                       "переименуйте лишние в OBS и повторите.",
                       n->Base);
  }
  if (IsTimeout(err)) {
    return "OBS не ответил на запрос вовремя: он занят или завис. Подождите и повторите; если не поможет, "
           "перезапустите OBS.";
  }
  if (err.Is(net::kind::kClosed)) {
    return "OBS закрыл соединение посреди запроса: его закрыли или перезапустили. Запустите OBS и повторите.";
  }
  return err.Message();
}

OBSSettings SettingsView(const config::OBSConfig& stored) {
  OBSSettings s{.Host = stored.Host, .Port = stored.Port, .Password = stored.Password};
  // Local facts are filled in only when OBS's settings were read and found; otherwise they stay at
  // their defaults.
  if (auto local = ReadLocalServer(); local && local->Found) {
    s.LocalFound = true;
    s.LocalEnabled = local->Enabled;
    s.LocalPort = local->Port;
    // A password that is required but empty reads as false, since there is nothing to fill in
    // from.
    s.LocalHasPassword = local->AuthRequired && !local->Password.empty();
  }
  return s;
}

Result<config::OBSConfig> SettingsToStore(const OBSSettings& in) {
  // Port 0 is accepted because DialConfigured treats it as "use the local or default port".
  if (in.Port < 0 || in.Port > 65535) return Fail("порт OBS должен быть от 1 до 65535");
  return config::OBSConfig{std::string(TrimSpace(in.Host)), in.Port, in.Password};
}

Result<std::string> TestConnection(const OBSSettings& form, const LinkOptions& opt) {
  // The host is passed untrimmed; DialConfigured trims it before use.
  auto c = DialConfigured({form.Host, form.Port, form.Password}, opt);
  if (!c) return Fail(c.error());
  (void)(*c)->Close();
  return fmt::format("Подключено: OBS {}, obs-websocket {}.", (*c)->OBSVersion, (*c)->WebSocketVersion);
}

Result<std::vector<std::string>> ListScenes(const config::OBSConfig& conn, const LinkOptions& opt) {
  auto c = DialConfigured(conn, opt);
  if (!c) return Fail(c.error());
  // Every return below closes the connection through this guard.
  Closer closer{**c};
  json list;
  if (auto st = (*c)->Call("GetSceneList", nullptr, &list); !st) {
    return Fail(Error::WithCause("OBS не дал список сцен: " + CallFailureText(st.error()), st.error()));
  }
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
  // A missing scene name comes back as kResourceNotFound, which RequestFailureText explains in
  // terms of this request.
  auto st = (*c)->Call("SetCurrentProgramScene", {{"sceneName", scene}});
  if (!st) {
    return Fail(Error::WithCause(fmt::format("OBS не переключился на сцену «{}»: {}", scene, CallFailureText(st.error())),
                                 st.error()));
  }
  return {};
}

Result<OBSAddResult> AddOverlay(const config::OBSConfig& conn, const OverlayPage& page, const LinkOptions& opt) {
  auto c = DialConfigured(conn, opt);
  if (!c) {
    // A disabled server is returned as a result with action "server-off" rather than an error,
    // carrying the advice text as its message.
    if (c.error().Is(kind::kServerOff)) return OBSAddResult{.Action = "server-off", .Message = c.error().Message()};
    return Fail(c.error());
  }
  Closer closer{**c};
  auto failed = [](const Error& err) {
    return Fail(Error::WithCause("OBS не смог добавить источник: " + CallFailureText(err), err));
  };
  // Checked before adding, so a missing browser plugin yields instructions with the URL and size
  // for adding the source by hand.
  auto browser = HasBrowserSource(**c);
  if (!browser) return failed(browser.error());
  if (!*browser) {
    return Fail(Error(std::string(kind::kNoBrowserSource),
                      fmt::format("В этом OBS нет источника «Браузер»: не установлен его плагин браузера (obs-browser), "
                                  "поэтому оверлей в него не добавить. Установите OBS Studio с этим плагином, затем "
                                  "нажмите «Добавить в OBS» ещё раз или добавьте источник вручную: «+» → «Браузер», "
                                  "адрес {}, ширина {}, высота {}.",
                                  page.URL, page.Width, page.Height)));
  }
  auto added = AddBrowserSource(**c, "QELM — " + page.Label, page.URL, page.Width, page.Height);
  if (!added) return failed(added.error());
  OBSAddResult r{.Scene = added->Scene, .Source = added->Source, .Action = added->Action};
  // The action comes from AddBrowserSource: "linked", "updated" or, in the remaining case,
  // "created".
  if (r.Action == "linked") {
    r.Message = fmt::format("Источник «{}» добавлен в сцену «{}».", r.Source, r.Scene);
  } else if (r.Action == "updated") {
    r.Message = fmt::format("Источник «{}» уже есть в сцене «{}», ссылка и размер обновлены.", r.Source, r.Scene);
  } else {
    r.Message = fmt::format("Добавлено в сцену «{}» как «{}», {} × {}.", r.Scene, r.Source, page.Width, page.Height);
  }
  return r;
}

// The callback reports whether OBS is running; OBS must be closed, since its message says OBS
// reads server settings only at start.
Result<std::string> EnableWebSocket(const std::function<Result<bool>()>& running) {
  auto on = running();
  if (!on) return Fail(Error::WithCause("Не удалось проверить, запущен ли OBS: " + on.error().Message(), on.error()));
  if (*on) {
    return Fail(
        "Сначала закройте OBS: настройки сервера OBS читает только при запуске. Потом нажмите «Включить сервер в OBS» "
        "ещё раз.");
  }
  // Failures are mapped by kind: a missing settings folder, a damaged settings file, or anything
  // else with its own message.
  auto s = EnableLocalServer();
  if (!s) {
    if (s.error().Is(kind::kSettingsFolderNotFound)) {
      return Fail("OBS на этом компьютере не найден. Установите OBS Studio 28 или новее и запустите его хотя бы раз.");
    }
    if (s.error().Is(kind::kDamagedSettings)) {
      return Fail(Error::WithCause(
          fmt::format("Не удалось включить сервер WebSocket в настройках OBS: файл {} повреждён. Включите сервер в "
                      "OBS: Инструменты → Настройки сервера WebSocket — OBS запишет файл заново.",
                      WebSocketSettingsPath().value_or("config.json")),
          s.error()));
    }
    return Fail(Error::WithCause("Не удалось включить сервер WebSocket в настройках OBS: " + s.error().Message(), s.error()));
  }
  return std::string("Сервер WebSocket в OBS включён. Запустите OBS и нажмите «Добавить в OBS».");
}

Result<BrowserSourceResult> AddBrowserSource(Client& c, const std::string& name, const std::string& url, int width,
                                             int height) {
  // Steps run in order: find the editing scene, look for a source already showing this URL, and
  // create one only if none exists.
  auto scene = EditingScene(c);
  if (!scene) return Fail(scene.error());
  const json settings = {{"url", url}, {"width", width}, {"height", height}};

  auto found = FindBrowserSource(c, url);
  if (!found) return Fail(found.error());
  if (!found->empty()) {
    // With overlay true, the new url, width and height are merged into the source's existing
    // settings rather than replacing them.
    if (auto st = c.Call("SetInputSettings", {{"inputName", *found}, {"inputSettings", settings}, {"overlay", true}});
        !st) {
      return Fail(st.error());
    }
    // Success means the source is already in the editing scene (updated); kResourceNotFound means
    // it exists only elsewhere, so it is added to this scene (linked); any other error fails.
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
  // A blank name falls back to "QELM".
  if (base.empty()) base = "QELM";
  // Tries "Base", then "Base (2)" through "Base (20)"; only a name clash moves on, any other error
  // stops at once.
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
  // After twenty clashes the error carries NoFreeName so the message can name the base.
  return Fail(Error(std::string(kind::kNoFreeName), fmt::format("obs: no free source name for {}", Quote(base)))
                  .WithDetail(NoFreeName{base}));
}

std::string NormalizeURL(std::string_view url) {
  // The whole URL is lowercased, path included, so URLs differing only in case compare equal.
  std::string s(TrimSpace(AsciiLower(url)));
  s = detail::ReplaceFirst(std::move(s), "://localhost:", "://127.0.0.1:");
  return std::string(TrimTrailing(s, '/'));
}

}  // namespace qelm::obs
