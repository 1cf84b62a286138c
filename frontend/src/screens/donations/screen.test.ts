import { describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { fakeBridge, type Handler } from '../../test/fake-bridge';
import { useScreen } from '../../test/screen';
import DonateScreen from './DonateScreen.svelte';

const config = () => ({
  alerts: {
    minAmount: 0, durationSec: 8, title: '{user} — {amount}', showMessage: true, imageUrl: '', sound: true, soundUrl: '',
    volume: 70, layout: 'center', animation: 'pop', accentColor: '#91AFFF', textColor: '#FFFFFF', fontSize: 32, fontFamily: '',
    voice: {
      enabled: false, engine: 'service', volume: 80, minAmount: 0, readName: false, donatePayWidgetUrl: '', donationAlertsWidgetUrl: '',
      speed: 1, piperVoice: 'denis', voskVoice: '0', yandexKey: '', yandexVoice: 'marina',
    },
    tiers: null,
  },
  goal: { design: 'bar-h', source: 'donations', title: 'Сбор', target: 1000, collected: 0, currency: '₽', widgetUrl: '' },
  events: Object.fromEntries(['follow', 'subscribe', 'resub', 'subgift', 'cheer', 'raid'].map((k) => [k, { enabled: false, title: k, min: 0, imageUrl: '', soundUrl: '' }])),
});

describe('donations screen', () => {
  const ui = useScreen();
  const { settle, tab } = ui;

  function bridge(over: Record<string, Handler> = {}) {
    return fakeBridge({
      GetDonateConfig: () => config(),
      SaveDonateConfig: () => null,
      GetOverlayURLs: () => ({ pages: [{ id: 'donate-alerts', url: 'http://127.0.0.1:8080/overlay/donate/alerts', width: 800, height: 400 }] }),
      GetGoalDesigns: () => [{ id: 'bar-h', name: 'Полоска горизонтальная', width: 640, height: 200, builtin: true }],
      GetGoalState: () => ({ current: 0, target: 1000, currency: '₽', error: '' }),
      GetGoalLook: () => ({ fields: [], groups: [], values: {} }),
      GetAuthStatus: () => ({ gatewayConnected: true }),
      GetTwitchEventsStatus: () => '',
      ...over,
    });
  }

  it('shows a failed load above the tabs, stays loading and never saves', async () => {
    const b = bridge({
      GetDonateConfig: () => {
        throw new Error('donate.json повреждён: unexpected end');
      },
    });
    ui.mount(DonateScreen, { name: 'donations' });
    await settle(2000);
    const error = ui.target.querySelector('.error')!;
    expect(error.textContent).toBe('donate.json повреждён: unexpected end');
    // Above the tab bar.
    expect(error.compareDocumentPosition(ui.target.querySelector('[role="tablist"]')!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(ui.target.textContent).toContain('Загружаем настройки…');
    expect(b.named('SaveDonateConfig')).toEqual([]);
  });

  it('saves the whole record once, 600 ms after the last key, and builds the statistics only when chosen', async () => {
    const b = bridge({ GetDonateStatsOverview: () => ({ stats: { total: 0, count: 0, donors: [], biggest: null }, days: [], providers: [], stored: 0 }) });
    ui.mount(DonateScreen, { name: 'donations' });
    await settle();
    const title = ui.target.querySelector('input[name="alertTitle"]') as HTMLInputElement;
    for (const v of ['С', 'Сп', 'Спасибо']) {
      title.value = v;
      title.dispatchEvent(new Event('input', { bubbles: true }));
      await settle(200);
    }
    expect(b.named('SaveDonateConfig')).toEqual([]);
    await settle(600);
    const saves = b.named('SaveDonateConfig');
    expect(saves.length).toBe(1);
    const saved = saves[0][0] as any;
    expect(saved.alerts.title).toBe('Спасибо');
    expect(saved.goal.title).toBe('Сбор');
    expect(Object.keys(saved.events)).toHaveLength(6);

    expect(b.named('GetDonateStatsOverview')).toEqual([]);
    tab('Статистика').click();
    await settle(100);
    expect(ui.target.querySelector('[role="tabpanel"][aria-label="Статистика"]')).not.toBeNull();
    tab('Оповещения').click();
    flushSync();
    expect(ui.target.querySelector('[role="tabpanel"][aria-label="Статистика"]')).toBeNull();
  });

  it('refuses a negative goal target with a text and shows no percent without a target', async () => {
    const b = bridge({ GetGoalState: () => ({ current: 7777, target: 0, currency: '₽', error: '' }), GetSpeechOptions: () => null });
    ui.mount(DonateScreen, { name: 'donations' });
    await settle();
    tab('Цель сбора').click();
    await settle(100);
    const field = ui.target.querySelector('input[name="goalTarget"]') as HTMLInputElement;
    const put = async (v: string) => {
      field.value = v;
      field.dispatchEvent(new Event('input', { bubbles: true }));
      await settle(700);
    };
    await put('-5');
    const refusal = () => field.closest('label')!.nextElementSibling;
    expect(refusal()?.getAttribute('role')).toBe('alert');
    expect(refusal()?.textContent).toBe('Цель не может быть меньше нуля');
    expect(field.getAttribute('aria-invalid')).toBe('true');
    expect(b.named('SaveDonateConfig')).toEqual([]);
    await put('0');
    expect(refusal()?.textContent).not.toBe('Цель не может быть меньше нуля');
    expect((b.named('SaveDonateConfig').at(-1)![0] as any).goal.target).toBe(0);
    const amount = ui.target.querySelector('.state .amount')!.textContent!;
    expect(amount).not.toContain('/');
    expect(ui.target.querySelector('.goal-line')!.textContent).not.toContain('%');
  });

  it('shows the voice of each engine and downloads the chosen Piper voice', async () => {
    let installing = '';
    const options = () => ({
      piper: {
        supported: true, engineInstalled: true, installing, progress: 0.5, error: '',
        voices: [
          { id: 'denis', name: 'Денис', sizeMb: 64, installed: true, license: '' },
          { id: 'irina', name: 'Ирина', sizeMb: 64, installed: installing === '' && done, license: 'CC0' },
        ],
      },
      vosk: { supported: true, installed: false, loaded: false, sizeMb: 750, speakers: [{ id: '0', name: 'Голос 1' }], installing: '', progress: 0, error: '' },
      yandex: [{ id: 'marina', name: 'Марина' }, { id: 'filipp', name: 'Филипп' }],
    });
    let done = false;
    const b = bridge({
      GetSpeechOptions: () => options(),
      InstallPiperVoice: async () => {
        installing = 'irina';
        await new Promise((r) => setTimeout(r, 1200));
        installing = '';
        done = true;
      },
    });
    ui.mount(DonateScreen, { name: 'donations' });
    await settle();
    const engine = ui.target.querySelector('select[name="engine"]') as HTMLSelectElement;
    const pick = async (id: string) => {
      engine.value = id;
      engine.dispatchEvent(new Event('change', { bubbles: true }));
      await settle();
    };
    expect(ui.target.querySelector('input[name="speed"]')).toBeNull();

    await pick('yandex');
    expect([...ui.target.querySelectorAll('select[name="yandexVoice"] option')].map((o) => o.textContent)).toEqual(['Марина', 'Филипп']);
    expect(ui.target.querySelector('input[name="speed"]')).not.toBeNull();

    await pick('vosk');
    expect(ui.target.querySelector('.vosk-panel')).not.toBeNull();

    await pick('piper');
    const piper = ui.target.querySelector('.piper-panel')!;
    const choice = piper.querySelector('select') as HTMLSelectElement;
    expect([...choice.options].map((o) => o.textContent)).toEqual(['Денис', 'Ирина — не скачан, 64 МБ']);
    choice.value = 'irina';
    choice.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    ([...piper.querySelectorAll('button')].find((x) => x.textContent!.trim() === 'Скачать голос') as HTMLButtonElement).click();
    await settle(0);
    expect(b.named('InstallPiperVoice')).toEqual([['irina']]);
    await settle(500);
    expect(piper.textContent).toContain('Скачивается… 50%');
    await settle(1500);
    expect(piper.textContent).toContain('Голос скачан и готов.');
    expect(piper.textContent).not.toContain('озвучкой донатов');
    // The polling stops once nothing installs.
    const reads = b.named('GetSpeechOptions').length;
    await settle(2000);
    expect(b.named('GetSpeechOptions').length).toBe(reads);
    await settle(600);
    const saved = b.named('SaveDonateConfig').at(-1)![0] as any;
    expect([saved.alerts.voice.engine, saved.alerts.voice.piperVoice]).toEqual(['piper', 'irina']);
  });
});
