#pragma once
// gacha.json: the card game's settings record, how it is read (older
// layouts included), normalised, checked before a save and written.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "services/gacha/styles.h"

namespace qelm::gacha {

struct Rarity {
  std::string ID, Name, Color;
  int64_t Order = 0;
  bool operator==(const Rarity&) const = default;
};

struct CraftingConfig {
  bool Enabled = false;
  std::map<std::string, int64_t> DustByRarity, CraftCostByRarity;
  bool operator==(const CraftingConfig&) const = default;
};

struct RewardBinding {
  std::string RewardID;
  int64_t Spins = 0;
  bool operator==(const RewardBinding&) const = default;
};

struct DonationRule {
  bool Enabled = false;
  double Price = 0;
  int64_t MaxSpins = 0;
  bool operator==(const DonationRule&) const = default;
};

struct Item {
  std::string ID, Name, Rarity;
  int64_t Weight = 0;  // older files only; never written
  std::string Image;   // older files only; never written
  std::map<std::string, std::string> Assets;
  bool operator==(const Item&) const = default;
};

struct Collection {
  std::string CardBack, ID, Name, Style, Reveal, Enter, Exit;
  std::map<std::string, std::string> OverlayFields;
  std::map<std::string, int64_t> RarityWeights;
  std::string RewardID;  // older files only; moved into Rewards on loading
  std::vector<RewardBinding> Rewards;
  std::optional<DonationRule> Donation;
  std::vector<Item> Items;
  bool operator==(const Collection&) const = default;
};

struct CommandSpec {
  bool Enabled = false;
  std::string Trigger;
  int64_t CooldownSec = 0;
  bool operator==(const CommandSpec&) const = default;
};

struct CompleteAnnounce {
  bool Enabled = false;
  std::string Chat, Overlay;
  bool operator==(const CompleteAnnounce&) const = default;
};

struct CommandsConfig {
  CommandSpec Info, Stats, DustBalance, Dust, Craft;
  CompleteAnnounce Complete;
  bool operator==(const CommandsConfig&) const = default;
};

struct FileConfig {
  OverlaySettings Overlay;
  std::vector<Rarity> Rarities;
  CraftingConfig Crafting;
  std::vector<Collection> Collections;
  CommandsConfig Commands;
  bool operator==(const FileConfig&) const = default;
};

void to_json(ordered_json& j, const Rarity& r);
void to_json(ordered_json& j, const CraftingConfig& c);
void to_json(ordered_json& j, const RewardBinding& b);
void to_json(ordered_json& j, const DonationRule& d);
void to_json(ordered_json& j, const Item& i);
void to_json(ordered_json& j, const Collection& c);
void to_json(ordered_json& j, const CommandSpec& s);
void to_json(ordered_json& j, const CompleteAnnounce& a);
void to_json(ordered_json& j, const CommandsConfig& c);
void to_json(ordered_json& j, const FileConfig& c);

// Readers of the JSON forms (unknown keys ignored; a value of the wrong
// type is recorded on the reader).
void ReadJSON(const JSONReader& r, Rarity& out);
void ReadJSON(const JSONReader& r, Item& out);
void ReadJSON(const JSONReader& r, Collection& out);
void ReadJSON(const JSONReader& r, FileConfig& out);

// The settings as the gacha screen saves them. The screen always sends
// every top-level key, so a record without one (null, [], {} among them) is
// refused with the key named: reading it as the file reader does would
// save a game without rarities and collections, and the sweep would then
// delete every card's pictures. Only an explicit empty list empties one.
struct SavedConfig {
  FileConfig Config;
};
void ReadJSON(const JSONReader& r, SavedConfig& out);

// The file's text: parse, then migrate. Errors "parse gacha config: %w".
Result<FileConfig> ParseConfig(std::string_view text);

inline constexpr std::string_view kDefaultCompleteChat = "Поздравляем, {user}! Коллекция «{collection}» собрана.";
inline constexpr std::string_view kDefaultCompleteOverlay = "Коллекция собрана!";

// Older layouts and missing parts brought to the current form.
FileConfig migrateFileConfig(FileConfig c);
void migrateCollection(Collection& c, std::map<std::string, Rarity>& rarities, int64_t& maxOrder);
void normalizeRewards(Collection& c);
void normalizeItem(Item& it);
void normalizeCollection(Collection& c);
std::optional<DonationRule> normalizeDonationRule(std::optional<DonationRule> rule);
CraftingConfig migrateCrafting(CraftingConfig c);
CommandsConfig normalizeCommands(CommandsConfig c);
// The normalised settings or the first failure.
Result<FileConfig> validateFileConfig(const FileConfig& in);
// The rule of rarity, collection and card ids; the trimmed id.
Result<std::string> sanitizeID(std::string_view id);

// The first collection (normalised) whose bindings hold the trimmed reward
// id, with that binding's pulls.
std::optional<std::pair<Collection, int64_t>> bindingForReward(const std::vector<Collection>& collections,
                                                               std::string_view rewardID);
std::vector<std::string> pendingRewardIDs(const Collection& c);
std::string titleRarity(std::string_view id);
bool knownOverlayStyle(std::string_view style);
// Changes of this key reload the overlay pages.
std::string overlayLayoutKey(const FileConfig& c);

}  // namespace qelm::gacha
