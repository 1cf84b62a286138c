import { describe, expect, it } from 'vitest';
import {
  EVENT_KINDS,
  addPart,
  applyTiers,
  addColor,
  darken,
  eventImageNote,
  eventSoundNote,
  gradientCSS,
  gradientColors,
  gradientFallback,
  mediaSource,
  moveColor,
  pickedColor,
  gradientHint,
  palettesFor,
  eventHead,
  eventLook,
  fieldShow,
  goalPercent,
  groupSummaries,
  newTier,
  parseCollected,
  readColor,
  rub,
  tierCountWord,
  tierSummary,
  tierWarning,
  withOpacity,
  type Alerts,
  type LookField,
  type Tier,
} from './donate';

const NB = '\u00a0';
const alerts = (over: Partial<Alerts> = {}): Alerts => ({
  minAmount: 0,
  durationSec: 8,
  title: '{user} — {amount}',
  showMessage: true,
  imageUrl: '',
  sound: true,
  soundUrl: '',
  volume: 70,
  layout: 'center',
  animation: 'pop',
  accentColor: '#91AFFF',
  textColor: '#FFFFFF',
  fontSize: 32,
  fontFamily: '',
  voice: {
    enabled: false, engine: 'service', volume: 80, minAmount: 0, readName: false, donatePayWidgetUrl: '',
    donationAlertsWidgetUrl: '', speed: 1, piperVoice: 'denis', voskVoice: '0', yandexKey: '', yandexVoice: 'marina',
  },
  tiers: [],
  ...over,
});
const tier = (id: string, minAmount: number, over: Partial<Tier> = {}): Tier => ({ id, enabled: true, minAmount, ...over });

describe('amounts in roubles', () => {
  it.each([
    [500, `500${NB}₽`],
    [1500.5, `1${NB}500,50${NB}₽`],
    [1234567, `1${NB}234${NB}567${NB}₽`],
    [0, `0${NB}₽`],
  ])('%s', (v, want) => expect(rub(v)).toBe(want));
});

describe('group summaries', () => {
  it('reads the defaults and a changed alert', () => {
    expect(groupSummaries(alerts())).toEqual({
      text: '«{user} — {amount}» · Segoe UI, 32 px',
      show: 'все донаты · 8 с · по центру',
      media: 'без картинки · встроенный сигнал, 70%',
      tiers: 'нет',
      voice: 'выключена',
    });
    const a = alerts({
      minAmount: 100, layout: 'top', imageUrl: 'https://x/y.png', soundUrl: '/media/donate/sound-1.mp3',
      tiers: [tier('tier1', 100), tier('tier2', 200, { enabled: false })],
    });
    a.voice.enabled = true;
    a.voice.engine = 'piper';
    a.voice.minAmount = 50;
    const s = groupSummaries(a);
    expect(s.show).toBe(`от 100${NB}₽ · 8 с · сверху`);
    expect(s.media).toBe('картинка по ссылке · свой звук, 70%');
    expect(s.tiers).toBe('1 уровень');
    expect(s.voice).toBe(`Piper, от 50${NB}₽`);
    expect(groupSummaries(alerts({ sound: false })).media).toBe('без картинки · без звука');
  });
  it.each([[1, '1 уровень'], [3, '3 уровня'], [5, '5 уровней'], [11, '11 уровней'], [21, '21 уровень']])('%i tiers', (n, w) =>
    expect(tierCountWord(n)).toBe(w),
  );
});

describe('tiers', () => {
  it('adds tier1 from 1000, then five times the highest, with a free id', () => {
    const a = alerts();
    const first = newTier(a);
    expect(first).toEqual({ id: 'tier1', enabled: true, minAmount: 1000, fontSize: 40, durationSec: 12 });
    a.tiers = [tier('tier1', 1000), tier('tier3', 5000)];
    const next = newTier(a);
    expect(next.id).toBe('tier4');
    expect(next.minAmount).toBe(25000);
    a.tiers = Array.from({ length: 9 }, (_, i) => tier('t' + i, 0));
    expect(newTier(a)).toMatchObject({ minAmount: 1000, fontSize: 96, durationSec: 48 });
  });
  it('warns about a zero minimum and about both tiers of one minimum', () => {
    const list = [tier('a', 500), tier('b', 500), tier('c', 0), tier('d', 900)];
    expect(list.map((_, i) => tierWarning(list, i))).toEqual([
      'Уровень с такой суммой уже есть.',
      'Уровень с такой суммой уже есть.',
      'Сумма должна быть больше нуля.',
      '',
    ]);
  });
  it('puts the highest reached enabled tier on the alert, without its own keys', () => {
    const list = [tier('small', 100, { fontSize: 40 }), tier('big', 500, { title: 'BIG' }), tier('off', 200, { enabled: false })];
    const out = applyTiers({ user: 'Зритель', amount: 300, tier: 'stale', look: {} }, list, 300);
    expect(out.tier).toBe('small');
    expect(out.look).toEqual({ fontSize: 40 });
    expect(applyTiers({ amount: 600 }, list, 600).tier).toBe('big');
    const none = applyTiers({ tier: 'stale', look: { title: 'x' } }, list, 50);
    expect('tier' in none || 'look' in none).toBe(false);
  });
  it('summarises what a tier changes and starts its parts from the general alert', () => {
    const a = alerts({ fontSize: 90, durationSec: 58 });
    const t = tier('tier1', 100);
    expect(tierSummary(t, a)).toBe('как обычное оповещение');
    addPart(t, { id: 'size', name: 'Размер текста', keys: ['fontSize'] }, a);
    addPart(t, { id: 'duration', name: 'Длительность', keys: ['durationSec'] }, a);
    addPart(t, { id: 'image', name: 'Картинка', keys: ['imageUrl'] }, a);
    expect([t.fontSize, t.durationSec]).toEqual([96, 60]);
    expect(tierSummary(t, a)).toBe('картинка, текст 96 px, 60 с');
    expect(tierSummary(t, alerts({ imageUrl: '/media/donate/x.png' }))).toBe('без картинки, текст 96 px, 60 с');
    expect(tierSummary(tier('x', 1, { sound: false }), a)).toBe('без звука');
  });
});

