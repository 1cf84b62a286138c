import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import DonationServicesCard from './DonationServicesCard.svelte';
import { DonationProviderView } from '../../lib/models';
import { emit } from '../../lib/bridge';
import { providerBadge, testAmount } from './donations';
import { fakeBridge, type Handler } from '../../test/fake-bridge';

const settle = async () => {
  for (let i = 0; i < 6; i++) {
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  }
};

describe('donation service rules', () => {
  it.each([
    [{ connected: false, enabled: true, state: 'connected' }, 'Не подключён'],
    [{ connected: true, enabled: false, state: 'connected' }, 'Выключен'],
    [{ connected: true, enabled: true, state: 'connected' }, 'Подключён'],
    [{ connected: true, enabled: true, state: 'error' }, 'Ошибка'],
    [{ connected: true, enabled: true, state: 'connecting' }, 'Подключается'],
    [{ connected: true, enabled: true, state: 'off' }, 'Подключается'],
  ])('%j → %s', (view, text) => {
    expect(providerBadge(new DonationProviderView(view)).text).toBe(text);
  });

  it('sends only a positive sum', () => {
    expect([testAmount(100), testAmount('5'), testAmount(0), testAmount(null), testAmount(-3), testAmount('')]).toEqual([100, 5, 0, 0, 0, 0]);
  });
});

