#pragma once
// File steps shared by the settings loaders and the seeding.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace qelm::config::internal {

// Reads path; when it does not exist, first writes the embedded default there
// unchanged (with mode). Returns the file's bytes.
Result<std::string> LoadOrCreate(const std::string& path, std::string_view defaultName, unsigned mode);
// The settings-file form (two-space indent, final newline), replaced atomically.
Status SaveJSON(const std::string& path, const ordered_json& v, unsigned mode);
// Writes the embedded default to path unless something is there already.
Status SeedFile(const std::string& path, std::string_view defaultName, unsigned mode);

}  // namespace qelm::config::internal
