// The metric catalogue, the built-in achievements and the icon list, and
// the JSON forms of an achievement.
#include "services/achievements/catalog.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qelm::achievements {

namespace {

// The built-ins as written in the table: id, name, description, icon,
// metric, threshold, tier, secret. Builtins() enables and marks them.
const Achievement kBuiltins[] = {
    {"chat-100", "Разговорчивый", "Написать 100 сообщений в чат", "💬", "messages", 100, "bronze", false},
    {"chat-1000", "Душа чата", "Написать 1 000 сообщений в чат", "🗨️", "messages", 1000, "silver", false},
    {"chat-10000", "Легенда чата", "Написать 10 000 сообщений в чат", "📣", "messages", 10000, "gold", false},
    {"streams-10", "Завсегдатай", "Писать в чат на 10 стримах", "📺", "streams", 10, "bronze", false},
    {"streams-50", "Свой человек", "Писать в чат на 50 стримах", "🛋️", "streams", 50, "silver", false},
    {"streams-100", "Ветеран канала", "Писать в чат на 100 стримах", "🎖️", "streams", 100, "gold", false},
    {"first-1", "Ранняя пташка", "Первым написать в чат на стриме", "🐦", "first_chat", 1, "bronze", false},
    {"first-10", "Будильник", "Первым написать в чат на 10 стримах", "⏰", "first_chat", 10, "gold", false},
    {"night-1", "Ночная сова", "Написать в чат с 3 до 5 ночи", "🦉", "night", 1, "", true},
    {"top-1", "Болтун стрима", "Больше всех писал за стрим", "🗣️", "top_chatter", 1, "silver", false},
    {"top-10", "Голос чата", "Больше всех писал на 10 стримах", "🎤", "top_chatter", 10, "gold", false},
    {"sub-1", "Подписчик", "Оформить подписку", "⭐", "sub_months", 1, "bronze", false},
    {"sub-3", "Три месяца", "Подписка 3 месяца", "🌟", "sub_months", 3, "bronze", false},
    {"sub-6", "Полгода вместе", "Подписка 6 месяцев", "✨", "sub_months", 6, "silver", false},
    {"sub-12", "Год с каналом", "Подписка 12 месяцев", "💫", "sub_months", 12, "gold", false},
    {"sub-24", "Два года вместе", "Подписка 24 месяца", "🌠", "sub_months", 24, "gold", false},
    {"gift-1", "Щедрая душа", "Подарить подписку", "🎁", "gifts", 1, "bronze", false},
    {"gift-10", "Санта", "Подарить 10 подписок", "🎅", "gifts", 10, "silver", false},
    {"gift-50", "Меценат", "Подарить 50 подписок", "🎄", "gifts", 50, "gold", false},
    {"bits-100", "Первые биты", "Подарить 100 битов", "💎", "bits", 100, "bronze", false},
    {"bits-1000", "Битовый магнат", "Подарить 1 000 битов", "💠", "bits", 1000, "silver", false},
    {"bits-10000", "Королевские биты", "Подарить 10 000 битов", "👑", "bits", 10000, "gold", false},
    {"don-1", "Первый донат", "Задонатить", "💰", "donations", 1, "bronze", false},
    {"donated-1000", "Поддержка", "Задонатить в сумме 1 000 ₽", "💵", "donated", 1000, "silver", false},
    {"donated-10000", "Спонсор", "Задонатить в сумме 10 000 ₽", "🏦", "donated", 10000, "gold", false},
    {"raid-1", "Рейдер", "Привести рейд на канал", "🚀", "raids", 1, "silver", false},
    {"streak-10", "Не пропускает", "Серия просмотров 10 стримов", "🔥", "watch_streak", 10, "silver", false},
    {"spins-10", "Азартный", "10 круток в гаче", "🎲", "spins", 10, "bronze", false},
    {"spins-100", "Игрок", "100 круток в гаче", "🎰", "spins", 100, "silver", false},
    {"spins-1000", "Хозяин казино", "1 000 круток в гаче", "🃏", "spins", 1000, "gold", false},
    {"legendary-1", "Легендарная удача", "Выбить карточку самой высокой редкости", "🌈", "legendary", 1, "gold", false},
    {"collection-1", "Коллекционер", "Собрать коллекцию гачи целиком", "📚", "collections", 1, "gold", false},
    {"dupes-50", "Коллекционер дублей", "Получить 50 повторных карточек", "♻️", "dupes", 50, "silver", false},
    {"unlucky-100", "Невезучий", "100 круток подряд без редкой карточки", "🍀", "unlucky", 100, "", true},
    {"ach-10", "Охотник за ачивками", "Получить 10 достижений", "🏆", "achievements", 10, "silver", false},
    {"s-first-donation", "Первый донат", "Получить первый донат", "💰", "s_donations", 1, "bronze", false},
    {"s-donated-10000", "Десять тысяч", "Донатов на 10 000 ₽ за всё время", "💵", "s_donated", 10000, "silver", false},
    {"s-donated-100000", "Сто тысяч", "Донатов на 100 000 ₽ за всё время", "🏦", "s_donated", 100000, "gold", false},
    {"s-followers-100", "Первая сотня", "100 новых фолловеров", "❤️", "s_followers", 100, "bronze", false},
    {"s-followers-500", "Пятьсот", "500 новых фолловеров", "💖", "s_followers", 500, "silver", false},
    {"s-followers-1000", "Тысяча", "1 000 новых фолловеров", "💝", "s_followers", 1000, "gold", false},
    {"s-subs-10", "Десять подписок", "10 подписок и продлений", "⭐", "s_subs", 10, "bronze", false},
    {"s-subs-100", "Сто подписок", "100 подписок и продлений", "🌟", "s_subs", 100, "silver", false},
    {"s-streams-10", "Разогрев", "Провести 10 стримов", "📺", "s_streams", 10, "bronze", false},
    {"s-streams-100", "Сотый эфир", "Провести 100 стримов", "🎬", "s_streams", 100, "silver", false},
    {"s-hours-100", "Сто часов", "100 часов в эфире", "⏱️", "s_hours", 100, "silver", false},
    {"s-hours-1000", "Тысяча часов", "1 000 часов в эфире", "⌛", "s_hours", 1000, "gold", false},
    {"s-longest-8", "Марафон", "Стрим длиной 8 часов", "🏃", "s_longest", 8, "silver", false},
    {"s-streak-7", "Неделя в эфире", "Стримить 7 дней подряд", "📅", "s_streak", 7, "silver", false},
    {"s-streak-30", "Месяц без выходных", "Стримить 30 дней подряд", "🗓️", "s_streak", 30, "gold", false},
    {"s-raid-100", "Большой рейд", "Получить рейд на 100+ зрителей", "🚀", "s_raid", 100, "gold", false},
    {"s-cards-1000", "Раздал тысячу", "Выдать 1 000 карточек гачи", "🃏", "s_cards", 1000, "gold", false},
    {"s-goal-1", "Цель закрыта", "Собрать сумму цели сбора", "🎯", "s_goals", 1, "silver", false},
    {"s-credits-1", "Стрим с титрами", "Показать титры в конце стрима", "🎞️", "s_credits", 1, "bronze", false},
    {"s-viewers-100", "Сотня зрителей", "100 зрителей одновременно", "👀", "s_viewers", 100, "silver", false},
    {"s-chatters-50", "Шумный стрим", "50 разных чаттеров за стрим", "🎉", "s_chatters", 50, "silver", false},
};

}  // namespace

