import { afterEach, describe, expect, it } from 'vitest';
import { TOPICS, type Topic } from './topics';
import { isBuilt } from '../frame/built';
import {
  TourWalk,
  findMarker,
  hiddenNote,
  nextTopic,
  placeCard,
  pluginTopic,
  readProgress,
  spotlightBox,
  stepCount,
  visibleTopics,
  offeredTopics,
  hiddenTopics,
  type WalkDeps,
} from './tour';

describe('step counts in Russian', () => {
  it.each([
    [1, '1 шаг'],
    [2, '2 шага'],
    [4, '4 шага'],
    [5, '5 шагов'],
    [10, '10 шагов'],
    [11, '11 шагов'],
    [12, '12 шагов'],
    [14, '14 шагов'],
    [21, '21 шаг'],
    [22, '22 шага'],
    [25, '25 шагов'],
    [111, '111 шагов'],
    [112, '112 шагов'],
    [101, '101 шаг'],
    [0, '0 шагов'],
  ])('%i', (n, text) => expect(stepCount(n)).toBe(text));
});

describe('the topic table', () => {
  it('has the fifteen topics with their step counts, beta ones last', () => {
    expect(TOPICS.map((t) => [t.id, t.steps.length])).toEqual([
      ['basics', 10], ['donation-services', 4], ['chat', 7], ['chat-tts', 5], ['gacha', 5], ['alerts', 7],
      ['goal', 4], ['tops', 7], ['donate-stats', 6], ['counters', 8], ['credits', 6], ['achievements', 9],
      ['dade', 10], ['announce', 6], ['zareriva', 7],
    ]);
    expect(TOPICS.slice(-4).every((t) => /бета/.test(t.title))).toBe(true);
    expect(TOPICS.slice(0, -4).some((t) => /бета/.test(t.title))).toBe(false);
  });

  it('walks the basics across home, settings and info', () => {
    const basics = TOPICS[0].steps.map((s) => `${s.page}:${s.target}`);
    expect(basics).toEqual([
      'home:nav', 'home:setup', 'home:twitch-status', 'home:plugins', 'home:plugin-card',
      'settings:app-settings', 'settings:twitch', 'settings:obs-settings', 'settings:dock-settings', 'info:updates',
    ]);
  });

  it('sends every plugin topic step to its own plugin page', () => {
    for (const t of TOPICS.filter((t) => t.plugin)) {
      expect(t.steps.every((s) => s.plugin === t.plugin && !s.page), t.id).toBe(true);
    }
  });
});

describe('progress in local storage', () => {
  afterEach(() => localStorage.clear());
  it.each([
    ['nothing stored', {}, { done: [], firstRun: true }],
    ['only the earlier key', { 'qelm.tour.v1': 'x' }, { done: [], firstRun: false }],
    ['a list with non-texts', { 'qelm.tour.v2': '{"done":["basics",3,null,"chat"]}' }, { done: ['basics', 'chat'], firstRun: false }],
    ['unreadable JSON', { 'qelm.tour.v2': '{done' }, { done: [], firstRun: false }],
    ['no list', { 'qelm.tour.v2': '{"done":"basics"}' }, { done: [], firstRun: false }],
  ])('%s', (_name, stored, want) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    expect(readProgress()).toEqual(want);
  });

  it('counts a storage that throws as no first run', () => {
    const broken = { getItem: () => { throw new Error('denied'); } } as unknown as Storage;
    expect(readProgress(broken)).toEqual({ done: [], firstRun: false });
  });
});

