#pragma once
// Finding JSON values as the exact bytes they were sent in, for data whose
// signature covers those bytes.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qelm::official {

// The first JSON value in text (after leading white space), validated, as
// the bytes it occupies. Text after it is not looked at.
Result<std::string_view> FirstJSONValue(std::string_view text);

// The members of a JSON object given as its exact text: each key (decoded)
// with its value's exact bytes, in the order they appear.
Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view object);

}  // namespace qelm::official
