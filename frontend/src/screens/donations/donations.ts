// Rules of the donation services card that need no page: the badge of a
// service, how a service takes its key, and the test donation's fields.
import type { DonationProviderView } from '../../lib/models';

export type BadgeKind = 'off' | 'ok' | 'err' | 'wait';

export function providerBadge(p: DonationProviderView): { text: string; kind: BadgeKind } {
  if (!p.connected) return { text: 'Не подключён', kind: 'off' };
  if (!p.enabled) return { text: 'Выключен', kind: 'off' };
  if (p.state === 'connected') return { text: 'Подключён', kind: 'ok' };
  if (p.state === 'error') return { text: 'Ошибка', kind: 'err' };
  return { text: 'Подключается', kind: 'wait' };
}

/** How a service that connects by key asks for it; null for one that signs in otherwise. */
export interface KeyEntry {
  field: string;
  hint: string;
}

const KEY_ENTRIES: Record<string, KeyEntry> = {
  donatepay: {
    field: 'Ключ API',
    hint: 'Ключ API есть на сайте DonatePay: войдите в кабинет, откройте «Настройки» → «API» и скопируйте ключ.',
  },
  donatex: {
    field: 'Токен API',
    hint: 'Токен API есть на сайте DonateX: в кабинете откройте «Настройки» → «Интеграции» и скопируйте токен.',
  },
};

export function keyEntry(id: string): KeyEntry | null {
  return KEY_ENTRIES[id] ?? null;
}

export const TEST_NAME_MAX = 50;
export const TEST_MESSAGE_MAX = 200;
export const TEST_DEFAULTS = { name: 'Тестовый зритель', amount: 100, message: 'Проверка доната' };

/** The sum field as a number; anything but a positive sum keeps the button disabled. */
export function testAmount(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(String(value ?? '').trim() || NaN);
  return Number.isFinite(n) && n > 0 ? n : 0;
}