describe('topics offered', () => {
  const services = [
    { name: 'chat', running: true },
    { name: 'gacha', running: false },
    { name: 'donations', running: false },
  ];

  it('shows running plugins, names stopped ones and ignores unregistered ones', () => {
    expect(visibleTopics(TOPICS, services).map((t) => t.id)).toEqual(['basics', 'donation-services', 'chat', 'chat-tts']);
    const hidden = hiddenTopics(TOPICS, services).map((t) => t.title);
    expect(hidden).toEqual(['Гача', 'Алерты донатов', 'Цель донатов', 'Топы и рекорды', 'Статистика донатов']);
    expect(hiddenNote(['Гача'])).toBe('Тема «Гача» появится, когда вы включите её плагин на Главной.');
    expect(hiddenNote(['Гача', 'Титры'])).toBe('Темы «Гача», «Титры» появятся, когда вы включите их плагины на Главной.');
    expect(hiddenNote([])).toBe('');
  });

  it('leaves out steps and topics about screens and cards this build lacks', () => {
    const built = new Set(['section:donations', 'section:obs', 'screen:chat']);
    const offered = offeredTopics(TOPICS, (n) => built.has(n));
    expect(offered.map((t) => t.id)).toEqual(['basics', 'donation-services', 'chat', 'chat-tts']);
    expect(offered[0].steps.map((s) => s.target)).not.toContain('dock-settings');
    expect(offered[0].steps).toHaveLength(9);
    expect(offered[1].steps.map((s) => s.target)).toEqual(['donation-services', 'donation-donatepay', 'donation-test']);
    // The table itself stays whole.
    expect(TOPICS[0].steps).toHaveLength(10);
    built.delete('section:donations');
    expect(offeredTopics(TOPICS, (n) => built.has(n)).map((t) => t.id)).toEqual(['basics', 'chat', 'chat-tts']);
  });

  it('walks the whole donation services card of this build, the DonationAlerts sign-in included', () => {
    const topic = offeredTopics(TOPICS, isBuilt).find((t) => t.id === 'donation-services')!;
    expect(topic.steps.map((s) => s.target)).toEqual(['donation-services', 'donation-donationalerts', 'donation-donatepay', 'donation-test']);
  });

  it('picks the next topic: first not done after the current, else the one right after', () => {
    const v = visibleTopics(TOPICS, services);
    expect(nextTopic(v, 'basics', [])?.id).toBe('donation-services');
    expect(nextTopic(v, 'basics', ['donation-services'])?.id).toBe('chat');
    expect(nextTopic(v, 'basics', ['donation-services', 'chat', 'chat-tts'])?.id).toBe('donation-services');
    expect(nextTopic(v, 'chat-tts', [])).toBeNull();
  });

  it('opens the plugin topic whose tab is active, else the first, else none', () => {
    expect(pluginTopic(TOPICS, 'donations', (m) => m === 'donate-tab-goal')?.id).toBe('goal');
    expect(pluginTopic(TOPICS, 'donations', () => false)?.id).toBe('alerts');
    expect(pluginTopic(TOPICS, 'chat', (m) => m === 'chat-tab-tts')?.id).toBe('chat-tts');
    expect(pluginTopic(TOPICS, 'nosuch', () => true)).toBeNull();
  });
});

describe('spotlight and card placement', () => {
  const win = { width: 1000, height: 800 };
  const card = { width: 360, height: 200 };

  it('widens the target by 8 px and keeps it 4 px inside the window', () => {
    expect(spotlightBox({ left: 100, top: 100, width: 50, height: 20 }, win)).toEqual({ left: 92, top: 92, width: 66, height: 36 });
    expect(spotlightBox({ left: 0, top: 0, width: 1000, height: 800 }, win)).toEqual({ left: 4, top: 4, width: 992, height: 792 });
    expect(spotlightBox({ left: 10, top: 10, width: 0, height: 20 }, win)).toBeNull();
    expect(spotlightBox(null, win)).toBeNull();
  });

  it.each([
    ['centred without a target', null, { left: 320, top: 300 }],
    ['below', { left: 100, top: 100, width: 200, height: 50 }, { left: 100, top: 164 }],
    ['above when below is too low', { left: 100, top: 500, width: 200, height: 200 }, { left: 100, top: 286 }],
    ['right when neither fits', { left: 100, top: 150, width: 200, height: 500 }, { left: 314, top: 150 }],
    ['left when right is too narrow', { left: 600, top: 150, width: 300, height: 500 }, { left: 226, top: 150 }],
    ['bottom-right when the target fills the window', { left: 4, top: 4, width: 992, height: 792 }, { left: 616, top: 576 }],
    ['clamped to the right margin', { left: 900, top: 100, width: 50, height: 50 }, { left: 624, top: 164 }],
  ])('%s', (_name, spot, want) => expect(placeCard(spot, card, win)).toEqual(want));

  it('centres a tall card at least 16 px from the top', () => {
    expect(placeCard(null, { width: 360, height: 900 }, win).top).toBe(16);
  });
});

