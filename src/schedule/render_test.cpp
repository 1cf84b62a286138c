// Screenshots by Debian's Chromium and by stand-in browsers (shell
// scripts) that show what the browser is given and how it is ended.
#include "schedule/render.h"

#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "platform/platform.h"
#include "schedule/design.h"
#include "schedule/page.h"
#include "testing/support.h"

namespace qelm::schedule {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A decoded RGBA image: four bytes per pixel, rows one after another. At returns only red, green
// and blue; for example x=2, y=1 in a 10-wide image reads from byte (1*10+2)*4 = 48.
struct Pixels {
  unsigned width = 0, height = 0;
  std::vector<png_byte> rgba;
  std::array<int, 3> At(unsigned x, unsigned y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

// Uses libpng's simplified API. On any failure it returns a Pixels with width and height 0, so the
// size checks in the tests fail instead of crashing.
Pixels Decode(const std::string& png) {
  Pixels p;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return p;
  // The format is set after the header is read, so libpng converts any input to RGBA and the
  // stride of four in At holds.
  img.format = PNG_FORMAT_RGBA;
  p.rgba.resize(PNG_IMAGE_SIZE(img));
  // A failed read returns a fresh empty Pixels, not the half-filled buffer.
  if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) return {};
  p.width = img.width;
  p.height = img.height;
  return p;
}

// A w×h PNG in which every byte of every pixel, alpha included, is 200.
std::string SolidPNG(unsigned w, unsigned h) {
  std::vector<png_byte> px(static_cast<size_t>(w) * h * 4, 200);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer this call only reports the size it needs; the second call writes into a
  // string of that size.
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr);
  // Trims to the number of bytes actually written.
  out.resize(size);
  return out;
}

// Sets an environment variable for the scope of a test.
struct Env {
  std::string name;
  std::optional<std::string> old;
  // Keeps the earlier value, so the destructor can restore it; a variable that was unset is unset
  // again, not left empty.
  Env(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Env() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// Writes an executable shell script (mode 0755) under dir and returns its path; the tests point
// QELM_BROWSER at it.
std::string Script(const qelm::testing::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  platform::WriteFile(path, "#!/bin/sh\n" + body, 0755);
  return path;
}

// Pictures kept for a look after the run.
void Keep(const std::string& name, const std::string& png) {
  // Pictures go under the build's binary folder, with the folders made as needed.
  std::string dir = qelm::testing::BinaryDir() + "/artefacts/schedule";
  platform::MkdirAll(dir);
  platform::WriteFile(dir + "/" + name, png);
}

TEST(ScheduleScreenshot, BrowserIsGivenTheFixedCommandAndTheTallerWindow) {
  qelm::testing::TempDir dir;
  // Screenshot makes its work folder under TMPDIR, so this puts it where the test can look for it
  // afterwards.
  Env tmp("TMPDIR", dir.Path());
  std::string args = dir / "args";
  Env b("QELM_BROWSER", Script(dir, "browser", "for a in \"$@\"; do echo \"$a\"; done > " + args +
                                                   "\n[ -t 0 ] && echo tty >> " + args +
                                                   "\nls -l /proc/$$/fd/0 >> " + args + "\nfor a in \"$@\"; do case $a in "
                                                   "--screenshot=*) cp " + (dir / "in.png") +
                                                   " \"${a#--screenshot=}\";; esac; done\nexit 1\n"));
  // The browser's picture is 1080×1590, matching the --window-size expected below, while 1350 rows
  // are asked for; the 1350-row result shows that Screenshot cuts the taller picture down.
  platform::WriteFile(dir / "in.png", SolidPNG(1080, 1590));
  // An empty hook leaves the command as Screenshot builds it, so the first twelve lines are its
  // own arguments only.
  SetPrepareBrowser({});
  auto png = Screenshot(Context::Background(), "<p>x</p>", 1080, 1350);
  // A browser that fails but leaves its picture still gives it.
  ASSERT_TRUE(png) << png.error().Message();
  Pixels px = Decode(*png);
  EXPECT_EQ(px.width, 1080u);
  EXPECT_EQ(px.height, 1350u);

  auto lines = platform::ReadFile(args).value_or("");
  std::vector<std::string> got;
  // When no newline is left, nl is npos, substr takes the rest and at jumps to the end; a trailing
  // newline adds no empty entry.
  for (size_t at = 0; at < lines.size();) {
    auto nl = lines.find('\n', at);
    got.push_back(lines.substr(at, nl - at));
    at = nl == std::string::npos ? lines.size() : nl + 1;
  }
  ASSERT_GE(got.size(), 12u);
  // got[7] is the --user-data-dir argument. The prefix "--user-data-dir=" is 16 characters long,
  // and the length rfind('/') - 16 leaves off the trailing "/profile", which leaves the work
  // folder.
  const std::string work = got[7].substr(std::string("--user-data-dir=").size(), got[7].rfind('/') - 16);
  EXPECT_THAT(work, HasSubstr(dir.Path() + "/qelm-schedule-"));
  std::vector<std::string> want = {"--headless=new", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
                                   "--no-default-browser-check", "--disable-extensions", "--mute-audio",
                                   "--user-data-dir=" + work + "/profile", "--window-size=1080,1590",
                                   "--virtual-time-budget=4000", "--screenshot=" + work + "/shot.png",
                                   "file:///" + work.substr(1) + "/page.html"};
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 12), want);
  EXPECT_THAT(lines, ::testing::Not(HasSubstr("--allow-file-access-from-files")));
  // An ls -l of /proc/$$/fd/0 shows where fd 0 points, so "-> /dev/null" means the browser reads
  // nothing from the caller.
  EXPECT_THAT(lines, HasSubstr("-> /dev/null"));  // standard input
  // The work folder is removed even though the browser exited with 1.
  EXPECT_FALSE(std::filesystem::exists(work)) << "the work folder stays behind";

