/*
 * Looks up the default files compiled into the program by their embedded path. FindDefault tries
 * the app default set before the general defaults, so a name in both resolves to the first;
 * listing by prefix covers only the general set.
 */
#include "config/defaults.h"

#include "embed_config_app_default.h"
#include "embed_config_defaults.h"

namespace qelm::config {

std::optional<std::string_view> FindDefault(std::string_view name) {
  for (const embed::FS* fs : {&embed::config_app_default(), &embed::config_defaults()}) {
    if (auto data = fs->Find(name)) return data;
  }
  return std::nullopt;
}

Result<std::string_view> ReadDefault(std::string_view name) {
  if (auto data = FindDefault(name)) return *data;
  return Failf("read default {}: file does not exist", name);
}

std::vector<embed::File> DefaultsUnder(std::string_view prefix) {
  return embed::config_defaults().Under(prefix);
}

}  // namespace qelm::config
