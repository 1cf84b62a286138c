import { describe, expect, it } from 'vitest';
import { fakeBridge, type Handler } from '../../test/fake-bridge';
import { useScreen } from '../../test/screen';
import ScheduleScreen from './ScheduleScreen.svelte';
import type { MessagePreview, ScheduleDesign } from './ops';
import { newMessage, newTarget, type AnnounceView, type Message } from './schedule';

const BUILTIN: ScheduleDesign[] = [
  { id: 'night', name: 'Ночь', builtin: true, width: 0, height: 0 },
  { id: 'photo', name: 'Своё фото или «Duva»', builtin: true, width: 0, height: 0 },
];
const STORY: ScheduleDesign = { id: 'story', name: 'Сторис', builtin: false, width: 1080, height: 1920 };

function view(over: Partial<AnnounceView> = {}): AnnounceView {
  return {
    targets: [],
    messages: [],
    endDelayMin: 3,
    lateStartMin: 30,
    schedule: { timeZone: 'Europe/Moscow', slots: [], cancels: [] },
    twitchSync: false,
    image: {
      design: 'night', heading: 'Расписание', footer: '', accent: '#7c5cff', background: '', hideZone: false, showOff: true,
      width: 1080, height: 1350, html: '', dadePrompt: '',
    },
    publish: { enabled: false, weekday: 1, time: '12:00', week: 'current', text: '{schedule}', dadeFresh: false, targets: [] },
    ...over,
  };
}

