// The week as the page sees it, the built-in week page, the template
// engine's escaping and the page around an imported design.
#include "schedule/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "platform/platform.h"
#include "schedule/design.h"
#include "schedule/tmpl.h"
#include "testing/support.h"

namespace qelm::schedule {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// value() assumes the literal parses; every call in these tests passes a fixed timestamp with an
// offset.
Time At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

// An enabled weekly slot lasting 120 minutes. Days are ISO numbers, so 2 and 5 are Tuesday and
// Friday, as the day names expected below confirm.
Slot Weekly(std::string id, std::vector<int> days, std::string start, std::string title, std::string game = "") {
  return Slot{.ID = std::move(id), .Enabled = true, .Title = std::move(title), .Game = std::move(game),
              .Weekdays = std::move(days), .Start = std::move(start), .DurationMin = 120};
}

// Normalize supplies the defaults the tests rely on, among them the 1080 by 1350 size and the
// heading that appears in the error messages below.
ImageSettings Settings(std::string design = "night") {
  ImageSettings s;
  s.Design = std::move(design);
  s.Normalize();
  return s;
}

// Monday 2 March 2026 in Moscow.
struct Week {
  // Evening streams at 20:30 on Tuesday and Friday and an untitled Friday stream at 23:00, with
  // Friday 6 March's evening stream cancelled. The week thus has two days holding three streams
  // between them.
  Config plan{.TimeZone = "Europe/Moscow",
              .Slots = {Weekly("eve", {2, 5}, "20:30", "Вечер кооператива", "Minecraft"), Weekly("late", {5}, "23:00", "")},
              .Cancels = {{"eve", "2026-03-06"}}};
  // A Wednesday noon resolves to the week's Monday 00:00, 2 March.
  ZonedTime start = plan.WeekStart(At("2026-03-04T12:00:00+03:00"));
};

// Counts non-overlapping matches by resuming the search just past each one.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// With ShowOff off only Tuesday and Friday appear, and Friday lists the cancelled 20:30 stream
// before the 23:00 one.
TEST(ScheduleWeekPage, WeekDataHoldsTheDaysWithStreamsInOrder) {
  Week w;
  ImageSettings s = Settings();
  s.Accent = "red";  // kept in the settings, never written into the page
  ImageData d = WeekData(w.plan, s, w.start, "chan");
  EXPECT_EQ(d.Week, "2 марта – 8 марта");
  EXPECT_EQ(d.Zone, "МСК");
  EXPECT_EQ(d.Link, "twitch.tv/chan");
  EXPECT_EQ(d.Accent, "#9146ff");
  EXPECT_EQ(d.Width, 1080);
  EXPECT_EQ(d.Height, 1350);
  ASSERT_EQ(d.Days.size(), 2u);
  EXPECT_EQ(d.Days[0].Name, "Вторник");
  EXPECT_EQ(d.Days[0].Short, "Вт");
  EXPECT_EQ(d.Days[0].Date, "3 марта");
  ASSERT_EQ(d.Days[1].Streams.size(), 2u);
  EXPECT_EQ(d.Days[1].Streams[0].Time, "20:30");
  EXPECT_TRUE(d.Days[1].Streams[0].Cancelled);
  EXPECT_EQ(d.Days[1].Streams[1].Time, "23:00");

  // ShowOff brings back all seven days, HideZone clears the label, and an empty channel leaves no
  // link.
  s.ShowOff = true;
  s.HideZone = true;
  d = WeekData(w.plan, s, w.start, "");
  EXPECT_EQ(d.Days.size(), 7u);
  EXPECT_EQ(d.Days[6].Name, "Воскресенье");
  EXPECT_EQ(d.Zone, "");
  EXPECT_EQ(d.Link, "");
  ordered_json j = d;
  // to_json keeps its insertion order, heading first, and never includes the JSON member.
  EXPECT_EQ(j.begin().key(), "heading");
  EXPECT_FALSE(j.contains("JSON"));
}

// Each built-in look must show the cooperative title, the fallback title for the untitled 23:00
// stream, the cancelled class on Friday's evening stream, the header line and the picture size,
// and must leave no template action unexpanded.
TEST(ScheduleWeekPage, BuiltinPageShowsTheWeekInEveryLook) {
  Week w;
  for (std::string design : {"night", "light", "neon", "photo"}) {
    ImageSettings s = Settings(design);
    ImageData d = WeekData(w.plan, s, w.start, "chan");
    auto page = HTML(s, d);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_THAT(*page, HasSubstr("Вечер кооператива")) << design;
    EXPECT_THAT(*page, HasSubstr(">Стрим<")) << "a stream without a title, " << design;
    EXPECT_THAT(*page, HasSubstr("stream cancelled")) << design;
    EXPECT_THAT(*page, HasSubstr("2 марта – 8 марта</b> · время МСК")) << design;
    EXPECT_THAT(*page, HasSubstr("width:1080px;height:1350px")) << design;
    EXPECT_THAT(*page, Not(HasSubstr("{{"))) << design;
  }
  // HTML takes a non-const reference, so the record is placed in a heap temporary to pass it
  // inline. The night look, the template's fallback branch, must show its gradient colour.
  EXPECT_THAT(*HTML(Settings("night"), *std::make_unique<ImageData>(WeekData(w.plan, Settings(), w.start, ""))),
              HasSubstr("#141a26"));
  ImageSettings light = Settings("light");
  ImageData d = WeekData(w.plan, light, w.start, "");
  // The light look's background colour proves that its branch was taken.
  EXPECT_THAT(*HTML(light, d), HasSubstr("#f4f1ea"));
}

// A plan without slots gives no days, so the page shows the empty-week line; HideZone also drops
// the zone part of the header.
TEST(ScheduleWeekPage, EmptyWeekAndDaysOff) {
  Config empty{.TimeZone = "Europe/Moscow"};
  ZonedTime start = empty.WeekStart(At("2026-03-04T12:00:00+03:00"));
  ImageSettings s = Settings();
  s.HideZone = true;
  ImageData d = WeekData(empty, s, start, "");
  auto page = HTML(s, d);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_THAT(*page, HasSubstr("На этой неделе стримов нет"));
  EXPECT_THAT(*page, Not(HasSubstr(" · время ")));
  s.ShowOff = true;
  d = WeekData(empty, s, start, "");
  page = HTML(s, d);
  ASSERT_TRUE(page);
  // With ShowOff, all seven days have no streams, so the inner range's else writes the day-off
  // line seven times and the outer else is never reached.
  EXPECT_EQ(Count(*page, "Выходной"), 7u);
  EXPECT_THAT(*page, Not(HasSubstr("На этой неделе стримов нет")));
}

// A custom template ranges over the same values as the built-in one.
TEST(ScheduleWeekPage, CustomTemplate) {
  Week w;
  ImageSettings s = Settings("custom");
  s.HTML = "<ul>{{range .Days}}<li>{{.Short}} {{.Date}}{{range .Streams}} {{.Time}}{{end}}</li>{{else}}пусто{{end}}</ul>";
  ImageData d = WeekData(w.plan, s, w.start, "chan");
  auto page = HTML(s, d);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_THAT(*page, HasSubstr("<ul><li>Вт 3 марта 20:30</li><li>Пт 6 марта 20:30 23:00</li></ul>"));
  // The template does not mention window.SCHEDULE, so HTML puts the defining script first.
  EXPECT_TRUE(page->starts_with("<script>window.SCHEDULE={\"heading\":")) << *page;

  // Mentioning window.SCHEDULE suppresses that prefix, and .JSON, being script-trusted, lands as
  // the raw object.
  s.HTML = "<script>const d = window.SCHEDULE || {{.JSON}};</script>";
  page = HTML(s, d);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->starts_with("<script>const d = window.SCHEDULE || {\"heading\"")) << *page;

