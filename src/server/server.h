#pragma once
// The loopback web server: overlay pages, stored media, the overlay
// WebSocket and the feature routes mounted by the shell. It answers only
// requests that name a loopback host.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/embed.h"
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
using GachaPendingFn = std::function<Result<std::vector<json>>(const std::string& style)>;
using GachaPlayedFn = std::function<Result<bool>(const std::string& animationId)>;
// Connection key, event, id, attempt, error → the answer's data, or nothing.
using ZarerivaPlaybackFn = std::function<std::optional<json>(const std::string& key, const std::string& event,
                                                             const std::string& id, const std::string& attempt,
                                                             const std::string& error)>;
using ErrorCallback = std::function<void(const Error&)>;

class Server : public core::Broadcaster {
 public:
  // A port below 1 becomes 8080. mediaDir is served under "/media/" when not
  // blank.
  Server(int port, std::string mediaDir);
  // Tests: port 0 takes a free port (read it with Port() after Start).
  struct TestOptions {
    bool anyPort = false;
    Timings timings;
  };
  Server(int port, std::string mediaDir, TestOptions opts);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds both listeners and serves each on a thread of its own; returns at
  // once. An IPv4 failure goes to onError; an IPv6 failure is ignored.
  void Start(ErrorCallback onError = {});
  // Closes the WebSocket clients, stops accepting and waits for active
  // requests until ctx ends.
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

  // The chat state as JSON text (it lists every chatter: encoded once,
  // never built as a document).
  void SetChatStateProvider(EncodedProvider p);
  void SetChatOverlayConfig(Provider p);
  void SetGachaStyles(Provider p);
  void SetGachaOverlayConfig(Provider p);
  void SetChatOverlaysDir(std::string dir);
  void SetGachaOverlaysDir(std::string dir);
  void SetOAuthComplete(Handler h);
  void SetOAuthReturn(Handler h);
  void SetGachaPlayback(GachaPendingFn pending, GachaPlayedFn played);
  // The gacha overlay page's own files ("gacha.html", "runtime.js",
  // "styles/..."), which the gacha plugin carries; 404 until set.
  void SetGachaFiles(const embed::FS* files);
  void SetZarerivaPlayback(ZarerivaPlaybackFn playback);

  // Queues the event for every overlay page whose kind accepts it. Never
  // blocks: events that wait for room wait per page, off the caller's thread.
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

// Whether a page of the kind receives the event.
bool OverlayAccepts(std::string_view kind, std::string_view event);

}  // namespace qelm::server
