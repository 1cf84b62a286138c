#include "server/transport.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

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

// A blocking socket whose reads can carry a deadline (the read-header
// time-out); writes have none, so event streams stay open.
class DeadlineStream {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit DeadlineStream(tcp::socket& s) : s_(s) {}
  executor_type get_executor() { return s_.get_executor(); }
  void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <class MB>
  size_t read_some(const MB& b) {
    error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class MB>
  size_t read_some(const MB& b, error_code& ec) {
    if (deadline_) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) {
          ec = asio::error::timed_out;
          return 0;
        }
        pollfd p{s_.native_handle(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r > 0) break;
        if (r < 0 && errno != EINTR) {
          ec = error_code(errno, boost::system::system_category());
          return 0;
        }
      }
    }
    return s_.read_some(b, ec);
  }
  template <class CB>
  size_t write_some(const CB& b) {
    error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class CB>
  size_t write_some(const CB& b, error_code& ec) {
    return s_.write_some(b, ec);
  }

 private:
  tcp::socket& s_;
  std::optional<Clock::time_point> deadline_;
};

class WsConn;

// The system's error text in the lower-case form used in messages.
std::string SystemText(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

struct Transport::State {
  Handler handler;
  std::chrono::milliseconds readHeader;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> netThreads;
  Context base = Context::Background().WithCancel();

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int connThreads = 0;
  struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;
  };
  std::vector<Listener> listeners;
  struct ConnRef;
  std::set<std::shared_ptr<ConnRef>> conns;
  std::vector<std::weak_ptr<WsConn>> sockets;
  bool netGone = false;  // the network threads have ended for good
};

// A live HTTP connection as Shutdown sees it.
struct Transport::State::ConnRef {
  std::mutex mu;
  tcp::socket* sock = nullptr;  // null once the socket moved to a WebSocket
  bool idle = true;
  void Kill() {
    std::lock_guard lock(mu);
    if (sock != nullptr && sock->is_open()) ::shutdown(sock->native_handle(), SHUT_RDWR);
  }
};

namespace {

// One WebSocket connection: a read loop, one writer fed from a queue, pings
// and deadlines, all serialised on a strand of the network threads.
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
      if (writing_) return true;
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
        if (writing_) return;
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
    Arm(io_->writeTimer, opt_.writeWait, [](WsConn* c) { c->CloseSocket(); });
    auto done = asio::bind_executor(io_->strand, [self = shared_from_this(), msg](error_code ec, auto&&...) {
      self->io_->writeTimer.cancel();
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

  std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::deque<std::pair<std::shared_ptr<const std::string>, Clock::time_point>> waiting_;
  bool ended_ = false, writing_ = false, pingDue_ = false, closeRequested_ = false, closeSent_ = false;
};

class ChunkStream : public Stream {
 public:
  explicit ChunkStream(DeadlineStream& s) : s_(s) {}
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
  DeadlineStream& s_;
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

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Transport::State& st, std::shared_ptr<Transport::State::ConnRef> ref, tcp::socket& sock,
             DeadlineStream& ds, const http::request<http::string_body>& breq)
      : st_(st), ref_(std::move(ref)), sock_(sock), ds_(ds), breq_(breq) {}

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
    std::shared_ptr<WsConn> conn;
    {
      std::lock_guard lock(ref_->mu);
      ref_->sock = nullptr;
      conn = std::make_shared<WsConn>(std::move(sock_), st_.ioc, opts);
    }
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
    auto res = MakeHead(breq_, status_, headers_);
    uint64_t length = file_ ? file_->length : body_.size();
    bool noBody = status_ == 304 || status_ == 204 || (status_ >= 100 && status_ < 200);
    if (!noBody) res.content_length(length);
    res.keep_alive(breq_.keep_alive());
    http::response_serializer<http::empty_body> sr(res);
    error_code ec;
    http::write_header(ds_, sr, ec);
    if (ec) return false;
    if (!head && !noBody) {
      if (file_) {
        if (!SendFile(*file_)) return false;
      } else {
        asio::write(ds_, asio::buffer(body_), ec);
        if (ec) return false;
      }
    }
    return res.keep_alive();
  }

 private:
  bool SendFile(const FileBody& f) {
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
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
  std::shared_ptr<Transport::State::ConnRef> ref_;
  tcp::socket& sock_;
  DeadlineStream& ds_;
  const http::request<http::string_body>& breq_;
};

Request ToRequest(const http::request<http::string_body>& b, const std::string& remote, const Context& ctx) {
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
  r.body = b.body();
  r.ctx = ctx;
  return r;
}

void WriteSimple(DeadlineStream& ds, unsigned version, int status, std::string_view msg) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(msg) + "\n";
  res.prepare_payload();
  error_code ec;
  http::write(ds, res, ec);
}

