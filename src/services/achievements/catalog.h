#pragma once
// The vocabulary of the achievements: the metrics an achievement can count,
// which of them keep a maximum instead of a sum, the record of one
// achievement, the built-in achievements every installation has and the
// emoji the screen offers as icons. Data and two lookups only; the tables
// never change after start-up, so every thread reads them without a lock.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_reader.h"

namespace qelm::achievements {

// One metric of the catalogue. For is "viewer" or "streamer": an
// achievement applies only to subjects of its metric's kind.
struct Metric {
  std::string ID, For, Label, Unit, Hint;
  bool operator==(const Metric&) const = default;
};

// Free gacha pulls handed out with an achievement. 0 spins or an empty
// collection is no reward.
struct Reward {
  int64_t Spins = 0;
  std::string Collection;
  bool operator==(const Reward&) const = default;
};

struct Achievement {
  std::string ID, Name, Description, Icon, Metric;
  double Threshold = 0;
  std::string Tier;  // "", "bronze", "silver" or "gold"
  bool Secret = false;
  bool Enabled = false;
  bool Builtin = false;  // recomputed from the id on every normalisation
  achievements::Reward Reward;
  bool operator==(const Achievement&) const = default;
};

// The 36 metrics: viewer metrics first, then the streamer's.
extern const std::vector<Metric> Metrics;
// The 72 emoji the icon picker offers (some end in U+FE0F, part of the text).
extern const std::vector<std::string> BuiltinIcons;
// Metrics that keep the largest value seen instead of adding up; every
// viewer upsert hands them over so that merging two records keeps maxima.
extern const std::set<std::string> maxMetrics;

// The 56 built-in achievements (35 on viewer metrics, then 21 on the
// streamer's), a new list on every call.
std::vector<Achievement> Builtins();
// The built-in record of that id.
std::optional<Achievement> builtinByID(std::string_view id);
// The catalogue row with exactly this id: no trimming, no case folding.
std::optional<Metric> metricByID(std::string_view id);
bool validTier(std::string_view tier);

// JSON forms, keys in field order; every field is written.
void to_json(ordered_json& j, const Metric& m);
void to_json(ordered_json& j, const Reward& r);
void to_json(ordered_json& j, const Achievement& a);
void ReadJSON(const JSONReader& r, Reward& out);
void ReadJSON(const JSONReader& r, Achievement& out);

}  // namespace qelm::achievements
