#include "server/server.h"

#include <algorithm>
#include <condition_variable>
#include <cctype>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/task_group.h"
#include "core/text.h"
#include "embed_server_static.h"
#include "server/files.h"
#include "server/routes.h"
#include "server/transport.h"

namespace qelm::server {

namespace {

bool HasToken(const std::string& header, std::string_view token) {
  std::string h = AsciiLower(header);
  size_t i = 0;
  while (i <= h.size()) {
    size_t j = h.find(',', i);
    if (j == std::string::npos) j = h.size();
    if (TrimSpace(std::string_view(h).substr(i, j - i)) == token) return true;
    i = j + 1;
  }
  return false;
}

json DefaultGachaOverlay() {
  auto text = [](int size, const char* mode) {
    return json{{"fontFamily", "\"Segoe UI\", system-ui, sans-serif"},
                {"size", size},
                {"colorMode", mode},
                {"color", "#ffffff"},
                {"shadow", true},
                {"shadowColor", "#000000"},
                {"visible", true}};
  };
  return json{{"title", text(22, "rarity")}, {"sub", text(13, "custom")}, {"width", 960}, {"height", 540}};
}

json DefaultChatState() {
  return json{{"viewers", 0},   {"chatterCount", 0}, {"chatters", json::array()}, {"live", false},
              {"title", ""},    {"game", ""},        {"uptime", ""}};
}

json DefaultChatOverlay() { return json{{"style", "classic"}, {"fields", json::object()}, {"styles", json::array()}}; }

// The page message around an already encoded payload, written once into a
// buffer of its final size: a chat state with thousands of chatters is
// hundreds of kilobytes.
std::string EncodedEnvelope(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 32);
  out += "{\"event\":";
  AppendJSONString(out, event);
  out += ",\"data\":";
  out += data;
  out += '}';
  return out;
}

std::string Envelope(std::string_view event, const json& data) { return EncodedEnvelope(event, EncodeJSON(data)); }

bool WaitsForRoom(std::string_view event) {
  return event == "gacha:result" || event == "gacha:overlay" || event == "overlay:reload";
}

// Text member of a page's message; false when present with another type.
bool TextMember(const JSONReader& obj, const char* name, std::string& out) {
  JSONReader m = obj.Member(name);
  if (m.Present() && !m.IsString()) return false;
  out = m.AsStr();
  return true;
}

}  // namespace

namespace {

// OverlayAccepts for a kind already trimmed and in lower case (as a page's
// is once it connects): no copy per page and event.
bool AcceptsKind(std::string_view kind, std::string_view event) {
  if (kind.empty()) return true;
  if (event == "overlay:reload" || event == "overlay:fonts") return true;
  static const std::pair<const char*, const char*> prefixes[] = {
      {"tts", "tts:"},         {"chat", "chat:"},       {"dade", "dade:"},       {"gacha", "gacha:"},
      {"donate", "donate:"},   {"counter", "counter:"}, {"credits", "credits:"}, {"achievements", "achievement:"}};
  for (const auto& [k, p] : prefixes)
    if (kind == k) return event.starts_with(p);
  if (kind == "viewers") return event == "chat:stats";
  if (kind == "zareriva") return event == "zareriva:stop";
  return true;
}

}  // namespace

bool OverlayAccepts(std::string_view kind, std::string_view event) { return AcceptsKind(AsciiLower(TrimSpace(kind)), event); }

struct Server::Impl : std::enable_shared_from_this<Impl> {
  int port = 8080;
  std::string mediaDir;
  TestOptions opts;
  Router router;
  std::unique_ptr<detail::Transport> transport;
  std::atomic<int> boundPort{0};

  // One overlay page. Its inbound messages and its clean-up run one after
  // another on a page worker, never on a network thread.
  struct Client {
    std::string kind;
    std::shared_ptr<WebSocket> conn;
    std::mutex mu;
    std::deque<std::function<void()>> work;
    bool working = false;
  };

