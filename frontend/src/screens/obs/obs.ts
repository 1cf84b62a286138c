// Rules of the OBS connection card that need no page: the line about OBS's
// own WebSocket settings on this computer, the placeholders, and what the
// form sends.
import { OBSSettings } from '../../lib/models';

export const DEFAULT_OBS_PORT = 4455;
export const PORT_RANGE_ERROR = 'порт OBS должен быть от 1 до 65535';

/** What the streamer edits; the four local fields only come from the program. */
export interface OBSForm {
  host: string;
  /** A number input bound to this gives a number, or null while it is blank. */
  port: string | number | null;
  password: string;
}

export function formFrom(s: OBSSettings): OBSForm {
  return { host: s.host, port: s.port > 0 ? String(s.port) : '', password: s.password };
}

/** The port field as the program takes it: 0 for blank, null when it is no port at all. */
export function parsePort(value: string | number | null | undefined): number | null {
  const t = value == null ? '' : String(value).trim();
  if (t === '') return 0;
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

/** The settings to save or test; null while the port is not a port. */
export function settingsFrom(f: OBSForm): OBSSettings | null {
  const port = parsePort(f.port);
  if (port === null) return null;
  return new OBSSettings({ host: f.host.trim(), port, password: f.password });
}

export function portPlaceholder(s: OBSSettings | null): string {
  return String(s?.localFound && s.localPort > 0 ? s.localPort : DEFAULT_OBS_PORT);
}

export function passwordPlaceholder(s: OBSSettings | null): string {
  return s?.localFound && s.localHasPassword ? 'как в OBS' : '';
}

/** The status line: what OBS's own settings on this computer say, or that there are none. */
export function localStatus(s: OBSSettings): string {
  if (!s.localFound) {
    return 'Настройки WebSocket OBS на этом компьютере не найдены: OBS не установлен или ещё ни разу не запускался.';
  }
  const server = s.localEnabled ? 'включён' : 'выключен';
  const port = s.localPort > 0 ? s.localPort : DEFAULT_OBS_PORT;
  const password = s.localHasPassword ? 'пароль задан' : 'без пароля';
  return `OBS на этом компьютере: сервер WebSocket ${server}, порт ${port}, ${password}. Пустые поля берутся оттуда.`;
}
