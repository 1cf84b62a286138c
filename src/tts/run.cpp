#include "tts/run.h"

#include <chrono>
#include <thread>

#include "core/task_group.h"

namespace qelm::tts {

using namespace std::chrono_literals;

RunResult RunProgram(const Context& ctx, const platform::Command& cmd, std::string_view input) {
  RunResult out;
  auto child = platform::PipedChild::Start(cmd);
  if (!child) {
    out.exit = Fail(child.error());
    return out;
  }
  std::string text(input);
  // Each pipe has a thread of its own, so a child that writes much before
  // reading its input can never block us (nor we it).
  std::jthread writer = core::StartThread([&] {
    (void)child->WriteStdin(text);
    child->CloseStdin();
  });
  std::jthread errors = core::StartThread([&] {
    char buf[4096];
    for (;;) {
      auto n = child->ReadStderr(buf, sizeof buf);
      if (!n || *n == 0) return;
      out.stderrText.append(buf, *n);
      if (out.stderrText.size() > 64 * 1024) out.stderrText.erase(0, out.stderrText.size() - 64 * 1024);
    }
  });
  std::jthread output = core::StartThread([&] {
    char buf[4096];
    for (;;) {
      auto n = child->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) return;
    }
  });
  std::optional<Status> exit;
  while (!(exit = child->WaitFor(50ms))) {
    if (ctx.Done()) {
      (void)child->Kill();
      exit = child->Wait();
      break;
    }
  }
  writer.join();
  errors.join();
  output.join();
  out.exit = *exit;
  return out;
}

}  // namespace qelm::tts
