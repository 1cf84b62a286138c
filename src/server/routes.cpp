/*
 * Implements the route table, the loopback checks and the header, query and response helpers that
 * handlers share. A request enters Router::Serve, which first redirects any path that is not
 * already in CleanPath form. It then asks Find for an exact pattern, then the same path with a
 * slash added, then the longest subtree pattern, and runs the handler after Find has released the
 * table's lock. Mount and Find share one shared_mutex: registrations take it exclusively and
 * look-ups take it shared. IsLoopbackHost and LoopbackOrigin judge Host and Origin values by
 * parsing them as a name or as IPv4/IPv6 literals.
 */
#include "server/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "core/json.h"
#include "core/percent.h"
#include "core/text.h"

namespace qelm::server {

namespace {

// host:port splitting in the usual form; nullopt when the value has no port.
std::optional<std::string> SplitHost(std::string_view hp) {
  // The bracketed form "[::1]:8080" yields "::1". A bracketed value with no ":port" after "]"
  // gives nullopt, and IsLoopbackHost then strips the brackets itself.
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return std::nullopt;
    return std::string(hp.substr(1, end - 1));
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = hp.substr(0, colon);
  // A bare IPv6 literal such as "::1" has colons left of its last one, so it counts as having no
  // port instead of being cut to "::".
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters, so a trailing "%" or "%4" fails the whole decode
      // rather than being kept literally.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]);
      int lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Slashes and the listed characters stay as they are, so the Location names the same path segments
// that CleanPath produced.
std::string EscapePath(std::string_view path) { return PercentEncode(path, "-._~/!$&'()*+,;=:@"); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop uses "<=" so that the segment after the last slash is also visited, even when it is
  // empty. Example: "/a//b/" gives segments "", "a", "", "b", "", which leaves parts a and b, then
  // "/a/b", and the final slash makes it "/a/b/".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." at the root has nothing to pop and is dropped, so "/../.." cleans to "/" and no
      // path climbs above the root.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  // When every segment is gone, the result is "/" alone, so "/a/.." gives "/" and not "//".
  if (out.empty()) return "/";
  // A final "/" (also one implied by a final "." or "..") stays.
  auto last = path.substr(path.rfind('/') + 1);
  if (path.back() == '/' || last == "." || last == "..") out.push_back('/');
  return out;
}

bool Router::Mount(std::string pattern, Handler h, size_t bodyLimit, bool inMemory) {
  // The handler is stored behind a shared_ptr so that a Match keeps it alive after the lock is
  // released. emplace leaves an already mounted pattern untouched and reports false.
  if (pattern.empty() || pattern.front() != '/' || !h) return false;
  std::unique_lock lock(mu_);
  return routes_
      .emplace(std::move(pattern), Route{std::make_shared<const Handler>(std::move(h)), bodyLimit, inMemory})
      .second;
}

Router::Match Router::Find(const std::string& path) const {
  std::shared_lock lock(mu_);
  if (auto it = routes_.find(path); it != routes_.end())
    return {it->second.handler, "", it->second.bodyLimit, it->second.inMemory};
  // path must be non-empty here, which Serve ensures. With only "/overlay/fonts/" mounted,
  // "/overlay/fonts" answers a redirect to "/overlay/fonts/"; an exact pattern always wins over
  // this.
  if (path.back() != '/' && routes_.contains(path + "/")) return {nullptr, path + "/"};
  // Subtree patterns are prefixes of the path; the longest is the last one
  // found walking back over the path's slashes.
  for (size_t pos = path.size(); pos > 0;) {
    // Each search starts left of the previous slash. For "/overlay/chat/x" the patterns tried are
    // "/overlay/chat/", then "/overlay/", then "/".
    pos = path.rfind('/', pos - 1);
    if (pos == std::string::npos) break;
    // The comparator is std::less<>, so the map can look up a string_view prefix without building
    // a string.
    if (auto it = routes_.find(std::string_view(path).substr(0, pos + 1)); it != routes_.end())
      return {it->second.handler, "", it->second.bodyLimit, it->second.inMemory};
    // Position 0 means "/" was the last candidate.
    if (pos == 0) break;
  }
  // An empty Match, with a null handler and no redirect, makes Serve answer 404.
  return {};
}

void Router::Serve(Request& req, ResponseWriter& w) const {
  std::string path = req.path.empty() ? "/" : req.path;
  std::string clean = CleanPath(path);
  // Every non-canonical form gets a 301 before any look-up, so Find only ever sees cleaned paths.
  // The query is passed along still escaped.
  if (clean != path) {
    std::string loc = EscapePath(clean);
    if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
    Redirect(w, loc, 301);
    return;
  }
  Match m = Find(path);
  if (!m.redirect.empty()) {
    std::string loc = EscapePath(m.redirect);
    if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
    Redirect(w, loc, 301);
    return;
  }
  if (!m.handler) {
    WriteError(w, 404, kNotFound);
    return;
  }
  (*m.handler)(req, w);
}

bool IsLoopbackHost(std::string_view host) {
  // When SplitHost finds no port, as with a bare name or a bare IPv6 literal, the whole value is
  // judged.
  std::string h = SplitHost(host).value_or(std::string(host));
  h = AsciiLower(h);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(h.begin());
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(v6.s6_addr, v6.s6_addr + 16, loop)) return true;
    // IPv4-mapped addresses of the form ::ffff:127.x.y.z count as loopback too.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(v6.s6_addr, v6.s6_addr + 12, mapped) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool LoopbackOrigin(const Request& req) {
  std::string origin = req.headers.Get("Origin");
  // A request with no Origin header, or an empty one, passes.
  if (origin.empty()) return true;
  auto sep = origin.find("://");
  // The value needs "://" after a non-empty scheme, so "null" and "not a url" are refused.
  if (sep == std::string::npos || sep == 0) return false;
  std::string scheme = AsciiLower(origin.substr(0, sep));
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  // Well-formed schemes other than http and https, such as file or chrome-extension, are refused.
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = std::string_view(origin).substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  return IsLoopbackHost(authority);
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (k.size() == name.size() && AsciiLower(k) == AsciiLower(name)) return v;
  return "";
}
bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (k.size() == name.size() && AsciiLower(k) == AsciiLower(name)) return true;
  return false;
}
void Headers::Del(std::string_view name) {
  // Every field of that name is removed, not only the first.
  std::erase_if(fields_, [&](const auto& f) { return f.first.size() == name.size() && AsciiLower(f.first) == AsciiLower(name); });
}
void Headers::Set(std::string name, std::string value) {
  // Because the old fields are deleted and the new one is appended, a replaced field moves to the
  // end of the arrival order.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}
void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

namespace {
template <class F>
bool ForQuery(std::string_view raw, std::string_view name, F f) {
  size_t i = 0;
  while (i <= raw.size()) {
    size_t j = raw.find('&', i);
    if (j == std::string_view::npos) j = raw.size();
    auto kv = raw.substr(i, j - i);
    if (!kv.empty()) {
      auto eq = kv.find('=');
      // When there is no "=", eq is npos and the whole pair is the key.
      auto k = PercentDecode(kv.substr(0, eq), true);
      if (k && *k == name) {
        auto v = eq == std::string_view::npos ? std::optional<std::string>("") : PercentDecode(kv.substr(eq + 1), true);
        if (v) {
          f(*v);
          return true;
        }
      }
    }
    i = j + 1;
  }
  return false;
}
}  // namespace

std::string Request::Query(std::string_view name) const {
  std::string out;
  ForQuery(rawQuery, name, [&](const std::string& v) { out = v; });
  return out;
}
bool Request::HasQuery(std::string_view name) const {
  return ForQuery(rawQuery, name, [](const std::string&) {});
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // WriteHeader changes nothing once the header or body was written, so a handler that already
  // wrote keeps its own status.
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

void WriteJSON(ResponseWriter& w, const json& value, int status) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(EncodeJSON(value, {.finalNewline = true}));
}

void Redirect(ResponseWriter& w, std::string_view location, int status) {
  w.Header().Set("Location", std::string(location));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Only the Location, the content type and the status are set; the response has no body.
  w.WriteHeader(status);
}

}  // namespace qelm::server