  mutable std::shared_mutex mu;
  std::set<std::shared_ptr<Client>> clients;
  EncodedProvider chatState;
  Provider chatOverlayConfig, gachaStyles, gachaOverlayConfig;
  Handler oauthComplete, oauthReturn;
  GachaPendingFn gachaPending;
  GachaPlayedFn gachaPlayed;
  ZarerivaPlaybackFn zarerivaPlayback;
  std::string chatOverlaysDir, gachaOverlaysDir;

  // The page workers: a few threads shared by every page, each page's work
  // kept in order (one worker has a page at a time). Lock: pagesMu guards
  // the ready list, the worker list and the stop flag.
  std::mutex pagesMu;
  std::condition_variable pagesCv;
  std::deque<std::shared_ptr<Client>> readyPages;
  std::vector<std::jthread> pageWorkers;
  size_t idlePageWorkers = 0;
  bool pagesStop = false;
  static constexpr size_t kPageWorkers = 4;

  std::shared_ptr<FileRoot> chatFiles = EmbeddedRoot(embed::server_static(), "chat/");
  const embed::FS* gachaPage = nullptr;
  std::shared_ptr<FileRoot> gachaFiles;

  template <class T>
  T Read(const T& field) const {
    std::shared_lock lock(mu);
    return field;
  }

  void Routes();
  void ServeEmbedded(Request& req, ResponseWriter& w, const char* file, const char* type);
  void ServeProvider(Request& req, ResponseWriter& w, const Provider Impl::*field, json (*fallback)(),
                     bool nullMeansFallback);
  void ServeCustom(Request& req, ResponseWriter& w, const std::string Impl::*dir, std::string_view prefix);
  void HandleWS(Request& req, ResponseWriter& w);
  void OnPageMessage(const std::shared_ptr<Client>& c, const std::string& msg);
  // The answer (event, data) to one message of a page, if any.
  std::optional<std::pair<std::string, json>> PageAnswer(std::string_view kind, const std::string& key,
                                                         const std::string& msg);
  void Answer(const std::shared_ptr<Client>& c, std::string_view event, const json& data);
  void Run(const std::shared_ptr<Client>& c, std::function<void()> f);
  void PageWorker();
  void StopPageWorkers();
  void Drop(const std::shared_ptr<Client>& c);
  void Broadcast(std::string_view name, const json& payload);
  void BroadcastEncoded(std::string_view name, std::string_view payload);
};

void Server::Impl::ServeEmbedded(Request& req, ResponseWriter& w, const char* file, const char* type) {
  if (req.method != "GET") return WriteError(w, 405, kMethodNotAllowed);
  auto data = embed::server_static().Find(file);
  if (!data) return WriteError(w, 404, kNotFound);
  w.Header().Set("Content-Type", type);
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(*data);
}

void Server::Impl::ServeProvider(Request& req, ResponseWriter& w, const Provider Impl::*field, json (*fallback)(),
                                 bool nullMeansFallback) {
  if (req.method != "GET") return WriteError(w, 405, kMethodNotAllowed);
  Provider p = Read(this->*field);
  json v = p ? p() : fallback();
  if (v.is_null() && nullMeansFallback) v = fallback();
  w.Header().Set("Cache-Control", "no-cache");
  WriteJSON(w, v);
}

