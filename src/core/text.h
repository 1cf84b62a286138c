#pragma once
// Case and white space of text, in two rules:
//  - protocol words (schemes, host names, header names and values, settings
//    keys): ASCII only, byte by byte, inline here;
//  - text people write (names, messages, titles): Unicode White_Space at the
//    ends and root-locale lower case, as pasted names carry no-break and
//    ideographic spaces and Cyrillic capitals (text.cpp, through ICU).
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace qelm {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// s without the copies of c at its end ("https://host//" -> "https://host"
// for '/').
inline std::string_view TrimTrailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// s without Unicode White_Space at either end (ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes
// that are no valid UTF-8 count as text.
std::string_view TrimUnicodeSpace(std::string_view s);
// The number of Unicode code points, the "characters" of a length limit
// shown to people (a byte that is no valid UTF-8 counts as one).
size_t CountCodePoints(std::string_view s);
// Lower case of every letter (root locale, so the same on every machine).
std::string LowerUnicode(std::string_view s);

}  // namespace qelm