describe('Twitch events', () => {
  const raid = EVENT_KINDS.find((k) => k.kind === 'raid')!;
  const follow = EVENT_KINDS.find((k) => k.kind === 'follow')!;
  it('heads show the filled title while enabled, else the description', () => {
    const e = { enabled: true, title: 'Рейд от {user}: {amount}', min: 0, imageUrl: '', soundUrl: '' };
    expect(eventHead(raid, e)).toBe('Рейд от Зритель: 42');
    expect(eventHead(raid, { ...e, enabled: false })).toBe('На канал пришёл рейд');
    expect(eventHead(follow, { ...e, title: '{user} {amount}' })).toBe('Зритель ');
  });
  it('a test look carries media only when set', () => {
    expect(eventLook({ enabled: true, title: 'T', min: 0, imageUrl: '', soundUrl: '' })).toEqual({ title: 'T' });
    expect(eventLook({ enabled: true, title: 'T', min: 0, imageUrl: '/media/a.png', soundUrl: 'https://s/a.mp3' })).toEqual({
      title: 'T', imageUrl: '/media/a.png', soundUrl: 'https://s/a.mp3', sound: true,
    });
  });
});

describe('goal', () => {
  it.each([
    ['1500,5', 1500.5],
    [' 0 ', 0],
    ['12.25', 12.25],
    ['-1', null],
    ['', null],
    ['abc', null],
    ['1,2,3', null],
    ['Infinity', null],
  ])('collected %j', (text, want) => expect(parseCollected(text)).toBe(want));
  it('percent stays within 0 to 100 and is 0 without a target', () => {
    expect([goalPercent(50, 200), goalPercent(300, 200), goalPercent(-5, 200), goalPercent(10, 0)]).toEqual([25, 100, 0, 0]);
  });
  const f = (over: Partial<LookField>): LookField => ({
    Name: 'n', Label: '', Desc: '', Kind: 'string', Options: null, Group: 'Текст', Unit: '', Min: null, Max: null,
    OptionLabels: null, DependsOn: '', DependsValue: null, Help: '', ...over,
  });
  it('dependencies hide local/url fields and disable the others', () => {
    const values = { source: 'file', glow: false };
    expect(fieldShow(f({ DependsOn: 'source', DependsValue: 'url' }), values)).toBe('hidden');
    expect(fieldShow(f({ DependsOn: 'glow', DependsValue: true }), values)).toBe('disabled');
    expect(fieldShow(f({ DependsOn: 'glow', DependsValue: false }), values)).toBe('shown');
    expect(fieldShow(f({ DependsOn: 'absent', DependsValue: 'url' }), values)).toBe('shown');
  });
  it('reads colours of 3 to 8 digits and writes the opacity as two hex digits', () => {
    expect(readColor('#abc')).toEqual({ rgb: '#AABBCC', alpha: 'FF', opacity: 100 });
    expect(readColor('11223380')).toEqual({ rgb: '#112233', alpha: '80', opacity: 50 });
    expect(readColor('#12345')).toBeNull();
    expect(withOpacity('#112233', 50)).toBe('#11223380');
    expect(withOpacity('#112233', 0)).toBe('#11223300');
  });
});

