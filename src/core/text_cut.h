#pragma once
// Cutting a text to a length limit shown to people, counted in code points
// as CountCodePoints (core/text.h) counts them: ICU's UTF-8 reading, a byte
// that is no valid UTF-8 counting as one.
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qelm {

// The first n code points of s (s itself when it is no longer).
inline std::string FirstCodePoints(std::string_view s, size_t n) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t count = 0; i < len && count < n; ++count) {
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    (void)c;
  }
  return std::string(s.substr(0, static_cast<size_t>(i)));
}

}  // namespace qelm
