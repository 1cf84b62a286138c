/*
 * Parses IRC endpoint addresses and runs one Twitch chat connection at a time on the thread that
 * calls Connect. Connect builds a Session on its own stack and publishes it in session_ under mu_.
 * It then drives resolve, connect, an optional TLS handshake, login, reading and keep-alive pings
 * on the session's io_context until close leaves no work. Other threads never touch the session
 * directly: Join, Say and Disconnect post work to its io_context, and a context cancel reaches it
 * through a shared CancelGate. Say books each line into the send-limit window kept in sentAt_.
 * Lines said while no welcomed session exists wait in pending_ until the server's 001 welcome
 * sends them.
 */
#include "core/chat/irc_client.h"

#include <cstdlib>
#include <list>
#include <optional>

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include "applog/log.h"
#include "core/chat/text.h"
#include "net/endpoints.h"

namespace qelm::chat {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

Result<IrcEndpoint> ParseIrcEndpoint(std::string_view address) {
  std::string a = Trim(address);
  IrcEndpoint ep;
  if (a.starts_with("irc://")) {
    ep.TLS = false;
    a.erase(0, 6);
  } else if (a.starts_with("ircs://")) {
    a.erase(0, 7);
  }
  while (!a.empty() && a.back() == '/') a.pop_back();
  // rfind rather than find, so the colons inside an IPv6 host stay in the host; a colon in the
  // first or last place means the host or the port would be empty.
  auto colon = a.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == a.size()) {
    return Failf("irc address {} must be host:port", Quote(address));
  }
  ep.Host = a.substr(0, colon);
  ep.Port = a.substr(colon + 1);
  // Brackets are removed only when something sits between them, so "[]" stays as it is.
  if (ep.Host.size() > 2 && ep.Host.front() == '[' && ep.Host.back() == ']') {
    ep.Host = ep.Host.substr(1, ep.Host.size() - 2);
  }
  for (char c : ep.Port) {
    if (c < '0' || c > '9') return Failf("irc address {} has a bad port", Quote(address));
  }
  return ep;
}

// Parsed once, on the first call. When the address that net::Endpoint gives for "IRC" does not
// parse, this falls back to Twitch's TLS chat server.
IrcEndpoint DefaultIrcEndpoint() {
  static const IrcEndpoint ep = [] {
    if (auto parsed = ParseIrcEndpoint(net::Endpoint("IRC"))) return *parsed;
    return IrcEndpoint{"irc.chat.twitch.tv", "6697", true};
  }();
  return ep;
}

