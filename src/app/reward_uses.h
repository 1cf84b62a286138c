#pragma once
// Which plugin uses which channel-point reward, for the reward picker of the
// front end. Each feature that binds rewards registers one source from its
// feature file; GetTwitchRewardUses asks them in their order:
//   const RewardUsesRegistration kGachaRewards(10, [](App& app) { ... });
// A source whose settings cannot be read returns nothing.
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace qelm::app {

class App;

struct TwitchRewardUse {
  std::string RewardID;  // trimmed
  std::string Plugin;    // "gacha", "zareriva", "chat" or "dade"
  std::string Place;     // shown to the streamer
  bool operator==(const TwitchRewardUse&) const = default;
};
void to_json(ordered_json& j, const TwitchRewardUse& u);

using RewardUsesFn = std::function<std::vector<TwitchRewardUse>(App&)>;

// The order of the sources: gacha 10, quote book 20, chat speech 30, dade 40.
struct RewardUsesRegistration {
  RewardUsesRegistration(int order, RewardUsesFn fn);
};

// Every registered source's rows, in source order.
std::vector<TwitchRewardUse> CollectRewardUses(App& app);

}  // namespace qelm::app
