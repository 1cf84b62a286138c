import { describe, expect, it } from 'vitest';
import { readFileConfig, type FileConfig } from './config';
import {
  ALREADY_BOUND,
  bindReward,
  byRarityInOrder,
  canPull,
  chatterLabel,
  donationExample,
  dropRewardEverywhere,
  editCommand,
  editComplete,
  keepPicked,
  matchChatters,
  pictureURL,
  pullCount,
  rebindReward,
  resultView,
  rewardPresetTitle,
  statsLine,
  storedDonationRule,
  tilePicture,
  viewerOptions,
  readSpinResult,
  type Chatter,
} from './gacha';

const chatter = (id: string, login: string, displayName = login, isBot = false): Chatter => ({ id, login, displayName, isBot });
const NBSP = '\u00a0';

function config(): FileConfig {
  return readFileConfig({
    rarities: [{ id: 'common', name: 'Обычная', color: '#aaaaaa', order: 0 }],
    collections: [
      { id: 'a', name: 'Первая', items: [], rewards: [{ rewardId: 'r1', spins: 3 }] },
      { id: 'b', name: 'Вторая', items: [], rewardId: 'old' },
    ],
  });
}

describe('chatters', () => {
  it('labels by display name and adds a login that differs', () => {
    expect(chatterLabel(chatter('1', 'ann', 'Ann'))).toBe('Ann');
    expect(chatterLabel(chatter('1', 'ann_tv', ' Аня '))).toBe('Аня (ann_tv)');
    expect(chatterLabel(chatter('1', 'bob', ''))).toBe('bob');
  });

  it('matches name or login ignoring case and lists at most 20', () => {
    const many = Array.from({ length: 30 }, (_, i) => chatter(String(i), `user${i}`, `Зритель ${i}`));
    const list = [chatter('a', 'ann_tv', 'Аня'), chatter('b', 'bob', 'Боб'), ...many];
    expect(matchChatters(list, 'ANN').map((c) => c.id)).toEqual(['a']);
    expect(matchChatters(list, 'боб').map((c) => c.id)).toEqual(['b']);
    expect(matchChatters(list, '')).toHaveLength(20);
    expect(matchChatters(list, 'зритель')).toHaveLength(20);
  });

  it('keeps a pick across a new chatter list only while it is still listed or holds cards', () => {
    const ann = chatter('1', 'ann');
    const bot = chatter('2', 'nightbot', 'Nightbot', true);
    const cases: [Chatter | null, Chatter[], string[], boolean, string | null][] = [
      [ann, [ann], [], true, '1'],
      [ann, [], ['1'], true, '1'], // left the chat, but has a collection to look at
      [ann, [], [], true, null],
      [bot, [bot], [], true, null],
      [bot, [bot], [], false, '2'],
    ];
    for (const [picked, list, collectors, ignore, want] of cases)
      expect(keepPicked(picked, list, collectors.map((userId) => ({ userId, user: '' })), ignore)?.id ?? null).toBe(want);
    // A pick who left may stay for his collection, but no pull is offered for him.
    expect(canPull(ann, [], true)).toBe(false);
    expect(canPull(ann, [ann], true)).toBe(true);
    expect(canPull(bot, [bot], true)).toBe(false);
  });

  it('holds the pull count to a whole 1..50 once the field is left', () => {
    const cases: [unknown, number][] = [['', 1], ['abc', 1], [0, 1], [-3, 1], ['7.9', 7], [51, 50], [50, 50], ['12', 12]];
    for (const [v, want] of cases) expect(pullCount(v), String(v)).toBe(want);
  });

  it('lists chatters and collectors once each, the chatter label first, in Russian order (Cyrillic before Latin)', () => {
    const opts = viewerOptions(
      [chatter('1', 'ann_tv', 'Аня'), chatter('3', 'zed', 'Zed')],
      [
        { userId: '1', user: 'старое имя' },
        { userId: '2', user: 'Борис' },
        { userId: '4', user: '' },
      ],
    );
    expect(opts.map((o) => [o.id, o.label, !!o.chatter])).toEqual([
      ['4', '4', false],
      ['1', 'Аня (ann_tv)', true],
      ['2', 'Борис', false],
      ['3', 'Zed', true],
    ]);
  });
});

