// How viewers and the streamer reach the service: chat commands, channel
// point rewards, donations and the panel, each turned into a request for
// Submit. The handlers keep no state: each takes its own settings snapshot,
// so a save meanwhile changes nothing for a message already being handled.
#include <charconv>

#include "core/chat/rules.h"
#include "core/chat/text.h"
#include "core/text.h"
#include "donations/donation.h"
#include "services/dade/service.h"

namespace qelm::dade {

namespace {

// Upper bound handed to cut for the summary reply sent to chat.
constexpr size_t kSummaryChars = 480;
// Upper bound for the donor's own message when it is quoted inside the comment prompt. The test's
// 250-character message comes out as 199 characters plus an ellipsis.
constexpr size_t kDonationMessageChars = 200;

// Trims the first value and falls back to the trimmed second one only when the first is blank. A
// display name of "  " with login "viewer" gives "viewer".
std::string orElse(std::string_view first, std::string_view fallback) {
  std::string t = trimmed(first);
  return t.empty() ? trimmed(fallback) : t;
}

// The owner may always; "broadcaster" leaves everybody else out; any other
// role is the bus's own rule.
bool allowed(const Feature& f, const chat::Incoming& msg) {
  if (msg.IsBroadcaster) return true;
  if (LowerUnicode(trimmed(f.Role)) == "broadcaster") return false;
  return chat::AllowedByPermission(f.Role, msg);
}

}  // namespace

std::string plainAmount(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Reached only if the text does not fit in the buffer; the amount is then printed as zero.
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Picks the feature a donation asks for and its prompt; an empty Feature means no request. A
// leading "!word" that equals the draw or ask command decides alone. Otherwise DonationDefault
// sets the order in which draw and ask are offered the whole message.
DonationAsk donationFeature(std::string_view message, double amount, const Features& f) {
  std::string msg = trimmed(message);
  if (msg.empty()) return {};
  // A feature takes a donation only when it is on, accepts donations and the amount reaches its
  // minimum. In onDonation that amount is the main-currency sum.
  auto accepts = [amount](const Feature& x) { return x.Enabled && x.DonationEnabled && amount >= x.DonationMin; };
  if (msg.starts_with('!')) {
    std::string_view rest = std::string_view(msg).substr(1);
    size_t sp = rest.find(' ');
    // "!спроси как дела" splits into the word "спроси" and the text "как дела". With no space, the
    // whole rest is the word and the text is empty.
    std::string word = LowerUnicode(trimmed(rest.substr(0, sp)));
    std::string text = sp == std::string_view::npos ? "" : trimmed(rest.substr(sp + 1));
    // A bare "!" or "! text" gives an empty word, so it goes on to the default below with the
    // whole message.
    if (!word.empty()) {
      // Only draw and ask can be named by a donation. A word matching neither, a fact command
      // included, falls through to the default.
      for (auto [name, feature] : {std::pair{"draw", &f.Draw}, std::pair{"ask", &f.Ask}}) {
        if (word != feature->Command) continue;
        // A donation that names a feature never falls back to another.
        if (accepts(*feature) && !text.empty()) return {name, text};
        return {};
      }
    }
  }
  // "none" turns off the fallback, so only a message naming a feature can ask for one.
  if (f.DonationDefault == "none") return {};
  std::pair<const char*, const Feature*> order[] = {{"draw", &f.Draw}, {"ask", &f.Ask}};
  // Draw is offered first unless the default is "ask"; any other value keeps draw first.
  if (f.DonationDefault == "ask") std::swap(order[0], order[1]);
  // The whole trimmed message is the prompt, a leading "!" included. "!кот в шляпе" for 200, with
  // draw at 300 and ask at 100, goes to ask as it stands.
  for (auto [name, feature] : order)
    if (accepts(*feature)) return {name, msg};
  return {};
}

// A chat message goes one of three ways: the summary command, a draw/ask/fact command, or
// translation when it is not a command.
void Service::onChat(const chat::Incoming& msg) {
  auto snapshot = config();
  // Without a config snapshot nothing is handled.
  if (!snapshot) return;
  const FileConfig& c = *snapshot;
  // Announcements and known chat bots never trigger anything, neither a command nor translation.
  if (!msg.Announcement.empty() || chat::IsKnownChatBot(msg.Login)) return;
  chat::ParsedCommand cmd = chat::ParseCommand(msg.Text);
  std::string user = orElse(msg.User, msg.Login);
  if (cmd.OK) {
    const Summary& sum = c.Features.Summary;
    if (sum.CommandEnabled && cmd.Name == sum.Command) {
      // Only moderators and the owner may ask for a summary; anyone else is ignored without a
      // reply.
      if (!msg.IsMod && !msg.IsBroadcaster) return;
      auto summarize = texts_.Summarize;
      if (!summarize) return;
      // The Request carries the user and message ID that the reply threads to. The spawned task
      // gets its own copies of the summarizer, minutes, reply target and banned words, so a config
      // save made meanwhile does not reach it.
      Request to{.User = user, .ReplyTo = msg.ID};
      (void)tasks_.Spawn([this, summarize, minutes = sum.Minutes, to, banned = c.Safety.BannedWords](const Context&) {
        auto text = summarize(minutes);
        // The log keeps the summary; the chat never gets a banned word from the bot.
        if (text && !bannedWord(*text, banned).empty()) return;
        // A failed summary is still answered, with the error's message after a fixed prefix.
        std::string out = text ? *text : "пересказ не получился: " + text.error().Message();
        reply(cut(out, kSummaryChars), to);
      });
      return;
    }
    for (auto [name, f] : {std::pair{"draw", &c.Features.Draw}, std::pair{"ask", &c.Features.Ask},
                           std::pair{"fact", &c.Features.Fact}}) {
      // Features are tried in draw, ask, fact order, and the first enabled one whose command
      // equals the parsed name is used.
      if (!f->Enabled || f->Command != cmd.Name) continue;
      // A role refusal ends handling here, so a later feature with the same command is not tried.
      if (!allowed(*f, msg)) return;
      (void)Submit({.Feature = name,
                    .Source = "chat",
                    .User = user,
                    .Login = msg.Login,
                    .Prompt = cmd.Args,
                    .IsMod = msg.IsMod,
                    .IsVIP = msg.IsVIP,
                    .IsOwner = msg.IsBroadcaster,
                    .ReplyTo = msg.ID});
      return;
    }
    return;  // commands are never translated
  }
  const Translate& tr = c.Features.Translate;
  // Translation needs the feature on, both callbacks set, and Foreign accepting the text with the
  // configured minimum letter count. The task captures user, config and message by value because
  // it runs after this call returns.
  if (!tr.Enabled || !texts_.Foreign || !texts_.Translate || !texts_.Foreign(msg.Text, tr.MinLetters)) return;
  (void)tasks_.Spawn([translate = texts_.Translate, user, c, msg](const Context&) { translate(user, c, msg); });
}

void Service::onRedemption(const twitch::Redemption& r) {
  auto snapshot = config();
  if (!snapshot) return;
  const FileConfig& c = *snapshot;
  // A reward with blank input never submits anything.
  if (trimmed(r.UserInput).empty()) return;
  std::string user = orElse(r.UserName, r.UserLogin);
  for (auto [name, f] : {std::pair{"draw", &c.Features.Draw}, std::pair{"ask", &c.Features.Ask},
                         std::pair{"fact", &c.Features.Fact}}) {
    if (!f->Enabled || !f->RewardEnabled) continue;
    // A configured RewardID is the only test. Without one, the redemption's trimmed title is
    // compared case-insensitively with the configured title, and an empty configured title never
    // matches.
    bool match = !f->RewardID.empty()
                     ? f->RewardID == r.RewardID
                     : !f->RewardTitle.empty() && LowerUnicode(trimmed(r.RewardTitle)) == LowerUnicode(f->RewardTitle);
    if (!match) continue;
    (void)Submit({.Feature = name,
                  .Source = "reward",
                  .User = user,
                  .Login = r.UserLogin,
                  .Prompt = r.UserInput,
                  .RewardID = r.RewardID,
                  .RedemptionID = r.ID});
    // The first matching feature takes the redemption.
    return;
  }
}

void Service::onDonation(const donations::Donation& d) {
  // Missed donations are dropped before the config is even read.
  if (d.Missed) return;
  auto snapshot = config();
  if (!snapshot) return;
  const FileConfig& c = *snapshot;
  // Thresholds use AmountMain when it is positive, else Amount. So 150 EUR reported as 15000 in
  // the main currency is measured as 15000.
  double amount = d.AmountMain > 0 ? d.AmountMain : d.Amount;
  std::string message = trimmed(d.Message);
  std::string user = trimmed(d.User);
  // A blank donor name becomes a fixed anonymous label.
  if (user.empty()) user = "Аноним";

  // The feature request and the comment are independent: one donation of 1500 with "!спроси …"
  // yields both an ask and a comment.
  if (DonationAsk ask = donationFeature(message, amount, c.Features); !ask.Feature.empty())
    (void)Submit({.Feature = ask.Feature, .Source = "donation", .User = user, .Prompt = ask.Text});

  const Comment& com = c.Features.Comment;
  if (!com.Enabled || amount < com.MinAmount) return;
  std::string currency = trimmed(d.Currency);
  if (currency.empty()) currency = "RUB";
  // The text names the donation's own Amount and currency, not the main-currency sum used for the
  // threshold, e.g. "Донат от Euro на 150 EUR.".
  std::string description = "Донат от " + user + " на " + plainAmount(d.Amount) + " " + currency + ".";
  if (!message.empty()) description += " Сообщение: «" + cut(message, kDonationMessageChars) + "»";
  (void)Submit({.Feature = "comment",
                .Source = "donation",
                .User = user,
                .Prompt = description,
                .Amount = d.Amount,
                .Currency = currency});
}

// The panel may only ask for draw, ask or fact; anything else is refused with the quoted name. It
// returns Submit's row, and the test shows this works even with draw turned off.
Result<storage::DadeRequestRow> Service::PanelRequest(const std::string& feature, const std::string& text) {
  if (feature != "draw" && feature != "ask" && feature != "fact")
    return Failf("неизвестная возможность {}", Quote(feature));
  return Submit({.Feature = feature, .Source = "panel", .User = "Панель", .Prompt = text});
}

}  // namespace qelm::dade
