#include "server/transport.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/task_group.h"
#include "server/files.h"
#include "server/routes.h"

namespace qelm::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Writes an answer from a worker thread. Each write must make progress
// within the wait, so a page that stops reading its answer cannot hold a
// worker for ever; an event stream whose page keeps reading stays open.
class WriteStream {
 public:
  using executor_type = tcp::socket::executor_type;
  WriteStream(tcp::socket& s, std::chrono::milliseconds wait) : s_(s), wait_(wait) {}
  executor_type get_executor() { return s_.get_executor(); }

  template <class CB>
  size_t write_some(const CB& b) {
    error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Sends as much of the sequence as one call takes: a header's many small
  // buffers and the body go out together.
  template <class CB>
  size_t write_some(const CB& b, error_code& ec) {
    ec = {};
    std::array<iovec, 64> iov;
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && count < iov.size(); ++it) {
      asio::const_buffer buf(*it);
      if (buf.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(buf.data()), buf.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    {
      auto until = Clock::now() + wait_;
      for (;;) {
        ssize_t n = ::sendmsg(s_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = error_code(errno, boost::system::system_category());
          return 0;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
          ec = asio::error::timed_out;
          return 0;
        }
        pollfd p{s_.native_handle(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) < 0 && errno != EINTR) {
          ec = error_code(errno, boost::system::system_category());
          return 0;
        }
      }
    }
    return 0;
  }

 private:
  tcp::socket& s_;
  std::chrono::milliseconds wait_;
};

class WsConn;

// The system's error text in the lower-case form used in messages.
std::string SystemText(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

class HttpConn;

// Lock: mu guards the books down to the pool, jobsMu the pool (its
// condition is jobsCv); the shutdown wait's condition is cv. Connections and handlers touch State only through
// these, and never hold mu while calling a handler or a socket operation.
struct Transport::State {
  Handler handler;
  RouteInfoFn route;
  TransportLimits limits;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::jthread> netThreads;
  Context base = Context::Background().WithCancel();

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  // Every open HTTP connection, and those of them waiting for their client
  // (a request's header or body), the longest waiting first.
  std::set<std::shared_ptr<HttpConn>> conns;
  std::list<HttpConn*> waiting;
  size_t counted = 0;   // connections within the cap (not yet closed or evicted)
  size_t handling = 0;  // requests whose handler is queued or running

  std::mutex jobsMu;
  std::condition_variable jobsCv;
  std::deque<std::function<void()>> jobs;
  std::vector<std::jthread> workers;
  size_t idleWorkers = 0;
  bool workersStop = false;

  std::vector<std::weak_ptr<WsConn>> sockets;
  bool netGone = false;  // the network threads have ended for good

  void Admit(tcp::socket s);
  void Submit(std::function<void()> job);
  void WorkerLoop();
};

namespace {

class WsConn : public WebSocket, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(tcp::socket sock, asio::io_context& ioc, const WebSocketOptions& opt)
      : io_(std::make_unique<Io>(asio::make_strand(ioc), std::move(sock))), opt_(opt) {
    key_ = fmt::format("{}-{}", fmt::ptr(this),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
  }

  websocket::stream<tcp::socket>& Stream() { return io_->ws; }

  void Start(Handlers h) override {
    std::shared_lock life(life_);
    if (!io_) return;
    asio::dispatch(io_->strand, [self = shared_from_this(), h = std::move(h)]() mutable {
      self->h_ = std::move(h);
      self->io_->ws.control_callback([w = std::weak_ptr<WsConn>(self)](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        if (auto s = w.lock()) s->ArmRead();
      });
      self->ArmRead();
      self->ArmPing();
      self->DoRead();
      self->MaybeWrite();
    });
  }

  bool Send(std::shared_ptr<const std::string> text) override {
    {
      std::lock_guard lock(mu_);
      if (ended_ || closeRequested_) return false;
      if (opt_.queueLimit != 0 && queue_.size() >= opt_.queueLimit) return false;
      queue_.push_back(std::move(text));
      if (writing_ || kicked_) return true;
      kicked_ = true;
    }
    Kick();
    return true;
  }

  void SendWhenRoom(std::shared_ptr<const std::string> text, std::chrono::milliseconds wait) override {
    {
      std::lock_guard lock(mu_);
      if (ended_ || closeRequested_) return;
      auto now = Clock::now();
      while (!waiting_.empty() && waiting_.front().second <= now) waiting_.pop_front();
      if (opt_.queueLimit == 0 || (queue_.size() < opt_.queueLimit && waiting_.empty())) {
        queue_.push_back(std::move(text));
        if (writing_ || kicked_) return;
        kicked_ = true;
      } else {
        waiting_.emplace_back(std::move(text), now + wait);
        return;
      }
    }
    Kick();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (ended_ || closeRequested_) return;
      closeRequested_ = true;
    }
    Kick();
  }

  void Abort() override {
    std::shared_lock life(life_);
    if (!io_) return;
    asio::dispatch(io_->strand, [self = shared_from_this()] { self->CloseSocket(); });
  }

  const std::string& Key() const override { return key_; }

  // The transport is going away: the connection ends without its handlers
  // and whatever callers still hold becomes inert. Called once no network
  // thread runs, so no handler of this connection is running.
  void Detach() {
    std::unique_lock life(life_);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      queue_.clear();
      waiting_.clear();
    }
    h_ = {};
    io_.reset();
  }

 private:
  void Kick() {
    std::shared_lock life(life_);
    if (!io_) return;
    asio::post(io_->strand, [self = shared_from_this()] { self->MaybeWrite(); });
  }

  // Restarts a timer; its expiry (checked against the clock, since a
  // restart may race a pending expiry) runs f.
  template <class F>
  void Arm(asio::steady_timer& t, std::chrono::milliseconds d, F f) {
    t.expires_after(d);
    t.async_wait([self = shared_from_this(), &t, f](error_code ec) {
      if (ec || t.expiry() > Clock::now()) return;
      f(self.get());
    });
  }
  // Each write must make progress within writeWait. The timer is not moved
  // for every frame: armed once, it checks on expiry whether the write then
  // running began more than writeWait ago, and sleeps until it would be; a
  // timer that finds no write running stays unarmed until the next write.
  void StartWriteTimer() {
    writeSince_ = Clock::now();
    if (writeTimerArmed_) return;
    writeTimerArmed_ = true;
    io_->writeTimer.expires_at(writeSince_ + opt_.writeWait);
    io_->writeTimer.async_wait([self = shared_from_this()](error_code ec) { self->OnWriteTimer(ec); });
  }
  void OnWriteTimer(error_code ec) {
    writeTimerArmed_ = false;
    if (ec || finished_) return;
    {
      std::lock_guard lock(mu_);
      if (!writing_) return;
    }
    auto due = writeSince_ + opt_.writeWait;
    if (Clock::now() >= due) return CloseSocket();
    writeTimerArmed_ = true;
    io_->writeTimer.expires_at(due);
    io_->writeTimer.async_wait([self = shared_from_this()](error_code e) { self->OnWriteTimer(e); });
  }

  void ArmRead() {
    Arm(io_->readTimer, opt_.pongWait, [](WsConn* c) { c->CloseSocket(); });
  }
  void ArmPing() {
    Arm(io_->pingTimer, opt_.pingEvery, [](WsConn* c) {
      {
        std::lock_guard lock(c->mu_);
        c->pingDue_ = true;
      }
      c->MaybeWrite();
      c->ArmPing();
    });
  }

  void DoRead() {
    io_->ws.async_read(rbuf_, asio::bind_executor(io_->strand, [self = shared_from_this()](error_code ec, size_t) {
                     if (ec) {
                       self->Finish();
                       return;
                     }
                     std::string msg = beast::buffers_to_string(self->rbuf_.data());
                     self->rbuf_.consume(self->rbuf_.size());
                     if (self->h_.onMessage) {
                       try {
                         self->h_.onMessage(std::move(msg));
                       } catch (const std::exception&) {
                         // The handler's fault ends nothing but that message.
                       }
                     }
                     self->DoRead();
                   }));
  }

  void MaybeWrite() {
    std::shared_ptr<const std::string> msg;
    bool ping = false, close = false;
    {
      std::lock_guard lock(mu_);
      kicked_ = false;
      if (writing_ || ended_) return;
      if (pingDue_) {
        pingDue_ = false;
        ping = true;
      } else if (!queue_.empty()) {
        msg = std::move(queue_.front());
        queue_.pop_front();
        auto now = Clock::now();
        while (!waiting_.empty() && (opt_.queueLimit == 0 || queue_.size() < opt_.queueLimit)) {
          auto [m, until] = std::move(waiting_.front());
          waiting_.pop_front();
          if (until > now) queue_.push_back(std::move(m));
        }
      } else if (closeRequested_ && !closeSent_) {
        closeSent_ = true;
        close = true;
      } else {
        return;
      }
      writing_ = true;
    }
    StartWriteTimer();
    auto done = asio::bind_executor(io_->strand, [self = shared_from_this(), msg](error_code ec, auto&&...) {
      {
        std::lock_guard lock(self->mu_);
        self->writing_ = false;
      }
      if (ec) {
        self->CloseSocket();
        return;
      }
      self->MaybeWrite();
    });
    if (ping) {
      io_->ws.async_ping({}, std::move(done));
    } else if (close) {
      io_->ws.async_close(websocket::close_reason{}, std::move(done));
    } else {
      io_->ws.text(true);
      io_->ws.async_write(asio::buffer(*msg), std::move(done));
    }
  }

  void CloseSocket() {
    error_code ec;
    auto& s = beast::get_lowest_layer(io_->ws);
    if (s.is_open()) {
      s.shutdown(tcp::socket::shutdown_both, ec);
      s.close(ec);
    }
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      queue_.clear();
      waiting_.clear();
    }
    io_->readTimer.cancel();
    io_->pingTimer.cancel();
    io_->writeTimer.cancel();
    CloseSocket();
    auto onClose = std::move(h_.onClose);
    h_ = {};
    if (onClose) onClose();
  }

  // Everything that lives on the transport's network machinery; Detach
  // destroys it while that machinery still exists.
  struct Io {
    Io(asio::strand<asio::io_context::executor_type> s, tcp::socket sock)
        : strand(s), ws(std::move(sock)), readTimer(strand), pingTimer(strand), writeTimer(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    websocket::stream<tcp::socket> ws;
    asio::steady_timer readTimer, pingTimer, writeTimer;
  };
  // Shared by whoever posts to the strand from outside; Detach takes it
  // alone, so nothing posts to a strand being destroyed.
  std::shared_mutex life_;
  std::unique_ptr<Io> io_;
  WebSocketOptions opt_;
  Handlers h_;
  std::string key_;
  beast::flat_buffer rbuf_;
  bool finished_ = false;
  bool writeTimerArmed_ = false;
  Clock::time_point writeSince_;

  std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::deque<std::pair<std::shared_ptr<const std::string>, Clock::time_point>> waiting_;
  bool ended_ = false, writing_ = false, pingDue_ = false, closeRequested_ = false, closeSent_ = false;
  // A MaybeWrite is posted and has not run yet: later messages ride on it.
  bool kicked_ = false;
};


class ChunkStream : public Stream {
 public:
  explicit ChunkStream(WriteStream& s) : s_(s) {}
  bool Write(std::string_view data) override {
    if (failed_) return false;
    if (data.empty()) return true;
    error_code ec;
    asio::write(s_, http::make_chunk(asio::buffer(data.data(), data.size())), ec);
    if (ec) failed_ = true;
    return !failed_;
  }
  bool End() {
    if (failed_) return false;
    error_code ec;
    asio::write(s_, http::make_chunk_last(), ec);
    return !ec;
  }

 private:
  WriteStream& s_;
  bool failed_ = false;
};

http::response<http::empty_body> MakeHead(const http::request<http::string_body>& breq, int status,
                                          const Headers& headers) {
  http::response<http::empty_body> res;
  res.version(breq.version());
  res.result(static_cast<unsigned>(status));
  for (const auto& [k, v] : headers.All()) res.insert(k, v);
  if (!headers.Has("Date")) res.set(http::field::date, FormatHTTPDate(std::time(nullptr)));
  return res;
}

// The body moves into the request (nothing after the handler reads it).
Request ToRequest(http::request<http::string_body>& b, const std::string& remote, const Context& ctx) {
  Request r;
  r.method = std::string(b.method_string());
  r.target = std::string(b.target());
  auto q = r.target.find('?');
  std::string rawPath = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  // An absolute-form target ("http://host/path") keeps only its path.
  if (auto scheme = rawPath.find("://"); scheme != std::string::npos && rawPath.front() != '/') {
    auto slash = rawPath.find('/', scheme + 3);
    rawPath = slash == std::string::npos ? "/" : rawPath.substr(slash);
  }
  r.path = PercentDecode(rawPath).value_or("");
  for (const auto& f : b) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.host = std::string(b[http::field::host]);
  r.remoteAddr = remote;
  r.body = std::move(b.body());
  r.ctx = ctx;
  return r;
}


// The decoded path of a request target, as the routes see it.
std::string TargetPath(std::string_view target) {
  std::string raw(target.substr(0, target.find('?')));
  if (auto scheme = raw.find("://"); scheme != std::string::npos && !raw.empty() && raw.front() != '/') {
    auto slash = raw.find('/', scheme + 3);
    raw = slash == std::string::npos ? "/" : raw.substr(slash);
  }
  return PercentDecode(raw).value_or("");
}

// A response header as the bytes that go on the wire.
std::string HeaderText(http::response<http::empty_body>& res) {
  http::response_serializer<http::empty_body> sr(res);
  sr.split(true);
  std::string out;
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    size_t used = 0;
    sr.next(ec, [&](error_code&, const auto& bufs) {
      out += beast::buffers_to_string(bufs);
      used = beast::buffer_bytes(bufs);
    });
    if (!ec) sr.consume(used);
  }
  return out;
}

bool NoBody(int status) { return status == 304 || status == 204 || (status >= 100 && status < 200); }

// The header of a buffered answer of `length` bytes; keep tells whether the
// connection stays open after it.
std::string BufferedHead(const http::request<http::string_body>& breq, int status, const Headers& headers,
                         uint64_t length, bool& keep) {
  auto res = MakeHead(breq, status, headers);
  if (!NoBody(status)) res.content_length(length);
  res.keep_alive(breq.keep_alive());
  keep = res.keep_alive();
  return HeaderText(res);
}

// The writer of a handler that answers from memory: no stream, no upgrade,
// no file (such a route is not mounted as in memory).
class MemoryWriter : public ResponseWriter {
 public:
  std::unique_ptr<Stream> StartStream() override { return nullptr; }
  std::shared_ptr<WebSocket> UpgradeWebSocket(const WebSocketOptions&) override { return nullptr; }
  // The whole answer; keep tells whether the connection stays open.
  std::string Answer(const http::request<http::string_body>& breq, bool head, bool& keep) {
    if (file_) {
      MemoryWriter failed;
      WriteError(failed, 500, "internal server error");
      return failed.Answer(breq, head, keep);
    }
    std::string out = BufferedHead(breq, status_, headers_, body_.size(), keep);
    if (!head && !NoBody(status_)) out += body_;
    return out;
  }
};

std::string SimpleAnswer(unsigned version, int status, std::string_view msg) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(msg) + "\n";
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

}  // namespace

