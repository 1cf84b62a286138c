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
  std::vector<std::string> Caps{"twitch.tv/tags", "twitch.tv/commands"};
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

  // Queues a line for the channel; sent once connected.
  void Say(std::string_view channel, std::string_view text);

 private:
  struct Session;
  struct CancelGate;
  void handleLine(Session& s, const IrcMessage& m);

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
};

}  // namespace qelm::chat
