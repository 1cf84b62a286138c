#pragma once
// Splitting JSON into the exact texts of its members, for the few places that
// must tell "[]" from "[ ]" or keep values they do not understand.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qelm::config::internal {

struct RawMember {
  std::string key;
  std::string_view raw;  // the value's bytes as written, without surrounding space
};

// The members of a JSON object in file order (repeated keys kept). Fails when
// text is not valid JSON or not an object.
Result<std::vector<RawMember>> RawObject(std::string_view text);
// The elements of a JSON array. Fails when text is not valid JSON or not an array.
Result<std::vector<std::string_view>> RawArray(std::string_view text);
// The last value of key among members, or an empty view when absent.
std::string_view RawLookup(const std::vector<RawMember>& members, std::string_view key);

}  // namespace qelm::config::internal
