/*
 * Creates a settings file from its embedded default on first use, and reads and writes settings
 * files. SeedFile leaves an existing file alone, so once the file exists LoadOrCreate returns the
 * user's bytes unchanged.
 */
#include "config/internal.h"

#include "config/defaults.h"
#include "platform/platform.h"

namespace qelm::config::internal {

Status SeedFile(const std::string& path, std::string_view defaultName, unsigned mode) {
  auto exists = platform::Exists(path);
  if (!exists) return Fail(exists.error());
  if (*exists) return {};
  auto data = ReadDefault(defaultName);
  if (!data) return Fail(data.error());
  return platform::WriteFileAtomic(path, *data, mode);
}

Result<std::string> LoadOrCreate(const std::string& path, std::string_view defaultName, unsigned mode) {
  // A failed seed returns here, so the read never runs on a file that may still be missing.
  if (auto s = SeedFile(path, defaultName, mode); !s) return Fail(s.error());
  return platform::ReadFile(path);
}

Status SaveJSON(const std::string& path, const ordered_json& v, unsigned mode) {
  return platform::WriteJSONFile(path, v, mode);
}

}  // namespace qelm::config::internal