void Server::Impl::ServeCustom(Request& req, ResponseWriter& w, const std::string Impl::*dirField,
                               std::string_view prefix) {
  if (req.method != "GET") return WriteError(w, 405, kMethodNotAllowed);
  std::string dir = Read(this->*dirField);
  if (dir.empty()) return WriteError(w, 404, kNotFound);
  std::string_view rest = std::string_view(req.path).substr(std::min(prefix.size(), req.path.size()));
  std::string rel = CleanPath("/" + std::string(rest));
  if (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  rel.erase(0, 1);
  if (rel.empty() || rel == "." || rel.find("..") != std::string::npos || rel.find('\0') != std::string::npos)
    return WriteError(w, 404, kNotFound);
  std::string cleanDir = CleanPath(dir);
  if (cleanDir.size() > 1 && cleanDir.back() == '/') cleanDir.pop_back();
  std::string full = CleanPath(cleanDir + "/" + rel);
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  if (full != cleanDir && !full.starts_with(cleanDir == "/" ? "/" : cleanDir + "/")) return WriteError(w, 404, kNotFound);
  w.Header().Set("Cache-Control", "no-cache");
  ServeFiles(req, w, *FolderRoot(cleanDir), rel + (req.path.ends_with('/') ? "/" : ""));
}

// The sign-in page's answer is refused by its handler (in its own JSON form,
// which the page shows) above 64 KiB; the server lets a little more through
// so that refusal is the one the page sees.
constexpr size_t kOAuthCompleteBodyLimit = 256 * 1024;

// /health and the built-in pages answer from memory: they run on the
// network thread, with no hand-over to a worker.
constexpr bool kInMemory = true;

void Server::Impl::Routes() {
  auto& r = router;
  r.Mount(
      "/health",
      [](Request&, ResponseWriter& w) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        w.Write(R"({"ok":true})");
      },
      kDefaultBodyLimit, kInMemory);
  r.Mount("/ws", [this](Request& req, ResponseWriter& w) { HandleWS(req, w); });

  r.Mount("/overlay/chat", [this](Request& q, ResponseWriter& w) { ServeEmbedded(q, w, "chat.html", "text/html; charset=utf-8"); }, kDefaultBodyLimit, kInMemory);
  r.Mount("/overlay/chat/state", [this](Request& q, ResponseWriter& w) {
    if (q.method != "GET") return WriteError(w, 405, kMethodNotAllowed);
    EncodedProvider p = Read(chatState);
    w.Header().Set("Cache-Control", "no-cache");
    if (!p) return WriteJSON(w, DefaultChatState());
    std::string text = p();
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    text.push_back('\n');
    w.Write(text);
  });
  r.Mount("/overlay/chat/config",
          [this](Request& q, ResponseWriter& w) { ServeProvider(q, w, &Impl::chatOverlayConfig, DefaultChatOverlay, false); });
  r.Mount("/overlay/chat/styles.json", [this](Request& q, ResponseWriter& w) {
    if (q.method != "GET") return WriteError(w, 405, kMethodNotAllowed);
    Provider p = Read(chatOverlayConfig);
    json v = json::array();
    if (p) {
      json cfg = p();
      // The server's own provider: its value is passed on as it is.
      if (cfg.is_object()) {
        if (auto it = cfg.find("styles"); it != cfg.end()) v = *it;
      }
    }
    w.Header().Set("Cache-Control", "no-cache");
    WriteJSON(w, v);
  });
  r.Mount("/overlay/chat/custom/",
          [this](Request& q, ResponseWriter& w) { ServeCustom(q, w, &Impl::chatOverlaysDir, "/overlay/chat/custom/"); });
  r.Mount("/overlay/chat/", [this](Request& q, ResponseWriter& w) {
    ServeFiles(q, w, *chatFiles, std::string_view(q.path).substr(std::string_view("/overlay/chat/").size()));
  });

  r.Mount("/overlay/gacha", [this](Request& q, ResponseWriter& w) {
    if (q.method != "GET") return WriteError(w, 405, kMethodNotAllowed);
    const embed::FS* fs = Read(gachaPage);
    auto page = fs ? fs->Find("gacha.html") : std::nullopt;
    if (!page) return WriteError(w, 404, kNotFound);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    w.Write(*page);
  }, kDefaultBodyLimit, kInMemory);
  r.Mount("/overlay/gacha/config",
          [this](Request& q, ResponseWriter& w) { ServeProvider(q, w, &Impl::gachaOverlayConfig, DefaultGachaOverlay, true); });
  r.Mount("/overlay/gacha/styles.json", [this](Request& q, ResponseWriter& w) {
    ServeProvider(q, w, &Impl::gachaStyles, [] { return json::array(); }, true);
  });
  r.Mount("/overlay/gacha/custom/",
          [this](Request& q, ResponseWriter& w) { ServeCustom(q, w, &Impl::gachaOverlaysDir, "/overlay/gacha/custom/"); });
  r.Mount("/overlay/gacha/", [this](Request& q, ResponseWriter& w) {
    std::shared_ptr<FileRoot> files = Read(gachaFiles);
    if (!files) return WriteError(w, 404, kNotFound);
    w.Header().Set("Cache-Control", "no-cache");
    ServeFiles(q, w, *files, std::string_view(q.path).substr(std::string_view("/overlay/gacha/").size()));
  });

  r.Mount("/overlay/viewers",
          [this](Request& q, ResponseWriter& w) { ServeEmbedded(q, w, "viewers.html", "text/html; charset=utf-8"); }, kDefaultBodyLimit, kInMemory);
  r.Mount("/overlay/overlay.js",
          [this](Request& q, ResponseWriter& w) { ServeEmbedded(q, w, "overlay.js", "text/javascript; charset=utf-8"); }, kDefaultBodyLimit, kInMemory);

  r.Mount("/oauth/callback", [this](Request& q, ResponseWriter& w) {
    if (q.method != "GET") return WriteError(w, 405, kMethodNotAllowed);
    Handler ret = Read(oauthReturn);
    if (ret && (!TrimSpace(q.Query("gateway_token")).empty() || !TrimSpace(q.Query("code")).empty())) return ret(q, w);
    ServeEmbedded(q, w, "oauth_callback.html", "text/html; charset=utf-8");
  });
  r.Mount("/oauth/complete", [this](Request& q, ResponseWriter& w) {
    if (q.method != "POST") return WriteError(w, 405, kMethodNotAllowed);
    if (!AsciiLower(q.headers.Get("Content-Type")).starts_with("application/json") || !LoopbackOrigin(q))
      return WriteError(w, 403, "forbidden");
    Handler h = Read(oauthComplete);
    if (!h) return WriteError(w, 503, "oauth is not ready");
    h(q, w);
  }, kOAuthCompleteBodyLimit);

  std::string media(TrimSpace(mediaDir));
  if (!media.empty()) {
    auto root = FolderRoot(media);
    r.Mount("/media/", [root](Request& q, ResponseWriter& w) {
      w.Header().Set("Cache-Control", "no-cache");
      ServeFiles(q, w, *root, std::string_view(q.path).substr(std::string_view("/media/").size()));
    });
  }
}