// One live connection. Everything here runs on the thread inside Connect,
// except what other threads post to the io_context.
struct IrcClient::Session {
  asio::io_context ioc;
  ssl::context tlsCtx{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream{ioc, tlsCtx};
  bool tls = true;
  // Lines with CR LF appended. The front line stays in place until its async_write completes, so
  // its buffer outlives the write.
  std::deque<std::string> writes;
  // True while an async_write is in flight; at most one runs at a time, which async_write
  // requires.
  bool writing = false;
  bool closed = false;
  // Set under mu_ on the 001 welcome; Say, Join and Connected treat the session as usable only
  // after it.
  bool welcomed = false;
  Status result;  // what Connect returns
  // Time of the last line read; the ping timer sends a PING once PingAfter passes without one.
  std::chrono::steady_clock::time_point lastRead = std::chrono::steady_clock::now();
  // When the unanswered PING went out. Any read clears it, so any line counts as the answer.
  std::optional<std::chrono::steady_clock::time_point> pingSent;
  asio::steady_timer pingTimer{ioc};
  // Serves two deadlines in turn: first the connect deadline, then the login deadline armed in
  // login.
  asio::steady_timer dialTimer{ioc};
  tcp::resolver resolver{ioc};
  // Lines booked for a later slot of the send limit.
  std::list<asio::steady_timer> paced;

  tcp::socket& sock() { return stream.next_layer(); }

  // Idempotent: the first reason wins and becomes Connect's result. Closing the socket and
  // cancelling every timer and the resolver leaves the io_context with no pending work once the
  // aborted handlers have run, so ioc.run returns.
  void close(Status why) {
    if (closed) return;
    closed = true;
    result = std::move(why);
    boost::system::error_code ec;
    sock().shutdown(tcp::socket::shutdown_both, ec);
    sock().close(ec);
    // Nothing may keep the loop alive once closed: an armed dial timer would
    // hold a cancelled connection attempt open for its full time.
    pingTimer.cancel();
    dialTimer.cancel();
    resolver.cancel();
    for (auto& t : paced) t.cancel();
  }

  // Sends line at `at` (at once when that has passed).
  void sendAt(std::chrono::steady_clock::time_point at, std::string line) {
    if (at <= std::chrono::steady_clock::now()) {
      send(std::move(line));
      return;
    }
    // Each booked line gets its own timer in a std::list. List iterators stay valid while other
    // entries are added or erased, so the handler can erase its own entry.
    paced.emplace_back(ioc, at);
    auto it = std::prev(paced.end());
    it->async_wait([this, it, line = std::move(line)](boost::system::error_code ec) mutable {
      // Erased even when cancelled by close, so paced keeps no dead timers; a cancelled line is
      // not sent.
      paced.erase(it);
      if (!ec) send(std::move(line));
    });
  }

  // Does nothing once closed. Otherwise it queues the line and starts the write chain only when
  // none is running, so lines go out in send order.
  void send(std::string line) {
    if (closed) return;
    writes.push_back(std::move(line) + "\r\n");
    if (!writing) flush();
  }

  // Writes the front line; on success it pops that line and calls itself for the next. A write
  // error closes the session with that error.
  void flush() {
    if (writes.empty() || closed) {
      writing = false;
      return;
    }
    writing = true;
    auto done = [this](boost::system::error_code ec, size_t) {
      if (ec) {
        close(Fail(Error("irc write: " + ec.message())));
        return;
      }
      writes.pop_front();
      flush();
    };
    if (tls) {
      asio::async_write(stream, asio::buffer(writes.front()), done);
    } else {
      asio::async_write(sock(), asio::buffer(writes.front()), done);
    }
  }
};

// The login is trimmed here; the password is kept as given and sent after PASS.
IrcClient::IrcClient(std::string login, std::string password, IrcOptions opts)
    : login_(Trim(login)), password_(std::move(password)), opts_(std::move(opts)) {}

// Only requests the close of a live session; the destructor does not wait for Connect to return.
IrcClient::~IrcClient() { (void)Disconnect(); }

// Empty names and duplicates are ignored. The channel is remembered for every later connection. A
// JOIN goes out now only when a session is already welcomed; otherwise the 001 handler joins all
// stored channels.
void IrcClient::Join(std::string channel) {
  std::string c = ChannelLogin(channel);
  if (c.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& have : channels_) {
    if (have == c) return;
  }
  channels_.push_back(c);
  if (session_ && session_->welcomed) {
    // Posted rather than sent directly, because Session state belongs to the Connect thread.
    asio::post(session_->ioc, [s = session_, c] { s->send("JOIN #" + c); });
  }
}

bool IrcClient::Connected() const {
  std::lock_guard lock(mu_);
  return session_ != nullptr && session_->welcomed;
}

// Sets disconnectRequested_ even when there is no session, so every later Connect fails at once
// with kDisconnectRequested.
Status IrcClient::Disconnect() {
  std::lock_guard lock(mu_);
  disconnectRequested_ = true;
  if (!session_) return Fail(Error(std::string(irc::kNotOpen), "connection not open"));
  asio::post(session_->ioc, [s = session_] {
    s->close(Fail(Error(std::string(irc::kDisconnectRequested), "client called Disconnect()")));
  });
  return {};
}

int IrcClient::SendLimit() const {
  std::lock_guard lock(mu_);
  return elevated_ ? opts_.SendLimitModerator : opts_.SendLimit;
}

// Worked example with a limit of 20 and a 30 s window: 20 lines went at t=0..19 s and now is t=25
// s. None has aged out, and the 20th-from-last went at 0 s, so the new line is booked at 30 s. A
// budget under 5 s makes this return nullopt instead.
std::optional<std::chrono::steady_clock::time_point> IrcClient::reserveLocked(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration budget) {
  // Each slot comes back one window after the line that took it, so no
  // window ever holds more lines than the limit.
  while (!sentAt_.empty() && sentAt_.front() + opts_.SendWindow <= now) sentAt_.pop_front();
  // A limit below 1 is read as 1, so the index below stays in range.
  const size_t limit = static_cast<size_t>(std::max(1, elevated_ ? opts_.SendLimitModerator : opts_.SendLimit));
  auto at = now;
  // A slot frees up when the line `limit` places back leaves the window.
  if (sentAt_.size() >= limit) at = sentAt_[sentAt_.size() - limit] + opts_.SendWindow;
  // Booked lines keep their order.
  if (!sentAt_.empty() && sentAt_.back() > at) at = sentAt_.back();
  // Nothing is pushed when the line is refused, so a refused line takes no slot.
  if (at - now > budget) return std::nullopt;
  sentAt_.push_back(at);
  return at;
}

// MaxPending below 1 is read as 1, so the newest line is always kept. For example, with MaxPending
// 20 the 21st line raises the size to 21 and the first line is dropped.
bool IrcClient::queueLocked(std::string line) {
  pending_.push_back(std::move(line));
  if (pending_.size() <= std::max<size_t>(1, opts_.MaxPending)) return false;
  pending_.pop_front();
  return true;
}

Status IrcClient::Say(const Context& ctx, std::string_view channel, std::string_view text) {
  std::string c = ChannelLogin(channel);
  // A line break in the text would start a second IRC command.
  std::string t(text);
  for (char& ch : t) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  // Twitch drops a longer message whole.
  t = CutCodePoints(t, kMaxChatChars);
  std::string line = "PRIVMSG #" + c + " :" + t;
  // Used both before and after the wait, because the session may go away while Say sleeps outside
  // the lock.
  auto queued = [&](std::unique_lock<std::mutex>& lock) -> Status {
    const bool dropped = queueLocked(std::move(line));
    const size_t waiting = pending_.size();
    // The lock is released before logging, so the warning does not hold mu_.
    lock.unlock();
    if (dropped) {
      applog::Warn("chat line dropped: too many waiting for the connection",
                   {{"login", login_}, {"waiting", std::to_string(waiting)}});
    }
    return Fail(Error(std::string(irc::kQueued),
                      "chat is not connected: the message waits for the connection and was not sent yet"));
  };

  std::unique_lock lock(mu_);
  if (!session_ || !session_->welcomed) return queued(lock);
  const auto now = std::chrono::steady_clock::now();
  // The budget is what remains of ctx, so Say never books a slot it could not wait for within
  // ctx's time.
  auto at = reserveLocked(now, ctx.Remaining());
  if (!at) {
    const int limit = elevated_ ? opts_.SendLimitModerator : opts_.SendLimit;
    lock.unlock();
    return Fail(Error(std::string(irc::kRateLimited),
                      fmt::format("chat send limit reached ({} messages per {} s for {}): try again shortly", limit,
                                  std::chrono::duration_cast<std::chrono::seconds>(opts_.SendWindow).count(),
                                  login_)));
  }
  // A future slot is waited out without holding mu_, so other senders and the reader thread can go
  // on; the slot stays booked in sentAt_ meanwhile.
  if (*at > now) {
    lock.unlock();
    // A failed sleep ends Say without sending, and the slot already booked stays in sentAt_.
    if (!ctx.SleepFor(*at - now)) {
      if (auto err = ctx.Err(); !err) return err;
      return Fail(Error(std::string(kind::kCanceled), "context canceled"));
    }
    lock.lock();
    // The session may have gone while Say slept; the line then joins the pending queue instead.
    if (!session_ || !session_->welcomed) return queued(lock);
  }
  // Posted while mu_ is still held, so session_ cannot be unpublished between the check and the
  // post; the Connect thread does the actual write.
  asio::post(session_->ioc, [s = session_, line = std::move(line)]() mutable { s->send(std::move(line)); });
  return {};
}

// Runs on the Connect thread for each parsed line. PING is answered at once, 001 completes the
// login, and USERSTATE sets elevated_. A NOTICE before the welcome is checked for login failure,
// and RECONNECT ends the session without error. The four chat commands go to their callbacks;
// anything else is ignored.
void IrcClient::handleLine(Session& s, const IrcMessage& m) {
  const std::string& cmd = m.Command;
  if (cmd == "PING") {
    // Trailing echoes the server's token back in the PONG.
    s.send("PONG :" + m.Trailing());
    return;
  }
  if (cmd == "PONG") return;
  if (cmd == "001") {
    s.dialTimer.cancel();  // the login deadline
    std::vector<std::string> chans;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> pending;
    {
      std::lock_guard lock(mu_);
      s.welcomed = true;
      chans = channels_;
      // Lines that waited go out within the send limit like any other.
      const auto now = std::chrono::steady_clock::now();
      for (auto& l : pending_) {
        // With a 24-hour budget a line is booked however far the limit pushes it; if it is refused
        // anyway, it goes out now.
        auto at = reserveLocked(now, std::chrono::hours(24));
        pending.emplace_back(at.value_or(now), std::move(l));
      }
      // Cleared under the same lock that set welcomed. A concurrent Say therefore either queues
      // before this flush or sees a welcomed session and posts directly.
      pending_.clear();
    }
    // Sent after mu_ is released. The JOINs are queued before the waiting lines so that those
    // lines reach channels already joined.
    for (const auto& c : chans) s.send("JOIN #" + c);
    for (auto& [at, l] : pending) s.sendAt(at, std::move(l));
    // Runs on the Connect thread once the JOINs are queued, not once they are written.
    if (onConnect_) onConnect_();
    return;
  }
  if (cmd == "USERSTATE") {
    // Twitch's state of this account in a channel: a moderator or the
    // broadcaster may send more.
    std::string badges = m.Tag("badges");
    std::string channel = m.Params.empty() ? std::string() : ChannelLogin(m.Params.front());
    // Elevated when the mod tag is 1, when a broadcaster or moderator badge is present, or when
    // the channel is the account's own login. There is one flag for the whole client: the last
    // USERSTATE from any channel sets it.
    bool elevated = m.Tag("mod") == "1" || badges.find("broadcaster/") != std::string::npos ||
                    badges.find("moderator/") != std::string::npos || (!channel.empty() && channel == Lower(login_));
    std::lock_guard lock(mu_);
    elevated_ = elevated;
    return;
  }
  // Before the welcome, only the listed login-failure texts close the session, with kLoginFailed;
  // other notices are ignored. After the welcome, NOTICE matches none of the commands below and is
  // ignored too.
  if (cmd == "NOTICE" && !s.welcomed) {
    // Lower-cased so the match ignores case.
    std::string text = Lower(m.Trailing());
    if (text.find("login authentication failed") != std::string::npos ||
        text.find("improperly formatted auth") != std::string::npos ||
        text.find("login unsuccessful") != std::string::npos) {
      s.close(Fail(Error(std::string(irc::kLoginFailed), "login authentication failed")));
    }
    return;
  }
  if (cmd == "RECONNECT") {
    s.close({});  // Twitch asks us to come back: a plain close, the caller redials
    return;
  }
  if (cmd == "PRIVMSG") {
    if (onPrivmsg_) onPrivmsg_(m);
  } else if (cmd == "USERNOTICE") {
    if (onUserNotice_) onUserNotice_(m);
  } else if (cmd == "CLEARCHAT") {
    if (onClearChat_) onClearChat_(m);
  } else if (cmd == "CLEARMSG") {
    if (onClearMsg_) onClearMsg_(m);
  }
}

// Lets a context's cancel close the live connection from any thread, for as
// long as Connect runs; the callback may outlive the client itself.
struct IrcClient::CancelGate {
  std::mutex mu;
  // Cleared under mu by Connect's CloseGate before the Session leaves scope, so a late cancel
  // callback posts nothing.
  Session* session = nullptr;
};

// All steps are set up as async handlers on s.ioc, then ioc.run blocks until close leaves no work.
// The handlers capture this frame's locals by reference, and all of them run inside ioc.run.
Status IrcClient::Connect(const Context& ctx) {
  // The session lives on this thread's stack; session_ points to it only while Connect runs.
  Session s;
  s.tls = opts_.Endpoint.TLS;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the publishing. A Disconnect before this point is seen
    // through the flag, and one after it posts a close to the published session.
    if (disconnectRequested_) {
      return Fail(Error(std::string(irc::kDisconnectRequested), "client called Disconnect()"));
    }
    // Only one Connect may run per client at a time.
    if (session_) return Fail("irc client is already connected");
    session_ = &s;
  }
  // Runs on every return path, including the early return on a TLS error below.
  struct Unpublish {
    IrcClient* c;
    ~Unpublish() {
      std::lock_guard lock(c->mu_);
      c->session_ = nullptr;
    }
  } unpublish{this};

