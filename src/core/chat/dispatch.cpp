// The receiving side of the bus: the IRC connections' keep-alive loops, the
// reading of Twitch's lines, and the three dispatch paths.
#include <charconv>

#include <fmt/format.h>

#include "applog/log.h"
#include "core/backoff.h"
#include "core/chat/bus.h"
#include "core/chat/rules.h"
#include "core/chat/text.h"
#include "storage/chat_store.h"
#include "storage/db.h"

namespace qelm::chat {

namespace {

// Any lastError_ that begins with this prefix is cleared by the connect callback in keepAlive once
// the link is back up. An error without the prefix stays until something else replaces it.
constexpr std::string_view kReconnecting = "chat reconnecting: ";

// An OK status, a requested disconnect, a closed client, a cancellation, or any message that
// contains "disconnect" in any letter case counts as a normal end. keepAlive then leaves
// lastError_ as it was.
bool ignorableDisconnect(const Status& st) {
  if (st) return true;
  const Error& e = st.error();
  return e.Is(irc::kDisconnectRequested) || e.Is(irc::kNotOpen) || e.Is(kind::kCanceled) ||
         Lower(e.Message()).find("disconnect") != std::string::npos;
}

// The first of the named tags that parses as a non-zero decimal integer.
int64_t atoiParam(const IrcMessage& m, std::initializer_list<const char*> keys) {
  // Keys are tried in order, and each value is trimmed first. A value that is empty, has trailing
  // junk ("12x"), or is zero falls through to the next key. For example, with {"a","b"}, a="0" and
  // b="5", the result is 5.
  for (const char* k : keys) {
    std::string v = Trim(m.Tag(k));
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size() && n != 0) return n;
  }
  return 0;
}

// Any type with a to_json overload becomes a json document. The messages, events and mod actions
// sent to the hub are built this way.
template <class T>
json toJSON(const T& v) {
  return json(v);
}

}  // namespace

// The seen set is shared by every path, so callers prefix their keys ("m:", "e:", "mod:") to keep
// them apart. A false return means the key was already present, and the caller drops the item.
bool Bus::MarkSeen(std::string_view key) {
  std::lock_guard lock(mu_);
  return seenIDs_.add(std::string(key));
}

// The loop reconnects until the run is cancelled, a disconnect was requested, or login failed.
// Each Connect returns only when that connection ends. After the loop, a writer only releases
// itself, while the current reader also stops the bus and reports through onStopped_.
void Bus::keepAlive(const std::shared_ptr<Run>& run, const std::shared_ptr<IrcClient>& c, bool isReader) {
  // The client keeps this callback: hold it weakly, or it would keep itself.
  std::weak_ptr<IrcClient> weakClient = c;
  std::weak_ptr<Run> weakRun = run;
  // This runs on every successful connect, including reconnects. The weak pointers let it detect a
  // run or client that is already gone.
  c->OnConnect([this, weakRun, weakClient, isReader] {
    auto r = weakRun.lock();
    auto self = weakClient.lock();
    if (!self) return;
    if (!r || r->ctx.Done()) {
      // A run that ended while this connection was coming up: Disconnect
      // only queues the close, so it is safe on the connection's own thread.
      (void)self->Disconnect();
      return;
    }
    std::lock_guard lock(mu_);
    // Only the reconnect notice is cleared here; an error of any other kind is kept.
    if (lastError_.starts_with(kReconnecting)) lastError_.clear();
    // The reader_ check means a client that has since been replaced cannot mark the bus's reader
    // as up.
    if (isReader && reader_ == self) readerUp_ = true;
  });
  // One backoff serves all reconnects of this client, and it is told how long each attempt lasted.
  core::Backoff backoff(IrcBackoff(opts_));
  Status end;
  while (true) {
    auto began = std::chrono::steady_clock::now();
    Status st = c->Connect(run->ctx);
    // Cancellation is checked before the status, so a connection cut short by Stop ends the loop
    // as cancelled, whatever Connect returned.
    if (run->ctx.Done()) {
      end = Fail(Error(std::string(kind::kCanceled), "context canceled"));
      break;
    }
    // These two errors end the loop with no retry. Every other end, including a clean close, leads
    // to a reconnect after the backoff.
    if (!st && (st.error().Is(irc::kDisconnectRequested) || st.error().Is(irc::kLoginFailed))) {
      end = st;
      break;
    }
    std::string text = st ? "connection closed" : st.error().Message();
    {
      std::lock_guard lock(mu_);
      // The prefix marks this as a passing state, so the next successful connect clears it.
      lastError_ = std::string(kReconnecting) + text;
      if (isReader && reader_ == c) readerUp_ = false;
    }
    applog::Warn("chat connection lost", {{"login", c->Login()}, {"error", text}});
    backoff.AttemptLasted(std::chrono::steady_clock::now() - began);
    // A wait cut short by cancellation ends the loop as cancelled.
    if (!backoffWait(run->ctx, "irc", backoff.Next())) {
      end = Fail(Error(std::string(kind::kCanceled), "context canceled"));
      break;
    }
  }

  const bool ignorable = ignorableDisconnect(end);
  // A writer-only client releases client_, but only if it is still the current writer. It then
  // sets ircAnonymous_ and leaves the reader and the running flag alone.
  if (!isReader) {
    std::lock_guard lock(mu_);
    if (client_ == c) {
      client_.reset();
      ircAnonymous_ = true;
      if (!ignorable) lastError_ = end.error().Message();
    }
    return;
  }
  // These values are copied out under mu_, so the writer's disconnect and the onStopped callback
  // both run after the lock is released.
  std::shared_ptr<IrcClient> separateWriter;
  std::function<void(std::string)> onStopped;
  std::string lastError;
  bool byItself = false;
  {
    std::lock_guard lock(mu_);
    // Only a reader that is still current stops the bus. A reader already replaced or cleared
    // reports nothing.
    if (reader_ == c) {
      byItself = true;
      running_ = false;
      reader_.reset();
      readerUp_ = false;
      // If reader and writer are the same client, both are cleared. Otherwise the separate writer
      // is closed below, because the bus is no longer running.
      if (client_ == c) {
        client_.reset();
        ircAnonymous_ = true;
      } else {
        separateWriter = client_;
      }
      if (!ignorable) lastError_ = end.error().Message();
      onStopped = onStopped_;
      lastError = lastError_;
    }
  }
  if (!byItself) return;
  if (separateWriter && separateWriter->Connected()) (void)separateWriter->Disconnect();
  if (onStopped) onStopped(lastError);
}