// Each entry gives, in order, the ID, the side it belongs to ("viewer" or "streamer"), the label,
// the unit ("", "₽" or "ч") and a hint that may be empty. to_json for Metric writes these under
// id, for, label, unit and hint. IDs are distinct, so metricByID's first-match scan finds the one
// entry for an ID. Every metric named in kBuiltins is listed here.
const std::vector<Metric> Metrics = {
    {"messages", "viewer", "Сообщений в чате", "",
     "Считаются с момента включения плагина и по сохранённой истории чата."},
    {"streams", "viewer", "Стримов, где писал в чат", "",
     "Стрим засчитывается, если зритель написал хотя бы одно сообщение, пока шёл эфир."},
    {"first_chat", "viewer", "Раз первым написал в чат на стриме", "",
     ""},
    {"night", "viewer", "Сообщений с 3 до 5 ночи", "",
     "По времени компьютера стримера."},
    {"top_chatter", "viewer", "Стримов, где писал больше всех", "",
     "Итог подводится при запуске «Титров», а без них — когда стрим заканчивается. При равенстве засчитывается всем лидерам."},
    {"sub_months", "viewer", "Месяцев подписки", "",
     "Из сообщений о подписке и продлении."},
    {"gifts", "viewer", "Подарил подписок", "",
     ""},
    {"bits", "viewer", "Подарил битов", "",
     ""},
    {"raids", "viewer", "Привёл рейдов", "",
     ""},
    {"raid_viewers", "viewer", "Зрителей в самом большом рейде", "",
     ""},
    {"watch_streak", "viewer", "Серия просмотров Twitch", "",
     "Twitch присылает серию, когда зритель делится ею в чате."},
    {"donated", "viewer", "Задонатил всего", "₽",
     "Донат находится по нику: он должен совпадать с ником в Twitch."},
    {"donations", "viewer", "Донатов", "",
     "Донат находится по нику: он должен совпадать с ником в Twitch."},
    {"spins", "viewer", "Круток в гаче", "",
     ""},
    {"cards", "viewer", "Разных карточек гачи", "",
     ""},
    {"legendary", "viewer", "Карточек самой высокой редкости", "",
     ""},
    {"rare", "viewer", "Карточек редкости выше обычной", "",
     ""},
    {"collections", "viewer", "Коллекций гачи собрано целиком", "",
     ""},
    {"dupes", "viewer", "Повторных карточек", "",
     ""},
    {"unlucky", "viewer", "Круток подряд без редкой карточки", "",
     "Самая длинная серия обычных карточек подряд."},
    {"achievements", "viewer", "Получено других достижений", "",
     ""},
    {"s_followers", "streamer", "Новых фолловеров", "",
     "Те, кого QELM увидел, пока был запущен чат."},
    {"s_subs", "streamer", "Подписок и продлений", "",
     "Те, что QELM увидел, пока был запущен чат."},
    {"s_donated", "streamer", "Донатов за всё время", "₽",
     "Из статистики донатов."},
    {"s_donations", "streamer", "Донатов, штук", "",
     "Из статистики донатов."},
    {"s_streams", "streamer", "Проведено стримов", "",
     ""},
    {"s_hours", "streamer", "Часов в эфире", "ч",
     ""},
    {"s_longest", "streamer", "Самый длинный стрим", "ч",
     ""},
    {"s_streak", "streamer", "Дней подряд со стримом", "",
     ""},
    {"s_raid", "streamer", "Самый большой рейд на канал", "",
     ""},
    {"s_cards", "streamer", "Выдано карточек гачи", "",
     ""},
    {"s_goals", "streamer", "Закрыто целей сбора", "",
     "Цель засчитывается, когда собранное дошло до суммы цели."},
    {"s_credits", "streamer", "Показано титров", "",
     ""},
    {"s_viewers", "streamer", "Пик зрителей", "",
     "Число зрителей Twitch, пока QELM был запущен."},
    {"s_chatters", "streamer", "Больше всего чаттеров за стрим", "",
     ""},
    {"s_messages", "streamer", "Больше всего сообщений за стрим", "",
     ""},
};

