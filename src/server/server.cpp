#include "server/server.h"

#include <algorithm>
#include <condition_variable>
#include <cctype>
#include <deque>
#include <mutex>
#include <map>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "applog/log.h"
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

}  // namespace

bool PageAccepts(const PageKind* kind, std::string_view event) {
  if (!kind) return true;
  if (event == "overlay:reload" || event == "overlay:fonts") return true;
  for (const auto& e : kind->events) {
    if (e.ends_with(':') ? event.starts_with(e) : event == e) return true;
  }
  return false;
}

// ---- the site ----

struct Site::Impl {
  int port = 0;
  Timings timings;
  Router router;
  std::unique_ptr<detail::Transport> transport;
  std::atomic<int> boundPort{0};
};

Site::Site(int port, Timings timings) : impl_(std::make_shared<Impl>()) {
  impl_->port = port < 0 ? 0 : port;
  impl_->timings = timings;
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
      detail::TransportLimits{.readHeader = timings.readHeader,
                              .readBody = timings.readBody,
                              .writeWait = timings.writeWait,
                              .maxConnections = timings.maxConnections,
                              .maxWebSockets = timings.maxWebSockets});
}

Site::~Site() {
  if (impl_) impl_->transport.reset();
}

void Site::Start(ErrorCallback onError) {
  auto v4 = impl_->transport->Listen("127.0.0.1", impl_->port, onError);
  if (v4) impl_->boundPort = *v4;
  else if (onError) onError(v4.error());
  (void)impl_->transport->Listen("::1", v4 ? *v4 : impl_->port, nullptr);
}

Status Site::Shutdown(const Context& ctx) { return impl_->transport->Shutdown(ctx); }

std::string Site::Addr() const { return fmt::format("127.0.0.1:{}", Port()); }

int Site::Port() const { return impl_->boundPort > 0 ? impl_->boundPort.load() : impl_->port; }

bool Site::Mount(std::string pattern, Handler h, size_t bodyLimit) {
  return impl_->router.Mount(std::move(pattern), std::move(h), bodyLimit);
}

bool Site::Mount(Route route) {
  return impl_->router.Mount(std::move(route.pattern), std::move(route.handler), route.bodyLimit, route.inMemory);
}

// ---- the overlay server ----

struct Server::Impl : std::enable_shared_from_this<Impl> {
  std::string mediaDir;
  Timings timings;
  std::unique_ptr<Site> site;

  // One overlay page. Its inbound messages and its clean-up run one after
  // another on a page worker, never on a network thread.
  struct Client {
    std::string kind;
    std::shared_ptr<const PageKind> described;  // null while no feature described the kind
    std::shared_ptr<WebSocket> conn;
    std::mutex mu;
    std::deque<std::function<void()>> work;
    bool working = false;
  };

  mutable std::shared_mutex mu;
  std::set<std::shared_ptr<Client>> clients;
  std::map<std::string, std::shared_ptr<const PageKind>, std::less<>> kinds;
  // Connected pages per kind, for the kinds that stand in for another.
  std::map<std::string, size_t, std::less<>> connectedKinds;
  Handler oauthComplete, oauthReturn;

  // The log of closes: a few lines per window, the rest counted into the
  // next line. Lock: logMu.
  std::mutex logMu;
  std::chrono::steady_clock::time_point logWindow;
  int logLines = 0;
  size_t logSuppressed = 0;
  static constexpr int kLogLinesPerWindow = 5;
  static constexpr auto kLogWindow = std::chrono::seconds(10);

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

  template <class T>
  T Read(const T& field) const {
    std::shared_lock lock(mu);
    return field;
  }

  void Routes();
  void HandleWS(Request& req, ResponseWriter& w);
  void OnPageMessage(const std::shared_ptr<Client>& c, const std::string& msg);
  // The answer (event, data) to one message of a page, if any.
  std::optional<server::PageAnswer> AnswerFor(const std::shared_ptr<const PageKind>& k, const std::string& key,
                                               const std::string& msg);
  void Answer(const std::shared_ptr<Client>& c, std::string_view event, const json& data);
  void Run(const std::shared_ptr<Client>& c, std::function<void()> f);
  void PageWorker();
  void StopPageWorkers();
  void Drop(const std::shared_ptr<Client>& c);
  void LogClose(const Client& c, const std::string& reason);
  bool Latest(std::string_view event) const;
  void Broadcast(std::string_view name, const json& payload);
  void BroadcastEncoded(std::string_view name, std::string_view payload);
};

