#pragma once
// The server's fixed limits, apart from the server so that the
// application's options can name them without the server's header.
#include <chrono>
#include <cstddef>

namespace qelm::server {

// Fixed limits of the server; tests shorten them.
struct Timings {
  std::chrono::milliseconds readHeader{5000};
  std::chrono::milliseconds readBody{10000};
  // HTTP connections at once; at the cap the one that waited longest for
  // its client is closed for the newcomer.
  size_t maxConnections = 512;
  // WebSockets at once, far above what OBS opens; see TransportLimits.
  size_t maxWebSockets = 256;
  std::chrono::milliseconds pingEvery{30000};
  std::chrono::milliseconds pongWait{60000};
  std::chrono::milliseconds writeWait{10000};
};

}  // namespace qelm::server
