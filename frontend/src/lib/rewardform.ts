// The form of a new or changed channel-point reward, shared by every reward
// picker, and what of it is sent.

/** What a reward allows and limits, as Twitch keeps it: the same on a listed reward and on the form. */
export interface RewardSettings {
  isEnabled: boolean;
  isUserInputRequired: boolean;
  isMaxPerStreamEnabled: boolean;
  maxPerStream: number;
  isMaxPerUserPerStreamEnabled: boolean;
  maxPerUserPerStream: number;
  isGlobalCooldownEnabled: boolean;
  globalCooldownSeconds: number;
  shouldRedemptionsSkipRequestQueue: boolean;
}

export interface RewardForm extends RewardSettings {
  id?: string;
  title: string;
  cost: number;
  prompt: string;
  backgroundColor: string;
}

export function newRewardForm(needsText: boolean, preset: Partial<RewardForm> = {}): RewardForm {
  return {
    title: '',
    cost: 1000,
    prompt: '',
    isEnabled: true,
    backgroundColor: '#9147FF',
    isUserInputRequired: needsText,
    isMaxPerStreamEnabled: false,
    maxPerStream: 1,
    isMaxPerUserPerStreamEnabled: false,
    maxPerUserPerStream: 1,
    isGlobalCooldownEnabled: false,
    globalCooldownSeconds: 60,
    shouldRedemptionsSkipRequestQueue: false,
    ...preset,
  };
}

export const REWARD_TITLE_REQUIRED = 'Укажите название награды';

const atLeastOne = (v: unknown) => {
  const n = Math.round(Number(v));
  return Number.isFinite(n) && n >= 1 ? n : 1;
};

/** The form as it is sent, or the reason it is not. */
export function rewardInput(f: RewardForm): RewardForm | string {
  const title = f.title.trim();
  if (!title) return REWARD_TITLE_REQUIRED;
  return {
    ...f,
    title,
    prompt: f.prompt.trim(),
    cost: atLeastOne(f.cost),
    maxPerStream: atLeastOne(f.maxPerStream),
    maxPerUserPerStream: atLeastOne(f.maxPerUserPerStream),
    globalCooldownSeconds: atLeastOne(f.globalCooldownSeconds),
  };
}
