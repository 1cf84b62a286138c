#pragma once
// The pure parts of the card game's chat commands: which commands exist,
// how a dust or craft argument names a card, and the texts they answer.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/gacha/config.h"

namespace qelm::gacha {

struct ItemTarget {
  Collection Col;
  Item Card;
};

// The card a dust or craft argument names: "[collection] card", by id or
// name, ignoring case.
Result<ItemTarget> resolveItemTarget(const std::vector<Collection>& cols, std::string_view args);
Result<Collection> findCollectionByNameOrID(const std::vector<Collection>& cols, std::string_view text);
Result<Item> findItemByNameOrID(std::string_view text, const Collection& col);
// "Обычная 5, Редкая 1": the settings' rarities in order, then the rest by key.
std::string compactRarityCounts(const std::map<std::string, int64_t>& counts, const FileConfig& cfg);
// The exchange's failures that chat answers in Russian.
Error chatMutationError(const Error& err);

}  // namespace qelm::gacha
