import { describe, expect, it } from 'vitest';
import {
  buildInfoText,
  cutError,
  entryOffered,
  errorBannerText,
  SEARCH_ENTRIES,
  installLabel,
  pagination,
  pluginLabel,
  searchSettings,
  sizeToSave,
  updateNotice,
  versionLabel,
} from './frame';
import { placeTooltip } from './tooltip';
import { BuildInfo, UpdateStatus } from './models';

describe('settings search', () => {
  it.each([
    ['рейд', ['Чат · события']],
    ['донат', ['Настройки · донат-сервисы', 'Чат · донаты в оверлее', 'Гача · крутки за донат']],
    ['ДОНАТ', ['Настройки · донат-сервисы', 'Чат · донаты в оверлее', 'Гача · крутки за донат']],
    ['TWITCH', ['Гача · награды Twitch', 'Настройки · подключение']],
    ['ничего такого', []],
  ])('%s', (q, titles) => {
    expect(searchSettings(q)?.map((e) => e.title)).toEqual(titles);
  });
  it('lists nothing while the field is blank', () => {
    expect(searchSettings('   ')).toBeNull();
  });

  it('offers only entries that lead somewhere', () => {
    const services = [{ name: 'chat' }, { name: 'gacha' }];
    const built = new Set(['screen:chat', 'section:donations']);
    const offered = SEARCH_ENTRIES.filter((e) => entryOffered(e, services, (n) => built.has(n))).map((e) => e.title);
    // Gacha is registered but has no screen; its entries and no other plugin's are offered.
    expect(offered.filter((t) => !t.startsWith('Чат'))).toEqual(['Настройки · подключение', 'Настройки · донат-сервисы']);
    expect(offered.filter((t) => t.startsWith('Чат'))).toHaveLength(6);
    built.delete('section:donations');
    expect(searchSettings('донат', (e) => entryOffered(e, services, (n) => built.has(n)))?.map((e) => e.title)).toEqual([
      'Чат · донаты в оверлее',
    ]);
    expect(searchSettings('донат', (e) => entryOffered(e, [], () => true))?.map((e) => e.title)).toEqual([
      'Настройки · донат-сервисы',
    ]);
  });
});

describe('error banner', () => {
  const SERVER_DOWN = 'Оверлеи и ссылки для OBS не работают, пока порт не освободится и QELM не будет перезапущен. ';
  const STARTUP = 'QELM не смог запуститься: плагины и оверлеи недоступны. Причина: ';
  it.each([
    [
      { error: 'listen tcp 127.0.0.1:8080: bind: Address already in use', kind: 'port_taken', subject: '127.0.0.1:8080' },
      `Сервер оверлеев не запустился на 127.0.0.1:8080: порт занят другой программой. ${SERVER_DOWN}Причина: listen tcp 127.0.0.1:8080: bind: Address already in use`,
    ],
    [
      { error: 'listen tcp 127.0.0.1:80: bind: Permission denied', kind: 'port_unavailable', subject: '127.0.0.1:80' },
      `Сервер оверлеев не запустился на 127.0.0.1:80: порт недоступен. ${SERVER_DOWN}Причина: listen tcp 127.0.0.1:80: bind: Permission denied`,
    ],
    [
      { error: 'accept: too many open files', kind: 'server_stopped' },
      'Сервер оверлеев перестал принимать подключения; перезапустите QELM. Причина: accept: too many open files',
    ],
    [
      { error: 'start plugin "gacha": no collections', kind: 'plugin_start', subject: 'gacha', reason: 'no collections' },
      'Плагин «Гача» не запустился. Причина: no collections',
    ],
    [{ error: 'open database: disk I/O error', kind: 'startup_step' }, STARTUP + 'open database: disk I/O error'],
    // The words come from the kind: a step whose text is reworded keeps its
    // banner, and a text that merely looks like a step's gets none.
    [{ error: 'the store did not open: disk I/O error', kind: 'startup_step' }, STARTUP + 'the store did not open: disk I/O error'],
    [{ error: 'open database: disk I/O error' }, 'open database: disk I/O error'],
    [{ error: 'listen tcp 127.0.0.1:8080: bind: Address already in use' }, 'listen tcp 127.0.0.1:8080: bind: Address already in use'],
    [
      {
        error: 'load app config: parse /home/a/.config/Korvalis/config/app.json: parse error at line 3, column 18: syntax error while parsing value - invalid string: missing closing quote',
        kind: 'settings_damaged',
        subject: '/home/a/.config/Korvalis/config/app.json',
      },
      'QELM не смог запуститься: файл настроек /home/a/.config/Korvalis/config/app.json повреждён, QELM оставил его как был. Исправьте его или переименуйте (QELM создаст новый, вход в Twitch и ключи придётся ввести заново) и перезапустите QELM. Причина: load app config: parse /home/a/.config/Korvalis/config/app.json: parse error at line 3, column 18: syntax error while parsing value - invalid string: missing closing quote',
    ],
    [
      {
        error: 'create data directories: chmod /home/a/.config/Korvalis: Read-only file system',
        kind: 'data_not_writable',
        subject: '/home/a/.config/Korvalis',
      },
      'QELM не смог запуститься: нет записи в /home/a/.config/Korvalis. Разрешите запись в папку данных QELM и перезапустите QELM. Причина: create data directories: chmod /home/a/.config/Korvalis: Read-only file system',
    ],
    [{ error: 'Не удалось подключиться к OBS', kind: 'some_later_kind' }, 'Не удалось подключиться к OBS'],
  ])('%o', (e, shown) => {
    expect(errorBannerText(e)).toBe(shown);
  });
});

