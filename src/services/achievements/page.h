#pragma once
// What the popup overlay page, the icon import and the settings screen's
// read-only queries hand out: the imported icon, the page's settings with
// its sample card, the overview rows, one person's progress, the grants of
// a stream and the gacha collections a reward may name.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "services/achievements/catalog.h"
#include "services/achievements/config.h"
#include "services/achievements/evaluate.h"
#include "storage/ach_store.h"

namespace qelm::achievements {

// Imported pictures: at most this many bytes each.
inline constexpr int64_t kMaxIconBytes = 5 * 1024 * 1024;
// A picture younger than this survives a save that does not name it yet:
// the screen imports first and saves a moment later.
inline constexpr auto kIconGrace = std::chrono::minutes(10);
inline constexpr std::string_view kIconPrefix = "/overlay/achievements/asset/";

// The result of an import: the value for an achievement's icon and the
// address the page loads it from.
struct Icon {
  std::string Value, URL;
  bool operator==(const Icon&) const = default;
};
void to_json(ordered_json& j, const Icon& i);

// The page's "config" answer.
struct PageConfig {
  achievements::Look Look;
  Popup Sample;
};
void to_json(ordered_json& j, const PageConfig& c);

// The card the page shows in preview mode unless it asks for a real one.
Popup samplePopup();
// The sample of that achievement when the settings hold it, else the
// built-in sample.
PageConfig pageConfig(const FileConfig& cfg, std::string_view sampleID);
// "icon-<digits>.<png|jpg|gif|webp>", nothing else: the only names the
// page serves and the clean-up deletes.
bool validIconFile(std::string_view name);

struct ListItem {
  Achievement A;
  std::string For, MetricLabel, Unit, IconURL;
  int64_t Holders = 0;
  double Rarity = 0;
};
void to_json(ordered_json& j, const ListItem& i);

struct Overview {
  std::vector<ListItem> Items;
  int64_t Viewers = 0;
  bool HistoryDone = false;
  bool Recounting = false;
};
void to_json(ordered_json& j, const Overview& o);

struct ProfileItem {
  std::string ID, Name, Description, Icon, IconURL, Tier;
  bool Secret = false, Enabled = false;
  std::string Unit;
  double Value = 0, Threshold = 0;
  bool Granted = false;
  std::string GrantedAt;
  bool FromHistory = false;
  double Rarity = 0;
};
void to_json(ordered_json& j, const ProfileItem& i);

struct Profile {
  std::string Subject, Name, Login;
  bool Streamer = false;
  std::string FirstSeen;
  int64_t Granted = 0, Total = 0;
  std::vector<ProfileItem> Items;
};
void to_json(ordered_json& j, const Profile& p);

// One grant of a stream as the credits list it.
struct StreamLine {
  std::string User, Name, Icon;
  bool operator==(const StreamLine&) const = default;
};
void to_json(ordered_json& j, const StreamLine& l);

struct Collection {
  std::string ID, Name;
  bool operator==(const Collection&) const = default;
};
void to_json(ordered_json& j, const Collection& c);

// The chat command's answer: the reply template when the record holds any
// achievement still in the settings, else the empty template.
std::string commandReply(bool found, const std::string& displayName, const FileConfig& cfg,
                         const std::vector<storage::AchGrant>& grants);

}  // namespace qelm::achievements

namespace qelm::storage {
// A row of the viewer search as the screen reads it.
void to_json(ordered_json& j, const AchViewerSearch& v);
}  // namespace qelm::storage