void Server::Impl::HandleWS(Request& req, ResponseWriter& w) {
  if (req.method != "GET") return WriteError(w, 405, kMethodNotAllowed);
  if (!HasToken(req.headers.Get("Connection"), "upgrade") || !HasToken(req.headers.Get("Upgrade"), "websocket") ||
      req.headers.Get("Sec-WebSocket-Version") != "13" || req.headers.Get("Sec-WebSocket-Key").empty())
    return WriteError(w, 400, "bad websocket handshake");
  if (!LoopbackOrigin(req)) return WriteError(w, 403, "forbidden");

  WebSocketOptions o;
  o.readLimit = 4096;
  o.queueLimit = 32;
  o.pingEvery = opts.timings.pingEvery;
  o.pongWait = opts.timings.pongWait;
  o.writeWait = opts.timings.writeWait;
  auto conn = w.UpgradeWebSocket(o);
  if (!conn) return;
  auto c = std::make_shared<Client>();
  c->kind = AsciiLower(TrimSpace(req.Query("overlay")));
  c->conn = conn;
  {
    std::unique_lock lock(mu);
    clients.insert(c);
  }
  std::weak_ptr<Impl> self = weak_from_this();
  std::weak_ptr<Client> wc = c;
  WebSocket::Handlers h;
  h.onMessage = [self, wc](std::string msg) {
    auto s = self.lock();
    auto cl = wc.lock();
    if (!s || !cl || (cl->kind != "gacha" && cl->kind != "zareriva")) return;
    s->Run(cl, [s, cl, msg = std::move(msg)] { s->OnPageMessage(cl, msg); });
  };
  h.onClose = [self, wc] {
    auto s = self.lock();
    auto cl = wc.lock();
    if (!s || !cl) return;
    s->Run(cl, [s, cl] {
      if (cl->kind == "zareriva") {
        auto playback = s->Read(s->zarerivaPlayback);
        if (playback) playback(cl->conn->Key(), "disconnect", "", "", "");
      }
      s->Drop(cl);
    });
  };
  conn->Start(std::move(h));
}

