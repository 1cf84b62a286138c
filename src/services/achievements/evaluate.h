#pragma once
// What one batch of evaluations shares, and the popup a live grant shows.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "services/achievements/config.h"
#include "services/achievements/metrics.h"
#include "storage/ach_store.h"
#include "storage/gacha_store.h"

namespace qelm::achievements {

// Read once by the recount instead of two queries per viewer: gacha
// history rows by Twitch user id, donation totals by donor key.
struct BulkData {
  std::map<std::string, std::vector<storage::GachaHistoryRow>> gacha;
  std::map<std::string, storage::DonorTotal> dons;
};

// The shared inputs of one batch: one flush, one silent grant, one
// recount. Used by one thread at a time.
struct EvalContext {
  FileConfig cfg;  // as it was when the batch began; empty when unreadable
  RarityInfo rarity;
  std::optional<CollectionItems> collections;
  std::optional<BulkData> bulk;
  std::string channel;  // trimmed, without a leading "#"
  // Known viewers and holders per achievement, loaded at the first use.
  int64_t viewers = 0;
  std::optional<std::map<std::string, int64_t>> counts;
  // When set (history only), grants are collected here instead of being
  // written one at a time; the caller writes them in batches.
  std::vector<storage::AchGrant>* pending = nullptr;
};

// The payload of "achievement:show".
struct Popup {
  std::string AchievementID, Name, Description, Icon, IconURL, Tier, User;
  bool Streamer = false;
  double Rarity = 0;
  bool Test = false;
  bool operator==(const Popup&) const = default;
};
void to_json(ordered_json& j, const Popup& p);

// The address of an imported picture ("img:<file>"); empty for an emoji.
std::string iconURL(const std::string& icon);
// Every known "{key}" replaced in one pass, then white space runs made
// one blank and the ends trimmed.
std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values);
// A viewer record's donor keys: its login, name and subject without one
// "@", as name keys, each once, none empty or beginning with "#".
std::vector<std::string> donorKeys(const storage::AchViewer& v);

}  // namespace qelm::achievements
