#pragma once
// The network side of the server: listeners and HTTP connections driven by
// a small pool of network threads (reading a request never holds a thread
// of its own), handlers run on a bounded pool of worker threads, and
// WebSocket connections run on the network threads. The network library
// stays inside transport.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "server/http.h"

namespace qelm::server::detail {

struct TransportLimits {
  // From the start of waiting for a request (also between requests on a
  // kept-alive connection) until its header is read.
  std::chrono::milliseconds readHeader{5000};
  // From the end of the header until the whole body is read.
  std::chrono::milliseconds readBody{10000};
  // For each write of an answer to make progress; an event stream whose
  // page keeps reading stays open.
  std::chrono::milliseconds writeWait{10000};
  // HTTP connections at once (WebSockets not counted). At the cap, the
  // connection that has waited longest for its client is closed first.
  size_t maxConnections = 512;
  // WebSockets at once (0: no cap), counted apart from the HTTP
  // connections. At the cap, the one whose last ping went unanswered
  // longest is closed for the newcomer; with none, the newcomer is refused.
  size_t maxWebSockets = 256;
  // Threads that run handlers; more requests wait in line.
  size_t workers = 32;
};

// What the transport needs to know of the route for a decoded path.
struct RouteInfo {
  // A declared length over it is answered 413 before any of the body is read.
  size_t bodyLimit = kDefaultBodyLimit;
  // The handler answers from memory without waiting on anything: it runs on
  // the network thread, and its answer is written without blocking it.
  bool inMemory = false;
};
using RouteInfoFn = std::function<RouteInfo(const std::string& path)>;

// The header of a buffered answer of `length` bytes as it goes on the wire,
// for a request of the HTTP version (10, 11) that asked to keep its
// connection or not; keep tells whether the connection stays open after it.
std::string AnswerHead(unsigned version, bool requestKeepAlive, int status, const Headers& headers, uint64_t length,
                       bool& keep);

class Transport {
 public:
  Transport(Handler handler, RouteInfoFn route, TransportLimits limits);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Binds ip:port (port 0: any free port), starts accepting on the network
  // threads and returns the bound port. onError hears of an accept loop that
  // ends for any reason other than Shutdown.
  Result<int> Listen(const std::string& ip, int port, std::function<void(const Error&)> onError);
  // Stops accepting, drops idle connections and WebSockets, and waits for
  // running requests until ctx ends.
  Status Shutdown(const Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// While one lives on a thread, the frames that thread's Send and SendLatest
// could write to their sockets at once are held, and leave together when it
// ends: one call into the kernel for a whole broadcast where the system
// offers it, one send per socket where not. Each page still gets its
// frames in order. Nested ones fold into the outermost.
class SendBatch {
 public:
  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;
};

// Whether a SendBatch may hand its frames to the kernel in one call (on by
// default, where the kernel offers it); off, each frame has a send of its
// own. For tests of both paths.
void UseKernelBatching(bool on);

}  // namespace qelm::server::detail