// Each callback checks that the run is alive before dispatching, and holds the run only weakly.
void Bus::attachReader(const std::shared_ptr<Run>& run, IrcClient& c) {
  // A line read after the run was cancelled is dropped: Stop may already be
  // closing what dispatch writes to.
  std::weak_ptr<Run> weak = run;
  auto live = [weak] {
    auto r = weak.lock();
    return r && !r->ctx.Done();
  };
  c.OnPrivmsg([this, live](const IrcMessage& m) {
    if (live()) onPrivmsg(m);
  });
  c.OnUserNotice([this, live](const IrcMessage& m) {
    if (live()) onUserNotice(m);
  });
  c.OnClearChat([this, live](const IrcMessage& m) {
    if (live()) onClearChat(m);
  });
  c.OnClearMsg([this, live](const IrcMessage& m) {
    if (live()) onClearMsg(m);
  });
}

// For a notice, the login comes from the "login" tag; for a message it comes from the nick, with
// the tag as a fallback. The display name falls back to that login before the login is lowercased.
// The channel loses its leading "#", so "#chan" becomes "chan".
Incoming Bus::incomingFrom(const IrcMessage& m, bool fromNotice) const {
  Incoming in;
  in.ID = m.Tag("id");
  std::string login = fromNotice ? m.Tag("login") : m.Nick();
  if (login.empty()) login = m.Tag("login");
  in.User = m.Tag("display-name");
  if (in.User.empty()) in.User = login;
  in.UserID = m.Tag("user-id");
  in.Login = Lower(login);
  in.Text = m.Params.size() >= 2 ? m.Params.back() : std::string();
  in.Color = m.Tag("color");
  in.Channel = m.Params.empty() ? std::string() : m.Params.front();
  if (in.Channel.starts_with("#")) in.Channel.erase(0, 1);
  if (m.Tags.contains("badges")) in.Badges = ParseBadgesTag(m.Tag("badges"));
  // An empty map stands in when there is no badges tag, so the four flags below read false.
  const BadgeMap noBadges;
  const BadgeMap& b = in.Badges ? *in.Badges : noBadges;
  in.IsMod = b.contains("moderator");
  in.IsSub = b.contains("subscriber");
  in.IsVIP = b.contains("vip");
  in.IsBroadcaster = b.contains("broadcaster");
  // Only chat lines add the ACTION wrapper, the "mod" and "vip" tags, the channel-owner test and
  // the reward id.
  if (!fromNotice) {
    // "/me" arrives as a CTCP ACTION wrapped around the text.
    constexpr std::string_view kAction = "\x01" "ACTION ";
    // For example, "\x01ACTION waves\x01" becomes "waves" with IsAction set. The closing \x01 is
    // removed only when it is present.
    if (in.Text.starts_with(kAction)) {
      in.IsAction = true;
      in.Text = in.Text.substr(kAction.size());
      if (!in.Text.empty() && in.Text.back() == '\x01') in.Text.pop_back();
    }
    in.IsMod = in.IsMod || m.Tag("mod") == "1";
    in.IsVIP = in.IsVIP || m.Tags.contains("vip");
    // The channel is compared lowercased. An empty login is excluded so it cannot match an empty
    // channel.
    in.IsBroadcaster = in.IsBroadcaster || (!in.Login.empty() && in.Login == Lower(in.Channel));
    in.RewardID = m.Tag("custom-reward-id");
  }
  // The emotes are built against the text after the ACTION wrapper has been removed.
  in.Emotes = IrcEmotes(ParseEmotesTag(m.Tag("emotes")), in.Text, m.Tag("gifs"));
  in.BadgeList = IrcBadges(m.Tag("badges"));
  return in;
}

