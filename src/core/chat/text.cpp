/*
 * UTF-8 text helpers for the chat bus, built on ICU. Text is decoded to code points and encoded
 * back, trimmed and lower-cased through core/text.h, cut by code point count, normalized as
 * channel or login names, and split on Unicode white space. SplitSpace goes through CodePoints and
 * ToUTF8, so its pieces carry U+FFFD where the input had invalid bytes.
 */
#include "core/chat/text.h"

#include "core/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qelm::chat {

bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past one sequence and sets c negative when the bytes are malformed.
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string ToUTF8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), err);
    // U8_APPEND flags values that cannot be encoded, such as surrogates or values above U+10FFFF;
    // those are dropped.
    if (err) continue;
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

std::string Trim(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

std::string Lower(std::string_view s) { return LowerUnicode(s); }

std::string TrimLower(std::string_view s) { return Lower(Trim(s)); }

// Only lead bytes are counted. Example: "aé" is 61 C3 A9; with max 1, count reaches 1 at byte 1,
// the lead byte of "é", so "a" is returned.
std::string CutCodePoints(std::string_view s, size_t max) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == max) return std::string(s.substr(0, i));
    ++count;
  }
  return std::string(s);
}

std::string ChannelLogin(std::string_view s) {
  std::string c = TrimLower(s);
  // Only one "#" is removed: "##x" becomes "#x".
  if (c.starts_with("#")) c.erase(0, 1);
  return c;
}

std::vector<std::string> SplitSpace(std::string_view s) {
  std::vector<std::string> out;
  std::u32string cps = CodePoints(s);
  std::u32string cur;
  for (char32_t c : cps) {
    if (IsSpace(c)) {
      if (!cur.empty()) out.push_back(ToUTF8(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(ToUTF8(cur));
  return out;
}

}  // namespace qelm::chat
