// The help tour's topics, in the order the list shows them. Every marker
// named here must be on the screen the step opens (attribute data-tour).
import { BOT_DISPLAY_NAME } from '../lib/frame';

export type TourPage = 'home' | 'settings' | 'info';

export interface TourStep {
  page?: TourPage;
  plugin?: string;
  tab?: string;
  subtab?: string;
  target: string;
  title: string;
  body: string;
  /** What the target's screen part needs to exist (see frame/built.ts); the step is left out without it. */
  needs?: string;
}

export interface Topic {
  id: string;
  title: string;
  summary: string;
  plugin?: string;
  steps: TourStep[];
}

type StepText = [target: string, title: string, body: string];

// Steps of one plugin topic that share a tab (and sub-tab).
function on(plugin: string, tab: string | undefined, steps: StepText[], subtab?: string): TourStep[] {
  return steps.map(([target, title, body]) => ({ plugin, tab, subtab, target, title, body }));
}

// The settings page hosts these cards of other features under their markers.
const HOSTED: Record<string, string> = {
  'obs-settings': 'section:obs',
  'dock-settings': 'section:docks',
};
const needsSection = (s: TourStep): TourStep => (HOSTED[s.target] ? { ...s, needs: HOSTED[s.target] } : s);

function page(p: TourPage, steps: StepText[]): TourStep[] {
  return steps.map(([target, title, body]) => ({ page: p, target, title, body }));
}

