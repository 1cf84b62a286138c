#include "server/transport.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <climits>
#include <cstring>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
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
#include <liburing.h>
#include <unistd.h>

#include "applog/crash.h"
#include "core/text.h"
#include "core/window_kinds.h"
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

// One listening socket and what its accept loop reuses.
struct Listener {
  Listener(std::shared_ptr<tcp::acceptor> a, asio::io_context& first, std::function<void(const Error&)> err)
      : acc(std::move(a)), peer(first), retry(acc->get_executor()), onError(std::move(err)) {}
  std::shared_ptr<tcp::acceptor> acc;
  tcp::socket peer;
  asio::steady_timer retry;
  std::function<void(const Error&)> onError;
};

// Lock: mu guards the books down to the pool, jobsMu the pool (its
// condition is jobsCv); the shutdown wait's condition is cv. Connections and handlers touch State only through
// these, and never hold mu while calling a handler or a socket operation.
struct Transport::State {
  Handler handler;
  RouteInfoFn route;
  TransportLimits limits;
  // One io_context per network thread, each run by that thread alone: a
  // connection lives on one of them, so its handlers never run at once and
  // need no strand, and handing work within a thread takes no lock or
  // wake-up of another. New connections go to them in turn.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::jthread> netThreads;
  std::atomic<size_t> nextIoc{0};
  asio::io_context& NextIoc() { return *iocs[nextIoc.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }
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
  // Kept until the transport goes (their loops hold them by address);
  // declared after iocs, so they go first.
  std::vector<std::unique_ptr<Listener>> listeners;

  void Admit(tcp::socket s);
  void Submit(std::function<void()> job);
  void WorkerLoop();
};

namespace {

// A server frame's head: final, the opcode, the payload's length.
void FrameHead(std::array<uint8_t, 10>& h, size_t& n, int op, size_t len) {
  h[0] = static_cast<uint8_t>(0x80 | op);
  if (len < 126) {
    h[1] = static_cast<uint8_t>(len);
    n = 2;
  } else if (len < 65536) {
    h[1] = 126;
    h[2] = static_cast<uint8_t>(len >> 8);
    h[3] = static_cast<uint8_t>(len);
    n = 4;
  } else {
    h[1] = 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<uint8_t>(uint64_t(len) >> (56 - 8 * i));
    n = 10;
  }
}


// One socket's frame held by the batch open on this thread, with the
// socket's lock: nothing can close the descriptor or write ahead of the
// frame until the batch has sent it.
struct HeldSend {
  std::shared_ptr<WsConn> conn;
  std::unique_lock<std::mutex> lock;
  int fd = -1;
  std::shared_ptr<const std::string> text;
  std::string kind;
};

// The frames held on this thread while a SendBatch lives.
struct ThreadBatch {
  int depth = 0;
  std::vector<HeldSend> held;
  void Hold(HeldSend h) { held.push_back(std::move(h)); }
  // Sends what is held and lets the sockets go.
  void Flush();
};
thread_local ThreadBatch tBatch;

// Sends on many sockets through one entry into the kernel: an io_uring of
// this thread's own, made on first use. Where the kernel has none (too
// old, switched off, refused by a sandbox) nothing here is used and every
// frame goes out through a send of its own.
class SendRing {
 public:
  static constexpr unsigned kEntries = 256;
  SendRing(const SendRing&) = delete;
  SendRing& operator=(const SendRing&) = delete;
  ~SendRing() {
    if (ok_) io_uring_queue_exit(&ring_);
  }

  // This thread's ring, or null where there is none.
  static SendRing* ForThisThread() {
    if (!Enabled().load(std::memory_order_relaxed)) return nullptr;
    thread_local SendRing r;
    if (!r.tried_) r.Init();
    return r.ok_ ? &r : nullptr;
  }
  static std::atomic<bool>& Enabled() {
    static std::atomic<bool> on{true};
    return on;
  }

  // Sends each buffer on its descriptor without waiting for room, as
  // send(2) with MSG_DONTWAIT would: result[i] is the bytes taken or a
  // negative errno, or kNotSent for one the ring could not take, which the
  // caller then sends itself.
  static constexpr ssize_t kNotSent = std::numeric_limits<ssize_t>::min();
  void SendAll(const int* fds, const iovec* bufs, ssize_t* result, size_t n) {
    for (size_t i = 0; i < n; ++i) result[i] = kNotSent;
    for (size_t at = 0; at < n && ok_;) {
      unsigned k = static_cast<unsigned>(std::min<size_t>(n - at, kEntries));
      for (unsigned i = 0; i < k; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        // A dontwait send completes at once, also on a full socket, rather
        // than being parked until the socket has room.
        io_uring_prep_send(sqe, fds[at + i], bufs[at + i].iov_base, bufs[at + i].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT);
        io_uring_sqe_set_data64(sqe, at + i);
      }
      // Each send runs as it is submitted: by the time the call returns,
      // every completion is there.
      int submitted = io_uring_submit(&ring_);
      unsigned done = 0;
      if (submitted > 0) done = Reap(result, static_cast<unsigned>(submitted));
      if (submitted != static_cast<int>(k) || done != k) {
        // Whatever the kernel did not take must never run later, after
        // the caller has sent it another way: the ring goes.
        io_uring_queue_exit(&ring_);
        ok_ = false;
        return;
      }
      at += k;
    }
  }