// One HTTP connection. Reading a request (header, then body, each with its
// deadline) runs asynchronously on the connection's strand of the network
// threads; the handler then runs on a worker, which writes the answer and
// hands the connection back for the next request.
// Lock: mu_ guards the socket's descriptor against Kill (any thread) while
// it is closed or moved to a WebSocket. The waiting-list fields are State's
// (under State::mu). Everything else belongs to whichever side (strand or
// worker) has the connection at the time; the two never overlap.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(Transport::State& st, tcp::socket sock)
      : st_(st), strand_(asio::make_strand(st.ioc)), sock_(std::move(sock)), timer_(strand_) {}

  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      error_code ec;
      auto ep = self->sock_.remote_endpoint(ec);
      if (!ec) self->remote_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
      self->WaitRequest();
    });
  }

  // Ends the connection from any thread: its pending read or write fails
  // and the connection closes itself on its own side.
  void Kill() {
    std::lock_guard lock(mu_);
    if (!moved_ && sock_.is_open()) ::shutdown(sock_.native_handle(), SHUT_RDWR);
  }

  tcp::socket TakeSocket() {
    std::lock_guard lock(mu_);
    moved_ = true;
    return std::move(sock_);
  }

  // State's bookkeeping (under State::mu).
  std::list<HttpConn*>::iterator waitPos;
  bool inWaiting = false;
  bool counted = true;    // within the cap
  bool registered = true;  // in State::conns

 private:
  // Waits for the next request; the connection counts as waiting for its
  // client (and may be closed for a newer one at the cap) until its body is in.
  void WaitRequest() {
    if (!MarkWaiting()) return Close();
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    // The route's limit is applied once the header names the route; until
    // then a declared length must not fail the header read itself.
    parser_->body_limit(boost::none);
    // A request the client sent along with the last one is read at once.
    if (buf_.size() > 0) return ReadHeader();
    // Between requests the connection is idle: it waits for the first byte
    // of the next request, and only then does the header's own time start.
    // An idle connection is closed only while no byte of a request has
    // come, so a client that reuses it just as the idle time ends gets its
    // answer instead of a connection cut under its request.
    ArmIdle(st_.limits.readHeader);
    sock_.async_wait(tcp::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
                       self->Disarm();
                       if (ec) return self->Close();
                       self->ReadHeader();
                     }));
  }

  void ReadHeader() {
    Arm(st_.limits.readHeader);
    http::async_read_header(sock_, buf_, *parser_,
                            asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t) {
                              self->OnHeader(ec);
                            }));
  }

  // Puts the connection at the end of the waiting list; false when it must
  // close (the server stops, or it was evicted).
  bool MarkWaiting() {
    std::lock_guard lock(st_.mu);
    if (st_.stopping || !counted) return false;
    if (inWaiting) st_.waiting.erase(waitPos);
    st_.waiting.push_back(this);
    waitPos = std::prev(st_.waiting.end());
    inWaiting = true;
    return true;
  }

  void Arm(std::chrono::milliseconds d) {
    uint64_t gen = ++gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->gen_) return;
      self->timedOut_ = true;
      self->Kill();
    });
  }
  // The idle time of a connection between requests. When it ends with
  // bytes already come (the wait's completion is queued behind this one)
  // the request is read; else the connection is closed cleanly.
  void ArmIdle(std::chrono::milliseconds d) {
    uint64_t gen = ++gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->gen_) return;
      error_code aec;
      if (self->sock_.available(aec) > 0 && !aec) return;
      self->Close();
    });
  }
  void Disarm() {
    ++gen_;
    timer_.cancel();
  }

  void OnHeader(error_code ec) {
    Disarm();
    if (ec) {
      if (ec == http::error::header_limit) return AnswerAndClose(11, 431, "request header fields too large");
      if (ec == http::error::body_limit) return AnswerAndClose(11, 413, "request body too large");
      if (!timedOut_ && ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset && buf_.size() > 0)
        return AnswerAndClose(11, 400, "bad request");
      return Close();
    }
    auto& req = parser_->get();
    RouteInfo route = st_.route ? st_.route(TargetPath(req.target())) : RouteInfo{};
    size_t limit = route.bodyLimit;
    inMemory_ = route.inMemory;
    // A declared length over the limit is refused before a byte of it is read.
    if (auto declared = parser_->content_length(); declared && *declared > limit)
      return AnswerAndClose(req.version(), 413, "request body too large");
    parser_->body_limit(limit);
    if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      answer_ = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      Arm(st_.limits.writeWait);
      return asio::async_write(sock_, asio::buffer(*answer_),
                               asio::bind_executor(strand_, [self = shared_from_this()](error_code wec, size_t) {
                                 self->Disarm();
                                 if (wec) return self->Close();
                                 self->ReadBody();
                               }));
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    Arm(st_.limits.readBody);
    http::async_read(sock_, buf_, *parser_,
                     asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t) {
                       self->Disarm();
                       if (ec == http::error::body_limit)
                         return self->AnswerAndClose(self->parser_->get().version(), 413, "request body too large");
                       if (ec) return self->Close();
                       self->Dispatch();
                     }));
  }

  void Dispatch() {
    bool go = false, inMemory = false;
    {
      std::lock_guard lock(st_.mu);
      if (inWaiting) {
        st_.waiting.erase(waitPos);
        inWaiting = false;
      }
      if (st_.stopping || !counted) {
        // Closed below, outside the lock.
      } else if (!inMemory_) {
        ++st_.handling;
        go = true;
      } else {
        inMemory = true;
      }
    }
    if (inMemory) return RunInMemory();
    if (go) return st_.Submit([self = shared_from_this()] { self->RunHandler(); });
    Close();
  }

  void RunHandler();

  // On the strand: the handler answers into memory, and the answer is
  // written without waiting for the client here.
  void RunInMemory();

  void AnswerAndClose(unsigned version, int status, std::string_view msg) {
    answer_ = std::make_shared<std::string>(SimpleAnswer(version, status, msg));
    Arm(st_.limits.writeWait);
    asio::async_write(sock_, asio::buffer(*answer_),
                      asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t) {
                        self->Disarm();
                        if (ec) return self->Close();
                        // Closing with the client's bytes unread would reset the
                        // connection and could take the answer with it: say we are
                        // done, and read what still comes for a moment.
                        error_code sec;
                        self->sock_.shutdown(tcp::socket::shutdown_send, sec);
                        self->Arm(std::chrono::milliseconds(500));
                        self->Drain();
                      }));
  }

  void Drain() {
    if (!drain_) drain_ = std::make_shared<std::array<char, 16 * 1024>>();
    sock_.async_read_some(asio::buffer(*drain_),
                          asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t) {
                            if (ec) {
                              self->Disarm();
                              return self->Close();
                            }
                            self->Drain();
                          }));
  }

 public:
  // Closes the socket and forgets the connection; safe to call twice.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (!moved_ && sock_.is_open()) {
        error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
        sock_.close(ec);
      }
    }
    Forget();
  }
  // Leaves the server's books (the socket is closed or moved).
  void Forget() {
    auto self = shared_from_this();
    std::lock_guard lock(st_.mu);
    if (inWaiting) {
      st_.waiting.erase(waitPos);
      inWaiting = false;
    }
    if (counted) {
      counted = false;
      --st_.counted;
    }
    if (registered) {
      registered = false;
      st_.conns.erase(self);
    }
    st_.cv.notify_all();
  }

 private:
  friend class ConnWriter;
  Transport::State& st_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::mutex mu_;
  tcp::socket sock_;
  bool moved_ = false;
  asio::steady_timer timer_;
  // Read by a cancelled expiry on the strand while a worker arms the next
  // wait (the worker starts the next request's read itself).
  std::atomic<uint64_t> gen_{0};
  bool timedOut_ = false;
  bool inMemory_ = false;  // the request's route answers from memory
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  std::shared_ptr<std::string> answer_;
  std::shared_ptr<std::array<char, 16 * 1024>> drain_;
};

