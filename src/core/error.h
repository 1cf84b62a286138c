#pragma once
// Errors are values. An Error carries its full text, an optional cause (so a
// caller can look down the chain for a kind, the way sentinel errors are
// tested), a kind tag and an optional typed detail (for errors that carry
// fields, such as an HTTP status).
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// Only fmt's core: Failf needs format_string and format, which the library
// compiles once. The whole of <fmt/format.h> would cost every file that
// includes this header (nearly all of them) its parse; a file that needs
// more of fmt (join, chrono, buffers) includes it itself.
#include <fmt/core.h>

namespace qelm {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string kind, std::string message)
      : message_(std::move(message)), kind_(std::move(kind)) {}

  // The whole text, causes included ("open sqlite: disk full").
  const std::string& Message() const { return message_; }
  const std::string& What() const { return message_; }
  // The kind tag of this link only; use Is() to search the chain.
  const std::string& Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // Attaches a typed detail, found again with As<T>().
  template <class T>
  Error&& WithDetail(T value) && {
    detail_ = std::make_shared<std::any>(std::move(value));
    return std::move(*this);
  }
  template <class T>
  Error& WithDetail(T value) & {
    detail_ = std::make_shared<std::any>(std::move(value));
    return *this;
  }

  // True when this error or any cause has the kind.
  bool Is(std::string_view kind) const;
  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->detail_) {
        if (const T* v = std::any_cast<T>(e->detail_.get())) return v;
      }
    }
    return nullptr;
  }

  // Wraps cause behind "prefix: ".
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A new error with the given text whose cause stays reachable.
  static Error WithCause(std::string message, const Error& cause);

 private:
  std::string message_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> detail_;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// "prefix: <cause>", keeping the cause reachable.
inline Error Wrap(std::string_view prefix, const Error& cause) { return Error::Wrap(prefix, cause); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}

// Shared kinds used by more than one package.
namespace kind {
inline constexpr std::string_view kCanceled = "context.canceled";
inline constexpr std::string_view kDeadline = "context.deadline";
inline constexpr std::string_view kNotFound = "not_found";  // "sql: no rows in result set"
}  // namespace kind

// The %q form: double quotes, backslash escapes, printable Unicode kept.
std::string Quote(std::string_view s);

}  // namespace qelm

// An Error formats as its message, with the string's format specs. The
// body is in error.cpp: the string formatter's own body lives in
// <fmt/format.h>, which this header leaves out.
template <>
struct fmt::formatter<qelm::Error> : fmt::formatter<std::string_view> {
  format_context::iterator format(const qelm::Error& e, format_context& ctx) const;
};