// A fixed list of icon strings in a set order, written by hand rather than taken from kBuiltins.
// It does not cover every built-in icon (streams-50's 🛋️ is absent), so nothing may assume a
// built-in's icon is in it.
const std::vector<std::string> BuiltinIcons = {"🏆", "🥇", "🥈", "🥉", "🎖️", "🏅", "👑", "⭐", "🌟", "✨", "💫", "🔥", "💬", "🗨️", "🗣️", "📣", "🎤", "🐦", "🦉", "⏰", "🌙", "☀️", "📺", "🎬", "🎁", "🎅", "💎", "💠", "💰", "💵", "🏦", "🚀", "❤️", "💖", "🎲", "🎰", "🃏", "🌈", "📚", "♻️", "🍀", "🎯", "⏱️", "⌛", "📅", "🏃", "👀", "🎉", "🐱", "🐶", "🦊", "🐉", "👻", "💀", "🤖", "👾", "🎮", "🕹️", "⚔️", "🛡️", "🍕", "☕", "🍪", "🧠", "💡", "🔑", "🎵", "🎧", "📸", "🧩", "🪙", "🎈"};

// Metric IDs looked up by exact, case-sensitive string. Every one is an ID in Metrics: three on
// the viewer side and four on the streamer side.
const std::set<std::string> maxMetrics = {"sub_months", "raid_viewers", "watch_streak", "s_raid",
                                          "s_viewers",  "s_chatters",   "s_messages"};

// Returns a fresh copy of the whole table in table order, so callers may change the result without
// touching kBuiltins. Fields the rows leave out, other than the two flags set below, such as
// Reward, keep their default values.
std::vector<Achievement> Builtins() {
  std::vector<Achievement> out(std::begin(kBuiltins), std::end(kBuiltins));
  // The table rows give only the first eight fields, so both flags are set here. builtinByID sets
  // the same two, which keeps a lookup equal to the matching element of this list.
  for (auto& a : out) {
    a.Enabled = true;
    a.Builtin = true;
  }
  return out;
}

