#pragma once
// JSON values as the exact bytes they were written in, for data whose
// signature covers those bytes and for the few places that must tell "[]"
// from "[ ]" or keep members they do not understand.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qelm {

struct RawMember {
  std::string key;       // decoded
  std::string_view raw;  // the value's bytes as written, without surrounding space
};

// The first JSON value in text (after leading white space), validated, as
// the bytes it occupies. Text after it is not looked at.
Result<std::string_view> FirstJSONValue(std::string_view text);

// The members of a JSON object given as its exact text, in the order they
// appear (a repeated key is kept each time). Fails with "not a JSON object".
Result<std::vector<RawMember>> RawMembers(std::string_view object);
// The elements of a JSON array given as its exact text. Fails with "not a
// JSON array".
Result<std::vector<std::string_view>> RawElements(std::string_view array);

// The last value of key among members (as a JSON object means it), or an
// empty view when absent.
std::string_view RawLookup(const std::vector<RawMember>& members, std::string_view key);

}  // namespace qelm
