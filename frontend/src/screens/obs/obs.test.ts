import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import OBSSettingsCard from './OBSSettingsCard.svelte';
import { OBSSettings } from '../../lib/models';
import { localStatus, parsePort, settingsFrom } from './obs';
import { fakeBridge, type Handler } from '../../test/fake-bridge';

const settle = async () => {
  for (let i = 0; i < 6; i++) {
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  }
};

describe('OBS card rules', () => {
  it.each([
    ['', 0],
    ['  ', 0],
    [null, 0],
    ['4455', 4455],
    [65535, 65535],
    ['0', null],
    ['70000', null],
    ['-1', null],
    ['44.5', null],
  ])('port %j → %j', (text, want) => {
    expect(parsePort(text as any)).toBe(want);
  });

  it('sends the trimmed host, 0 for a blank port, and nothing for a bad one', () => {
    expect(settingsFrom({ host: '  obs.lan ', port: '', password: 'pw' })).toMatchObject({ host: 'obs.lan', port: 0, password: 'pw' });
    expect(settingsFrom({ host: '', port: '70000', password: '' })).toBeNull();
  });

  it('says what the local settings hold, or that there are none', () => {
    expect(localStatus(new OBSSettings({ localFound: true, localEnabled: false, localPort: 4460, localHasPassword: true }))).toBe(
      'OBS на этом компьютере: сервер WebSocket выключен, порт 4460, пароль задан. Пустые поля берутся оттуда.',
    );
    expect(localStatus(new OBSSettings({ localFound: true, localEnabled: true, localPort: 4455 }))).toContain('включён, порт 4455, без пароля');
    expect(localStatus(new OBSSettings({}))).toMatch(/^Настройки WebSocket OBS на этом компьютере не найдены/);
  });
});

describe('OBS card', () => {
  let target: HTMLElement;
  let card: Record<string, any> | null = null;
  let local: Record<string, unknown>;
  let stored: Record<string, unknown>;

  function handlers(over: Record<string, Handler> = {}): Record<string, Handler> {
    return {
      GetOBSSettings: () => ({ ...stored, ...local }),
      SaveOBSSettings: (s: Record<string, unknown>) => {
        stored = { host: s.host, port: s.port, password: s.password };
      },
      TestOBSConnection: () => 'Подключено: OBS 30.0.0, obs-websocket 5.1.0.',
      EnableOBSWebSocket: () => {
        local = { ...local, localEnabled: true };
        return 'Сервер WebSocket в OBS включён. Запустите OBS и нажмите «Добавить в OBS».';
      },
      ...over,
    };
  }
  const button = (t: string) => [...target.querySelectorAll('button')].find((b) => b.textContent!.trim() === t) as HTMLButtonElement | undefined;
  const input = (name: string) => target.querySelector(`input[name="${name}"]`) as HTMLInputElement;
  function type(name: string, value: string) {
    input(name).value = value;
    input(name).dispatchEvent(new Event('input', { bubbles: true }));
  }

  beforeEach(() => {
    local = { localFound: true, localEnabled: false, localPort: 4460, localHasPassword: true };
    stored = { host: '', port: 0, password: '' };
    target = document.createElement('div');
    document.body.appendChild(target);
  });
  afterEach(() => {
    if (card) unmount(card);
    card = null;
    target.remove();
  });

  it('takes its placeholders from the local settings, switches the server on and saves the trimmed form', async () => {
    const bridge = fakeBridge(handlers());
    card = mount(OBSSettingsCard, { target });
    await settle();
    expect(input('obsPort').placeholder).toBe('4460');
    expect(input('obsPassword').placeholder).toBe('как в OBS');
    expect(input('obsHost').placeholder).toBe('127.0.0.1');
    expect(target.querySelector('.local-status')!.textContent).toContain('выключен');

    button('Включить сервер в OBS')!.click();
    await settle();
    expect(target.textContent).toContain('Сервер WebSocket в OBS включён.');
    expect(target.querySelector('.local-status')!.textContent).toContain('включён');
    expect(button('Включить сервер в OBS')).toBeUndefined();

    type('obsHost', ' 192.168.1.5 ');
    type('obsPort', '4470');
    type('obsPassword', 'secret');
    flushSync();
    button('Сохранить')!.click();
    await settle();
    expect(bridge.named('SaveOBSSettings')).toEqual([[{ host: '192.168.1.5', port: 4470, password: 'secret', localFound: false, localEnabled: false, localPort: 0, localHasPassword: false }]]);
    expect(target.querySelector('.message')!.textContent).toBe('Сохранено.');
    // The focus reload keeps what is stored now.
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(input('obsHost').value).toBe('192.168.1.5');
  });

  it('marks a port out of range and sends nothing; a test shows the program\'s text or its error', async () => {
    let fail = false;
    const bridge = fakeBridge(
      handlers({
        TestOBSConnection: () => {
          if (fail) throw new Error('OBS не отвечает на 127.0.0.1:4999.');
          return 'Подключено: OBS 30.0.0, obs-websocket 5.1.0.';
        },
      }),
    );
    card = mount(OBSSettingsCard, { target });
    await settle();
    type('obsPort', '70000');
    flushSync();
    button('Проверить подключение')!.click();
    await settle();
    expect(bridge.named('TestOBSConnection')).toEqual([]);
    expect(input('obsPort').getAttribute('aria-invalid')).toBe('true');
    expect(target.querySelector('.error')!.textContent).toBe('порт OBS должен быть от 1 до 65535');

    type('obsPort', '4999');
    flushSync();
    expect(input('obsPort').getAttribute('aria-invalid')).toBe('false');
    button('Проверить подключение')!.click();
    await settle();
    expect(bridge.named('TestOBSConnection')[0][0]).toMatchObject({ port: 4999 });
    expect(target.querySelector('.message')!.textContent).toBe('Подключено: OBS 30.0.0, obs-websocket 5.1.0.');
    fail = true;
    button('Проверить подключение')!.click();
    await settle();
    expect(target.querySelector('.error')!.textContent).toBe('OBS не отвечает на 127.0.0.1:4999.');
    expect(target.querySelector('.message')).toBeNull();
  });
});