describe('schedule screen: the weekly picture and message previews', () => {
  const ui = useScreen({ now: new Date(2026, 2, 5, 12, 0, 0) });
  const { settle, button } = ui;
  const field = <T extends Element>(label: string, root: ParentNode = ui.target) =>
    ([...root.querySelectorAll('label')].find((l) => l.textContent!.trim().startsWith(label)) as HTMLLabelElement).control as unknown as T;
  const type = async (el: HTMLInputElement | HTMLTextAreaElement, v: string) => {
    ui.type(el, v);
    await settle();
  };
  const choose = async (el: HTMLSelectElement, v: string) => {
    el.value = v;
    el.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
  };

  function bridge(cfg: AnnounceView, over: Record<string, Handler> = {}) {
    let designs = [...BUILTIN];
    const b = fakeBridge({
      GetAnnounceConfig: () => structuredClone(cfg),
      GetAnnounceLog: () => [],
      GetScheduleTwitchState: () => ({ segments: {}, cancelled: {}, lastSync: '', lastError: '', notice: '' }),
      GetOverlayURLs: () => ({ chat: 'http://127.0.0.1:8080/overlay/chat', pages: [] }),
      SaveAnnounceConfig: (c: AnnounceView) => void (cfg = c),
      GetScheduleDesigns: () => designs,
      ImportScheduleDesign: () => {
        designs = [...BUILTIN, STORY];
        return STORY;
      },
      RemoveScheduleDesign: (id: string) => void (designs = designs.filter((d) => d.id !== id)),
      GetScheduleWeekHTML: (offset: number) => `<p>week ${offset} ${cfg.image.heading}</p>`,
      RenderScheduleWeek: () => 'iVBORw0KGgo=',
      ...over,
    });
    return { ...b, stored: () => cfg, saves: () => b.named('SaveAnnounceConfig').length };
  }
  async function openTab(label: string) {
    ui.mount(ScheduleScreen, { name: 'schedule' });
    await settle();
    [...ui.target.querySelectorAll<HTMLElement>('[role="tab"]')].find((t) => t.textContent === label)!.click();
    await settle();
  }
  const frame = () => ui.target.querySelector('[data-tour="schedule-preview"] iframe') as HTMLIFrameElement | null;

  it('shows the stored week in a frame that may only run scripts, fetched again once 700 ms after the typing stops', async () => {
    const b = bridge(view());
    await openTab('Картинка недели');
    expect(b.named('GetScheduleWeekHTML')).toEqual([[0]]);
    expect(frame()!.getAttribute('sandbox')).toBe('allow-scripts');
    expect(frame()!.getAttribute('srcdoc')).toBe('<p>week 0 Расписание</p>');
    expect([frame()!.getAttribute('width'), frame()!.getAttribute('height')]).toEqual(['1080', '1350']);

    const heading = field<HTMLInputElement>('Заголовок');
    await type(heading, 'Неделя');
    await settle(400);
    await type(heading, 'Неделя стримов');
    await settle(699);
    expect(b.named('GetScheduleWeekHTML')).toHaveLength(1);
    await settle(1);
    // The change is stored before the page is asked for, so the page shows it.
    expect(b.named('GetScheduleWeekHTML')).toHaveLength(2);
    expect(frame()!.getAttribute('srcdoc')).toBe('<p>week 0 Неделя стримов</p>');
    expect(b.stored().image.heading).toBe('Неделя стримов');

    button('Следующая').click();
    await settle(700);
    expect(b.named('GetScheduleWeekHTML').at(-1)).toEqual([1]);
  });

  it('a snapshot replaces the page until the next change, and its failure is shown under the buttons', async () => {
    let fail = false;
    const b = bridge(view(), { RenderScheduleWeek: () => (fail ? Promise.reject(new Error('браузер не запустился')) : 'iVBORw0KGgo=') });
    await openTab('Картинка недели');
    const hint = () => ui.target.querySelector('[data-tour="schedule-preview"] .hint')!.textContent;
    expect(hint()).toBe('Превью обновляется само. «Проверить снимок» покажет, как картинка уйдёт в пост.');
    button('Проверить снимок').click();
    await settle();
    expect(ui.target.querySelector<HTMLImageElement>('img.snapshot')!.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
    expect(frame()).toBeNull();
    expect(hint()).toBe('Это снимок: так картинка уйдёт в пост.');

    await choose(field<HTMLSelectElement>('Размер'), '1080x1080');
    await settle(700);
    expect(ui.target.querySelector('img.snapshot')).toBeNull();
    expect(frame()!.getAttribute('height')).toBe('1080');
    fail = true;
    button('Проверить снимок').click();
    await settle();
    expect(ui.target.querySelector('[data-tour="schedule-preview"] [role="alert"]')!.textContent).toBe('браузер не запустился');
    expect(b.named('RenderScheduleWeek')).toEqual([[0], [0]]);
  });

  it('an imported design of 1080×1920 is selected with its size; removing it falls back to "night" and keeps the size', async () => {
    const b = bridge(view());
    await openTab('Картинка недели');
    const group = () => ui.target.querySelector('[data-tour="schedule-design"]')!;
    button('Из папки', group()).click();
    await settle();
    expect(b.named('ImportScheduleDesign')).toEqual([['folder']]);
    expect(group().textContent).toContain('Дизайн «Сторис» добавлен.');
    expect([b.stored().image.design, b.stored().image.width, b.stored().image.height]).toEqual(['story', 1080, 1920]);
    expect(field<HTMLSelectElement>('Дизайн картинки').value).toBe('story');
    expect(group().querySelector('.group-summary')!.textContent).toBe('Сторис (кастом)');
    // Heading and footer belong to the built-in looks.
    expect(ui.target.textContent).not.toContain('Заголовок');

    button('Удалить дизайн', group()).click();
    await settle();
    const dialog = ui.target.querySelector('dialog[open]')!;
    expect(dialog.textContent).toContain('Удалить дизайн «Сторис»?');
    button('Удалить', dialog).click();
    await settle();
    expect(b.named('RemoveScheduleDesign')).toEqual([['story']]);
    expect([b.stored().image.design, b.stored().image.width, b.stored().image.height]).toEqual(['night', 1080, 1920]);
    expect(button('Удалить дизайн', group())).toBeUndefined();
  });

  it('a closed design dialog changes nothing; a refused import shows its words', async () => {
    let answer: () => unknown = () => ({ id: '', name: '', builtin: false, width: 0, height: 0 });
    const b = bridge(view(), { ImportScheduleDesign: () => answer() });
    await openTab('Картинка недели');
    const group = () => ui.target.querySelector('[data-tour="schedule-design"]')!;
    button('Импорт zip', group()).click();
    await settle();
    expect(b.named('ImportScheduleDesign')).toEqual([['zip']]);
    expect(b.saves()).toBe(0);
    expect(group().querySelector('[role="status"], [role="alert"]')).toBeNull();
    answer = () => Promise.reject(new Error('в дизайне нужен widget.html или widget.js (для Vite — собранная папка dist)'));
    button('Импорт zip', group()).click();
    await settle();
    expect(group().querySelector('[role="alert"]')!.textContent).toBe('в дизайне нужен widget.html или widget.js (для Vite — собранная папка dist)');
    expect(b.stored().image.design).toBe('night');
  });

  it('the photo design takes an imported background and a drawn one, each stored as the background', async () => {
    const order: string[] = [];
    // A closed dialog first, then a chosen photo.
    const backgrounds = ['', 'background-1700000000000--foto.jpg'];
    const b = bridge(view({ image: { ...view().image, design: 'photo' } }), {
      SaveAnnounceConfig: () => void order.push('save'),
      ImportScheduleBackground: () => backgrounds.shift() ?? '',
      GenerateScheduleBackground: () => (order.push('draw'), 'dade-1700000000001.png'),
    });
    await openTab('Картинка недели');
    const photo = ui.target.querySelector('[aria-label="Фото для фона"]')!;
    expect(photo.textContent).toContain('Тёмный фон с цветом акцента');
    button('Выбрать файл…', photo).click();
    await settle();
    expect(b.named('SaveAnnounceConfig')).toHaveLength(0);
    button('Выбрать файл…', photo).click();
    await settle();
    const saved = () => b.named('SaveAnnounceConfig').at(-1)![0] as AnnounceView;
    expect(saved().image.background).toBe('background-1700000000000--foto.jpg');
    expect(photo.querySelector('img')!.getAttribute('src')).toBe('http://127.0.0.1:8080/overlay/schedule/background/background-1700000000000--foto.jpg');

    const draw = button('Нарисовать фон');
    expect(draw.disabled).toBe(true);
    await type(field<HTMLTextAreaElement>('Или нарисовать фон'), 'неоновая комната');
    expect(draw.disabled).toBe(false);
    order.length = 0;
    draw.click();
    await settle();
    // The prompt typed a moment ago is stored before the drawing reads it.
    expect(order.slice(0, 2)).toEqual(['save', 'draw']);
    expect(saved().image).toMatchObject({ background: 'dade-1700000000001.png', dadePrompt: 'неоновая комната' });
    expect(ui.target.textContent).toContain('Фон нарисован и выбран.');
  });

  it('publish now is off without targets, stores pending typing first, and says how it went', async () => {
    const order: string[] = [];
    let fail = '';
    const b = bridge(view({ targets: [newTarget('webhook', 'hook')] }), {
      SaveAnnounceConfig: () => void order.push('save'),
      PublishScheduleNow: () => (order.push('publish'), fail ? Promise.reject(new Error(fail)) : null),
    });
    await openTab('Картинка недели');
    await type(field<HTMLTextAreaElement>('Текст поста'), 'Неделя: {week}');
    button('Опубликовать сейчас').click();
    await settle();
    expect(order).toEqual(['save', 'publish']);
    expect(ui.target.textContent).toContain('Расписание опубликовано.');
    fail = 'нет включённых получателей для выкладки';
    button('Опубликовать сейчас').click();
    await settle();
    expect(ui.target.querySelector('[data-tour="schedule-preview"] .error')!.textContent).toBe('нет включённых получателей для выкладки');
    expect(b.named('PublishScheduleNow')).toHaveLength(2);

    ui.unmount();
    bridge(view());
    await openTab('Картинка недели');
    expect(button('Опубликовать сейчас').disabled).toBe(true);
  });

  it('a message preview asks 500 ms after the last edit and shows only the newest answer with its note', async () => {
    const start = newMessage('start', [], 'start-1');
    const answers: { text: string; resolve: (p: MessagePreview) => void }[] = [];
    const b = bridge(view({ messages: [start] }), {
      PreviewAnnounceMessage: (m: Message) => new Promise((resolve) => answers.push({ text: m.text, resolve })),
    });
    await openTab('Анонсы');
    button('Предпросмотр').click();
    await settle();
    expect(b.named('PreviewAnnounceMessage')).toHaveLength(1);
    const box = () => ui.target.querySelector('.message-preview')!;
    expect(box().querySelector('.text')!.textContent).toBe('Собираем пост…');

    const text = ui.target.querySelector<HTMLTextAreaElement>('textarea[data-message="start-1"]')!;
    await type(text, 'Старт!');
    await settle(499);
    expect(b.named('PreviewAnnounceMessage')).toHaveLength(1);
    await settle(1);
    // The unsaved edit is what the preview is built from.
    expect(answers.map((a) => a.text)).toEqual([start.text, 'Старт!']);
    answers[1].resolve({ text: 'Старт!', image: '', note: 'Стрим сейчас не идёт: название, игра и время подставятся при отправке.' });
    await settle();
    answers[0].resolve({ text: 'старый ответ', image: '', note: '' });
    await settle();
    expect(box().querySelector('.text')!.textContent).toBe('Старт!');
    expect(box().querySelector('.note')!.textContent).toBe('Стрим сейчас не идёт: название, игра и время подставятся при отправке.');

    button('Скрыть предпросмотр').click();
    await settle();
    expect(ui.target.querySelector('.message-preview')).toBeNull();
  });

  it('a file picture comes through the dialog or as a web address; a drawn one gets a sample on demand', async () => {
    const file = { ...newMessage('reminder', [], 'reminder-1'), picture: 'file' };
    const dade = { ...newMessage('end', [], 'end-1'), picture: 'dade' };
    const b = bridge(view({ messages: [file, dade] }), {
      ImportAnnouncePicture: () => 'post-1700000000000--kot.png',
      PreviewAnnounceMessage: (m: Message) => ({ text: m.text, image: '', note: '' }),
      DrawAnnounceSample: (m: Message) => ({ text: m.text, image: 'data:image/png;base64,AAAA', note: 'Это пример: к каждому посту «Duva» рисует новую картинку.' }),
    });
    await openTab('Анонсы');
    const saved = () => b.named('SaveAnnounceConfig').at(-1)![0] as AnnounceView;
    const field1 = ui.target.querySelector('[aria-label="Картинка поста"]')!;
    button('Выбрать файл…', field1).click();
    await settle();
    expect(saved().messages.find((m) => m.id === 'reminder-1')!.pictureFile).toBe('post-1700000000000--kot.png');
    expect(field1.querySelector('img')!.getAttribute('src')).toBe('http://127.0.0.1:8080/overlay/schedule/background/post-1700000000000--kot.png');
    const link = field1.querySelector<HTMLInputElement>('input[type="url"]')!;
    link.value = ' https://example.org/kot.jpg ';
    link.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(saved().messages.find((m) => m.id === 'reminder-1')!.pictureFile).toBe('https://example.org/kot.jpg');
    expect(field1.querySelector('img')!.getAttribute('src')).toBe('https://example.org/kot.jpg');

    // The drawn picture's card: open it and its preview.
    const card = [...ui.target.querySelectorAll('.settings-group')].find((g) => g.textContent!.includes('Конец стрима'))!;
    if (card.getAttribute('data-collapsible') === 'closed') (card.querySelector('.group-toggle') as HTMLElement).click();
    await settle();
    button('Предпросмотр', card).click();
    await settle();
    const sample = button('Нарисовать пример', card);
    expect(sample.disabled).toBe(true);
    await type(field<HTMLTextAreaElement>('Что нарисовать', card), 'закат над морем');
    expect(sample.disabled).toBe(false);
    sample.click();
    await settle();
    expect((b.named('DrawAnnounceSample')[0][0] as Message).dadePrompt).toBe('закат над морем');
    expect(card.querySelector('.message-preview img')!.getAttribute('src')).toBe('data:image/png;base64,AAAA');
    expect(card.querySelector('.message-preview .note')!.textContent).toBe('Это пример: к каждому посту «Duva» рисует новую картинку.');
  });

  it('every label of every tab names its own field, never a hint button beside it', async () => {
    const slot = { id: 'slot-1', enabled: true, title: '', game: '', weekdays: [1], date: '', start: '19:00', durationMin: 180 };
    const messages = [{ ...newMessage('before', [], 'before-1'), picture: 'dade' }, { ...newMessage('start', [], 'start-1'), picture: 'file' }];
    bridge(view({
      schedule: { timeZone: 'Europe/Moscow', slots: [slot], cancels: [] },
      image: { ...view().image, design: 'photo' },
      messages,
      targets: [newTarget('telegram', 'tg'), { ...newTarget('vk', 'vk'), via: '' }],
    }), { GetSocialStatus: () => ({ links: [], telegramEnabled: true, telegramBot: 'bot', discordEnabled: true }) });
    ui.mount(ScheduleScreen, { name: 'schedule' });
    await settle();
    for (const name of ['Расписание', 'Картинка недели', 'Анонсы', 'Куда писать']) {
      [...ui.target.querySelectorAll<HTMLElement>('[role="tab"]')].find((t) => t.textContent === name)!.click();
      await settle();
      for (const g of ui.target.querySelectorAll('.settings-group[data-collapsible="closed"] .group-toggle')) (g as HTMLElement).click();
      await settle();
      const labels = [...ui.target.querySelectorAll('[role="tabpanel"] label')];
      expect(labels.length).toBeGreaterThan(0);
      const wrong = labels.filter((l) => !['INPUT', 'SELECT', 'TEXTAREA'].includes((l as HTMLLabelElement).control?.tagName ?? ''));
      expect(wrong.map((l) => name + ': ' + l.textContent!.trim())).toEqual([]);
    }
  });
});
