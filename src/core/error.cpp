/*
 * Implements the walk down an Error's cause chain, the two ways of building an error around a
 * cause, and Quote, which renders text double-quoted and escaped. Is follows cause_ links starting
 * from this error, so a kind set on any link is found. Wrap and WithCause each copy the cause into
 * a new shared node that the new error owns. Quote reads the bytes once, decoding UTF-8 with
 * DecodeRune, and for each rune picks a named escape, the raw bytes, or a hex escape sized to the
 * code point.
 */
#include "core/error.h"

#include <cstdint>

#include <fmt/format.h>

namespace qelm {

bool Error::Is(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e;
  // The new link has no kind of its own; Is still finds the cause's kind through cause_. Wrapping
  // twice reads like "a: b: c".
  e.message_ = std::string(prefix) + ": " + cause.message_;
  e.cause_ = std::make_shared<Error>(cause);
  return e;
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e;
  e.message_ = std::move(message);
  e.cause_ = std::make_shared<Error>(cause);
  return e;
}

namespace {

// Decodes one UTF-8 sequence; returns the length, or 0 for an invalid byte.
size_t DecodeRune(std::string_view s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { out = c; return 1; }
  size_t n = 0;
  char32_t cp = 0, min = 0;
  // The lead byte sets the sequence length and the smallest code point that length may encode. For
  // example, 0xC3 0xA9 gives n=2 and cp=(0x03<<6)|0x29=0xE9, which is at least 0x80, so it is
  // accepted.
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms (such as 0xC0 0x80, giving cp 0, below min 0x80), values past U+10FFFF and
  // UTF-16 surrogates are refused, so Quote escapes those bytes one at a time.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return n;
}

bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;   // C1 controls
  if (r == 0xAD) return false;                 // soft hyphen
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x2064) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Matches every code point whose low 16 bits are FFFE or FFFF, in any plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    // An invalid byte is escaped alone and the scan resumes at the next byte, so one bad lead byte
    // does not swallow the valid text after it.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace qelm

// Delegating to the string_view formatter lets width, fill and precision specs apply to the
// message text.
fmt::format_context::iterator fmt::formatter<qelm::Error>::format(const qelm::Error& e,
                                                                  format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(e.Message(), ctx);
}
