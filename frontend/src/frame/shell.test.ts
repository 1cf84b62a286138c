import { afterEach, beforeEach, describe, expect, it, onTestFinished } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import App from '../App.svelte';
import { emit } from '../lib/bridge';
import { fakeBridge, type Handler } from '../test/fake-bridge';
import { app } from './state.svelte';
import { pluginHeadSections, pluginScreens } from '../screens';
import Blank from '../test/Blank.svelte';

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  }
};

const SERVICES = [
  { name: 'chat', running: true, lastError: 'x'.repeat(200) },
  { name: 'gacha', running: false, lastError: '' },
  { name: 'dade', running: false, lastError: '' },
  { name: 'newthing', running: false, lastError: '' },
];

function base(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    GetServices: () => SERVICES,
    GetOverlayURLs: () => ({ chat: 'http://127.0.0.1:8080/overlay/chat', pages: [] }),
    GetUpdateStatus: () => ({ error: 'Приложение ещё запускается' }),
    GetBuildInfo: () => ({ version: '1.5.4', commit: '0123456789abcdef', development: true }),
    GetAppConfig: () => ({ twitchChannel: 'streamer' }),
    GetAuthStatus: () => ({}),
    ...over,
  };
}

let target: HTMLElement;
let shell: Record<string, any> | null = null;
const text = (sel: string) => [...target.querySelectorAll(sel)].map((e) => e.textContent!.replace(/\s+/g, ' ').trim());
const clickText = (t: string) => {
  const b = [...target.querySelectorAll('button')].find((e) => e.textContent!.trim() === t);
  if (!b) throw new Error(`no button ${t}`);
  b.click();
  flushSync();
};

async function start(handlers: Record<string, Handler>) {
  const bridge = fakeBridge(handlers);
  shell = mount(App, { target });
  await settle();
  return bridge;
}

beforeEach(() => {
  target = document.createElement('div');
  document.body.appendChild(target);
  Object.assign(app, { page: 'home', services: [], servicesError: '', overlay: null, update: null, errorBanner: null, build: null, busy: false });
});
afterEach(() => {
  if (shell) unmount(shell);
  shell = null;
  target.remove();
});

