/*
 * Checks one media reference before a stream and always returns a Result. A local server path or
 * an http(s) link is requested for its first 4096 bytes. Redirects are followed under origin and
 * local-network rules, and the answer's status, headers and first bytes become a level and a
 * message for the user. ParseURL, Resolve and LocalHost decide where a request may go. MediaType,
 * DispositionName, the size parsing and content sniffing describe what came back, and FamilyOf,
 * KindAccepts and the message helpers turn that into the verdict. Checker keeps only a base
 * address and an optional client, so Check holds no state between calls.
 */
#include <algorithm>
#include <charconv>
#include <vector>

#include "applog/log.h"
#include "core/text.h"
#include "mediacheck/mediacheck.h"
#include "server/files.h"
#include "server/routes.h"

namespace qelm::mediacheck {

namespace {
// One template serves both JSON types, so the two to_json overloads cannot drift apart; the
// initializer list fixes the key order that ordered_json keeps.
template <class J>
void fill(J& j, const Result& r) {
  j = J{{"level", r.Level}, {"problem", r.Problem}, {"source", r.Source}, {"type", r.Type},
        {"contentType", r.ContentType}, {"size", r.Size}, {"name", r.Name}};
}
}  // namespace

// These let a Result convert to either JSON type, as the test's ordered_json j = empty does.
void to_json(ordered_json& j, const Result& r) { fill(j, r); }
void to_json(json& j, const Result& r) { fill(j, r); }

namespace {

// The hop counter is tested before a redirect is followed, so at most ten redirects are followed
// and the eleventh redirect answer ends the check.
constexpr int kMaxRedirects = 10;

// User-facing messages shared by several branches of Check; the tests compare them word for word.
constexpr std::string_view kNeedLink = "Нужна прямая ссылка, которая начинается с http:// или https://.";
constexpr std::string_view kFileMissing = "Файла нет в папке QELM. Его удалили или перенесли: выберите файл заново.";
constexpr std::string_view kFileUnreachable = "QELM не смог открыть файл. Перезапустите QELM или выберите файл заново.";
constexpr std::string_view kNoSite = "Сайт не найден. Проверьте адрес ссылки.";
constexpr std::string_view kLinkFailed = "Не получилось скачать файл по ссылке. Проверьте интернет и адрес.";

// An absolute http(s) address split the way a browser reads it. The path
// and query are kept as written (escaped or not).
struct URL {
  std::string scheme;     // lower case
  std::string authority;  // host and port as written, without user info
  std::string host;       // without port and brackets
  std::string path;
  std::string query;
  // This tells an absent query from an empty one: "a?" keeps its "?" in Wire().
  bool hasQuery = false;

