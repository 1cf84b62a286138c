#pragma once
// Which proxy, if any, an outgoing connection goes through. The standard
// variables are read in both spellings (the lower-case one wins, as curl
// does it); loopback hosts always stay direct so local peers and the
// program's own server never go out through a proxy.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::net {

class ProxyConfig {
 public:
  ProxyConfig() = default;  // no proxy at all

  // http_proxy / https_proxy / no_proxy, or their upper-case forms, read now.
  static ProxyConfig FromEnvironment();
  // The same from a map of those names, for tests and callers with settings.
  static ProxyConfig FromValues(const std::map<std::string, std::string>& vars);
  // The process-wide configuration, read from the environment on first use.
  static const ProxyConfig& Process();

  // The proxy URL for a target URL ("http://proxy:3128"), or nullopt when
  // the target goes direct. Only http and https/ws and wss targets are
  // proxied (ws uses http_proxy, wss uses https_proxy).
  std::optional<std::string> ProxyFor(std::string_view url) const;
  // True when host (without brackets) is matched by no_proxy or is loopback.
  bool Bypass(std::string_view host, int port) const;

  const std::string& HTTPProxy() const { return httpProxy_; }
  const std::string& HTTPSProxy() const { return httpsProxy_; }

 private:
  std::string httpProxy_;
  std::string httpsProxy_;
  bool noProxyAll_ = false;
  struct Entry {
    std::string host;  // lower case, no leading dot
    int port = 0;      // 0: any port
  };
  std::vector<Entry> noProxy_;
};

// The parts of a URL that connections need. Fails on anything that is not
// scheme://host[:port][/path][?query]. The port is filled from the scheme.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  int port = 0;
  std::string target;  // path + query, "/" at least
};
std::optional<URLParts> SplitURL(std::string_view url);

}  // namespace qelm::net