describe('shell', () => {
  it('shows the empty states while the program is still starting', async () => {
    await start(base({ GetServices: () => { throw new Error('app is not initialized'); } }));
    expect(text('nav .nav-empty')).toEqual(['Нет плагинов']);
    expect(target.textContent).toContain('Плагины ещё не загружены.');
    expect(text('.services-error')).toEqual(['app is not initialized']);
    expect(text('.version')).toEqual(['QELM 1.5.4 · Разработка']);
  });

  it('lists plugins by label with the beta badge and fills in on service:status', async () => {
    let services: typeof SERVICES = [];
    await start(base({ GetServices: () => services }));
    expect(text('nav .nav-empty')).toEqual(['Нет плагинов']);
    services = SERVICES;
    emit('service:status', { name: 'chat', running: true });
    await settle();
    expect(text('nav .nav-item.plugin')).toEqual(['Чат', 'Гача', 'Duva Beta', 'Newthing']);
    const chatCard = target.querySelector('.plugin-card')!;
    expect(chatCard.querySelector('.badge')!.textContent).toBe('Ошибка');
    expect(chatCard.querySelector('p.error')!.textContent).toBe('x'.repeat(120) + '…');
    expect(chatCard.textContent).toContain('http://127.0.0.1:8080/overlay/chat');
    expect(text('.plugin-card')[1]).toContain('URL оверлея для этого плагина недоступен.');
  });

  it('shows app:error in a banner that can be closed', async () => {
    await start(base());
    emit('app:error', {
      error: 'start plugin "chat": twitch channel is not configured',
      kind: 'plugin_start',
      subject: 'chat',
      reason: 'twitch channel is not configured',
    });
    flushSync();
    expect(text('.app-error span')).toEqual(['Плагин «Чат» не запустился. Причина: twitch channel is not configured']);
    clickText('Закрыть');
    expect(target.querySelector('.app-error')).toBeNull();
  });

  it('shows the banner for an update and the modal for a mandatory one', async () => {
    await start(base());
    emit('app:update', { currentVersion: '1.5.4', available: true, release: { version: '1.6.0' } });
    flushSync();
    expect(text('.update-banner span')).toEqual(['Доступно бесплатное обновление QELM 1.6.0.']);
    clickText('Подробнее');
    await settle();
    expect(app.page).toBe('info');
    expect(text('.build-version')).toEqual(['1.5.4 · Разработка']);

    emit('app:update', { currentVersion: '1.5.4', available: true, supported: true, release: { version: '2.0.0', mandatory: true, requiresRelogin: true } });
    flushSync();
    expect(target.querySelector('.update-banner')).toBeNull();
    const modal = target.querySelector('dialog.mandatory-update') as HTMLDialogElement;
    expect(modal.open).toBe(true);
    expect(modal.textContent).toContain('Обязательное обновление');
    expect(modal.textContent).toContain('После обновления нужно будет заново подключить Twitch.');
    expect(modal.querySelector('button')!.textContent!.trim()).toBe('Установить и перезапустить');
    const esc = new Event('cancel', { cancelable: true });
    modal.dispatchEvent(esc);
    expect(esc.defaultPrevented).toBe(true);
  });

  it('keeps visited pages alive and the start buttons share one busy flag', async () => {
    // Gacha stands for a plugin whose screen is not in the build.
    const { gacha: screen } = pluginScreens;
    const { gacha: head } = pluginHeadSections;
    delete pluginScreens.gacha;
    delete pluginHeadSections.gacha;
    onTestFinished(() => {
      pluginScreens.gacha = screen;
      pluginHeadSections.gacha = head;
    });
    let release!: () => void;
    const b = await start(
      base({ StartService: () => new Promise<void>((r) => (release = r)) }),
    );
    clickText('Гача');
    await settle();
    const gachaPage = target.querySelector('[data-page="plugin:gacha"]') as HTMLElement;
    expect(gachaPage.hidden).toBe(false);
    expect(gachaPage.textContent).toContain('Для этого плагина отдельная панель настроек пока не добавлена.');
    clickText('Главная');
    await settle();
    expect(target.querySelector('[data-page="plugin:gacha"]')).toBe(gachaPage);
    expect(gachaPage.hidden).toBe(true);

    const startButtons = () => [...target.querySelectorAll('button')].filter((e) => e.textContent!.trim() === 'Включить') as HTMLButtonElement[];
    startButtons()[0].click();
    await settle();
    expect(startButtons().every((e) => e.disabled)).toBe(true);
    release();
    await settle();
    expect(b.named('StartService')).toEqual([['gacha']]);
    expect(startButtons().some((e) => e.disabled)).toBe(false);
  });

  it('searches settings and reports when nothing matches', async () => {
    // Chat has its screen here, gacha is registered without one, nothing else
    // the table names is registered: only what leads somewhere is offered.
    const { gacha: screen } = pluginScreens;
    pluginScreens.chat = Blank;
    delete pluginScreens.gacha;
    try {
      await start(base());
      const input = target.querySelector('input[type=search]') as HTMLInputElement;
      input.value = 'донат';
      input.dispatchEvent(new Event('input'));
      flushSync();
      expect(text('.search-results button')).toEqual(['Настройки · донат-сервисы', 'Чат · донаты в оверлее']);
      input.value = 'коллекции';
      input.dispatchEvent(new Event('input'));
      flushSync();
      expect(text('.search-results')).toEqual(['Раздел не найден']);
      input.value = 'zzz';
      input.dispatchEvent(new Event('input'));
      flushSync();
      expect(text('.search-results')).toEqual(['Раздел не найден']);
    } finally {
      delete pluginScreens.chat;
      pluginScreens.gacha = screen;
    }
  });

  it('names the overlay server as not listening on the home page instead of an address', async () => {
    let down = false;
    await start(
      base({
        GetOverlayURLs: () => ({
          chat: 'http://127.0.0.1:8080/overlay/chat',
          pages: [{ id: 'chat', plugin: 'chat', label: 'Чат', url: 'http://127.0.0.1:8080/overlay/chat', width: 400, height: 600 }],
          serverError: down ? 'listen tcp 127.0.0.1:8080: bind: Address already in use' : '',
        }),
      }),
    );
    const chatCard = () => target.querySelector('.plugin-card')!;
    expect(chatCard().textContent).toContain('http://127.0.0.1:8080/overlay/chat');
    down = true;
    emit('app:error', { error: 'listen tcp 127.0.0.1:8080: bind: Address already in use', kind: 'port_taken', subject: '127.0.0.1:8080' });
    await settle();
    expect(chatCard().textContent).not.toContain('http://127.0.0.1:8080');
    expect(chatCard().querySelector('.server-down')!.textContent).toContain('Сервер оверлеев не слушает порт');
    expect([...chatCard().querySelectorAll('button')].map((b) => b.textContent!.trim())).toEqual(['Выключить']);
    expect(text('.app-error span')[0]).toMatch(
      /^Сервер оверлеев не запустился на 127\.0\.0\.1:8080: порт занят другой программой\. .* Причина: listen tcp 127\.0\.0\.1:8080: bind: Address already in use$/,
    );
  });

  it('walks the first steps and folds the Twitch card once set up', async () => {
    let auth = { gatewayConnected: true, botIsModerator: false, needsRelogin: true };
    const b = await start(
      base({
        GetServices: () => SERVICES.map((s) => ({ ...s, running: false, lastError: '' })),
        GetAppConfig: () => ({ twitchChannel: 'streamer' }),
        GetAuthStatus: () => auth,
        GrantBotModerator: () => {
          auth = { ...auth, botIsModerator: true };
        },
      }),
    );
    expect(target.querySelector('.relogin')!.textContent).toContain('Переподключите Twitch — без этого не работают некоторые события.');
    expect(text('.step.done .step-title')).toEqual(['Подключите Twitch']);
    expect(text('.step.current .step-title')).toEqual(['Сделайте бота модератором']);
    let fired = 0;
    window.addEventListener('qelm:twitch-auth', () => fired++, { once: true });
    clickText('Сделать модератором');
    await settle();
    expect(b.named('GrantBotModerator')).toHaveLength(1);
    expect(fired).toBe(1);
    expect(text('.step.done .step-title')).toEqual(['Подключите Twitch', 'Сделайте бота модератором']);
    expect(text('.step.current .step-title')).toEqual(['Включите плагин и добавьте его в OBS']);
  });

  it('shows the compact Twitch card for a local sign-in', async () => {
    await start(base({ GetAppConfig: () => ({ twitchChannel: 'streamer', twitchBotOAuth: 'tok' }) }));
    expect(text('.twitch-compact .row')[0]).toContain('Twitch подключён Канал streamer локальный OAuth');
  });
});
