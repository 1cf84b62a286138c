/*
 * Runs one EventSub WebSocket session and decodes its messages. RunEventSub dials through
 * opts.Dial, which by default wraps a net::WebSocket in WebSocketSocket. It then loops over
 * ReadEnvelope, which turns each frame into an Envelope or skips it. The message type picks the
 * handler: parseSession for welcomes, ParseRedemption for notifications, parseSessionReconnect for
 * moving to a new connection, and parseRevocation for an ending. A read deadline, renewed after
 * each read from the keepalive window plus a grace, ends a session whose peer goes silent.
 */
#include "twitch/eventsub.h"

#include "applog/log.h"
#include "net/endpoints.h"
#include "net/websocket.h"
#include "twitch/util.h"

namespace qelm::twitch {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Only notifications with this subscription type are read as redemptions; ParseRedemption and the
// drop warning in RunEventSub both compare against it.
constexpr std::string_view kRedemptionAdd = "channel.channel_points_custom_reward_redemption.add";
// How long a fresh connection may take to send its first message, before any keepalive window is
// known; used for the first dial and for each reconnect.
constexpr auto kFirstMessage = std::chrono::seconds(15);
// Upper bound on the Subscribe callback, applied as a timeout on a context derived from the
// session's own.
constexpr auto kSubscribeLimit = std::chrono::seconds(8);
// 1 << 20 is 1,048,576 bytes, the per-message cap handed to the WebSocket in DefaultDial.
constexpr std::size_t kMaxMessage = 1 << 20;

// A WebSocket connection as the session reads it.
class WebSocketSocket final : public Socket {
 public:
  // Reads also end when ctx does, so a stopped session does not wait for
  // its read deadline.
  WebSocketSocket(std::unique_ptr<net::WebSocket> ws, Context ctx) : ws_(std::move(ws)), ctx_(std::move(ctx)) {}
  // 1000 is the WebSocket close code for a normal closure.
  Status Close() override { return ws_->Close(1000); }
  Status ReadJSON(json& out) override {
    auto msg = ws_->Read(ctx_);
    if (!msg) return Fail(msg.error());
    auto parsed = ParseJSON(msg->data);
    // Wrapping the parse failure in kMalformedFrame lets ReadEnvelope skip this one frame instead
    // of ending the session; other read errors keep their own kind.
    if (!parsed) return Fail(Error(std::string(kMalformedFrame), "eventsub frame: " + parsed.error().Message()));
    out = std::move(*parsed);
    return {};
  }
  Status SetReadDeadline(SteadyClock::time_point deadline) override {
    ws_->SetReadDeadline(deadline);
    return {};
  }

 private:
  std::unique_ptr<net::WebSocket> ws_;
  Context ctx_;
};

// Reads one envelope; the context's error wins when it ended meanwhile. A
// frame that arrived but does not read is nullopt, logged: one bad frame
// must not cost the session and the events after it.
Result<std::optional<Envelope>> ReadEnvelope(const Context& ctx, Socket& sock) {
  json raw;
  auto st = sock.ReadJSON(raw);
  if (!st) {
    // The context is checked before the error kind so that a read cut short by a stop reports the
    // context's reason, not whatever the socket returned.
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    if (st.error().Is(kMalformedFrame)) {
      applog::Warn("eventsub frame skipped", {{"error", st.error().Message()}});
      return std::optional<Envelope>();
    }
    // Any other read failure, such as a passed deadline or a closed connection, ends the session.
    return Fail(st.error());
  }
  // A frame that is valid JSON but not an envelope is skipped the same way as one that is not JSON
  // at all.
  auto env = DecodeEnvelope(raw);
  if (!env) {
    applog::Warn("eventsub frame skipped", {{"error", env.error().Message()}});
    return std::optional<Envelope>();
  }
  return std::optional<Envelope>(std::move(*env));
}

}  // namespace

// Writes the camel-case keys that ReadJSON below reads back, so the two must change together.
void to_json(json& j, const Redemption& r) {
  j = json{{"id", r.ID},
           {"userId", r.UserID},
           {"userLogin", r.UserLogin},
           {"userName", r.UserName},
           {"userInput", r.UserInput},
           {"status", r.Status},
           {"rewardId", r.RewardID},
           {"rewardTitle", r.RewardTitle},
           {"rewardCost", r.RewardCost},
           {"redeemedAt", r.RedeemedAt}};
}

void ReadJSON(const JSONReader& j, Redemption& r) {
  r.ID = Str(j, "id");
  r.UserID = Str(j, "userId");
  r.UserLogin = Str(j, "userLogin");
  r.UserName = Str(j, "userName");
  r.UserInput = Str(j, "userInput");
  r.Status = Str(j, "status");
  r.RewardID = Str(j, "rewardId");
  r.RewardTitle = Str(j, "rewardTitle");
  r.RewardCost = Int<int>(j, "rewardCost");
  r.RedeemedAt = Str(j, "redeemedAt");
}

