// The shared metric functions of the achievements.
#include "services/achievements/metrics.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/localtime.h"

namespace qelm::achievements {

namespace {

using namespace std::chrono_literals;

// More distinct dates than this stop the walk over a stream's days: a
// stored time far in the future must not walk for ever.
constexpr size_t kMaxDates = 20000;

// Hours as a fraction; 90 minutes gives 1.5.
double hoursOf(Time::duration d) { return std::chrono::duration<double, std::ratio<3600>>(d).count(); }

}  // namespace

bool isNight(Time t) {
  int h = core::LocalHour(t);
  return h == 3 || h == 4;
}

StreamIndex newStreamIndex(std::vector<storage::StreamRow> streams, Time now) {
  // Sorting by start lets at search the streams with a binary search.
  std::sort(streams.begin(), streams.end(), [](const auto& a, const auto& b) { return a.StartedAt < b.StartedAt; });
  return {std::move(streams), now};
}

std::optional<int64_t> at(const StreamIndex& index, Time t) {
  const auto& s = index.streams;
  // The first stream that starts after t; the one before it is the latest
  // that started at or before t.
  auto it = std::upper_bound(s.begin(), s.end(), t, [](Time v, const auto& row) { return v < row.StartedAt; });
  // No stream started at or before t.
  if (it == s.begin()) return std::nullopt;
  const auto& row = *std::prev(it);
  // An open stream counts as lasting until the index's now, which is included. For example, with
  // starts at 10:00 (until 23:00) and 11:00 (until 12:00), t = 13:00 finds the 11:00 stream and
  // gives nothing.
  Time end = row.Open() ? index.now : row.EndedAt;
  if (t > end) return std::nullopt;
  return row.ID;
}

int64_t RarityInfo::order(const std::string& id) const {
  auto it = orders.find(id);
  return it == orders.end() ? 0 : it->second;
}

RarityInfo rarityInfo(const std::vector<std::pair<std::string, int64_t>>& idOrders) {
  RarityInfo r;
  for (size_t i = 0; i < idOrders.size(); ++i) {
    const auto& [id, order] = idOrders[i];
    r.orders[id] = order;
    // The first pair seeds both bounds; an empty list leaves both at 0.
    r.minOrder = i == 0 ? order : std::min(r.minOrder, order);
    r.maxOrder = i == 0 ? order : std::max(r.maxOrder, order);
  }
  return r;
}

MetricValues gachaMetrics(const std::vector<storage::GachaHistoryRow>& pulls, const RarityInfo& rarity,
                          const CollectionItems* collections) {
  MetricValues out;
  if (pulls.empty()) return out;
  std::set<std::pair<std::string, std::string>> owned;
  double spins = 0, rare = 0, legendary = 0, run = 0, unlucky = 0;
  for (const auto& p : pulls) {
    ++spins;
    owned.emplace(p.Collection, p.ItemID);
    int64_t order = rarity.order(p.Rarity);
    // A pull is rare only when its order is above the lowest. An unlisted rarity has order 0, so
    // with no rarities nothing is rare. A rare pull ends the unlucky run, and unlucky keeps the
    // longest run.
    if (order > rarity.minOrder) {
      ++rare;
      run = 0;
    } else {
      ++run;
      unlucky = std::max(unlucky, run);
    }
    // Legendary needs at least two distinct orders, so a single rarity never counts.
    if (rarity.minOrder < rarity.maxOrder && order >= rarity.maxOrder) ++legendary;
  }
  const double cards = static_cast<double>(owned.size());
  out["spins"] = spins;
  out["cards"] = cards;
  // Every pull after the first of an (collection, item) pair is a duplicate.
  out["dupes"] = spins - cards;
  out["unlucky"] = unlucky;
  if (rare > 0) out["rare"] = rare;
  if (legendary > 0) out["legendary"] = legendary;
  double complete = 0;
  if (collections) {
    for (const auto& [id, items] : *collections) {
      if (items.empty()) continue;
      // A collection is complete when each listed item was pulled under that collection's id;
      // empty collections are skipped.
      bool all = std::all_of(items.begin(), items.end(), [&](const auto& item) { return owned.contains({id, item}); });
      if (all) ++complete;
    }
  }
  if (complete > 0) out["collections"] = complete;
  return out;
}

// For example, 1.35 becomes 13.5 + 0.5 = 14, cut to 14, giving 1.4, while 0.04 gives 0.9, cut to
// 0.
double round1(double v) { return std::trunc(v * 10 + 0.5) / 10; }

MetricValues streamFacts(const std::vector<storage::StreamRow>& streams, Time now) {
  MetricValues out;
  out["s_streams"] = static_cast<double>(streams.size());
  double sum = 0, longest = 0;
  std::set<std::string> dates;
  for (const auto& s : streams) {
    Time end = s.Open() ? now : s.EndedAt;
    // An end before the start counts as zero hours.
    double h = std::max(0.0, hoursOf(end - s.StartedAt));
    sum += h;
    longest = std::max(longest, h);
    // Once the cap is passed, later streams still add hours but no dates.
    if (dates.size() > kMaxDates) continue;
    dates.insert(core::LocalDate(s.StartedAt));
    // Walks in 24-hour steps from the start, then adds the end's date. A stream from 22:00 on the
    // 1st to 01:00 on the 3rd gives the 1st, the 2nd at 22:00, and the 3rd.
    for (Time t = s.StartedAt + 24h; t <= end && dates.size() <= kMaxDates; t += 24h) dates.insert(core::LocalDate(t));
    if (dates.size() <= kMaxDates) dates.insert(core::LocalDate(end));
  }
  out["s_hours"] = round1(sum);
  out["s_longest"] = round1(longest);
  // A day of a clock change is 23 or 25 hours long, so a gap of up to 25
  // hours between two midnights still continues the run.
  double best = 0, runLen = 0;
  Time prev{};
  for (const auto& d : dates) {
    Time midnight = core::LocalMidnight(d);
    // The dates come in sorted order. A run grows when midnights are at most 25 hours apart; a gap
    // of one day (48 hours) starts a new run.
    runLen = (runLen > 0 && midnight - prev <= 25h) ? runLen + 1 : 1;
    best = std::max(best, runLen);
    prev = midnight;
  }
  out["s_streak"] = best;
  return out;
}

}  // namespace qelm::achievements