void Server::Impl::Run(const std::shared_ptr<Client>& c, std::function<void()> f) {
  {
    std::lock_guard lock(c->mu);
    c->work.push_back(std::move(f));
    if (c->working) return;
    c->working = true;
  }
  std::lock_guard lock(pagesMu);
  if (pagesStop) {
    std::lock_guard cl(c->mu);
    c->work.clear();
    return;
  }
  readyPages.push_back(c);
  if (readyPages.size() > idlePageWorkers && pageWorkers.size() < kPageWorkers)
    pageWorkers.push_back(core::StartThread([this] { PageWorker(); }));
  pagesCv.notify_one();
}

void Server::Impl::PageWorker() {
  std::unique_lock lock(pagesMu);
  for (;;) {
    ++idlePageWorkers;
    pagesCv.wait(lock, [this] { return pagesStop || !readyPages.empty(); });
    --idlePageWorkers;
    if (pagesStop) return;
    auto c = std::move(readyPages.front());
    readyPages.pop_front();
    lock.unlock();
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard cl(c->mu);
        if (c->work.empty()) {
          c->working = false;
          break;
        }
        next = std::move(c->work.front());
        c->work.pop_front();
      }
      try {
        next();
      } catch (const std::exception&) {
        // A failing callback answers nothing; the page stays connected.
      }
    }
    c.reset();
    lock.lock();
  }
}

// Called by the server's owner while it still holds Impl, so no worker ends
// up holding the last reference to what it would have to join.
void Server::Impl::StopPageWorkers() {
  std::vector<std::jthread> workers;
  std::deque<std::shared_ptr<Client>> ready;
  {
    std::lock_guard lock(pagesMu);
    pagesStop = true;
    workers.swap(pageWorkers);
    ready.swap(readyPages);
  }
  pagesCv.notify_all();
  for (auto& t : workers) t.join();
  for (auto& c : ready) {
    std::lock_guard lock(c->mu);
    c->work.clear();
  }
}

void Server::Impl::Drop(const std::shared_ptr<Client>& c) {
  std::unique_lock lock(mu);
  clients.erase(c);
}

void Server::Impl::Answer(const std::shared_ptr<Client>& c, std::string_view event, const json& data) {
  c->conn->SendWhenRoom(std::make_shared<const std::string>(Envelope(event, data)), opts.timings.roomWait);
}

void Server::Impl::OnPageMessage(const std::shared_ptr<Client>& c, const std::string& msg) {
  if (auto a = PageAnswer(c->kind, c->conn->Key(), msg)) Answer(c, a->first, a->second);
}