describe('donation services card', () => {
  let target: HTMLElement;
  let card: Record<string, any> | null = null;
  let providers: Record<string, any>[];

  const provider = (id: string) => providers.find((p) => p.id === id)!;
  function handlers(over: Record<string, Handler> = {}): Record<string, Handler> {
    return {
      GetDonationSettings: () => ({ providers, donationAlertsBuiltinApp: true }),
      ConnectDonationToken: (id: string, key: string) => {
        if (!key.trim()) throw new Error('вставьте ключ API');
        Object.assign(provider(id), { connected: true, enabled: true, state: 'connecting' });
      },
      SetDonationProviderEnabled: (id: string, on: boolean) => {
        Object.assign(provider(id), { enabled: on, state: on ? 'connecting' : 'off' });
      },
      DisconnectDonationProvider: (id: string) => {
        Object.assign(provider(id), { connected: false, enabled: false, state: 'off', error: '' });
      },
      SendTestDonation: () => null,
      ...over,
    };
  }
  const block = (id: string) => target.querySelector(`[data-tour="donation-${id}"]`) as HTMLElement;
  const button = (root: ParentNode, t: string) =>
    [...root.querySelectorAll('button')].find((b) => b.textContent!.trim() === t) as HTMLButtonElement | undefined;

  beforeEach(() => {
    providers = [
      { id: 'donationalerts', label: 'DonationAlerts', enabled: false, connected: false, state: 'off' },
      { id: 'donatepay', label: 'DonatePay', enabled: false, connected: false, state: 'off' },
      { id: 'donatex', label: 'DonateX', enabled: false, connected: false, state: 'off' },
    ];
    target = document.createElement('div');
    document.body.appendChild(target);
  });
  afterEach(() => {
    if (card) unmount(card);
    card = null;
    target.remove();
    localStorage.clear();
  });

  it('connects DonatePay by key, follows donation:status, switches it off and disconnects it', async () => {
    const bridge = fakeBridge(handlers());
    card = mount(DonationServicesCard, { target });
    await settle();
    expect([...target.querySelectorAll('.provider h3')].map((h) => h.textContent)).toEqual(['DonationAlerts', 'DonatePay', 'DonateX']);
    // With a built-in application id the DonationAlerts block is the sign-in button alone.
    expect([...block('donationalerts').querySelectorAll('button')].map((b) => b.textContent!.trim())).toEqual(['Подключить DonationAlerts']);
    expect(block('donationalerts').querySelector('input')).toBeNull();
    expect(block('donatex').querySelector('.label')!.textContent).toBe('Токен API');

    const dp = block('donatepay');
    expect(dp.querySelector('.badge')!.textContent).toBe('Не подключён');
    expect(dp.querySelector('.label')!.textContent).toBe('Ключ API');
    expect(button(dp, 'Подключить DonatePay')!.disabled).toBe(true);
    const key = dp.querySelector('input[type=password]') as HTMLInputElement;
    key.value = '  dp-key  ';
    key.dispatchEvent(new Event('input'));
    flushSync();
    button(dp, 'Подключить DonatePay')!.click();
    await settle();
    expect(bridge.named('ConnectDonationToken')).toEqual([['donatepay', '  dp-key  ']]);
    expect(block('donatepay').querySelector('.message')!.textContent).toBe('Ключ сохранён, подключаемся.');
    expect(block('donatepay').querySelector('.badge')!.textContent).toBe('Подключается');

    Object.assign(provider('donatepay'), { state: 'error', error: 'подключение к DonatePay пока недоступно в этой версии' });
    emit('donation:status', { provider: 'donatepay', state: 'error' });
    await settle();
    expect(block('donatepay').querySelector('.badge')!.textContent).toBe('Ошибка');
    expect(block('donatepay').querySelector('.status-error')!.textContent).toBe('подключение к DonatePay пока недоступно в этой версии');

    (block('donatepay').querySelector('[role=switch]') as HTMLButtonElement).click();
    await settle();
    expect(bridge.named('SetDonationProviderEnabled')).toEqual([['donatepay', false]]);
    expect(block('donatepay').querySelector('.badge')!.textContent).toBe('Выключен');
    expect(block('donatepay').querySelector('.status-error')).toBeNull();

    button(block('donatepay'), 'Отключить DonatePay')!.click();
    await settle();
    expect(block('donatepay').querySelector('.message')!.textContent).toBe('DonatePay отключён.');
    expect(block('donatepay').querySelector('.badge')!.textContent).toBe('Не подключён');
  });

  it('sends the test donation with the fields as typed, only for a positive sum, and shows a failure', async () => {
    let fail = '';
    const bridge = fakeBridge(
      handlers({
        SendTestDonation: () => {
          if (fail) throw new Error(fail);
        },
      }),
    );
    card = mount(DonationServicesCard, { target });
    await settle();
    const test = target.querySelector('[data-tour="donation-test"]') as HTMLElement;
    const send = button(test, 'Отправить тестовый донат')!;
    const [name, sum, message] = [...test.querySelectorAll('input')] as HTMLInputElement[];
    expect([name.value, sum.value, message.value]).toEqual(['Тестовый зритель', '100', 'Проверка доната']);
    expect([name.maxLength, message.maxLength]).toEqual([50, 200]);
    sum.value = '0';
    sum.dispatchEvent(new Event('input'));
    flushSync();
    expect(send.disabled).toBe(true);
    sum.value = '250';
    sum.dispatchEvent(new Event('input'));
    flushSync();
    send.click();
    await settle();
    expect(bridge.named('SendTestDonation')).toEqual([['Тестовый зритель', 250, 'Проверка доната']]);
    expect(test.querySelector('.message')!.textContent).toBe('Тестовый донат отправлен в плагины.');
    fail = 'app is not initialized';
    send.click();
    await settle();
    expect(test.querySelector('.error')!.textContent).toBe('app is not initialized');
  });

  it('signs in to DonationAlerts with the streamer\'s own application id and shows the outcome', async () => {
    const bridge = fakeBridge(
      handlers({
        GetDonationSettings: () => ({
          providers,
          donationAlertsBuiltinApp: false,
          donationAlertsClientId: 'not-a-number',
          donationAlertsRedirectUri: 'http://localhost:8080/oauth/callback',
        }),
        SetDonationAlertsClientID: () => null,
        StartDonationAlertsOAuth: () => ({ kind: 'donationalerts', redirectUri: 'http://localhost:8080/oauth/callback' }),
      }),
    );
    card = mount(DonationServicesCard, { target });
    await settle();
    const da = block('donationalerts');
    const id = da.querySelector('input[name=donationAlertsClientId]') as HTMLInputElement;
    // A stored id that is no number is not offered again.
    expect(id.value).toBe('');
    expect(id.placeholder).toBe('например, 12345');
    expect(da.textContent).toContain('http://localhost:8080/oauth/callback');
    const connect = button(da, 'Подключить DonationAlerts')!;
    expect(connect.disabled).toBe(true);
    id.value = 'http://localhost:8080/oauth/callback';
    id.dispatchEvent(new Event('input'));
    flushSync();
    expect(da.querySelector('[role=alert]')!.textContent).toBe('Нужен числовой ID приложения со страницы DonationAlerts, а не адрес.');
    expect(connect.disabled).toBe(true);
    id.value = ' 12345 ';
    id.dispatchEvent(new Event('input'));
    flushSync();
    expect(da.querySelector('[role=alert]')).toBeNull();
    connect.click();
    await settle();
    expect(bridge.calls.map((c) => c.name).filter((n) => n !== 'GetDonationSettings')).toEqual(['SetDonationAlertsClientID', 'StartDonationAlertsOAuth']);
    expect(bridge.named('SetDonationAlertsClientID')).toEqual([['12345']]);
    expect(block('donationalerts').querySelector('.message')!.textContent).toBe(
      'В браузере разрешите доступ DonationAlerts. После этого вкладку можно закрыть.',
    );

    // The sign-in comes back: the card reloads and names the account.
    const loads = bridge.named('GetDonationSettings').length;
    Object.assign(provider('donationalerts'), { connected: true, enabled: true, state: 'connected', account: 'streamer_da' });
    emit('twitch:oauth', { kind: 'donationalerts', ok: true, login: 'streamer_da', error: '' });
    await settle();
    expect(bridge.named('GetDonationSettings').length).toBeGreaterThan(loads);
    const after = block('donationalerts');
    expect(after.querySelector('.message')!.textContent).toBe('DonationAlerts подключён: streamer_da');
    expect(after.querySelector('.account')!.textContent).toBe('streamer_da');
    expect(button(after, 'Отключить DonationAlerts')).toBeTruthy();

    // The outcome also shows when the connection came first and the block
    // had already given way to the connected view.
    Object.assign(provider('donationalerts'), { connected: false, enabled: false, state: 'off', account: '' });
    emit('donation:status', { provider: 'donationalerts', state: 'off' });
    await settle();
    Object.assign(provider('donationalerts'), { connected: true, enabled: true, state: 'connecting', account: 'second' });
    emit('donation:status', { provider: 'donationalerts', state: 'connecting' });
    await settle();
    expect(button(block('donationalerts'), 'Подключить DonationAlerts')).toBeUndefined();
    emit('twitch:oauth', { kind: 'donationalerts', ok: true, login: 'second', error: '' });
    await settle();
    expect(block('donationalerts').querySelector('.message')!.textContent).toBe('DonationAlerts подключён: second');

    // A failed sign-in shows its text; another kind of sign-in is not the block's.
    Object.assign(provider('donationalerts'), { connected: false, enabled: false, state: 'off', account: '' });
    emit('donation:status', { provider: 'donationalerts', state: 'off' });
    await settle();
    emit('twitch:oauth', { kind: 'user', ok: true, login: 'someone' });
    await settle();
    expect(block('donationalerts').querySelector('.message')!.textContent).toBe('DonationAlerts подключён: second');
    emit('twitch:oauth', { kind: 'donationalerts', ok: false, login: '', error: 'DonationAlerts не вернул токен' });
    await settle();
    expect(block('donationalerts').querySelector('.error')!.textContent).toBe('DonationAlerts не вернул токен');
  });
});