export const TOPICS: readonly Topic[] = [
  {
    id: 'basics',
    title: 'Основы',
    summary: 'Меню, подключение Twitch, плагины и OBS',
    steps: [
      ...page('home', [
        ['nav', 'Меню', 'Слева — все разделы: Главная, плагины, настройки и информация о программе. Отсюда же снова открывается обучение.'],
        ['setup', 'Первые шаги', 'Три шага до работающего оверлея: подключить Twitch, сделать бота модератором и включить плагин.'],
        ['twitch-status', 'Состояние Twitch', 'Здесь видно, подключён ли канал и модератор ли бот. Кнопка ведёт в настройки подключения.'],
        ['plugins', 'Плагины', 'Каждый плагин — отдельная функция: чат, гача, донаты и другие. Включайте только нужные.'],
        ['plugin-card', 'Оверлей в OBS', 'У включённого плагина есть ссылка на оверлей. Нажмите «Добавить в OBS» или вставьте ссылку в источник «Браузер».'],
      ]),
      ...page('settings', [
        ['app-settings', 'Настройки приложения', 'Автозапуск вместе с Windows и запуск свернутым в трей. Порт оверлеев тоже показан здесь.'],
        ['twitch', 'Подключение Twitch', `Вход через Twitch в браузере находит канал сам, а ${BOT_DISPLAY_NAME} пишет в чат. В «Дополнительно» — ручной канал и резервный вход.`],
        ['obs-settings', 'Связь с OBS', 'Подключение к OBS WebSocket позволяет добавлять оверлеи в сцену одной кнопкой.'],
        ['dock-settings', 'Доки OBS', 'Панели управления плагинами можно закрепить прямо в окне OBS как пользовательские доки.'],
      ]).map(needsSection),
      ...page('info', [['updates', 'Обновления', 'Программа сама проверяет обновления. Здесь можно проверить вручную и установить новую версию.']]),
    ],
  },
  {
    id: 'donation-services',
    title: 'Донат-сервисы',
    summary: 'Подключение сервисов и тестовый донат',
    steps: page('settings', [
      ['donation-services', 'Донат-сервисы', 'Подключите сервисы, через которые зрители присылают донаты: они появятся в алертах, целях и топах.'],
      ['donation-donationalerts', 'DonationAlerts', 'Войдите через DonationAlerts в браузере — донаты начнут приходить сами.'],
      ['donation-donatepay', 'DonatePay', 'Для DonatePay вставьте ключ API из личного кабинета сервиса.'],
      ['donation-test', 'Тестовый донат', 'Отправьте тестовый донат, чтобы проверить алерт и цель без настоящих денег.'],
    ]).map((s) => ({ ...s, needs: s.target === 'donation-donationalerts' ? 'slot:donationAlertsSignIn' : 'section:donations' })),
  },
  {
    id: 'chat',
    title: 'Чат',
    summary: 'Оверлей чата, команды, таймеры и события',
    plugin: 'chat',
    steps: [
      ...on('chat', 'chat-tab-overlay', [
        ['chat-tabs', 'Разделы чата', 'Вкладки делят настройки чата: оверлей, команды, таймеры, события и озвучка.'],
        ['chat-design', 'Оформление', 'Выберите готовое оформление оверлея чата, а потом подстройте его.'],
        ['chat-design-fields', 'Элементы и шрифты', 'Размер шрифта, цвета и какие части сообщения показывать.'],
        ['chat-preview', 'Предпросмотр', 'Так чат будет выглядеть в OBS. Изменения видны сразу.'],
      ]),
      ...on('chat', 'chat-tab-commands', [['chat-commands', 'Команды', 'Команды с «!» отвечают в чате заданным текстом. Можно ограничить доступ и задать задержку.']]),
      ...on('chat', 'chat-tab-timers', [['chat-timers', 'Таймеры', 'Таймер пишет сообщение в чат через заданный интервал, например ссылку на соцсети.']]),
      ...on('chat', 'chat-tab-events', [['chat-events', 'События', 'Ответы на подписки, рейды и другие события канала.']]),
    ],
  },
  {
    id: 'chat-tts',
    title: 'Озвучка чата',
    summary: 'Какие сообщения читать вслух и каким голосом',
    plugin: 'chat',
    steps: on('chat', 'chat-tab-tts', [
      ['chat-tts', 'Озвучка', 'Программа может читать сообщения чата вслух.'],
      ['chat-tts-what', 'Что читать', 'Выберите, какие сообщения озвучивать: все, только с командой или только события.'],
      ['chat-tts-who', 'Чьи сообщения', 'Ограничьте озвучку подписчиками, VIP или модераторами.'],
      ['chat-tts-voice', 'Голос', 'Голос, скорость и громкость озвучки.'],
      ['chat-tts-test', 'Проверка', 'Прослушайте пример, прежде чем включать озвучку на стриме.'],
    ]),
  },
  {
    id: 'gacha',
    title: 'Гача',
    summary: 'Коллекции, награды и ручная крутка',
    plugin: 'gacha',
    steps: [
      ...on('gacha', undefined, [['gacha-tabs', 'Разделы гачи', 'Вкладки гачи: коллекции, награды, крутка и общие настройки.']]),
      ...on('gacha', 'gacha-tab-catalog', [['gacha-catalog', 'Коллекции', 'Коллекции и предметы с редкостями и картинками — то, что выпадает зрителям.']]),
      ...on('gacha', 'gacha-tab-rewards', [['gacha-rewards', 'Награды', 'Крутки за баллы канала и за донаты.']]),
      ...on('gacha', 'gacha-tab-spin', [['gacha-spin', 'Ручная крутка', 'Крутите гачу за зрителя вручную, например за победу в конкурсе.']]),
      ...on('gacha', undefined, [['gacha-site-visibility', 'Публичный сайт', 'Решите, видна ли коллекция зрителей на публичном сайте.']]),
    ],
  },
  {
    id: 'alerts',
    title: 'Алерты донатов',
    summary: 'Вид алерта, медиа, уровни и озвучка',
    plugin: 'donations',
    steps: [
      ...on('donations', 'donate-tab-alerts', [
        ['donate-alert-size', 'Размер алерта', 'Размер алерта на экране и длительность показа.'],
        ['donate-alert-text', 'Текст', 'Шаблон текста алерта: имя, сумма и сообщение.'],
        ['donate-alert-media', 'Картинка и звук', 'Картинка или анимация и звук, которые сопровождают донат.'],
        ['donate-alert-tiers', 'Уровни', 'Разный алерт для разных сумм: чем больше донат, тем ярче.'],
        ['donate-voice', 'Озвучка', 'Голос, которым читается сообщение доната.'],
        ['donate-test', 'Проверка', 'Покажите тестовый алерт в OBS.'],
      ]),
      ...on('donations', 'donate-tab-events', [['donate-twitch-events', 'События Twitch', 'Алерты на подписки, фолловы и рейды — в том же оформлении.']]),
    ],
  },
  {
    id: 'goal',
    title: 'Цель донатов',
    summary: 'Сбор на цель и его полоса',
    plugin: 'donations',
    steps: on('donations', 'donate-tab-goal', [
      ['goal-state', 'Состояние', 'Сколько уже собрано и сколько осталось.'],
      ['goal-settings', 'Цель', 'Название, сумма и срок сбора.'],
      ['goal-look', 'Вид', 'Цвета и форма полосы прогресса.'],
      ['goal-preview', 'Предпросмотр', 'Так цель будет выглядеть на стриме.'],
    ]),
  },
  {
    id: 'tops',
    title: 'Топы и рекорды',
    summary: 'Виджеты лучших донатеров и рекордов',
    plugin: 'donations',
    steps: [
      ...on(
        'donations',
        'donate-tab-tops',
        [
          ['donate-tops-widgets', 'Виджеты', 'Список виджетов топов: каждый — отдельный оверлей.'],
          ['donate-tops-content', 'Содержимое', 'За какой период и сколько мест показывать.'],
          ['donate-tops-design', 'Оформление', 'Шрифт, цвета и расположение строк.'],
          ['donate-tops-preview', 'Предпросмотр', 'Так топ будет выглядеть в OBS.'],
        ],
        'donate-tops-tab-widgets',
      ),
      ...on('donations', 'donate-tab-tops', [['donate-tops-thresholds', 'Пороги', 'С какой суммы донат попадает в топ.']], 'donate-tops-tab-thresholds'),
      ...on('donations', 'donate-tab-tops', [['donate-tops-notices', 'Уведомления', 'Сообщение в чат, когда побит рекорд.']], 'donate-tops-tab-notices'),
      ...on('donations', 'donate-tab-tops', [['donate-tops-summary', 'Итоги', 'Сводка рекордов за стрим.']], 'donate-tops-tab-summary'),
    ],
  },
  {
    id: 'donate-stats',
    title: 'Статистика донатов',
    summary: 'Суммы, донатеры и стримы за период',
    plugin: 'donations',
    steps: on('donations', 'donate-tab-stats', [
      ['donate-stats-period', 'Период', 'Выберите период: стрим, неделя, месяц или свои даты.'],
      ['donate-stats-totals', 'Итоги', 'Сумма и число донатов за период.'],
      ['donate-stats-donors', 'Донатеры', 'Кто поддержал больше всех.'],
      ['donate-stats-streams', 'Стримы', 'Сборы по каждому стриму.'],
      ['donate-stats-table', 'Все донаты', 'Полный список донатов с поиском.'],
      ['donate-stats-import', 'Импорт', 'Загрузите историю донатов из файла сервиса.'],
    ]),
  },
  {
    id: 'counters',
    title: 'Счётчики',
    summary: 'Счётчики, правила, таймер и команды',
    plugin: 'counters',
    steps: [
      ...on('counters', 'counters-tab-list', [
        ['counters-list', 'Список', 'Счётчики смертей, побед или чего угодно — каждый со своим оверлеем.'],
        ['counter-value', 'Значение', 'Меняйте значение кнопками прямо во время стрима.'],
        ['counter-settings', 'Настройки', 'Название, шаг и границы счётчика.'],
        ['counter-rules', 'Правила', 'Счётчик может меняться сам: от донатов, наград или событий.'],
        ['counter-look', 'Вид', 'Шрифт, цвета и подпись на оверлее.'],
        ['counter-log', 'Журнал', 'История изменений счётчика.'],
      ]),
      ...on('counters', 'counters-tab-list', [['counter-timer', 'Таймер', 'Счётчик может работать как таймер обратного отсчёта.']], 'counters-timer-row'),
      ...on('counters', 'counters-tab-commands', [['counters-commands', 'Команды', 'Команды чата, которыми модераторы меняют счётчики.']]),
    ],
  },
  {
    id: 'credits',
    title: 'Титры',
    summary: 'Финальные титры стрима',
    plugin: 'credits',
    steps: [
      ...on('credits', 'credits-tab-sections', [
        ['credits-sections', 'Разделы', 'Кого благодарить в титрах: донатеров, подписчиков, рейдеров, чат.'],
        ['credits-preview', 'Предпросмотр', 'Так титры прокрутятся в конце стрима.'],
      ]),
      ...on('credits', 'credits-tab-look', [['credits-look', 'Вид', 'Шрифт, скорость и фон титров.']]),
      ...on('credits', 'credits-tab-trigger', [['credits-trigger', 'Запуск', 'Когда показывать титры: по кнопке, команде или при завершении стрима.']]),
      ...on('credits', 'credits-tab-review', [
        ['credits-review', 'Проверка', 'Просмотрите и поправьте список имён перед показом.'],
        ['credits-export', 'Экспорт', 'Сохраните титры в файл.'],
      ]),
    ],
  },
  {
    id: 'achievements',
    title: 'Достижения (бета)',
    summary: 'Достижения зрителей и их показ',
    plugin: 'achievements',
    steps: [
      ...on('achievements', 'achievements-tab-list', [
        ['achievements-tabs', 'Разделы', 'Вкладки достижений: список, зрители, вид и чат.'],
        ['achievements-add', 'Новое достижение', 'Добавьте достижение и условие, за которое оно выдаётся.'],
      ]),
      ...on('achievements', 'achievements-tab-viewers', [['achievements-viewers', 'Зрители', 'Кто какие достижения получил.']]),
      ...on('achievements', 'achievements-tab-look', [
        ['achievements-look', 'Вид', 'Как достижение появляется на экране.'],
        ['achievements-preview', 'Предпросмотр', 'Проверьте показ достижения.'],
      ]),
      ...on('achievements', 'achievements-tab-chat', [
        ['achievements-chat', 'Чат', 'Сообщение в чат о новом достижении.'],
        ['achievements-ignored', 'Исключения', 'Аккаунты, которые не получают достижений, например боты.'],
      ]),
      ...on('achievements', undefined, [['achievements-site-visibility', 'Публичный сайт', 'Видны ли достижения на публичном сайте.']]),
      ...on('achievements', 'achievements-tab-list', [['achievements-recount', 'Пересчёт', 'Пересчитайте достижения по истории, если поменяли условия.']]),
    ],
  },
  {
    id: 'dade',
    title: 'Duva (бета)',
    summary: 'ИИ-картинки и тексты по заказу зрителей',
    plugin: 'dade',
    steps: [
      ...on('dade', 'dade-tab-queue', [['dade-tabs', 'Разделы', 'Вкладки: очередь, провайдеры, функции, галерея, деньги, вид и помощник.']]),
      ...on('dade', 'dade-tab-providers', [['dade-route-text', 'Провайдеры', 'Какой сервис отвечает за тексты и какой за картинки.']]),
      ...on('dade', 'dade-tab-features', [
        ['dade-feature-draw', 'Рисование', 'Зрители заказывают картинку за баллы или донат.'],
        ['dade-safety', 'Безопасность', 'Фильтры запросов, чтобы на стрим не попало лишнее.'],
      ]),
      ...on('dade', 'dade-tab-queue', [['dade-queue', 'Очередь', 'Заказы ждут здесь; их можно одобрить или отклонить.']]),
      ...on('dade', 'dade-tab-gallery', [['dade-gallery', 'Галерея', 'Все готовые картинки.']]),
      ...on('dade', 'dade-tab-features', [['dade-references', 'Образцы', 'Картинки-образцы, на которые опирается рисование.']]),
      ...on('dade', 'dade-tab-money', [['dade-money', 'Расходы', 'Сколько стоят запросы и лимит трат.']]),
      ...on('dade', 'dade-tab-look', [['dade-look', 'Вид', 'Как результат показывается на оверлее.']]),
      ...on('dade', 'dade-tab-helper', [['dade-helper', 'Помощник', 'Помощник отвечает в чате от имени канала.']]),
    ],
  },
  {
    id: 'announce',
    title: 'Расписание и анонсы (бета)',
    summary: 'Расписание стримов и анонсы в соцсети',
    plugin: 'schedule',
    steps: [
      ...on('schedule', 'schedule-tab-slots', [
        ['announce-tabs', 'Разделы', 'Вкладки: расписание, картинка, площадки, сообщения и журнал.'],
        ['schedule-slots', 'Расписание', 'Дни и время стримов.'],
      ]),
      ...on('schedule', 'schedule-tab-picture', [['schedule-picture', 'Картинка', 'Картинка расписания для соцсетей.']]),
      ...on('schedule', 'announce-tab-targets', [['announce-targets', 'Площадки', 'Куда отправлять анонсы.']]),
      ...on('schedule', 'announce-tab-messages', [['announce-messages', 'Сообщения', 'Текст анонса перед стримом и при старте.']]),
      ...on('schedule', 'announce-tab-log', [['announce-log', 'Журнал', 'Что и когда было отправлено.']]),
    ],
  },
  {
    id: 'zareriva',
    title: 'Dedidaza (бета)',
    summary: 'Книга цитат стрима',
    plugin: 'zareriva',
    steps: [
      ...on('zareriva', 'zareriva-tab-queue', [
        ['zareriva-tabs', 'Разделы', 'Вкладки: очередь, цитатник, награды и оформление.'],
        ['zareriva-queue', 'Очередь', 'Показы идут здесь по одному: пауза, пропуск и повтор без списания баллов.'],
        ['zareriva-preview', 'Предпросмотр', 'Так показ выглядит в OBS. Открытый редактор показывает свой черновик.'],
      ]),
      ...on('zareriva', 'zareriva-tab-quotes', [
        ['zareriva-quotes', 'Цитаты', 'Поиск, проверка и правка цитат; случайная цитата берёт только одобренные.'],
        ['zareriva-viewer-quotes', 'Цитаты зрителей', 'Команда чата, которой зрители присылают цитаты, и их проверка.'],
      ]),
      ...on('zareriva', 'zareriva-tab-rewards', [['zareriva-rewards', 'Награды', 'Награды за баллы: показ медиа с текстом, заявка в цитатник или случайная цитата.']]),
      ...on('zareriva', 'zareriva-tab-look', [['zareriva-look', 'Оформление', 'Общий вид показа: картинка, звук, расположение и размер текста.']]),
    ],
  },
];
