/*
 * Implements the JSON HTTP call shared by the donation connectors, along with its helpers. These
 * helpers build and read the auth and rate-limit error kinds, read a Retry-After header, and strip
 * addresses out of error texts. doJSON caps the request's time-out and answer size, maps the
 * response status to one of these errors, and passes every transport or decode message through
 * both scrubbers before it leaves.
 */
#include "donations/api.h"

#include <charconv>

#include "core/text.h"
#include "donations/donation.h"

namespace qelm::donations {

// Keeps the cause's message but not its kind, so the result tests as kAuthError.
Error authError(const Error& cause) {
  return Error(std::string(kAuthError), cause.Message());
}

Error rateLimitError(std::chrono::seconds wait) {
  return Error(std::string(kRateLimitError), std::string(kRateLimitText)).WithDetail(RateLimit{wait});
}

// An error without a RateLimit detail, including one of another kind, yields the 60 s default.
std::chrono::seconds rateLimitWait(const Error& err) {
  if (const RateLimit* r = err.As<RateLimit>()) return r->wait;
  return std::chrono::seconds(60);
}

std::chrono::seconds retryAfter(std::string_view header) {
  std::string_view s = TrimUnicodeSpace(header);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Anything but a positive whole number falls back to 60 s: "30" gives 30 s, while "0", "-3",
  // "1.5" and an HTTP date give 60 s.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v < 1) return std::chrono::seconds(60);
  return std::chrono::seconds(v);
}

namespace {

// The HTTP client names the address it failed to reach ("request host:port:
// cause"); the streamer sees only the service's name and the cause.
std::string withoutAddress(const std::string& msg) {
  if (msg.starts_with("request ")) {
    if (size_t p = msg.find(": "); p != std::string::npos) return msg.substr(p + 2);
  }
  return msg;
}

}  // namespace

std::string withoutSecretAddress(std::string text, std::string_view url) {
  if (url.empty()) return text;
  std::string_view bare = url.substr(0, url.find_first_of("?#"));
  if (bare.size() == url.size()) return text;
  // The search resumes right after the inserted bare form, so the replacement text is never
  // matched again.
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + bare.size())) {
    text.replace(at, url.size(), bare);
  }
  return text;
}

Status doJSON(const Context& ctx, const net::HTTPClient& client, net::HTTPRequest req, std::string_view label,
              json* dest) {
  // A zero, negative or longer-than-allowed time-out becomes kRequestTimeout.
  if (req.timeout > kRequestTimeout || req.timeout.count() <= 0) req.timeout = kRequestTimeout;
  req.maxBody = kMaxAnswer;
  auto resp = client.Do(ctx, req);
  if (!resp) {
    const Error& e = resp.error();
    return Fail(Error(e.Kind(), fmt::format("{}: {}", label, withoutSecretAddress(withoutAddress(e.Message()), req.url))));
  }
  int code = resp->statusCode;
  if (code >= 200 && code <= 299) {
    // Without dest a 2xx body is not parsed, so a 204 or a non-JSON body still succeeds.
    if (dest == nullptr) return {};
    auto v = ParseJSON(resp->body);
    if (!v) return Failf("{}: неожиданный ответ: {}", label, withoutSecretAddress(v.error().Message(), req.url));
    *dest = std::move(*v);
    return {};
  }
  if (code == 401 || code == 403) {
    return Fail(authError(Error(fmt::format("{}: доступ запрещён (HTTP {})", label, code))));
  }
  if (code == 429) return Fail(rateLimitError(retryAfter(resp->Header("Retry-After"))));
  return Failf("{}: HTTP {}", label, code);
}

}  // namespace qelm::donations
