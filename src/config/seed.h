#pragma once
// First-run seeding of the chat and gacha settings and the default card
// pictures, and the one-time replacement of the old built-in gacha collection.
#include <string>
#include <string_view>

#include "core/error.h"

namespace qelm::config {

// Writes the default chat.json when none exists.
Status SeedChatConfig(const std::string& chatJSON);
// When gacha.json does not exist: copies the default card pictures into the
// media folder, then writes the default gacha.json. An existing gacha.json
// means the streamer has set the game up, so nothing is copied at all.
Status SeedGachaConfig(const std::string& gachaJSON, const std::string& mediaDir);
// Copies each default card picture to media/gacha/... unless a file is there
// already (a picture the streamer replaced survives).
Status SeedGachaMedia(const std::string& mediaDir);
// Replaces rarities, crafting and collections of a gacha.json that still holds
// the collection an early version wrote as its default. True when the file
// was rewritten; a missing or unreadable-as-object file is left alone.
Result<bool> UpgradeLegacyGachaDefault(const std::string& gachaJSON, const std::string& mediaDir);

namespace detail {
// True for the raw collections value of that early default.
bool IsLegacyGachaDefault(std::string_view collectionsRaw);
// False for an absent value and for exactly "null", "[]" or "{}".
bool HasJSONValue(std::string_view raw);
}  // namespace detail

}  // namespace qelm::config
