#pragma once
// The route table and the loopback rules. Nothing here touches the network.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "server/http.h"

namespace qelm::server {

// Literal path patterns: one ending in "/" serves its whole subtree, any
// other only itself; the longest matching pattern wins. Registrations and
// look-ups may run concurrently.
class Router {
 public:
  // False when the pattern is empty, not rooted, or already mounted.
  // Requests to the route may carry a body of up to bodyLimit bytes. An
  // inMemory handler answers from memory at once and never waits on
  // anything (no stream, no upgrade, no file): it runs on the network thread.
  bool Mount(std::string pattern, Handler h, size_t bodyLimit = kDefaultBodyLimit, bool inMemory = false);

  struct Match {
    std::shared_ptr<const Handler> handler;  // null: see redirect, else not found
    std::string redirect;                    // path to answer 301 with
    size_t bodyLimit = kDefaultBodyLimit;
    bool inMemory = false;
  };
  // `path` is the decoded request path.
  Match Find(const std::string& path) const;
  // Answers the request: redirects, 404, or the matched handler.
  void Serve(Request& req, ResponseWriter& w) const;

 private:
  mutable std::shared_mutex mu_;
  struct Route {
    std::shared_ptr<const Handler> handler;
    size_t bodyLimit;
    bool inMemory;
  };
  std::map<std::string, Route, std::less<>> routes_;
};

// The path with "." and ".." resolved lexically and repeated slashes folded,
// keeping a final "/" (the form requests are redirected to).
std::string CleanPath(std::string_view path);
// Percent-decoding; nullopt on a broken escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace = false);
// Escapes a decoded path for a Location header.
std::string EscapePath(std::string_view path);

bool IsLoopbackHost(std::string_view host);
// No Origin, or an http(s) origin naming a loopback host.
bool LoopbackOrigin(const Request& req);

}  // namespace qelm::server