  // A title from the plan holding markup stays text in every place.
  w.plan.Slots[0].Title = "<b>\"x\"</b></script>";
  d = WeekData(w.plan, s, w.start, "chan");
  s.HTML = R"~({{range .Days}}{{range .Streams}}<i title="{{.Title}}">{{.Title}}</i><script>t.push({{.Title}})</script>{{end}}{{end}})~";
  page = HTML(s, d);
  ASSERT_TRUE(page) << page.error().Message();
  // In both the attribute and the text, the markup becomes entities.
  EXPECT_THAT(*page, HasSubstr(R"(<i title="&lt;b&gt;&#34;x&#34;&lt;/b&gt;&lt;/script&gt;">&lt;b&gt;&#34;x&#34;&lt;/b&gt;&lt;/script&gt;</i>)"));
  EXPECT_THAT(*page, HasSubstr(R"(<script>t.push( "\u003cb\u003e\"x\"\u003c/b\u003e\u003c/script\u003e" )</script>)"));
  // The first </script> closes the prefix script, so nothing after it may hold the raw <b> tag.
  EXPECT_THAT(page->substr(page->find("</script>") + 9), Not(HasSubstr("<b>")));

  // Whitespace-only text counts as empty for a custom design.
  s.HTML = " \n\t";
  EXPECT_EQ(HTML(s, d).error().Message(), "вставьте свой HTML или выберите готовый дизайн");

  // A stored design other than "custom" never uses the stored text.
  ImageSettings neon = Settings("neon");
  // This broken text would fail if neon parsed it; HTML succeeds because neon renders the built-in
  // template.
  neon.HTML = "{{.Broken";
  EXPECT_TRUE(HTML(neon, d));
}

// A title from the plan holding markup cannot leave the place it stands in.
TEST(ScheduleWeekPage, ValuesAreEscapedForWhereTheyStand) {
  // One string that closes a script, opens a tag with a handler and holds both kinds of quote.
  const std::string evil = R"(</script><img src=x onerror=alert(1)>"';)";
  struct Case {
    const char* name;
    std::string tpl;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text", "<p>{{.T}}</p>", "<p>&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;&#34;&#39;;</p>"},
      {"attribute", R"(<div title="{{.T}}">)", R"(<div title="&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;&#34;&#39;;">)"},
      {"unquoted attribute", "<div title={{.T}}>",
       "<div title=&lt;/script&gt;&lt;img&#32;src&#61;x&#32;onerror&#61;alert(1)&gt;&#34;&#39;;>"},
      {"script value", "<script>var t = {{.T}};</script>",
       R"(<script>var t =  "\u003c/script\u003e\u003cimg src=x onerror=alert(1)\u003e\"';" ;</script>)"},
      {"script string", "<script>var t = '{{.T}}';</script>",
       R"(<script>var t = '\u003C\u002Fscript\u003E\u003Cimg src\u003Dx onerror\u003Dalert(1)\u003E\u0022\u0027;';</script>)"},
      {"event attribute", R"~(<b onclick="f({{.N}})">)~", R"~(<b onclick="f( 7 )">)~"},
      {"style value", "<style>p{color:{{.T}}}</style>", "<style>p{color:ZgotmplZ}</style>"},
      {"trusted accent", "<style>p{color:{{.A}}}</style>", "<style>p{color:#12abEF}</style>"},
      {"trusted accent in text", "<p>{{.A}}</p>", "<p>#12abEF</p>"},
      {"link", R"(<a href="{{.U}}">)", R"(<a href="#ZgotmplZ">)"},
      {"link query", R"(<a href="https://x/?q={{.T}}">)",
       R"(<a href="https://x/?q=%3c%2fscript%3e%3cimg%20src%3dx%20onerror%3dalert%281%29%3e%22%27%3b">)"},
      {"trusted picture", "<style>b{background:url('{{.B}}')}</style>",
       "<style>b{background:url('data:image/png;base64,iVBO+/w==')}</style>"},
      {"comment", "<!-- {{.T}} -->", "<!--  -->"},
      {"if and eq", R"({{if eq .N 3}}a{{else if eq .N 7}}b{{else}}c{{end}}{{if not .E}}!{{end}})", "b!"},
      {"top value in range", "{{range .L}}{{.}}{{$.N}};{{end}}", "x7;y7;"},
      {"trims", "a {{- .N -}} b", "a7b"},
  };
  using V = tmpl::Value;
  // E is an empty string, which if treats as false, so not .E prints the mark.
  V data = V::Map({{"T", V::Of(evil)},
                   {"N", V::Of(int64_t{7})},
                   {"E", V::Of(std::string())},
                   {"A", V::Of("#12abEF", V::Trust::CSS)},
                   {"U", V::Of("javascript:alert(1)")},
                   {"B", V::Of("data:image/png;base64,iVBO+/w==", V::Trust::URL)},
                   {"L", V::List({V::Of("x"), V::Of("y")})}});
  for (const auto& c : cases) {
    auto out = tmpl::Execute("page", c.tpl, data);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(ScheduleWeekPage, BrokenTemplatesSayWhere) {
  struct Case {
    const char* tpl;
    const char* want;
  };
  // range over a string is refused with the value in the message, here the default heading that
  // Normalize filled in.
  const std::vector<Case> cases = {
      {"a\n{{if .Heading}}", "ошибка в HTML: page:2: unexpected EOF"},
      {"{{end}}", "ошибка в HTML: page:1: unexpected {{end}}"},
      {"{{.Nope}}", "ошибка в HTML: page:1: can't evaluate field Nope"},
      {"{{.Heading", "ошибка в HTML: page:1: unclosed action"},
      {"<div {{.Heading}}>", "ошибка в HTML: page:1: a value inside a tag, outside an attribute's value"},
      {"{{range .Heading}}{{end}}", "ошибка в HTML: page:1: range can't iterate over Расписание стримов"},
      {"{{printf \"%s\" .Heading}}", "ошибка в HTML: page:1: \"printf\" is not a function"},
  };
  // 100000 nested ifs must end in a depth error.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{{if .Heading}}";
  Week w;
  ImageSettings s = Settings("custom");
  ImageData d = WeekData(w.plan, s, w.start, "");
  for (const auto& c : cases) {
    s.HTML = c.tpl;
    auto page = HTML(s, d);
    ASSERT_FALSE(page) << c.tpl;
    EXPECT_EQ(page.error().Message(), c.want);
  }
  s.HTML = deep;
  EXPECT_EQ(HTML(s, d).error().Message(), "ошибка в HTML: page:1: blocks nested too deeply");
}

// An imported design whose manifest names a page file through climbing backslash parts, plus a
// script, with a widget.css beside them.
TEST(ScheduleWeekPage, ImportedDesignPageWrapsItsFilesAroundTheData) {
  qelm::testing::TempDir dir;
  const std::string designs = dir / "designs";
  platform::MkdirAll(designs + "/wave/parts");
  // Even though the html path climbs with backslashes, the page found is still
  // wave/parts/page.html, inside the design's folder.
  platform::WriteFile(designs + "/wave/manifest.json", R"({"id":"wave","html":"..\\..\\parts\\page.html","js":"w.js"})");
  platform::WriteFile(designs + "/wave/parts/page.html", "<main id=m></main>");
  platform::WriteFile(designs + "/wave/widget.css", "main{color:red}</STYLE><b>");
  platform::WriteFile(designs + "/wave/w.js", "m.textContent='</script>';");
  Week w;
  ImageSettings s = Settings();
  s.Heading = "Моя </script> неделя";
  ImageData d = WeekData(w.plan, s, w.start, "");
  // The id is given with a capital letter and the base holds & and a quote. This shows the id
  // matches regardless of case and the base is escaped inside its attribute.
  auto page = CustomPage(designs, "Wave", "http://127.0.0.1:1/overlay/schedule/designs/wave/?a=1&b=\"", d);
  ASSERT_TRUE(page) << page.error().Message();
  // Everything before the data script is fixed: the escaped base, the size and accent variables,
  // and the stylesheet with its closing tag broken up as <\/STYLE>.
  EXPECT_EQ(page->substr(0, page->find("window.SCHEDULE=")),
            "<!doctype html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">\n"
            "<base href=\"http://127.0.0.1:1/overlay/schedule/designs/wave/?a=1&amp;b=&#34;\">\n"
            "<style>:root{--accent:#9146ff;--width:1080px;--height:1350px}"
            "html,body{margin:0;width:1080px;height:1350px;overflow:hidden}</style>\n"
            "<style>\nmain{color:red}<\\/STYLE><b>\n</style>\n<script>");
  // The heading's </script> is escaped inside the data JSON.
  EXPECT_THAT(*page, HasSubstr(R"("heading":"Моя \u003c/script\u003e неделя")"));
  // The script's own </script> text is broken up as <\/script>, so only the real closing tags end
  // script elements.
  EXPECT_THAT(*page, HasSubstr(";</script>\n</head><body>\n<main id=m></main>\n<script>\nm.textContent='<\\/script>';\n"
                               "</script>\n</body></html>\n"));

  platform::MkdirAll(designs + "/blank");
  // An empty design folder is reported as a design to import again, and an id with path parts is
  // refused.
  EXPECT_EQ(CustomPage(designs, "blank", "", d).error().Message(),
            "дизайн «blank» не найден или пустой: импортируйте его заново");
  EXPECT_FALSE(CustomPage(designs, "../etc", "", d));
}

TEST(ScheduleWeekPage, WeekHTMLBringsTheBackgroundAndTheDesignsAddress) {
  qelm::testing::TempDir dir;
  const std::string assets = dir / "schedule";
  platform::MkdirAll(assets + "/designs/wave");
  platform::WriteFile(assets + "/bg.JPG", "jpeg!");
  platform::WriteFile(assets + "/designs/wave/widget.html", "<main></main>");
  Week w;
  // Sunday 23:59 with offset 1 and Monday 00:00 with offset 0 both give Monday 9 March.
  EXPECT_EQ(DayMonth(WeekStartAt(w.plan, At("2026-03-08T23:59:00+03:00"), 1)), "9 марта");
  EXPECT_EQ(DayMonth(WeekStartAt(w.plan, At("2026-03-09T00:00:00+03:00"), 0)), "9 марта");

  ImageSettings s = Settings("photo");
  s.Background = "../../secrets/bg.JPG";  // only its last part is looked up
  auto page = WeekHTML(w.plan, s, w.start, "", {assets, "http://127.0.0.1:5"});
  ASSERT_TRUE(page) << page.error().Message();
  // The file's bytes come back base64-encoded under the JPEG type, taken from the upper-case .JPG
  // ending.
  EXPECT_THAT(*page, HasSubstr("url('data:image/jpeg;base64,anBlZyE=')"));
  s.Background = "missing.png";
  // A missing file is not an error; the photo look simply has no url().
  page = WeekHTML(w.plan, s, w.start, "", {assets, ""});
  ASSERT_TRUE(page);
  EXPECT_THAT(*page, Not(HasSubstr("url(")));

  s.Design = "wave";
  // A non-reserved id with a server address gets a base pointing at the design's folder on that
  // server.
  page = WeekHTML(w.plan, s, w.start, "", {assets, "http://127.0.0.1:5"});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_THAT(*page, HasSubstr("<base href=\"http://127.0.0.1:5/overlay/schedule/designs/wave/\">"));
  EXPECT_THAT(*page, HasSubstr("<main></main>"));
  // Without an assets folder an imported design cannot be found.
  EXPECT_EQ(WeekHTML(w.plan, s, w.start, "", {"", ""}).error().Message(), "папка дизайнов не настроена");
}

// Only bare, non-hidden names with a raster ending are served. The type follows the ending
// regardless of case and falls back to PNG, as for svg or for a name without a dot.
TEST(ScheduleWeekPage, BackgroundNamesAndTheirKinds) {
  struct Case {
    const char* name;
    bool served;
    const char* mime;
  };
  const std::vector<Case> cases = {
      {"dade-1.PNG", true, "image/png"},   {"a.jpeg", true, "image/jpeg"}, {"a.JPG", true, "image/jpeg"},
      {"a.webp", true, "image/webp"},      {"a.gif", true, "image/gif"},   {"a.svg", false, "image/png"},
      {".hidden.png", false, "image/png"}, {"sub/a.png", false, "image/png"}, {"..\\a.png", false, "image/png"},
      {"", false, "image/png"},            {"png", false, "image/png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackgroundName(c.name), c.served) << c.name;
    EXPECT_EQ(ImageMIME(c.name), c.mime) << c.name;
  }
}

}  // namespace
}  // namespace qelm::schedule