describe('gradient palettes', () => {
  it('darkens the palettes for the second wave only, alpha digits kept', () => {
    expect(palettesFor('fillGradient')[1].colors[0]).toBe('#1e73ba');
    // 0x1e*0.65 = 19.5 → 20 (0x14), 0x73*0.65 = 74.75 → 75 (0x4b), 0xba*0.65 = 120.9 → 121 (0x79).
    expect(palettesFor('secondWaveGradient')[1].colors[0]).toBe('#144b79');
    expect(darken('#ffffff80')).toBe('#a6a6a680');
  });
  it('splits a gradient value and names one colour as a plain fill', () => {
    expect(gradientColors('#aaa, #bbb;#ccc  #ddd')).toEqual(['#aaa', '#bbb', '#ccc', '#ddd']);
    expect(gradientHint(1)).toBe('Однотонная заливка');
    expect(gradientHint(3)).toBe('Цветов в градиенте: 3. Порядок цветов: от начала заливки к концу.');
  });
});

describe('alert media', () => {
  it('reads an address as the picker choice it is', () => {
    const cases: [string, string][] = [
      ['', 'default'],
      ['  ', 'default'],
      ['/media/donate/image-0123456789abcdef--kot.png', 'file'],
      ['https://cdn.example/a.gif', 'url'],
      ['//cdn.example/a.gif', 'url'],
      ['ftp://example.com/a.png', 'url'],
    ];
    for (const [address, source] of cases) expect(mediaSource(address), address).toBe(source);
  });
  it('names the donation alert media an event falls back to', () => {
    const cases: [Partial<Alerts>, string, string][] = [
      [{}, 'у донатов без картинки', 'встроенный сигнал'],
      [{ sound: false, soundUrl: '/media/donate/sound-0123456789abcdef--dzin.mp3' }, 'у донатов без картинки', 'у донатов звук выключен'],
      [
        { imageUrl: '/media/donate/image-0123456789abcdef--kot.png', soundUrl: '/media/donate/sound-0123456789abcdef--dzin.mp3' },
        'kot.png',
        'dzin.mp3',
      ],
      // Stored names without the original name cannot be shown.
      [{ imageUrl: '/media/donate/image-0123456789abcdef.png', soundUrl: '/media/donate/sound-0123456789abcdef.mp3' }, 'картинка донатов', 'звук донатов'],
      [{ imageUrl: 'https://cdn.example/pics/%D0%BA%D0%BE%D1%82.gif', soundUrl: 'https://cdn.example/a.ogg' }, 'кот.gif', 'a.ogg'],
    ];
    for (const [over, image, sound] of cases) {
      const a = alerts(over);
      expect([eventImageNote(a), eventSoundNote(a)], JSON.stringify(over)).toEqual([image, sound]);
    }
  });
});

describe('gradient editor rules', () => {
  it('falls back to the palette running between the fill colours, else to the two colours', () => {
    expect(gradientFallback('fillGradient', {})).toEqual(['#ff7a97', '#ffc9d7']);
    expect(gradientFallback('fillGradient', { fillcolor1: '#1E73BA', fillcolor2: 'C0EBFC' })).toEqual(palettesFor('fillGradient')[1].colors);
    expect(gradientFallback('secondWaveGradient', { fillcolor1: '#1e73ba', fillcolor2: '#c0ebfc' })).toEqual(palettesFor('secondWaveGradient')[1].colors);
    // Three digits are expanded; an invalid colour takes the default.
    expect(gradientFallback('fillGradient', { fillcolor1: '#abc', fillcolor2: 'nope' })).toEqual(['#aabbcc', '#ffc9d7']);
    expect(gradientFallback('secondWaveGradient', {})).toEqual([darken('#ff7a97'), darken('#ffc9d7')]);
  });
  it('fills the swatch at even steps, evenly for one colour, not at all while a colour is invalid', () => {
    expect(gradientCSS(['#fff'])).toBe('linear-gradient(to right, #FFFFFFFF 0%, #FFFFFFFF 100%)');
    expect(gradientCSS(['#000', '#ff000080', '#fff'])).toBe('linear-gradient(to right, #000000FF 0%, #FF000080 50%, #FFFFFFFF 100%)');
    expect(gradientCSS(['#000', '', '#fff'])).toBe('');
    expect(gradientCSS(['#000', 'red'])).toBe('');
  });
  it('moves, adds and picks colours', () => {
    expect(moveColor(['a', 'b', 'c'], 0, 1)).toEqual(['b', 'a', 'c']);
    expect(moveColor(['a', 'b', 'c'], 2, -1)).toEqual(['a', 'c', 'b']);
    expect(moveColor(['a', 'b'], 0, -1)).toEqual(['a', 'b']);
    expect(addColor(['#112233'])).toEqual(['#112233', '#112233']);
    expect(addColor([])).toEqual(['#FFFFFF']);
    expect(pickedColor('#11223380', '#aabbcc')).toBe('#AABBCC80');
    expect(pickedColor('#112233', '#aabbcc')).toBe('#AABBCC');
    expect(pickedColor('#1238', '#aabbcc')).toBe('#AABBCC');
  });
});