namespace {

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Transport::State& st, HttpConn& conn, WriteStream& ds, const http::request<http::string_body>& breq)
      : st_(st), conn_(conn), ds_(ds), breq_(breq) {}

  std::unique_ptr<Stream> StartStream() override {
    if (stream_ || upgraded_) return nullptr;
    auto res = MakeHead(breq_, status_, headers_);
    res.erase(http::field::content_length);
    if (breq_.version() >= 11) res.chunked(true);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> sr(res);
    error_code ec;
    http::write_header(ds_, sr, ec);
    stream_ = std::make_unique<ChunkStream>(ds_);
    streamed_ = true;
    // The handler gets a view; the connection keeps the stream to end it.
    struct View : Stream {
      explicit View(ChunkStream* s) : s(s) {}
      ChunkStream* s;
      bool Write(std::string_view d) override { return s->Write(d); }
    };
    return std::make_unique<View>(stream_.get());
  }

  std::shared_ptr<WebSocket> UpgradeWebSocket(const WebSocketOptions& opts) override {
    if (streamed_ || upgraded_) return nullptr;
    if (breq_.method() != http::verb::get) {
      WriteError(*this, 405, kMethodNotAllowed);
      return nullptr;
    }
    if (!websocket::is_upgrade(breq_)) {
      WriteError(*this, 400, "bad websocket handshake");
      return nullptr;
    }
    auto conn = std::make_shared<WsConn>(conn_.TakeSocket(), st_.ioc, opts);
    upgraded_ = true;
    auto& ws = conn->Stream();
    ws.read_message_max(opts.readLimit);
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "qelm");
    }));
    error_code ec;
    ws.accept(breq_, ec);
    if (ec) return nullptr;
    websocket::stream_base::timeout t{};
    t.handshake_timeout = opts.writeWait;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    bool late;
    {
      std::lock_guard lock(st_.mu);
      std::erase_if(st_.sockets, [](const auto& w) { return w.expired(); });
      st_.sockets.push_back(conn);
      late = st_.netGone;
    }
    if (late) conn->Detach();
    return conn;
  }

  bool streamed_ = false, upgraded_ = false;
  std::unique_ptr<ChunkStream> stream_;

  // Sends a buffered answer; false when the connection must end.
  bool Finish(bool head) {
    if (streamed_) {
      stream_->End();
      return false;
    }
    bool keep = false;
    std::string headText = BufferedHead(breq_, status_, headers_, file_ ? file_->length : body_.size(), keep);
    // The header and a buffered body leave in one send.
    bool noBody = NoBody(status_);
    bool withBody = !head && !noBody && !file_;
    std::array<asio::const_buffer, 2> out{asio::buffer(headText),
                                          withBody ? asio::buffer(body_) : asio::const_buffer()};
    error_code ec;
    asio::write(ds_, out, ec);
    if (ec) return false;
    if (!head && !noBody && file_ && !SendFile(*file_)) return false;
    return keep;
  }

 private:
  bool SendFile(const FileBody& f) {
    // Not through a final link: the file server resolved the path already.
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::vector<char> buf(256 * 1024);
    uint64_t off = f.offset, left = f.length;
    bool ok = true;
    while (left > 0) {
      ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(left, buf.size()), static_cast<off_t>(off));
      if (n <= 0) {
        ok = false;
        break;
      }
      error_code ec;
      asio::write(ds_, asio::buffer(buf.data(), static_cast<size_t>(n)), ec);
      if (ec) {
        ok = false;
        break;
      }
      off += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
    ::close(fd);
    return ok;
  }

  Transport::State& st_;
  HttpConn& conn_;
  WriteStream& ds_;
  const http::request<http::string_body>& breq_;
};