 private:
  SendRing() = default;

  void Init() {
    tried_ = true;
    io_uring_params p{};
    p.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER;
    int e = io_uring_queue_init_params(kEntries, &ring_, &p);
    if (e == -EINVAL) {
      // An older kernel that lacks some of those flags.
      p = {};
      e = io_uring_queue_init_params(kEntries, &ring_, &p);
    }
    if (e < 0) {
      // Not offered at all: no thread tries again. Anything else (memory,
      // the limit of locked pages) is this thread's alone.
      if (e == -ENOSYS || e == -EPERM || e == -EACCES) Enabled().store(false, std::memory_order_relaxed);
      return;
    }
    io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
    bool send = probe && io_uring_opcode_supported(probe, IORING_OP_SEND);
    if (probe) io_uring_free_probe(probe);
    if (!send) {
      io_uring_queue_exit(&ring_);
      Enabled().store(false, std::memory_order_relaxed);
      return;
    }
    ok_ = true;
  }

  // Takes the completions of `want` sends, waiting where they are not all
  // there yet; how many came.
  unsigned Reap(ssize_t* result, unsigned want) {
    unsigned got = 0;
    while (got < want) {
      io_uring_cqe* cqe = nullptr;
      int e = io_uring_wait_cqe(&ring_, &cqe);
      if (e == -EINTR) continue;
      if (e < 0) break;
      unsigned head, seen = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        result[io_uring_cqe_get_data64(cqe)] = cqe->res;
        ++seen;
      }
      io_uring_cq_advance(&ring_, seen);
      got += seen;
    }
    return got;
  }

  io_uring ring_{};
  bool tried_ = false, ok_ = false;
};

// One WebSocket after the handshake, framed here rather than by the
// network library: its writer sends every queued frame in one sendmsg when
// the page has fallen behind, and a control frame never waits behind a
// library's own writes.
class WsConn : public WebSocket, public std::enable_shared_from_this<WsConn> {
 public:
  // handshake: the answer to the upgrade, written ahead of the first frame
  // once Start runs, so nothing sent after the page sees its socket open
  // can miss it.
  WsConn(tcp::socket sock, const WebSocketOptions& opt, std::string handshake)
      : opt_(opt), handshake_(std::move(handshake)) {
    auto ex = sock.get_executor();
    io_ = std::make_unique<Io>(ex, std::move(sock));
    key_ = fmt::format("{}-{}", fmt::ptr(this),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
    opened_ = Clock::now();
  }

  void Start(Handlers h) override {
    std::shared_lock life(life_);
    if (!io_) return;
    asio::dispatch(io_->strand, [self = shared_from_this(), h = std::move(h)]() mutable {
      self->h_ = std::move(h);
      {
        std::lock_guard lock(self->mu_);
        self->started_ = true;
      }
      self->ArmRead();
      self->ArmPing();
      self->DoRead();
      self->MaybeWrite();
    });
  }

  bool Send(std::shared_ptr<const std::string> text) override { return Queue(std::move(text), {}); }
  bool SendLatest(std::shared_ptr<const std::string> text, std::string_view kind) override {
    return Queue(std::move(text), kind);
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (ended_ || closeRequested_) return;
      closeRequested_ = true;
    }
    Kick();
  }

  void Abort() override { End("the server stops"); }

  const std::string& Key() const override { return key_; }

  // Closes the connection for the reason (from any thread); the reason
  // reaches onClose.
  void End(std::string reason) {
    std::shared_lock life(life_);
    if (!io_) return;
    asio::dispatch(io_->strand, [self = shared_from_this(), reason = std::move(reason)]() mutable {
      self->SetReason(std::move(reason));
      self->CloseSocket();
    });
  }

  // A ping went out and no pong came back since: when, or nullopt.
  std::optional<Clock::time_point> UnansweredPing() const {
    std::lock_guard lock(mu_);
    if (ended_ || !pingOutstanding_) return std::nullopt;
    return pingSent_;
  }

  // The transport is going away: the connection ends without its handlers
  // and whatever callers still hold becomes inert. Called once no network
  // thread runs, so no handler of this connection is running.
  void Detach() {
    std::unique_lock life(life_);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      queue_.clear();
      queuedBytes_ = 0;
    }
    h_ = {};
    io_.reset();
  }

 private:
  struct Queued {
    std::shared_ptr<const std::string> text;
    std::string kind;  // non-empty: a newer one of the kind replaces it
  };

