#pragma once
// A streamed GET for the update client: the answer body goes to a sink as
// it arrives, so a release file is never held in memory, and the sink ends
// the transfer once it has what it needs. Redirects are refused.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace qelm::updates {

inline constexpr std::string_view kRedirectRejected = "redirect from official gateway rejected";

// Receives body bytes; returns false to stop reading (not an error).
using BodySink = std::function<bool(std::string_view)>;

// Sends GET url within the context's time (and never longer than limit).
// Returns the status code; the body of a 200 answer goes to sink.
Result<int> StreamGet(const Context& ctx, const std::string& url, std::chrono::milliseconds limit,
                      const BodySink& sink);

}  // namespace qelm::updates