// The reward's id, title and cost come from the nested reward object, not from the event's top
// level.
Redemption RedemptionFromTwitch(const JSONReader& e) {
  Redemption r;
  r.ID = Str(e, "id");
  r.UserID = Str(e, "user_id");
  r.UserLogin = Str(e, "user_login");
  r.UserName = Str(e, "user_name");
  r.UserInput = Str(e, "user_input");
  r.Status = Str(e, "status");
  r.RedeemedAt = Str(e, "redeemed_at");
  JSONReader reward = Object(e, "reward");
  r.RewardID = Str(reward, "id");
  r.RewardTitle = Str(reward, "title");
  r.RewardCost = Int<int>(reward, "cost");
  return r;
}

// A non-object frame fails at once. Otherwise the fields are all read first, and a single r.Ok()
// check after the five metadata fields reports any problem the readers recorded.
Result<Envelope> DecodeEnvelope(const json& j) {
  if (!j.is_object()) return Fail("eventsub message is not an object");
  Envelope env;
  JSONReader r(j);
  JSONReader m = Object(r, "metadata");
  env.Metadata.MessageID = Str(m, "message_id");
  env.Metadata.MessageType = Str(m, "message_type");
  env.Metadata.MessageTimestamp = Str(m, "message_timestamp");
  env.Metadata.SubscriptionType = Str(m, "subscription_type");
  env.Metadata.SubscriptionVersion = Str(m, "subscription_version");
  if (!r.Ok()) return Failf("eventsub message: {}", r.Err());
  // A missing payload leaves Payload default-constructed, so the reader for each message type then
  // finds no members.
  if (const json* payload = r.Member("payload").Value()) env.Payload = *payload;
  return env;
}

Result<SessionInfo> parseSession(const json& payload) {
  JSONReader r(payload);
  JSONReader session = Object(r, "session");
  SessionInfo s;
  s.ID = Str(session, "id");
  s.KeepaliveSeconds = Int<int>(session, "keepalive_timeout_seconds");
  s.ReconnectURL = Str(session, "reconnect_url");
  if (!r.Ok()) return FailWrap("eventsub welcome", Error(r.Err()));
  // A blank or space-only id fails here, because RunEventSub hands this id to Subscribe.
  if (TrimSpace(s.ID).empty()) return Fail("eventsub welcome missing session id");
  // Example: a welcome without keepalive_timeout_seconds reads 0 here and becomes 30. With the
  // default 2 s grace, each read must then arrive within 32 s.
  if (s.KeepaliveSeconds <= 0) s.KeepaliveSeconds = 30;
  return s;
}

SessionInfo parseSessionReconnect(const json& payload) {
  JSONReader r(payload);
  JSONReader session = Object(r, "session");
  SessionInfo s;
  s.ID = Str(session, "id");
  s.KeepaliveSeconds = Int<int>(session, "keepalive_timeout_seconds");
  s.ReconnectURL = std::string(TrimSpace(Str(session, "reconnect_url")));
  // An unreadable payload yields an empty SessionInfo, and its empty ReconnectURL makes
  // RunEventSub end the session.
  if (!r.Ok()) return {};
  return s;
}

std::pair<std::string, std::string> parseRevocation(const json& payload) {
  JSONReader r(payload);
  JSONReader sub = Object(r, "subscription");
  std::pair<std::string, std::string> out{Str(sub, "status"), Str(sub, "type")};
  if (!r.Ok()) return {};
  return out;
}

std::pair<Redemption, bool> ParseRedemption(const Envelope& env) {
  // Both checks are needed: other subscription types also arrive as notifications, and other
  // message types never carry a redemption event.
  if (env.Metadata.MessageType != "notification" ||
      env.Metadata.SubscriptionType != kRedemptionAdd) {
    return {{}, false};
  }
  JSONReader r(env.Payload);
  Redemption red = RedemptionFromTwitch(Object(r, "event"));
  // A redemption without a nonblank id or reward id counts as not found, which RunEventSub logs as
  // dropped.
  if (!r.Ok() || TrimSpace(red.ID).empty() || TrimSpace(red.RewardID).empty()) return {{}, false};
  return {std::move(red), true};
}

Result<std::unique_ptr<Socket>> DefaultDial(const Context& ctx, const std::string& url) {
  net::WebSocketOptions opt;
  opt.handshakeTimeout = std::chrono::seconds(10);
  opt.useProxy = false;
  // Twitch's messages are small; a cap keeps a broken or hostile peer from
  // filling memory.
  opt.maxMessage = kMaxMessage;
  auto ws = net::WebSocket::Dial(ctx, url, opt);
  if (!ws) return Fail(ws.error());
  // The socket keeps ctx, so its reads end when the session's context ends as well as at the
  // deadline.
  return std::unique_ptr<Socket>(new WebSocketSocket(std::move(*ws), ctx));
}