// The room id is set before dispatch, because dispatch asks media_ for third-party emotes and
// badges.
void Bus::onPrivmsg(const IrcMessage& m) {
  Incoming in = incomingFrom(m, false);
  media_.UseChannel(m.Tag("room-id"));
  DispatchIncoming(std::move(in));
}

// Announcements become chat lines with a colour. Every other msg-id becomes an overlay event named
// after it, and "usernotice" is used when the msg-id is empty.
void Bus::onUserNotice(const IrcMessage& m) {
  const std::string msgID = m.Tag("msg-id");
  if (msgID == "announcement") {
    media_.UseChannel(m.Tag("room-id"));
    Incoming in = incomingFrom(m, true);
    in.Announcement = AnnouncementColor(m.Tag("msg-param-color"));
    DispatchIncoming(std::move(in));
    return;
  }
  OverlayEvent ev;
  ev.Kind = msgID.empty() ? "usernotice" : msgID;
  ev.User = m.Tag("display-name");
  if (ev.User.empty()) ev.User = m.Tag("login");
  ev.Message = m.Params.size() >= 2 ? m.Params.back() : std::string();
  ev.System = m.Tag("system-msg");
  // Each count takes the first listed tag that holds a non-zero integer, and is 0 when none does.
  ev.Amount = atoiParam(m, {"msg-param-mass-gift-count", "msg-param-gift-months", "msg-param-bits-amount"});
  ev.Viewers = atoiParam(m, {"msg-param-viewerCount", "msg-param-viewer-count"});
  ev.Months = atoiParam(m, {"msg-param-cumulative-months", "msg-param-streak-months"});
  // A single gift that carries a community gift id is part of a batch and leaves GiftCount at 0. A
  // gift without that id counts as one.
  if (ev.Kind == "subgift" || ev.Kind == "anonsubgift") {
    if (!Trim(m.Tag("msg-param-community-gift-id")).empty()) {
      ev.InGiftBatch = true;
    } else {
      ev.GiftCount = 1;
    }
  } else if (ev.Kind == "submysterygift" || ev.Kind == "anonsubmysterygift") {
    ev.GiftCount = atoiParam(m, {"msg-param-mass-gift-count"});
  } else if (ev.Kind == "viewermilestone" && m.Tag("msg-param-category") == "watch-streak") {
    ev.Kind = "watch_streak";
    ev.StreakCount = atoiParam(m, {"msg-param-value"});
    ev.ChannelPointsAwarded = atoiParam(m, {"msg-param-copoReward"});
  }
  DispatchOverlayEvent(std::move(ev));
}

// No target means the whole chat was cleared. A non-zero ban duration means a timeout, and a zero
// or unparsable duration reads as a ban.
void Bus::onClearChat(const IrcMessage& m) {
  std::string target = m.Params.size() >= 2 ? m.Params.back() : std::string();
  int64_t duration = 0;
  if (std::string d = m.Tag("ban-duration"); !d.empty()) {
    std::from_chars(d.data(), d.data() + d.size(), duration);
  }
  if (target.empty()) {
    DispatchMod("clear", "", 0, "");
  } else if (duration != 0) {
    DispatchMod("timeout", target, duration, "");
  } else {
    DispatchMod("ban", target, 0, "");
  }
}

