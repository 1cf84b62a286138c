import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import SettingsPage from '../pages/SettingsPage.svelte';
import { emit } from '../lib/bridge';
import { resetUnsavedForTests } from '../lib/autosave';
import { fakeBridge, type Handler } from '../test/fake-bridge';

const settle = async () => {
  for (let i = 0; i < 6; i++) {
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  }
};

let target: HTMLElement;
let page: Record<string, any> | null = null;
let stored: Record<string, unknown>;

function handlers(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    GetAppConfig: () => stored,
    GetOverlayURLs: () => ({ oauth: 'http://localhost:8080/oauth/callback' }),
    GetChatState: () => ({ transport: 'eventsub' }),
    GetAuthStatus: () => ({}),
    SaveAppConfig: (c: Record<string, unknown>) => {
      stored = c;
    },
    StartTwitchOAuth: (kind: string) => ({ kind, redirectUri: 'http://localhost:8080/oauth/callback' }),
    StartGatewayOAuth: () => ({ kind: 'gateway' }),
    SetUnsavedChanges: () => null,
    ...over,
  };
}

async function open(h: Record<string, Handler>) {
  const bridge = fakeBridge(h);
  page = mount(SettingsPage, { target });
  await settle();
  return bridge;
}

const button = (t: string) => {
  const b = [...target.querySelectorAll('button')].find((e) => e.textContent!.trim() === t);
  if (!b) throw new Error(`no button ${t}`);
  return b as HTMLButtonElement;
};
const field = (name: string) => target.querySelector(`input[name="${name}"]`) as HTMLInputElement;
function type(name: string, value: string) {
  const el = field(name);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

beforeEach(() => {
  stored = { twitchChannel: 'streamer', httpPort: 0, gatewayUrl: 'https://gw.test' };
  target = document.createElement('div');
  document.body.appendChild(target);
  localStorage.setItem('qelm.group.settings-twitch-advanced', '1');
});
afterEach(() => {
  if (page) unmount(page);
  page = null;
  target.remove();
  localStorage.clear();
  resetUnsavedForTests();
});

describe('settings page', () => {
  it('saves a client id typed a moment ago before the local sign-in starts', async () => {
    const bridge = await open(handlers());
    button('Резерв: локальный OAuth пользователя / бота').click();
    flushSync();
    expect(button('Авторизоваться как пользователь').disabled).toBe(true);
    type('twitchClientId', 'abc123');
    flushSync();
    button('Авторизоваться как пользователь').click();
    await settle();
    const order = bridge.calls.map((c) => c.name).filter((n) => n === 'SaveAppConfig' || n === 'StartTwitchOAuth');
    expect(order).toEqual(['SaveAppConfig', 'StartTwitchOAuth']);
    expect(bridge.named('SaveAppConfig')[0][0]).toMatchObject({ twitchClientId: 'abc123', httpPort: 8080, twitchChannel: 'streamer' });
    expect(bridge.named('StartTwitchOAuth')).toEqual([['user']]);
    expect(target.textContent).toContain('В браузере подтвердите доступ Twitch. После Allow можно закрыть вкладку.');
    expect(button('Авторизоваться как пользователь').disabled).toBe(true);

    emit('twitch:oauth', { kind: 'donationalerts', ok: true, login: 'da' });
    await settle();
    expect(target.textContent).not.toContain('Авторизовано');
    stored = { ...stored, twitchUser: 'me', twitchOAuth: 'tok' };
    emit('twitch:oauth', { kind: 'user', ok: true, login: 'me' });
    await settle();
    expect(target.textContent).toContain('Авторизовано: me');
    expect(button('Отключить пользователя')).toBeTruthy();
    expect(target.querySelector('.mode-line')!.textContent).toBe('Режим: Локально: как пользователь. Транспорт: EventSub (основной).');
  });

  it('refuses a malformed gateway address before a sign-in and shows a failed start', async () => {
    const bridge = await open(handlers({ StartGatewayOAuth: () => { throw new Error('app is not initialized'); } }));
    type('gatewayUrl', 'не адрес');
    await settle();
    expect(target.textContent).toContain('Не удалось сохранить: Проверьте значения полей');
    button('Подключить Twitch').click();
    await settle();
    expect(bridge.named('SaveAppConfig')).toEqual([]);
    expect(bridge.named('StartGatewayOAuth')).toEqual([]);
    const fault = 'Проверьте значения полей: «URL сервиса бота» — нужен адрес, который начинается с https://';
    expect(target.querySelector('p.error')!.textContent).toBe(fault);
    expect(field('gatewayUrl').getAttribute('aria-invalid')).toBe('true');

    // "Повторить" looks at the fields again: still wrong, it says so and saves nothing.
    button('Повторить').click();
    await settle();
    expect(target.querySelector('.save-indicator')!.textContent).toContain(fault);
    expect(bridge.named('SaveAppConfig')).toEqual([]);
    expect(document.activeElement).toBe(field('gatewayUrl'));

    type('gatewayUrl', '');
    flushSync();
    expect(button('Подключить Twitch').disabled).toBe(true);
    type('gatewayUrl', 'https://gw2.test');
    flushSync();
    button('Подключить Twitch').click();
    await settle();
    expect(bridge.named('SaveAppConfig').at(-1)![0]).toMatchObject({ gatewayUrl: 'https://gw2.test' });
    expect(field('gatewayUrl').hasAttribute('aria-invalid')).toBe(false);
    expect(target.querySelector('p.error')!.textContent).toBe('app is not initialized');
    expect(button('Подключить Twitch').disabled).toBe(false);
  });

  it('shows the gateway link, makes the bot a moderator and signs out', async () => {
    stored = { ...stored, gatewayToken: 'gw-token', twitchChannel: 'streamer' };
    let moderator = false;
    const bridge = await open(
      handlers({
        GetAuthStatus: () => ({ gatewayConnected: true, botIsModerator: moderator }),
        GetChatState: () => ({ transport: '' }),
        GrantBotModerator: () => {
          moderator = true;
        },
        DisconnectGateway: () => {
          stored = { ...stored, gatewayToken: '' };
        },
      }),
    );
    let fired = 0;
    const count = () => fired++;
    window.addEventListener('qelm:twitch-auth', count);
    try {
      expect(target.querySelector('.badge.ok')!.textContent).toBe('Подключён');
      expect(target.textContent).toContain('QelmApp ещё не модератор');
      expect(target.textContent).toContain('Без модератора QelmApp не сможет отвечать в чате и выполнять команды.');
      expect(target.querySelector('.mode-line')!.textContent).toBe(
        'Режим: Сервис бота QelmApp. Транспорт: сервис подключён, запустите плагин Чат.',
      );
      button('Сделать бота модератором').click();
      await settle();
      expect(bridge.named('GrantBotModerator')).toHaveLength(1);
      expect(target.textContent).toContain('QelmApp добавлен в модераторы канала.');
      expect(target.textContent).toContain('QelmApp — модератор');
      expect(() => button('Сделать бота модератором')).toThrow();
      expect(fired).toBe(1);

      button('Отключить Twitch').click();
      await settle();
      expect(target.textContent).toContain('Twitch отключён.');
      expect(fired).toBe(2);
      expect(button('Подключить Twitch')).toBeTruthy();
    } finally {
      window.removeEventListener('qelm:twitch-auth', count);
    }
  });
});