describe('reward bindings', () => {
  it('binds once: a reward that serves any collection is refused, and the old single binding is cleared', () => {
    const cfg = config();
    expect(bindReward(cfg, 'b', 'r1', 1)).toBe(ALREADY_BOUND);
    const bound = bindReward(cfg, 'b', 'r2', 99) as FileConfig;
    expect(bound.collections[1].rewards).toEqual([{ rewardId: 'r2', spins: 50 }]);
    expect(bound.collections[1].rewardId).toBe('');
    expect(cfg.collections[1].rewards).toBeUndefined();
  });

  it('rebinds keeping the pull count; the same reward or none changes nothing', () => {
    const cfg = config();
    expect(rebindReward(cfg, 'a', 0, 'r1')).toBe(cfg);
    expect(rebindReward(cfg, 'a', 0, '')).toBe(cfg);
    const other = bindReward(cfg, 'b', 'r2', 1) as FileConfig;
    expect(rebindReward(other, 'a', 0, 'r2')).toBe(ALREADY_BOUND);
    const moved = rebindReward(other, 'a', 0, 'r3') as FileConfig;
    expect(moved.collections[0].rewards).toEqual([{ rewardId: 'r3', spins: 3 }]);
  });

  it('drops a deleted reward from every collection that used it', () => {
    const cfg = config();
    cfg.collections[1].rewards = [{ rewardId: 'r1', spins: 2 }, { rewardId: 'r9', spins: 1 }];
    const out = dropRewardEverywhere(cfg, 'r1');
    expect(out.collections.map((c) => c.rewards)).toEqual([[], [{ rewardId: 'r9', spins: 1 }]]);
  });

  it('cuts the offered reward title to 45 characters', () => {
    expect(rewardPresetTitle('Звёзды')).toBe('Крутка: Звёзды');
    const long = rewardPresetTitle('Очень длинное название коллекции для наград канала');
    expect([...long]).toHaveLength(45);
    expect(long.startsWith('Крутка: Очень')).toBe(true);
  });
});

describe('donation rules', () => {
  it('stores a usable price or 0, and a maximum of 1..50', () => {
    expect(storedDonationRule({ enabled: true, price: '150', maxSpins: '2' })).toEqual({ enabled: true, price: 150, maxSpins: 2 });
    expect(storedDonationRule({ enabled: true, price: -5, maxSpins: 0 })).toEqual({ enabled: true, price: 0, maxSpins: 1 });
    expect(storedDonationRule({ enabled: false, price: 'x', maxSpins: 80 })).toEqual({ enabled: false, price: 0, maxSpins: 50 });
  });

  it('shows the example for the price and the smaller of 3 and the maximum', () => {
    expect(donationExample({ enabled: true, price: 150, maxSpins: 2 })).toBe(`Донат 150${NBSP}₽ — 1 крутка, 300${NBSP}₽ — 2.`);
    expect(donationExample({ enabled: true, price: 1000, maxSpins: 10 })).toBe(`Донат 1${NBSP}000${NBSP}₽ — 1 крутка, 3${NBSP}000${NBSP}₽ — 3.`);
  });
});

describe('commands', () => {
  it('writes one command whole, starting a missing one from the defaults', () => {
    const cfg = config();
    delete (cfg.commands as any).craft;
    const out = editCommand(cfg, 'craft', { trigger: '  собрать ' });
    expect(out.commands.craft).toEqual({ enabled: true, trigger: 'собрать', cooldownSec: 10 });
    const cool = editCommand(out, 'info', { cooldownSec: '7.8' as any });
    expect(cool.commands.info).toEqual({ enabled: true, trigger: 'гача', cooldownSec: 7 });
    expect(editCommand(cool, 'info', { cooldownSec: '' as any }).commands.info.cooldownSec).toBe(0);
  });

  it('stores an emptied congratulation as the default text', () => {
    const out = editComplete(config(), { chat: '   ', overlay: ' Готово! ' });
    expect(out.commands.complete).toEqual({
      enabled: true,
      chat: 'Поздравляем, {user}! Коллекция «{collection}» собрана.',
      overlay: 'Готово!',
    });
  });
});