void RunConn(std::shared_ptr<Transport::State> st, std::shared_ptr<Transport::State::ConnRef> ref, tcp::socket sock) {
  std::string remote;
  {
    error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }
  {
    std::lock_guard lock(ref->mu);
    ref->sock = &sock;
  }
  DeadlineStream ds(sock);
  beast::flat_buffer buf;
  bool upgraded = false;
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->stopping) break;
    }
    http::request_parser<http::string_body> p;
    p.header_limit(64 * 1024);
    p.body_limit(16 * 1024 * 1024);
    ds.SetDeadline(Clock::now() + st->readHeader);
    error_code ec;
    http::read_header(ds, buf, p, ec);
    if (ec) {
      if (ec == http::error::header_limit) WriteSimple(ds, 11, 431, "request header fields too large");
      else if (ec != http::error::end_of_stream && ec != asio::error::timed_out && ec != asio::error::eof &&
               buf.size() > 0)
        WriteSimple(ds, 11, 400, "bad request");
      break;
    }
    ds.SetDeadline(std::nullopt);
    {
      std::lock_guard lock(ref->mu);
      ref->idle = false;
    }
    if (beast::iequals(p.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, p.get().version()};
      http::write(ds, cont, ec);
    }
    if (!p.is_done()) http::read(ds, buf, p, ec);
    if (ec) {
      if (ec == http::error::body_limit) WriteSimple(ds, p.get().version(), 413, "request body too large");
      break;
    }
    const auto& breq = p.get();
    Request req = ToRequest(breq, remote, st->base);
    ConnWriter w(*st, ref, sock, ds, breq);
    try {
      st->handler(req, w);
    } catch (const std::exception&) {
      // A failing handler costs its own request only.
      if (w.upgraded_ || w.streamed_) break;
      ConnWriter fresh(*st, ref, sock, ds, breq);
      WriteError(fresh, 500, "internal server error");
      fresh.Finish(breq.method() == http::verb::head);
      break;
    }
    if (w.upgraded_) {
      upgraded = true;
      break;
    }
    bool keep = w.Finish(breq.method() == http::verb::head);
    if (!keep) break;
    {
      std::lock_guard lock(ref->mu);
      ref->idle = true;
    }
  }
  if (!upgraded) {
    std::lock_guard lock(ref->mu);
    ref->sock = nullptr;
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
  }
}

}  // namespace

Transport::Transport(Handler handler, std::chrono::milliseconds readHeaderTimeout) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->readHeader = readHeaderTimeout;
  st_->work.emplace(st_->ioc.get_executor());
  for (int i = 0; i < 2; ++i) st_->netThreads.emplace_back([st = st_.get()] { st->ioc.run(); });
}

Transport::~Transport() {
  Shutdown(Context::Background().WithTimeout(std::chrono::milliseconds(0)));
  st_->work.reset();
  st_->ioc.stop();
  for (auto& t : st_->netThreads) t.join();
  // Whoever still holds a connection would otherwise destroy its socket and
  // timers after the io_context they belong to.
  std::vector<std::shared_ptr<WsConn>> left;
  {
    std::lock_guard lock(st_->mu);
    st_->netGone = true;
    for (auto& w : st_->sockets)
      if (auto s = w.lock()) left.push_back(std::move(s));
    st_->sockets.clear();
  }
  for (auto& c : left) c->Detach();
}

Result<int> Transport::Listen(const std::string& ip, int port, std::function<void(const Error&)> onError) {
  error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  std::string where = addr.is_v6() ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  if (ec) return Failf("listen tcp {}: {}", where, ec.message());
  auto acc = std::make_unique<tcp::acceptor>(st_->ioc);
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && addr.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (ec) return Failf("listen tcp {}: socket: {}", where, SystemText(ec));
  acc->bind(ep, ec);
  if (ec) return Failf("listen tcp {}: bind: {}", where, SystemText(ec));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen tcp {}: listen: {}", where, SystemText(ec));
  int bound = acc->local_endpoint().port();

  std::lock_guard lock(st_->mu);
  if (st_->stopping) return Fail("http: Server closed");
  auto* a = acc.get();
  std::thread t([st = st_, a, onError = std::move(onError)] {
    for (;;) {
      tcp::socket s(st->ioc);
      error_code aec;
      a->accept(s, aec);
      if (aec) {
        {
          std::lock_guard lock(st->mu);
          if (st->stopping) return;
        }
        if (aec == asio::error::no_descriptors || aec == asio::error::no_buffer_space ||
            aec == asio::error::connection_aborted || aec == asio::error::interrupted) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        if (onError) onError(Error(fmt::format("accept: {}", aec.message())));
        return;
      }
      s.set_option(tcp::no_delay(true), aec);
      auto ref = std::make_shared<State::ConnRef>();
      {
        std::lock_guard lock(st->mu);
        if (st->stopping) return;
        st->conns.insert(ref);
        ++st->connThreads;
      }
      std::thread([st, ref, s = std::move(s)]() mutable {
        RunConn(st, ref, std::move(s));
        std::lock_guard lock(st->mu);
        st->conns.erase(ref);
        --st->connThreads;
        st->cv.notify_all();
      }).detach();
    }
  });
  st_->listeners.push_back({std::move(acc), std::move(t)});
  return bound;
}

Status Transport::Shutdown(const Context& ctx) {
  std::vector<State::Listener> listeners;
  std::vector<std::shared_ptr<WsConn>> sockets;
  {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
    listeners = std::move(st_->listeners);
    st_->listeners.clear();
    // Kept for the destructor, which detaches what callers still hold.
    std::erase_if(st_->sockets, [](const auto& w) { return w.expired(); });
    for (auto& w : st_->sockets)
      if (auto s = w.lock()) sockets.push_back(std::move(s));
  }
  st_->base.Cancel();
  for (auto& l : listeners) {
    ::shutdown(l.acceptor->native_handle(), SHUT_RDWR);
    if (l.thread.joinable()) l.thread.join();
    error_code ec;
    l.acceptor->close(ec);
  }
  for (auto& s : sockets) s->Abort();
  std::unique_lock lock(st_->mu);
  for (;;) {
    for (auto& c : st_->conns) {
      std::lock_guard cl(c->mu);
      if (c->idle && c->sock != nullptr && c->sock->is_open()) ::shutdown(c->sock->native_handle(), SHUT_RDWR);
    }
    if (st_->connThreads == 0) return {};
    if (ctx.Done()) break;
    st_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  for (auto& c : st_->conns) c->Kill();
  return ctx.Err();
}

}  // namespace qelm::server::detail
