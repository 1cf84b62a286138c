import { describe, expect, it } from 'vitest';
import { AppConfig } from '../lib/models';
import { GATEWAY_ORIGIN, configToSave, fieldsFrom, modeLine, oauthAddress } from './settings';

const cfg = (o: Record<string, unknown> = {}) => new AppConfig(o);

describe('mode and transport line', () => {
  const gw = { gatewayToken: 'g' };
  const user = { twitchUser: 'me', twitchOAuth: 'u' };
  const bot = { twitchBotUser: 'b', twitchBotOAuth: 'x' };
  it.each([
    ['gateway, EventSub, online', gw, { transport: 'eventsub', gatewayOk: true }, 'Режим: Сервис бота QelmApp. Транспорт: EventSub (основной) · gateway online.'],
    ['gateway, chat stopped', gw, { transport: '', gatewayOk: false }, 'Режим: Сервис бота QelmApp. Транспорт: сервис подключён, запустите плагин Чат.'],
    ['user and bot over IRC', { ...user, ...bot }, { transport: 'irc', gatewayOk: false }, 'Режим: Локально: пользователь + бот. Транспорт: IRC (резерв).'],
    ['user only', user, { transport: '', gatewayOk: false }, 'Режим: Локально: как пользователь. Транспорт: нет активного транспорта.'],
    ['bot only', bot, { transport: '', gatewayOk: false }, 'Режим: Локально: как бот. Транспорт: нет активного транспорта.'],
    ['login without token', { twitchUser: 'me' }, { transport: '', gatewayOk: false }, 'Режим: Анонимно (только чтение IRC). Транспорт: нет активного транспорта.'],
    ['chat state unread', gw, null, 'Режим: Сервис бота QelmApp. Транспорт: сервис подключён, запустите плагин Чат.'],
  ])('%s', (_n, stored, chat, line) => expect(modeLine(fieldsFrom(cfg(stored)), chat)).toBe(line));
});

describe('what a save sends', () => {
  it('overwrites the edited fields and keeps the rest as loaded', () => {
    const loaded = cfg({ twitchChannel: 'old', httpPort: 9000, enabledPlugins: ['chat'], dockKey: 'k', twitchUserId: '42' });
    const f = fieldsFrom(loaded);
    f.channel = 'new';
    f.autostart = true;
    const out = configToSave(loaded, f);
    expect(out).toMatchObject({ twitchChannel: 'new', autostart: true, httpPort: 9000, enabledPlugins: ['chat'], dockKey: 'k', twitchUserId: '42' });
  });

  it('sends the built-in gateway for a blank address and 8080 when no port was loaded', () => {
    const loaded = cfg({ gatewayUrl: '' });
    const f = fieldsFrom(loaded);
    expect(f.gatewayUrl).toBe(GATEWAY_ORIGIN);
    f.gatewayUrl = '   ';
    expect(configToSave(loaded, f)).toMatchObject({ gatewayUrl: GATEWAY_ORIGIN, httpPort: 8080 });
  });

  it('names the return address from the overlay addresses, else from the port', () => {
    expect(oauthAddress('http://localhost:9000/oauth/callback', 8080)).toBe('http://localhost:9000/oauth/callback');
    expect(oauthAddress('', 9100)).toBe('http://localhost:9100/oauth/callback');
  });
});
