#pragma once
// Small text helpers of this package; trimming and letter case come from
// core/text.h.
#include <string>
#include <string_view>

#include "core/text.h"

namespace qelm::obs::detail {

// Replaces the first `from` by `to`.
inline std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace qelm::obs::detail
