/*
 * Keeps a process-wide list of reward-use sources, ordered by their order number, and merges their
 * rows on request. Registration and collection share one static list behind a mutex; a
 * registration object built at static start-up puts its source in place, and CollectRewardUses
 * calls the sources in list order and appends their rows.
 */
#include "app/reward_uses.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace qelm::app {

namespace {

struct Sources {
  std::mutex mu;
  std::vector<std::pair<int, RewardUsesFn>> list;  // by order, then registration
};

Sources& sources() {
  static Sources s;
  return s;
}

}  // namespace

void to_json(ordered_json& j, const TwitchRewardUse& u) {
  j = ordered_json{{"rewardId", u.RewardID}, {"plugin", u.Plugin}, {"place", u.Place}};
}

RewardUsesRegistration::RewardUsesRegistration(int order, RewardUsesFn fn) {
  auto& s = sources();
  std::lock_guard lock(s.mu);
  // upper_bound puts the new source after every one with the same order, so equal orders stay in
  // registration order: inserting 20 into 10, 20, 20 lands after the second 20.
  auto at = std::ranges::upper_bound(s.list, order, {}, &std::pair<int, RewardUsesFn>::first);
  s.list.insert(at, {order, std::move(fn)});
}

std::vector<TwitchRewardUse> CollectRewardUses(App& app) {
  // The sources are copied out under the lock and called after it is released, so a slow source
  // does not hold the list's mutex.
  std::vector<RewardUsesFn> fns;
  {
    auto& s = sources();
    std::lock_guard lock(s.mu);
    for (const auto& [order, fn] : s.list) fns.push_back(fn);
  }
  std::vector<TwitchRewardUse> out;
  for (const auto& fn : fns) {
    auto rows = fn(app);
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return out;
}

}  // namespace qelm::app