  bool Queue(std::shared_ptr<const std::string> text, std::string_view kind) {
    if (!text) return false;
    ThreadBatch* batch = tBatch.depth > 0 ? &tBatch : nullptr;
    // This thread's batch already holds the socket, lock and all: what it
    // holds goes out first, and this frame after it.
    if (batch && heldBy_.load(std::memory_order_relaxed) == batch) batch->Flush();
    std::string overflow;
    bool kick = false;
    {
      std::unique_lock lock(mu_);
      if (ended_ || closeRequested_ || failing_) return false;
      // A page that keeps up gets its frame from this thread at once: no
      // hand-over to the network thread, which cost more than the send.
      if (!writing_ && queue_.empty()) {
        if (!batch) {
          if (WriteNowLocked(text)) return true;
        } else if (int fd = WritableLocked(); fd >= 0) {
          heldBy_.store(batch, std::memory_order_relaxed);
          batch->Hold({shared_from_this(), std::move(lock), fd, std::move(text), std::string(kind)});
          return true;
        }
      }
      kick = QueueLocked(std::move(text), kind, overflow);
    }
    if (!overflow.empty()) {
      // Never a gap in what the page saw: it reconnects and reads the
      // whole state again.
      End(std::move(overflow));
      return false;
    }
    if (kick) Kick();
    return true;
  }

 public:
  // The batch sent the held frame: n bytes of it taken, or a negative
  // errno. Runs with the socket's lock still held by the batch.
  void HeldSent(HeldSend& h, const std::string& frame, ssize_t n) {
    std::string overflow;
    bool kick = false;
    size_t headLen = frame.size() - h.text->size();
    if (n <= 0 || !AfterSendLocked(reinterpret_cast<const uint8_t*>(frame.data()), headLen, h.text, n))
      kick = QueueLocked(std::move(h.text), h.kind, overflow);
    heldBy_.store(nullptr, std::memory_order_relaxed);
    h.lock.unlock();
    if (!overflow.empty()) End(std::move(overflow));
    else if (kick) Kick();
  }

 private:
  // Behind the writer: drops an older message of the kind still waiting,
  // and queues this one, or tells why the page is too far behind. True when
  // the writer must be woken.
  bool QueueLocked(std::shared_ptr<const std::string> text, std::string_view kind, std::string& overflow) {
    if (!kind.empty()) {
      // Only what is still waiting: the one being written is on its way.
      auto old = std::find_if(queue_.begin(), queue_.end(), [&](const Queued& q) { return q.kind == kind; });
      if (old != queue_.end()) {
        queuedBytes_ -= old->text->size();
        queue_.erase(old);
      }
    }
    if ((opt_.queueLimit != 0 && queue_.size() >= opt_.queueLimit) ||
        (opt_.queueBytes != 0 && queuedBytes_ + text->size() > opt_.queueBytes)) {
      overflow = fmt::format("the page is behind: {} messages ({} bytes) wait for it", queue_.size(), queuedBytes_);
      return false;
    }
    queuedBytes_ += text->size();
    queue_.push_back({std::move(text), std::string(kind)});
    if (writing_ || kicked_) return false;
    kicked_ = true;
    return true;
  }

  // The descriptor a frame may be sent on from outside the strand right
  // now, or -1 (not started, closing, or the handshake still to go).
  int WritableLocked() const {
    if (!started_ || sockClosed_ || closeSent_ || !handshake_.empty() || !io_) return -1;
    return io_->sock.native_handle();
  }

