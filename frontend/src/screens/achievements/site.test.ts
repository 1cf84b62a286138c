import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { app } from '../../frame/state.svelte';
import { ServiceStatus } from '../../lib/models';
import { fakeBridge } from '../../test/fake-bridge';
import SiteCard from './SiteCard.svelte';

describe('achievements site card', () => {
  let target: HTMLElement;
  let card: ReturnType<typeof mount> | null = null;
  beforeEach(() => {
    vi.useFakeTimers();
    target = document.createElement('div');
    document.body.appendChild(target);
  });
  afterEach(() => {
    if (card) unmount(card);
    card = null;
    target.remove();
    localStorage.clear();
    app.services = [];
    vi.useRealTimers();
  });
  const settle = async (ms = 0) => {
    await vi.advanceTimersByTimeAsync(ms);
    flushSync();
  };
  const summary = () => target.querySelector('.group-summary')!.textContent;

  it('reads the status every 30 s, follows the plugin and keeps a refused switch where it was', async () => {
    let visible = true;
    const b = fakeBridge({
      GetAchievementsSiteVisible: () => visible,
      GetAchievementsCloudStatus: () => ({}),
      SetAchievementsSiteVisible: (v: boolean) => {
        if (v === false) throw new Error('app.json: read-only file system');
        visible = v;
      },
      SyncAchievementsCloud: () => {
        throw new Error('сервер QELM не подключён');
      },
    });
    app.services = [new ServiceStatus({ name: 'achievements', running: false })];
    card = mount(SiteCard, { target, props: { name: 'achievements' } });
    await settle();
    expect(summary()).toBe('скрыты, пока плагин выключен');
    expect(target.textContent).toContain('Последняя отправка: ещё не было');
    app.services = [new ServiceStatus({ name: 'achievements', running: true })];
    flushSync();
    expect(summary()).toBe('показываются');

    expect(b.named('GetAchievementsCloudStatus')).toHaveLength(1);
    await settle(29999);
    expect(b.named('GetAchievementsCloudStatus')).toHaveLength(1);
    await settle(1);
    expect(b.named('GetAchievementsCloudStatus')).toHaveLength(2);

    (target.querySelector('[role="switch"]') as HTMLButtonElement).click();
    await settle();
    expect(b.named('SetAchievementsSiteVisible')).toEqual([[false]]);
    expect(target.querySelector('[role="switch"]')!.getAttribute('aria-checked')).toBe('true');
    expect(target.querySelector('.error')!.textContent).toBe('app.json: read-only file system');

    [...target.querySelectorAll('button')].find((x) => x.textContent === 'Отправить достижения на сайт')!.click();
    await settle();
    expect(target.querySelector('.error')!.textContent).toBe('сервер QELM не подключён');
  });
});
