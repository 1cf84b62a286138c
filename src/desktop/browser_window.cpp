// The browser back end: the front end and the bound operations served to a
// real browser on a loopback port, under /app/<key>/ with a key made for this
// run. Used where there is no display and by end-to-end tests.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <semaphore.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "applog/log.h"
#include "core/base64.h"
#include "core/json_reader.h"
#include "core/task_group.h"
#include "desktop/bridge.h"
#include "desktop/event_backlog.h"
#include "desktop/shell.h"
#include "desktop/window.h"
#include "embed_desktop_static.h"
#include "server/routes.h"
#include "server/server.h"

namespace qelm::desktop {

namespace {

// The largest call of the page the browser window takes.
constexpr size_t kCallBodyLimit = 4 * 1024 * 1024;


sem_t gQuit;

volatile sig_atomic_t gSignaled = 0;
void OnSignal(int) {
  gSignaled = 1;
  sem_post(&gQuit);
}

std::string NewKey() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

bool SameKey(std::string_view got, const std::string& want) {
  // The length of the key is no secret; its bytes are compared in constant time.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

class BrowserWindow final : public Window, public core::UIEmitter, public std::enable_shared_from_this<BrowserWindow> {
 public:
  explicit BrowserWindow(Options opts) : opts_(std::move(opts)), done_(Context().WithCancel()) {}

  Status Run();

  void Show() override {
    // There is no window to raise: say again where the page is.
    fmt::print(stderr, "QELM: {}\n", url_);
  }

  void Quit() override {
    if (opts_.onBeforeClose && opts_.onBeforeClose(*this)) return;
    sem_post(&gQuit);
  }

  Result<WindowGeometry> Geometry() override { return Fail("the browser back end has no window"); }

  Result<std::string> MessageDialog(const DialogOptions& d) override {
    json payload = {{"kind", d.kind == DialogKind::Question  ? "question"
                             : d.kind == DialogKind::Warning ? "warning"
                             : d.kind == DialogKind::Error   ? "error"
                                                             : "info"},
                    {"title", d.title},
                    {"message", d.message},
                    {"buttons", d.buttons},
                    {"defaultButton", d.defaultButton},
                    {"cancelButton", d.cancelButton}};
    return askPage("runtime:dialog", std::move(payload));
  }

  // Sends the question to the open pages and waits for the first answer.
  Result<std::string> askPage(std::string_view event, json payload,
                              std::chrono::milliseconds wait = std::chrono::minutes(10)) {
    std::unique_lock lock(mu_);
    if (clients_.empty()) return Fail("no page is open to ask");
    std::string id = std::to_string(++nextDialog_);
    pending_[id] = std::nullopt;
    payload["id"] = id;
    lock.unlock();
    Emit(event, payload);
    lock.lock();
    bool answered = done_.WaitFor(cv_, lock, wait, [&] { return pending_[id].has_value(); });
    auto answer = pending_[id];
    pending_.erase(id);
    if (!answered || !answer) return Fail("the page did not answer");
    return *answer;
  }

  // The page asks its user for a path and answers with it ("" to cancel).
  Result<std::string> OpenFileDialog(const OpenFileOptions& o) override {
    json filters = json::array();
    for (const auto& f : o.filters) filters.push_back({{"displayName", f.displayName}, {"pattern", f.pattern}});
    json ask = {{"title", o.title}, {"filters", filters}};
    if (o.mode != FileDialogMode::Open) ask["mode"] = FileDialogModeName(o.mode);
    if (!o.defaultName.empty()) ask["defaultName"] = o.defaultName;
    return askPage("runtime:openFile", std::move(ask));
  }

  // The open page writes the text to the browser's clipboard.
  Status SetClipboardText(std::string_view text) override {
    // No person answers this one: a page that cannot write says so at once.
    auto answer = askPage("runtime:clipboard", {{"text", std::string(text)}}, std::chrono::seconds(5));
    if (!answer) return Fail(answer.error());
    if (*answer != "ok") return Failf("the page could not use the clipboard: {}", *answer);
    return {};
  }

  std::shared_ptr<core::UIEmitter> Events() override { return shared_from_this(); }
  Context Done() const override { return done_; }
  // There is no toolkit here: the line says it comes from this back end.
  void LogError(std::string_view message) override { applog::Error(message, {{"src", "browser"}}); }

  void Emit(std::string_view event, const json& payload) override { EmitEncoded(event, EncodeJSON(payload)); }

  void EmitEncoded(std::string_view event, const std::string& payload) override {
    // {"data":…,"event":…}: the order EncodeJSON gives the pair, written
    // around the payload's text instead of copying its document.
    std::string message;
    message.reserve(payload.size() + event.size() + 32);
    message += "{\"data\":";
    message += payload;
    message += ",\"event\":";
    AppendJSONString(message, event);
    message += '}';
    auto text = std::make_shared<const std::string>(std::move(message));
    // Sent under the lock (Send only queues): a copy of a connection held
    // outside it could outlive the server that runs it.
    std::lock_guard lock(mu_);
    for (auto& [k, c] : clients_) c->Send(text);
    if (!pageSeen_) early_.Keep(std::move(text), event == "app:error");
  }

 private:
  std::optional<Result<json>> runtimeCall(const std::string& name, const json& args) {
    if (name != "runtime.dialogAnswer") return std::nullopt;
    JSONReader r(args);
    if (r.Size() != 2 || !r.At(0).IsString() || !r.At(1).IsString())
      return Result<json>(Fail("runtime.dialogAnswer: expected an id and a button"));
    std::lock_guard lock(mu_);
    auto it = pending_.find(r.At(0).AsStr());
    if (it == pending_.end() || it->second) return Result<json>(Fail("no such question"));
    it->second = r.At(1).AsStr();
    cv_.notify_all();
    return Result<json>(json(nullptr));
  }

  void serve(server::Request& req, server::ResponseWriter& w) {
    std::string_view rest = std::string_view(req.path).substr(std::string_view("/app/").size());
    auto slash = rest.find('/');
    std::string_view key = rest.substr(0, slash);
    if (!SameKey(key, key_) || !server::LoopbackOrigin(req)) return server::WriteError(w, 403, "forbidden");
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Referrer-Policy", "no-referrer");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("X-Frame-Options", "DENY");
    if (slash == std::string_view::npos) return server::Redirect(w, "/app/" + key_ + "/", 302);
    std::string_view sub = rest.substr(slash + 1);

    if (sub == "call") {
      if (req.method != "POST") return server::WriteError(w, 405, server::kMethodNotAllowed);
      if (!req.headers.Get("Content-Type").starts_with("application/json"))
        return server::WriteError(w, 415, "unsupported media type");
      std::string reply = handleCall(req.body, opts_.call, [this](const std::string& n, const json& a) {
        return runtimeCall(n, a);
      });
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.Write(reply);
      return;
    }
    if (sub == "events") {
      server::WebSocketOptions wo;
      // A page this far behind is stuck: it is closed rather than shown a
      // gap, and loads again.
      wo.queueLimit = 4096;
      auto ws = w.UpgradeWebSocket(wo);
      if (!ws) return;
      std::string id = ws->Key();
      {
        std::lock_guard lock(mu_);
        // Too late: the server is going away.
        if (stopped_) return ws->Abort();
        clients_[id] = ws;
        // The page's own script connects beside the program's question
        // helper, which only answers questions and may well come first.
        if (!pageSeen_ && req.Query("only") != "runtime") {
          // The first page gets what was sent before it, ahead of anything
          // sent from now on (both go out under this lock).
          pageSeen_ = true;
          early_.Deliver([&](std::shared_ptr<const std::string> text) { ws->Send(std::move(text)); });
        }
      }
      std::weak_ptr<BrowserWindow> self = shared_from_this();
      ws->Start({[](std::string) {},
                 [self, id](const std::string&) {
                   if (auto s = self.lock()) {
                     std::lock_guard lock(s->mu_);
                     s->clients_.erase(id);
                   }
                 }});
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") return server::WriteError(w, 405, server::kMethodNotAllowed);
    if (sub == "qelm-dialog.js") {
      w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
      w.Write(*embed::desktop_static().Find("qelm-dialog.js"));
      return;
    }
    std::optional<Asset> a;
    if (opts_.assets) a = findAsset(*opts_.assets, sub);
    if (!a) return server::WriteError(w, 404, server::kNotFound);
    w.Header().Set("Content-Type", a->contentType);
    if (sub.empty() || sub == "index.html") {
      std::string page(a->data);
      std::string tag = "<script src=\"./qelm-dialog.js\"></script>";
      auto head = page.find("</head>");
      page.insert(head == std::string::npos ? 0 : head, tag);
      w.Write(page);
      return;
    }
    w.Write(a->data);
  }

  Options opts_;
  Context done_;
  std::string key_;
  std::string url_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::shared_ptr<server::WebSocket>> clients_;
  bool stopped_ = false;
  // Until the first page connects, events are also kept here for it.
  bool pageSeen_ = false;
  EventBacklog<std::shared_ptr<const std::string>> early_;
  std::map<std::string, std::optional<std::string>> pending_;
  uint64_t nextDialog_ = 0;
};

Status BrowserWindow::Run() {
  key_ = NewKey();
  if (key_.empty()) return Fail("browser window: no random key");
  // A site of its own: the front end and nothing else (overlay pages and
  // their socket live on the overlay server's port, where broadcasts go).
  auto srv = std::make_shared<server::Site>(0);
  std::weak_ptr<BrowserWindow> self = weak_from_this();
  // Bound operations take whole settings documents (a chat or gacha set-up
  // with many entries), more than the overlay routes' small bodies.
  srv->Mount(
      "/app/",
      [self](server::Request& req, server::ResponseWriter& w) {
        if (auto s = self.lock()) s->serve(req, w);
      },
      kCallBodyLimit);
  std::optional<Error> startErr;
  srv->Start([&](const Error& e) { startErr = e; });
  if (startErr || srv->Port() <= 0)
    return FailWrap("browser window", startErr ? *startErr : Error("no listening port"));
  url_ = fmt::format("http://127.0.0.1:{}/app/{}/", srv->Port(), key_);
  // The key opens every bound operation (tokens included) to whoever holds
  // it: the log, readable later and copied for support, gets the address
  // without it; the full one goes only to standard error, to the person who
  // started the program.
  applog::Info("window in the browser", {{"url", fmt::format("http://127.0.0.1:{}/app/", srv->Port())}});
  fmt::print(stderr, "QELM: {}\n", url_);
  if (opts_.onAddress) opts_.onAddress(url_);

  sem_init(&gQuit, 0, 0);
  struct sigaction sa {}, oldInt{}, oldTerm{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);

  std::jthread startup = core::StartThread([this] {
    if (opts_.onStartup) opts_.onStartup(*this);
  });
  while (sem_wait(&gQuit) != 0) {
  }
  if (gSignaled) applog::Info("stop signal received");
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  startup.join();
  if (opts_.onShutdown) opts_.onShutdown();
  done_.Cancel();
  {
    std::lock_guard lock(mu_);
    for (auto& [k, c] : clients_) c->Close();
  }
  (void)srv->Shutdown(Context().WithTimeout(std::chrono::seconds(3)));
  // A connection lives on the server's network threads and timers: one left
  // here would be destroyed with this window, after the server, and touch
  // what the server has already freed.
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    clients_.clear();
  }
  return {};
}

}  // namespace

Status RunBrowser(Options opts) {
  auto w = std::make_shared<BrowserWindow>(std::move(opts));
  return w->Run();
}

Backend ChooseBackend() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string_view(v ? v : "");
  };
  if (env("QELM_WINDOW") == "browser") return Backend::Browser;
  if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) return Backend::Browser;
  return Backend::GTK;
}

Status Run(Backend backend, Options opts) {
  return backend == Backend::Browser ? RunBrowser(std::move(opts)) : RunGTK(std::move(opts));
}

}  // namespace qelm::desktop