// One deleted message: the login of its author and the id of the message.
void Bus::onClearMsg(const IrcMessage& m) { DispatchMod("delete", m.Tag("login"), 0, m.Tag("target-msg-id")); }

// The callback is set under mu_ and read under mu_ in storedLine, which then calls it outside the
// lock.
void Bus::SetOnStoreState(std::function<void(std::string)> fn) {
  std::lock_guard lock(mu_);
  onStoreState_ = std::move(fn);
}

// The steps run in this order: dedupe by id, store, remember the chatter, broadcast, then run the
// handlers and commands. A line with no id is never deduplicated.
void Bus::DispatchIncoming(Incoming msg) {
  if (!msg.ID.empty() && !MarkSeen("m:" + msg.ID)) return;
  // Handed to the chat writer, which commits lines in batches; a full queue
  // holds this thread here rather than drop the line.
  if (chatWriter_) {
    chatWriter_->Add(storage::ChatMessageRow{0, msg.ID, msg.User, msg.UserID, msg.Text, msg.Color,
                                             BadgesJSON(msg.Badges), ""});
  }
  rememberChatter(msg);
  if (hub_) {
    OverlayMessage om;
    om.User = msg.User;
    om.Message = msg.Text;
    om.Color = msg.Color;
    om.Badges = msg.Badges;
    om.Channel = msg.Channel;
    om.ID = msg.ID;
    om.UserID = msg.UserID;
    om.Login = msg.Login;
    om.Emotes = SortEmotes(msg.Text, media_.AddThirdParty(msg.Text, msg.Emotes));
    // Badge refs from the line win. Failing those, refs are built from the badge map, with the
    // version as text and the other two fields empty.
    std::vector<MessageBadge> refs = msg.BadgeList;
    if (refs.empty() && msg.Badges) {
      for (const auto& [name, version] : *msg.Badges) refs.push_back({name, fmt::format("{}", version), "", ""});
    }
    om.BadgeList = media_.FillBadges(std::move(refs));
    om.IsAction = msg.IsAction;
    om.IsBot = IsKnownChatBot(msg.Login);
    om.Announcement = msg.Announcement;
    // Encoded once here: the window and the server both send the text, and
    // handed the document each would encode it again.
    hub_->BroadcastEncoded("chat:message", EncodeJSON(toJSON(om)));
  }
  // Announcements are stored and shown, but reach no handler or command.
  if (!msg.Announcement.empty()) return;
  // Lines sent by the bus's own writer are still stored and shown. They are only kept from the
  // handlers here.
  if (SkipOwnEcho(msg.Login, CurrentWriterLogin(), Channel())) return;
  std::vector<MessageHandler> msgs;
  std::vector<CmdPair> cmds;
  handlersFor(msgs, cmds);
  for (const auto& fn : msgs) fn(msg);
  ParsedCommand cmd = ParseCommand(msg.Text);
  if (!cmd.OK) return;
  for (const auto& c : cmds) {
    // Every command whose name matches runs, so two registrations of one name both fire.
    if (c.name == cmd.Name) c.fn(msg, cmd.Args);
  }
}

// The callback fires only when Saved or Failed return true. A run of the same outcome therefore
// calls it once.
void Bus::storedLine(const Status& st) {
  if (!(st ? stored_.Saved() : stored_.Failed(st.error().Message()))) return;
  std::function<void(std::string)> fn;
  {
    std::lock_guard lock(mu_);
    fn = onStoreState_;
  }
  if (fn) fn(stored_.Error());
}

void Bus::FlushStore() {
  if (chatWriter_) chatWriter_->Flush();
}

// A line without a user id is not counted. The bot flag is set for known bots and for lines the
// bus's own writer sent.
void Bus::rememberChatter(const Incoming& msg) {
  std::string id = Trim(msg.UserID);
  if (id.empty()) return;
  const std::string login = TrimLower(msg.Login);
  const std::string name = Trim(msg.User);
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    const bool bot = IsKnownChatBot(login) || SkipOwnEcho(login, writerLogin_, channel_);
    changed = chatters_.Upsert(id, login, name, bot);
  }
  // A chatter seen again changes nothing the stats say: every line of a busy
  // chat would otherwise send the whole chatter list to each stats page.
  if (changed) publishStats();
}

