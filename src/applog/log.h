#pragma once
// The process's one structured logger. Lines carry the time, the level, the
// message and key=value attributes; secrets never reach the file.
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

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
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Attr(std::string k, T v) : key(std::move(k)), value(fmt::format("{}", v)) {}
};

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Debug, msg, a); }
inline void Info(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Info, msg, a); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Warn, msg, a); }
inline void Error(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Error, msg, a); }

}  // namespace qelm::applog
