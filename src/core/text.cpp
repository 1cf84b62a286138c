/*
 * Implements the Unicode trimming, code point counting and lower-casing declared in text.h,
 * reading UTF-8 through ICU.
 */
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace qelm {

std::string_view TrimUnicodeSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t b = 0, e = s.size();
  while (b < e) {
    auto i = static_cast<int32_t>(b);
    UChar32 c;
    U8_NEXT(p, i, static_cast<int32_t>(e), c);
    // A negative c means the bytes are not valid UTF-8; they count as text, so trimming stops
    // there.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    b = static_cast<size_t>(i);
  }
  while (e > b) {
    auto i = static_cast<int32_t>(e);
    UChar32 c;
    // U8_PREV steps back from e and never goes below b, so the front already trimmed is not read
    // again.
    U8_PREV(p, static_cast<int32_t>(b), i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    e = static_cast<size_t>(i);
  }
  return s.substr(b, e - b);
}

size_t CountCodePoints(std::string_view s) {
  return static_cast<size_t>(
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).countChar32());
}

std::string LowerUnicode(std::string_view s) {
  bool ascii = true;
  for (unsigned char ch : s) {
    if (ch >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII skips the ICU round trip, since AsciiLower gives the same result for those bytes.
  if (ascii) return AsciiLower(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace qelm