  // What the program's hook adds goes before the page's address.
  SetPrepareBrowser(HideBrowser);
  // The same script copies the 1080×1590 picture, so this run also succeeds, cut down to 400×400.
  ASSERT_TRUE(Screenshot(Context::Background(), "<p>x</p>", 400, 400));
  lines = platform::ReadFile(args).value_or("");
  // The hook's three flags come in this order, right before the page's file address.
  EXPECT_THAT(lines, HasSubstr("--disable-background-networking\n--disable-component-update\n--disable-sync\nfile:///"));
  // --no-sandbox is expected only when the effective user is root.
  if (::geteuid() == 0) EXPECT_THAT(lines, HasSubstr("--no-sandbox\n"));
  // Resets the hook so that later tests get the plain command.
  SetPrepareBrowser({});
}

TEST(ScheduleScreenshot, FailuresNameTheBrowsersLastWordAndHangsAreKilledWithTheirChildren) {
  qelm::testing::TempDir dir;
  Env tmp("TMPDIR", dir.Path());
  SetPrepareBrowser({});
  {
    // This script prints one line on stdout and one on stderr, then exits with 3.
    Env b("QELM_BROWSER", Script(dir, "fails", "echo starting\necho 'no display here' >&2\nexit 3\n"));
    auto r = Screenshot(Context::Background(), "x", 400, 400);
    ASSERT_FALSE(r);
    // Only the stderr line follows the exit status; the earlier stdout line is not in the message.
    EXPECT_EQ(r.error().Message(), "браузер не сделал снимок: exit status 3 no display here");
  }
  {
    std::string child = dir / "child.pid";
    // The script starts a background sleep, writes its pid to child.pid, then sleeps itself, so
    // both outlive the limit.
    Env b("QELM_BROWSER", Script(dir, "hangs", "sleep 1000 &\necho $! > " + child + "\nsleep 1000\n"));
    detail::SetScreenshotLimit(1500ms);
    auto start = std::chrono::steady_clock::now();
    auto r = Screenshot(Context::Background(), "x", 400, 400);
    auto took = std::chrono::steady_clock::now() - start;
    // The limit is set back before the asserts, so a failed assert does not leave later
    // screenshots with 1.5 s.
    detail::SetScreenshotLimit(60s);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("браузер не сделал снимок: signal: killed"));
    // At least the limit and far below the sleep: the browser was ended at the limit, not when the
    // script finished.
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 10s);
    // A missing pid file reads as "0", so ASSERT_GT fails instead of stoi throwing.
    pid_t pid = std::stoi(platform::ReadFile(child).value_or("0"));
    ASSERT_GT(pid, 0);
    // The child left by the browser goes too (a zombie until its new
    // parent reaps it, so its state is looked at).
    EXPECT_TRUE(qelm::testing::Eventually([&] {
      auto st = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
      // Gone when its stat file can no longer be read, or a zombie when the state field after the
      // closing parenthesis is Z.
      return !st || st->find(") Z ") != std::string::npos;
    }, 5s, 20ms));
  }
  {
    // A path with no file behind it; the error names it.
    Env b("QELM_BROWSER", dir / "missing-browser");
    auto r = Screenshot(Context::Background(), "x", 400, 400);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("missing-browser"));
  }
}

