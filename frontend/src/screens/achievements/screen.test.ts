import { describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { emit } from '../../lib/bridge';
import { fakeBridge, type Handler } from '../../test/fake-bridge';
import { useScreen } from '../../test/screen';
import AchievementsScreen from './AchievementsScreen.svelte';

const METRICS = [
  { id: 'messages', for: 'viewer', label: 'Сообщения в чате', unit: 'сообщ.', hint: '' },
  { id: 's_streams', for: 'streamer', label: 'Стримы', unit: '', hint: '' },
];

const achievement = (id: string, name: string, metric = 'messages', builtin = true) => ({
  id, name, description: 'За что ' + name, icon: '💬', metric, threshold: 100, tier: '', secret: false, enabled: true, builtin,
  reward: { spins: 0, collection: '' },
});

const config = () => ({
  achievements: [achievement('chatter', 'Болтун'), achievement('c-own', 'Своё', 'messages', false), achievement('first', 'Первый стрим', 's_streams')],
  look: {
    title: 'Достижение получено', position: 'bottom', durationSec: 6, sound: false, volume: 60, background: '#1B2838', textColor: '#FFFFFF',
    mutedColor: '#A3ADBD', plainColor: '#66C0F4', bronzeColor: '#CD8B4F', silverColor: '#C7D5E0', goldColor: '#FFD700', fontFamily: '',
    showDescription: true, showRarity: true,
  },
  chat: { announce: true, announceTemplate: '{user}', commandEnabled: true, command: 'ачивки', cooldownSec: 30, replyTemplate: 'r', emptyTemplate: 'e' },
  ignoredUsers: '',
  historyDone: true,
});

describe('achievements screen', () => {
  const ui = useScreen();
  const { settle, tab, button, type } = ui;

  function bridge(over: Record<string, Handler> = {}) {
    return fakeBridge({
      GetAchievementsConfig: () => config(),
      SaveAchievementsConfig: () => null,
      GetAchievementMetrics: () => METRICS,
      GetAchievementIcons: () => ['🏆', '💬'],
      GetAchievementCollections: () => [{ id: 'pack', name: 'Набор' }],
      GetOverlayURLs: () => ({ chat: 'http://127.0.0.1:8080/overlay/chat', pages: [{ id: 'achievements', url: 'http://127.0.0.1:8080/overlay/achievements', width: 520, height: 140 }] }),
      GetAchievementsOverview: () => ({ items: [], viewers: 0, historyDone: true, recounting: false }),
      GetStreamerAchievementProfile: () => ({ subject: '#streamer', name: 'chan', streamer: true, granted: 0, total: 0, items: [] }),
      SearchAchievementViewers: () => [],
      ...over,
    });
  }

  it('with settings that fail to load shows the error first and saves nothing, whatever is touched', async () => {
    const b = bridge({
      GetAchievementsConfig: () => {
        throw new Error('achievements.json: unexpected end of input');
      },
    });
    ui.mount(AchievementsScreen, { name: 'achievements' });
    await settle();
    const error = ui.target.querySelector('[data-achievements-error]')!;
    expect(error.textContent).toBe('achievements.json: unexpected end of input');
    expect(error.compareDocumentPosition(ui.target.querySelector('[role="tablist"]')!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(ui.target.textContent).toContain('Загружаем настройки…');
    expect(button('Пересчитать по истории').disabled).toBe(true);

    // Every edit the tabs can make, even on the disabled controls.
    for (const name of ['Список', 'Чат', 'Оформление']) {
      tab(name).click();
      flushSync();
      for (const el of ui.target.querySelectorAll<HTMLInputElement>('input, textarea, select')) {
        el.dispatchEvent(new Event('input', { bubbles: true }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
      }
      for (const el of ui.target.querySelectorAll<HTMLButtonElement>('[role="switch"], button')) el.click();
      await settle(1000);
    }
    tab('Список').click();
    flushSync();
    button('Пересчитать по истории').click();
    await settle(2000);
    expect(b.named('SaveAchievementsConfig')).toEqual([]);
    expect(b.named('RecountAchievements')).toEqual([]);
  });

  it('saves a typed title once, 600 ms after the last key, and a switch at once', async () => {
    const b = bridge();
    ui.mount(AchievementsScreen, { name: 'achievements' });
    await settle();
    tab('Оформление').click();
    flushSync();
    const title = ui.target.querySelector('input[name="title"]') as HTMLInputElement;
    for (const text of ['Н', 'Но', 'Нов', 'Новое']) {
      type(title, text);
      await settle(300);
    }
    expect(b.named('SaveAchievementsConfig')).toEqual([]);
    await settle(300);
    expect(b.named('SaveAchievementsConfig').map(([c]: any) => c.look.title)).toEqual(['Новое']);

    tab('Список').click();
    flushSync();
    const row = ui.target.querySelector('[data-achievement="chatter"]')!;
    (row.querySelector('[role="switch"]') as HTMLButtonElement).click();
    await settle();
    const saves = b.named('SaveAchievementsConfig') as any[][];
    expect(saves).toHaveLength(2);
    expect(saves[1][0].achievements.find((a: any) => a.id === 'chatter').enabled).toBe(false);
    // The whole record goes each time: the custom achievement is still in it.
    expect(saves[1][0].achievements.map((a: any) => a.id)).toEqual(['chatter', 'c-own', 'first']);

    // Bound fields hand the typed text to the save, not the one before it.
    tab('Чат').click();
    flushSync();
    const panel = ui.target.querySelector('[role="tabpanel"][aria-label="Чат"]')!;
    type(panel.querySelector('input[maxlength="300"]') as HTMLInputElement, '{user} получил {name}');
    type(panel.querySelector('textarea') as unknown as HTMLInputElement, 'my_bot, второй_бот');
    await settle(600);
    const last = (b.named('SaveAchievementsConfig') as any[][]).at(-1)![0];
    expect(b.named('SaveAchievementsConfig')).toHaveLength(3);
    expect([last.chat.announceTemplate, last.ignoredUsers]).toEqual(['{user} получил {name}', 'my_bot, второй_бот']);
  });

  it('keeps editor changes to itself until its button, and checks them there', async () => {
    vi.setSystemTime(new Date(1_700_000_000_000));
    const b = bridge();
    ui.mount(AchievementsScreen, { name: 'achievements' });
    await settle();
    button('Добавить своё').click();
    flushSync();
    const editor = ui.target.querySelector('[data-editor="new"]')!;
    type(editor.querySelector('input[placeholder="Например, «Кофеман»"]') as HTMLInputElement, 'Кофеман');
    const threshold = editor.querySelector('input[type="number"]') as HTMLInputElement;
    type(threshold, '0');
    await settle(2000);
    expect(b.named('SaveAchievementsConfig')).toEqual([]);

    button('Добавить достижение', editor).click();
    flushSync();
    expect(editor.querySelector('.error')!.textContent).toBe('Порог должен быть больше нуля.');
    await settle(1000);
    expect(b.named('SaveAchievementsConfig')).toEqual([]);

    // A streamer metric with spins entered: saved without the reward.
    type(threshold, '5');
    const spins = editor.querySelectorAll('input[type="number"]')[1] as HTMLInputElement;
    type(spins, '3');
    const [metric, , collection] = editor.querySelectorAll('select');
    collection.value = 'pack';
    collection.dispatchEvent(new Event('change', { bubbles: true }));
    metric.value = 's_streams';
    metric.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    button('Добавить достижение', editor).click();
    await settle();
    const saves = b.named('SaveAchievementsConfig') as any[][];
    expect(saves).toHaveLength(1);
    const added = saves[0][0].achievements.at(-1);
    expect(added).toMatchObject({
      id: 'c-' + (1_700_000_000_000).toString(36),
      name: 'Кофеман',
      metric: 's_streams',
      threshold: 5,
      builtin: false,
      reward: { spins: 0, collection: '' },
    });
  });

  it('waits for a pending save before the recount and then shows its sentence', async () => {
    const order: string[] = [];
    bridge({
      SaveAchievementsConfig: () => void order.push('save'),
      RecountAchievements: () => {
        order.push('recount');
        return { granted: 21, viewers: 5, messages: 2, events: 11, spins: 1, streams: 3 };
      },
    });
    ui.mount(AchievementsScreen, { name: 'achievements' });
    await settle();
    tab('Чат').click();
    flushSync();
    type(ui.target.querySelector('input[name="command"]') as HTMLInputElement, '!Мои Ачивки');
    flushSync();
    expect((ui.target.querySelector('input[name="command"]') as HTMLInputElement).value).toBe('моиачивки');
    tab('Список').click();
    flushSync();
    button('Пересчитать по истории').click();
    await settle();
    expect(order).toEqual(['save', 'recount']);
    expect(ui.target.querySelector('[data-recount-line]')!.textContent).toBe(
      'Выдано 21 достижение без всплывашек. Прочитано: 2 сообщения, 11 событий, 1 крутка, 3 стрима; зрителей: 5.',
    );
  });

  it('reloads the preview 600 ms and the overview 800 ms after a save, and the overview 1 s after a grant', async () => {
    const b = bridge();
    ui.mount(AchievementsScreen, { name: 'achievements' });
    await settle();
    const overviews = () => b.named('GetAchievementsOverview').length;
    expect(overviews()).toBe(1);
    tab('Оформление').click();
    flushSync();
    const src = () => ui.target.querySelector('iframe[title="Предпросмотр достижения"]')!.getAttribute('src');
    expect(src()).toBe('http://127.0.0.1:8080/overlay/achievements?demo=1&r=0&qelmVolume=30');

    (ui.target.querySelector('[role="switch"]') as HTMLButtonElement).click();
    await settle();
    expect(b.named('SaveAchievementsConfig')).toHaveLength(1);
    await settle(599);
    expect(src()).toContain('&r=0&');
    await settle(1);
    expect(src()).toContain('&r=1&');
    await settle(199);
    expect(overviews()).toBe(1);
    await settle(1);
    expect(overviews()).toBe(2);

    emit('achievement:granted', { user: 'anna' });
    await settle(500);
    emit('achievement:granted', { user: 'boris' });
    await settle(499);
    expect(overviews()).toBe(2);
    await settle(1);
    expect(overviews()).toBe(3);
    await settle(2000);
    expect(overviews()).toBe(3);
    // The streamer's profile comes with every overview.
    expect(b.named('GetStreamerAchievementProfile')).toHaveLength(3);
  });

  it('shows a failed save with its error and saves again on "Повторить"', async () => {
    let fails = true;
    const b = bridge({
      SaveAchievementsConfig: () => {
        if (fails) throw new Error('у достижения «Своё» порог должен быть больше нуля');
      },
    });
    ui.mount(AchievementsScreen, { name: 'achievements' });
    await settle();
    (ui.target.querySelector('[data-achievement="chatter"] [role="switch"]') as HTMLButtonElement).click();
    await settle();
    expect(ui.target.querySelector('.save-indicator.error')!.textContent).toContain(
      'Не удалось сохранить: у достижения «Своё» порог должен быть больше нуля',
    );
    fails = false;
    button('Повторить').click();
    await settle();
    expect(b.named('SaveAchievementsConfig')).toHaveLength(2);
    expect(ui.target.querySelector('.save-indicator.error')).toBeNull();
  });

  it('takes an own emoji on Enter, a picture from the import, and the last emoji back when the picture goes', async () => {
    let picked: { value: string; url: string } = { value: '', url: '' };
    const b = bridge({
      ImportAchievementIcon: () => picked,
      CheckMedia: () => ({ level: 'ok', type: 'image' }),
    });
    ui.mount(AchievementsScreen, { name: 'achievements' });
    await settle();
    const row = ui.target.querySelector('[data-achievement="c-own"]')!;
    button('Изменить', row).click();
    flushSync();
    const editor = row.querySelector('[data-editor="c-own"]')!;
    const preview = () => editor.querySelector('.editor-head .tile')!;

    const own = editor.querySelector('input[placeholder="🦖"]') as HTMLInputElement;
    type(own, '  🦖🦕🐉🐲🦎🐊🐢🐍🐸 ');
    own.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flushSync();
    expect(preview().textContent!.trim()).toBe('🦖🦕🐉🐲🦎🐊🐢🐍');
    expect(own.value).toBe('');

    // A closed dialog changes nothing.
    button('Файл', editor).click();
    flushSync();
    button('Выбрать файл…', editor).click();
    await settle();
    expect(preview().textContent!.trim()).toBe('🦖🦕🐉🐲🦎🐊🐢🐍');

    picked = { value: 'img:icon-1700000000000000000.png', url: '/overlay/achievements/asset/icon-1700000000000000000.png' };
    button('Выбрать файл…', editor).click();
    await settle();
    expect(preview().querySelector('img')!.getAttribute('src')).toBe('http://127.0.0.1:8080/overlay/achievements/asset/icon-1700000000000000000.png');
    expect(b.named('SaveAchievementsConfig')).toEqual([]);
    button('Убрать', editor).click();
    flushSync();
    expect(preview().textContent!.trim()).toBe('🦖🦕🐉🐲🦎🐊🐢🐍');

    // The choice is back on the emoji; a new picture is chosen again.
    expect(editor.querySelector('[role="radio"][aria-checked="true"]')!.textContent!.trim()).toBe('Эмодзи');
    button('Файл', editor).click();
    flushSync();
    button('Выбрать файл…', editor).click();
    await settle();
    button('Сохранить', editor).click();
    await settle();
    const saved = (b.named('SaveAchievementsConfig') as any[][]).at(-1)![0];
    expect(saved.achievements.find((a: any) => a.id === 'c-own').icon).toBe('img:icon-1700000000000000000.png');
  });
});
