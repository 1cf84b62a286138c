/*
 * Turns records into single key=value lines and writes each one under a mutex to the process-wide
 * sink, which starts as a redacting stderr writer. Setup swaps in a redacting chain ending in the
 * size-rotated qelm.log, opens crash.log and installs the crash handlers. Its close function logs
 * a last line and, through a generation count, undoes shared state only while no later Setup has
 * replaced it. Plain text takes the same path once set up, or goes straight to stderr.
 */
#include "applog/log.h"

#include <unicode/uchar.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "applog/crash.h"
#include "applog/rotator.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"

namespace qelm::applog {

namespace {

using SysClock = std::chrono::system_clock;

constexpr std::int64_t kMaxLogBytes = 2 * 1024 * 1024;
constexpr int kKeepLogs = 3;

struct LocalParts {
  std::tm tm{};
  int millis = 0;
};

// Integer division truncates toward zero, so -1500 ms first gives -1 s and -500 ms, which the
// correction below turns into -2 s and 500 ms.
LocalParts Local(SysClock::time_point t) {
  LocalParts p;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  p.millis = static_cast<int>(ms % 1000);
  if (p.millis < 0) {
    p.millis += 1000;
    --secs;
  }
  localtime_r(&secs, &p.tm);
  return p;
}

std::string LocalStamp(SysClock::time_point t) {
  LocalParts p = Local(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.millis);
}

std::string LocalRFC3339(SysClock::time_point t) {
  LocalParts p = Local(t);
  // tm_gmtoff is seconds east of UTC: 10800 becomes 180 minutes and "+03:00", -16200 becomes -270
  // and "-04:30", and zero gives "Z".
  long off = p.tm.tm_gmtoff / 60;
  std::string zone = off == 0 ? "Z" : fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.millis, zone);
}

// Whether a value must be written quoted: empty, or holding a blank, "=",
// a double quote, a control character, a Unicode space, a non-printable
// character or a byte that is not UTF-8.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // c <= ' ' covers the space and every ASCII control character.
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
      ++i;
      continue;
    }
    UChar32 cp = 0;
    int32_t at = static_cast<int32_t>(i);
    // ICU's U8_NEXT decodes one sequence and moves at past it. A malformed or cut-off sequence
    // yields a negative cp, which forces quoting.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), cp);
    if (cp < 0 || u_isUWhiteSpace(cp) || !u_isprint(cp)) return true;
    i = static_cast<size_t>(at);
  }
  return false;
}

void AppendField(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line.push_back(' ');
  line += NeedsQuoting(key) ? Quote(key) : std::string(key);
  line.push_back('=');
  line += NeedsQuoting(value) ? Quote(value) : std::string(value);
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// The logger of the process. mu serialises whole records, so each line
// reaches the sink as one write; sink is never null.
struct State {
  std::mutex mu;
  std::shared_ptr<Sink> sink = std::make_shared<RedactingWriter>(std::make_shared<StderrSink>());
  bool setUp = false;  // plain text goes through the logger
  // Raised by each successful Setup; a close function compares it so that closing an older Setup
  // leaves a newer one in place.
  std::uint64_t generation = 0;
};

State& S() {
  static State* s = new State;  // never destroyed: threads may log during exit
  return *s;
}

void WriteRecord(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line = FormatLine(SysClock::now(), level, msg, attrs);
  State& s = S();
  std::lock_guard lk(s.mu);
  (void)s.sink->Write(line);  // a line that cannot be written is dropped
}

}  // namespace

// key is declared before value, so it is initialised first, and the comparison reads the moved-in
// key rather than the moved-from k.
Attr::Attr(std::string k, std::chrono::system_clock::time_point t)
    : key(std::move(k)), value(key == "time" ? LocalStamp(t) : LocalRFC3339(t)) {}

std::string FormatLine(SysClock::time_point t, Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line;
  line.reserve(64 + msg.size());
  AppendField(line, "time", LocalStamp(t));
  AppendField(line, "level", LevelName(level));
  AppendField(line, "msg", msg);
  for (const auto& a : attrs) AppendField(line, a.key, SecretKey(a.key) ? kHidden : std::string_view(a.value));
  line.push_back('\n');
  return line;
}

void Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  // Debug records return before formatting, so none ever reaches a sink.
  if (level == Level::Debug) return;
  WriteRecord(level, msg, attrs);
}

void Plain(std::string_view text) {
  State& s = S();
  {
    std::lock_guard lk(s.mu);
    // Before Setup and after its close, the text skips formatting and redaction and goes to stderr
    // as is, with a newline added when missing.
    if (!s.setUp) {
      std::string line(text);
      if (!line.ends_with('\n')) line.push_back('\n');
      (void)WriteFD(STDERR_FILENO, line);
      return;
    }
  }
  // The lock is released first because WriteRecord takes the same non-recursive mutex.
  WriteRecord(Level::Info, text, {});
}

Result<CloseFn> Setup(const std::string& logsDir, std::string_view version) {
  if (auto st = platform::MkdirAll(logsDir, 0755); !st) return FailWrap("create logs folder", st.error());
  auto rot = Rotator::Open(platform::Join(logsDir, "qelm.log"), kMaxLogBytes, kKeepLogs);
  if (!rot) return Fail(rot.error());
  std::shared_ptr<Rotator> rotator = std::move(*rot);

  std::shared_ptr<Sink> chain;
  const char* toStderr = std::getenv("QELM_LOG_STDERR");
  if (toStderr != nullptr && std::string_view(toStderr) == "1") {
    chain = std::make_shared<RedactingWriter>(
        std::make_shared<FanOut>(rotator, std::make_shared<RedactingWriter>(std::make_shared<StderrSink>())));
  } else {
    chain = std::make_shared<RedactingWriter>(rotator);
  }

  State& s = S();
  std::uint64_t generation;
  {
    std::lock_guard lk(s.mu);
    // The sink changes before the first Info below, so that line already lands in qelm.log.
    s.sink = chain;
    s.setUp = true;
    generation = ++s.generation;
  }
  // The handlers are installed even when crash.log did not open; reports then go to stderr only.
  bool crashOpen = OpenCrashFile(platform::Join(logsDir, "crash.log"));
  InstallCrashHandlers();

  Info("QELM запущен", {{"version", version}, {"os", platform::OSName()}, {"arch", platform::ArchName()}});

  auto closed = std::make_shared<std::atomic<bool>>(false);
  return CloseFn([rotator, crashOpen, generation, closed] {
    // The flag is shared by every copy of the returned function, so only the first call of any
    // copy does the work.
    if (closed->exchange(true)) return;
    State& s = S();
    Info("QELM завершает работу");
    bool current;
    {
      std::lock_guard lk(s.mu);
      current = s.generation == generation;
      // After a later Setup, setUp stays true and its crash file stays open; this Setup's rotator
      // is closed either way.
      if (current) s.setUp = false;
    }
    (void)rotator->Close();
    if (crashOpen && current) CloseCrashFile();
  });
}

}  // namespace qelm::applog