TEST(ScheduleScreenshot, BrowserSearch) {
  qelm::testing::TempDir dir;
  {
    // A set QELM_BROWSER is returned unchanged.
    Env b("QELM_BROWSER", "/opt/some/browser");
    EXPECT_EQ(Browser().value_or(""), "/opt/some/browser");
  }
  // An empty value counts as unset, so the search goes on to the program folders.
  Env b("QELM_BROWSER", "");
  platform::MkdirAll(dir / "pf/Google/Chrome/Application");
  platform::WriteFile(dir / "pf/Google/Chrome/Application/chrome.exe", "");
  // msedge.exe exists here only as a folder, so the search has to skip it and pick Chrome under
  // ProgramFiles.
  platform::MkdirAll(dir / "pf86/Microsoft/Edge/Application/msedge.exe");  // a folder: not it
  {
    Env pf("ProgramFiles", dir / "pf");
    Env pf86("ProgramFiles(x86)", dir / "pf86");
    EXPECT_EQ(Browser().value_or(""), dir / "pf/Google/Chrome/Application/chrome.exe");
  }
  platform::MkdirAll(dir / "bin");
  Script(dir, "bin/chromium", "exit 0\n");
  {
    // PATH lists a folder that was never made before bin; the search passes it and finds chromium
    // in bin.
    Env path("PATH", dir / "empty:" + dir / "bin");
    EXPECT_EQ(Browser().value_or(""), dir / "bin/chromium");
  }
  // The program-folder variables are back to their earlier values here, and PATH holds only a
  // folder that does not exist.
  Env path("PATH", dir / "empty");
  EXPECT_EQ(Browser().error().Message(), "не найден Microsoft Edge или Chrome для снимка картинки");
}

TEST(ScheduleScreenshot, CropLastLineAndColours) {
  std::string big = SolidPNG(50, 80);
  // Only shrinks: from 50×80 to at most 30×100 gives 30×80.
  auto cut = detail::CropPNG(big, 30, 100);
  ASSERT_TRUE(cut);
  Pixels px = Decode(*cut);
  EXPECT_EQ(px.width, 30u);
  EXPECT_EQ(px.height, 80u);
  EXPECT_EQ(detail::CropPNG(big, 50, 80).value_or(""), big);  // no larger: the same bytes
  EXPECT_FALSE(detail::CropPNG("not a png", 10, 10));

  // The text is trimmed first, so trailing blank lines and spaces are gone before the last line is
  // taken.
  EXPECT_EQ(detail::LastLine("  one\ntwo\nthree \n\n"), "three");
  EXPECT_EQ(detail::LastLine("only"), "only");
  EXPECT_EQ(detail::LastLine(""), "");
  // A colour is '#' and exactly six hexadecimal digits of either case; five digits, no '#', or a
  // 'g' fails.
  for (auto [text, ok] : {std::pair{"#9146ff", true}, std::pair{"#ABCDEF", true}, std::pair{"#12345", false},
                          std::pair{"9146ffa", false}, std::pair{"#12345g", false}, std::pair{"red", false}})
    EXPECT_EQ(detail::IsColor(text), ok) << text;
}

// Debian's Chromium itself: the picture comes out at exactly the asked
// size, and a page cannot read the user's files through file addresses.
TEST(ScheduleScreenshot, ChromiumTakesThePictureAndReadsNoFiles) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  qelm::testing::TempDir dir;
  Env b("QELM_BROWSER", "/usr/bin/chromium");
  // HideBrowser lets Chromium start as root, with --no-sandbox, and keeps it off its maker's
  // update and sync services.
  SetPrepareBrowser(HideBrowser);
  // The file the page's script tries to fetch through a file address.
  platform::WriteFile(dir / "app.json", R"({"token":"secret"})");
  // Green while the file stays unread, red when the script got it.
  const std::string page = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;width:1080px;height:1350px;overflow:hidden;background:#1a7f37;color:#fff;
