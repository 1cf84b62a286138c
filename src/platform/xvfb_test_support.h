#pragma once
// For tests that need an X display: a private Xvfb on a display number it
// chooses itself (-displayfd), so parallel tests never collide.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace qelm::platform::testing {

class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Whether the Xvfb program is there at all; tests skip only when it is not.
  static bool Installed() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

  // Starts the server; on failure why says what went wrong.
  bool Start(std::string& why, const char* screen = "640x480x24") {
    int fds[2];
    if (::pipe(fds) != 0) {
      why = "pipe failed";
      return false;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", screen,
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Xvfb compiles its keyboard map before it reports the display, which
    // takes seconds on a busy machine: the limit only ends a hang.
    while (::poll(&p, 1, 60000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
      why = "Xvfb did not report a display";
      return false;
    }
    display_ = ":" + number;
    return true;
  }

  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Standard output of a shell command.
inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// What the X clipboard holds as `target` (xclip's default when empty), once that is `want` or `limit` has
// passed. xclip exits as soon as its background child exists, and that child
// takes the selection a moment later, so a read straight after a copy can
// still find the previous owner or none.
inline std::string ClipboardOnceItIs(const std::string& want, const std::string& target,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string cmd = "xclip -o -selection clipboard" + (target.empty() ? "" : " -t '" + target + "'") + " 2>/dev/null";
  auto until = std::chrono::steady_clock::now() + limit;
  std::string got = CommandOutput(cmd);
  while (got != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = CommandOutput(cmd);
  }
  return got;
}

}  // namespace qelm::platform::testing
