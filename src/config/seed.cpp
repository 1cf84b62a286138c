/*
 * Seeds the chat and gacha settings and the default card pictures from the embedded defaults, and
 * upgrades a gacha.json that still holds the early built-in collection. The raw helpers read
 * fields the way a struct decoder would, so a file counts as that early default only when it would
 * also decode. The upgrade reads the file, checks its collections, copies missing pictures, then
 * rewrites the file with three keys taken from the current default.
 */
#include "config/seed.h"

#include <map>

#include "config/defaults.h"
#include "config/internal.h"
#include "config/raw_json.h"
#include "core/json_reader.h"
#include "core/json.h"
#include "platform/platform.h"

namespace qelm::config {

namespace {

// Stripped from each embedded path to get the picture's place under media/gacha; for example,
// defaults/gacha-media/stream_tea/face.png becomes stream_tea/face.png.
constexpr std::string_view kGachaMediaPrefix = "defaults/gacha-media/";
// chat.json comes to hold the speech service key.
constexpr unsigned kChatJSONMode = 0600;
constexpr unsigned kGachaJSONMode = 0644;

// A string field as a struct decoder reads it: absent or null is empty; any
// other non-string makes the whole value undecodable.
bool TextValue(std::string_view raw, std::string& out) {
  out.clear();
  if (raw.empty() || raw == "null") return true;
  auto v = ParseJSON(raw);
  if (!v) return false;
  JSONReader r(*v);
  out = r.AsStr();
  // out is assigned before Ok is checked, so a caller must ignore out when the result is false.
  return r.Ok();
}

bool TextField(const std::vector<internal::RawMember>& obj, std::string_view key, std::string& out) {
  return TextValue(internal::RawLookup(obj, key), out);
}

// An object value, or null/absent as an empty one; anything else fails.
bool ObjectValue(std::string_view raw, std::vector<internal::RawMember>& out) {
  out.clear();
  if (raw.empty() || raw == "null") return true;
  // RawObject validates the whole raw text, so a damaged member fails here instead of being
  // scanned.
  auto obj = internal::RawObject(raw);
  if (!obj) return false;
  out = std::move(*obj);
  return true;
}

bool ArrayValue(std::string_view raw, std::vector<std::string_view>& out) {
  out.clear();
  if (raw.empty() || raw == "null") return true;
  auto arr = internal::RawArray(raw);
  if (!arr) return false;
  out = std::move(*arr);
  return true;
}

// The old default card: an id, no picture and no assets.
bool IsLegacyItem(std::string_view raw, std::string_view wantID) {
  std::vector<internal::RawMember> item;
  if (!ObjectValue(raw, item)) return false;
  std::string id, image;
  // Each field is decoded before any comparison, so an item whose id is a number never matches. An
  // item like {"id":"rare_sword"} with no image or assets does match when wantID is rare_sword.
  if (!TextField(item, "id", id) || !TextField(item, "image", image)) return false;
  std::vector<internal::RawMember> assets;
  if (!ObjectValue(internal::RawLookup(item, "assets"), assets)) return false;
  // Every asset value must read as text, or the item does not decode.
  for (const auto& a : assets) {
    std::string ignored;
    if (!TextValue(a.raw, ignored)) return false;
  }
  // An image of "" and assets of {} or null all count as empty, as do absent keys.
  return id == wantID && image.empty() && assets.empty();
}

}  // namespace

namespace detail {

bool HasJSONValue(std::string_view raw) {
  // Only exact text counts as empty, so "[ ]" or "{ }" with a space inside is a value.
  return !(raw.empty() || raw == "null" || raw == "[]" || raw == "{}");
}

bool IsLegacyGachaDefault(std::string_view collectionsRaw) {
  std::vector<std::string_view> cols;
  if (!ArrayValue(collectionsRaw, cols) || cols.size() != 1) return false;
  std::vector<internal::RawMember> col;
  if (!ObjectValue(cols[0], col)) return false;
  std::string id, cardBack, rewardID;
  if (!TextField(col, "id", id) || !TextField(col, "cardBack", cardBack) || !TextField(col, "rewardId", rewardID))
    return false;
  if (id != "default" || !cardBack.empty() || !rewardID.empty()) return false;
  if (HasJSONValue(internal::RawLookup(col, "rewards")) || HasJSONValue(internal::RawLookup(col, "donation")))
    return false;
  std::vector<std::string_view> items;
  // There must be exactly three items, matched by position against kIDs, so a reordered list is
  // not the early default.
  if (!ArrayValue(internal::RawLookup(col, "items"), items) || items.size() != 3) return false;
  static constexpr std::string_view kIDs[] = {"common_potion", "rare_sword", "legendary_crown"};
  for (size_t i = 0; i < 3; ++i)
    if (!IsLegacyItem(items[i], kIDs[i])) return false;
  return true;
}

}  // namespace detail

Status SeedChatConfig(const std::string& chatJSON) {
  return internal::SeedFile(chatJSON, "defaults/chat.json", kChatJSONMode);
}

Status SeedGachaMedia(const std::string& mediaDir) {
  // Each picture is checked on its own: one already there is skipped and the rest are still
  // copied.
  for (const auto& f : DefaultsUnder(kGachaMediaPrefix)) {
    std::string rel(f.path.substr(kGachaMediaPrefix.size()));
    std::string target = platform::Join(mediaDir, "gacha", rel);
    auto exists = platform::Exists(target);
    if (!exists) return Fail(exists.error());
    if (*exists) continue;
    // The folder is everything before the last '/' of target, for example media/gacha/stream_tea.
    std::string dir = target.substr(0, target.rfind('/'));
    if (auto s = platform::MkdirAll(dir, 0755); !s) return s;
    if (auto s = platform::WriteFileAtomic(target, f.data, 0644); !s) return s;
  }
  return {};
}

Status SeedGachaConfig(const std::string& gachaJSON, const std::string& mediaDir) {
  auto exists = platform::Exists(gachaJSON);
  if (!exists) return Fail(exists.error());
  if (*exists) return {};
  // Pictures go first. If copying fails, gacha.json is still absent, so the next run repeats both
  // steps.
  if (auto s = SeedGachaMedia(mediaDir); !s) return s;
  return internal::SeedFile(gachaJSON, "defaults/gacha.json", kGachaJSONMode);
}

Result<bool> UpgradeLegacyGachaDefault(const std::string& gachaJSON, const std::string& mediaDir) {
  auto text = platform::ReadFile(gachaJSON);
  if (!text) {
    // A missing file means there is nothing to upgrade, not an error; other read failures are
    // passed on.
    if (text.error().Is(platform::kNotExist)) return false;
    return Fail(text.error());
  }
  auto file = internal::RawObject(*text);
  if (!file) return false;
  if (!detail::IsLegacyGachaDefault(internal::RawLookup(*file, "collections"))) return false;

  auto defText = FindDefault("defaults/gacha.json");
  // The early default has already been recognised, so a missing current default is reported as an
  // error instead of returning false.
  if (!defText) return Fail("read default gacha.json: file does not exist");
  auto def = internal::RawObject(*defText);
  if (!def) return Fail(def.error());
  // Pictures are copied before the rewrite, so the new collections never name pictures that failed
  // to copy.
  if (auto s = SeedGachaMedia(mediaDir); !s) return Fail(s.error());

  // Keys come out in byte order; a repeated key keeps its last value.
  std::map<std::string, std::string_view> merged;
  // File members go in first, and the three default values then overwrite them, so those keys
  // exist even when the file lacked them. For example, Zeta sorts before collections because
  // uppercase letters come first in byte order.
  for (const auto& m : *file) merged[m.key] = m.raw;
  for (const char* key : {"rarities", "crafting", "collections"}) merged[key] = internal::RawLookup(*def, key);
  ordered_json out = ordered_json::object();
  for (const auto& [key, raw] : merged) {
    // Each value is parsed as ordered JSON, so objects kept from the file keep their own inner key
    // order.
    auto v = ParseOrderedJSON(raw);
    if (!v) return Fail(v.error());
    out[key] = std::move(*v);
  }
  // Atomic: a crash mid-write must not cost the streamer the whole game setup.
  if (auto s = internal::SaveJSON(gachaJSON, out, kGachaJSONMode); !s) return Fail(s.error());
  return true;
}

}  // namespace qelm::config
