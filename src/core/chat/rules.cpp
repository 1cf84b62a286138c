/*
 * The kind, bot and colour lookups trim and lower their input through the text helpers, so
 * surrounding Unicode space and letter case never matter, and then compare it against a fixed
 * table or list. The only state is the kind table and the bot list, each built once on first use.
 * ParseCommand and Render are small grammars rather than lookups. Render's two stages must run in
 * this order: named placeholders first, then numbered ones over that result.
 */
#include "core/chat/rules.h"

#include <array>
#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "core/chat/text.h"

namespace qelm::chat {

std::string CanonicalKind(std::string_view kind) {
  // Built once on first call as a function-local static, whose initialisation C++ makes
  // thread-safe. It maps every alias, canonical names included, to the canonical name; emplace
  // keeps the first mapping if an alias were ever listed twice.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    auto add = [&t](const char* canon, std::initializer_list<const char*> names) {
      for (const char* n : names) t.emplace(n, canon);
    };
    add("subscribe", {"sub", "subscribe", "subscription", "channel.subscribe"});
    add("resub", {"resub", "channel.subscription.message"});
    add("subgift", {"subgift", "anonsubgift", "submysterygift", "anonsubmysterygift", "giftpaidupgrade",
                    "anongiftpaidupgrade", "channel.subscription.gift"});
    add("cheer", {"cheer", "bits", "bitsbadgetier", "channel.cheer"});
    add("follow", {"follow", "channel.follow"});
    add("raid", {"raid", "channel.raid"});
    add("online", {"online", "stream.online"});
    add("offline", {"offline", "stream.offline"});
    add("redemption", {"redemption", "reward", "channel.channel_points_custom_reward_redemption.add",
                       "channel.channel_points_automatic_reward_redemption.add"});
    add("poll", {"poll", "channel.poll.begin", "channel.poll.end"});
    add("prediction", {"prediction", "channel.prediction.begin", "channel.prediction.end"});
    add("hype_train", {"hype_train", "channel.hype_train.begin", "channel.hype_train.end"});
    add("ad_break", {"ad_break", "channel.ad_break.begin"});
    add("shoutout", {"shoutout", "channel.shoutout.create", "channel.shoutout.receive"});
    add("watch_streak", {"watch_streak", "watch-streak"});
    return t;
  }();
  std::string k = TrimLower(kind);
  auto it = table.find(k);
  // An unknown kind is returned trimmed and lowered rather than rejected, so "Donation" gives
  // "donation" and empty input gives empty.
  return it == table.end() ? k : it->second;
}

ParsedCommand ParseCommand(std::string_view text) {
  std::string t = Trim(text);
  // Only text whose first non-space character is '!' is a command; space after the '!' is allowed,
  // so "! roll" parses as roll.
  if (t.empty() || t[0] != '!') return {};
  std::string rest = Trim(std::string_view(t).substr(1));
  if (rest.empty()) return {};
  std::string name, args;
  // The name ends at the first ASCII space only; other whitespace stays inside the name and is
  // caught below.
  if (auto sp = rest.find(' '); sp == std::string::npos) {
    name = rest;
  } else {
    name = rest.substr(0, sp);
    args = rest.substr(sp + 1);
  }
  name = TrimLower(name);
  if (name.empty()) return {};
  // A tab or no-break space left inside the name rejects the whole command rather than splitting
  // it: "!roll\targs" fails.
  for (char32_t c : CodePoints(name)) {
    if (IsSpace(c)) return {};
  }
  // Arguments are trimmed; every other return leaves all fields empty with OK false.
  return {std::move(name), Trim(args), true};
}

std::string NormalizeCommandName(std::string_view name) {
  std::string n = TrimLower(name);
  // Only one '!' is removed, and trimming happens before it: "!!x" gives "!x", and "! x" keeps "
  // x".
  if (!n.empty() && n[0] == '!') n.erase(0, 1);
  return n;
}

bool AllowedByPermission(std::string_view permission, const Incoming& m) {
  std::string p = TrimLower(permission);
  // The ranks nest: broadcaster passes every level, mod passes vip and sub, and vip passes sub;
  // any other or empty permission admits everyone.
  if (p == "mod") return m.IsMod || m.IsBroadcaster;
  if (p == "vip") return m.IsVIP || m.IsMod || m.IsBroadcaster;
  if (p == "sub") return m.IsSub || m.IsVIP || m.IsMod || m.IsBroadcaster;
  return true;
}

