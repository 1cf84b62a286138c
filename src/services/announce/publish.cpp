// The weekly schedule post and the backgrounds the drawer paints for the
// schedule picture.
#include <cctz/civil_time.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "core/text.h"
#include "platform/platform.h"
#include "schedule/page.h"
#include "services/announce/service.h"

namespace qelm::announce {

namespace {

using std::chrono::seconds;

constexpr std::string_view kNoBackgroundLine = ". Без текста и букв: это фон, текст наложим сами.";

cctz::civil_day dayOf(const schedule::ZonedTime& t) {
  return cctz::civil_day(cctz::convert(std::chrono::time_point_cast<seconds>(t.At), t.In.TZ));
}

// A wall-clock time of z as an instant: in a gap, the moment the clocks
// moved past it; a repeated hour takes its first pass.
Time wallTime(const cctz::time_zone& z, const cctz::civil_second& cs) {
  auto at = z.lookup(cs);
  auto tp = at.kind == cctz::time_zone::civil_lookup::SKIPPED ? at.trans : at.pre;
  return Time(std::chrono::duration_cast<Time::duration>(tp.time_since_epoch()));
}

// The message a weekly post is delivered and logged as.
Message publishMessage(const FileConfig& c) {
  return Message{.ID = "publish", .Kind = "publish", .Enabled = true, .Targets = c.Publish.Targets};
}

// The drawer's aspect for the picture's size.
std::string aspectOf(int64_t width, int64_t height) {
  if (height < width) return "16:9";
  if (height == width) return "1:1";
  return "9:16";
}

}  // namespace

Time publishMoment(Time now, const FileConfig& c) {
  const schedule::ZonedTime week = c.Schedule.WeekStart(now);
  // Saving checks the time; one edited by hand that does not read is
  // midnight.
  auto clock = schedule::parseClock(c.Publish.Time).value_or(std::pair{0, 0});
  const cctz::civil_day day = dayOf(week) + (c.Publish.Weekday - 1);
  return wallTime(week.In.TZ, cctz::civil_second(day.year(), day.month(), day.day(), clock.first, clock.second, 0));
}

bool Service::publishDue(Time now, const FileConfig& c) {
  if (!c.Publish.Enabled) return false;
  const Time m = publishMoment(now, c);
  if (now < m || now - m > kPublishWindow) return false;
  loadState();
  if (state_.Published >= m) return false;
  // Tried for this moment already: again only once the wait is over.
  return publishTry_ < m || now - publishTry_ >= kPublishRetry;
}

qelm::Status Service::drawBackground(const Context& ctx, const std::string& name, const FileConfig& c) {
  std::shared_ptr<Drawer> drawer;
  {
    std::lock_guard lock(mu_);
    drawer = drawer_;
  }
  const std::string dir = assetsDir();
  if (!drawer) return Fail("«Duva» недоступна");
  std::string prompt(TrimUnicodeSpace(c.Image.DadePrompt));
  if (prompt.empty()) return Fail("напишите, что нарисовать для фона");
  // Nowhere to keep it: nobody pays for a picture that cannot be stored.
  if (dir.empty()) return Fail("нет папки для картинок расписания");
  prompt += kNoBackgroundLine;
  auto drawn = drawer->DrawImage(ctx, prompt, aspectOf(c.Image.Width, c.Image.Height));
  if (!drawn) return Fail(drawn.error());
  if (auto st = platform::MkdirAll(dir, 0755); !st) return st;
  // Whole or not at all: the local server may be reading the old one.
  return platform::WriteFileAtomic(dir + "/" + name, drawn->first, 0644);
}

Result<std::string> Service::GenerateBackground(const Context& ctx) {
  auto c = config();
  if (!c) return Fail(c.error());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  const std::string name = fmt::format("dade-{}.png", ms);
  if (auto st = drawBackground(ctx, name, *c); !st) return Fail(st.error());
  const std::string dir = assetsDir();
  std::string_view selectedName = c->Image.Background;
  if (auto slash = selectedName.find_last_of("/\\"); slash != std::string_view::npos)
    selectedName.remove_prefix(slash + 1);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with("dade-") || !file.ends_with(".png")) continue;
    if (file == name || file == selectedName || file == kFreshBackground) continue;
    (void)platform::Remove(it->path().string());  // one left behind goes with the next
  }
  return name;
}

