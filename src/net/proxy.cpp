#include "net/proxy.h"

#include <algorithm>
#include <cstdlib>

#include "core/text.h"

namespace qelm::net {
namespace {

// The lower-case spelling wins over the upper-case one, as curl reads them.
std::string Lookup(const std::map<std::string, std::string>& vars, const std::string& lower) {
  const std::string upper = AsciiUpper(lower);
  for (const std::string* name : {&lower, &upper}) {
    auto it = vars.find(*name);
    // A value made only of spaces counts as unset, so a blank lower-case variable falls through to
    // the upper-case one.
    if (it != vars.end() && !TrimSpace(it->second).empty()) return std::string(TrimSpace(it->second));
  }
  return "";
}

bool IsLoopback(std::string_view host) {
  std::string h = AsciiLower(host);
  // Only these literal spellings and names ending in .localhost count; other 127.x addresses are
  // not treated as loopback here.
  return h == "localhost" || h == "::1" || h == "127.0.0.1" || h.ends_with(".localhost");
}

// A proxy value without a scheme is an http proxy, as curl takes it.
std::string NormalizeProxy(std::string v) {
  if (!v.empty() && v.find("://") == std::string::npos) v = "http://" + v;
  return v;
}

}  // namespace

ProxyConfig ProxyConfig::FromValues(const std::map<std::string, std::string>& vars) {
  ProxyConfig c;
  c.httpProxy_ = NormalizeProxy(Lookup(vars, "http_proxy"));
  c.httpsProxy_ = NormalizeProxy(Lookup(vars, "https_proxy"));
  std::string np = Lookup(vars, "no_proxy");
  std::string_view rest = np;
  // Items are split on commas and trimmed, and empty items, such as one after a trailing comma,
  // are skipped.
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "*") {
      c.noProxyAll_ = true;
      continue;
    }
    Entry e;
    std::string_view host = item;
    // [v6]:port, v4:port, name:port; a bare IPv6 address has several colons.
    if (host.front() == '[') {
      size_t close = host.find(']');
      // An item with no closing bracket is dropped.
      if (close == std::string_view::npos) continue;
      std::string_view after = host.substr(close + 1);
      host = host.substr(1, close - 1);
      // [fd00::1] without a port keeps port 0, which matches any port.
      if (after.starts_with(":")) e.port = std::atoi(std::string(after.substr(1)).c_str());
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
      size_t colon = host.find(':');
      // atoi gives 0 for text that is not a number, and 0 then means any port.
      e.port = std::atoi(std::string(host.substr(colon + 1)).c_str());
      host = host.substr(0, colon);
    }
    while (host.starts_with(".") || host.starts_with("*.")) host.remove_prefix(host.front() == '*' ? 2 : 1);
    // An item made only of dots leaves nothing and is skipped.
    if (host.empty()) continue;
    e.host = AsciiLower(host);
    c.noProxy_.push_back(std::move(e));
  }
  return c;
}

ProxyConfig ProxyConfig::FromEnvironment() {
  std::map<std::string, std::string> vars;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name)) vars[name] = v;
  }
  return FromValues(vars);
}

const ProxyConfig& ProxyConfig::Process() {
  // The static is set up once, on the first call, so changes to the environment after that are not
  // seen.
  static const ProxyConfig config = FromEnvironment();
  return config;
}

bool ProxyConfig::Bypass(std::string_view host, int port) const {
  // Loopback is checked first, so a local host goes direct even when no_proxy is empty.
  if (IsLoopback(host)) return true;
  if (noProxyAll_) return true;
  std::string h = AsciiLower(host);
  for (const Entry& e : noProxy_) {
    // An entry with a port applies only to that port. The port comes from SplitURL, so a URL with
    // no port is compared as 80 or 443.
    if (e.port != 0 && e.port != port) continue;
    if (h == e.host) return true;
    // A suffix match needs a dot before it: a.corp.example matches corp.example, while
    // notcorp.example does not.
    if (h.size() > e.host.size() && h.ends_with(e.host) && h[h.size() - e.host.size() - 1] == '.') return true;
  }
  return false;
}

std::optional<std::string> ProxyConfig::ProxyFor(std::string_view url) const {
  auto parts = SplitURL(url);
  if (!parts) return std::nullopt;
  const std::string* proxy = nullptr;
  // ws shares http_proxy and wss shares https_proxy. Any other scheme leaves proxy null and goes
  // direct.
  if (parts->scheme == "http" || parts->scheme == "ws") proxy = &httpProxy_;
  if (parts->scheme == "https" || parts->scheme == "wss") proxy = &httpsProxy_;
  if (proxy == nullptr || proxy->empty()) return std::nullopt;
  if (Bypass(parts->host, parts->port)) return std::nullopt;
  return *proxy;
}

std::optional<URLParts> SplitURL(std::string_view url) {
  size_t sep = url.find("://");
  // A URL with no :// or with an empty scheme fails.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts p;
  p.scheme = AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first /, ? or #, so host?x=1 yields the target ?x=1, which is fixed
  // up at the end.
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view portText;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    p.host = std::string(authority);
  }
  if (p.host.empty()) return std::nullopt;
  if (!portText.empty()) {
    int port = 0;
    // Each character must be a digit, and the running value is capped at 65535, so 99999 fails at
    // its fifth digit. An empty port after a colon keeps the scheme's default.
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
      if (port > 65535) return std::nullopt;
    }
    p.port = port;
  } else if (p.scheme == "http" || p.scheme == "ws") {
    p.port = 80;
  } else if (p.scheme == "https" || p.scheme == "wss") {
    p.port = 443;
  }
  p.target = target.empty() ? "/" : std::string(target);
  // A target that is only a query gets a leading slash: ?x=1 becomes /?x=1.
  if (p.target.front() == '?') p.target = "/" + p.target;
  return p;
}

}  // namespace qelm::net
