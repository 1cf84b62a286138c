import { describe, expect, it } from 'vitest';
import { counted, plural, type PluralForms } from './plural';

const ITEMS: PluralForms = ['предмет', 'предмета', 'предметов'];

describe('plural', () => {
  it('follows the last two digits, the teens taking the form for many', () => {
    const cases: [number, string][] = [
      [0, 'предметов'],
      [1, 'предмет'],
      [2, 'предмета'],
      [4, 'предмета'],
      [5, 'предметов'],
      [11, 'предметов'],
      [12, 'предметов'],
      [14, 'предметов'],
      [21, 'предмет'],
      [22, 'предмета'],
      [25, 'предметов'],
      [101, 'предмет'],
      [111, 'предметов'],
      [112, 'предметов'],
      [1004, 'предмета'],
      [-1, 'предмет'],
      [-12, 'предметов'],
      [1.5, 'предмета'],
    ];
    for (const [n, want] of cases) expect(plural(n, ITEMS), String(n)).toBe(want);
  });

  it('writes the count before the noun', () => {
    expect(counted(1, ITEMS)).toBe('1 предмет');
    expect(counted(23, ['запись', 'записи', 'записей'])).toBe('23 записи');
  });
});