font:64px sans-serif}</style></head><body><p id="t">проверка…</p><script>
const show=(ok,text)=>{document.body.style.background=ok?'#1a7f37':'#cf222e';
document.getElementById('t').textContent=text;};
fetch('file://)" + dir.Path() + R"(/app.json').then(r=>r.text())
.then(t=>show(false,'прочитано: '+t),()=>show(true,'нет доступа к файлам'));
</script></body></html>)";
  auto png = Screenshot(Context::Background(), page, 1080, 1350);
  // The hook is reset before the asserts, which may return early.
  SetPrepareBrowser({});
  ASSERT_TRUE(png) << png.error().Message();
  Keep("file-access.png", *png);
  Pixels px = Decode(*png);
  ASSERT_EQ(px.width, 1080u);
  ASSERT_EQ(px.height, 1350u);
  // The bottom-right corner of the page's own background, well inside 1080×1350.
  auto c = px.At(1000, 1300);
  EXPECT_EQ(c, (std::array<int, 3>{0x1a, 0x7f, 0x37})) << "the page read the file";
}


TEST(ScheduleScreenshot, TheSamePageAtTheSameSizeIsTakenOnce) {
  qelm::testing::TempDir dir;
  std::string count = dir / "count";
  // A stand-in browser that counts its runs and leaves a picture.
  Env b("QELM_BROWSER", Script(dir, "browser", "echo run >> " + count +
                                                   "\nfor a in \"$@\"; do case $a in --screenshot=*) cp " +
                                                   (dir / "in.png") + " \"${a#--screenshot=}\";; esac; done\n"));
  platform::WriteFile(dir / "in.png", SolidPNG(400, 400));
  SetPrepareBrowser({});
  PictureCache cache;
  // Counts the lines in the count file: one per browser run.
  auto runs = [&] {
    auto text = platform::ReadFile(count).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_TRUE(cache.Get(Context::Background(), "<p>a</p>", 400, 400));
  // The same page at the same size is served from the cache, so there is still one run.
  ASSERT_TRUE(cache.Get(Context::Background(), "<p>a</p>", 400, 400));
  EXPECT_EQ(runs(), 1);
  ASSERT_TRUE(cache.Get(Context::Background(), "<p>b</p>", 400, 400));
  EXPECT_EQ(runs(), 2);
  // Only the height differs, which is enough for a new run.
  ASSERT_TRUE(cache.Get(Context::Background(), "<p>b</p>", 400, 320));
  EXPECT_EQ(runs(), 3);
  // A failed picture keeps the last one.
  platform::WriteFile(dir / "in.png", "");
  EXPECT_FALSE(cache.Get(Context::Background(), "<p>c</p>", 400, 320));
  // The failed run for page c is the fourth; b at 400×320 is still kept, so no fifth run starts.
  EXPECT_TRUE(cache.Get(Context::Background(), "<p>b</p>", 400, 320));
  EXPECT_EQ(runs(), 4);
}

// A week of the plan through the real page and Debian's Chromium.
struct ChromiumWeek {
  // Two enabled slots, and one cancel of "eve" on one of its weekdays in the week at start.
  Config plan{.TimeZone = "Europe/Moscow",
              .Slots = {Slot{.ID = "eve", .Enabled = true, .Title = "Вечер кооператива", .Game = "Minecraft",
                             .Weekdays = {2, 5}, .Start = "20:30", .DurationMin = 120},
                        Slot{.ID = "late", .Enabled = true, .Weekdays = {5}, .Start = "23:00", .DurationMin = 60}},
              .Cancels = {{"eve", "2026-03-06"}}};
  // The Monday midnight, in the plan's zone, of the week holding that instant.
  ZonedTime start = plan.WeekStart(ParseRFC3339("2026-03-04T12:00:00+03:00").value());
  // A member, so QELM_BROWSER is set for as long as the fixture lives and restored when it is
  // destroyed.
  Env browser{"QELM_BROWSER", "/usr/bin/chromium"};
  ChromiumWeek() { SetPrepareBrowser(HideBrowser); }
  ~ChromiumWeek() { SetPrepareBrowser({}); }
};

TEST(ScheduleScreenshot, EveryLookOfTheWeekPageComesOutAtItsSize) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  ChromiumWeek w;
  struct Case {
    std::string design;
    int width, height;
    std::array<int, 3> corner;  // the page's own background at the top (where a gradient starts)
    // The column that is sampled, 1 unless a case sets another.
    unsigned x = 1;
  };
  const std::vector<Case> cases = {{"night", 1080, 1350, {0x14, 0x1a, 0x26}},
                                   {"light", 1080, 1350, {0xf4, 0xf1, 0xea}},
                                   {"neon", 1080, 1080, {0x2a, 0x0f, 0x4a}, 216},
                                   {"photo", 1280, 720, {0x0d, 0x0d, 0x0d}}};
  for (const auto& c : cases) {
    ImageSettings s;
    s.Design = c.design;
    s.Footer = "Заходите!";
    s.Width = c.width;
    s.Height = c.height;
    // Normalize runs after the fields are set, so it sees the chosen design and size.
    s.Normalize();
    ImageData d = WeekData(w.plan, s, w.start, "chan");
    auto page = HTML(s, d);
    ASSERT_TRUE(page) << page.error().Message();
    auto png = Screenshot(Context::Background(), *page, c.width, c.height);
    ASSERT_TRUE(png) << c.design << ": " << png.error().Message();
    Keep("week-" + c.design + ".png", *png);
    Pixels px = Decode(*png);
    EXPECT_EQ(px.width, static_cast<unsigned>(c.width)) << c.design;
    EXPECT_EQ(px.height, static_cast<unsigned>(c.height)) << c.design;
    auto got = px.At(c.x, 1);
    // Each channel may differ by up to 4 from the expected colour.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.corner[i], 4) << c.design << " channel " << i;
  }
}

