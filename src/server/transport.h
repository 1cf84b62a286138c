#pragma once
// The network side of the server: listeners, one thread per HTTP
// connection, and WebSocket connections driven by a small pool of network
// threads. The network library stays inside transport.cpp.
#include <chrono>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "server/http.h"

namespace qelm::server::detail {

class Transport {
 public:
  Transport(Handler handler, std::chrono::milliseconds readHeaderTimeout);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Binds ip:port (port 0: any free port), starts accepting on a thread of
  // its own and returns the bound port. onError hears of an accept loop that
  // ends for any reason other than Shutdown.
  Result<int> Listen(const std::string& ip, int port, std::function<void(const Error&)> onError);
  // Stops accepting, drops idle connections and WebSockets, and waits for
  // running requests until ctx ends.
  Status Shutdown(const Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qelm::server::detail