describe('pictures', () => {
  it('joins media paths to the media base with the file name as cache key', () => {
    const base = 'http://127.0.0.1:8080/media';
    const cases: [string, string, string][] = [
      ['gacha/tea/face-0123456789abcdef.png', base, `${base}/gacha/tea/face-0123456789abcdef.png?v=face-0123456789abcdef`],
      ['gacha/tea/лицо.png', base + '/', `${base}/gacha/tea/лицо.png?v=${encodeURIComponent('лицо')}`],
      ['gacha/a.png?x=1', base, `${base}/gacha/a.png?x=1&v=a`],
      ['HTTPS://cdn.example/a.png', base, 'HTTPS://cdn.example/a.png'],
      ['/overlay/gacha/x.png', base, '/overlay/gacha/x.png'],
      ['/gacha/media/old.png', base, ''],
      ['gacha/a.png', '', ''],
      ['  ', base, ''],
    ];
    for (const [path, b, want] of cases) expect(pictureURL(path, b), path).toBe(want);
  });

  it('takes face, image, figure, then any picture, the settings before the view', () => {
    const view = { id: 'x', name: '', rarity: '', assets: { back: 'gacha/x/back.png', figure: 'gacha/x/fig.png' }, qty: 0, owned: false, dustValue: 0, craftCost: 0 };
    expect(tilePicture(undefined, view, '/m')).toBe('/m/gacha/x/fig.png?v=fig');
    expect(tilePicture({ id: 'x', name: '', rarity: '', assets: { image: 'gacha/x/img.png' } }, view, '/m')).toBe('/m/gacha/x/img.png?v=img');
    expect(tilePicture(undefined, { ...view, assets: { back: 'gacha/x/back.png' } }, '/m')).toBe('/m/gacha/x/back.png?v=back');
  });
});

describe('last result', () => {
  it('names the card, rarity, collection and badge', () => {
    const cfg = config();
    const base = { user: 'Ann', collection: 'a', item: { id: 't', name: 'Чай', rarity: 'common' } };
    expect(resultView(cfg, readSpinResult({ ...base, isNew: true }))).toMatchObject({
      item: 'Чай', rarity: 'common', collection: 'Первая', badge: '', index: '', color: '#aaaaaa',
    });
    expect(resultView(cfg, readSpinResult({ ...base, spinIndex: 2, spinTotal: 3, rarityName: 'Обычная' }))).toMatchObject({
      rarity: 'Обычная', index: '2/3', badge: 'Повтор',
    });
    expect(resultView(cfg, readSpinResult({ ...base, collectionComplete: true, collectionName: ' Своя ' }))).toMatchObject({
      badge: 'Коллекция собрана', collection: 'Своя',
    });
    expect(resultView(cfg, readSpinResult({ collection: 'zz', item: {} }))).toMatchObject({ item: '—', rarity: 'unknown', collection: 'zz' });
  });
});

describe('statistics by rarity', () => {
  it('lists rarities from common to rare whatever order the counts come in', () => {
    const cfg = readFileConfig({
      rarities: [
        { id: 'legendary', name: 'Легендарная', color: '#ffd24a', order: 3 },
        { id: 'common', name: 'Обычная', color: '#b8c0cc', order: 0 },
        { id: 'rare', name: 'Редкая', color: '#5b9dff', order: 1 },
        { id: 'epic', name: 'Эпическая', color: '#c084fc', order: 2 },
      ],
    });
    // Key order of the answer: alphabetical, as the program writes maps.
    const by = { epic: 3, gone: 1, common: 40, legendary: 1, rare: 9 };
    expect(byRarityInOrder(cfg, by).map(([id]) => id)).toEqual(['common', 'rare', 'epic', 'legendary', 'gone']);
    expect(statsLine(cfg, by)).toBe('Обычная 40, Редкая 9, Эпическая 3, Легендарная 1, gone 1');
  });
});