std::pair<std::vector<LogEntry>, qelm::Status> Service::publish(const Context& ctx, const FileConfig& c,
                                                                std::optional<Time> moment) {
  const Message m = publishMessage(c);
  if (selected(c, m).empty()) return {{}, Fail("нет включённых получателей для выкладки")};
  const int offset = c.Publish.Week == "next" ? 1 : 0;

  FileConfig pictured = c;
  if (c.Publish.DadeFresh && c.Image.Design == "photo" && !TrimUnicodeSpace(c.Image.DadePrompt).empty()) {
    // An automatic post draws once for its moment; its later tries (the
    // page or the browser failed) reuse that picture rather than paying
    // for a new one each time.
    bool reuse = false, tried = false;
    if (moment) {
      std::lock_guard lock(mu_);
      loadState();
      reuse = state_.BackgroundFor == *moment;
      tried = drawFailedFor_ == *moment;
    }
    // Looked at outside the lock, like every other file of the assets folder.
    const std::string dir = assetsDir();
    reuse = reuse && !dir.empty() && std::filesystem::exists(dir + "/" + std::string(kFreshBackground));
    if (reuse) {
      pictured.Image.Background = kFreshBackground;
    } else if (!tried) {
      if (drawBackground(ctx, std::string(kFreshBackground), c)) {
        pictured.Image.Background = kFreshBackground;
        if (moment) {
          {
            std::lock_guard lock(mu_);
            state_.BackgroundFor = *moment;
          }
          saveState();
        }
      } else if (moment) {
        // A failed drawing is not reported: the configured background
        // serves, and this moment asks no more.
        std::lock_guard lock(mu_);
        drawFailedFor_ = *moment;
      }
    }
  }

  auto page = weekHTML(offset, pictured);
  if (!page) return {{}, Fail(page.error())};
  auto png = shoot(ctx, *page, static_cast<int>(c.Image.Width), static_cast<int>(c.Image.Height));
  if (!png) return {{}, Fail(png.error())};

  const Time at = now();
  const schedule::ZonedTime week = schedule::WeekStartAt(c.Schedule, at, offset);
  const schedule::ZonedTime following = schedule::WeekStartAt(c.Schedule, at, offset + 1);
  const std::string login = channel();
  const auto streams = c.Schedule.Occurrences(week.At, following.At);
  const cctz::civil_day thursday = dayOf(week) + 3;
  const schedule::ZonedTime zoneAt{wallTime(week.In.TZ, cctz::civil_second(thursday)), week.In};
  const schedule::ZonedTime sunday{wallTime(week.In.TZ, cctz::civil_second(dayOf(week) + 6)), week.In};

  Post post{.Kind = "schedule",
            .Link = channelLink(login),
            .Channel = login,
            .ImageData = std::move(*png),
            .ImageName = "schedule.png"};
  post.Text = fillPlaceholders(c.Publish.Text,
                               {{"{week}", schedule::DayMonth(week) + " – " + schedule::DayMonth(sunday)},
                                {"{schedule}", schedule::Text(streams)},
                                {"{channel}", login},
                                {"{link}", post.Link},
                                {"{tz}", schedule::ZoneLabel(zoneAt)}});

  // Marked before anything is sent: a post whose deliveries fail is not
  // made again by the loop this week.
  {
    std::lock_guard lock(mu_);
    loadState();
    state_.Published = clock_();
  }
  saveState();
  return {deliver(ctx, c, m, post), {}};
}

qelm::Status Service::PublishWeek(const Context& ctx) {
  auto c = config();
  if (!c) return Fail(c.error());
  auto [entries, st] = publish(ctx, *c);
  if (!st) return st;
  std::vector<std::string> failed;
  for (const auto& e : entries)
    if (!e.OK) failed.push_back(e.Target + ": " + e.Error);
  if (!failed.empty()) return Fail(fmt::format("{}", fmt::join(failed, "; ")));
  return {};
}

}  // namespace qelm::announce