// At most one send goes out per StatsInterval. For example, with a 1 s interval and the last send
// at t=0, a change at 0.3 s schedules a send for 1.0 s. A change at 0.5 s then returns early,
// because the pending send will carry it.
void Bus::publishStats() {
  if (!hub_) return;
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(mu_);
    // A send is already due: it will carry this change too.
    if (statsScheduled_) return;
    if (now - statsSentAt_ < opts_.StatsInterval) {
      statsScheduled_ = true;
      due = statsSentAt_ + opts_.StatsInterval;
    }
  }
  // A zero due time means no wait was needed, so the send happens at once on this thread.
  if (due == std::chrono::steady_clock::time_point{}) {
    sendStats();
    return;
  }
  const bool spawned = statsTask_.Spawn([this, due](const Context& ctx) {
    // A past due time makes the sleep zero. The send is skipped only when the sleep was cut short
    // by cancellation.
    if (!ctx.SleepFor(due - std::chrono::steady_clock::now()) && ctx.Done()) return;
    sendStats();
  });
  // If the task cannot start, the flag is cleared so a later change can schedule a send again.
  if (!spawned) {
    std::lock_guard lock(mu_);
    statsScheduled_ = false;
  }
}

// The snapshot and its sequence number are taken together under mu_, and encoding happens outside
// mu_. Under statsSendMu_, a payload older than one already sent is dropped. For example, if seq 6
// goes out while seq 5 is still encoding, seq 5 is never sent.
void Bus::sendStats() {
  State snap;
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    statsScheduled_ = false;
    statsSentAt_ = std::chrono::steady_clock::now();
    seq = ++statsSeq_;
    snap = snapshotLocked();
  }
  std::string payload = EncodeStateJSON(snap);
  std::lock_guard send(statsSendMu_);
  // A newer state went out meanwhile from another thread.
  if (seq < statsSentSeq_) return;
  statsSentSeq_ = seq;
  hub_->BroadcastEncoded("chat:stats", payload);
}

void Bus::DispatchOverlayEvent(OverlayEvent ev) { dispatchOverlayEvent(std::move(ev), ""); }

// While the IRC reader is up, these four kinds with a "channel." system text are dropped, which
// leaves them to the reader's user-notice path.
void Bus::dispatchOverlayEvent(OverlayEvent ev, std::string_view occurrence) {
  ev.Kind = CanonicalKind(ev.Kind);
  if (ev.System.starts_with("channel.") &&
      (ev.Kind == "raid" || ev.Kind == "resub" || ev.Kind == "subgift" || ev.Kind == "subscribe") && ReaderUp()) {
    return;
  }
  // Watch streaks dedupe on the lowercased user and streak count, for example
  // "e:watch_streak:ann:7". Every other event dedupes on kind, user, message and system text. An
  // occurrence, when given, is appended to the key. Events with an empty kind skip the dedupe.
  std::string key = (ev.Kind == "watch_streak" && ev.StreakCount > 0)
                        ? fmt::format("e:{}:{}:{}", ev.Kind, Lower(ev.User), ev.StreakCount)
                        : fmt::format("e:{}:{}:{}:{}", ev.Kind, ev.User, ev.Message, ev.System);
  if (!occurrence.empty()) key += fmt::format(":{}", occurrence);
  if (!ev.Kind.empty() && !MarkSeen(key)) return;
  // The stored copy keeps its member order. Then the hub gets the event, then each event handler
  // does.
  ordered_json payload = ev;
  if (db_) (void)db_->InsertChatEvent(ev.Kind, EncodeJSON(payload));
  if (hub_) hub_->Broadcast("chat:event", toJSON(ev));
  for (const auto& fn : eventHandlers()) fn(ev);
}

// A mod action without a message id dedupes within a ten-second bucket. At 1234567 s and 1234569 s
// the bucket is 123456 both times, so the second is dropped. At 1234570 s the bucket is new, so
// the action passes.
void Bus::DispatchMod(const std::string& kind, const std::string& target, int64_t duration,
                      const std::string& messageID) {
  std::string key = fmt::format("mod:{}:{}:{}", kind, target, messageID);
  if (messageID.empty()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts_.Clock().time_since_epoch()).count();
    key += fmt::format(":{}", secs / 10);
  }
  if (!MarkSeen(key)) return;
  if (db_) (void)db_->InsertChatModAction(kind, target, duration);
  if (hub_) hub_->Broadcast("chat:mod", toJSON(OverlayMod{kind, target, duration, messageID}));
}

}  // namespace qelm::chat
