#pragma once
// The default files compiled into the program: app.json (made from the build
// settings), chat.json, gacha.json and the card pictures under gacha-media.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/embed.h"
#include "core/error.h"

namespace qelm::config {

// name is the embedded path, e.g. "defaults/chat.json".
std::optional<std::string_view> FindDefault(std::string_view name);
// FindDefault as an error value: a missing file is
// "read default <name>: file does not exist".
Result<std::string_view> ReadDefault(std::string_view name);
// Every embedded default whose path starts with prefix, in path order.
std::vector<embed::File> DefaultsUnder(std::string_view prefix);

}  // namespace qelm::config
