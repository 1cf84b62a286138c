#pragma once
// The JSON value types by name only, for headers that merely declare
// functions taking or returning them; nlohmann's whole header is large, so
// a file that builds, reads or encodes values includes core/json.h itself.
#include <nlohmann/json_fwd.hpp>

namespace qelm {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

}  // namespace qelm
