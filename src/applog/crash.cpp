#include "applog/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include "core/task_group.h"

namespace qelm::applog {

namespace {

constexpr off_t kMaxCrashBytes = 1024 * 1024;
constexpr int kMaxFrames = 64;

std::atomic<int> crashFD{-1};
std::atomic<bool> reporting{false};

// Everything below down to the signal handler must stay async-signal-safe:
// no allocation, no locks, no stdio; only write(2) and plain arithmetic.

void Put(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Writes to the crash file (when open) and to standard error.
void Both(const char* s, size_t n) {
  int fd = crashFD.load();
  if (fd >= 0) Put(fd, s, n);
  Put(STDERR_FILENO, s, n);
}
void Both(const char* s) { Both(s, std::strlen(s)); }

// Decimal digits of v, zero-padded to width, into buf; returns the end.
char* Digits(char* buf, unsigned long long v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *buf++ = tmp[--n];
  return buf;
}

char* Hex(char* buf, unsigned long long v) {
  static const char hex[] = "0123456789abcdef";
  *buf++ = '0';
  *buf++ = 'x';
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = hex[v & 15];
    v >>= 4;
  } while (v > 0);
  while (n > 0) *buf++ = tmp[--n];
  return buf;
}

// "2026-01-02 03:04:05 UTC", from the clock alone (localtime is not safe here).
char* UTCStamp(char* buf) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = ts.tv_sec;
  long long days = secs / 86400, rem = secs % 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  long long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  buf = Digits(buf, static_cast<unsigned long long>(y), 4);
  *buf++ = '-';
  buf = Digits(buf, static_cast<unsigned long long>(m), 2);
  *buf++ = '-';
  buf = Digits(buf, static_cast<unsigned long long>(d), 2);
  *buf++ = ' ';
  buf = Digits(buf, static_cast<unsigned long long>(rem / 3600), 2);
  *buf++ = ':';
  buf = Digits(buf, static_cast<unsigned long long>(rem / 60 % 60), 2);
  *buf++ = ':';
  buf = Digits(buf, static_cast<unsigned long long>(rem % 60), 2);
  std::memcpy(buf, " UTC", 4);
  return buf + 4;
}

void ReportHeader() {
  char buf[96];
  char* p = buf;
  std::memcpy(p, "\n===== QELM crash ", 18);
  p = UTCStamp(p + 18);
  std::memcpy(p, ", pid ", 6);
  p = Digits(p + 6, static_cast<unsigned long long>(::getpid()), 1);
  std::memcpy(p, " =====\n", 7);
  Both(buf, static_cast<size_t>(p + 7 - buf));
}

void ReportStack() {
  Both("stack:\n");
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  int fd = crashFD.load();
  if (fd >= 0) backtrace_symbols_fd(frames, n, fd);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (aborted)";
    case SIGTRAP: return "SIGTRAP (trap)";
  }
  return "unknown";
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  // A second fault while reporting, or a fault on another thread meanwhile,
  // ends the process the ordinary way (the handler was reset on entry).
  if (!reporting.exchange(true)) {
    int saved = errno;
    ReportHeader();
    char buf[64];
    char* p = buf;
    std::memcpy(p, "fatal signal ", 13);
    p = Digits(p + 13, static_cast<unsigned long long>(sig), 1);
    *p++ = ' ';
    Both(buf, static_cast<size_t>(p - buf));
    Both(SignalName(sig));
    if (sig == SIGSEGV || sig == SIGBUS) {
      p = buf;
      std::memcpy(p, " at address ", 12);
      p = Hex(p + 12, reinterpret_cast<unsigned long long>(info->si_addr));
      Both(buf, static_cast<size_t>(p - buf));
    }
    Both("\n");
    ReportStack();
    errno = saved;
  } else {
    // Another thread is writing its report; let it finish first.
    timespec wait{2, 0};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
  // SA_RESETHAND put back the default action; the signal is blocked while
  // this runs, so it takes effect as soon as the handler returns.
  ::raise(sig);
}

[[noreturn]] void OnTerminate() {
  if (!reporting.exchange(true)) {
    std::string msg = "terminate called without an active exception";
    if (std::exception_ptr ep = std::current_exception()) {
      const char* type = "unknown type";
      char* demangled = nullptr;
      if (auto* ti = abi::__cxa_current_exception_type()) {
        int status = 0;
        demangled = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
        type = demangled != nullptr ? demangled : ti->name();
      }
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        msg = std::string("uncaught exception ") + type + ": " + e.what();
      } catch (...) {
        msg = std::string("uncaught exception ") + type;
      }
      std::free(demangled);
    }
    ReportHeader();
    msg.push_back('\n');
    Both(msg.data(), msg.size());
    ReportStack();
  }
  // The abort below must not report a second time.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

alignas(16) char altStack[64 * 1024];

// The spare stack of one thread other than the first.
constexpr size_t kThreadAltStack = 64 * 1024;
struct ThreadAltStack {
  void* mem = nullptr;
  ~ThreadAltStack() {
    if (mem == nullptr) return;
    // The thread is ending: the kernel must not keep pointing at memory that
    // is about to go.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    ::munmap(mem, kThreadAltStack);
  }
};
thread_local ThreadAltStack threadAltStack;

}  // namespace

void PrepareThread() {
  if (threadAltStack.mem != nullptr) return;
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return;  // has one already
  void* mem = ::mmap(nullptr, kThreadAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kThreadAltStack;
  if (sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, kThreadAltStack);
    return;
  }
  threadAltStack.mem = mem;
}

bool OpenCrashFile(const std::string& path) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxCrashBytes) flags |= O_TRUNC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return false;
  int old = crashFD.exchange(fd);
  if (old >= 0) ::close(old);
  return true;
}

void CloseCrashFile() {
  int fd = crashFD.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void InstallCrashHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace loads its unwinder on first use; do that now, not in a
    // signal handler.
    void* frames[4];
    (void)backtrace(frames, 4);
    // A stack overflow leaves no stack to report on: give this thread a
    // spare one.
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
    // Background work started through the task group gets its spare stack
    // the same way.
    core::SetThreadStartHook(&PrepareThread);
  });
}

}  // namespace qelm::applog
