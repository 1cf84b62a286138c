import { describe, expect, it } from 'vitest';
import { REWARD_TITLE_REQUIRED, newRewardForm, rewardInput } from './rewardform';

describe('reward form', () => {
  it('trims, requires a title and raises numbers to at least 1', () => {
    expect(rewardInput(newRewardForm(false))).toBe(REWARD_TITLE_REQUIRED);
    const out = rewardInput({ ...newRewardForm(true), title: '  Озвучка ', prompt: ' текст ', cost: 0, maxPerStream: -3, maxPerUserPerStream: 2.6, globalCooldownSeconds: NaN });
    expect(out).toMatchObject({ title: 'Озвучка', prompt: 'текст', cost: 1, maxPerStream: 1, maxPerUserPerStream: 3, globalCooldownSeconds: 1, isUserInputRequired: true });
    expect(newRewardForm(false)).toMatchObject({ cost: 1000, backgroundColor: '#9147FF', isEnabled: true, globalCooldownSeconds: 60 });
  });
});
