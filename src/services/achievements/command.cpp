// The viewers' chat command (how many achievements someone holds) and the
// streamer's test popup.
#include "core/chat/rules.h"
#include "core/text.h"
#include "services/achievements/page.h"
#include "services/achievements/service.h"
#include "storage/db.h"

namespace qelm::achievements {

namespace {

constexpr std::string_view kStreamer = "#streamer";

// The first word of the arguments, without one leading "@".
std::string targetOf(std::string_view args) {
  std::string_view t = TrimUnicodeSpace(args);
  size_t end = 0;
  while (end < t.size() && t[end] != ' ' && t[end] != '\t') ++end;
  t = t.substr(0, end);
  if (!t.empty() && t.front() == '@') t.remove_prefix(1);
  return std::string(TrimUnicodeSpace(t));
}

}  // namespace

// The total counts enabled achievements on viewer metrics. The held count includes every grant
// whose id is still in the settings, even if that achievement is disabled. Grants of removed ids
// are skipped.
std::string commandReply(bool found, const std::string& displayName, const FileConfig& cfg,
                         const std::vector<storage::AchGrant>& grants) {
  int64_t total = 0;
  for (const auto& a : cfg.Achievements) {
    auto m = metricByID(a.Metric);
    if (a.Enabled && m && m->For == "viewer") ++total;
  }
  std::map<std::string, std::string> values = {
      {"user", displayName}, {"count", "0"}, {"total", std::to_string(total)}, {"last", ""}, {"icon", ""}};
  int64_t count = 0;
  if (found) {
    // Newest first, so the first one still in the settings is the latest.
    for (const auto& g : grants) {
      auto a = byID(cfg, g.AchievementID);
      if (!a) continue;
      // Only the first grant that is still in the settings sets "last" and "icon". An "img:"
      // picture can't go into chat, so its icon is left empty.
      if (count++ == 0) {
        values["last"] = a->Name;
        values["icon"] = a->Icon.starts_with("img:") ? "" : a->Icon;
      }
    }
  }
  // With nothing held, the empty template is used and "count" stays "0".
  if (count == 0) return fillTemplate(cfg.Chat.EmptyTemplate, values);
  values["count"] = std::to_string(count);
  return fillTemplate(cfg.Chat.ReplyTemplate, values);
}

bool Service::handleCommand(const chat::Incoming& msg, const FileConfig& cfg) {
  // False means the message is not the command and goes on as ordinary chat.
  if (!cfg.Chat.CommandEnabled || cfg.Chat.Command.empty()) return false;
  auto cmd = chat::ParseCommand(msg.Text);
  if (!cmd.OK || cmd.Name != cfg.Chat.Command) return false;
  auto db = src_.DB;
  // Without a database the command is still taken but not answered, and no cooldown is recorded.
  if (!db) return true;

  // Recorded before anything is looked up or sent: a slow or failed reply
  // still holds the asker back.
  const std::string asker = !msg.UserID.empty() ? msg.UserID : LowerUnicode(TrimUnicodeSpace(msg.Login));
  {
    const Time t = now();
    std::lock_guard lock(mu_);
    auto it = cooldown_.find(asker);
    // A cooldown of 0 or less turns the check off. A held asker's time is not renewed, so the wait
    // counts from their last answered ask.
    if (cfg.Chat.CooldownSec > 0 && it != cooldown_.end() && t - it->second < std::chrono::seconds(cfg.Chat.CooldownSec))
      return true;
    cooldown_[asker] = t;
  }

  const std::string target = targetOf(cmd.Args);
  std::string display = msg.User;
  std::optional<storage::AchViewer> viewer;
  auto lookUp = [&](std::string_view name) {
    if (auto found = db->FindAchViewer(name); found && *found) viewer = **found;
  };
  // With a target, the viewer is looked up by the typed word, and that word is shown if no record
  // matches.
  if (!target.empty()) {
    lookUp(target);
    display = target;
  } else {
    // Without a target, the viewer is found by subject id first, then by login, and last by
    // display name.
    if (!msg.UserID.empty())
      if (auto found = db->AchViewerBySubject(msg.UserID); found && *found) viewer = **found;
    if (!viewer) {
      std::string_view login = TrimUnicodeSpace(msg.Login);
      lookUp(!login.empty() ? login : TrimUnicodeSpace(msg.User));
    }
  }
  // A known record's stored name wins over however the target was typed.
  if (viewer && !viewer->Name.empty()) display = viewer->Name;

  std::vector<storage::AchGrant> grants;
  if (viewer)
    if (auto read = db->AchGrants(viewer->Subject)) grants = std::move(*read);
  say(commandReply(viewer.has_value(), display, cfg, grants), msg.ID);
  return true;
}

qelm::Status Service::TestPopup(const std::string& achievementID) {
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  auto a = byID(*cfg, achievementID);
  // An unknown id falls back to the first achievement in the settings; only an empty list is an
  // error.
  if (!a) {
    if (cfg->Achievements.empty()) return Fail("нет достижений");
    a = cfg->Achievements.front();
  }
  EvalContext ec = newEvalContext();
  auto m = metricByID(a->Metric);
  const bool streamer = m && m->For == "streamer";
  std::string user = "Зритель";
  // A streamer card shows the channel, or "Стример" when no channel is known.
  if (streamer) user = ec.channel.empty() ? "Стример" : ec.channel;
  Popup p = popupFor(ec, user, streamer, *a);
  // Without a database there are no holders to count, so the rarity shown is 0.
  if (!src_.DB) p.Rarity = 0;
  p.Test = true;
  broadcast("achievement:show", json(ordered_json(p)));
  return {};
}

}  // namespace qelm::achievements
