/*
 * Reads, writes, migrates and checks the card game's settings. ParseConfig turns text into JSON,
 * fills a FileConfig through the ReadJSON overloads and, only when the reader reports no error,
 * hands it to migrateFileConfig. That step rebuilds the rarity list from declared and used
 * rarities, derives missing weights, moves legacy card fields into assets and fills command
 * defaults. validateFileConfig runs the migration again, then rejects bad or duplicate ids,
 * unknown styles, rewards bound to two collections and overflowing weights, and normalizes each
 * collection. The to_json overloads write keys in a fixed order and leave out empty optional ones.
 */
#include "services/gacha/config.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/chat/text.h"

namespace qelm::gacha {

namespace {

using chat::Trim;

// A whole price as an integer, else as a number, as Go's encoder writes it.
ordered_json plainNumber(double v) {
  // 150.0 is written as 150 and 99.5 stays a double. NaN and infinities stay doubles. The 9e15
  // bound stays below 2^53, where every whole double still converts to the exact integer.
  double whole = 0;
  if (std::isfinite(v) && std::modf(v, &whole) == 0.0 && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

template <class V>
ordered_json mapJSON(const std::map<std::string, V>& m) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : m) j[k] = v;  // std::map keeps byte order
  return j;
}

// A non-object gives an empty map. Absent members are skipped, so only present values are read as
// integers.
std::map<std::string, int64_t> intMap(const JSONReader& r) {
  std::map<std::string, int64_t> out;
  if (!r.Expect(JSONKind::Object)) return out;
  for (const auto& [k, v] : r.Members())
    if (v.Present()) out[k] = v.AsInt();
  return out;
}

// A missing or non-object spec stays as it was, all zero, which normalizeSpec later treats as
// unset and fills with defaults.
void readSpec(const JSONReader& r, CommandSpec& s) {
  if (!r.Expect(JSONKind::Object)) return;
  s.Enabled = r.Bool("enabled");
  s.Trigger = r.Str("trigger");
  s.CooldownSec = r.Int("cooldownSec");
}

// Cleans a price map: trimmed keys, no empty keys, no negative values.
std::map<std::string, int64_t> sanitizePriceMap(const std::map<std::string, int64_t>& in) {
  // Example: {" rare ": 10, "": 3, "epic": -1} gives {"rare": 10}. When keys collide after
  // trimming, the value of the key later in byte order wins.
  std::map<std::string, int64_t> out;
  for (const auto& [k, v] : in) {
    std::string key = Trim(k);
    if (key.empty() || v < 0) continue;
    out[key] = v;
  }
  return out;
}

// Backslashes become forward slashes, so "img\a.png" is stored as "img/a.png".
std::string cleanPath(std::string_view p) {
  std::string s = Trim(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A spec counts as set when its trigger is not blank, it is enabled, or its cooldown is not zero.
// An unset spec becomes enabled with the default trigger and cooldown, so a disabled spec with a
// blank trigger and zero cooldown comes back enabled. A set spec only gets a blank trigger filled
// and a negative cooldown raised to 0. Example: {true, "  ", 0} keeps cooldown 0 and takes the
// default word.
CommandSpec normalizeSpec(CommandSpec s, std::string_view trigger, int64_t cooldown) {
  bool set = !Trim(s.Trigger).empty() || s.Enabled || s.CooldownSec != 0;
  if (!set) return {true, std::string(trigger), cooldown};
  if (Trim(s.Trigger).empty()) s.Trigger = std::string(trigger);
  if (s.CooldownSec < 0) s.CooldownSec = 0;
  return s;
}

}  // namespace

// ---- writing ----

void to_json(ordered_json& j, const Rarity& r) {
  j = ordered_json{{"id", r.ID}, {"name", r.Name}, {"color", r.Color}, {"order", r.Order}};
}
// Price maps are omitted when empty, so an empty map and a missing key read back the same.
void to_json(ordered_json& j, const CraftingConfig& c) {
  j = ordered_json{{"enabled", c.Enabled}};
  if (!c.DustByRarity.empty()) j["dustByRarity"] = mapJSON(c.DustByRarity);
  if (!c.CraftCostByRarity.empty()) j["craftCostByRarity"] = mapJSON(c.CraftCostByRarity);
}
void to_json(ordered_json& j, const RewardBinding& b) { j = ordered_json{{"rewardId", b.RewardID}, {"spins", b.Spins}}; }
void to_json(ordered_json& j, const DonationRule& d) {
  j = ordered_json{{"enabled", d.Enabled}, {"price", plainNumber(d.Price)}, {"maxSpins", d.MaxSpins}};
}
// Weight and image are written only when set. normalizeItem clears both, so migrated settings
// carry only assets.
void to_json(ordered_json& j, const Item& i) {
  j = ordered_json{{"id", i.ID}, {"name", i.Name}, {"rarity", i.Rarity}};
  if (i.Weight != 0) j["weight"] = i.Weight;
  if (!i.Image.empty()) j["image"] = i.Image;
  if (!i.Assets.empty()) j["assets"] = mapJSON(i.Assets);
}
// ordered_json keeps keys in insertion order. items is always written, even as an empty array; the
// other optional fields are left out when empty.
void to_json(ordered_json& j, const Collection& c) {
  j = ordered_json::object();
  if (!c.CardBack.empty()) j["cardBack"] = c.CardBack;
  j["id"] = c.ID;
  j["name"] = c.Name;
  if (!c.Style.empty()) j["style"] = c.Style;
  if (!c.Reveal.empty()) j["reveal"] = c.Reveal;
  if (!c.Enter.empty()) j["enter"] = c.Enter;
  if (!c.Exit.empty()) j["exit"] = c.Exit;
  if (!c.OverlayFields.empty()) j["overlayFields"] = mapJSON(c.OverlayFields);
  if (!c.RarityWeights.empty()) j["rarityWeights"] = mapJSON(c.RarityWeights);
  if (!c.RewardID.empty()) j["rewardId"] = c.RewardID;
  if (!c.Rewards.empty()) j["rewards"] = c.Rewards;
  if (c.Donation) j["donation"] = *c.Donation;
  ordered_json items = ordered_json::array();
  for (const auto& it : c.Items) items.push_back(it);
  j["items"] = std::move(items);
}
void to_json(ordered_json& j, const CommandSpec& s) {
  j = ordered_json{{"enabled", s.Enabled}, {"trigger", s.Trigger}, {"cooldownSec", s.CooldownSec}};
}
void to_json(ordered_json& j, const CompleteAnnounce& a) {
  j = ordered_json{{"enabled", a.Enabled}};
  if (!a.Chat.empty()) j["chat"] = a.Chat;
  if (!a.Overlay.empty()) j["overlay"] = a.Overlay;
}
void to_json(ordered_json& j, const CommandsConfig& c) {
  j = ordered_json{{"info", c.Info},           {"stats", c.Stats}, {"dustBalance", c.DustBalance},
                   {"dust", c.Dust},           {"craft", c.Craft}, {"complete", c.Complete}};
}
// These five top-level keys are exactly the ones ReadJSON for SavedConfig requires.
void to_json(ordered_json& j, const FileConfig& c) {
  ordered_json rarities = ordered_json::array(), collections = ordered_json::array();
  for (const auto& r : c.Rarities) rarities.push_back(r);
  for (const auto& col : c.Collections) collections.push_back(col);
  j = ordered_json{{"overlay", c.Overlay},
                   {"rarities", std::move(rarities)},
                   {"crafting", c.Crafting},
                   {"collections", std::move(collections)},
                   {"commands", c.Commands}};
}

// ---- reading ----

void ReadJSON(const JSONReader& r, Rarity& out) {
  // Leaves out unchanged when the value is not an object.
  if (!r.Expect(JSONKind::Object)) return;
  out.ID = r.Str("id");
  out.Name = r.Str("name");
  out.Color = r.Str("color");
  out.Order = r.Int("order");
}

void ReadJSON(const JSONReader& r, Item& out) {
  if (!r.Expect(JSONKind::Object)) return;
  out.ID = r.Str("id");
  out.Name = r.Str("name");
  out.Rarity = r.Str("rarity");
  out.Weight = r.Int("weight");
  out.Image = r.Str("image");
  JSONReader a = r.Member("assets");
  if (a.Expect(JSONKind::Object)) out.Assets = a.AsStrMap();
}

// Every element of rewards is kept as a binding, even one that is absent or not an object, which
// becomes an empty binding; normalizeRewards and pendingRewardIDs drop those by their blank ids.
// donation is set only when the key is present, so a missing key stays as no rule.
void ReadJSON(const JSONReader& r, Collection& out) {
  if (!r.Expect(JSONKind::Object)) return;
  out.CardBack = r.Str("cardBack");
  out.ID = r.Str("id");
  out.Name = r.Str("name");
  out.Style = r.Str("style");
  out.Reveal = r.Str("reveal");
  out.Enter = r.Str("enter");
  out.Exit = r.Str("exit");
  JSONReader f = r.Member("overlayFields");
  if (f.Expect(JSONKind::Object)) out.OverlayFields = f.AsStrMap();
  out.RarityWeights = intMap(r.Member("rarityWeights"));
  out.RewardID = r.Str("rewardId");
  for (const JSONReader& b : r.List("rewards").Elements()) {
    RewardBinding rb;
    if (b.Present() && b.Expect(JSONKind::Object)) {
      rb.RewardID = b.Str("rewardId");
      rb.Spins = b.Int("spins");
    }
    out.Rewards.push_back(std::move(rb));
  }
  if (JSONReader d = r.Obj("donation"); d.Present()) {
    DonationRule rule;
    rule.Enabled = d.Bool("enabled");
    rule.Price = d.Num("price");
    rule.MaxSpins = d.Int("maxSpins");
    out.Donation = rule;
  }
  for (const JSONReader& it : r.List("items").Elements()) {
    Item item;
    ReadJSON(it, item);
    out.Items.push_back(std::move(item));
  }
}

// Each section is read only when present, so missing parts keep FileConfig's defaults. Errors go
// to the reader, and ParseConfig checks them after the whole read.
void ReadJSON(const JSONReader& r, FileConfig& out) {
  if (!r.Expect(JSONKind::Object)) return;
  ReadOverlaySettings(r.Member("overlay"), out.Overlay);
  for (const JSONReader& el : r.List("rarities").Elements()) {
    Rarity x;
    ReadJSON(el, x);
    out.Rarities.push_back(std::move(x));
  }
  if (JSONReader c = r.Obj("crafting"); c.Present()) {
    out.Crafting.Enabled = c.Bool("enabled");
    out.Crafting.DustByRarity = intMap(c.Member("dustByRarity"));
    out.Crafting.CraftCostByRarity = intMap(c.Member("craftCostByRarity"));
  }
  for (const JSONReader& el : r.List("collections").Elements()) {
    Collection x;
    ReadJSON(el, x);
    out.Collections.push_back(std::move(x));
  }
  if (JSONReader c = r.Obj("commands"); c.Present()) {
    readSpec(c.Member("info"), out.Commands.Info);
    readSpec(c.Member("stats"), out.Commands.Stats);
    readSpec(c.Member("dustBalance"), out.Commands.DustBalance);
    readSpec(c.Member("dust"), out.Commands.Dust);
    readSpec(c.Member("craft"), out.Commands.Craft);
    if (JSONReader a = c.Obj("complete"); a.Present()) {
      out.Commands.Complete.Enabled = a.Bool("enabled");
      out.Commands.Complete.Chat = a.Str("chat");
      out.Commands.Complete.Overlay = a.Str("overlay");
    }
  }
}

// Stricter than FileConfig reading: the value itself and all five top-level keys must be present.
// The first missing key is reported on its own member before anything is read. No migration
// happens here.
void ReadJSON(const JSONReader& r, SavedConfig& out) {
  if (!r.Present()) {
    r.Bad("нет настроек гачи");
    return;
  }
  if (!r.Expect(JSONKind::Object)) return;
  for (std::string_view key : {"overlay", "rarities", "crafting", "collections", "commands"}) {
    if (!r.Member(key).Present()) {
      r.Member(key).Bad("ключ отсутствует");
      return;
    }
  }
  ReadJSON(r, out.Config);
}

// Syntax errors are wrapped with "parse gacha config"; shape errors come from the reader after the
// full read. Migration runs only after a clean read, so every parsed config arrives with rarities
// rebuilt and commands filled.
Result<FileConfig> ParseConfig(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return FailWrap("parse gacha config", parsed.error());
  JSONReader r(*parsed);
  FileConfig c;
  ReadJSON(r, c);
  if (!r.Ok()) return Fail(Error("parse gacha config: " + r.Err()));
  return migrateFileConfig(std::move(c));
}

// ---- migration and normalisation ----

std::string titleRarity(std::string_view id) {
  // Uppercases only the first code point of the trimmed id: "rare" gives "Rare" and "обычная"
  // gives "Обычная". A blank id gives an empty name.
  std::u32string cps = chat::CodePoints(Trim(id));
  if (cps.empty()) return {};
  cps[0] = static_cast<char32_t>(u_toupper(static_cast<UChar32>(cps[0])));
  return chat::ToUTF8(cps);
}

// Both price maps go through sanitizePriceMap; prices of zero are kept.
CraftingConfig migrateCrafting(CraftingConfig c) {
  c.DustByRarity = sanitizePriceMap(c.DustByRarity);
  c.CraftCostByRarity = sanitizePriceMap(c.CraftCostByRarity);
  return c;
}

// normalizeSpec fills each command's default trigger and cooldown. The completion announcement
// counts as set when it is enabled or either text is not blank. In that case only blank texts take
// the defaults and the flag stays as given; otherwise it becomes enabled with both default texts.
CommandsConfig normalizeCommands(CommandsConfig c) {
  c.Info = normalizeSpec(c.Info, "гача", 15);
  c.Stats = normalizeSpec(c.Stats, "коллекция", 15);
  c.DustBalance = normalizeSpec(c.DustBalance, "пыль", 10);
  c.Dust = normalizeSpec(c.Dust, "распылить", 5);
  c.Craft = normalizeSpec(c.Craft, "собрать", 5);
  auto& a = c.Complete;
  if (a.Enabled || !Trim(a.Chat).empty() || !Trim(a.Overlay).empty()) {
    if (Trim(a.Chat).empty()) a.Chat = std::string(kDefaultCompleteChat);
    if (Trim(a.Overlay).empty()) a.Overlay = std::string(kDefaultCompleteOverlay);
  } else {
    a = {true, std::string(kDefaultCompleteChat), std::string(kDefaultCompleteOverlay)};
  }
  return c;
}

// Bindings are trimmed, and a repeated reward id keeps its first binding. Spins are clamped to
// 1..50, so 0 becomes 1 and 80 becomes 50. The single RewardID is used only when no binding
// survives, with one spin. It is then cleared, so it is stored only as a binding.
void normalizeRewards(Collection& c) {
  std::vector<RewardBinding> out;
  std::set<std::string> seen;
  for (const auto& b : c.Rewards) {
    std::string id = Trim(b.RewardID);
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back({id, std::clamp<int64_t>(b.Spins, 1, 50)});
  }
  if (out.empty()) {
    std::string old = Trim(c.RewardID);
    if (!old.empty()) out.push_back({old, 1});
  }
  c.RewardID.clear();
  c.Rewards = std::move(out);
}

// Asset slots are trimmed and paths cleaned, and a pair is dropped when either part is blank. A
// legacy image moves into the "image" slot unless that slot is already filled. Afterwards weight
// and image are cleared.
void normalizeItem(Item& it) {
  std::map<std::string, std::string> assets;
  for (const auto& [slot, path] : it.Assets) {
    std::string s = Trim(slot), p = cleanPath(path);
    if (!s.empty() && !p.empty()) assets[s] = p;
  }
  std::string image = cleanPath(it.Image);
  if (!image.empty() && !assets.contains("image")) assets["image"] = image;
  it.Assets = std::move(assets);
  it.Weight = 0;
  it.Image.clear();
}

// No rule stays no rule. A non-finite or negative price becomes 0, and prices are rounded to
// cents: 12.3456 becomes 12.35. MaxSpins of 0 or less becomes 10, and anything above 50 becomes
// 50. A disabled rule with price 0 is dropped.
std::optional<DonationRule> normalizeDonationRule(std::optional<DonationRule> rule) {
  if (!rule) return std::nullopt;
  DonationRule r = *rule;
  if (!std::isfinite(r.Price) || r.Price < 0) r.Price = 0;
  r.Price = std::round(r.Price * 100) / 100;  // std::round halves away from zero
  if (r.MaxSpins <= 0) r.MaxSpins = 10;
  if (r.MaxSpins > 50) r.MaxSpins = 50;
  if (!r.Enabled && r.Price == 0) return std::nullopt;
  return r;
}

// The style and reveal pair is normalized only when a style is set, so a blank style stays blank.
void normalizeCollection(Collection& c) {
  normalizeRewards(c);
  c.Donation = normalizeDonationRule(c.Donation);
  if (!Trim(c.Style).empty()) std::tie(c.Style, c.Reveal) = NormalizeStyleReveal(c.Style, c.Reveal);
  for (auto& it : c.Items) normalizeItem(it);
}

// A collection counts as older when any card has a weight or an image; a blank style then defaults
// to "items", otherwise to "cards". Given rarity weights are kept when the trimmed key is not
// blank and the weight is positive. A rarity used by a card but not declared is added with the
// next order, a title-cased name and a default colour.
void migrateCollection(Collection& c, std::map<std::string, Rarity>& rarities, int64_t& maxOrder) {
  normalizeRewards(c);
  bool older = std::any_of(c.Items.begin(), c.Items.end(),
                           [](const Item& it) { return it.Weight > 0 || !Trim(it.Image).empty(); });
  if (Trim(c.Style).empty()) c.Style = older ? "items" : "cards";
  std::tie(c.Style, c.Reveal) = NormalizeStyleReveal(c.Style, c.Reveal);
  // Taken before filtering: if weights were given but none survive, the result is empty and
  // nothing is derived.
  const bool hadWeights = !c.RarityWeights.empty();
  std::map<std::string, int64_t> weights;
  for (const auto& [k, v] : c.RarityWeights) {
    std::string key = Trim(k);
    if (!key.empty() && v > 0) weights[key] = v;
  }
  for (auto& it : c.Items) {
    it.Rarity = Trim(it.Rarity);
    if (it.Rarity.empty()) it.Rarity = "common";
    if (!rarities.contains(it.Rarity)) {
      ++maxOrder;
      rarities[it.Rarity] = {it.Rarity, titleRarity(it.Rarity), defaultRarityColor(it.Rarity), maxOrder};
    }
    // Only without given weights: each rarity gets the sum of max(weight, 1) over its cards,
    // saturating at the int64 limit. Example: cards rare/3, rare/0 and one without rarity give
    // rare 4, common 1.
    if (!hadWeights) {
      int64_t w = std::max<int64_t>(it.Weight, 1);
      int64_t& sum = weights[it.Rarity];
      if (__builtin_add_overflow(sum, w, &sum)) sum = std::numeric_limits<int64_t>::max();
    }
    normalizeItem(it);
  }
  c.RarityWeights = std::move(weights);
}

// Declared rarities are trimmed, blank ids are dropped, and blank names and colours are filled; a
// repeated id keeps the later entry. maxOrder starts at -1, so with nothing declared the first
// rarity found on a card gets order 0. The final list is sorted by order, with ties broken by id.
FileConfig migrateFileConfig(FileConfig c) {
  std::map<std::string, Rarity> rarities;
  for (auto r : c.Rarities) {
    r.ID = Trim(r.ID);
    if (r.ID.empty()) continue;
    if (Trim(r.Name).empty()) r.Name = titleRarity(r.ID);
    if (Trim(r.Color).empty()) r.Color = defaultRarityColor(r.ID);
    rarities[r.ID] = r;
  }
  int64_t maxOrder = -1;
  for (const auto& [id, r] : rarities) maxOrder = std::max(maxOrder, r.Order);
  for (auto& col : c.Collections) migrateCollection(col, rarities, maxOrder);
  c.Rarities.clear();
  for (auto& [id, r] : rarities) c.Rarities.push_back(std::move(r));
  std::stable_sort(c.Rarities.begin(), c.Rarities.end(), [](const Rarity& a, const Rarity& b) {
    return a.Order != b.Order ? a.Order < b.Order : a.ID < b.ID;
  });
  c.Crafting = migrateCrafting(std::move(c.Crafting));
  c.Overlay = migrateOverlay(c.Overlay);
  c.Commands = normalizeCommands(std::move(c.Commands));
  return c;
}

// The 64 limit counts bytes of the trimmed UTF-8, not characters. Letters and digits of any script
// are allowed anywhere, '-' and '_' only after the first character, and U+FFFD never. Example:
// "x_1" passes and "_x" fails.
Result<std::string> sanitizeID(std::string_view raw) {
  std::string id = Trim(raw);
  if (id.empty()) return Fail("id is required");
  if (id.size() > 64) return Fail("id is too long");
  std::u32string cps = chat::CodePoints(id);
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    auto u = static_cast<UChar32>(c);
    bool ok = c != 0xFFFD && (u_isalpha(u) || u_isdigit(u) || ((c == '-' || c == '_') && i > 0));
    if (!ok) return Failf("invalid id {}", Quote(id));
  }
  return id;
}

// Blank styles and built-in styles pass; anything else passes when it is a valid overlay id.
bool knownOverlayStyle(std::string_view style) {
  std::string s = Trim(style);
  if (s.empty() || StyleByID(s)) return true;
  return sanitizeOverlayID(s).has_value();
}

// Migrates a copy first, so the checks see trimmed card data and derived weights. Card ids must be
// unique across all collections, not just within one. A reward id may belong to only one
// collection, though repeats inside one collection pass. Weights are summed again to reject totals
// above the int64 limit. Collections are normalized only after passing, and crafting and commands
// are normalized again.
Result<FileConfig> validateFileConfig(const FileConfig& in) {
  FileConfig c = migrateFileConfig(in);
  for (const auto& r : c.Rarities)
    if (auto ok = sanitizeID(r.ID); !ok) return Failf("rarity {}: {}", Quote(r.ID), ok.error().Message());
  std::set<std::string> collectionIDs, itemIDs;
  std::map<std::string, std::string> rewardOwner;
  for (auto& col : c.Collections) {
    if (Trim(col.ID).empty()) return Fail("collection id is required");
    if (auto ok = sanitizeID(col.ID); !ok) return Failf("collection {}: {}", Quote(col.ID), ok.error().Message());
    // The trimmed id is stored, so "a" and " a" count as duplicates.
    if (!collectionIDs.insert(Trim(col.ID)).second) return Failf("duplicate collection {}", Quote(col.ID));
    if (!knownOverlayStyle(col.Style))
      return Failf("collection {} has unknown style {}", Quote(col.ID), Quote(col.Style));
    for (const auto& it : col.Items) {
      if (Trim(it.ID).empty()) return Failf("collection {} has an item without id", Quote(col.ID));
      if (auto ok = sanitizeID(it.ID); !ok) return Failf("item {}: {}", Quote(it.ID), ok.error().Message());
      if (!itemIDs.insert(Trim(it.ID)).second) return Failf("duplicate item {}", Quote(it.ID));
    }
    for (const auto& rid : pendingRewardIDs(col)) {
      auto [pos, fresh] = rewardOwner.emplace(rid, col.ID);
      if (!fresh && pos->second != col.ID)
        return Failf("reward {} is already bound to collection {}", Quote(rid), Quote(pos->second));
    }
    int64_t sum = 0;
    for (const auto& [k, w] : col.RarityWeights)
      if (w > 0 && __builtin_add_overflow(sum, w, &sum))
        return Failf("collection {}: rarity weights add up to more than {}", Quote(col.ID),
                     std::numeric_limits<int64_t>::max());
    normalizeCollection(col);
  }
  c.Crafting = migrateCrafting(std::move(c.Crafting));
  c.Commands = normalizeCommands(std::move(c.Commands));
  return c;
}

// Normalizes a copy of each collection, so a legacy single RewardID also matches. The first
// collection in order that binds the trimmed id wins, and the caller gets that normalized copy
// with its spin count.
std::optional<std::pair<Collection, int64_t>> bindingForReward(const std::vector<Collection>& collections,
                                                               std::string_view rewardID) {
  std::string id = Trim(rewardID);
  if (id.empty()) return std::nullopt;
  for (Collection c : collections) {
    normalizeCollection(c);
    for (const auto& b : c.Rewards)
      if (b.RewardID == id) {
        int64_t spins = b.Spins;
        return std::make_pair(std::move(c), spins);
      }
  }
  return std::nullopt;
}

// Like normalizeRewards but without removing repeats or clamping spins, so settings can be checked
// before they are normalized.
std::vector<std::string> pendingRewardIDs(const Collection& c) {
  std::vector<std::string> out;
  for (const auto& b : c.Rewards) {
    std::string id = Trim(b.RewardID);
    if (!id.empty()) out.push_back(id);
  }
  if (out.empty()) {
    std::string old = Trim(c.RewardID);
    if (!old.empty()) out.push_back(old);
  }
  return out;
}

// Collections are sorted by id, one line each: the id, a tab, then style, reveal, enter and exit
// joined by '|', then each overlay field as |key=value in key order. The same layout gives the
// same string whatever the collection order. Example: id "mini" with style "cards" and the rest
// blank gives "mini\tcards|||" and a newline.
std::string overlayLayoutKey(const FileConfig& c) {
  std::vector<const Collection*> cols;
  for (const auto& col : c.Collections) cols.push_back(&col);
  std::stable_sort(cols.begin(), cols.end(), [](const Collection* a, const Collection* b) { return a->ID < b->ID; });
  std::string out;
  for (const Collection* col : cols) {
    out += fmt::format("{}\t{}|{}|{}|{}", col->ID, col->Style, col->Reveal, col->Enter, col->Exit);
    for (const auto& [k, v] : col->OverlayFields) out += fmt::format("|{}={}", k, v);
    out += "\n";
  }
  return out;
}

}  // namespace qelm::gacha
