import { describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { app } from '../../frame/state.svelte';
import { ServiceStatus } from '../../lib/models';
import { fakeBridge } from '../../test/fake-bridge';
import { useScreen } from '../../test/screen';
import SiteCard from './SiteCard.svelte';

describe('achievements site card', () => {
  const ui = useScreen({ reset: () => (app.services = []) });
  const { settle } = ui;
  const summary = () => ui.target.querySelector('.group-summary')!.textContent;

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
    ui.mount(SiteCard, { name: 'achievements' });
    await settle();
    expect(summary()).toBe('скрыты, пока плагин выключен');
    expect(ui.target.textContent).toContain('Последняя отправка: ещё не было');
    app.services = [new ServiceStatus({ name: 'achievements', running: true })];
    flushSync();
    expect(summary()).toBe('показываются');

    expect(b.named('GetAchievementsCloudStatus')).toHaveLength(1);
    await settle(29999);
    expect(b.named('GetAchievementsCloudStatus')).toHaveLength(1);
    await settle(1);
    expect(b.named('GetAchievementsCloudStatus')).toHaveLength(2);

    (ui.target.querySelector('[role="switch"]') as HTMLButtonElement).click();
    await settle();
    expect(b.named('SetAchievementsSiteVisible')).toEqual([[false]]);
    expect(ui.target.querySelector('[role="switch"]')!.getAttribute('aria-checked')).toBe('true');
    expect(ui.target.querySelector('.error')!.textContent).toBe('app.json: read-only file system');

    [...ui.target.querySelectorAll('button')].find((x) => x.textContent === 'Отправить достижения на сайт')!.click();
    await settle();
    expect(ui.target.querySelector('.error')!.textContent).toBe('сервер QELM не подключён');
  });
});
