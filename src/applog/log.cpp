#include "applog/log.h"

#include <cstdio>
#include <mutex>

namespace qelm::applog {

// Until the file logger is set up everything goes to standard error.
void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level == Level::Debug) return;
  static std::mutex mu;
  static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  std::string line = fmt::format("level={} msg={}", names[static_cast<int>(level)], Quote(msg));
  for (const auto& a : attrs) line += fmt::format(" {}={}", a.key, Quote(a.value));
  std::lock_guard lk(mu);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace qelm::applog
