// The outgoing half of the bus: which account acts, and one message or
// announcement delivered through the first path that takes it: the gateway,
// Helix, then the IRC writer.
#include "core/chat/bus.h"
#include "core/chat/text.h"

namespace qelm::chat {

std::pair<Identity, Identity> Bus::identities() const {
  // Reads the current config on every call; with no config getter, it uses a default config.
  return IdentitiesFromConfig(config_ ? config_() : config::AppConfig{});
}

std::string Bus::helixToken() const {
  auto [user, bot] = identities();
  // The user's token is preferred; the bot's is returned only when the user has none, and it may
  // be empty too.
  return user.HasToken() ? user.AccessToken : bot.AccessToken;
}

Identity Bus::moderatorIdentity() const {
  auto [user, bot] = identities();
  // Falls back to the bot without checking whether the bot can send.
  return user.CanSend() ? user : bot;
}

Result<std::string> Bus::resolveBroadcasterID(const Context& ctx, std::string_view token,
                                              const std::string& channel) {
  std::shared_ptr<const twitch::Client> helix;
  {
    std::lock_guard lock(mu_);
    // The cache is checked under the lock, but the lookup runs outside it, so concurrent callers
    // may each fetch the id.
    if (!broadcasterID_.empty()) return broadcasterID_;
    helix = helix_;
  }
  // Fails without a network call when there is no Helix client, no client id or no bare token.
  if (!helix || helix->ClientID().empty() || twitch::BareToken(token).empty()) {
    return Fail("cannot resolve broadcaster id without helix credentials");
  }
  auto user = helix->GetUsersByLogin(ctx, token, channel);
  if (!user) return std::unexpected(user.error());
  std::lock_guard lock(mu_);
  // A run on another channel may have begun meanwhile: its id is not this.
  if (channel_ == channel) broadcasterID_ = user->ID;
  return user->ID;
}

Status Bus::Send(const Context& parent, const SendRequest& req) {
  const std::string text = Trim(req.Text);
  if (text.empty()) return Fail("message is empty");
  std::string kind = TrimLower(req.Kind);
  if (kind.empty()) kind = "message";
  // Announcements, other kinds and pinned messages never fall back to IRC; a plain message may.
  const bool helixOnly = kind != "message" || req.Pin;

  const config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  const auto [user, bot] = IdentitiesFromConfig(cfg);
  std::string as = TrimLower(req.As);
  if (as.empty()) as = "auto";

  const bool gateway = cfg.GatewayConfigured();
  const bool preferBot = PreferBotSender(as, gateway, bot.HasToken());
  auto candidates = SenderCandidates(as, user, gateway, bot);
  std::optional<Error> candidateErr;
  if (!candidates) candidateErr = candidates.error();

  std::string channel, broadcasterID;
  std::shared_ptr<const twitch::Client> helix;
  std::shared_ptr<IrcClient> writer;
  std::function<void(const std::string&, const std::string&)> say;
  bool running = false, anonymous = true;
  {
    // One snapshot under one lock; the network calls below run on these copies without holding
    // mu_.
    std::lock_guard lock(mu_);
    channel = channel_;
    broadcasterID = broadcasterID_;
    helix = helix_;
    writer = client_;
    say = sayFn_;
    running = running_;
    anonymous = ircAnonymous_;
  }
  if (!running) return Fail("chat is not running");

  // A scope of its own: ending it on return leaves the caller's context be.
  const Context ctx = parent.WithTimeout(opts_.SendTimeout);
  // The destructor cancels ctx on every return, early ones included.
  struct CancelOnReturn {
    const Context& ctx;
    ~CancelOnReturn() { ctx.Cancel(); }
  } cancelOnReturn{ctx};
  std::optional<Error> lastErr;

  // The gateway goes first unless the caller asked to send as the user. Its error is kept, and
  // Helix is still tried.
  if (as != "user" && gateway) {
    Status st = gatewaySend(ctx, req);
    if (st) return {};
    lastErr = st.error();
  }

  if (helix && !helix->ClientID().empty() && candidates) {
    bool attempted = false;
    // Candidates are tried in order, each failure moves on to the next, and only the latest error
    // is kept.
    for (const Identity& id : *candidates) {
      if (!id.CanSend()) continue;
      std::string bid = broadcasterID;
      // With no cached broadcaster id, each candidate resolves it with its own token; a failed
      // resolve skips that candidate.
      if (bid.empty()) {
        auto resolved = resolveBroadcasterID(ctx, id.AccessToken, channel);
        if (!resolved) {
          lastErr = resolved.error();
          continue;
        }
        bid = *resolved;
      }
      Status st;
      if (kind == "message") {
        twitch::SendMessageOptions o;
        o.ReplyParentMessageID = req.ReplyToID;
        o.Pin = req.Pin;
        st = helix->SendChatMessage(ctx, id.AccessToken, bid, id.UserID, text, o);
      } else if (kind == "announcement") {
        st = helix->SendChatAnnouncement(ctx, id.AccessToken, bid, id.UserID, text, req.AnnounceColor);
      } else {
        // An unknown kind returns at once, without trying other candidates or IRC.
        return Fail("unknown message kind " + Quote(kind));
      }
      if (st) return {};
      attempted = true;
      lastErr = st.error();
    }
    // This is reached only when every candidate was skipped by CanSend and no error was recorded.
    if (!attempted && !lastErr && !candidates->empty()) {
      lastErr = Error("helix send needs a user id (authorize in settings)");
    }
  }

  if (helixOnly) {
    // Errors come in precedence order: the last send or resolve error, then the
    // candidate-selection error, then a generic one.
    if (lastErr) return std::unexpected(*lastErr);
    if (candidateErr) return std::unexpected(*candidateErr);
    return Fail(fmt::format("helix is required to send {} (set Client ID and authorize)", kind));
  }

  std::string line = text;
  // The reply prefix is added unless the line already starts with it, compared case-insensitively:
  // ReplyToUser "Ann" and "hi" give "@Ann hi", while "@ann hi" is left alone.
  if (!req.ReplyToUser.empty() && !Lower(line).starts_with("@" + Lower(req.ReplyToUser))) {
    line = "@" + req.ReplyToUser + " " + line;
  }
  // IRC is skipped only when the bot is preferred and the IRC connection cannot speak as the bot.
  const bool ircMaySpeak = !preferBot || IrcCanSendAsBot(cfg);
  if (ircMaySpeak) {
    if (say) {
      // The injected say function returns nothing, so the send counts as a success.
      say(channel, line);
      return {};
    }
    if (writer && !anonymous) {
      // Cut to Twitch's length and paced by the account's send limit; a
      // line that only got queued is an error, not a sent message.
      return writer->Say(ctx, channel, line);
    }
  }

  // The same error precedence as the Helix-only branch, followed by a message that depends on
  // whether the bot was preferred.
  if (lastErr) return std::unexpected(*lastErr);
  if (candidateErr) return std::unexpected(*candidateErr);
  if (preferBot) return Fail("cannot send as bot: connect the bot service or authorize the bot account");
  return Fail("cannot send: authorize a user or bot (anonymous is read-only)");
}

Result<twitch::User> Bus::ChannelUser(const Context& ctx) {
  const config::AppConfig cfg = config_ ? config_() : config::AppConfig{};
  std::string channel = ChannelLogin(cfg.TwitchChannel);
  const std::string token = helixToken();
  if (channel.empty() || twitch::BareToken(token).empty()) return Fail("twitch account is not connected");
  std::shared_ptr<const twitch::Client> helix;
  {
    std::lock_guard lock(mu_);
    helix = helix_;
  }
  // Uses the running bus's Helix client when there is one; otherwise it builds one from the
  // current config on every call.
  if (!helix) helix = newHelix(cfg.TwitchClientID);
  if (helix->ClientID().empty()) return Fail("twitch client id is not configured");
  return helix->GetUsersByLogin(ctx, token, channel);
}

}  // namespace qelm::chat