  // With nothing waiting or being written, sends the frame straight from
  // the calling thread; false when it must be queued instead (the socket is
  // full, or not ready). Holding mu_ keeps CloseSocket from closing the
  // descriptor under the send.
  bool WriteNowLocked(const std::shared_ptr<const std::string>& text) {
    int fd = WritableLocked();
    if (fd < 0) return false;
    std::array<uint8_t, 10> head;
    size_t headLen = 0;
    FrameHead(head, headLen, 0x1, text->size());
    std::array<iovec, 2> iov{iovec{head.data(), headLen}, iovec{const_cast<char*>(text->data()), text->size()}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = text->empty() ? 1 : 2;
    ssize_t n;
    do {
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Nothing taken (full, or failing: the strand's own write meets the
    // error and closes): queued as any other frame.
    if (n <= 0) return false;
    return AfterSendLocked(head.data(), headLen, text, n);
  }

  // n > 0 bytes of the frame (its head, then the text) went out from a
  // sender's thread. A frame only partly taken hands its rest to the strand
  // as a write of its own, which sends it before anything else.
  bool AfterSendLocked(const uint8_t* headBytes, size_t headLen, const std::shared_ptr<const std::string>& text,
                       ssize_t n) {
    if (static_cast<size_t>(n) == headLen + text->size()) return true;
    std::array<uint8_t, 10> head{};
    std::memcpy(head.data(), headBytes, headLen);
    writing_ = true;
    batch_.clear();
    heads_.clear();
    texts_.clear();
    controls_.clear();
    heads_.push_back({head, headLen});
    texts_.push_back(text);
    batch_.push_back({heads_[0].first.data(), headLen});
    if (!text->empty()) batch_.push_back({const_cast<char*>(text->data()), text->size()});
    size_t at = 0, left = static_cast<size_t>(n);
    while (left >= batch_[at].iov_len) left -= batch_[at++].iov_len;
    batch_[at].iov_base = static_cast<char*>(batch_[at].iov_base) + left;
    batch_[at].iov_len -= left;
    asio::post(io_->strand, [self = shared_from_this(), at] {
      self->StartWriteTimer();
      self->Flush(at);
    });
    return true;
  }

  void Kick() {
    std::shared_lock life(life_);
    if (!io_) return;
    asio::post(io_->strand, [self = shared_from_this()] { self->MaybeWrite(); });
  }

  void SetReason(std::string reason) {
    if (reason_.empty() && !finished_) reason_ = std::move(reason);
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
    if (Clock::now() >= due) {
      SetReason(fmt::format("a write made no progress for {} ms", opt_.writeWait.count()));
      return CloseSocket();
    }
    writeTimerArmed_ = true;
    io_->writeTimer.expires_at(due);
    io_->writeTimer.async_wait([self = shared_from_this()](error_code e) { self->OnWriteTimer(e); });
  }

  void ArmRead() {
    Arm(io_->readTimer, opt_.pongWait, [](WsConn* c) {
      c->SetReason(fmt::format("no answer to pings for {} ms", c->opt_.pongWait.count()));
      c->CloseSocket();
    });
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

  // ---- reading ----

  void DoRead() {
    if (rbuf_.size() - rlen_ < 4096) rbuf_.resize(std::max<size_t>(rbuf_.size() * 2, rlen_ + 8192));
    io_->sock.async_read_some(asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_),
                              asio::bind_executor(io_->strand, [self = shared_from_this()](error_code ec, size_t n) {
                                if (ec) return self->Finish();
                                self->rlen_ += n;
                                self->Parse();
                                // Reading goes on until the socket ends, also after a
                                // close: its end is what runs Finish.
                                self->DoRead();
                              }));
  }

  // Takes every whole frame read so far; once the connection is closing,
  // whatever still comes is dropped unread.
  void Parse() {
    if (closingRead_) {
      rlen_ = 0;
      return;
    }
    size_t off = 0;
    while (!closingRead_) {
      const auto* p = reinterpret_cast<const uint8_t*>(rbuf_.data() + off);
      size_t avail = rlen_ - off;
      if (avail < 2) break;
      bool fin = (p[0] & 0x80) != 0;
      int op = p[0] & 0x0f;
      uint64_t len = p[1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (avail < 4) break;
        len = (uint64_t(p[2]) << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        head = 10;
      }
      bool control = (op & 0x8) != 0;
      // A client's frames are masked, and nothing here negotiated an
      // extension that would use the reserved bits.
      if ((p[0] & 0x70) != 0 || (p[1] & 0x80) == 0 || (control && (!fin || len > 125)) ||
          (control && op != 0x8 && op != 0x9 && op != 0xA) || (!control && op > 2) ||
          (!control && (op == 0) != inMessage_))
        return Fail(1002, "a broken frame");
      if (!control && message_.size() + len > opt_.readLimit)
        return Fail(1009, fmt::format("a message over {} bytes", opt_.readLimit));
      head += 4;
      if (avail < head + len) {
        if (rbuf_.size() < head + len) rbuf_.resize(head + len);
        break;
      }
      const uint8_t* mask = p + head - 4;
      std::string payload(reinterpret_cast<const char*>(p + head), static_cast<size_t>(len));
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      off += head + len;
      if (control) {
        OnControl(op, std::move(payload));
        continue;
      }
      if (op != 0) {
        inMessage_ = true;
        messageText_ = op == 1;
      }
      message_ += payload;
      if (!fin) continue;
      inMessage_ = false;
      std::string msg = std::move(message_);
      message_.clear();
      if (messageText_ && !ValidUTF8(msg)) return Fail(1007, "a text message that is not UTF-8");
      if (h_.onMessage) {
        try {
          h_.onMessage(std::move(msg));
        } catch (const std::exception&) {
          // The handler's fault ends nothing but that message.
        }
      }
    }
    if (closingRead_) {
      rlen_ = 0;
    } else if (off > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + off, rlen_ - off);
      rlen_ -= off;
    }
  }

  void OnControl(int op, std::string payload) {
    if (op == 0xA) {  // pong
      {
        std::lock_guard lock(mu_);
        pingOutstanding_ = false;
      }
      ArmRead();
      return;
    }
    std::lock_guard lock(mu_);
    if (op == 0x9) {
      // Only the latest ping needs its pong.
      pong_ = std::move(payload);
    } else {
      // The page ends it: its close is answered, and nothing more is read.
      peerClosed_ = true;
      closingRead_ = true;
      closePayload_ = payload.substr(0, 2);
    }
    if (!writing_ && !kicked_) {
      kicked_ = true;
      asio::post(io_->strand, [self = shared_from_this()] { self->MaybeWrite(); });
    }
  }

  // Ends the connection with a close frame of the code; what is queued is
  // not sent any more.
  void Fail(int code, std::string reason) {
    SetReason(std::move(reason));
    closingRead_ = true;
    {
      std::lock_guard lock(mu_);
      failing_ = true;
      closePayload_ = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
      queue_.clear();
      queuedBytes_ = 0;
    }
    MaybeWrite();
  }

  static bool ValidUTF8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        ++i;
        continue;
      }
      size_t len;
      uint32_t cp;
      if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
      else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
      else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
      else return false;
      if (n - i < len) return false;
      for (size_t k = 1; k < len; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (d & 0x3F);
      }
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
      i += len;
    }
    return true;
  }

  // ---- writing ----

