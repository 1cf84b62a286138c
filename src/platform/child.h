#pragma once
// Starting helper programs (xdg-open, xclip) without a shell: the arguments
// go to the program as they are, so no text can change what runs.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qelm::platform {

// Error kind of a program that is not installed.
inline constexpr std::string_view kProgramNotFound = "platform.program_not_found";

// Starts argv (argv[0] looked up in PATH) with standard output and error on
// /dev/null. With input, the child reads it from a pipe that is closed after
// the text was written; without it, standard input is /dev/null.
Result<pid_t> StartChild(const std::vector<std::string>& argv, std::optional<std::string_view> input = std::nullopt);

// Waits for the child; its exit code, 128 + signal when it was killed, or an
// error when it is still running after limit (it is then killed and reaped).
Result<int> WaitChild(pid_t pid, std::chrono::milliseconds limit);

// Reaps the child on a thread of its own once it ends; the caller does not wait.
void ReapInBackground(pid_t pid);

}  // namespace qelm::platform
