#pragma once
// The settings files' use of the raw member scanner of core/json_raw.h: the
// whole text is validated first, so a damaged file is told apart from one of
// another shape.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_raw.h"

namespace qelm::config::internal {

using qelm::RawLookup;
using qelm::RawMember;

// The members of a JSON object in file order (repeated keys kept). Fails when
// text is not valid JSON ("invalid JSON") or not an object.
Result<std::vector<RawMember>> RawObject(std::string_view text);
// The elements of a JSON array. Fails when text is not valid JSON or not an array.
Result<std::vector<std::string_view>> RawArray(std::string_view text);

}  // namespace qelm::config::internal