  // Frames waiting go out together: the control frames first, then as many
  // queued messages as one sendmsg takes.
  void MaybeWrite() {
    if (!io_) return;
    {
      std::lock_guard lock(mu_);
      kicked_ = false;
      if (!started_ || writing_ || ended_ || closeSent_) return;
      batch_.clear();
      heads_.clear();
      texts_.clear();
      controls_.clear();
      auto control = [&](int op, std::string payload) {
        controls_.push_back(std::move(payload));
        heads_.emplace_back();
        size_t n = 0;
        FrameHead(heads_.back().first, n, op, controls_.back().size());
        heads_.back().second = n;
      };
      if (pong_) control(0xA, std::move(*pong_));
      pong_.reset();
      if (pingDue_) {
        pingDue_ = false;
        if (!pingOutstanding_) pingSent_ = Clock::now();
        pingOutstanding_ = true;
        control(0x9, {});
      }
      bool closing = failing_ || peerClosed_;
      size_t bytes = 0;
      while (!closing && !queue_.empty() && heads_.size() < kBatchFrames && bytes < kBatchBytes) {
        auto text = std::move(queue_.front().text);
        queue_.pop_front();
        queuedBytes_ -= text->size();
        bytes += text->size();
        heads_.emplace_back();
        size_t n = 0;
        FrameHead(heads_.back().first, n, 0x1, text->size());
        heads_.back().second = n;
        texts_.push_back(std::move(text));
      }
      if (closing || (closeRequested_ && queue_.empty())) {
        control(0x8, closing ? closePayload_ : std::string());
        closeSent_ = true;
      }
      if (heads_.empty() && handshake_.empty()) return;
      writing_ = true;
      if (!handshake_.empty()) {
        answer_ = std::move(handshake_);
        handshake_.clear();
        batch_.push_back({answer_.data(), answer_.size()});
      }
      // The iovecs: each frame's head, then its payload. Controls come first
      // in heads_, in the order they were added, the close last.
      size_t c = 0, t = 0;
      size_t closeAt = closeSent_ ? heads_.size() - 1 : heads_.size();
      for (size_t i = 0; i < heads_.size(); ++i) {
        batch_.push_back({heads_[i].first.data(), heads_[i].second});
        bool isControl = i < controls_.size() - (closeSent_ ? 1 : 0) || i == closeAt;
        const std::string& body = isControl ? controls_[c++] : *texts_[t++];
        if (!body.empty()) batch_.push_back({const_cast<char*>(body.data()), body.size()});
      }
    }
    StartWriteTimer();
    Flush(0);
  }

  // Sends batch_ from iovec `at` on; waits for room when the socket is full.
  void Flush(size_t at) {
    int fd = io_->sock.native_handle();
    while (at < batch_.size()) {
      msghdr msg{};
      msg.msg_iov = batch_.data() + at;
      msg.msg_iovlen = std::min<size_t>(batch_.size() - at, IOV_MAX);
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          io_->sock.async_wait(tcp::socket::wait_write,
                               asio::bind_executor(io_->strand, [self = shared_from_this(), at](error_code ec) {
                                 if (ec) return self->WriteDone(ec);
                                 self->writeSince_ = Clock::now();
                                 self->Flush(at);
                               }));
          return;
        }
        return WriteDone(error_code(errno, boost::system::system_category()));
      }
      auto left = static_cast<size_t>(n);
      while (at < batch_.size() && left >= batch_[at].iov_len) left -= batch_[at++].iov_len;
      if (left > 0) {
        batch_[at].iov_base = static_cast<char*>(batch_[at].iov_base) + left;
        batch_[at].iov_len -= left;
      }
    }
    WriteDone({});
  }

  void WriteDone(error_code ec) {
    bool closed;
    {
      // Cleared with writing_, under the lock: from here a sender on
      // another thread may fill them for a write of its own.
      std::lock_guard lock(mu_);
      writing_ = false;
      closed = closeSent_;
      texts_.clear();
      controls_.clear();
    }
    if (ec) return CloseSocket();
    if (closed) {
      // The close frame is out: the page has nothing more to wait for.
      error_code sec;
      io_->sock.shutdown(tcp::socket::shutdown_send, sec);
      Arm(io_->readTimer, std::chrono::milliseconds(1000), [](WsConn* c) { c->CloseSocket(); });
      return;
    }
    MaybeWrite();
  }

  void CloseSocket() {
    if (!io_) return;
    error_code ec;
    // Not while another thread sends on the descriptor, which could then
    // belong to a file opened meanwhile.
    std::lock_guard lock(mu_);
    sockClosed_ = true;
    if (io_->sock.is_open()) {
      io_->sock.shutdown(tcp::socket::shutdown_both, ec);
      io_->sock.close(ec);
    }
  }

  void Finish() {
    if (finished_) return;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      queue_.clear();
      queuedBytes_ = 0;
    }
    std::string reason = std::move(reason_);
    finished_ = true;
    io_->readTimer.cancel();
    io_->pingTimer.cancel();
    io_->writeTimer.cancel();
    CloseSocket();
    auto onClose = std::move(h_.onClose);
    h_ = {};
    if (onClose) onClose(reason);
  }

  static constexpr size_t kBatchFrames = IOV_MAX / 2 - 4;
  static constexpr size_t kBatchBytes = 1 << 20;

  // Everything that lives on the transport's network machinery; Detach
  // destroys it while that machinery still exists.
  struct Io {
    // The socket's own executor: its io_context has one thread, so what
    // runs there is serialised as a strand would make it.
    Io(tcp::socket::executor_type s, tcp::socket so)
        : strand(s), sock(std::move(so)), readTimer(strand), pingTimer(strand), writeTimer(strand) {}
    tcp::socket::executor_type strand;
    tcp::socket sock;
    asio::steady_timer readTimer, pingTimer, writeTimer;
  };
  // Shared by whoever posts to the strand from outside; Detach takes it
  // alone, so nothing posts to a strand being destroyed.
  std::shared_mutex life_;
  std::unique_ptr<Io> io_;
  WebSocketOptions opt_;
  Handlers h_;
  std::string key_;
  Clock::time_point opened_;
  // On the strand only.
  std::vector<char> rbuf_;
  size_t rlen_ = 0;
  std::string message_;
  bool inMessage_ = false, messageText_ = false;
  bool closingRead_ = false;  // a close was sent or came: frames are dropped
  bool finished_ = false;
  bool writeTimerArmed_ = false;
  Clock::time_point writeSince_;
  std::string reason_;  // why the server ends it; empty: the page did
  std::string handshake_, answer_;
  // The write in progress: filled under mu_ by whoever sets writing_ (the
  // strand, or a sender whose frame the socket took only in part), then
  // used by the strand alone until WriteDone clears writing_.
  std::vector<iovec> batch_;
  std::vector<std::pair<std::array<uint8_t, 10>, size_t>> heads_;
  std::vector<std::shared_ptr<const std::string>> texts_;
  std::vector<std::string> controls_;

  mutable std::mutex mu_;
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;
  std::optional<std::string> pong_;
  std::string closePayload_;
  Clock::time_point pingSent_;
  bool pingOutstanding_ = false;
  bool ended_ = false, writing_ = false, pingDue_ = false, closeRequested_ = false, closeSent_ = false;
  bool failing_ = false, peerClosed_ = false, started_ = false;
  bool sockClosed_ = false;  // CloseSocket ran: no send from outside the strand
  // A MaybeWrite is posted and has not run yet: later messages ride on it.
  bool kicked_ = false;
  // The batch of the thread that holds mu_ for a frame it has yet to send;
  // only that thread sets or clears it, and only it can find itself here.
  std::atomic<const void*> heldBy_{nullptr};
};