bool Transient(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

void Accept(Transport::State* st, std::shared_ptr<tcp::acceptor> acc,
            std::shared_ptr<std::function<void(const Error&)>> onError) {
  auto peer = std::make_shared<tcp::socket>(st->ioc);
  acc->async_accept(*peer, [st, acc, onError, peer](error_code ec) {
    if (ec) {
      {
        std::lock_guard lock(st->mu);
        if (st->stopping) return;
      }
      if (Transient(ec)) {
        // Out of descriptors for a moment: try again shortly, not in a spin.
        auto t = std::make_shared<asio::steady_timer>(acc->get_executor(), std::chrono::milliseconds(10));
        t->async_wait([st, acc, onError, t](error_code) { Accept(st, acc, onError); });
        return;
      }
      if (*onError) (*onError)(Error(fmt::format("accept: {}", ec.message())));
      return;
    }
    error_code nec;
    ::fcntl(peer->native_handle(), F_SETFD, FD_CLOEXEC);
    peer->set_option(tcp::no_delay(true), nec);
    st->Admit(std::move(*peer));
    Accept(st, acc, onError);
  });
}

}  // namespace

void HttpConn::RunHandler() {
  bool keep = false, upgraded = false;
  {
    // Everything that refers to this request ends before the next one's
    // read starts.
    auto& breq = parser_->get();
    Request req = ToRequest(breq, remote_, st_.base);
    WriteStream ds(sock_, st_.limits.writeWait);
    ConnWriter w(st_, *this, ds, breq);
    bool head = breq.method() == http::verb::head;
    try {
      st_.handler(req, w);
      if (!w.upgraded_) keep = w.Finish(head);
    } catch (const std::exception&) {
      // A failing handler costs its own request only.
      if (!w.upgraded_ && !w.streamed_) {
        ConnWriter fresh(st_, *this, ds, breq);
        WriteError(fresh, 500, "internal server error");
        fresh.Finish(head);
      }
    }
    upgraded = w.upgraded_;
  }
  {
    std::lock_guard lock(st_.mu);
    --st_.handling;
    st_.cv.notify_all();
  }
  if (upgraded) return Forget();
  if (!keep) return Close();
  // The next request's read starts from this worker: nothing else runs on
  // the connection now, and the read's completions come on the strand.
  WaitRequest();
}

