#pragma once
// The loopback web servers: a plain site (routes only) and the overlay
// server (overlay pages, stored media, the overlay WebSocket and the routes
// features mount). Both answer only requests that name a loopback host.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/hub.h"
#include "core/json.h"
#include "server/http.h"
#include "server/timings.h"

namespace qelm::server {

// A function without arguments returning a JSON value; a null value means
// "nothing" where a route has a default for it.
using Provider = std::function<json()>;
// A provider that hands its value already encoded as JSON text.
using EncodedProvider = std::function<std::string()>;
using ErrorCallback = std::function<void(const Error&)>;

// One route as a feature hands it over: see Server::Mount.
struct Route {
  std::string pattern;
  Handler handler;
  size_t bodyLimit = kDefaultBodyLimit;
  // The handler answers from memory at once and never waits on anything
  // (no stream, upgrade or file): it runs on the network thread.
  bool inMemory = false;
};

// What an overlay page says to the server and what it gets back.
struct PageAnswer {
  std::string event;
  json data;
};
// A page's message: its connection's key (unique per connection), the
// message's "event" and its "data" (an object, or null when absent).
using PageMessageFn =
    std::function<std::optional<PageAnswer>(const std::string& key, const std::string& event, const json& data)>;

// One kind of overlay page (the "overlay" query of "/ws"), as the feature
// that serves the page describes it.
struct PageKind {
  // The events its pages receive besides the server's own "overlay:" ones:
  // a name ending in ':' is a prefix, any other an exact name.
  std::vector<std::string> events;
  // While no page of that kind is connected, pages of this kind also
  // receive its events (a page that can stand in for another).
  std::string standsInFor;
  // Events that carry a whole state (a look, a count): a newer one makes
  // an older one still waiting for a page that is behind moot, and only
  // the newer is sent. Every other event reaches each page, or the page's
  // socket is closed (and the page reconnects and reads everything again).
  std::vector<std::string> latest;
  // Runs for each message of a page of the kind, one after another per
  // page and off the network threads; the answer goes back to that page.
  PageMessageFn onMessage;
  // Once per page of the kind, when its connection has ended.
  std::function<void(const std::string& key)> onClose;
};

// Whether a page of `kind` (null: a kind no feature described) receives
// the event. A page of an undescribed kind, or of none, receives all.
bool PageAccepts(const PageKind* kind, std::string_view event);

// A loopback HTTP site: routes over the listeners, answering only requests
// that name a loopback host. The window's own server is one; the overlay
// server below is one with the overlay routes and socket on it.
class Site {
 public:
  // Port 0 takes a free port (read it with Port() after Start).
  explicit Site(int port, Timings timings = {});
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Binds both listeners and serves each on the network threads; returns at
  // once. An IPv4 failure goes to onError; an IPv6 failure is ignored.
  void Start(ErrorCallback onError = {});
  // Stops accepting and waits for active requests until ctx ends.
  Status Shutdown(const Context& ctx);

  std::string Addr() const;
  int Port() const;

  // Adds a route ("/x" that path only, "/x/" its whole subtree; the longest
  // match wins). False when the pattern is already mounted. Handlers run on
  // the request's own thread, behind the loopback host rule; they may block,
  // stream (ResponseWriter::StartStream, watching Request::ctx) or upgrade to
  // a WebSocket (check LoopbackOrigin first, as "/ws" does).
  // A request's body may be up to bodyLimit bytes; a longer one (or a
  // declared length over it) is answered 413 before the handler runs.
  bool Mount(std::string pattern, Handler h, size_t bodyLimit = kDefaultBodyLimit);
  bool Mount(Route route);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The overlay server: overlay pages, stored media, the overlay WebSocket
// and the routes features mount.
class Server : public core::Broadcaster {
 public:
  // Port 0 takes a free port (read it with Port() after Start); mediaDir
  // is served under "/media/" when not blank.
  Server(int port, std::string mediaDir, Timings timings = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // As Site::Start.
  void Start(ErrorCallback onError = {});
  // Closes the WebSocket clients, stops accepting and waits for active
  // requests until ctx ends.
  Status Shutdown(const Context& ctx);

  std::string Addr() const;
  int Port() const;

  // As Site::Mount.
  bool Mount(std::string pattern, Handler h, size_t bodyLimit = kDefaultBodyLimit);
  bool Mount(Route route);

  // Describes a kind of overlay page (trimmed, in lower case); false when
  // the kind is described already. Pages already connected take it at once.
  bool AddPageKind(std::string kind, PageKind k);

  // The sign-in's two answers on "/oauth/complete" and "/oauth/callback".
  void SetOAuthComplete(Handler h);
  void SetOAuthReturn(Handler h);

  // Queues the event for every overlay page whose kind accepts it. Never
  // blocks: a page that is behind gets its events later, in one write.
  void BroadcastJSON(std::string_view name, const json& payload) override;
  void BroadcastEncoded(std::string_view name, const std::string& payload) override;

  // Number of connected overlay pages.
  size_t Clients() const;

  // What the server answers a page of the kind (its connection key) for one
  // message the page sent: the answer's text, empty for none. Every message
  // on "/ws" is handled by it; it needs no connection and no Start.
  std::string PageMessage(std::string_view kind, const std::string& key, const std::string& message);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qelm::server