  // The host part is lower-cased but the port is kept as written, so "h:80" and "h" count as
  // different origins in the redirect rule.
  std::string Origin() const { return scheme + "://" + AsciiLower(authority); }
  // The form sent on the wire: bytes a request line cannot carry escaped.
  std::string Wire() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto escape = [](std::string_view s) {
      std::string out;
      for (unsigned char c : s) {
        // Controls, space, DEL, bytes above 0x7f (such as UTF-8 in a path) and the listed
        // punctuation become upper-case %XX. '%' passes through, so an already escaped path is not
        // escaped twice; the byte 0xD0 becomes %D0.
        if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
          out.push_back('%');
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      return out;
    };
    // An empty path goes out as "/", and the authority is sent as written, already without user
    // info.
    std::string out = scheme + "://" + authority + escape(path.empty() ? "/" : path);
    if (hasQuery) out += "?" + escape(query);
    return out;
  }
};

// nullopt when the text is no absolute address with a host.
std::optional<URL> ParseURL(std::string_view s) {
  // A tab, CR or LF anywhere refuses the address instead of being stripped.
  if (s.find_first_of("\r\n\t") != std::string_view::npos) return std::nullopt;
  // The fragment is cut before anything else is parsed, so a '#' can never reach the request.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  size_t colon = s.find(':');
  // The scheme must start with a letter, so "example.com/a.png" (no colon) and
  // "//example.com/a.png" (no scheme) fail here.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  for (char c : s.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  URL u;
  u.scheme = AsciiLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  // Only addresses with "//" after the scheme qualify, which is why "http:/a.png" is refused.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Everything up to the last '@' is user info and is dropped, so an '@' inside a password does
  // not split the host.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host = auth;
  std::string_view port;
  // For a bracketed IPv6 literal the host is the text inside the brackets, and only ":port" may
  // follow: "[::1]:8080" gives host "::1" and port "8080".
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (size_t pc = auth.rfind(':'); pc != std::string_view::npos) {
    host = auth.substr(0, pc);
    port = auth.substr(pc + 1);
  }
  // An empty port, as in "host:", passes this loop.
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A space, a control or a listed character refuses the host ("exa mple.com" in the tests); bytes
  // above 0x7f are let through.
  for (unsigned char c : host) {
    if (c <= 0x20 || std::string_view("\"<>\\^`{|}%/").find(static_cast<char>(c)) != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  u.authority = std::string(auth);
  u.host = std::string(host);
  // The query starts at the first '?' after the authority; any later '?' stays inside the query.
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
  }
  return u;
}

// The Location of a redirect against the address it came from.
std::optional<URL> Resolve(const URL& from, std::string_view loc) {
  loc = TrimSpace(loc);
  if (loc.empty()) return std::nullopt;
  // A network-path reference such as "//cdn/x" keeps the current scheme.
  if (loc.starts_with("//")) return ParseURL(from.scheme + ":" + std::string(loc));
  size_t colon = loc.find(':');
  size_t slash = loc.find_first_of("/?#");
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return ParseURL(loc);
  // Relative forms are rebuilt on the origin, whose host is lower-cased.
  std::string base = from.Origin();
  if (loc.starts_with('/')) return ParseURL(base + std::string(loc));
  // This is the current path up to and including its last '/': for "/a/b.mp3" it is "/a/", so
  // "c.mp3" resolves to "/a/c.mp3". Dot segments are not collapsed.
  std::string dir = from.path.substr(0, from.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  // A query-only reference keeps the current path and replaces its query.
  if (loc.starts_with('?')) return ParseURL(base + (from.path.empty() ? "/" : from.path) + std::string(loc));
  return ParseURL(base + dir + std::string(loc));
}

bool LocalIPv4(std::string_view h) {
  unsigned a[4];
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    auto [p, ec] = std::from_chars(h.data() + at, h.data() + h.size(), a[i]);
    if (ec != std::errc() || a[i] > 255) return false;
    at = static_cast<size_t>(p - h.data());
    if (i < 3) {
      if (at >= h.size() || h[at] != '.') return false;
      ++at;
    }
  }
  if (at != h.size()) return false;
  return a[0] == 127 || a[0] == 0 || a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] < 32) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

// Hosts of this computer and of its local network, as written in an
// address (names are not looked up): an outside link must not lead a
// check there.
bool LocalHost(std::string_view host) {
  // Host names are compared without case, hence the lower-casing first.
  std::string h = AsciiLower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  // Without a ':' the host is a name or IPv4; any name other than localhost counts as outside.
  if (h.find(':') == std::string::npos) return LocalIPv4(h);
  if (h == "::1" || h == "::") return true;
  if (h.starts_with("::ffff:")) return LocalIPv4(std::string_view(h).substr(7));
  // fe80::/10 link-local, fc00::/7 unique local.
  return h.starts_with("fe8") || h.starts_with("fe9") || h.starts_with("fea") || h.starts_with("feb") ||
         h.starts_with("fc") || h.starts_with("fd");
}

// path.Base of the escaped path, then decoded.
std::string LastElement(std::string_view path) {
  // An empty path gives "." and "///" gives "/", and Check replaces both with the host. Trailing
  // slashes are dropped, so "/a/b/" gives "b". A part that fails to decode is returned still
  // escaped.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (size_t s = path.rfind('/'); s != std::string_view::npos) path = path.substr(s + 1);
  auto decoded = server::PercentDecode(path);
  return decoded ? *decoded : std::string(path);
}

std::string MediaType(std::string_view header) {
  // Parameters after ';' are dropped and the rest is trimmed and lower-cased: "Image/PNG;
  // charset=x" becomes "image/png"; an empty header gives "".
  return AsciiLower(TrimSpace(header.substr(0, header.find(';'))));
}

// The filename parameter of a Content-Disposition header (filename* in
// UTF-8 first), or "".
std::string DispositionName(std::string_view h) {
  std::string plain, extended;
  // Parameters start after the first ';', so the disposition type itself is skipped.
  size_t i = h.find(';');
  while (i != std::string_view::npos && i < h.size()) {
    ++i;
    size_t eq = h.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = AsciiLower(TrimSpace(h.substr(i, eq - i)));
    size_t v = eq + 1;
    while (v < h.size() && h[v] == ' ') ++v;
    std::string value;
    // In a quoted value a backslash takes the next character as it is. The value ends at the
    // closing quote or at the end of the header, and the scan resumes at the next ';' after it.
    if (v < h.size() && h[v] == '"') {
      ++v;
      while (v < h.size() && h[v] != '"') {
        if (h[v] == '\\' && v + 1 < h.size()) ++v;
        value.push_back(h[v++]);
      }
      i = h.find(';', v);
    } else {
      size_t semi = h.find(';', v);
      value = std::string(TrimSpace(h.substr(v, semi == std::string_view::npos ? std::string_view::npos : semi - v)));
      i = semi;
    }
    // A repeated parameter overwrites the earlier one.
    if (key == "filename") {
      plain = value;
    } else if (key == "filename*") {
      // filename* has the form charset'language'value, and only the UTF-8 charset is taken:
      // "UTF-8''cat.png" gives "cat.png". A value that fails to percent-decode is ignored.
      size_t q1 = value.find('\'');
      size_t q2 = q1 == std::string::npos ? std::string::npos : value.find('\'', q1 + 1);
      if (q2 != std::string::npos && AsciiLower(value.substr(0, q1)) == "utf-8") {
        if (auto d = server::PercentDecode(value.substr(q2 + 1))) extended = *d;
      }
    }
  }
  return extended.empty() ? plain : extended;
}

// An unrecognised type such as application/pdf gives "", which Check leaves unjudged against the
// slot's kind.
std::string FamilyOf(const std::string& ct) {
  if (ct.starts_with("image/")) return "image";
  if (ct.starts_with("audio/") || ct == "application/ogg") return "audio";
  if (ct.starts_with("video/")) return "video";
  if (ct.starts_with("text/") || ct == "application/json" || ct == "application/xhtml+xml") return "text";
  return "";
}

// These are the file endings suggested when a link opens a web page; any kind but these three gets
// the picture endings.
std::string_view PageExtensions(std::string_view kind) {
  if (kind == "sound") return ".mp3, .ogg или .wav";
  if (kind == "video") return ".mp4 или .webm";
  if (kind == "visual") return ".png, .gif, .mp4 или .webm";
  return ".png, .jpg, .gif или .webp";
}

// A sound slot also takes MP4 and WebM video. Any kind other than the four named accepts
// everything but text, so kind "" with a text answer is refused.
bool KindAccepts(std::string_view kind, const std::string& type, const std::string& ct) {
  if (kind == "image") return type == "image";
  if (kind == "sound") return type == "audio" || ct == "video/mp4" || ct == "video/webm";
  if (kind == "video") return type == "video";
  if (kind == "visual") return type == "image" || type == "video";
  return type != "text";
}

std::string_view Expected(std::string_view kind) {
  if (kind == "image") return "картинка";
  if (kind == "sound") return "звук";
  if (kind == "video") return "видео";
  if (kind == "visual") return "картинка или видео";
  return "медиафайл";
}

// Arrived is only called for a family that KindAccepts refused, which is never empty, so the last
// branch stands for "text".
std::string_view Arrived(const std::string& type) {
  if (type == "audio") return "звук";
  if (type == "image") return "картинка";
  if (type == "video") return "видео";
  return "текст";
}

// The Result is changed in place and returned, so each early return keeps the Source, Name, Size
// and type already filled in.
Result& Verdict(Result& r, std::string_view level, std::string problem) {
  r.Level = std::string(level);
  r.Problem = std::move(problem);
  return r;
}

// Other 3xx codes such as 300 or 304 are not followed; Check treats them like any answer below
// 400.
bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

// Trailing slashes are dropped so that a local path "/media/x" can be appended without doubling
// the '/'.
Checker::Checker(std::string baseURL, std::optional<net::HTTPClient> client)
    : base_(std::move(baseURL)), client_(std::move(client)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Result Checker::Check(const Context& ctx, std::string_view refIn, std::string_view kind) const {
  Result r;
  std::string_view ref = TrimSpace(refIn);
  // A blank reference is not requested: the default Result has level "ok" and an empty Source.
  if (ref.empty()) return r;
  r.Source = "url";
  std::string address(ref);
  // A single leading '/' marks a path on the local server; "//host/x" is not local and then fails
  // ParseURL for lack of a scheme.
  bool local = ref.starts_with('/') && !ref.starts_with("//");
  if (local) {
    r.Source = "file";
    address = base_ + address;
  }
  auto url = ParseURL(address);
  // Text that is no address, or any scheme but http or https, ends the check before any request.
  if (!url || (url->scheme != "http" && url->scheme != "https")) return Verdict(r, "bad", std::string(kNeedLink));
  r.Name = LastElement(url->path);
  if (r.Name == "/" || r.Name == ".") r.Name = url->host;

  // One time limit over every hop. Redirects are followed only over http(s)
  // and only as far as the reference reaches: a local file stays on the
  // local server, and an outside link never leads into this computer or its
  // local network.
  Context limit = ctx.WithTimeout(kCheckTimeout);
  // A client given to the constructor, such as the tests' proxy client, takes precedence over the
  // default one.
  const net::HTTPClient& client = client_ ? *client_ : net::HTTPClient::Default();
  // Origin and locality come from the first address and stay fixed across hops, so each redirect
  // is judged against where the chain started.
  const std::string origin = url->Origin();
  const bool startsLocal = LocalHost(url->host);
  ::qelm::Result<net::HTTPResponse> resp = Fail("no request");
  for (int hop = 0;; ++hop) {
    // The Range header asks for exactly kHeadBytes bytes, the same as the body limit.
    net::HTTPRequest req{.url = url->Wire(), .timeout = kCheckTimeout, .maxBody = kHeadBytes, .truncateBody = true};
    req.SetHeader("Range", "bytes=0-4095");
    req.SetHeader("User-Agent", "QELM media check");
    resp = client.Do(limit, req);
    // A failed request or any non-redirect answer ends the loop. A missing or unusable Location
    // leaves next empty, and the redirect is then refused.
    if (!resp || !IsRedirect(resp->statusCode)) break;
    auto next = Resolve(*url, resp->Header("Location"));
    bool allowed = next && (next->scheme == "http" || next->scheme == "https") && hop < kMaxRedirects &&
                   (local ? next->Origin() == origin : startsLocal || !LocalHost(next->host));
    if (!allowed) {
      // A refused redirect surfaces as a failed request, giving kFileUnreachable for local paths
      // and kLinkFailed for links.
      resp = Fail("redirect refused");
      break;
    }
    url = std::move(next);
  }

  // A failure on a local reference means the local server itself did not answer. For links, an
  // unknown host is "bad", while timeouts and other failures only warn.
  if (!resp) {
    const Error& err = resp.error();
    applog::Info("media check: request failed", {{"source", r.Source}, {"error", err}});
    if (local) return Verdict(r, "bad", std::string(kFileUnreachable));
    if (err.Is(net::kind::kNoHost)) return Verdict(r, "bad", std::string(kNoSite));
    // The client's timeout and the expiry of the shared deadline read the same. The message quotes
    // kCheckTimeout even when a shorter deadline from ctx ran out.
    if (err.Is(net::kind::kTimeout) || err.Is(kind::kDeadline)) {
      return Verdict(r, "warn",
                     fmt::format("Ссылка не отвечает (ждали {} с). Если сайт медленный или выключен, на стриме будет "
                                 "пусто. Надёжнее выбрать файл с диска.",
                                 kCheckTimeout.count()));
    }
    return Verdict(r, "warn", std::string(kLinkFailed));
  }

  int code = resp->statusCode;
  // For a local path a 404 means the file is gone from the media folder. Links get separate
  // messages for 401/403, 404/410 and any other code.
  if (code >= 400) {
    if (local) {
      if (code == 404) return Verdict(r, "bad", std::string(kFileMissing));
      return Verdict(r, "bad", fmt::format("QELM не смог отдать файл (ошибка {}). Выберите файл заново.", code));
    }
    if (code == 401 || code == 403)
      return Verdict(r, "bad", fmt::format("Сайт не отдаёт файл (ошибка {}): ссылка закрыта или нужен вход на сайт.", code));
    if (code == 404 || code == 410)
      return Verdict(r, "bad", fmt::format("По ссылке ничего нет (ошибка {}). Файл удалили или адрес с ошибкой.", code));
    return Verdict(r, "bad", fmt::format("Сайт ответил ошибкой {}.", code));
  }

  // head holds at most the first 4096 content bytes and is the input for sniffing.
  const std::string& head = resp->body;
  std::string range = resp->Header("Content-Range");
  int64_t size = 0;
  bool sized = false;
  // The total follows the last '/': "bytes 0-15/16" gives 16. A "*", a negative number or trailing
  // text leaves the size unknown and zero.
  if (size_t slash = range.rfind('/'); slash != std::string::npos) {
    std::string_view total = TrimSpace(std::string_view(range).substr(slash + 1));
    auto [p, ec] = std::from_chars(total.data(), total.data() + total.size(), size);
    sized = ec == std::errc() && p == total.data() + total.size() && size >= 0;
    if (!sized) size = 0;
  }
  // Only a 200 answer's Content-Length is the full size, since a 206 body is just the part sent. A
  // zero, negative or malformed length is ignored.
  if (!sized && code == 200) {
    // The header's text must outlive the view that trims it.
    const std::string lenHeader = resp->Header("Content-Length");
    std::string_view len = TrimSpace(lenHeader);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    if (ec == std::errc() && p == len.data() + len.size() && n > 0) size = n;
  }
  r.Size = size;

  std::string ct = MediaType(resp->Header("Content-Type"));
  // A missing or generic type is replaced by sniffing the first bytes; a sniffed text/plain leaves
  // the type as it was.
  if ((ct.empty() || ct == "application/octet-stream" || ct == "binary/octet-stream" || ct == "text/plain") &&
      !head.empty()) {
    std::string sniffed = MediaType(server::SniffContentType(head));
    // Generic binary that starts with 0xFF and a second byte above 0xDF is taken as MPEG audio.
    if (sniffed == "application/octet-stream" && head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
        static_cast<unsigned char>(head[1]) > 0xDF) {
      ct = "audio/mpeg";
    } else if (sniffed != "text/plain") {
      ct = sniffed;
    }
  }
  r.ContentType = ct;
  r.Type = FamilyOf(ct);
  // A Content-Disposition file name replaces the name from the path, as /download?id=7 showing as
  // cat.png in the tests.
  if (std::string name = DispositionName(resp->Header("Content-Disposition")); !name.empty()) r.Name = name;

  if (ct == "text/html") {
    // An HTML answer from the local server gets the same message as a missing file, as
    // /media/page.html in the tests shows.
    if (local) return Verdict(r, "bad", std::string(kFileMissing));
    return Verdict(r, "bad",
                   fmt::format("По ссылке открывается страница сайта, а не файл. Откройте файл и скопируйте прямую "
                               "ссылку на него (она обычно заканчивается на {}).",
                               PageExtensions(kind)));
  }
  // Only a known family is judged against the kind; an unknown type passes.
  if (!r.Type.empty() && !KindAccepts(kind, r.Type, ct)) {
    return Verdict(r, "bad", fmt::format("Это не {}, а {}. Выберите подходящий файл.", Expected(kind), Arrived(r.Type)));
  }
  // Local files of any size pass this check. The shift rounds down to whole megabytes, so 30 << 20
  // bytes shows as 30.
  if (!local && r.Size > kLargeLink) {
    return Verdict(r, "warn",
                   fmt::format("Файл большой ({} МБ): OBS будет скачивать его при каждом показе. Надёжнее выбрать "
                               "файл с диска.",
                               r.Size >> 20));
  }
  return r;
}

}  // namespace qelm::mediacheck
