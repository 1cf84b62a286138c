/*
 * Checks the Russian wording and the rendering of announcement texts against fixed times and stub
 * sources. Durations and labels are checked as tables. The live-message test feeds a title that
 * itself holds a placeholder. The before-stream test builds a one-slot Moscow plan and renders its
 * single Monday occurrence over a live post.
 */
#include "services/announce/texts.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qelm::announce {
namespace {

using namespace std::chrono_literals;

Time At(const char* s) { return ParseRFC3339(s).value(); }

TEST(AnnounceTexts, DurationsInRussian) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "1 минута"},           {59s, "1 минута"},           {-5min, "1 минута"},
      {61min, "1 час 1 минута"},  {120min, "2 часа"},          {5h + 11min, "5 часов 11 минут"},
      {21h + 22min, "21 час 22 минуты"}, {11h, "11 часов"},    {24h, "24 часа"},
      {112min + 59s, "1 час 52 минуты"},
  };
  // The cases cover the plural edges: 1 and 21 take the singular, 2 and 24 the "few" form, 5 and
  // 11 the "many" form. Spans under a minute, and negative ones, fall to one minute.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(AnnounceTexts, MessageAndTargetLabels) {
  struct Case {
    Message m;
    const char* want;
  } cases[] = {
      {{.Kind = "before", .AfterMin = 60}, "За 1 час до стрима"},
      {{.Kind = "before", .AfterMin = 90}, "За 1 час 30 минут до стрима"},
      {{.Kind = "reminder", .AfterMin = 60, .RepeatMin = 30}, "Напоминание через 1 час, каждые 30 минут"},
      {{.Kind = "reminder"}, "Напоминание в начале"},
      {{.Kind = "reminder", .RepeatMin = 45}, "Напоминание в начале, каждые 45 минут"},
      {{.Kind = "start"}, "Начало стрима"},
      {{.Kind = "end"}, "Конец стрима"},
      {{.Kind = "publish"}, "Расписание на неделю"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageLabel(c.m), c.want);
  EXPECT_EQ(targetLabel({.Kind = "vk"}), "ВКонтакте");
  EXPECT_EQ(targetLabel({.Kind = "webhook"}), "Вебхук");
  EXPECT_EQ(targetLabel({.Kind = "telegram", .Name = "Канал"}), "Канал");
}

TEST(AnnounceTexts, LiveMessagesTakeTheStreamsValuesInOneScan) {
  // The default config's second message serves as the start message, and the expected text below
  // depends on its wording.
  const Message start = DefaultConfig().Messages[1];
  TextSources src{.Stream = [] { return chat::StreamState{.Live = true, .Viewers = 42, .Title = "Про {game}", .Game = "Chess"}; },
                  .Channel = [] { return std::string("#MyChannel "); },
                  .PreviewURL = [](const Context&, const std::string& login) { return "https://preview/" + login; }};
  Time t0 = At("2025-03-03T16:00:00Z");
  Post p = render(Context::Background(), src, t0, 0ns, start, t0 + 75min);
  // The title "Про {game}" goes in as written because a value is never rescanned. The text's own
  // {game} still becomes Chess.
  EXPECT_EQ(p.Text, "🔴 mychannel в эфире!\nПро {game}\nИграем: Chess\nhttps://twitch.tv/mychannel");
  EXPECT_EQ(p.Channel, "mychannel");
  EXPECT_EQ(p.Link, "https://twitch.tv/mychannel");
  EXPECT_EQ(p.Image, "https://preview/mychannel");
  EXPECT_EQ(p.Uptime, "1 час 15 минут");
  EXPECT_EQ(p.Viewers, 42);

  // An end message without a stream source: blanks inside stay, the ends are trimmed.
  Message end{.Kind = "end", .Text = "  {title}\n\n{game} конец, {duration}; {uptime}|{start} {unknown}\n "};
  Post e = render(Context::Background(), {}, t0, 0ns, end, t0 + 2h);
  // With no stream source, title and game are empty. {uptime} is empty for an end message, and the
  // duration counts t0 to now as 2 hours. {start} and {unknown} are not render's placeholders, so
  // they stay.
  EXPECT_EQ(e.Text, "конец, 2 часа; |{start} {unknown}");
  EXPECT_EQ(e.Uptime, "");
  EXPECT_EQ(e.Channel, "");
  EXPECT_EQ(e.Link, "");
  // A positive duration is used instead of start-to-now.
  Post given = render(Context::Background(), {}, t0, 30min, end, t0 + 2h);
  EXPECT_NE(given.Text.find("30 минут"), std::string::npos);

  // Not live: no preview is asked for.
  TextSources offline = src;
  offline.Stream = [] { return chat::StreamState{}; };
  EXPECT_EQ(render(Context::Background(), offline, t0, 0ns, start, t0).Image, "");
}

TEST(AnnounceTexts, BeforeStreamMessagesTakeThePlannedStream) {
  // TZDIR points nowhere for this test, so the Moscow times expected below must come without the
  // system's zone files. It is cleared at the end.
  setenv("TZDIR", "/nonexistent", 1);
  schedule::Config plan{.TimeZone = "Europe/Moscow",
                        .Slots = {{.ID = "eve", .Enabled = true, .Title = "Вечер", .Game = "Chess", .Weekdays = {1},
                                   .Start = "19:00", .DurationMin = 120}}};
  // The one-day window holds exactly one Monday 19:00 Moscow slot, which is 16:00 UTC.
  auto occ = plan.Occurrences(At("2025-03-03T00:00:00Z"), At("2025-03-04T00:00:00Z"));
  ASSERT_EQ(occ.size(), 1u);
  const Message before = DefaultConfig().Messages[0];
  TextSources src{.Channel = [] { return std::string("streamer"); }};
  Post live = render(Context::Background(), src, Time{}, 0ns, before, At("2025-03-03T15:00:00Z"));
  Post p = renderOccurrence(occ[0], before, live);
  EXPECT_EQ(p.Text, "Через час стрим! Понедельник, 19:00 МСК: Вечер\nhttps://twitch.tv/streamer");
  EXPECT_EQ(p.Title, "Вечер");
  EXPECT_EQ(p.Game, "Chess");
  Message other{.Kind = "before", .Text = "{date} {uptime} {viewers} {duration}"};
  // renderOccurrence knows only its own placeholders, so live ones such as {uptime} stay as
  // written.
  EXPECT_EQ(renderOccurrence(occ[0], other, live).Text, "3 марта {uptime} {viewers} {duration}");
  unsetenv("TZDIR");
}

}  // namespace
}  // namespace qelm::announce