namespace {

void ServeOwnFile(Request& req, ResponseWriter& w, const char* file, const char* type) {
  ServeEmbeddedFile(req, w, embed::server_static(), file, type);
}

}  // namespace

// The sign-in page's answer is refused by its handler (in its own JSON form,
// which the page shows) above 64 KiB; the server lets a little more through
// so that refusal is the one the page sees.
constexpr size_t kOAuthCompleteBodyLimit = 256 * 1024;

// /health and the built-in pages answer from memory: they run on the
// network thread, with no hand-over to a worker.
constexpr bool kInMemory = true;

void Server::Impl::Routes() {
  auto& r = *site;
  r.Mount({"/health",
           [](Request&, ResponseWriter& w) {
             w.Header().Set("Content-Type", "application/json");
             w.WriteHeader(200);
             w.Write(R"({"ok":true})");
           },
           kDefaultBodyLimit, kInMemory});
  r.Mount("/ws", [this](Request& req, ResponseWriter& w) { HandleWS(req, w); });
  r.Mount({"/overlay/overlay.js",
           [](Request& q, ResponseWriter& w) { ServeOwnFile(q, w, "overlay.js", "text/javascript; charset=utf-8"); },
           kDefaultBodyLimit, kInMemory});

  r.Mount("/oauth/callback", [this](Request& q, ResponseWriter& w) {
    if (q.method != "GET") return WriteError(w, 405, kMethodNotAllowed);
    Handler ret = Read(oauthReturn);
    if (ret && (!TrimSpace(q.Query("gateway_token")).empty() || !TrimSpace(q.Query("code")).empty())) return ret(q, w);
    ServeOwnFile(q, w, "oauth_callback.html", "text/html; charset=utf-8");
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
  // A page that falls this far behind is closed (it reconnects and reads
  // the whole state); short of it nothing it should show is dropped.
  o.queueLimit = 8192;
  o.queueBytes = 64 << 20;
  o.pingEvery = timings.pingEvery;
  o.pongWait = timings.pongWait;
  o.writeWait = timings.writeWait;
  auto conn = w.UpgradeWebSocket(o);
  if (!conn) return;
  auto c = std::make_shared<Client>();
  c->kind = AsciiLower(TrimSpace(req.Query("overlay")));
  c->conn = conn;
  {
    std::unique_lock lock(mu);
    if (auto it = kinds.find(c->kind); it != kinds.end()) c->described = it->second;
    clients.insert(c);
    ++connectedKinds[c->kind];
  }
  std::weak_ptr<Impl> self = weak_from_this();
  std::weak_ptr<Client> wc = c;
  WebSocket::Handlers h;
  h.onMessage = [self, wc](std::string msg) {
    auto s = self.lock();
    auto cl = wc.lock();
    if (!s || !cl) return;
    std::shared_ptr<const PageKind> k = s->Read(cl->described);
    if (!k || !k->onMessage) return;
    s->Run(cl, [s, cl, msg = std::move(msg)] { s->OnPageMessage(cl, msg); });
  };
  h.onClose = [self, wc](const std::string& reason) {
    auto s = self.lock();
    auto cl = wc.lock();
    if (!s || !cl) return;
    if (!reason.empty()) s->LogClose(*cl, reason);
    s->Run(cl, [s, cl] {
      std::shared_ptr<const PageKind> k = s->Read(cl->described);
      if (k && k->onClose) k->onClose(cl->conn->Key());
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
  if (clients.erase(c) == 0) return;
  if (auto it = connectedKinds.find(c->kind); it != connectedKinds.end() && --it->second == 0) connectedKinds.erase(it);
}

void Server::Impl::LogClose(const Client& c, const std::string& reason) {
  size_t suppressed = 0;
  {
    std::lock_guard lock(logMu);
    auto now = std::chrono::steady_clock::now();
    if (now - logWindow >= kLogWindow) {
      logWindow = now;
      logLines = 0;
    }
    if (logLines >= kLogLinesPerWindow) {
      ++logSuppressed;
      return;
    }
    ++logLines;
    suppressed = std::exchange(logSuppressed, 0);
  }
  if (suppressed > 0)
    applog::Warn("overlay socket closed by the server",
                 {{"reason", reason}, {"kind", c.kind}, {"suppressed", suppressed}});
  else
    applog::Warn("overlay socket closed by the server", {{"reason", reason}, {"kind", c.kind}});
}

void Server::Impl::Answer(const std::shared_ptr<Client>& c, std::string_view event, const json& data) {
  c->conn->Send(std::make_shared<const std::string>(Envelope(event, data)));
}

void Server::Impl::OnPageMessage(const std::shared_ptr<Client>& c, const std::string& msg) {
  if (auto a = AnswerFor(Read(c->described), c->conn->Key(), msg)) Answer(c, a->event, a->data);
}

std::optional<PageAnswer> Server::Impl::AnswerFor(const std::shared_ptr<const PageKind>& k, const std::string& key,
                                                   const std::string& msg) {
  // A page's message that is not what the pages send is dropped.
  if (!k || !k->onMessage) return std::nullopt;
  auto parsed = ParseJSON(msg);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto event = parsed->find("event");
  if (event == parsed->end() || !event->is_string()) return std::nullopt;
  auto data = parsed->find("data");
  if (data != parsed->end() && !data->is_object()) return std::nullopt;
  return k->onMessage(key, event->get<std::string>(), data == parsed->end() ? json() : *data);
}

// overlay:fonts only says "read the fonts again"; overlay:reload names the
// pages it is for, so one never stands for another.
bool Server::Impl::Latest(std::string_view event) const {
  if (event == "overlay:fonts") return true;
  for (const auto& [name, k] : kinds) {
    if (std::find(k->latest.begin(), k->latest.end(), event) != k->latest.end()) return true;
  }
  return false;
}

std::string Server::PageMessage(std::string_view kind, const std::string& key, const std::string& message) {
  std::shared_ptr<const PageKind> k;
  {
    std::shared_lock lock(impl_->mu);
    if (auto it = impl_->kinds.find(AsciiLower(TrimSpace(kind))); it != impl_->kinds.end()) k = it->second;
  }
  auto a = impl_->AnswerFor(k, key, message);
  return a ? Envelope(a->event, a->data) : std::string();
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
  std::shared_lock lock(mu);
  bool latest = Latest(name);
  // A page that stands in for another kind takes the event while no page of
  // that kind is there to take it.
  auto standIn = [&](const Client& c) {
    if (!c.described || c.described->standsInFor.empty()) return false;
    const std::string& other = c.described->standsInFor;
    if (connectedKinds.contains(other)) return false;
    auto it = kinds.find(other);
    return it != kinds.end() && PageAccepts(it->second.get(), name);
  };
  // The pages that keep up get the frame in one call into the kernel. The
  // batch holds each page's socket until it ends, so nothing but sends runs
  // inside it, and every broadcast walks the pages in the same order.
  detail::SendBatch batch;
  for (const auto& c : clients) {
    if (!PageAccepts(c->described.get(), name) && !standIn(*c)) continue;
    if (latest) c->conn->SendLatest(msg, name);
    else c->conn->Send(msg);
  }
}

Server::Server(int port, std::string mediaDir, Timings timings) : impl_(std::make_shared<Impl>()) {
  impl_->mediaDir = std::move(mediaDir);
  impl_->timings = timings;
  impl_->site = std::make_unique<Site>(port, timings);
  impl_->Routes();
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
  impl_->site.reset();
  impl_->StopPageWorkers();
}

void Server::Start(ErrorCallback onError) { impl_->site->Start(std::move(onError)); }

Status Server::Shutdown(const Context& ctx) {
  {
    std::unique_lock lock(impl_->mu);
    for (const auto& c : impl_->clients) c->conn->Abort();
  }
  return impl_->site->Shutdown(ctx);
}

std::string Server::Addr() const { return impl_->site->Addr(); }

int Server::Port() const { return impl_->site->Port(); }

bool Server::Mount(std::string pattern, Handler h, size_t bodyLimit) {
  return impl_->site->Mount(std::move(pattern), std::move(h), bodyLimit);
}

bool Server::Mount(Route route) { return impl_->site->Mount(std::move(route)); }

bool Server::AddPageKind(std::string kind, PageKind k) {
  kind = AsciiLower(TrimSpace(kind));
  auto shared = std::make_shared<const PageKind>(std::move(k));
  std::unique_lock lock(impl_->mu);
  if (!impl_->kinds.emplace(kind, shared).second) return false;
  for (const auto& c : impl_->clients)
    if (c->kind == kind) c->described = shared;
  return true;
}

void Server::SetOAuthComplete(Handler h) {
  std::unique_lock lock(impl_->mu);
  impl_->oauthComplete = std::move(h);
}

void Server::SetOAuthReturn(Handler h) {
  std::unique_lock lock(impl_->mu);
  impl_->oauthReturn = std::move(h);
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