void HttpConn::RunInMemory() {
  auto& breq = parser_->get();
  bool head = breq.method() == http::verb::head;
  bool keep = false;
  {
    Request req = ToRequest(breq, remote_, st_.base);
    MemoryWriter w;
    try {
      st_.handler(req, w);
      answer_ = std::make_shared<std::string>(w.Answer(breq, head, keep));
    } catch (const std::exception&) {
      MemoryWriter failed;
      WriteError(failed, 500, "internal server error");
      answer_ = std::make_shared<std::string>(failed.Answer(breq, head, keep));
    }
  }
  Arm(st_.limits.writeWait);
  asio::async_write(sock_, asio::buffer(*answer_),
                    asio::bind_executor(strand_, [self = shared_from_this(), keep](error_code ec, size_t) {
                      self->Disarm();
                      if (ec || !keep) return self->Close();
                      self->WaitRequest();
                    }));
}

void Transport::State::Admit(tcp::socket s) {
  auto conn = std::make_shared<HttpConn>(*this, std::move(s));
  std::vector<std::shared_ptr<HttpConn>> evicted;
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    // At the cap, whoever has waited longest for its client makes room.
    while (counted >= limits.maxConnections && !waiting.empty()) {
      HttpConn* old = waiting.front();
      waiting.pop_front();
      old->inWaiting = false;
      old->counted = false;
      --counted;
      evicted.push_back(old->shared_from_this());
    }
    if (counted >= limits.maxConnections) {
      // Every connection is in a handler: the newcomer is turned away.
      conn->registered = false;
      conn->counted = false;
    } else {
      conns.insert(conn);
      ++counted;
    }
  }
  for (auto& e : evicted) e->Kill();
  if (!conn->registered) {
    conn->Close();
    return;
  }
  conn->Start();
}

