#pragma once
// Small functions the feeds, the evaluation and the recount share: the
// night test, an index of the stored streams by time, one viewer's gacha
// figures and the streamer's stream facts. Pure functions of their
// arguments and the computer's local time zone.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/timefmt.h"
#include "storage/donations_store.h"
#include "storage/gacha_store.h"

namespace qelm::achievements {

// The local hour is 3 or 4 (03:00:00 to 04:59:59).
bool isNight(Time t);

// The stored streams by start time, oldest first, and the time taken as
// the end of a stream that has not ended.
struct StreamIndex {
  std::vector<storage::StreamRow> streams;
  Time now{};
};
StreamIndex newStreamIndex(std::vector<storage::StreamRow> streams, Time now);
// The latest stream that started at or before t, when t is not after its
// end (both ends included); an earlier stream that overlaps it is not
// looked at.
std::optional<int64_t> at(const StreamIndex& index, Time t);

// The gacha rarities' orders: the lowest and the highest, and each id's.
struct RarityInfo {
  int64_t minOrder = 0, maxOrder = 0;
  std::map<std::string, int64_t> orders;
  // 0 for an id not in the list.
  int64_t order(const std::string& id) const;
};
RarityInfo rarityInfo(const std::vector<std::pair<std::string, int64_t>>& idOrders);

using MetricValues = std::map<std::string, double>;
using CollectionItems = std::map<std::string, std::vector<std::string>>;

// "spins", "cards", "dupes", "unlucky" and, above 0, "rare", "legendary",
// "collections" of one viewer's pulls in the order given; empty without
// pulls. collections may be null.
MetricValues gachaMetrics(const std::vector<storage::GachaHistoryRow>& pulls, const RarityInfo& rarity,
                          const CollectionItems* collections);

// Ten times the value plus 0.5, the fraction cut off, divided by ten.
double round1(double v);

// "s_streams", "s_hours", "s_longest" and "s_streak" of all stored streams.
MetricValues streamFacts(const std::vector<storage::StreamRow>& streams, Time now);

}  // namespace qelm::achievements
