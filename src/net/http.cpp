/*
 * Sends single HTTP(S) requests through libcurl, plus helpers for header lookup, status text and
 * query encoding. HTTPClient::Do builds one easy handle per request and attaches it to the
 * client's Pool so connections, DNS answers and TLS sessions are reused. It drives the handle
 * through a private multi handle so that cancelling the Context can wake the poll loop. A Transfer
 * on Do's stack is the state the callbacks share: OnHeader fills status and headers, OnBody
 * applies size caps and streams to the caller's sink or appends to the body, and OnProgress aborts
 * once the context is done. After the loop Do checks outcomes in a fixed order: cancellation, sink
 * failure, deliberate truncation, oversize, other curl errors, then success.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/text.h"

namespace qelm::net {
namespace {

// curl_global_init must run once before other curl use and is not thread-safe itself; call_once
// covers every client construction.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII case-insensitive equality for header names; lengths must match first, so "Expect" differs
// from "Expectation".
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Shared by the three callbacks through curl's user pointers; it lives on Do's stack and outlives
// the transfer because Do only returns after the loop.
struct Transfer {
  HTTPResponse resp;
  std::size_t maxBody = 0;
  // Zero means error answers get no cap of their own and use maxBody like any other.
  std::size_t maxErrorBody = 0;
  bool overflow = false;
  // When set, going past maxBody keeps the first bytes and succeeds instead of failing; truncated
  // records that this happened.
  bool truncate = false;
  bool truncated = false;
  std::size_t received = 0;
  // Points at the request's own function; an empty function means the body is buffered in
  // resp.body.
  const std::function<Status(std::string_view)>* sink = nullptr;
  std::optional<Error> sinkError;
  const Context* ctx = nullptr;
};

// Example: maxBody 1000, received 900, a 200-byte chunk. For a 2xx answer without truncate, the
// transfer fails as oversize. With truncate, keep becomes 100, those bytes go on, and returning 0
// ends the transfer with a partial body. Error answers under an error cap are always cut this way,
// never failed.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t keep = len;
  // The status line has been read by now (headers come before the body).
  bool errorAnswer = t->maxErrorBody > 0 && (t->resp.statusCode < 200 || t->resp.statusCode > 299);
  size_t cap = errorAnswer ? t->maxErrorBody : t->maxBody;
  if (t->received + len > cap) {
    if (!t->truncate && !errorAnswer) {
      t->overflow = true;
      return 0;  // makes curl stop with CURLE_WRITE_ERROR; nothing past the cap is kept
    }
    keep = cap - t->received;
  }
  t->received += keep;
  // A failing sink stops the transfer; Do reports its error ahead of any curl code.
  if (t->sink != nullptr && *t->sink) {
    if (auto st = (*t->sink)(std::string_view(data, keep)); !st) {
      t->sinkError = st.error();
      return 0;
    }
  } else {
    t->resp.body.append(data, keep);
  }
  if (keep < len) {
    t->truncated = true;
    return 0;  // enough read: curl stops with CURLE_WRITE_ERROR
  }
  return len;
}

// Called once per header line, including the status line and the blank line that ends the headers;
// that blank line trims to empty, has no colon and is skipped.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  line = TrimSpace(line);
  if (line.starts_with("HTTP/")) {
    // A new answer (after 100 Continue or a redirect): start over.
    t->resp.headers.clear();
    // Up to three leading digits form the code: "HTTP/1.1 404 Not Found" gives 404 and "404 Not
    // Found", while "HTTP/2 200" has no reason, so StatusText supplies "200 OK".
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : TrimSpace(line.substr(sp + 1));
    int code = 0;
    size_t i = 0;
    while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i]))) code = code * 10 + (rest[i++] - '0');
    std::string_view reason = TrimSpace(rest.substr(i));
    t->resp.statusCode = code;
    t->resp.status = reason.empty() ? StatusText(code) : fmt::format("{} {}", code, reason);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK; curl calls this only because
// Do sets NOPROGRESS to 0.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// Curl's error-buffer text wins over its generic message; only timeout, file size and resolve
// failures get their own kinds, and everything else is transport. The message names host:port when
// SplitURL parses the address, else the whole address.
Error CurlError(CURLcode code, const char* detail, const std::string& url) {
  std::string text = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
  std::string_view k = kind::kTransport;
  if (code == CURLE_OPERATION_TIMEDOUT) k = kind::kTimeout;
  if (code == CURLE_FILESIZE_EXCEEDED) k = kind::kTooLarge;
  if (code == CURLE_COULDNT_RESOLVE_HOST) k = kind::kNoHost;
  auto parts = SplitURL(url);
  std::string where = parts ? parts->host + ":" + std::to_string(parts->port) : url;
  return Error(std::string(k), fmt::format("{} {}: {}", "request", where, text));
}

}  // namespace

// Connections, DNS answers and TLS sessions shared by every request of one
// client (and of clients copied from it), so callers that make a client per
// call still reuse connections.
struct HTTPClient::Pool {
  // One mutex per curl_lock_data kind, indexed by the kind curl passes to the lock and unlock
  // callbacks.
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  Pool() {
    share = curl_share_init();
    // The unary + turns the captureless lambda into a plain function pointer, which varargs
    // curl_share_setopt needs.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
      static_cast<Pool*>(user)->locks[data].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
      static_cast<Pool*>(user)->locks[data].unlock();
    });
    // The callbacks get this Pool back, so it must not move; Pool is created with make_shared and
    // lives on the heap.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() { curl_share_cleanup(share); }
};

// The first match wins; a missing header and an empty one both give "".
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Each constructed client gets its own new Pool.
HTTPClient::HTTPClient(HTTPClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  pool_ = std::make_shared<Pool>();
}

// Function-local static with default options, built on first call.
const HTTPClient& HTTPClient::Default() {
  static const HTTPClient client;
  return client;
}

Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& req) const {
  // A context already cancelled fails before any curl setup.
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  auto parts = SplitURL(req.url);
  // The protocol options below also keep redirects to http and https.
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    return Failf("unsupported address {}", Quote(req.url));
  }

  // Fresh easy and multi handles per request, freed by unique_ptr on every return.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return Fail("http client: out of memory");
  CURL* h = easy.get();

  Transfer t;
  t.maxBody = req.maxBody;
  t.truncate = req.truncateBody;
  t.maxErrorBody = req.maxErrorBody;
  t.sink = &req.bodySink;
  t.ctx = &ctx;
  // Curl writes into this during the transfer; CurlError reads it afterwards.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  // Keeps curl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // decoded bytes count against the cap
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Keeps a proxy's CONNECT reply out of OnHeader, which would otherwise take its status line as
  // the answer's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // curl's own early check of the announced length cannot tell an error
  // answer from a good one; with an error cap OnBody alone keeps the caps.
  if (!req.truncateBody && req.maxErrorBody == 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBody));

  // Time-out: the request's own, shortened by the context's deadline.
  auto limit = std::min<std::chrono::milliseconds>(req.timeout, ctx.Remaining(std::chrono::hours(24)));
  // Example: request timeout 30 s with 5 s left on the context gives 5000 ms; a deadline already
  // past gives 1 ms, since 0 would mean no timeout to curl.
  if (limit <= std::chrono::milliseconds(0)) limit = std::chrono::milliseconds(1);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // Connecting may take at most 15 s, or the whole limit if that is shorter.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(15)).count()));

  // Proxy decided here, never by curl from the environment.
  const ProxyConfig& proxies = options_.proxy ? *options_.proxy : ProxyConfig::Process();
  std::string proxy = proxies.ProxyFor(req.url).value_or("");
  // An explicitly empty proxy, together with an empty NOPROXY list, stops curl from picking up
  // proxy variables from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");

  // The CA file comes from the options, else from SSL_CERT_FILE, and serves both server and proxy
  // TLS; SSL_CERT_DIR is read on its own.
  std::string caFile = options_.caFile;
  if (caFile.empty()) {
    if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') caFile = env;
  }
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') curl_easy_setopt(h, CURLOPT_CAPATH, dir);

  std::string method = req.method.empty() ? "GET" : AsciiUpper(req.method);
  // POST, PUT and PATCH count as sending a body even when it is empty, so they send a zero-length
  // one; HEAD uses NOBODY so curl does not wait for a body.
  bool sendsBody = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || sendsBody) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);
  // A multipart form takes priority over req.body; a part with a file name is sent as a file,
  // typed application/octet-stream unless given.
  if (!req.form.empty()) {
    mime.reset(curl_mime_init(h));
    if (!mime) return Fail("http client: out of memory");
    for (const FormPart& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.value.data(), p.value.size());
      if (!p.fileName.empty()) {
        curl_mime_filename(part, p.fileName.c_str());
        curl_mime_type(part, p.contentType.empty() ? "application/octet-stream" : p.contentType.c_str());
      }
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (sendsBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // POSTFIELDS keeps only the pointer, so req.body must stay unchanged until the transfer ends,
    // which holds because Do returns only afterwards.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }

  curl_slist* headers = nullptr;
  bool hasExpect = false;
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, "Expect")) hasExpect = true;
    // "Name;" is curl's way to send a header with an empty value; "Name:" would remove the header
    // instead.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // An empty "Expect:" stops curl from adding "Expect: 100-continue" and waiting on it; a caller's
  // own Expect header is left as given.
  if (!hasExpect) headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  curl_multi_add_handle(multi.get(), h);
  CURLM* m = multi.get();
  // Cancellation wakes curl_multi_poll at once instead of after its 1000 ms wait.
  auto wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  // Each round performs, drains finished messages, stops when done or nothing runs, checks the
  // context, then polls for up to 1000 ms.
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, h);
      return Failf("http client: {}", curl_multi_strerror(mc));
    }
    int queued = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.Done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(m, h);

  // Any failure once the context is done reports the context's error, such as its deadline,
  // instead of curl's.
  if (result == CURLE_ABORTED_BY_CALLBACK || (result != CURLE_OK && ctx.Done())) {
    if (auto err = ctx.Err(); !err) return Fail(err.error());
  }
  if (t.sinkError) return Fail(*t.sinkError);
  // Truncation also ends with CURLE_WRITE_ERROR, so it is checked before the generic path and
  // returns the partial body as success.
  if (t.truncated && result == CURLE_WRITE_ERROR) return std::move(t.resp);
  // Both the callback cap and curl's announced-length check give the same kTooLarge error naming
  // maxBody.
  if (t.overflow || result == CURLE_FILESIZE_EXCEEDED) {
    return Fail(Error(std::string(kind::kTooLarge), fmt::format("answer from {} exceeds {} bytes", parts->host, req.maxBody)));
  }
  if (result != CURLE_OK) return Fail(CurlError(result, errbuf, req.url));
  return std::move(t.resp);
}

// Example: 404 gives "404 Not Found"; an unlisted 499 gives just "499".
std::string StatusText(int code) {
  static const std::map<int, std::string_view> reasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {425, "Too Early"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = reasons.find(code);
  return it == reasons.end() ? std::to_string(code) : fmt::format("{} {}", code, it->second);
}

// Form-style escaping byte by byte: unreserved characters are kept, a space becomes '+', and
// everything else becomes %XX in upper-case hex, so "a b&c" gives "a+b%26c".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Keeps the given order and any duplicates; an empty value gives "k=". Example: {q, "x y"}, {n,
// "1"} gives "q=x+y&n=1".
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace qelm::net