void ThreadBatch::Flush() {
  if (held.empty()) return;
  std::vector<HeldSend> sends = std::move(held);
  held.clear();
  size_t n = sends.size();
  // A broadcast holds one message for every page: its frame is made once,
  // head and text in one buffer.
  std::vector<std::string> frames;
  std::vector<size_t> frameOf(n);
  for (size_t i = 0; i < n; ++i) {
    if (frames.empty() || sends[i].text != sends[i - 1].text) {
      std::array<uint8_t, 10> head;
      size_t headLen = 0;
      FrameHead(head, headLen, 0x1, sends[i].text->size());
      std::string& f = frames.emplace_back();
      f.reserve(headLen + sends[i].text->size());
      f.append(reinterpret_cast<const char*>(head.data()), headLen);
      f.append(*sends[i].text);
    }
    frameOf[i] = frames.size() - 1;
  }
  std::vector<ssize_t> result(n, SendRing::kNotSent);
  if (n >= 2) {
    if (SendRing* ring = SendRing::ForThisThread()) {
      std::vector<int> fds(n);
      std::vector<iovec> bufs(n);
      for (size_t i = 0; i < n; ++i) {
        fds[i] = sends[i].fd;
        std::string& f = frames[frameOf[i]];
        bufs[i] = iovec{f.data(), f.size()};
      }
      ring->SendAll(fds.data(), bufs.data(), result.data(), n);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (result[i] != SendRing::kNotSent) continue;
    const std::string& f = frames[frameOf[i]];
    ssize_t r;
    do {
      r = ::send(sends[i].fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    result[i] = r < 0 ? -errno : r;
  }
  for (size_t i = 0; i < n; ++i) sends[i].conn->HeldSent(sends[i], frames[frameOf[i]], result[i]);
}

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
  return AnswerHead(breq.version(), breq.keep_alive(), status, headers, length, keep);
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

// The date line changes once a second; every answer of that second shares it.
static std::string_view CachedHTTPDate() {
  thread_local std::time_t at = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != at) {
    at = now;
    text = FormatHTTPDate(now);
  }
  return text;
}

std::string AnswerHead(unsigned version, bool requestKeepAlive, int status, const Headers& headers, uint64_t length,
                       bool& keep) {
  // What decides the connection's fate or the body's framing goes through
  // the library's own rules; every other answer is written here directly,
  // with the same bytes, which costs a fraction of building its field set.
  bool plain = version == 10 || version == 11;
  for (const auto& [k, v] : headers.All()) {
    if (beast::iequals(k, "Connection") || beast::iequals(k, "Content-Length") ||
        beast::iequals(k, "Transfer-Encoding") || beast::iequals(k, "Keep-Alive"))
      plain = false;
  }
  if (!plain) {
    http::request<http::string_body> breq;
    breq.version(version);
    breq.keep_alive(requestKeepAlive);
    auto res = MakeHead(breq, status, headers);
    if (!NoBody(status)) res.content_length(length);
    res.keep_alive(requestKeepAlive);
    keep = res.keep_alive();
    return HeaderText(res);
  }
  keep = requestKeepAlive;
  std::string out;
  out.reserve(160);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  fmt::format_to(std::back_inserter(out), "{} ", status);
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
  for (const auto& [k, v] : headers.All()) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!headers.Has("Date")) {
    out += "Date: ";
    out += CachedHTTPDate();
    out += "\r\n";
  }
  if (!NoBody(status)) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", length);
  if (version == 11 && !keep) out += "Connection: close\r\n";
  if (version == 10 && keep) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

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
      : st_(st), strand_(sock.get_executor()), sock_(std::move(sock)), timer_(strand_) {
    parked.push_back(this);
    waitPos = parked.begin();
  }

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
  // The connection's one node of the waiting list: it moves between
  // State::waiting and parked, so a request costs no allocation there.
  std::list<HttpConn*> parked;
  std::list<HttpConn*>::iterator waitPos;
  bool inWaiting = false;
  void Park(std::list<HttpConn*>& from) {
    parked.splice(parked.end(), from, waitPos);
    inWaiting = false;
  }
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
    // The wait is a read: a read needs no change of the socket's epoll
    // registration, while a bare wait for readability makes one each time.
    ArmIdle(st_.limits.readHeader);
    sock_.async_read_some(buf_.prepare(16 * 1024),
                          asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t n) {
                            self->buf_.commit(n);
                            self->Disarm();
                            // Bytes that came are a request, even when the idle
                            // time ended meanwhile.
                            if (n > 0) return self->ReadHeader();
                            (void)ec;
                            self->Close();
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
    st_.waiting.splice(st_.waiting.end(), inWaiting ? st_.waiting : parked, waitPos);
    inWaiting = true;
    return true;
  }

  // The connection's one deadline. Moving it touches no timer: the timer
  // stays armed for the earliest deadline set, and on expiry either acts or
  // sleeps on to the deadline now in force, so a kept-alive connection costs
  // about one timer operation per wait rather than four per request.
  enum class Due { none, kill, idle };
  void SetDeadline(std::chrono::milliseconds d, Due what) {
    due_ = what;
    dueAt_ = Clock::now() + d;
    if (timerArmed_ && timerAt_ <= dueAt_) return;
    timerArmed_ = true;
    timerAt_ = dueAt_;
    timer_.expires_at(dueAt_);
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) { self->OnTimer(ec); }));
  }
  void OnTimer(error_code ec) {
    timerArmed_ = false;
    if (ec || due_ == Due::none) return;
    if (Clock::now() < dueAt_) {
      timerArmed_ = true;
      timerAt_ = dueAt_;
      timer_.expires_at(dueAt_);
      timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](error_code e) { self->OnTimer(e); }));
      return;
    }
    Due what = std::exchange(due_, Due::none);
    if (what == Due::kill) {
      timedOut_ = true;
      return Kill();
    }
    // The idle time between requests ends the waiting read. A read that has
    // already taken bytes (its completion queued behind this one) still
    // completes with them and the request is answered; one that took
    // nothing completes as cancelled, and the connection closes cleanly.
    error_code cec;
    sock_.cancel(cec);
  }
  void Arm(std::chrono::milliseconds d) { SetDeadline(d, Due::kill); }
  void ArmIdle(std::chrono::milliseconds d) { SetDeadline(d, Due::idle); }
  void Disarm() { due_ = Due::none; }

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
      if (inWaiting) Park(st_.waiting);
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
    // A deadline still armed would keep the connection alive until it ends.
    asio::post(strand_, [self = shared_from_this()] {
      self->due_ = Due::none;
      self->timer_.cancel();
    });
    Forget();
  }
  // Leaves the server's books (the socket is closed or moved).
  void Forget() {
    auto self = shared_from_this();
    std::lock_guard lock(st_.mu);
    if (inWaiting) Park(st_.waiting);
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
  // The socket's executor, on a one-thread io_context: serialised as a
  // strand (see State::iocs).
  tcp::socket::executor_type strand_;
  std::mutex mu_;
  tcp::socket sock_;
  bool moved_ = false;
  asio::steady_timer timer_;
  // The deadline; on the strand only.
  Due due_ = Due::none;
  Clock::time_point dueAt_, timerAt_;
  bool timerArmed_ = false;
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
    std::string key(TrimSpace(std::string_view(breq_[http::field::sec_websocket_key])));
    if (breq_[http::field::sec_websocket_version] != "13" || key.empty() || key.size() > 24) {
      WriteError(*this, 400, "bad websocket handshake");
      return nullptr;
    }
    // At the cap, a socket whose page did not answer its last ping makes
    // room; when every page answers, the newcomer is turned away.
    std::shared_ptr<WsConn> victim;
    {
      std::lock_guard lock(st_.mu);
      std::erase_if(st_.sockets, [](const auto& w) { return w.expired(); });
      if (st_.limits.maxWebSockets != 0 && st_.sockets.size() >= st_.limits.maxWebSockets) {
        std::optional<Clock::time_point> oldest;
        for (auto& w : st_.sockets) {
          auto s = w.lock();
          auto since = s ? s->UnansweredPing() : std::nullopt;
          if (since && (!oldest || *since < *oldest)) oldest = since, victim = s;
        }
        if (!victim) {
          WriteError(*this, 503, "too many websockets");
          return nullptr;
        }
      }
    }
    if (victim)
      victim->End(fmt::format("{} sockets are open, the most allowed: this one did not answer its ping",
                              st_.limits.maxWebSockets));
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, key);
    std::string handshake = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\nServer: qelm\r\n\r\n",
        std::string_view(accept.data(), accept.size()));
    upgraded_ = true;
    auto conn = std::make_shared<WsConn>(conn_.TakeSocket(), opts, std::move(handshake));
    bool late;
    {
      std::lock_guard lock(st_.mu);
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

// Accepts on l until its acceptor closes. Out of descriptors it tries
// again shortly, not in a spin; the waits touch nothing that allocates or
// counts references, since the process has no descriptor to spare then.
void Accept(Transport::State* st, Listener* l) {
  l->acc->async_accept(l->peer, [st, l](error_code ec) {
    if (ec) {
      {
        std::lock_guard lock(st->mu);
        if (st->stopping) return;
      }
      if (Transient(ec)) {
        l->retry.expires_after(std::chrono::milliseconds(10));
        l->retry.async_wait([st, l](error_code) { Accept(st, l); });
        return;
      }
      if (l->onError) l->onError(Error(std::string(kind::kServerStopped), fmt::format("accept: {}", ec.message())));
      return;
    }
    error_code nec;
    ::fcntl(l->peer.native_handle(), F_SETFD, FD_CLOEXEC);
    l->peer.set_option(tcp::no_delay(true), nec);
    st->Admit(std::move(l->peer));
    // The next connection's socket, on the next network thread.
    l->peer = tcp::socket(st->NextIoc());
    Accept(st, l);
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
  // The next request's wait starts on the strand, where the deadline lives.
  asio::post(strand_, [self = shared_from_this()] { self->WaitRequest(); });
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
      old->Park(waiting);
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
      // It waits for its client from now on, not only once its network
      // thread first runs it: else a burst that thread has not reached yet
      // fills the cap with connections nobody may close, and newcomers are
      // turned away as if every connection were in a handler.
      waiting.splice(waiting.end(), conn->parked, conn->waitPos);
      conn->inWaiting = true;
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
  for (int i = 0; i < 2; ++i) {
    st_->iocs.push_back(std::make_unique<asio::io_context>(1));
    st_->work.push_back(asio::make_work_guard(*st_->iocs.back()));
  }
  for (auto& ioc : st_->iocs)
    st_->netThreads.push_back(core::StartThread([ioc = ioc.get()] { ioc->run(); }));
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
  st_->work.clear();
  for (auto& ioc : st_->iocs) ioc->stop();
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
    while (!st_->waiting.empty()) st_->waiting.front()->Park(st_->waiting);
    conns.swap(st_->conns);
  }
  for (auto& c : left) c->Detach();
  conns.clear();
}

Result<int> Transport::Listen(const std::string& ip, int port, std::function<void(const Error&)> onError) {
  error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  std::string where = addr.is_v6() ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  // The window words its banner from the kind; the address is its subject.
  auto failed = [&](std::string_view stage) {
    std::string_view k = ec == asio::error::address_in_use ? kind::kPortTaken : kind::kPortUnavailable;
    std::string text = stage.empty() ? fmt::format("listen tcp {}: {}", where, ec.message())
                                     : fmt::format("listen tcp {}: {}: {}", where, stage, SystemText(ec));
    return Fail(Error(std::string(k), std::move(text)).WithDetail(ErrorSubject{where}));
  };
  if (ec) return failed("");
  auto acc = std::make_shared<tcp::acceptor>(*st_->iocs[0]);
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acc->open(ep.protocol(), ec);
  // Programs the application starts (the clipboard helper, say) must not
  // inherit the listener: it would keep the port open after Shutdown.
  if (!ec) ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && addr.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (ec) return failed("socket");
  acc->bind(ep, ec);
  if (ec) return failed("bind");
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  int bound = acc->local_endpoint().port();
  {
    std::lock_guard lock(st_->mu);
    if (st_->stopping) return Fail("http: Server closed");
    st_->acceptors.push_back(acc);
  }
  Listener* l;
  {
    std::lock_guard lock(st_->mu);
    st_->listeners.push_back(std::make_unique<Listener>(acc, st_->NextIoc(), std::move(onError)));
    l = st_->listeners.back().get();
  }
  asio::post(acc->get_executor(), [st = st_.get(), l] { Accept(st, l); });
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

SendBatch::SendBatch() { ++tBatch.depth; }

SendBatch::~SendBatch() {
  if (--tBatch.depth == 0) tBatch.Flush();
}

void UseKernelBatching(bool on) { SendRing::Enabled().store(on, std::memory_order_relaxed); }

}  // namespace qelm::server::detail