std::optional<std::pair<std::string, json>> Server::Impl::PageAnswer(std::string_view kind, const std::string& key,
                                                                     const std::string& msg) {
  // A page's message that is not what the pages send is dropped.
  auto parsed = ParseJSON(msg);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  JSONReader r(*parsed);
  std::string event;
  if (!TextMember(r, "event", event)) return std::nullopt;
  JSONReader data = r.Member("data");
  if (data.Present() && !data.IsObject()) return std::nullopt;

  if (kind == "gacha") {
    std::string animationId, style;
    if (!TextMember(data, "animationId", animationId) || !TextMember(data, "style", style)) return std::nullopt;
    GachaPendingFn pending;
    GachaPlayedFn played;
    {
      std::shared_lock lock(mu);
      pending = gachaPending;
      played = gachaPlayed;
    }
    if (event == "gacha:played" && played) {
      auto ok = played(animationId);
      if (ok && *ok) return std::pair<std::string, json>{"gacha:ack", json{{"animationId", animationId}}};
    } else if (event == "gacha:pending" && pending) {
      auto list = pending(style);
      if (list) return std::pair<std::string, json>{"gacha:pending", json(*list)};
    }
    return std::nullopt;
  }
  if (kind == "zareriva") {
    if (event != "zareriva:ready" && event != "zareriva:played" && event != "zareriva:error") return std::nullopt;
    std::string id, attempt, error;
    if (!TextMember(data, "id", id) || !TextMember(data, "attempt", attempt) || !TextMember(data, "error", error))
      return std::nullopt;
    auto playback = Read(zarerivaPlayback);
    if (!playback) return std::nullopt;
    auto out = playback(key, event, id, attempt, error);
    return std::pair<std::string, json>{event == "zareriva:ready" ? "zareriva:show" : "zareriva:ack",
                                        out.value_or(json())};
  }
  return std::nullopt;
}

std::string Server::PageMessage(std::string_view kind, const std::string& key, const std::string& message) {
  auto a = impl_->PageAnswer(kind, key, message);
  return a ? Envelope(a->first, a->second) : std::string();
}

void Server::Impl::Broadcast(std::string_view name, const json& payload) {
  std::string text;
  try {
    text = EncodeJSON(payload);
  } catch (const std::exception&) {
    return;
  }
  BroadcastEncoded(name, text);
}

void Server::Impl::BroadcastEncoded(std::string_view name, std::string_view payload) {
  std::shared_ptr<const std::string> msg;
  try {
    msg = std::make_shared<const std::string>(EncodedEnvelope(name, payload));
  } catch (const std::exception&) {
    return;
  }
  bool wait = WaitsForRoom(name);
  std::shared_lock lock(mu);
  bool ttsToChat = name.starts_with("tts:") &&
                   std::none_of(clients.begin(), clients.end(), [](const auto& c) { return c->kind == "tts"; });
  for (const auto& c : clients) {
    if (!AcceptsKind(c->kind, name) && !(ttsToChat && c->kind == "chat")) continue;
    if (wait) c->conn->SendWhenRoom(msg, opts.timings.roomWait);
    else c->conn->Send(msg);
  }
}

Server::Server(int port, std::string mediaDir) : Server(port, std::move(mediaDir), TestOptions{}) {}

Server::Server(int port, std::string mediaDir, TestOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->port = port < 1 && !(opts.anyPort && port == 0) ? 8080 : port;
  impl_->mediaDir = std::move(mediaDir);
  impl_->opts = opts;
  impl_->Routes();
  std::weak_ptr<Impl> self = impl_;
  impl_->transport = std::make_unique<detail::Transport>(
      [self](Request& req, ResponseWriter& w) {
        auto s = self.lock();
        if (!s) return WriteError(w, 503, "server is shutting down");
        if (!IsLoopbackHost(req.host)) return WriteError(w, 403, "forbidden host");
        s->router.Serve(req, w);
      },
      [self](const std::string& path) {
        auto s = self.lock();
        if (!s) return detail::RouteInfo{};
        auto m = s->router.Find(path.empty() ? "/" : path);
        return detail::RouteInfo{m.bodyLimit, m.inMemory};
      },
      detail::TransportLimits{.readHeader = opts.timings.readHeader,
                              .readBody = opts.timings.readBody,
                              .writeWait = opts.timings.writeWait,
                              .maxConnections = opts.timings.maxConnections});
}

