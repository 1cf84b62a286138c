#pragma once
// A Twitch chat connection over IRC: login, capabilities, joining channels,
// keep-alive pings, and callbacks for the lines the bus reads. Connect blocks
// for as long as the connection lasts; every callback runs on that thread,
// one line at a time, in arrival order.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/irc_message.h"
#include "core/context.h"
#include "core/error.h"

namespace qelm::chat {

namespace irc {
// Error kinds of Connect and Disconnect.
inline constexpr std::string_view kDisconnectRequested = "irc.disconnect_requested";
inline constexpr std::string_view kLoginFailed = "irc.login_failed";
inline constexpr std::string_view kNotOpen = "irc.not_open";
// Error kinds of Say: the line waits for the connection (it is not sent
// yet), or the account's send limit would need a longer wait than allowed.
inline constexpr std::string_view kQueued = "irc.queued";
inline constexpr std::string_view kRateLimited = "irc.rate_limited";
}  // namespace irc

struct IrcEndpoint {
  std::string Host;
  std::string Port;
  bool TLS = true;
  bool operator==(const IrcEndpoint&) const = default;
};

// "host:port" and "ircs://host:port" are TLS; "irc://host:port" is plain TCP
// (for local peers only).
Result<IrcEndpoint> ParseIrcEndpoint(std::string_view address);
// Twitch's chat server, or the address in QELM_ENDPOINT_IRC (read once).
IrcEndpoint DefaultIrcEndpoint();

struct IrcOptions {
  IrcEndpoint Endpoint = DefaultIrcEndpoint();
  // Extra trust anchors (a PEM file); the system store and SSL_CERT_FILE
  // are always used.
  std::string CAFile;
  std::chrono::milliseconds PingAfter{15000};  // idle time before a PING
  std::chrono::milliseconds PongWait{5000};    // time to wait for its answer
  std::chrono::milliseconds DialTimeout{10000};
  // From the login sent to the server's welcome (001).
  std::chrono::milliseconds LoginTimeout{10000};
  std::vector<std::string> Caps{"twitch.tv/tags", "twitch.tv/commands"};
  // Twitch's send limits per account: this many messages in any window,
  // more for the channel's moderators and its broadcaster. Going past them
  // locks the account out of chat for a while.
  int SendLimit = 20;
  int SendLimitModerator = 100;
  std::chrono::milliseconds SendWindow{30000};
  // Lines said while not connected wait here, the oldest dropped first.
  size_t MaxPending = 20;
};

class IrcClient {
 public:
  using LineHandler = std::function<void(const IrcMessage&)>;

  IrcClient(std::string login, std::string password, IrcOptions opts = {});
  ~IrcClient();
  IrcClient(const IrcClient&) = delete;
  IrcClient& operator=(const IrcClient&) = delete;

  const std::string& Login() const { return login_; }

  // Channels joined (again) each time a connection comes up; a login with or
  // without "#".
  void Join(std::string channel);

  // Set before Connect.
  void OnConnect(std::function<void()> f) { onConnect_ = std::move(f); }
  void OnPrivmsg(LineHandler f) { onPrivmsg_ = std::move(f); }
  void OnUserNotice(LineHandler f) { onUserNotice_ = std::move(f); }
  void OnClearChat(LineHandler f) { onClearChat_ = std::move(f); }
  void OnClearMsg(LineHandler f) { onClearMsg_ = std::move(f); }

  // Connects and reads until the connection ends. No error when the server
  // simply closed (or asked us to reconnect); kDisconnectRequested once
  // Disconnect was called; kLoginFailed when the login was refused;
  // kind::kCanceled once ctx was cancelled, at any step of the way.
  Status Connect(const Context& ctx = Context::Background());
  // Ends the connection (and any later Connect); kNotOpen when not connected.
  Status Disconnect();
  bool Connected() const;

  // Sends a line to the channel: the text's line breaks become spaces and
  // it is cut to kMaxChatChars code points. Within the account's send limit
  // it goes at once; past it, Say waits for a free slot while ctx allows
  // and fails with kRateLimited when the wait would be longer. While not
  // connected the line is queued (bounded, oldest dropped), goes out once
  // the connection is up, and Say fails with kQueued: it was not sent.
  Status Say(const Context& ctx, std::string_view channel, std::string_view text);

  // The send limit now in force: SendLimitModerator while the server says
  // the account moderates (or owns) a joined channel, else SendLimit.
  int SendLimit() const;

 private:
  struct Session;
  struct CancelGate;
  void handleLine(Session& s, const IrcMessage& m);
  // The time a new line may go, taking its slot; nullopt (and nothing
  // taken) when that is further than budget from now. Needs mu_.
  std::optional<std::chrono::steady_clock::time_point> reserveLocked(std::chrono::steady_clock::time_point now,
                                                                     std::chrono::steady_clock::duration budget);
  // Adds a line to the pending queue; true when the oldest was dropped. Needs mu_.
  bool queueLocked(std::string line);

  std::string login_;
  std::string password_;
  IrcOptions opts_;
  std::function<void()> onConnect_;
  LineHandler onPrivmsg_, onUserNotice_, onClearChat_, onClearMsg_;

  mutable std::mutex mu_;
  std::vector<std::string> channels_;
  std::deque<std::string> pending_;  // lines said while not connected
  Session* session_ = nullptr;       // the live connection, if any
  bool disconnectRequested_ = false;
  // When each of the last lines went (or is booked to go), oldest first.
  std::deque<std::chrono::steady_clock::time_point> sentAt_;
  bool elevated_ = false;  // moderator or broadcaster of a joined channel
};

}  // namespace qelm::chat
