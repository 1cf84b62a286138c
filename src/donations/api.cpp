#include "donations/api.h"

#include <charconv>

#include "donations/donation.h"

namespace qelm::donations {

Error authError(const Error& cause) {
  return Error(std::string(kAuthError), cause.Message());
}

Error rateLimitError(std::chrono::seconds wait) {
  return Error(std::string(kRateLimitError), std::string(kRateLimitText)).WithDetail(RateLimit{wait});
}

std::chrono::seconds rateLimitWait(const Error& err) {
  if (const RateLimit* r = err.As<RateLimit>()) return r->wait;
  return std::chrono::seconds(60);
}

std::chrono::seconds retryAfter(std::string_view header) {
  std::string_view s = trimBlanks(header);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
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

Status doJSON(const Context& ctx, const net::HTTPClient& client, net::HTTPRequest req, std::string_view label,
              json* dest) {
  if (req.timeout > kRequestTimeout || req.timeout.count() <= 0) req.timeout = kRequestTimeout;
  req.maxBody = kMaxAnswer;
  auto resp = client.Do(ctx, req);
  if (!resp) {
    const Error& e = resp.error();
    return Fail(Error(e.Kind(), fmt::format("{}: {}", label, withoutAddress(e.Message()))));
  }
  int code = resp->statusCode;
  if (code >= 200 && code <= 299) {
    if (dest == nullptr) return {};
    auto v = ParseJSON(resp->body);
    if (!v) return Failf("{}: неожиданный ответ: {}", label, v.error().Message());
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