describe('finding a marker', () => {
  afterEach(() => (document.body.innerHTML = ''));

  it('skips elements on hidden pages and opens a collapsed section around the target', async () => {
    document.body.innerHTML = `
      <div hidden><span data-tour="m" id="a">a</span></div>
      <section data-collapsible="closed"><div hidden><span data-tour="m" id="b">b</span></div></section>`;
    const section = document.querySelector('section')!;
    let opened = false;
    section.addEventListener('qelm:set-open', () => {
      opened = true;
      section.setAttribute('data-collapsible', 'open');
      section.querySelector('div')!.hidden = false;
    });
    // jsdom lays nothing out: stand in for the box the browser would give.
    const b = document.getElementById('b')!;
    b.getClientRects = () => (b.parentElement!.hidden ? [] : [{}]) as unknown as DOMRectList;
    const el = await findMarker('m', () => true, 200);
    expect(opened).toBe(true);
    expect(el?.id).toBe('b');
  });

  it('gives up after the time limit or as soon as it is no longer wanted', async () => {
    const t0 = Date.now();
    expect(await findMarker('none', () => true, 60)).toBeNull();
    expect(Date.now() - t0).toBeGreaterThanOrEqual(60);
    const t1 = Date.now();
    expect(await findMarker('none', () => false, 1000)).toBeNull();
    expect(Date.now() - t1).toBeLessThan(50);
  });
});

describe('walking a topic', () => {
  const topic: Topic = {
    id: 't',
    title: 'T',
    summary: '',
    steps: ['a', 'b', 'c', 'd'].map((target) => ({ page: 'home' as const, target, title: target, body: '' })),
  };

  function deps(present: Set<string>, delays: Record<string, Promise<void>> = {}) {
    const log: string[] = [];
    const done: string[] = [];
    const d: WalkDeps = {
      navigate: (s) => log.push(`go ${s.target}`),
      settle: () => Promise.resolve(),
      frame: () => Promise.resolve(),
      async find(marker, alive) {
        await delays[marker];
        if (!alive()) return null;
        if (!present.has(marker)) return null;
        const el = document.createElement('button');
        el.dataset.tour = marker;
        el.addEventListener('click', () => log.push(`click ${marker}`));
        return el;
      },
      markDone: (id) => done.push(id),
    };
    return { d, log, done };
  }

  it('skips a missing target in the direction of travel', async () => {
    const { d } = deps(new Set(['a', 'c', 'd']));
    const w = new TourWalk(d);
    await w.show(topic, 1, 1);
    expect([w.index, w.target?.dataset.tour]).toEqual([2, 'c']);
    const back = deps(new Set(['a', 'd']));
    const w2 = new TourWalk(back.d);
    await w2.show(topic, 2, -1);
    expect([w2.index, w2.target?.dataset.tour]).toEqual([0, 'a']);
  });

  it('shows the last step without a spotlight when nothing lies further, and marks the topic done', async () => {
    const { d, done } = deps(new Set(['a']));
    const w = new TourWalk(d);
    await w.show(topic, 2, 1);
    expect([w.index, w.target, w.moving]).toEqual([3, null, false]);
    expect(done).toEqual(['t']);
  });

  it('clicks a tab only when it is not active yet', async () => {
    const tabbed: Topic = { ...topic, steps: [{ plugin: 'chat', tab: 'tab1', subtab: 'sub', target: 'a', title: '', body: '' }] };
    const { d, log } = deps(new Set(['tab1', 'sub', 'a']));
    const find = d.find;
    d.find = async (m, alive) => {
      const el = await find(m, alive);
      if (m === 'sub') el?.classList.add('active');
      return el;
    };
    await new TourWalk(d).show(tabbed, 0, 1);
    expect(log).toEqual(['go a', 'click tab1']);
  });

  it('abandons an older search when a newer step starts', async () => {
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    const { d, log } = deps(new Set(['a', 'b', 'c', 'd']), { b: slow });
    const w = new TourWalk(d);
    const first = w.show(topic, 1, 1);
    const second = w.show(topic, 2, 1);
    await second;
    release();
    await first;
    expect([w.index, w.target?.dataset.tour]).toEqual([2, 'c']);
    expect(log).toEqual(['go b', 'go c']);
  });
});