std::string Render(std::string_view tmpl, const Vars& v) {
  auto num = [](int64_t n) { return fmt::format("{}", n); };
  // Matching is exact and case-sensitive, so "{User}" stays literal. Integers print in decimal,
  // negatives included. {amount} prefers the preformatted AmountText and falls back to the integer
  // Amount.
  const std::array<std::pair<std::string_view, std::string>, 15> names{{
      {"{chat_viewers}", num(v.ChatViewers)},
      {"{chat_chatters}", num(v.ChatChatters)},
      {"{user}", v.User},
      {"{channel}", v.Channel},
      {"{title}", v.Title},
      {"{game}", v.Game},
      {"{uptime}", v.Uptime},
      {"{amount}", v.AmountText.empty() ? num(v.Amount) : v.AmountText},
      {"{currency}", v.Currency},
      {"{message}", v.Message},
      {"{months}", num(v.Months)},
      {"{raid_viewers}", num(v.RaidViewers)},
      {"{streak_count}", num(v.StreakCount)},
      {"{channel_points_awarded}", num(v.ChannelPointsAwarded)},
      {"{args}", v.ArgsRaw},
  }};
  // Pass one: named placeholders; substituted values are not rescanned.
  std::string first;
  first.reserve(tmpl.size());
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      bool hit = false;
      for (const auto& [ph, val] : names) {
        if (tmpl.substr(i, ph.size()) == ph) {
          first += val;
          i += ph.size();
          hit = true;
          break;
        }
      }
      // A '{' that starts no known name falls through and is copied literally.
      if (hit) continue;
    }
    first += tmpl[i++];
  }
  // Pass two: {N} over the result of pass one.
  std::string out;
  out.reserve(first.size());
  // This pass runs on pass one's output, so a {N} inside a substituted value is expanded too: User
  // "{user}{1}" with argument "first" renders "{user}first".
  for (size_t i = 0; i < first.size();) {
    if (first[i] == '{') {
      size_t j = i + 1;
      while (j < first.size() && first[j] >= '0' && first[j] <= '9') ++j;
      // This needs at least one digit and a closing brace; a lone '{' or "{x}" is copied as it
      // stands.
      if (j > i + 1 && j < first.size() && first[j] == '}') {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(first.data() + i + 1, first.data() + j, n);
        (void)p;
        // An index of 0, one past the argument count, or a number too large for int64 (from_chars
        // reports an error) renders nothing, but the placeholder is still consumed.
        if (ec == std::errc() && n >= 1 && static_cast<uint64_t>(n) <= v.Args.size()) {
          out += v.Args[static_cast<size_t>(n - 1)];
        }
        i = j + 1;
        continue;
      }
    }
    out += first[i++];
  }
  return out;
}

std::string FormatUptime(Time start, Time now) {
  if (IsZero(start) || now < start) return "";
  auto d = now - start;
  auto hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  // Seconds are truncated, and minutes are the remainder after whole hours. There is no day unit:
  // 59m59s gives "59м" and 26h gives "26ч 0м".
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count() % 60;
  if (hours == 0) return fmt::format("{}м", minutes);
  return fmt::format("{}ч {}м", hours, minutes);
}

bool IsKnownChatBot(std::string_view login) {
  static const std::array<std::string_view, 14> bots{
      "qelmapp",     "nightbot",     "streamelements", "fossabot",      "moobot",
      "wizebot",     "streamlabs",   "sery_bot",       "soundalerts",   "remnantbot",
      "kofistreambot", "pokemoncommunitygame", "commanderroot", "stay_hydrated_bot"};
  std::string l = TrimLower(login);
  // An empty login never matches, and other logins match only exactly after trimming and lowering.
  if (l.empty()) return false;
  for (auto b : bots) {
    if (b == l) return true;
  }
  return false;
}

std::string AnnouncementColor(std::string_view color) {
  std::string c = TrimLower(color);
  if (c == "blue" || c == "green" || c == "orange" || c == "purple") return c;
  // Any other value, including "primary" itself in any case, maps to "primary".
  return "primary";
}

}  // namespace qelm::chat
