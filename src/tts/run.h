#pragma once
// Runs a program to its end under a context: the input on its standard
// input, its standard error kept, killed when the context ends.
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/process.h"

namespace qelm::tts {

struct RunResult {
  Status exit;         // "exit status 1", "signal: killed", a start failure
  std::string stderrText;  // the last 64 KiB of its standard error
};

RunResult RunProgram(const Context& ctx, const platform::Command& cmd, std::string_view input);

}  // namespace qelm::tts
