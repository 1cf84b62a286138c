// Rules of the settings page that need no page: what the mode and transport
// lines say and which settings a save sends.
import { BOT_DISPLAY_NAME } from '../lib/frame';
import { AppConfig } from '../lib/models';

declare const __QELM_GATEWAY_URL__: string | undefined;

/** The gateway address the program is built with; a blank field means this one. */
export const GATEWAY_ORIGIN: string =
  typeof __QELM_GATEWAY_URL__ === 'string' && __QELM_GATEWAY_URL__ ? __QELM_GATEWAY_URL__ : 'https://gateway.qelm.example';

export const DEFAULT_PORT = 8080;
export const INVALID_FIELDS = 'Проверьте значения полей';

/** The invalid message naming each field at fault: «label» — reason. */
export function invalidMessage(faults: readonly { label: string; reason: string }[]): string {
  if (faults.length === 0) return INVALID_FIELDS;
  return `${INVALID_FIELDS}: ${faults.map((f) => (f.label ? `«${f.label}» — ${f.reason}` : f.reason)).join('; ')}`;
}

/** What the page edits; everything else of AppConfig goes back as it was loaded. */
export interface Fields {
  channel: string;
  clientId: string;
  user: string;
  userToken: string;
  bot: string;
  botToken: string;
  gatewayUrl: string;
  gatewayToken: string;
  port: number;
  autostart: boolean;
  startMinimized: boolean;
}

export function fieldsFrom(cfg: AppConfig): Fields {
  return {
    channel: cfg.twitchChannel,
    clientId: cfg.twitchClientId,
    user: cfg.twitchUser,
    userToken: cfg.twitchOAuth,
    bot: cfg.twitchBotUser,
    botToken: cfg.twitchBotOAuth,
    gatewayUrl: cfg.gatewayUrl.trim() ? cfg.gatewayUrl : GATEWAY_ORIGIN,
    gatewayToken: cfg.gatewayToken,
    port: cfg.httpPort || DEFAULT_PORT,
    autostart: cfg.autostart,
    startMinimized: cfg.startMinimized,
  };
}

export function configToSave(loaded: AppConfig, f: Fields): AppConfig {
  return new AppConfig({
    ...loaded,
    twitchChannel: f.channel,
    twitchClientId: f.clientId,
    twitchUser: f.user,
    twitchOAuth: f.userToken,
    twitchBotUser: f.bot,
    twitchBotOAuth: f.botToken,
    gatewayUrl: f.gatewayUrl.trim() ? f.gatewayUrl : GATEWAY_ORIGIN,
    gatewayToken: f.gatewayToken,
    httpPort: f.port || DEFAULT_PORT,
    autostart: f.autostart,
    startMinimized: f.startMinimized,
  });
}

const has = (login: string, token: string) => login.trim() !== '' && token.trim() !== '';

export function modeText(f: Fields): string {
  if (f.gatewayToken.trim()) return `Сервис бота ${BOT_DISPLAY_NAME}`;
  const user = has(f.user, f.userToken);
  const bot = has(f.bot, f.botToken);
  if (user && bot) return 'Локально: пользователь + бот';
  if (user) return 'Локально: как пользователь';
  if (bot) return 'Локально: как бот';
  return 'Анонимно (только чтение IRC)';
}

export function transportText(transport: string, gatewayConnected: boolean): string {
  if (transport === 'eventsub') return 'EventSub (основной)';
  if (transport === 'irc') return 'IRC (резерв)';
  return gatewayConnected ? 'сервис подключён, запустите плагин Чат' : 'нет активного транспорта';
}

/** The whole line; a chat state that could not be read counts as no transport. */
export function modeLine(f: Fields, chat: { transport: string; gatewayOk: boolean } | null): string {
  const transport = transportText(chat?.transport ?? '', f.gatewayToken.trim() !== '');
  return `Режим: ${modeText(f)}. Транспорт: ${transport}${chat?.gatewayOk ? ' · gateway online' : ''}.`;
}

/** Where the browser returns after sign-in. */
export function oauthAddress(oauth: string | undefined, port: number): string {
  return oauth || `http://localhost:${port || DEFAULT_PORT}/oauth/callback`;
}
