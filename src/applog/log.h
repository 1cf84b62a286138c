#pragma once
// The process's one structured logger. Lines carry the time, the level, the
// message and key=value attributes; secrets never reach the file.
//
// Until Setup runs, lines go to standard error. Setup sends them to
// <logs>/qelm.log (rotated at 2 MiB, three older files qelm.1.log ...
// qelm.3.log kept) and, when QELM_LOG_STDERR is exactly "1", to standard
// error as well. Attributes whose names mark a secret are written as
// "[скрыто]", and every line passes the redaction patterns (Redact) first.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "core/error.h"

namespace qelm::applog {

enum class Level { Debug, Info, Warn, Error };

struct Attr {
  std::string key;
  std::string value;
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, const qelm::Error& e) : key(std::move(k)), value(e.Message()) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  // A point in time: local "2006-01-02 15:04:05.000" for an attribute named
  // "time", local RFC 3339 with milliseconds for any other.
  Attr(std::string k, std::chrono::system_clock::time_point t);
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Attr(std::string k, T v) : key(std::move(k)), value(fmt::format("{}", v)) {}
};

void Log(Level level, std::string_view msg, std::span<const Attr> attrs);
inline void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
inline void Debug(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Debug, msg, a); }
inline void Info(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Info, msg, a); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Warn, msg, a); }
inline void Error(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Error, msg, a); }

// A plain text message from a component that has no structured logging
// (a toolkit's own messages): an INFO record while the log is set up,
// a bare line on standard error before Setup and after its close.
void Plain(std::string_view text);

// The attribute value written in place of a secret.
inline constexpr std::string_view kHidden = "[скрыто]";

using CloseFn = std::function<void()>;

// Creates logsDir, opens qelm.log and crash.log there, installs the crash
// handlers and writes the first line "QELM запущен" with version, os and
// arch. The close operation writes "QELM завершает работу" and closes the
// files; records logged after it are dropped. On error nothing changed and
// the caller should go on without a log file (lines stay on stderr).
Result<CloseFn> Setup(const std::string& logsDir, std::string_view version);

// The support text: header, then every log file of logsDir (LogFiles
// order), each behind "===== <name> =====" and redacted; when longer than
// limit (limit > 0), only its newest whole lines behind a cut note.
Result<std::string> Collect(const std::string& logsDir, std::string_view header, std::int64_t limit);
// crash.log when not empty, then qelm*.log oldest first; a missing folder
// gives an empty list.
Result<std::vector<std::string>> LogFiles(const std::string& logsDir);

// Whether an attribute of this name holds a secret.
bool SecretKey(std::string_view name);
// Applies the seven redaction patterns to text.
std::string Redact(std::string_view text);
// One record in the line format, newline included, secrets by name hidden
// (not yet redacted by pattern).
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::span<const Attr> attrs);

}  // namespace qelm::applog
