/*
 * Fills announcement texts with a stream's values and builds the Russian wording around them.
 * render reads the live stream, the channel login and its link from TextSources and fills a
 * message's placeholders in one pass. renderOccurrence takes such a post and refills its text from
 * a planned occurrence, keeping its channel and link. FormatDuration and its plural rule give the
 * durations that both of these and messageLabel show.
 */
#include "services/announce/texts.h"

#include <cctz/civil_time.h>
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/text.h"

namespace qelm::announce {

// One scan from left to right: a value put in is never read again, so a
// title holding "{game}" stays as written.
std::string fillPlaceholders(std::string_view text, const Placeholders& values) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      bool done = false;
      for (const auto& [key, value] : values) {
        // Keys are tried in list order and the first that matches at this brace wins. A brace that
        // matches no key is copied as a plain character.
        if (text.substr(i).starts_with(key)) {
          out += value;
          i += key.size();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += text[i++];
  }
  // Trimming comes after filling, so empty values at either end leave no blank edge: "  {title}\n"
  // with an empty title becomes "".
  return std::string(TrimUnicodeSpace(out));
}

namespace {

std::string_view plural(int64_t n, std::string_view one, std::string_view few, std::string_view many) {
  // Russian noun forms: 1, 21 and 101 take one; 2–4 and 22–24 take few; 0, 5–20 and 11–14 take
  // many. For example 21 gives "час", 22 "часа", 12 "часов".
  if (n % 10 == 1 && n % 100 != 11) return one;
  if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14)) return few;
  return many;
}

std::string minutes(int64_t m) { return FormatDuration(std::chrono::minutes(m)); }

}  // namespace

const std::string_view weekdayFull[8] = {"",        "Понедельник", "Вторник",  "Среда",
                                         "Четверг", "Пятница",     "Суббота", "Воскресенье"};

std::string channelLogin(const TextSources& src) {
  if (!src.Channel) return "";
  std::string login = LowerUnicode(TrimUnicodeSpace(src.Channel()));
  if (login.starts_with('#')) login.erase(0, 1);
  return login;
}

std::string channelLink(const std::string& login) {
  if (login.empty()) return "";
  return std::string(kTwitchSite) + login;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t m = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  // Truncating to whole minutes and then applying this floor makes 0, 59 s and any negative span
  // read "1 минута". 112 min 59 s becomes 112, shown as 1 hour and 52 minutes.
  if (m < 1) m = 1;
  int64_t h = m / 60;
  m %= 60;
  std::string out;
  if (h > 0) out = fmt::format("{} {}", h, plural(h, "час", "часа", "часов"));
  if (m >= 1) {
    if (!out.empty()) out += " ";
    out += fmt::format("{} {}", m, plural(m, "минута", "минуты", "минут"));
  }
  return out;
}

std::string messageLabel(const Message& m) {
  if (m.Kind == "end") return "Конец стрима";
  if (m.Kind == "start") return "Начало стрима";
  if (m.Kind == "before") return "За " + minutes(m.AfterMin) + " до стрима";
  if (m.Kind == "publish") return "Расписание на неделю";
  std::string out = m.AfterMin != 0 ? "Напоминание через " + minutes(m.AfterMin) : "Напоминание в начале";
  if (m.RepeatMin > 0) out += ", каждые " + minutes(m.RepeatMin);
  return out;
}

std::string targetLabel(const Target& t) {
  if (!t.Name.empty()) return t.Name;
  if (t.Kind == "telegram") return "Telegram";
  if (t.Kind == "discord") return "Discord";
  if (t.Kind == "vk") return "ВКонтакте";
  return "Вебхук";
}

Post render(const Context& ctx, const TextSources& src, Time start, std::chrono::nanoseconds duration,
            const Message& m, Time now) {
  chat::StreamState s;
  if (src.Stream) s = src.Stream();
  std::string login = channelLogin(src);
  std::string link = channelLink(login);
  std::string uptime;
  // Uptime stays empty for end messages and when the start is unknown. At 75 minutes after the
  // start it reads "1 час 15 минут".
  if (!IsZero(start) && m.Kind != "end") uptime = FormatDuration(now - start);
  // A zero or negative duration is counted from the start to now. With no start it stays as given
  // and reads "1 минута".
  if (duration <= std::chrono::nanoseconds::zero() && !IsZero(start)) duration = now - start;
  Post p;
  p.Kind = m.Kind;
  p.Text = fillPlaceholders(m.Text, {{"{channel}", login},
                            {"{link}", link},
                            {"{title}", s.Title},
                            {"{game}", s.Game},
                            {"{uptime}", uptime},
                            {"{viewers}", std::to_string(s.Viewers)},
                            {"{duration}", FormatDuration(duration)}});
  p.Link = link;
  p.Channel = login;
  p.Title = s.Title;
  p.Game = s.Game;
  p.Uptime = uptime;
  p.Viewers = s.Viewers;
  // A preview is asked for only when the message wants the Twitch picture, the message is not an
  // end message, the stream is live and a preview source is set.
  if (m.Picture == "twitch" && m.Kind != "end" && s.Live && src.PreviewURL) p.Image = src.PreviewURL(ctx, login);
  return p;
}

Post renderOccurrence(const schedule::Occurrence& o, const Message& m, Post post) {
  auto cs = cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(o.Start.At), o.Start.In.TZ);
  post.Text = fillPlaceholders(m.Text, {{"{channel}", post.Channel},
                               {"{link}", post.Link},
                               {"{title}", o.Title},
                               {"{game}", o.Game},
                               {"{start}", fmt::format("{:02}:{:02}", cs.hour(), cs.minute())},
                               {"{date}", schedule::DayMonth(o.Start)},
                               {"{weekday}", std::string(weekdayFull[schedule::isoWeekday(o.Start)])},
                               {"{tz}", schedule::ZoneLabel(o.Start)}});
  post.Title = o.Title;
  post.Game = o.Game;
  post.Image.clear();
  return post;
}

}  // namespace qelm::announce
