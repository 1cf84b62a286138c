/*
 * Implements a WebSocket client on Boost.Beast. Each connection owns an io_context that runs on
 * its own background thread. Dial resolves and connects to the peer or to an http proxy, opens a
 * CONNECT tunnel when a proxy applies, does the TLS handshake with a name check, and then the
 * WebSocket handshake. Every step, and later every read, write, ping and close, goes through
 * Impl::Run, which posts the operation to the I/O thread and blocks the caller until it completes,
 * its deadline passes or the context ends. writeMu allows one outgoing operation at a time, and mu
 * guards the state shared with the I/O thread.
 */
#include "net/websocket.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/task_group.h"
#include "core/base64.h"

namespace qelm::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace wsock = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// Decodes %XX escapes in the proxy's user info before that is Base64-encoded. Other characters, +
// included, are copied as they are.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Used to leave out SNI for a literal address, since only host names go in the server name
// extension.
bool IsIPAddress(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct WebSocket::Impl {
  using PlainStream = wsock::stream<beast::tcp_stream>;
  using SecureStream = wsock::stream<beast::ssl_stream<beast::tcp_stream>>;

  asio::io_context io;
  // The work guard keeps io.run() from returning while no operation is pending, so the thread
  // stays up as long as Impl exists.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  // Dial sets exactly one of plain and secure, according to whether the scheme is ws or wss.
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<SecureStream> secure;
  tcp::resolver resolver{io};
  std::jthread thread;

  std::mutex mu;  // guards the fields below and pairs with cv
  std::condition_variable_any cv;
  SteadyTime readDeadline{};
  std::optional<int> closeCode;
  std::string closeReason;
  std::function<void(std::string_view)> onPong;
  std::function<void(std::string_view)> onPing;
  // Set once a read fails or Close runs; after that, Read fails at once with kClosed.
  bool broken = false;

  std::mutex writeMu;  // one write (data, ping, close) at a time
  // Set by Close before it sends anything. Later writes and pings then fail with kClosed, and a
  // second Close returns at once.
  bool closeSent = false;
  // 0 means no limit; Dial passes this value on as read_message_max.
  std::size_t maxMessage = 0;

  Impl() { thread = core::StartThread([this] { io.run(); }); }
  ~Impl() {
    // Abort and stop run on the I/O thread, where the socket is used. The join waits for that
    // thread, so no handler runs after the members are gone.
    asio::post(io, [this] {
      Abort();
      io.stop();
    });
    thread.join();
  }

  // The TCP layer under whichever stream exists; Dial must have created one first.
  beast::tcp_stream& Lowest() {
    return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
  }
  // On the I/O thread: ends every pending operation on the connection.
  void Abort() {
    resolver.cancel();
    beast::error_code ec;
    // Closing the socket makes every pending resolve, read, write or handshake complete with an
    // error, which is how Run ends an operation that is late or canceled.
    if (plain || secure) Lowest().socket().close(ec);
  }

  struct Outcome {
    beast::error_code ec;
    std::size_t bytes = 0;
    bool timedOut = false;
    bool canceled = false;
  };

  // Starts an asynchronous operation on the I/O thread and waits for it,
  // aborting the connection when the deadline (re-read while waiting) passes
  // or the context ends.
  template <class Init, class DeadlineFn>
  Outcome Run(const Context& ctx, DeadlineFn deadline, Init init) {
    struct State {
      bool done = false;
      beast::error_code ec;
      std::size_t bytes = 0;
    };
    // State is shared with the completion handler through a shared_ptr, so its lifetime does not
    // depend on this stack frame.
    auto state = std::make_shared<State>();
    // init is captured by reference, and Run stays in its wait loop until the handler has run,
    // which is after init has started the operation.
    asio::post(io, [this, state, &init] {
      init([this, state](beast::error_code ec, auto... rest) {
        std::lock_guard lock(mu);
        state->ec = ec;
        // For a handler with a byte count, the comma fold keeps the last extra argument as bytes.
        // A handler with only an error code leaves bytes at 0.
        if constexpr (sizeof...(rest) > 0) state->bytes = (static_cast<std::size_t>(rest), ...);
        state->done = true;
        cv.notify_all();
      });
    });
    Outcome out;
    // The cancel callback only wakes the wait below; the loop itself then notices ctx.Done().
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    while (!state->done) {
      // The deadline function is called again on each pass, so a deadline changed by
      // SetReadDeadline during a read takes effect at the next wake-up.
      SteadyTime until = deadline();
      // The earlier of the two deadlines wins, and a zero time_point means no deadline.
      if (auto d = ctx.Deadline(); d && (until == SteadyTime{} || *d < until)) until = *d;
      bool canceled = ctx.Done();
      bool late = until != SteadyTime{} && std::chrono::steady_clock::now() >= until;
      // On cancel or deadline, the connection is aborted on the I/O thread, and Run still waits
      // for the handler, so the operation's buffers outlive it. Cancel takes precedence, so
      // timedOut is set only when the context is still live.
      if (canceled || late) {
        out.canceled = canceled;
        out.timedOut = !canceled;
        asio::post(io, [this] { Abort(); });
        cv.wait(lock, [&] { return state->done; });
        break;
      }
      if (until == SteadyTime{}) {
        // With no deadline at all, it still wakes every second to read the deadline again.
        cv.wait_for(lock, std::chrono::seconds(1));
      } else {
        cv.wait_until(lock, until);
      }
    }
    out.ec = state->ec;
    out.bytes = state->bytes;
    return out;
  }

  template <class F>
  auto WithStream(F&& f) {
    return secure ? f(*secure) : f(*plain);
  }

  template <class F>
  void OnIO(F f) {
    // Runs f on the I/O thread and waits for it, for stream access outside an operation; the
    // by-reference capture lives because the caller blocks on the future.
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  Status Write(std::string_view what, std::chrono::milliseconds timeout, bool binary, std::string_view data) {
    // writeMu is held for the whole write. The empty Context means only the time-out can end it.
    std::lock_guard guard(writeMu);
    if (closeSent) return Fail(Error(std::string(kind::kClosed), fmt::format("websocket {}: connection is closed", what)));
    auto until = std::chrono::steady_clock::now() + timeout;
    Outcome o = Run(Context(), [until] { return until; }, [&](auto handler) {
      WithStream([&](auto& s) {
        s.binary(binary);
        s.async_write(asio::buffer(data.data(), data.size()), handler);
      });
    });
    return WriteOutcome(what, o);
  }

  Status WriteOutcome(std::string_view what, const Outcome& o) {
    // The time-out is checked before the error code because an aborted write also comes back with
    // an error from the closed socket.
    if (o.timedOut) return Fail(Error(std::string(kind::kTimeout), fmt::format("websocket {}: i/o timeout", what)));
    if (o.ec) return Fail(Error(std::string(kind::kTransport), fmt::format("websocket {}: {}", what, o.ec.message())));
    return {};
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, const std::string& url,
                                                   const WebSocketOptions& options) {
  auto parts = SplitURL(url);
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss")) {
    return Failf("websocket dial: unsupported address {}", Quote(url));
  }
  const bool tls = parts->scheme == "wss";
  auto impl = std::make_unique<Impl>();
  impl->maxMessage = options.maxMessage;

  std::optional<URLParts> proxy;
  std::string proxyAuth;
  // The proxy is consulted only when useProxy is set, and options.proxy takes the place of the
  // process-wide configuration.
  if (options.useProxy) {
    const ProxyConfig& proxies = options.proxy ? *options.proxy : ProxyConfig::Process();
    if (auto p = proxies.ProxyFor(url)) {
      proxy = SplitURL(*p);
      if (!proxy || proxy->scheme != "http") return Failf("websocket dial: unsupported proxy {}", Quote(*p));
      // user:pass in the proxy URL's authority becomes a Basic Proxy-Authorization value: the part
      // before the last @ is percent-decoded and then Base64-encoded.
      std::string_view rest = std::string_view(*p).substr(p->find("://") + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
        proxyAuth = "Basic " + Base64Encode(PercentDecode(rest.substr(0, at)));
      }
    }
  }

  if (tls) {
    beast::error_code ec;
    impl->ssl.set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
    if (!options.caFile.empty()) {
      // caFile is loaded on top of the default paths, and a file that fails to load ends the dial.
      impl->ssl.load_verify_file(options.caFile, ec);
      if (ec) return Failf("websocket dial: load CA file {}: {}", Quote(options.caFile), ec.message());
    }
    impl->ssl.set_verify_mode(asio::ssl::verify_peer);
    impl->secure = std::make_unique<Impl::SecureStream>(impl->io, impl->ssl);
  } else {
    impl->plain = std::make_unique<Impl::PlainStream>(impl->io);
  }

  // One deadline covers every step, from the resolve through to the WebSocket handshake.
  const auto until = std::chrono::steady_clock::now() + options.handshakeTimeout;
  auto deadline = [until] { return until; };
  // Turns a failed step into an error naming the URL and the step: kTimeout when the deadline
  // passed, kTransport with the error message otherwise.
  auto fail = [&](std::string_view step, const Impl::Outcome& o) -> Result<std::unique_ptr<WebSocket>> {
    if (o.canceled) {
      if (auto err = ctx.Err(); !err) return Fail(err.error());
    }
    if (o.timedOut) return Fail(Error(std::string(kind::kTimeout), fmt::format("websocket dial {}: {}: i/o timeout", url, step)));
    return Fail(Error(std::string(kind::kTransport), fmt::format("websocket dial {}: {}: {}", url, step, o.ec.message())));
  };

  // TCP to the peer or to the proxy.
  const std::string& connectHost = proxy ? proxy->host : parts->host;
  // With a proxy, the TCP connection goes to the proxy, and the peer is reached later through the
  // tunnel.
  const int connectPort = proxy ? proxy->port : parts->port;
  tcp::resolver::results_type endpoints;
  Impl::Outcome o = impl->Run(ctx, deadline, [&](auto handler) {
    impl->resolver.async_resolve(connectHost, std::to_string(connectPort),
                           [&endpoints, handler](beast::error_code ec, tcp::resolver::results_type r) {
                             // The results are moved out into endpoints before the handler signals
                             // completion, so the connect step finds them there.
                             endpoints = std::move(r);
                             handler(ec);
                           });
  });
  if (o.ec || o.timedOut || o.canceled) return fail("resolve", o);
  o = impl->Run(ctx, deadline, [&](auto handler) {
    impl->Lowest().async_connect(endpoints, [handler](beast::error_code ec, const tcp::endpoint&) { handler(ec); });
  });
  if (o.ec || o.timedOut || o.canceled) return fail("connect", o);
  {
    // Requests and their answers are small messages; waiting to coalesce
    // them with a later write only delays each answer.
    beast::error_code ignored;
    impl->Lowest().socket().set_option(tcp::no_delay(true), ignored);
  }

  if (proxy) {
    // An IPv6 host is bracketed in the CONNECT authority: host ::1 on port 9 gives [::1]:9.
    std::string authority = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    authority += ":" + std::to_string(parts->port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxyAuth.empty()) request += "Proxy-Authorization: " + proxyAuth + "\r\n";
    request += "\r\n";
    o = impl->Run(ctx, deadline, [&](auto handler) { asio::async_write(impl->Lowest(), asio::buffer(request), handler); });
    if (o.ec || o.timedOut || o.canceled) return fail("proxy", o);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    o = impl->Run(ctx, deadline, [&](auto handler) { http::async_read_header(impl->Lowest(), buffer, parser, handler); });
    if (o.ec || o.timedOut || o.canceled) return fail("proxy", o);
    // Any status other than 200 means there is no tunnel, and the error carries StatusText of the
    // proxy's answer.
    unsigned status = parser.get().result_int();
    if (status != 200) {
      return Fail(Error(std::string(kind::kTransport),
                        fmt::format("websocket dial {}: proxy refused the tunnel: {}", url, StatusText(static_cast<int>(status)))));
    }
  }

  if (tls) {
    SSL* native = impl->secure->next_layer().native_handle();
    // SNI is sent only for host names; a literal address skips it.
    if (!IsIPAddress(parts->host) && !SSL_set_tlsext_host_name(native, parts->host.c_str())) {
      return Failf("websocket dial {}: tls: cannot set server name", url);
    }
    // The certificate must match the host from the URL, not the proxy, so a tunnelled connection
    // still checks the peer's name.
    impl->secure->next_layer().set_verify_callback(asio::ssl::host_name_verification(parts->host));
    o = impl->Run(ctx, deadline, [&](auto handler) {
      impl->secure->next_layer().async_handshake(asio::ssl::stream_base::client, handler);
    });
    if (o.ec || o.timedOut || o.canceled) return fail("tls", o);
  }

  // Host leaves out the port when it is the scheme's default: wss on 443 sends just the host,
  // while ws on 8080 appends :8080.
  bool defaultPort = parts->port == (tls ? 443 : 80);
  std::string hostHeader = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  if (!defaultPort) hostHeader += ":" + std::to_string(parts->port);
  Headers extra = options.headers;
  std::string agent = options.userAgent;
  o = impl->Run(ctx, deadline, [&](auto handler) {
    impl->WithStream([&](auto& s) {
      s.set_option(wsock::stream_base::decorator([extra, agent](wsock::request_type& req) {
        // User-Agent is set first, so an extra header with the same name replaces it.
        req.set(http::field::user_agent, agent);
        for (const auto& [k, v] : extra) req.set(k, v);
      }));
      // maxMessage 0 becomes no cap. A larger message fails the read, and the ReadLimits test
      // expects the peer to see close code 1009.
      s.read_message_max(impl->maxMessage == 0 ? std::numeric_limits<std::uint64_t>::max() : impl->maxMessage);
      // Each write goes out as a single frame instead of being split.
      s.auto_fragment(false);
      // The raw pointer stays valid after the unique_ptr moves into the WebSocket, because the
      // Impl object itself never moves.
      Impl* raw = impl.get();
      s.control_callback([raw](wsock::frame_type kind, beast::string_view payload) {
        // Close frames get no handler; Read takes the close details from the stream's reason.
        if (kind == wsock::frame_type::close) return;
        std::function<void(std::string_view)> fn;
        {
          // The handler is copied under mu and called outside it, so a handler can call
          // SetPongHandler without deadlocking.
          std::lock_guard lock(raw->mu);
          fn = kind == wsock::frame_type::pong ? raw->onPong : raw->onPing;
        }
        if (fn) fn(std::string_view(payload.data(), payload.size()));
      });
      s.async_handshake(hostHeader, parts->target, handler);
    });
  });
  if (o.ec || o.timedOut || o.canceled) return fail("handshake", o);
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

Result<WebSocketMessage> WebSocket::Read(const Context& ctx) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    // A connection that already failed or was closed fails at once, without reading again.
    if (im.broken) return Fail(Error(std::string(kind::kClosed), "websocket read: connection is closed"));
  }
  beast::flat_buffer buffer;
  bool binary = false;
  Impl::Outcome o = im.Run(ctx, [&im] { return im.readDeadline; }, [&](auto handler) {
    im.WithStream([&](auto& s) {
      s.async_read(buffer, [&s, &binary, handler](beast::error_code ec, std::size_t n) {
        // got_binary is read in the completion handler on the I/O thread, before a later read
        // could change it.
        binary = s.got_binary();
        handler(ec, n);
      });
    });
  });
  if (!o.ec && !o.timedOut && !o.canceled) {
    WebSocketMessage msg;
    msg.binary = binary;
    msg.data = beast::buffers_to_string(buffer.data());
    return msg;
  }
  std::optional<int> code;
  std::string reason;
  // The close reason lives in the stream, so it is read on the I/O thread.
  im.OnIO([&] {
    im.WithStream([&](auto& s) {
      if (o.ec == wsock::error::closed) {
        code = static_cast<int>(s.reason().code);
        reason = std::string(s.reason().reason.data(), s.reason().reason.size());
      }
    });
  });
  {
    std::lock_guard lock(im.mu);
    // Any failed read, including a time-out or a cancel, marks the connection broken, so the next
    // Read fails at once.
    im.broken = true;
    if (code) {
      im.closeCode = code;
      im.closeReason = reason;
    }
  }
  if (o.canceled) {
    if (auto err = ctx.Err(); !err) return Fail(err.error());
  }
  if (o.timedOut) return Fail(Error(std::string(kind::kTimeout), "websocket read: i/o timeout"));
  // Both error codes for an oversized message become kTooLarge naming the cap: a 3000-byte message
  // with maxMessage 2000 reads "exceeds 2000 bytes".
  if (o.ec == wsock::error::message_too_big || o.ec == wsock::error::buffer_overflow) {
    return Fail(Error(std::string(kind::kTooLarge), fmt::format("websocket read: message exceeds {} bytes", im.maxMessage)));
  }
  // A close frame from the peer gives kClosed, with the reason appended only when it is not empty.
  if (code) {
    return Fail(Error(std::string(kind::kClosed),
                      reason.empty() ? fmt::format("websocket closed by peer: {}", *code)
                                     : fmt::format("websocket closed by peer: {} {}", *code, reason)));
  }
  return Fail(Error(std::string(kind::kTransport), fmt::format("websocket read: {}", o.ec.message())));
}

void WebSocket::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(impl_->mu);
  impl_->readDeadline = deadline;
  // Notifying wakes a Read that is already waiting, so it picks up the new deadline at once. A
  // zero time_point means no deadline.
  impl_->cv.notify_all();
}