Server::~Server() {
  if (!impl_) return;
  // Page threads may keep the rest of Impl alive for a moment; the pages'
  // connections must not outlive the transport they run on.
  std::set<std::shared_ptr<Impl::Client>> clients;
  {
    std::unique_lock lock(impl_->mu);
    clients.swap(impl_->clients);
  }
  for (const auto& c : clients) c->conn->Abort();
  clients.clear();
  impl_->transport.reset();
  impl_->StopPageWorkers();
}

void Server::Start(ErrorCallback onError) {
  auto v4 = impl_->transport->Listen("127.0.0.1", impl_->port, onError);
  if (v4) impl_->boundPort = *v4;
  else if (onError) onError(v4.error());
  (void)impl_->transport->Listen("::1", v4 ? *v4 : impl_->port, nullptr);
}

Status Server::Shutdown(const Context& ctx) {
  {
    std::unique_lock lock(impl_->mu);
    for (const auto& c : impl_->clients) c->conn->Abort();
  }
  return impl_->transport->Shutdown(ctx);
}

std::string Server::Addr() const { return fmt::format("127.0.0.1:{}", impl_->boundPort > 0 ? impl_->boundPort.load() : impl_->port); }

int Server::Port() const {
  int p = impl_->boundPort > 0 ? impl_->boundPort.load() : impl_->port;
  return p > 0 ? p : 8080;
}

bool Server::Mount(std::string pattern, Handler h, size_t bodyLimit) {
  return impl_->router.Mount(std::move(pattern), std::move(h), bodyLimit);
}

namespace {
template <class T, class V>
void Store(std::shared_mutex& mu, T& field, V v) {
  std::unique_lock lock(mu);
  field = std::move(v);
}
}  // namespace

void Server::SetChatStateProvider(EncodedProvider p) { Store(impl_->mu, impl_->chatState, std::move(p)); }
void Server::SetChatOverlayConfig(Provider p) { Store(impl_->mu, impl_->chatOverlayConfig, std::move(p)); }
void Server::SetGachaStyles(Provider p) { Store(impl_->mu, impl_->gachaStyles, std::move(p)); }
void Server::SetGachaOverlayConfig(Provider p) { Store(impl_->mu, impl_->gachaOverlayConfig, std::move(p)); }
void Server::SetChatOverlaysDir(std::string dir) { Store(impl_->mu, impl_->chatOverlaysDir, std::string(TrimSpace(dir))); }
void Server::SetGachaOverlaysDir(std::string dir) { Store(impl_->mu, impl_->gachaOverlaysDir, std::string(TrimSpace(dir))); }
void Server::SetOAuthComplete(Handler h) { Store(impl_->mu, impl_->oauthComplete, std::move(h)); }
void Server::SetOAuthReturn(Handler h) { Store(impl_->mu, impl_->oauthReturn, std::move(h)); }
void Server::SetGachaFiles(const embed::FS* files) {
  std::unique_lock lock(impl_->mu);
  impl_->gachaPage = files;
  impl_->gachaFiles = files ? EmbeddedRoot(*files, "") : nullptr;
}

void Server::SetGachaPlayback(GachaPendingFn pending, GachaPlayedFn played) {
  std::unique_lock lock(impl_->mu);
  impl_->gachaPending = std::move(pending);
  impl_->gachaPlayed = std::move(played);
}
void Server::SetZarerivaPlayback(ZarerivaPlaybackFn playback) {
  Store(impl_->mu, impl_->zarerivaPlayback, std::move(playback));
}

void Server::BroadcastJSON(std::string_view name, const json& payload) { impl_->Broadcast(name, payload); }
void Server::BroadcastEncoded(std::string_view name, const std::string& payload) {
  impl_->BroadcastEncoded(name, payload);
}

size_t Server::Clients() const {
  std::shared_lock lock(impl_->mu);
  return impl_->clients.size();
}

}  // namespace qelm::server
