/*
 * Builds the settings fields a goal's look editor shows and turns typed text back into the JSON to
 * store. A static catalogue lists the known look keys with kind, group, order, range, dependency
 * and captions. Visible walks a look object and takes the catalogue entry for each known key, or a
 * generic entry from Describe for any other key; Adjust then lets a goal's Spec override parts of
 * a field. Field::Parse checks one typed value against its field's kind and limits and returns the
 * value or a message for the user. ParseHex is shared by colour and gradient parsing.
 */
#include "services/donate/goalkit/goalfields/fields.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/text.h"

namespace qelm::donate::goalfields {

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Option captions used by every catalogue field without its own labels; a field that has labels
// gets only those, with no merge.
const Labels& sharedLabels() {
  static const Labels l = {{"local", "Встроенное изображение"}, {"url", "По ссылке"}, {"bottom", "Снизу"},
                           {"right", "Справа"},  {"top", "Сверху"},      {"left", "Слева"},
                           {"center", "По центру"}, {"smooth", "Плавная"}, {"bounce", "Пружина"},
                           {"pulse", "Пульсация"}, {"wave", "Волна"},      {"shimmer", "Переливание"},
                           {"on", "Включено"},   {"off", "Выключено"}};
  return l;
}

// Group names; Groups() lists the same six in this order.
constexpr std::string_view kText = "Текст";
constexpr std::string_view kSizes = "Размеры и расположение";
constexpr std::string_view kColors = "Цвета";
constexpr std::string_view kImages = "Изображения";
constexpr std::string_view kAnimation = "Анимация";
constexpr std::string_view kExtra = "Дополнительно";

const std::string kColorDesc =
    "Цвет в формате HEX. Последние две цифры задают непрозрачность: 00 — прозрачный, FF — непрозрачный.";
const std::string kColorHelp =
    "Например: #FFFFFF — белый, #FFFFFF80 — белый с непрозрачностью около 50%. Можно выбрать цвет кнопкой палитры.";
const std::string kWeightDesc =
    "Толщина символов: 400 — обычное начертание, 600 — полужирное, 700 — жирное. Доступные начертания зависят от шрифта.";
const std::string kSourceDesc = "Использовать встроенный ресурс этой цели или изображение по внешней ссылке.";
// The weights offered by both titleFontWeight and fontWeight.
const std::vector<std::string> kWeights = {"100", "200", "300", "400", "500", "600", "700", "800", "900"};
// Sample that example() gives for the two image URL fields.
constexpr std::string_view kExamplePicture = "https://example.com/runner.png";

// One catalogue entry as written in the table below; the rows fill it by position, so the brace
// lists there must follow this member order.
struct Row {
  std::string key, label, kind;
  std::string_view group;
  std::vector<std::string> options;
  std::string unit;
  std::optional<double> min, max;
  std::string dependsOn;
  ordered_json dependsValue;
  std::string desc;
  std::string help;  // empty: built from the description
  Labels labels;     // empty: the shared captions
};

// The displayed caption of an option, or the option itself when no label matches; with duplicate
// options in OptionLabels, the first wins.
std::string caption(const Field& f, const std::string& option) {
  for (const auto& [o, c] : f.OptionLabels)
    if (o == option) return c;
  return option;
}

// The sample spliced into a generated help text, picked by kind first and then by key for text
// fields; number fields whose Unit is the ten-point scale of scalesize and backop get a scale
// sample, and other numbers get a pixel sample.
std::string example(const Field& f) {
  if (f.Kind == kBool || f.Kind == kOnOff) return "включите переключатель, чтобы показать или включить этот элемент";
  // An enum with no options gives an empty sample, else the caption of its first option.
  if (f.Kind == kEnum) return f.Options.empty() ? "" : caption(f, f.Options.front());
  if (f.Kind == kNumber) return f.Unit == "из 10" ? "7 из 10" : "28 px";
  if (f.Name == "cur") return "₽";
  if (f.Name == "topLocal") return "assets/sakura-top.png";
  if (f.Name == "runnerLocal") return "assets/runner-default.svg";
  if (f.Name == "top" || f.Name == "runner") return std::string(kExamplePicture);
  return "Сбор на новую камеру";
}

// Built once, on the first call, from the row table; C++ runs a local static initialiser once even
// when several threads make that first call together.
const std::vector<Field>& catalogue() {
  static const std::vector<Field> fields = [] {
    auto dep = [](const char* key, ordered_json v) { return std::make_pair(std::string(key), std::move(v)); };
    (void)dep;
    // Columns: key, label, kind, group, options, unit, min, max, dependsOn, dependsValue, desc,
    // then the optional help and labels; a dependsValue of nullptr means no dependency, while
    // titleFontSize, for example, depends on showTitle being true.
    std::vector<Row> rows = {
        {"goalTitle", "Заголовок цели", "string", kText, {}, "", {}, {}, "", nullptr,
         "Название, которое увидят зрители. Пустое поле использует название от провайдера."},
        {"cur", "Валюта", "string", kText, {}, "", {}, {}, "", nullptr,
         "Символ рядом с суммой, например ₽ или $. Не пересчитывает деньги между валютами."},
        {"showTitle", "Показывать заголовок", "bool", kText, {}, "", {}, {}, "", nullptr,
         "Отображать название цели над или рядом с прогрессом. При выключении размер заголовка недоступен."},
        {"showGoal", "Показывать суммы", "bool", kText, {}, "", {}, {}, "", nullptr,
         "Показывать собранную сумму и сумму цели. Данные приходят от провайдера."},
        {"showPercent", "Показывать проценты", "bool", kText, {}, "", {}, {}, "", nullptr,
         "Показывать, какая доля суммы цели уже собрана, в процентах."},
        {"fontName", "Шрифт", "string", kText, {}, "", {}, {}, "", nullptr,
         "Название семейства шрифта. Встроенные шрифты работают без интернета; Google Fonts требует подключения.",
         "Например: Comfortaa или Inter. У цели с фиксированным встроенным шрифтом поле не отображается."},
        {"titleFontSize", "Размер заголовка", "number", kText, {}, "px", 1, {}, "showTitle", true,
         "Размер букв заголовка в пикселях. Доступен при включённом «Показывать заголовок»."},
        {"titleFontWeight", "Начертание заголовка", "enum", kText, kWeights, "", {}, {}, "", nullptr, kWeightDesc},
        {"fontSize", "Размер суммы", "number", kText, {}, "px", 1, {}, "showGoal", true,
         "Размер сумм в пикселях. Доступен при включённом «Показывать суммы»."},
        {"fontWeight", "Начертание суммы", "enum", kText, kWeights, "", {}, {}, "", nullptr, kWeightDesc},
        {"scalesize", "Масштаб", "number", kSizes, {}, "из 10", 1, 10, "", nullptr,
         "Размер виджета относительно сцены OBS: 10 — полный масштаб, 7 — 70%."},
        {"backop", "Непрозрачность фона", "number", kSizes, {}, "из 10", 0, 10, "", nullptr,
         "0 — фон прозрачный, 10 — полностью непрозрачный. На заливку и текст не влияет."},
        {"textpos", "Положение текста", "enum", kSizes, {"bottom", "right"}, "", {}, {}, "", nullptr,
         "Расположить название и суммы снизу или справа от виджета."},
        {"barLength", "Длина полоски", "number", kSizes, {}, "px", 1, {}, "", nullptr,
         "длина линейной/вертикальной полоски (px), по умолчанию 280"},
        {"barThickness", "Толщина полоски", "number", kSizes, {}, "px", 1, {}, "", nullptr,
         "толщина линейной полоски (px)"},
        {"fillcolor1", "Цвет заливки 1", "color", kColors, {}, "", {}, {}, "", nullptr, kColorDesc, kColorHelp},
        {"fillcolor2", "Цвет заливки 2", "color", kColors, {}, "", {}, {}, "", nullptr, kColorDesc, kColorHelp},
        {"fillGradient", "Градиент заливки", "gradient", kColors, {}, "", {}, {}, "", nullptr,
         "Любое количество цветов. Один цвет — однотонная заливка; цвета распределяются равномерно по градиенту.",
         "Добавляйте и удаляйте цвета, меняйте их порядок или выбирайте готовую палитру. HEX может содержать "
         "непрозрачность, например #FFFFFF80."},
        {"secondWaveGradient", "Цвет второй волны", "gradient", kColors, {}, "", {}, {}, "liquidEffect", "sakura",
         "Отдельный цвет или градиент второй волны. Один цвет — однотонная волна. По умолчанию используется более "
         "тёмная палитра темы.",
         "Доступно для эффекта «Двойная волна». Цвета, порядок и непрозрачность настраиваются независимо от основной "
         "заливки. Готовые палитры здесь более тёмные."},
        {"trackColor", "Цвет трека", "color", kColors, {}, "", {}, {}, "", nullptr, kColorDesc, kColorHelp},
        {"borderColor", "Цвет обводки", "color", kColors, {}, "", {}, {}, "", nullptr, kColorDesc, kColorHelp},
        {"glowcolb", "Цвет свечения фона", "color", kColors, {}, "", {}, {}, "", nullptr, kColorDesc, kColorHelp},
        {"glowcolor", "Цвет свечения заливки", "color", kColors, {}, "", {}, {}, "", nullptr, kColorDesc, kColorHelp},
        {"titleFontColor", "Цвет заголовка", "color", kColors, {}, "", {}, {}, "", nullptr, kColorDesc, kColorHelp},
        {"fontColor", "Цвет суммы", "color", kColors, {}, "", {}, {}, "", nullptr, kColorDesc, kColorHelp},
        {"topSource", "Источник верхнего изображения", "enum", kImages, {"local", "url"}, "", {}, {}, "", nullptr,
         kSourceDesc},
        {"topLocal", "Файл верхнего изображения", "string", kImages, {}, "", {}, {}, "topSource", "local",
         "Путь к ресурсу внутри сборки, например assets/sakura-top.png. Это не файл на вашем компьютере."},
        {"top", "URL верхнего изображения", "string", kImages, {}, "", {}, {}, "topSource", "url",
         "Прямая ссылка http/https на изображение. Для загрузки нужен интернет."},
        {"showRunner", "Показывать бегунок", "bool", kImages, {}, "", {}, {}, "", nullptr,
         "Показывать изображение-маркер на полоске прогресса."},
        {"runnerSource", "Источник бегунка", "enum", kImages, {"local", "url"}, "", {}, {}, "", nullptr, kSourceDesc},
        {"runnerLocal", "Файл бегунка", "string", kImages, {}, "", {}, {}, "runnerSource", "local",
         "Путь к встроенному ресурсу, например assets/runner-default.svg. Произвольные файлы компьютера не "
         "загружаются."},
        {"runner", "URL бегунка", "string", kImages, {}, "", {}, {}, "runnerSource", "url",
         "Прямая ссылка http/https на изображение бегунка. Для загрузки нужен интернет."},
        {"runnerPos", "Позиция бегунка", "enum", kImages, {"top", "bottom", "left", "right", "center"}, "", {}, {}, "",
         nullptr, "С какой стороны полоски расположен маркер прогресса."},
        {"fillAnimation", "Анимация заливки", "onoff", kAnimation, {"on", "off"}, "", {}, {}, "", nullptr,
         "Плавно изменять уровень заливки при обновлении суммы."},
        {"moveAnimation", "Анимация движения", "onoff", kAnimation, {"on", "off"}, "", {}, {}, "", nullptr,
         "Движение внутри заливки. Выключите, если предпочитаете спокойный виджет."},
        {"animationStyle", "Стиль анимации", "enum", kAnimation, {"smooth", "bounce", "pulse", "wave", "shimmer"}, "",
         {}, {}, "", nullptr, "Вид движения заливки при обновлении прогресса."},
        {"liquidEffect", "Эффект жидкости", "enum", kAnimation, {"gentle", "sakura"}, "", {}, {}, "", nullptr,
         "Спокойная волна или двойная волна с движением в противоположных направлениях.", "",
         {{"gentle", "Спокойная волна"}, {"sakura", "Двойная волна"}}},
        {"liquidIntensity", "Интенсивность жидкости", "enum", kAnimation, {"low", "medium", "high"}, "", {}, {}, "",
         nullptr, "Высота волн и скорость движения жидкости.", "",
         {{"low", "Слабая"}, {"medium", "Средняя"}, {"high", "Сильная"}}},
    };
    std::vector<Field> out;
    int order = 0;
    for (auto& r : rows) {
      Field f;
      f.Name = r.key;
      f.Label = r.label;
      f.Desc = r.desc;
      f.Kind = r.kind;
      f.Options = r.options;
      f.Group = std::string(r.group);
      // Order is the row's index in the table, so goalTitle gets 0 and cur gets 1; Describe gives
      // 1000 to unknown keys, which places them after every catalogue row.
      f.Order = order++;
      f.Unit = r.unit;
      f.Min = r.min;
      f.Max = r.max;
      f.OptionLabels = r.labels.empty() ? sharedLabels() : r.labels;
      f.DependsOn = r.dependsOn;
      f.DependsValue = r.dependsValue;
      // Generated help is the description, a sample from example(f) and a fixed closing sentence;
      // example reads Kind, Options, Unit and Name, so this runs only after those are filled in.
      f.Help = r.help.empty() ? r.desc + " Пример: " + example(f) + ". Изменения автоматически сохраняются и применяются в OBS."
                              : r.help;
      out.push_back(std::move(f));
    }
    return out;
  }();
  return fields;
}

// Adjust takes a spec's kind only when it is one of these seven; an unknown or empty kind leaves
// the field's kind unchanged.
bool validKind(std::string_view k) {
  for (auto known : {kString, kNumber, kBool, kColor, kGradient, kEnum, kOnOff})
    if (k == known) return true;
  return false;
}

// Whole finite values below 1e15 in magnitude print without a fraction, so 1500.0 becomes 1500;
// fractions, NaN and infinities fall through to fmt's default form.
std::string shortest(double v) {
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

// Value of one hex digit in either case, or -1 for any other character.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Adjust accepts only these six names as a group, and Describe puts unknown keys in the last one.
const std::vector<std::string>& Groups() {
  static const std::vector<std::string> g = {std::string(kText),      std::string(kSizes),
                                             std::string(kColors),    std::string(kImages),
                                             std::string(kAnimation), std::string(kExtra)};
  return g;
}

// Keys are the Field member names in a fixed order; an unset Min or Max becomes JSON null, and
// OptionLabels turns from pairs into an object, so a duplicated option keeps its last caption.
void to_json(ordered_json& j, const Field& f) {
  ordered_json labels = ordered_json::object();
  for (const auto& [o, c] : f.OptionLabels) labels[o] = c;
  j = ordered_json{{"Name", f.Name},
                   {"Label", f.Label},
                   {"Desc", f.Desc},
                   {"Kind", f.Kind},
                   {"Options", f.Options},
                   {"Group", f.Group},
                   {"Order", f.Order},
                   {"Unit", f.Unit},
                   {"Min", f.Min ? ordered_json(*f.Min) : ordered_json(nullptr)},
                   {"Max", f.Max ? ordered_json(*f.Max) : ordered_json(nullptr)},
                   {"OptionLabels", std::move(labels)},
                   {"DependsOn", f.DependsOn},
                   {"DependsValue", f.DependsValue},
                   {"Help", f.Help}};
}

// Text of a JSON value for help texts: numbers go through shortest, and any other value goes
// through the reader's AsText.
std::string Plain(const ordered_json& v) {
  OrderedJSONReader r(v);
  if (r.IsNumber()) return shortest(r.AsNum());
  return r.AsText();
}

// Linear search of the catalogue by key; it returns a copy, so callers can adjust the field
// without touching the shared table.
std::optional<Field> Catalogue(std::string_view key) {
  for (const auto& f : catalogue())
    if (f.Name == key) return f;
  return std::nullopt;
}

// A generic field for a look key the catalogue does not know, placed in the extra group. Its kind
// is guessed from the current value: any number gives a number field, a boolean gives a bool
// field, text starting with '#' gives a colour field, and anything else gives a text field, so
// "#FF0000" becomes a colour and 12 a number.
Field Describe(const std::string& key, const ordered_json& value) {
  Field f;
  f.Name = key;
  f.Label = "Дополнительный параметр: " + key;
  f.Desc = "Параметр оформления «" + key + "». Значение сохраняется без изменения технического ключа.";
  f.Help = f.Desc + " Назначение этого параметра задаётся разработчиком цели. Текущее значение: " + Plain(value);
  f.Group = std::string(kExtra);
  f.Order = 1000;
  if (value.is_number()) f.Kind = kNumber;
  else if (value.is_boolean()) f.Kind = kBool;
  else if (value.is_string() && OrderedJSONReader(value).AsStr().starts_with("#")) f.Kind = kColor;
  else f.Kind = kString;
  return f;
}

// Applies a goal's overrides to a field; empty or unset spec members leave the field as it is.
void Adjust(Field& f, const Spec& s) {
  // A new label clears the description and help; if the spec also has help, the next step fills
  // both again.
  if (!s.Label.empty()) {
    f.Label = s.Label;
    f.Desc.clear();
    f.Help.clear();
  }
  if (!s.Help.empty()) {
    // Help serves as the description too, so a spec with both a label and help leaves its help
    // text in Desc and Help.
    f.Help = s.Help;
    f.Desc = s.Help;
  }
  if (validKind(s.Kind)) f.Kind = s.Kind;
  if (!s.Options.empty()) f.Options = s.Options;
  if (s.OptionLabels) f.OptionLabels = *s.OptionLabels;
  // A group not among Groups() is ignored, and the field keeps its own group.
  if (std::find(Groups().begin(), Groups().end(), s.Group) != Groups().end()) f.Group = s.Group;
  if (!s.Unit.empty()) f.Unit = s.Unit;
  if (s.Min) f.Min = s.Min;
  if (s.Max) f.Max = s.Max;
}

// Fields for the editable keys of a look, sorted by key name rather than catalogue order; a look
// that is not an object, or is empty, gives no fields.
std::vector<Field> Visible(const ordered_json& look) {
  std::vector<Field> out;
  if (!look.is_object() || look.empty()) return out;
  bool gradient = look.contains("fillGradient");
  std::vector<std::string> keys;
  for (const auto& [k, v] : look.items()) {
    // When fillGradient is present, fillcolor1 and fillcolor2 get no field even if they are set.
    if (gradient && (k == "fillcolor1" || k == "fillcolor2")) continue;
    // Nested objects and arrays, the dev key and keys ending in ImageUrl get no field at all.
    if (k == "dev" || k.ends_with("ImageUrl") || v.is_object() || v.is_array()) continue;
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    auto f = Catalogue(k);
    // at(k) cannot miss here, because every key came from the look itself.
    out.push_back(f ? *f : Describe(k, look.at(k)));
  }
  return out;
}

// Accepts #RGB, #RGBA, #RRGGBB and #RRGGBBAA in either case, after trimming; short forms double
// each digit and a missing alpha becomes ff, so #F08 becomes FF0088FF, which is RGBA{255, 0, 136,
// 255}.
Result<RGBA> ParseHex(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.starts_with("#")) return Fail("Цвет должен начинаться с #");
  std::string d(s.substr(1));
  // Every character is checked before the length, so a bad digit is reported first; a lone '#'
  // passes this check and then fails on length.
  for (char c : d)
    if (hexDigit(c) < 0) return Fail("В HEX допустимы цифры 0–9 и буквы A–F");
  if (d.size() == 3 || d.size() == 4) {
    std::string doubled;
    for (char c : d) doubled += std::string(2, c);
    d = doubled;
  }
  if (d.size() == 6) d += "ff";
  // Lengths 0, 1, 2, 5, 7 and anything over 8 end here.
  if (d.size() != 8) return Fail("Используйте #RGB, #RGBA, #RRGGBB или #RRGGBBAA");
  auto byte = [&](size_t i) { return static_cast<uint8_t>(hexDigit(d[i]) * 16 + hexDigit(d[i + 1])); };
  return RGBA{byte(0), byte(2), byte(4), byte(6)};
}

// Checks text typed for this field and returns the JSON value to store, or a message for the user;
// the input is trimmed, the branch is picked by Kind, and text fields fall through to the end.
Result<ordered_json> Field::Parse(std::string_view typed) const {
  std::string t(TrimSpace(typed));
  if (Kind == kBool) {
    if (t == "true") return ordered_json(true);
    if (t == "false") return ordered_json(false);
    return Fail("Выберите включено или выключено");
  }
  if (Kind == kOnOff) {
    if (t == "on" || t == "off") return ordered_json(t);
    return Fail("Выберите включено или выключено");
  }
  if (Kind == kEnum) {
    // An enum accepts the raw option or its caption, and a caption match maps back to its option,
    // so for runnerPos the shared caption of center stores "center".
    std::string chosen = t;
    for (const auto& o : Options)
      if (caption(*this, o) == t) chosen = o;
    if (std::find(Options.begin(), Options.end(), chosen) != Options.end()) return ordered_json(chosen);
    return Fail("Выберите значение из списка");
  }
  if (Kind == kNumber) {
    std::string n = t;
    // A comma counts as the decimal point, so "2,5" gives 2.5; stod must use the whole text, so
    // "2.5px" fails.
    std::replace(n.begin(), n.end(), ',', '.');
    double v = 0;
    size_t used = 0;
    bool ok = !n.empty();
    if (ok) {
      try {
        v = std::stod(n, &used);
      } catch (...) {
        ok = false;
      }
    }
    if (!ok || used != n.size() || !std::isfinite(v)) return Fail("Введите конечное число");
    // Limits are inclusive and are reported with the field's unit, so 0 for scalesize fails as
    // below its minimum of 1.
    if (Min && v < *Min) return Failf("Минимум: {} {}", shortest(*Min), Unit);
    if (Max && v > *Max) return Failf("Максимум: {} {}", shortest(*Max), Unit);
    double whole = 0;
    // Whole values below 9e15 in magnitude are stored as integers, so "28" and "28.0" both store
    // 28.
    if (std::modf(v, &whole) == 0.0 && std::fabs(v) < 9e15) return ordered_json(static_cast<int64_t>(v));
    return ordered_json(v);
  }
  if (Kind == kColor) {
    if (auto c = ParseHex(t); !c) return Fail(c.error());
    // A colour is validated but stored as typed after trimming, without normalising, so "#fff"
    // stays "#fff".
    return ordered_json(t);
  }
  if (Kind == kGradient) {
    // Empty input is an allowed gradient and stores an empty string.
    if (t.empty()) return ordered_json("");
    std::vector<std::string> pieces;
    std::string cur;
    for (char c : t) {
      // Spaces, tabs, newlines, commas and semicolons all separate colours, and runs of them make
      // no empty pieces.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';') {
        if (!cur.empty()) pieces.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) pieces.push_back(cur);
    if (pieces.empty()) return Fail("Добавьте хотя бы один цвет");
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
      // A missing '#' is added, and each colour is checked and then upper-cased, so "ff0000, #0f0"
      // stores "#FF0000 #0F0"; an error names the colour's position counted from 1.
      std::string p = pieces[i].starts_with("#") ? pieces[i] : "#" + pieces[i];
      if (auto c = ParseHex(p); !c) return Failf("Цвет {}: {}", i + 1, c.error().Message());
      if (!out.empty()) out += " ";
      out += AsciiUpper(p);
    }
    return ordered_json(out);
  }
  // Only the two image URL keys get an address check, and only when they are not empty; the
  // address needs an http or https scheme and a host.
  if ((Name == "top" || Name == "runner") && !t.empty()) {
    auto u = boost::urls::parse_uri(t);
    std::string scheme = u ? AsciiLower(u->scheme()) : "";
    if (!u || (scheme != "http" && scheme != "https") || u->host().empty())
      return Fail("Введите прямую ссылку http:// или https:// на изображение");
  }
  // Any other text is stored untrimmed, exactly as typed, although every check above used the
  // trimmed form.
  return ordered_json(std::string(typed));
}

}  // namespace qelm::donate::goalfields
