import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { resetUnsavedForTests } from '../../lib/autosave';
import { resetRewardsForTests } from '../../lib/rewards.svelte';
import { fakeBridge, type Handler } from '../../test/fake-bridge';
import ZarerivaScreen from './ZarerivaScreen.svelte';
import { defaultLook } from './zareriva';

const ORIGIN = 'http://127.0.0.1:8080';
const reward = (id: string, title: string) => ({ id, title, cost: 10, isEnabled: true, isUserInputRequired: false, manageable: true });

describe('quote book screen', () => {
  let target: HTMLElement;
  let screen: ReturnType<typeof mount> | null = null;
  beforeEach(() => {
    // jsdom measures nothing; the preview's size box needs only the hooks.
    vi.stubGlobal('ResizeObserver', class { observe() {} unobserve() {} disconnect() {} });
    vi.useFakeTimers();
    target = document.createElement('div');
    document.body.appendChild(target);
  });
  afterEach(() => {
    if (screen) unmount(screen);
    screen = null;
    target.remove();
    localStorage.clear();
    resetUnsavedForTests();
    resetRewardsForTests();
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  const settle = async (ms = 0) => {
    await vi.advanceTimersByTimeAsync(ms);
    flushSync();
  };
  const button = (root: ParentNode, text: string) =>
    [...root.querySelectorAll('button')].find((b) => b.textContent!.trim() === text) as HTMLButtonElement;
  const tab = (name: string) => [...target.querySelectorAll('[role="tab"]')].find((b) => b.textContent!.trim() === name) as HTMLButtonElement;
  // Answers of the fake program take a few turns of promises: wait for what they bring.
  const loaded = async (what: () => unknown) => {
    await vi.waitFor(() => expect(what()).toBeTruthy());
    flushSync();
  };
  const type = (el: HTMLInputElement | HTMLTextAreaElement, v: string) => {
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };

  function bridge(over: Record<string, Handler> = {}, cfg: Record<string, unknown> = {}) {
    const bound = { id: 'b1', rewardId: 'rw-1', title: 'Кот', action: 'media', textMode: 'fixed', text: 'Мяу', look: defaultLook() };
    return fakeBridge({
      GetZarerivaConfig: () => ({ channel: 'chan', autoApprove: false, commandEnabled: true, command: 'цитата', look: defaultLook(), rewards: [bound], ...cfg }),
      SaveZarerivaConfig: () => null,
      GetOverlayURLs: () => ({ media: `${ORIGIN}/media`, pages: [{ id: 'zareriva', url: `${ORIGIN}/overlay/zareriva`, width: 960, height: 540 }] }),
      GetZarerivaQuotes: () => [],
      GetZarerivaQueue: () => ({ paused: false, jobs: [], error: '' }),
      GetZarerivaMedia: () => [],
      SampleZareriva: (b: any, text: string) => ({ id: 'sampled', text, author: '', user: '', quoteId: '', look: b.look, status: 'queued', error: '', createdAt: '', redemptionId: '', attempt: '' }),
      GetTwitchRewards: () => [reward('rw-1', 'Кот'), reward('rw-2', 'Пёс')],
      GetTwitchRewardUses: () => [],
      CheckMedia: () => ({ level: 'ok' }),
      ...over,
    });
  }

  it('refuses a binding without a reward or with one another binding holds, and sends nothing', async () => {
    const b = bridge();
    screen = mount(ZarerivaScreen, { target, props: { name: 'zareriva' } });
    await loaded(() => button(target, 'Привязать награду'));
    tab('Награды').click();
    await settle();
    button(target, 'Привязать награду').click();
    await settle();
    const editor = target.querySelector('[aria-label="Настройка награды Zudizuzu"]')!;
    button(editor, 'Сохранить привязку').click();
    await settle();
    expect(editor.querySelector('[data-editor-error]')!.textContent).toBe('Выберите награду Twitch');

    // The picker leaves the bound reward out; a list gone stale would still give it.
    const select = editor.querySelector('.reward-picker select') as HTMLSelectElement;
    await loaded(() => select.options.length === 2);
    expect([...select.options].map((o) => o.value)).toEqual(['', 'rw-2']);
    select.add(new Option('Кот', 'rw-1'));
    select.value = 'rw-1';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    button(editor, 'Сохранить привязку').click();
    await settle();
    expect(editor.querySelector('[data-editor-error]')!.textContent).toBe('Эта награда уже привязана к другому действию');
    await settle(1000);
    expect(b.named('SaveZarerivaConfig')).toEqual([]);

    select.value = 'rw-2';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    button(editor, 'Сохранить привязку').click();
    await loaded(() => !target.querySelector('[aria-label="Настройка награды Zudizuzu"]'));
    const saved = b.named('SaveZarerivaConfig');
    expect(saved).toHaveLength(1);
    expect((saved[0][0] as any).rewards.map((r: any) => [r.rewardId, r.title])).toEqual([['rw-1', 'Кот'], ['rw-2', 'Пёс']]);
    expect(target.querySelector('[aria-label="Настройка награды Zudizuzu"]')).toBeNull();
  });

  it('pages 60 matching quotes by 25 and goes back to the first page on a search', async () => {
    const quotes = Array.from({ length: 60 }, (_, i) => ({
      id: `q${i}`, text: `Цитата ${i}`, author: '', submittedBy: '', userId: '', source: 'chat', status: 'approved', createdAt: '2026-01-01T10:00:00Z', look: {},
    }));
    bridge({ GetZarerivaQuotes: () => quotes });
    screen = mount(ZarerivaScreen, { target, props: { name: 'zareriva' } });
    await loaded(() => tab('Цитатник'));
    tab('Цитатник').click();
    await loaded(() => target.querySelectorAll('li.quote').length);
    const pager = () => target.querySelector('nav.pagination span')!.textContent;
    expect(target.querySelectorAll('li.quote')).toHaveLength(25);
    expect(pager()).toBe('1 / 3 · 60 записей');
    expect(target.querySelector('li.quote')!.getAttribute('data-quote')).toBe('q59');
    button(target, 'Далее').click();
    await settle();
    expect(pager()).toBe('2 / 3 · 60 записей');
    type(target.querySelector('input[aria-label="Поиск цитат"]') as HTMLInputElement, 'цитата');
    await settle();
    expect(pager()).toBe('1 / 3 · 60 записей');
    type(target.querySelector('input[aria-label="Поиск цитат"]') as HTMLInputElement, 'цитата 5');
    await settle();
    expect(target.querySelector('nav.pagination')).toBeNull();
    expect(target.querySelectorAll('li.quote')).toHaveLength(11);
  });

  it('plays the quote being edited, posts only to the overlay origin and hears only its frame', async () => {
    bridge();
    screen = mount(ZarerivaScreen, { target, props: { name: 'zareriva' } });
    await loaded(() => target.querySelector('iframe[title="Предпросмотр Zudizuzu"]'));
    const frame = target.querySelector('iframe[title="Предпросмотр Zudizuzu"]') as HTMLIFrameElement;
    expect(frame.getAttribute('src')).toBe(`${ORIGIN}/overlay/zareriva?preview=1`);
    const posted = vi.spyOn(frame.contentWindow!, 'postMessage').mockImplementation(() => {});
    await settle(1000);
    // The general look, as the service samples it.
    await loaded(() => posted.mock.calls.length);
    expect(posted.mock.calls.at(-1)).toEqual([expect.objectContaining({ type: 'zareriva-preview', job: expect.objectContaining({ text: 'Так выглядит цитата стримера' }) }), ORIGIN]);

    tab('Цитатник').click();
    await settle();
    button(target, 'Добавить цитату').click();
    await settle();
    type(target.querySelector('textarea') as HTMLTextAreaElement, 'Черновик');
    await settle(300);
    const [msg, origin] = posted.mock.calls.at(-1)!;
    expect(origin).toBe(ORIGIN);
    expect((msg as any).job).toMatchObject({ text: 'Черновик', quoteId: '', attempt: '' });
    expect((msg as any).job.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(target.querySelector('[data-preview-draft]')!.textContent).toBe(
      'Показан черновик: цитата из редактора. Закройте редактор, чтобы выбрать другое.',
    );
    // The selection changing meanwhile does not take the frame away from the draft.
    await settle(1000);
    expect((posted.mock.calls.at(-1)![0] as any).job.text).toBe('Черновик');

    const result = (source: MessageEventSource | null, from: string) =>
      window.dispatchEvent(new MessageEvent('message', { data: { type: 'zareriva-preview-result', error: 'Ошибка воспроизведения' }, source, origin: from }));
    result(window, ORIGIN);
    result(frame.contentWindow, 'http://evil.example');
    await settle();
    expect(target.querySelector('[data-preview-error]')).toBeNull();
    result(frame.contentWindow, ORIGIN);
    await settle();
    expect(target.querySelector('[data-preview-error]')!.textContent).toBe('Ошибка воспроизведения');
  });
});
