#pragma once
// The JSON HTTP call the donation connectors and the history download share,
// with the two error kinds they act on: a refused token ends a runner for
// good, a rate limit is retried after the wait the service asked for.
#include <chrono>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http.h"

namespace qelm::donations {

// Error kinds (test with err.Is(kind)).
inline constexpr std::string_view kAuthError = "donations.auth";
inline constexpr std::string_view kRateLimitError = "donations.rate_limit";

// The detail of a rate-limit error (err.As<RateLimit>()).
struct RateLimit {
  std::chrono::seconds wait{60};
};

inline constexpr std::string_view kRateLimitText = "слишком частые запросы к сервису донатов";
// Answers are read up to this many bytes.
inline constexpr std::size_t kMaxAnswer = 4u << 20;
// Every request of a connector ends within this.
inline constexpr std::chrono::milliseconds kRequestTimeout{20000};

// A refused token: same text as the cause, with the auth kind.
Error authError(const Error& cause);
// "слишком частые запросы к сервису донатов", carrying the wait.
Error rateLimitError(std::chrono::seconds wait);
// Wait of a rate limit (60 s when none is attached).
std::chrono::seconds rateLimitWait(const Error& err);

// The seconds of a Retry-After header: a whole number of at least 1, else
// 60 s (dates included).
std::chrono::seconds retryAfter(std::string_view header);

// The error text with every occurrence of url replaced by its form without
// query, so a key the service wants in the address never reaches a status,
// a log line or a page.
std::string withoutSecretAddress(std::string text, std::string_view url);

// Performs the request (its time-out capped at kRequestTimeout, its answer
// at kMaxAnswer) and decodes a 2xx answer into dest when given. Failures:
// "<label>: <cause>" for transport and read errors (without the address),
// "<label>: неожиданный ответ: <cause>" for an undecodable answer, an
// authError "<label>: доступ запрещён (HTTP 401|403)", a rateLimitError for
// 429, "<label>: HTTP <code>" for any other status.
Status doJSON(const Context& ctx, const net::HTTPClient& client, net::HTTPRequest req, std::string_view label,
              json* dest);

// Sleeps for d; false when the context ended first.
inline bool sleepCtx(const Context& ctx, std::chrono::steady_clock::duration d) { return ctx.SleepFor(d); }

}  // namespace qelm::donations
