/*
 * Implements StreamGet with one libcurl easy handle per call. A Transfer record on the caller's
 * stack is shared with two callbacks: the body callback checks the status code before passing any
 * bytes to the sink, and the progress callback aborts once the context is done. After the
 * transfer, a redirect fails with kRedirectRejected, a normal end or a deliberate stop returns the
 * status code, and any other failure is reported through the context's error or curl's message.
 */
#include "updates/fetch.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "net/proxy.h"

namespace qelm::updates {

namespace {

// Passed as the user pointer to both callbacks; it lives on StreamGet's stack for the whole
// curl_easy_perform call.
struct Transfer {
  CURL* handle = nullptr;
  const Context* ctx = nullptr;
  const BodySink* sink = nullptr;
  bool stopped = false;    // the sink had enough
  bool redirect = false;   // a redirect answer arrived
  bool notOK = false;      // another status than 200: body not wanted
};

// Returning fewer bytes than received makes curl abort with CURLE_WRITE_ERROR; the flags record
// the reason so StreamGet can tell a deliberate stop from a real failure.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  // A 3xx answer with a Location is stopped before any byte reaches the sink; a 3xx without one
  // falls through to the non-200 branch below.
  if (code >= 300 && code < 400) {
    char* location = nullptr;
    curl_easy_getinfo(t->handle, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) {
      t->redirect = true;
      return 0;
    }
  }
  // The body of any non-200 answer, such as a 404 page, never reaches the sink; StreamGet still
  // returns the code.
  if (code != 200) {
    t->notOK = true;
    return 0;
  }
  if (!(*t->sink)(std::string_view(data, size * n))) {
    t->stopped = true;
    return 0;
  }
  return size * n;
}

// Returning nonzero aborts the transfer, so cancelling the context stops a long download between
// progress calls.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

Result<int> StreamGet(const Context& ctx, const std::string& url, std::chrono::milliseconds limit,
                      const BodySink& sink) {
  static std::once_flag init;
  // curl_global_init is not thread-safe, so call_once runs it once per process before any handle
  // exists.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Fail("get: cannot create a request");
  Transfer t{h.get(), &ctx, &sink};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // Curl never follows a Location by itself; redirects are detected in OnBody and after perform,
  // and refused.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "QELM");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);

  // The timeout is the smaller of limit and the time left in the context; for example, a 30 s
  // limit with 5 s left gives 5 s. Curl reads 0 as no timeout, so an already expired budget
  // becomes 1 ms.
  auto time = std::min<std::chrono::milliseconds>(limit, ctx.Remaining(limit));
  if (time <= std::chrono::milliseconds(0)) time = std::chrono::milliseconds(1);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(time.count()));
  // The connect phase gets the same budget, but never more than 15 s.
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<std::chrono::milliseconds>(time, std::chrono::seconds(15)).count()));

  std::string proxy = net::ProxyConfig::Process().ProxyFor(url).value_or("");
  // An empty proxy string makes curl use no proxy, not even one from environment variables, so the
  // proxy choice comes only from ProxyFor.
  curl_easy_setopt(h.get(), CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "");
  // When set and non-empty, SSL_CERT_FILE serves as the CA bundle for both the server and a TLS
  // proxy.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca);
    curl_easy_setopt(h.get(), CURLOPT_PROXY_CAINFO, ca);
  }

  CURLcode rc = curl_easy_perform(h.get());
  long code = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
  // A redirect without a body never calls OnBody, so the status is checked again after the
  // transfer.
  if (!t.redirect && code >= 300 && code < 400) {
    char* location = nullptr;
    curl_easy_getinfo(h.get(), CURLINFO_REDIRECT_URL, &location);
    t.redirect = location != nullptr;
  }
  if (t.redirect) return Fail(std::string(kRedirectRejected));
  // Write errors that OnBody caused on purpose are not failures: the caller receives the status
  // code.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.stopped || t.notOK))) return static_cast<int>(code);
  // When the context ended through cancellation or its deadline, its error is reported in place of
  // curl's abort message.
  if (auto err = ctx.Err(); !err) return FailWrap(fmt::format("get {}", url), err.error());
  std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  return Failf("get {}: {}", url, why);
}

}  // namespace qelm::updates
