import { describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { resetRewardsForTests } from '../../lib/rewards.svelte';
import { fakeBridge, type Handler } from '../../test/fake-bridge';
import { useScreen } from '../../test/screen';
import ZarerivaScreen from './ZarerivaScreen.svelte';
import { defaultLook } from './zareriva';

const ORIGIN = 'http://127.0.0.1:8080';
const reward = (id: string, title: string) => ({ id, title, cost: 10, isEnabled: true, isUserInputRequired: false, manageable: true });

describe('quote book screen', () => {
  const ui = useScreen({ reset: resetRewardsForTests });
  const { settle, tab, type } = ui;
  const button = (root: ParentNode, text: string) => ui.button(text, root);
  // Answers of the fake program take a few turns of promises: wait for what they bring.
  const loaded = async (what: () => unknown) => {
    await vi.waitFor(() => expect(what()).toBeTruthy());
    flushSync();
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
    ui.mount(ZarerivaScreen, { name: 'zareriva' });
    await loaded(() => button(ui.target, 'Привязать награду'));
    tab('Награды').click();
    await settle();
    button(ui.target, 'Привязать награду').click();
    await settle();
    const editor = ui.target.querySelector('[aria-label="Настройка награды Zudizuzu"]')!;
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
    await loaded(() => !ui.target.querySelector('[aria-label="Настройка награды Zudizuzu"]'));
    const saved = b.named('SaveZarerivaConfig');
    expect(saved).toHaveLength(1);
    expect((saved[0][0] as any).rewards.map((r: any) => [r.rewardId, r.title])).toEqual([['rw-1', 'Кот'], ['rw-2', 'Пёс']]);
    expect(ui.target.querySelector('[aria-label="Настройка награды Zudizuzu"]')).toBeNull();
  });

  it('pages 60 matching quotes by 25 and goes back to the first page on a search', async () => {
    const quotes = Array.from({ length: 60 }, (_, i) => ({
      id: `q${i}`, text: `Цитата ${i}`, author: '', submittedBy: '', userId: '', source: 'chat', status: 'approved', createdAt: '2026-01-01T10:00:00Z', look: {},
    }));
    bridge({ GetZarerivaQuotes: () => quotes });
    ui.mount(ZarerivaScreen, { name: 'zareriva' });
    await loaded(() => tab('Цитатник'));
    tab('Цитатник').click();
    await loaded(() => ui.target.querySelectorAll('li.quote').length);
    const pager = () => ui.target.querySelector('nav.pagination span')!.textContent;
    expect(ui.target.querySelectorAll('li.quote')).toHaveLength(25);
    expect(pager()).toBe('1 / 3 · 60 записей');
    expect(ui.target.querySelector('li.quote')!.getAttribute('data-quote')).toBe('q59');
    button(ui.target, 'Далее').click();
    await settle();
    expect(pager()).toBe('2 / 3 · 60 записей');
    type(ui.target.querySelector('input[aria-label="Поиск цитат"]') as HTMLInputElement, 'цитата');
    await settle();
    expect(pager()).toBe('1 / 3 · 60 записей');
    type(ui.target.querySelector('input[aria-label="Поиск цитат"]') as HTMLInputElement, 'цитата 5');
    await settle();
    expect(ui.target.querySelector('nav.pagination')).toBeNull();
    expect(ui.target.querySelectorAll('li.quote')).toHaveLength(11);
  });

  it('plays the quote being edited, posts only to the overlay origin and hears only its frame', async () => {
    bridge();
    ui.mount(ZarerivaScreen, { name: 'zareriva' });
    await loaded(() => ui.target.querySelector('iframe[title="Предпросмотр Zudizuzu"]'));
    const frame = ui.target.querySelector('iframe[title="Предпросмотр Zudizuzu"]') as HTMLIFrameElement;
    expect(frame.getAttribute('src')).toBe(`${ORIGIN}/overlay/zareriva?preview=1`);
    const posted = vi.spyOn(frame.contentWindow!, 'postMessage').mockImplementation(() => {});
    await settle(1000);
    // The general look, as the service samples it.
    await loaded(() => posted.mock.calls.length);
    expect(posted.mock.calls.at(-1)).toEqual([expect.objectContaining({ type: 'zareriva-preview', job: expect.objectContaining({ text: 'Так выглядит цитата стримера' }) }), ORIGIN]);

    tab('Цитатник').click();
    await settle();
    button(ui.target, 'Добавить цитату').click();
    await settle();
    type(ui.target.querySelector('textarea') as HTMLTextAreaElement, 'Черновик');
    await settle(300);
    const [msg, origin] = posted.mock.calls.at(-1)!;
    expect(origin).toBe(ORIGIN);
    expect((msg as any).job).toMatchObject({ text: 'Черновик', quoteId: '', attempt: '' });
    expect((msg as any).job.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(ui.target.querySelector('[data-preview-draft]')!.textContent).toBe(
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
    expect(ui.target.querySelector('[data-preview-error]')).toBeNull();
    result(frame.contentWindow, ORIGIN);
    await settle();
    expect(ui.target.querySelector('[data-preview-error]')!.textContent).toBe('Ошибка воспроизведения');
  });
});
