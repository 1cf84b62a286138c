#pragma once

#include <string>
#include <string_view>

namespace qelm {

// Percent-encodes every byte of `s` but ASCII letters, digits and the bytes in `keep`. The
// places that build addresses differ only in which punctuation they leave as it is (a path
// keeps "/", a URI component keeps none of the reserved set), so the loop is written once.
inline std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace qelm