void Transport::State::Submit(std::function<void()> job) {
  std::lock_guard lock(jobsMu);
  jobs.push_back(std::move(job));
  if (jobs.size() > idleWorkers && workers.size() < std::max<size_t>(limits.workers, 1) && !workersStop)
    workers.push_back(core::StartThread([this] { WorkerLoop(); }));
  jobsCv.notify_one();
}

void Transport::State::WorkerLoop() {
  std::unique_lock lock(jobsMu);
  for (;;) {
    ++idleWorkers;
    jobsCv.wait(lock, [this] { return workersStop || !jobs.empty(); });
    --idleWorkers;
    if (jobs.empty()) return;
    auto job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

Transport::Transport(Handler handler, RouteInfoFn route, TransportLimits limits)
    : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->route = std::move(route);
  st_->limits = limits;
  st_->work.emplace(st_->ioc.get_executor());
  for (int i = 0; i < 2; ++i)
    st_->netThreads.push_back(core::StartThread([st = st_.get()] { st->ioc.run(); }));
}

Transport::~Transport() {
  Shutdown(Context::Background().WithTimeout(std::chrono::milliseconds(0)));
  // Handlers still running see dead sockets and end; queued ones run the
  // same way, so none is dropped holding its connection.
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(st_->jobsMu);
    st_->workersStop = true;
    workers = std::move(st_->workers);
    st_->workers.clear();
  }
  st_->jobsCv.notify_all();
  for (auto& t : workers) t.join();
  st_->work.reset();
  st_->ioc.stop();
  for (auto& t : st_->netThreads) t.join();
  // Whoever still holds a connection would otherwise destroy its socket and
  // timers after the io_context they belong to.
  std::vector<std::shared_ptr<WsConn>> left;
  std::set<std::shared_ptr<HttpConn>> conns;
  {
    std::lock_guard lock(st_->mu);
    st_->netGone = true;
    for (auto& w : st_->sockets)
      if (auto s = w.lock()) left.push_back(std::move(s));
    st_->sockets.clear();
    st_->waiting.clear();
    conns.swap(st_->conns);
  }
  for (auto& c : left) c->Detach();
  conns.clear();
}