// Linear scan of the raw table that returns a copy of the first row whose ID matches exactly, or
// nullopt for an ID not in the table. For "chat-100" it returns the row with threshold 100 and
// tier bronze, with enabled and builtin set.
std::optional<Achievement> builtinByID(std::string_view id) {
  for (const auto& b : kBuiltins) {
    if (b.ID == id) {
      Achievement a = b;
      a.Enabled = true;
      a.Builtin = true;
      return a;
    }
  }
  return std::nullopt;
}

// Linear scan by exact ID that returns a copy. An unknown or empty ID gives nullopt, so a caller
// can tell an unlisted metric from a listed one whose hint or unit is empty.
std::optional<Metric> metricByID(std::string_view id) {
  for (const auto& m : Metrics)
    if (m.ID == id) return m;
  return std::nullopt;
}

// Exact, case-sensitive match against the three tier names. The empty tier of the secret built-ins
// night-1 and unlucky-100 gives false, and so does "Gold".
bool validTier(std::string_view tier) { return tier == "bronze" || tier == "silver" || tier == "gold"; }

// ordered_json keeps keys in insertion order, so the object is written as id, for, label, unit,
// hint.
void to_json(ordered_json& j, const Metric& m) {
  j = ordered_json{{"id", m.ID}, {"for", m.For}, {"label", m.Label}, {"unit", m.Unit}, {"hint", m.Hint}};
}

// Written with the same two keys, spins and collection, that ReadJSON for Reward reads back.
void to_json(ordered_json& j, const Reward& r) { j = ordered_json{{"spins", r.Spins}, {"collection", r.Collection}}; }

namespace {

// Thresholds are whole numbers nearly always: written without a fraction,
// as the file has always had them ("threshold": 100).
ordered_json numberJSON(double v) {
  // Past 2^53, doubles can no longer hold every integer. Below it, a whole double converts to
  // int64 exactly, and the bound sits far inside int64's range.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // Infinite and NaN values fail isfinite and fractions fail the trunc test, so both stay doubles.
  // Traced: 100.0 passes and is written as 100; 2.5 truncates to 2.0, so it stays 2.5. 1e20 is
  // whole but above the bound, so it stays a double; -0.0 passes and becomes 0.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < kExact) return static_cast<int64_t>(v);
  return v;
}

}  // namespace

// The keys and nesting match what ReadJSON for Achievement reads, and they come out in the order
// listed.
void to_json(ordered_json& j, const Achievement& a) {
  // The reward goes through to_json for Reward via the ordered_json constructor, so it nests as an
  // object holding spins and collection rather than as flat fields.
  j = ordered_json{{"id", a.ID},
                   {"name", a.Name},
                   {"description", a.Description},
                   {"icon", a.Icon},
                   {"metric", a.Metric},
                   {"threshold", numberJSON(a.Threshold)},
                   {"tier", a.Tier},
                   {"secret", a.Secret},
                   {"enabled", a.Enabled},
                   {"builtin", a.Builtin},
                   {"reward", ordered_json(a.Reward)}};
}

// Fills both fields from the reader it is given, which for an achievement is the nested reward
// object, not the achievement itself.
void ReadJSON(const JSONReader& r, Reward& out) {
  out.Spins = r.Int("spins");
  out.Collection = r.Str("collection");
}

// Missing fields are zero, false or empty: a listed achievement without
// "enabled" is off.
void ReadJSON(const JSONReader& r, Achievement& out) {
  // The value must be an object before any named field is taken from it.
  r.Expect(JSONKind::Object);
  out.ID = r.Str("id");
  out.Name = r.Str("name");
  out.Description = r.Str("description");
  out.Icon = r.Str("icon");
  // The metric ID is taken as written. Nothing here checks it against Metrics, the tier against
  // validTier, or the threshold's sign or wholeness.
  out.Metric = r.Str("metric");
  out.Threshold = r.Num("threshold");
  out.Tier = r.Str("tier");
  out.Secret = r.Bool("secret");
  // A built-in stored without "enabled" also reads as off. Builtins() and builtinByID set this
  // flag, but this path does not.
  out.Enabled = r.Bool("enabled");
  // The flag is taken as stored, with no lookup in kBuiltins.
  out.Builtin = r.Bool("builtin");
  // The reward is read from the nested "reward" object through the Reward overload, which fills
  // spins and collection.
  ReadJSON(r.Obj("reward"), out.Reward);
}

}  // namespace qelm::achievements