  auto gate = std::make_shared<CancelGate>();
  gate->session = &s;
  // The callback holds the gate, not the client or the session, so it may fire after Connect has
  // returned; it posts a close only while the gate still names a session.
  auto onCancel = ctx.OnCancel([gate] {
    std::lock_guard lock(gate->mu);
    if (gate->session) {
      asio::post(gate->session->ioc, [s = gate->session] {
        s->close(Fail(Error(std::string(kind::kCanceled), "context canceled")));
      });
    }
  });
  // Destroyed before onCancel, unpublish and s, so a cancel that arrives during teardown finds the
  // gate empty.
  struct CloseGate {
    std::shared_ptr<CancelGate> g;
    ~CloseGate() {
      std::lock_guard lock(g->mu);
      g->session = nullptr;
    }
  } closeGate{gate};

  if (s.tls) {
    boost::system::error_code ec;
    // An error from the system store is ignored; only a CAFile that fails to load ends Connect.
    s.tlsCtx.set_default_verify_paths(ec);
    if (!opts_.CAFile.empty()) {
      s.tlsCtx.load_verify_file(opts_.CAFile, ec);
      if (ec) return Fail(Error("irc tls: load ca file: " + ec.message()));
    }
    // On the stream itself: its SSL object was made before these settings.
    s.stream.set_verify_mode(ssl::verify_peer);
    // The server's certificate must match the configured host name.
    s.stream.set_verify_callback(ssl::host_name_verification(opts_.Endpoint.Host));
    boost::system::error_code addrEc;
    // SNI is set only for a host name. make_address succeeding means the host is a literal IP
    // address, and SNI does not carry those.
    asio::ip::make_address(opts_.Endpoint.Host, addrEc);
    if (addrEc) SSL_set_tlsext_host_name(s.stream.native_handle(), opts_.Endpoint.Host.c_str());
  }