Status RunEventSub(const Context& ctx, EventSubOptions opts) {
  if (opts.URL.empty()) opts.URL = net::Endpoint("EVENTSUB");
  if (!opts.Dial) opts.Dial = DefaultDial;
  // A zero or negative KeepaliveGrace becomes 2 s. The grace is added to every keepalive window,
  // so a keepalive arriving slightly late does not end the session.
  std::chrono::nanoseconds grace = opts.KeepaliveGrace > std::chrono::nanoseconds(0) ? opts.KeepaliveGrace
                                                                                     : std::chrono::seconds(2);

  auto dialed = opts.Dial(ctx, opts.URL);
  if (!dialed) return FailWrap("eventsub dial", dialed.error());
  std::unique_ptr<Socket> conn = std::move(*dialed);
  // Closer closes whatever conn holds when the function returns by any path. Because it holds a
  // reference, after a reconnect it closes the new connection, not the old one.
  struct Closer {
    std::unique_ptr<Socket>& c;
    ~Closer() {
      if (c) (void)c->Close();
    }
  } closer{conn};

  // Until a welcome tells the keepalive, the first message must arrive within 15 s.
  if (auto st = conn->SetReadDeadline(SteadyClock::now() + kFirstMessage); !st) return st;
  // Window used before a welcome has set one: after the first frame, even a skipped one, the
  // deadline becomes 30 s plus grace.
  std::chrono::nanoseconds window = std::chrono::seconds(30);
  // Stays true until the first welcome is handled, so Subscribe runs once per RunEventSub call:
  // not again on a repeated welcome, and not after a reconnect.
  bool welcomeDue = true;

  for (;;) {
    // A stop is noticed here between messages as well as inside reads.
    if (auto err = ctx.Err(); !err) return err;
    auto read = ReadEnvelope(ctx, *conn);
    if (!read) return Fail(read.error());
    (void)conn->SetReadDeadline(SteadyClock::now() + window + grace);
    if (!*read) continue;
    const std::optional<Envelope>& env = *read;

    // Message types not handled below, such as keepalives, only renew the deadline set above.
    const std::string& type = env->Metadata.MessageType;
    if (type == "session_welcome") {
      auto session = parseSession(env->Payload);
      if (!session) return Fail(session.error());
      window = std::chrono::seconds(session->KeepaliveSeconds);
      (void)conn->SetReadDeadline(SteadyClock::now() + window + grace);
      if (welcomeDue) {
        // A missing Subscribe is only found at the first welcome, after the connection is already
        // open.
        if (!opts.Subscribe) return Fail("eventsub subscribe is not configured");
        Context subCtx = ctx.WithTimeout(kSubscribeLimit);
        // A failed subscribe ends the session, and its status is returned unchanged.
        if (auto st = opts.Subscribe(subCtx, session->ID); !st) return st;
      }
      welcomeDue = false;
    } else if (type == "notification") {
      if (opts.OnRedemption) {
        auto [r, ok] = ParseRedemption(*env);
        if (ok) {
          opts.OnRedemption(r);
        } else if (env->Metadata.SubscriptionType == kRedemptionAdd) {
          // Lost to the streamer unless someone can find it again.
          JSONReader e(env->Payload);
          // The event id is read raw with AsText because the full parse failed, possibly on that
          // very field.
          applog::Warn("eventsub redemption dropped",
                       {{"id", e.Member("event").Member("id").AsText()}, {"message", env->Metadata.MessageID}});
        }
      }
    } else if (type == "session_reconnect") {
      SessionInfo next = parseSessionReconnect(env->Payload);
      if (next.ReconnectURL.empty()) return Fail("eventsub reconnect url is empty");
      auto redialed = opts.Dial(ctx, next.ReconnectURL);
      if (!redialed) return FailWrap("eventsub reconnect dial", redialed.error());
      std::unique_ptr<Socket> fresh = std::move(*redialed);
      // The new connection gets the same 15 s first-message limit as the first dial.
      if (auto st = fresh->SetReadDeadline(SteadyClock::now() + kFirstMessage); !st) {
        (void)fresh->Close();
        return st;
      }
      // Reads from the new socket while the old one is still open but not being read.
      auto firstRead = ReadEnvelope(ctx, *fresh);
      if (!firstRead) {
        (void)fresh->Close();
        return FailWrap("eventsub reconnect welcome", firstRead.error());
      }
      // Anything other than a readable welcome, an unreadable frame included, closes the new
      // socket and ends the session; Closer then closes the old one.
      if (!*firstRead || (*firstRead)->Metadata.MessageType != "session_welcome") {
        (void)fresh->Close();
        return Failf("eventsub reconnect expected welcome, got {}", *firstRead ? (*firstRead)->Metadata.MessageType : "an unreadable frame");
      }
      const Envelope* first = &**firstRead;
      // A welcome whose payload does not parse is still accepted; the keepalive window is then
      // left as it was.
      auto session = parseSession(first->Payload);
      // The old connection stays open until the new one has welcomed us, so
      // no event is lost in between.
      (void)conn->Close();
      conn = std::move(fresh);
      if (session) window = std::chrono::seconds(session->KeepaliveSeconds);
      (void)conn->SetReadDeadline(SteadyClock::now() + window + grace);
      welcomeDue = false;
    } else if (type == "revocation") {
      auto [status, subType] = parseRevocation(env->Payload);
      // A revocation always ends the session, with the subscription's type and status in the
      // error.
      return Failf("eventsub revoked {}: {}", subType, status);
    }
  }
}

}  // namespace qelm::twitch