Status WebSocket::WriteText(std::string_view text, std::chrono::milliseconds timeout) {
  return impl_->Write("write", timeout, false, text);
}

Status WebSocket::WriteBinary(std::string_view data, std::chrono::milliseconds timeout) {
  return impl_->Write("write", timeout, true, data);
}

Status WebSocket::Ping(std::string_view payload, std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  // Ping takes writeMu like data writes, so it never interleaves with a write or a close.
  std::lock_guard guard(im.writeMu);
  if (im.closeSent) return Fail(Error(std::string(kind::kClosed), "websocket ping: connection is closed"));
  auto until = std::chrono::steady_clock::now() + timeout;
  // The payload is cut to 125 bytes, the most a control frame carries.
  wsock::ping_data data(payload.data(), std::min<size_t>(payload.size(), 125));
  Impl::Outcome o = im.Run(Context(), [until] { return until; },
                           [&](auto handler) { im.WithStream([&](auto& s) { s.async_ping(data, handler); }); });
  return im.WriteOutcome("ping", o);
}

void WebSocket::SetPongHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->onPong = std::move(fn);
}

void WebSocket::SetPingHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->onPing = std::move(fn);
}

Status WebSocket::Close(int code, std::string_view reason) {
  Impl& im = *impl_;
  std::lock_guard guard(im.writeMu);
  // A second Close returns success without sending anything.
  if (im.closeSent) return {};
  // closeSent is set before the close frame goes out, so writes waiting on writeMu find it set and
  // fail with kClosed.
  im.closeSent = true;
  bool broken;
  {
    std::lock_guard lock(im.mu);
    broken = im.broken;
  }
  Status result;
  // After a failed read, the close handshake is skipped and only the socket is closed.
  if (!broken) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    wsock::close_reason cr(static_cast<wsock::close_code>(code));
    // The reason is cut to 123 bytes: the 125-byte control payload less the 2-byte code.
    cr.reason.assign(reason.data(), std::min<size_t>(reason.size(), 123));
    Impl::Outcome o = im.Run(Context(), [until] { return until; },
                             [&](auto handler) { im.WithStream([&](auto& s) { s.async_close(cr, handler); }); });
    // The peer dropping the connection after our close frame is a normal end.
    if (o.ec && o.ec != wsock::error::closed && o.ec != asio::error::eof && o.ec != asio::ssl::error::stream_truncated &&
        o.ec != asio::error::operation_aborted) {
      result = im.WriteOutcome("close", o);
    }
  }
  // The socket is closed on the I/O thread in every case, even when the close handshake failed.
  im.OnIO([&im] { im.Abort(); });
  std::lock_guard lock(im.mu);
  im.broken = true;
  return result;
}

std::optional<int> WebSocket::CloseCode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closeCode;
}

std::string WebSocket::CloseReason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closeReason;
}

}  // namespace qelm::net