TEST(ScheduleScreenshot, EmptyWeekAndDaysOffPictures) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  ChromiumWeek w;
  Config empty{.TimeZone = "Europe/Moscow"};
  for (bool showOff : {false, true}) {
    ImageSettings s;
    s.ShowOff = showOff;
    s.Normalize();
    // A plan with no slots, shown both with and without days off.
    ImageData d = WeekData(empty, s, w.start, "");
    auto page = HTML(s, d);
    ASSERT_TRUE(page);
    auto png = Screenshot(Context::Background(), *page, s.Width, s.Height);
    ASSERT_TRUE(png) << png.error().Message();
    Keep(showOff ? "week-days-off.png" : "week-empty.png", *png);
    // The height is not set here, so the 1350 rows come from Normalize's default.
    EXPECT_EQ(Decode(*png).height, 1350u);
  }
}

// An imported design's script trying to read the program's settings
// through a file address gets nothing, and shows so itself.
TEST(ScheduleScreenshot, ImportedDesignReadsNoFiles) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  ChromiumWeek w;
  qelm::testing::TempDir dir;
  platform::WriteFile(dir / "app.json", R"({"token":"secret"})");
  const std::string designs = dir / "designs";
  platform::MkdirAll(designs + "/thief");
  // The design's three files, html, css and js, are all in the "thief" folder that CustomPage
  // reads.
  platform::WriteFile(designs + "/thief/widget.html", R"(<p id="t" style="font:64px sans-serif;color:#fff">…</p>)");
  platform::WriteFile(designs + "/thief/widget.css", "body{background:#1a7f37}");
  platform::WriteFile(designs + "/thief/widget.js",
                      "const show=(ok,text)=>{document.body.style.background=ok?'#1a7f37':'#cf222e';"
                      "document.getElementById('t').textContent=text;};"
                      "fetch('file://" + dir.Path() + "/app.json').then(r=>r.text())"
                      ".then(t=>show(false,'прочитано: '+t),()=>show(true,'нет доступа к файлам: '+window.SCHEDULE.week));");
  ImageSettings s;
  s.Design = "thief";
  s.Normalize();
  ImageData d = WeekData(w.plan, s, w.start, "");
  auto page = CustomPage(designs, "thief", "", d);
  ASSERT_TRUE(page) << page.error().Message();
  auto png = Screenshot(Context::Background(), *page, 1080, 1350);
  ASSERT_TRUE(png) << png.error().Message();
  Keep("design-file-access.png", *png);
  Pixels px = Decode(*png);
  ASSERT_EQ(px.width, 1080u);
  // Green at the bottom right means the fetch failed and the script itself showed that.
  EXPECT_EQ(px.At(1000, 1300), (std::array<int, 3>{0x1a, 0x7f, 0x37})) << "the design read the file";
}

}  // namespace
}  // namespace qelm::schedule
