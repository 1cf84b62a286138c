// The channel's rewards for every reward picker: loaded once while the
// program runs (a refresh reloads them); which plugin uses which reward is
// asked at every load.
import { errorText } from './bridge';
import { ops } from './ops';
import type { RewardSettings } from './rewardform';

export interface Reward extends RewardSettings {
  id: string;
  title: string;
  cost: number;
  prompt?: string;
  backgroundColor?: string;
  manageable: boolean;
}
export interface RewardUse {
  rewardId: string;
  plugin: string;
  place: string;
}

export const rewards = $state({
  list: [] as Reward[],
  loaded: false,
  loading: false,
  error: '',
  uses: [] as RewardUse[],
});

// Rewards made or changed here: manageable until the program restarts.
const madeHere = new Set<string>();

function mark(r: Reward): Reward {
  return madeHere.has(r.id) ? { ...r, manageable: true } : r;
}

export async function loadUses(): Promise<void> {
  try {
    rewards.uses = (await ops.GetTwitchRewardUses()) as RewardUse[];
  } catch {
    rewards.uses = [];
  }
}

/** The rewards once (again with force), and the uses every time. */
export async function loadRewards(force = false): Promise<void> {
  void loadUses();
  if ((rewards.loaded && !force) || rewards.loading) return;
  rewards.loading = true;
  try {
    rewards.list = ((await ops.GetTwitchRewards()) as Reward[]).map(mark);
    rewards.loaded = true;
    rewards.error = '';
  } catch (err) {
    rewards.error = errorText(err);
  } finally {
    rewards.loading = false;
  }
}

/** Keeps a reward that was created or changed here. */
export function keepReward(r: Reward): Reward {
  madeHere.add(r.id);
  const kept = mark(r);
  const i = rewards.list.findIndex((x) => x.id === r.id);
  if (i >= 0) rewards.list[i] = kept;
  else rewards.list = [...rewards.list, kept];
  return kept;
}

/** Deletes the reward on Twitch and forgets it here; the uses are asked again. */
export async function removeReward(id: string): Promise<void> {
  await ops.DeleteTwitchReward(id);
  rewards.list = rewards.list.filter((r) => r.id !== id);
  madeHere.delete(id);
  void loadUses();
}

/** Places other than the asking plugin's own that use the reward. */
export function usedElsewhere(id: string, plugin: string, place: string): RewardUse[] {
  return rewards.uses.filter((u) => u.rewardId === id && !(u.plugin === plugin && u.place === place));
}

/** Test seam: forgets everything, as a fresh start would. */
export function resetRewardsForTests(): void {
  rewards.list = [];
  rewards.loaded = false;
  rewards.loading = false;
  rewards.error = '';
  rewards.uses = [];
  madeHere.clear();
}
