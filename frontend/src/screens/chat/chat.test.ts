import { describe, expect, it } from 'vitest';
import {
  INVALID_NUMBERS,
  addBans,
  checkConfig,
  colorValue,
  dayEnd,
  dayStart,
  eventText,
  fieldGroups,
  fieldKind,
  fieldLabel,
  newCommand,
  newTimer,
  previewURL,
  styleChoices,
  switchOn,
  whatSummary,
  whoSummary,
  ttsFrom,
  type ChatConfig,
  type OverlayField,
  type OverlayStyle,
} from './chat';

const field = (f: Partial<OverlayField>): OverlayField => ({ key: 'k', type: 'text', label: '', value: '', ...f });
const style = (id: string, label: string, builtin = false): OverlayStyle => ({
  id, label, builtin, html: '', css: '', script: '', width: 400, height: 720, fields: [],
});

describe('chat settings', () => {
  it('refuses timers below 1 s and negative cooldowns, and nothing else', () => {
    const cfg = (): ChatConfig => ({
      overlay: { style: 'classic' },
      commands: [newCommand()],
      timers: [newTimer(1)],
      streamEvents: [],
      donations: { showInOverlay: false, minAmount: 0 },
    });
    expect(checkConfig(cfg())).toBe('');
    const cases: [string, (c: ChatConfig) => void, string][] = [
      ['interval 0', (c) => (c.timers[0].everySec = 0), INVALID_NUMBERS],
      ['interval blank', (c) => (c.timers[0].everySec = NaN), INVALID_NUMBERS],
      ['cooldown -1', (c) => (c.commands[0].cooldownSec = -1), INVALID_NUMBERS],
      ['cooldown 0', (c) => (c.commands[0].cooldownSec = 0), ''],
    ];
    for (const [name, change, want] of cases) {
      const c = cfg();
      change(c);
      expect(checkConfig(c), name).toBe(want);
    }
    expect(newTimer(1700000000000).id).toBe('timer-1700000000000');
  });
});

describe('design field editor', () => {
  it('shows each field by its type', () => {
    const cases: [Partial<OverlayField>, string][] = [
      [{ type: 'googleFont' }, 'font'],
      [{ type: 'fontpicker' }, 'font'],
      [{ type: 'whatever', key: 'fontFamily' }, 'font'],
      [{ type: 'whatever', key: 'titleFontName' }, 'font'],
      [{ type: 'text', key: 'font' }, 'text'],
      [{ type: 'button' }, 'button'],
      [{ type: 'checkbox' }, 'switch'],
      [{ type: 'dropdown', options: [{ value: 'true', label: 'Да' }, { value: 'false', label: 'Нет' }] }, 'switch'],
      [{ type: 'dropdown', options: [{ value: '0.9em', label: 'a' }] }, 'select'],
      [{ type: 'slider' }, 'number'],
      [{ type: 'colorpicker' }, 'color'],
      [{ type: 'color' }, 'color'],
      [{ type: 'textarea' }, 'text'],
    ];
    for (const [f, want] of cases) expect(fieldKind(field(f)), JSON.stringify(f)).toBe(want);
    expect(switchOn(field({ type: 'checkbox' }), '')).toBe(true);
    expect(switchOn(field({ type: 'checkbox' }), 'false')).toBe(false);
    expect(switchOn(field({ type: 'dropdown' }), '')).toBe(false);
    expect(colorValue('#ABCDEF')).toBe('#abcdef');
    expect(colorValue('#AbC')).toBe('#aabbcc');
    expect(colorValue('red')).toBe('#ffffff');
    expect(fieldLabel(field({ key: 'size', label: ' Размер: ' }))).toBe('Размер');
    expect(fieldLabel(field({ key: 'size' }))).toBe('size');
  });

  it('groups fields in order of first appearance and leaves buttons out', () => {
    const fields = [
      field({ key: 'a', group: ' Цвета ' }),
      field({ key: 'b' }),
      field({ key: 'c', group: 'Цвета', label: 'Фон' }),
      field({ key: 'go', type: 'button' }),
    ];
    expect(fieldGroups(fields).map((g) => [g.name, g.fields.map((f) => f.key)])).toEqual([
      ['Цвета', ['a', 'c']],
      ['Основное', ['b']],
    ]);
    expect(fieldGroups(fields, 'фон').map((g) => g.fields.map((f) => f.key))).toEqual([['c']]);
  });

  it('lists the chosen style first and filters the rest by label', () => {
    const styles = [style('classic', 'Классический', true), style('bubbles', 'Пузыри', true), style('neon', 'Неон')];
    expect(styleChoices(styles, 'neon', '', 0).map((s) => s.id)).toEqual(['neon', 'classic', 'bubbles']);
    expect(styleChoices(styles, 'neon', 'пуз', 0).map((s) => s.id)).toEqual(['neon', 'bubbles']);
    const many = Array.from({ length: 120 }, (_, i) => style(`s${i}`, `Дизайн ${i}`));
    expect(styleChoices(many, 's0', '', 0).length).toBe(51);
    expect(styleChoices(many, 's0', '', 1).length).toBe(101);
  });

  it('opens the preview with the style, preview mode, origin and package version', () => {
    const url = new URL(previewURL('http://127.0.0.1:8080/overlay/chat', { ...style('neon', 'Неон'), version: 'abc' }, 'http://127.0.0.1:9'));
    expect(url.pathname).toBe('/overlay/chat');
    expect(Object.fromEntries(url.searchParams)).toEqual({ style: 'neon', preview: '1', previewOrigin: 'http://127.0.0.1:9', v: 'abc' });
  });
});

describe('speech section', () => {
  it('summarises what is read and who may', () => {
    const t = ttsFrom(undefined);
    expect(whatSummary(t)).toBe('!tts');
    expect(whatSummary({ ...t, command: ' ', allMessages: true, rewardEnabled: true })).toBe('!tts · все сообщения · за награду');
    expect(whatSummary({ ...t, commandEnabled: false })).toBe('ничего');
    expect(whoSummary(t)).toBe('все зрители');
    expect(whoSummary({ ...t, roles: ['mod', 'sub'] })).toBe('подписчики, модераторы');
    expect(whoSummary({ ...t, roles: [] })).toBe('только стример');
    expect(ttsFrom({ volume: 0 }).volume).toBe(0);
  });

  it('adds typed logins once each', () => {
    expect(addBans(['bob'], '@Ann, bob  Carl,,')).toEqual(['bob', 'ann', 'carl']);
  });
});

describe('history', () => {
  it('bounds the local days and joins event texts', () => {
    expect(dayStart('')).toBe('');
    expect(dayStart('2026-03-05')).toMatch(/^2026-03-05T00:00:00[+-]\d\d:\d\d$/);
    expect(dayEnd('2026-03-05')).toMatch(/^2026-03-05T23:59:59[+-]\d\d:\d\d$/);
    expect(new Date(dayStart('2026-03-05')).getDate()).toBe(5);
    expect(eventText('{"user":"Ann","message":"привет","system":"x"}')).toBe('Ann — привет');
    expect(eventText('{"user":"Ann","message":"","system":"донат 5 ₽"}')).toBe('Ann — донат 5 ₽');
    expect(eventText('{"system":"рейд"}')).toBe('рейд');
    expect(eventText('not json')).toBe('');
  });
});
