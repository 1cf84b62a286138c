import { describe, expect, it } from 'vitest';
import { clientIdIsDigits, signInOutcome } from './donationalerts';

describe('DonationAlerts sign-in block', () => {
  it('takes only a plain number as the application id', () => {
    expect(clientIdIsDigits('12345')).toBe(true);
    expect(clientIdIsDigits(' 12345 ')).toBe(true);
    for (const bad of ['', ' ', 'abc', '12a', 'http://localhost:8080/oauth/callback', '-5', '1.5']) {
      expect(clientIdIsDigits(bad)).toBe(false);
    }
  });

  it('reads the sign-in outcome of its own kind only', () => {
    expect(signInOutcome({ kind: 'donationalerts', ok: true, login: 'da' })).toEqual({ ok: true, text: 'DonationAlerts подключён: da' });
    expect(signInOutcome({ kind: 'donationalerts', ok: true, login: '' })).toEqual({ ok: true, text: 'DonationAlerts подключён' });
    expect(signInOutcome({ kind: 'donationalerts', ok: false, error: 'DonationAlerts не вернул токен' })).toEqual({
      ok: false,
      text: 'DonationAlerts не вернул токен',
    });
    expect(signInOutcome({ kind: 'user', ok: true, login: 'x' })).toBeNull();
    expect(signInOutcome(null)).toBeNull();
  });
});
