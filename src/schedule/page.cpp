/*
 * Turns one week of the plan into the record a schedule picture is drawn from, and then into the
 * page's HTML. WeekData walks the seven local days from the week's start, sorts the plan's
 * occurrences into them by local start date and formats the labels. HTML serialises that record
 * into its JSON field and runs either the built-in week template or the streamer's own template
 * through the template engine, using the value tree that Page builds. WeekHTML first adds the
 * background file as a data address; for a design that is neither custom nor reserved, it hands
 * the record to CustomPage instead. Week ends, day dates and shifted week starts all come from
 * Midnight, so they stay on local midnight across clock changes.
 */
#include "schedule/page.h"

#include <cctz/civil_time.h>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/text.h"
#include "platform/platform.h"
#include "schedule/design.h"
#include "schedule/render.h"
#include "schedule/tmpl.h"

namespace qelm::schedule {

// Index 0 is empty so that an ISO weekday from 1 (Monday) to 7 (Sunday) indexes the name directly,
// which is how WeekData uses it.
const std::string_view weekdayFull[8] = {"",        "Понедельник", "Вторник",    "Среда",
                                         "Четверг", "Пятница",     "Суббота", "Воскресенье"};

// One page of exactly the picture's size; the looks differ only in their
// colours and extras, chosen by the design's name.
const std::string_view weekTemplate = R"TPL(<!doctype html>
<html lang="ru"><head><meta charset="utf-8">
<style>
:root{--accent:{{.Accent}}}
*{box-sizing:border-box}
html,body{margin:0;width:{{.Width}}px;height:{{.Height}}px;overflow:hidden}
body{font-family:"Segoe UI",Roboto,Arial,sans-serif;padding:72px 64px;display:flex;flex-direction:column;gap:28px;
{{if eq .Design "light"}}background:#f4f1ea;color:#1d1b19;--card:#fff;--border:#e2ddd2;--muted:#6f6a61
{{else if eq .Design "neon"}}background:radial-gradient(circle at 20% 0%,#2a0f4a,#07040d 60%);color:#f5ecff;--card:rgba(255,255,255,.04);--border:var(--accent);--muted:#b9a8d8
{{else if eq .Design "photo"}}background:#111{{if .Background}} url('{{.Background}}') center/cover no-repeat{{end}};color:#fff;--card:rgba(10,10,16,.62);--border:rgba(255,255,255,.18);--muted:#d6d6e0
{{else}}background:linear-gradient(160deg,#141a26,#0b0e15);color:#eef2f8;--card:#1a2130;--border:#2a3447;--muted:#9aa6bb
{{end}}}
{{if eq .Design "photo"}}body::before{content:"";position:fixed;inset:0;background:linear-gradient(rgba(0,0,0,.25),rgba(0,0,0,.6));z-index:0}
body>*{position:relative;z-index:1}
.day{backdrop-filter:blur(6px)}
{{end}}{{if eq .Design "neon"}}h1{text-shadow:0 0 18px var(--accent),0 0 42px var(--accent)}
.day{box-shadow:0 0 16px rgba(0,0,0,.4),inset 0 0 22px rgba(145,70,255,.12)}
{{end}}h1{margin:0;font-size:76px;font-weight:800;line-height:1.05;letter-spacing:-1px}
.sub{margin-top:12px;font-size:34px;color:var(--muted)}
.sub b{color:var(--accent)}
main{flex:1;display:flex;flex-direction:column;justify-content:center;gap:18px}
.day{display:flex;align-items:center;gap:28px;background:var(--card);border:2px solid var(--border);border-radius:26px;padding:22px 30px}
.when{min-width:190px}
.short{font-size:40px;color:var(--accent);font-weight:700}
.date{font-size:26px;color:var(--muted)}
.streams{display:flex;flex-direction:column;gap:8px}
.stream{display:flex;align-items:baseline;gap:20px}
.time{font-size:40px;font-weight:700;font-variant-numeric:tabular-nums}
.title{font-size:32px}
.game{font-size:24px;color:var(--muted)}
.cancelled{opacity:.55;text-decoration:line-through}
.off{font-size:30px;color:var(--muted)}
.empty{font-size:40px;color:var(--muted);text-align:center}
footer{display:flex;justify-content:space-between;font-size:30px;color:var(--muted)}
footer b{color:var(--accent)}
</style></head><body>
<header><h1>{{.Heading}}</h1><div class="sub"><b>{{.Week}}</b>{{if .Zone}} · время {{.Zone}}{{end}}</div></header>
<main>{{range .Days}}
<div class="day"><div class="when"><div class="short">{{.Short}}</div><div class="date">{{.Date}}</div></div>
<div class="streams">{{range .Streams}}
<div class="stream{{if .Cancelled}} cancelled{{end}}"><span class="time">{{.Time}}</span><div><div class="title">{{if .Title}}{{.Title}}{{else}}Стрим{{end}}</div>{{if .Game}}<div class="game">{{.Game}}</div>{{end}}</div></div>{{else}}
<div class="off">Выходной</div>{{end}}
</div></div>{{else}}
<div class="empty">На этой неделе стримов нет</div>{{end}}
</main>
<footer><span>{{.Footer}}</span><b>{{.Link}}</b></footer>
</body></html>
)TPL";

// Keys are built in a fixed order with ordered_json, heading first, and a page reading the JSON
// sees that order. The JSON member itself is left out because HTML fills it from this output. Days
// and their streams nest as arrays in the order WeekData produced them.
void to_json(ordered_json& j, const ImageData& d) {
  ordered_json days = ordered_json::array();
  for (const auto& day : d.Days) {
    ordered_json streams = ordered_json::array();
    for (const auto& s : day.Streams)
      streams.push_back({{"time", s.Time}, {"title", s.Title}, {"game", s.Game}, {"cancelled", s.Cancelled}});
    days.push_back({{"name", day.Name}, {"short", day.Short}, {"date", day.Date}, {"streams", std::move(streams)}});
  }
  j = ordered_json{{"heading", d.Heading}, {"footer", d.Footer},         {"week", d.Week},     {"zone", d.Zone},
                   {"channel", d.Channel}, {"link", d.Link},             {"accent", d.Accent}, {"background", d.Background},
                   {"width", d.Width},     {"height", d.Height},         {"days", std::move(days)}};
}

namespace {

using std::chrono::seconds;

// Truncates the instant to whole seconds and reads it as wall-clock time in the ZonedTime's own
// zone. WeekData uses it both for the week's first day and to place each occurrence on a local day
// and hour.
cctz::civil_second Civil(const ZonedTime& t) {
  return cctz::convert(std::chrono::time_point_cast<seconds>(t.At), t.In.TZ);
}

// The instant of day's midnight in z (the first moment of the day when
// the clocks skip it).
ZonedTime Midnight(const Zone& z, const cctz::civil_day& day) {
  // lookup reports the civil midnight as unique, repeated or skipped. For a repeated midnight, pre
  // is the earlier of its two instants; for a unique one, pre is the only instant.
  auto at = z.TZ.lookup(cctz::civil_second(day));
  auto tp = at.kind == cctz::time_zone::civil_lookup::SKIPPED ? at.trans : at.pre;
  return {Time(std::chrono::duration_cast<Time::duration>(tp.time_since_epoch())), z};
}

}  // namespace

// Works in local civil days. first is the calendar day of start in its zone, and the occurrence
// window runs from start up to midnight seven days later, so a week with a clock change still ends
// at local midnight. For example, with start at Monday 2 March 00:00 the window closes at Monday 9
// March 00:00, and Week reads from 2 March to 8 March.
ImageData WeekData(const Config& plan, const ImageSettings& settings, const ZonedTime& start, std::string_view channel) {
  const cctz::civil_day first(Civil(start));
  const ZonedTime end = Midnight(start.In, first + 7);
  auto occurrences = plan.Occurrences(start.At, end.At);

  ImageData d;
  d.Heading = settings.Heading;
  d.Footer = settings.Footer;
  d.Width = settings.Width;
  d.Height = settings.Height;
  d.Week = fmt::format("{} – {}", DayMonth(start), DayMonth(Midnight(start.In, first + 6)));
  d.Channel = std::string(channel);
  // With no channel, both Channel and Link stay empty, and the built-in footer then shows only the
  // footer text.
  if (!channel.empty()) d.Link = fmt::format("{}/{}", kTwitchSite, channel);
  // Only a #rrggbb colour passes IsColor, so a named colour or a short #fff falls back to the
  // default accent. The page writes Accent into its CSS unescaped, so only a checked value may
  // reach it.
  d.Accent = detail::IsColor(settings.Accent) ? settings.Accent : "#9146ff";
  // Each of the seven days scans every occurrence again and keeps those whose local start date is
  // that day. Streams therefore keep the order Occurrences returned, and a stream is placed by its
  // local start date alone.
  for (int i = 0; i < 7; ++i) {
    const cctz::civil_day day = first + i;
    Day out;
    for (const auto& o : occurrences) {
      auto cs = Civil(o.Start);
      if (cctz::civil_day(cs) != day) continue;
      out.Streams.push_back({fmt::format("{:02}:{:02}", cs.hour(), cs.minute()), o.Title, o.Game, o.Cancelled});
    }
    // A day without streams is kept only when ShowOff is set; the built-in template then writes
    // its day-off line for it.
    if (out.Streams.empty() && !settings.ShowOff) continue;
    // Weekday and date are read from that day's own midnight in the plan's zone, the same instant
    // Midnight gives for any day of the week.
    const ZonedTime at = Midnight(start.In, day);
    const int iso = isoWeekday(at);
    out.Name = std::string(weekdayFull[iso]);
    out.Short = std::string(weekdayShort[iso]);
    out.Date = DayMonth(at);
    d.Days.push_back(std::move(out));
  }
  // The zone label is taken at the middle day's midnight (Thursday for a Monday start). A week
  // whose zone abbreviation changes with a clock change therefore gets one label for the whole
  // week.
  if (!settings.HideZone) d.Zone = ZoneLabel(Midnight(start.In, first + 3));
  return d;
}

namespace {

// Converts the record into template values under the names templates use (.Heading, .Days,
// .Streams and so on). The engine escapes plain strings for wherever they stand. Accent,
// Background and JSON are marked as CSS, URL and script and are written as they are, which is why
// WeekData lets only a checked colour into Accent. Design lets the built-in template pick its
// look.
tmpl::Value Page(const ImageData& d, const std::string& design) {
  using tmpl::Value;
  std::vector<Value> days;
  for (const auto& day : d.Days) {
    std::vector<Value> streams;
    for (const auto& s : day.Streams)
      streams.push_back(Value::Map({{"Time", Value::Of(s.Time)},
                                    {"Title", Value::Of(s.Title)},
                                    {"Game", Value::Of(s.Game)},
                                    {"Cancelled", Value::Of(s.Cancelled)}}));
    days.push_back(Value::Map({{"Name", Value::Of(day.Name)},
                               {"Short", Value::Of(day.Short)},
                               {"Date", Value::Of(day.Date)},
                               {"Streams", Value::List(std::move(streams))}}));
  }
  return Value::Map({{"Heading", Value::Of(d.Heading)},
                     {"Footer", Value::Of(d.Footer)},
                     {"Week", Value::Of(d.Week)},
                     {"Zone", Value::Of(d.Zone)},
                     {"Channel", Value::Of(d.Channel)},
                     {"Link", Value::Of(d.Link)},
                     {"Accent", Value::Of(d.Accent, Value::Trust::CSS)},
                     {"Background", Value::Of(d.Background, Value::Trust::URL)},
                     {"Width", Value::Of(d.Width)},
                     {"Height", Value::Of(d.Height)},
                     {"Days", Value::List(std::move(days))},
                     {"JSON", Value::Of(d.JSON, Value::Trust::Script)},
                     {"Design", Value::Of(design)}});
}

}  // namespace

// Serialises data first so that both template kinds can read .JSON. Any design other than custom
// uses the built-in template, even when the settings still hold HTML text; only custom needs that
// text to be non-blank. Template errors come back with the engine's message after a fixed prefix.
Result<std::string> HTML(const ImageSettings& settings, ImageData& data) {
  ordered_json j = data;
  data.JSON = EncodeJSON(j);
  const bool custom = settings.Design == "custom";
  std::string_view text = weekTemplate;
  if (custom) {
    if (TrimSpace(settings.HTML).empty()) return Fail("вставьте свой HTML или выберите готовый дизайн");
    text = settings.HTML;
  }
  auto page = tmpl::Execute("page", text, Page(data, settings.Design));
  if (!page) return Fail("ошибка в HTML: " + page.error().Message());
  // A custom template that never mentions window.SCHEDULE gets a script defining it in front of
  // the page, so its scripts can still read the whole record. A template that does mention it is
  // left to place the data itself, for example with .JSON.
  if (custom && settings.HTML.find("window.SCHEDULE") == std::string::npos)
    return "<script>window.SCHEDULE=" + data.JSON + "</script>\n" + *page;
  return page;
}

// Midnight is recomputed from the civil day rather than by adding seven days of seconds, so a week
// moved across a clock change still starts at local midnight. For example, a now of Sunday 8 March
// 23:59 with offset 1 gives Monday 9 March 00:00.
ZonedTime WeekStartAt(const Config& plan, Time now, int offset) {
  ZonedTime start = plan.WeekStart(now);
  return Midnight(start.In, cctz::civil_day(Civil(start)) + 7 * offset);
}

Result<std::string> WeekHTML(const Config& plan, const ImageSettings& settings, const ZonedTime& start,
                             std::string_view channel, const WeekAssets& assets) {
  ImageData data = WeekData(plan, settings, start, channel);
  // The background is looked up only when there is both a stored name and an assets folder. A
  // missing or unreadable file leaves Background empty, and the photo look then shows its plain
  // colour.
  if (!settings.Background.empty() && !assets.Dir.empty()) {
    // Only the last part of the stored name: the page gets no other file.
    std::string_view name = settings.Background;
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (!name.empty() && name != "." && name != "..")
      if (auto bytes = platform::ReadFile(assets.Dir + "/" + std::string(name)))
        data.Background = "data:" + ImageMIME(settings.Background) + ";base64," + Base64Encode(*bytes);
  }
  // Custom and reserved design names render through HTML; any other name is treated as an imported
  // design's id.
  if (settings.Design == "custom" || ReservedDesign(settings.Design)) return HTML(settings, data);
  std::string base;
  // Without a server address, base stays empty and CustomPage receives an empty base.
  if (!assets.URL.empty()) base = assets.URL + "/overlay/schedule/designs/" + settings.Design + "/";
  // CustomPage reads data.JSON, so it is filled here the same way HTML would fill it.
  ordered_json j = data;
  data.JSON = EncodeJSON(j);
  // Without the folder the design's path would be relative to wherever
  // the program runs.
  if (assets.Dir.empty()) return Fail("папка дизайнов не настроена");
  return CustomPage(assets.Dir + "/designs", settings.Design, base, data);
}

}  // namespace qelm::schedule
