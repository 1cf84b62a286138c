#pragma once
// The credits of one stream: titled blocks of names built from what the
// program already stores (donations through the statistics, stream events,
// chat messages, gacha pulls, the achievements granted). Nothing here is
// stored; Service::Build puts the pieces together.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "storage/chat_store.h"
#include "storage/donations_store.h"

namespace qelm::credits {

struct CreditItem {
  std::string Name;
  std::string Note;  // left out of the JSON when empty
  std::string Key;
  bool Hidden = false;  // left out of the JSON when false
  bool operator==(const CreditItem&) const = default;
};

struct CreditBlock {
  std::string ID, Kind, Title;
  std::vector<CreditItem> Items;  // never empty
  int64_t More = 0;
  bool operator==(const CreditBlock&) const = default;
};

struct Credits {
  int64_t StreamID = 0;
  std::string StreamDate;  // dd.mm.yyyy, local
  bool Live = false;
  std::string StartTitle, EndTitle, EndText;
  std::vector<CreditBlock> Sections;
  // Only a settings failure leaves the list out (written as null).
  bool NoSections = false;
};

// One grant of the stream, as the achievements hand it over.
struct AchievementLine {
  std::string User;
  std::string Name;
};

// A candidate name of a section: value orders and thresholds, note shows.
struct entry {
  std::string name;
  double value = 0;
  std::string note;
};

// The display name and the order of a gacha rarity id.
using RarityFn = std::function<std::pair<std::string, int64_t>(std::string_view id)>;

// The entries of a "subs", "gifts", "raids", "bits" or "follows" section
// from the stored chat events, in their order.
std::vector<entry> eventEntries(std::string_view kind, const std::vector<storage::ChatEventRow>& events);
std::vector<entry> achievementEntries(const std::vector<AchievementLine>& lines);
std::vector<entry> rareEntries(const std::vector<storage::GachaRareDrop>& drops, const RarityFn& rarity);
// The Russian form of a word for count n.
std::string plural(int64_t n, std::string_view one, std::string_view few, std::string_view many);
// "n " and the form: "3 сообщения".
std::string countNote(int64_t n, std::string_view one, std::string_view few, std::string_view many);

void to_json(ordered_json& j, const CreditItem& i);
void to_json(ordered_json& j, const CreditBlock& b);
void to_json(ordered_json& j, const Credits& c);
void to_json(json& j, const Credits& c);

}  // namespace qelm::credits