describe('frame texts', () => {
  it('names plugins', () => {
    expect(['chat', 'dade', 'zareriva', 'myplugin', ''].map(pluginLabel)).toEqual(['Чат', 'Duva', 'Dedidaza', 'Myplugin', '']);
  });

  it('cuts long errors to 120 characters', () => {
    const long = 'ё'.repeat(200);
    expect(cutError(long)).toBe('ё'.repeat(120) + '…');
    expect(cutError('  short  ')).toBe('short');
    expect(cutError('x'.repeat(120))).toBe('x'.repeat(120));
  });

  it('chooses banner, modal or nothing for an update status', () => {
    expect(updateNotice(null)).toBe('none');
    expect(updateNotice(new UpdateStatus({ available: false, release: { mandatory: true } }))).toBe('none');
    expect(updateNotice(new UpdateStatus({ available: true, release: { version: '2.0.0' } }))).toBe('banner');
    expect(updateNotice(new UpdateStatus({ available: true, release: { mandatory: true } }))).toBe('modal');
    expect(installLabel(new UpdateStatus({ supported: true, downloading: true }))).toBe('Скачивание…');
    expect(installLabel(new UpdateStatus({ supported: true }))).toBe('Установить и перезапустить');
    expect(installLabel(new UpdateStatus({}))).toBe('Скачать проверенную сборку');
  });

  it('labels the build', () => {
    expect(versionLabel(null)).toBe('QELM …');
    expect(versionLabel(new BuildInfo({ version: '1.5.4', development: true, dirty: true }))).toBe('QELM 1.5.4 · Разработка *');
    expect(buildInfoText(new BuildInfo({ version: '1.5.4', commit: 'abc', dirty: true, development: true }))).toBe(
      'QELM 1.5.4 (разработка)\nCommit: abc + изменения\nСборка: неизвестна',
    );
    expect(buildInfoText(new BuildInfo({ version: '1.5.4', builtAt: '0001-01-01T00:00:00Z' }))).toBe(
      'QELM 1.5.4\nCommit: неизвестен\nСборка: неизвестна',
    );
  });
});

describe('pagination', () => {
  it.each([
    [0, 50, 50, { count: 1, page: 0, shown: false }],
    [0, 50, 51, { count: 2, page: 0, shown: true }],
    [5, 50, 120, { count: 3, page: 2, shown: true }],
    [0, 50, 0, { count: 1, page: 0, shown: false }],
  ])('page %d size %d total %d', (page, size, total, want) => {
    expect(pagination(page, size, total)).toEqual(want);
  });
});

describe('size editor', () => {
  const page = { width: 800, height: 600, recommendedWidth: 800, recommendedHeight: 600 };
  const custom = { width: 1000, height: 500, recommendedWidth: 800, recommendedHeight: 600 };
  const range = { error: 'Ширина и высота — от 40 до 7680 px.' };
  it.each([
    ['39 wide', 39, 600, page, range],
    ['too tall', 800, 7681, page, range],
    ['blank', '', 600, page, range],
    ['unchanged', 800, 600, page, { same: true }],
    ['rounded', 1023.6, 576.2, page, { width: 1024, height: 576 }],
    ['back to recommended', 800, 600, custom, { width: 0, height: 0 }],
  ])('%s', (_n, w, h, p, want) => {
    expect(sizeToSave(w, h, p)).toEqual(want);
  });
});

describe('hint tooltip placement', () => {
  const view = { width: 1000, height: 800 };
  it('sits above and centred, flips below near the top, stays inside sideways', () => {
    const mid = placeTooltip({ left: 490, top: 400, width: 20, height: 20 }, { width: 200, height: 50 }, view);
    expect(mid).toEqual({ left: 400, top: 340, arrow: 100, below: false });
    const top = placeTooltip({ left: 490, top: 30, width: 20, height: 20 }, null, view);
    expect(top).toMatchObject({ top: 60, below: true, left: 380 });
    const edge = placeTooltip({ left: 985, top: 400, width: 10, height: 10 }, { width: 200, height: 40 }, view);
    expect(edge.left).toBe(792);
    expect(edge.arrow).toBe(198);
  });
});