  // async_read_until may read past the newline; the extra bytes stay in buf for the next read.
  std::string buf;
  // The cap on the dynamic buffer: a line longer than this makes the read fail with not_found.
  const size_t maxLine = 64 * 1024;

  // A std::function so that onRead and readMore can refer to each other; each read schedules the
  // next until the session closes.
  std::function<void()> readMore;
  auto onRead = [&](boost::system::error_code ec, size_t n) {
    if (ec) {
      if (!s.closed) {
        // End of stream, and a TLS stream truncated without close_notify, both count as the server
        // closing; Connect then returns no error.
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
          s.close({});
        } else if (ec == asio::error::not_found) {
          // The buffer filled up without a line end.
          s.close(Fail(fmt::format("irc read: the server sent a line longer than {} bytes", maxLine)));
        } else {
          s.close(Fail(Error("irc read: " + ec.message())));
        }
      }
      return;
    }
    s.lastRead = std::chrono::steady_clock::now();
    s.pingSent.reset();
    // n counts bytes up to and including the newline; ParseIrcLine strips the CR LF.
    std::string line = buf.substr(0, n);
    buf.erase(0, n);
    IrcMessage m;
    if (ParseIrcLine(line, m)) handleLine(s, m);
    if (!s.closed) readMore();
  };
  readMore = [&] {
    if (s.tls) {
      asio::async_read_until(s.stream, asio::dynamic_buffer(buf, maxLine), "\n", onRead);
    } else {
      asio::async_read_until(s.sock(), asio::dynamic_buffer(buf, maxLine), "\n", onRead);
    }
  };

  // The timer checks at a fifth of the shorter of PingAfter and PongWait, and at least 10 ms
  // apart. With the defaults of 15 s and 5 s, it fires every 1 s.
  const auto tick = std::max(std::chrono::milliseconds(10), std::min(opts_.PingAfter, opts_.PongWait) / 5);
  std::function<void()> armPing = [&] {
    s.pingTimer.expires_after(tick);
    s.pingTimer.async_wait([&](boost::system::error_code ec) {
      if (ec || s.closed) return;
      auto now = std::chrono::steady_clock::now();
      // A pending PING fails the connection once PongWait has passed; otherwise a PING is sent
      // after PingAfter of idle time.
      if (s.pingSent) {
        if (now - *s.pingSent > opts_.PongWait) {
          s.close(Fail("irc: no answer to ping"));
          return;
        }
      } else if (now - s.lastRead > opts_.PingAfter) {
        s.pingSent = now;
        s.send("PING :tmi.twitch.tv");
      }
      armPing();
    });
  };

  // Queued in order: the CAP requests and CAP END, then PASS, NICK and USER. The single write
  // chain keeps that order on the wire.
  auto login = [&] {
    // One request per capability: a server that lacks one refuses only that.
    for (const auto& c : opts_.Caps) s.send("CAP REQ :" + c);
    if (!opts_.Caps.empty()) s.send("CAP END");
    s.send("PASS " + password_);
    s.send("NICK " + login_);
    s.send("USER " + login_ + " 8 * :" + login_);
    // Reset so that the first ping counts idle time from the login, not from when the Session was
    // created.
    s.lastRead = std::chrono::steady_clock::now();
    // A server that takes the login and never answers would hold the
    // connection up as if it worked.
    s.dialTimer.expires_after(opts_.LoginTimeout);
    // Re-arms dialTimer as the login deadline; the 001 handler cancels it.
    s.dialTimer.async_wait([&](boost::system::error_code ec) {
      if (!ec && !s.welcomed && !s.closed) {
        s.close(Fail(fmt::format("irc: no welcome from the server within {} ms of the login",
                                 opts_.LoginTimeout.count())));
      }
    });
    readMore();
    armPing();
  };

  auto& dialTimer = s.dialTimer;
  // The connect deadline covers the resolve, the TCP connect and the TLS handshake; whichever step
  // ends the attempt cancels it.
  dialTimer.expires_after(opts_.DialTimeout);
  dialTimer.async_wait([&](boost::system::error_code ec) {
    if (!ec) s.close(Fail("irc: connect timed out"));
  });
  s.resolver.async_resolve(opts_.Endpoint.Host, opts_.Endpoint.Port, [&](boost::system::error_code ec,
                                                                       tcp::resolver::results_type eps) {
    // A cancel or a Disconnect may have closed the session while the resolve ran.
    if (s.closed) return;
    if (ec) {
      s.close(Fail(Error("irc resolve: " + ec.message())));
      dialTimer.cancel();
      return;
    }
    asio::async_connect(s.sock(), eps, [&](boost::system::error_code ec2, const tcp::endpoint&) {
      if (s.closed) return;
      if (ec2) {
        s.close(Fail(Error("irc dial: " + ec2.message())));
        dialTimer.cancel();
        return;
      }
      if (!s.tls) {
        dialTimer.cancel();
        login();
        return;
      }
      // Whatever its outcome, the handshake's result cancels the connect deadline.
      s.stream.async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec3) {
        dialTimer.cancel();
        if (s.closed) return;
        if (ec3) {
          s.close(Fail(Error("irc tls: " + ec3.message())));
          return;
        }
        login();
      });
    });
  });

  // run returns once close has stopped the timers, the resolver and the socket work. An exception
  // thrown out of a handler becomes the result instead.
  try {
    s.ioc.run();
  } catch (const std::exception& e) {
    s.result = Fail(Error(std::string("irc: ") + e.what()));
  }
  return s.result;
}

}  // namespace qelm::chat
