import { describe, expect, it } from 'vitest';
import { originOf } from './origin';

describe('originOf', () => {
  it.each([
    [['http://127.0.0.1:8080/overlay/chat?x=1'], 'http://127.0.0.1:8080'],
    [['', 'http://localhost:9/overlay/credits'], 'http://localhost:9'],
    [['not an address', null, undefined, 'http://127.0.0.1:7/media'], 'http://127.0.0.1:7'],
    [['/overlay/chat'], ''],
    [[], ''],
  ])('%j → %j', (addresses, want) => {
    expect(originOf(...addresses)).toBe(want);
  });
});