Result<int> Transport::Listen(const std::string& ip, int port, std::function<void(const Error&)> onError) {
  error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  std::string where = addr.is_v6() ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  if (ec) return Failf("listen tcp {}: {}", where, ec.message());
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(st_->ioc));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acc->open(ep.protocol(), ec);
  // Programs the application starts (the clipboard helper, say) must not
  // inherit the listener: it would keep the port open after Shutdown.
  if (!ec) ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && addr.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (ec) return Failf("listen tcp {}: socket: {}", where, SystemText(ec));
  acc->bind(ep, ec);
  if (ec) return Failf("listen tcp {}: bind: {}", where, SystemText(ec));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen tcp {}: listen: {}", where, SystemText(ec));
  int bound = acc->local_endpoint().port();
  {
    std::lock_guard lock(st_->mu);
    if (st_->stopping) return Fail("http: Server closed");
    st_->acceptors.push_back(acc);
  }
  asio::post(acc->get_executor(), [st = st_.get(), acc, cb = std::make_shared<std::function<void(const Error&)>>(
                                                              std::move(onError))] { Accept(st, acc, cb); });
  return bound;
}

Status Transport::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<WsConn>> sockets;
  bool netGone;
  {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
    acceptors = std::move(st_->acceptors);
    st_->acceptors.clear();
    // Kept for the destructor, which detaches what callers still hold.
    std::erase_if(st_->sockets, [](const auto& w) { return w.expired(); });
    for (auto& w : st_->sockets)
      if (auto s = w.lock()) sockets.push_back(std::move(s));
    netGone = st_->netGone;
  }
  st_->base.Cancel();
  // The listening sockets close on their own strands; the port is free once
  // Shutdown returns.
  for (auto& a : acceptors) {
    if (netGone) break;
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    asio::post(a->get_executor(), [a, done] {
      error_code ec;
      // Stops listening even where another process holds a copy of it.
      ::shutdown(a->native_handle(), SHUT_RDWR);
      a->close(ec);
      done->set_value();
    });
    f.wait_for(std::chrono::seconds(2));
  }
  for (auto& s : sockets) s->Abort();
  auto killWaiting = [this] {
    std::vector<std::shared_ptr<HttpConn>> idle;
    {
      std::lock_guard lock(st_->mu);
      for (auto* c : st_->waiting) idle.push_back(c->shared_from_this());
    }
    for (auto& c : idle) c->Kill();
  };
  std::unique_lock lock(st_->mu);
  for (;;) {
    if (st_->conns.empty() && st_->handling == 0) return {};
    if (ctx.Done()) break;
    lock.unlock();
    killWaiting();
    lock.lock();
    st_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  std::vector<std::shared_ptr<HttpConn>> all(st_->conns.begin(), st_->conns.end());
  lock.unlock();
  for (auto& c : all) c->Kill();
  return ctx.Err();
}

}  // namespace qelm::server::detail
