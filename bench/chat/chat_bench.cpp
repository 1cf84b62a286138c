// Chat lines per second through the bus's receiving path: a local server
// writes PRIVMSG lines with Twitch's tags, the bus's IRC reader parses them
// and dispatches each one (de-duplication, handing the line to the chat
// history's writer, the chatter list, "chat:message" and "chat:stats"
// through the hub, handlers); a run ends once the writer has stored the
// last line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chat/bus.h"
#include "core/hub.h"
#include "core/json.h"
#include "storage/db.h"

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "chat bench: %s\n", what.c_str());
  std::exit(1);
}

// Stands in for the program's server on the dispatching thread, doing there
// what the server does there: a document is encoded once, an encoded payload
// (the chat statistics) is taken as it is, and either goes into the pages'
// envelope, shared by every page; no page is connected, so nothing is sent.
// The base class would parse an encoded payload back into a document, which
// the server never does and which at 100 000 chatters costs more than all
// the rest of a line's work.
class StandInServer : public qelm::core::Broadcaster {
 public:
  void BroadcastJSON(std::string_view event, const qelm::json& payload) override {
    BroadcastEncoded(event, qelm::EncodeJSON(payload));
  }
  void BroadcastEncoded(std::string_view event, const std::string& payload) override {
    std::string envelope;
    envelope.reserve(event.size() + payload.size() + 32);
    envelope += "{\"event\":";
    qelm::AppendJSONString(envelope, event);
    envelope += ",\"data\":";
    envelope += payload;
    envelope += '}';
    auto shared = std::make_shared<const std::string>(std::move(envelope));
    bytes_ += shared->size();
    if (event != "chat:message") return;
    if (++messages_ == target_) {
      std::lock_guard l(mu_);
      done_ = std::chrono::steady_clock::now();
      cv_.notify_all();
    }
  }
  void Expect(long n) { target_ = n; }
  std::chrono::steady_clock::time_point Wait() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, std::chrono::minutes(5), [&] { return messages_.load() >= target_; })) die("timed out");
    return done_;
  }

 private:
  std::atomic<long> messages_{0};
  std::atomic<size_t> bytes_{0};
  long target_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point done_;
};

// Message i comes from viewer i % users.
std::string line(long i, long users) {
  const std::string u = std::to_string(i % users);
  return "@badge-info=subscriber/14;badges=subscriber/12,vip/1;color=#1E90FF;display-name=Viewer" + u +
         ";emotes=25:0-4;first-msg=0;id=msg-" + std::to_string(i) +
         ";mod=0;room-id=99;subscriber=1;tmi-sent-ts=1700000000000;turbo=0;user-id=" +
         std::to_string(1000 + i % users) + ";user-type= :viewer" + u +
         "!viewer@viewer.tmi.twitch.tv PRIVMSG #chan :Kappa hello chat, message " + std::to_string(i) + "\r\n";
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// n lines from `users` distinct viewers; with known > 0 the chatter list
// already holds that many viewers (the ones writing among them) when the
// lines start.
double run(const fs::path& dbPath, long n, long users, long known) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  // Build the lines first so the server measures only their delivery.
  std::string payload;
  payload.reserve(static_cast<size_t>(n) * 330);
  for (long i = 0; i < n; ++i) payload += line(i, users);

  std::chrono::steady_clock::time_point started;
  std::jthread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) die("accept");
    // Wait for the JOIN, then welcome and stream.
    std::string got;
    char buf[4096];
    while (got.find("JOIN #chan") == std::string::npos) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) die("client went away");
      got.append(buf, static_cast<size_t>(r));
      if (got.find("NICK ") != std::string::npos && got.find(" 001 ") == std::string::npos) {
        writeAll(c, ":tmi.twitch.tv 001 justinfan :Welcome\r\n");
        got += " 001 ";
      }
    }
    started = std::chrono::steady_clock::now();
    if (!writeAll(c, payload)) die("write");
    // Keep the connection open until the bus closes it.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  });

  auto db = qelm::storage::DB::Open(dbPath.string());
  if (!db) die(db.error().Message());
  auto hub = std::make_shared<qelm::core::Hub>();
  auto counter = std::make_shared<StandInServer>();
  counter->Expect(n);
  hub->SetBroadcaster(counter);
  qelm::chat::BusOptions opts;
  opts.Irc.Endpoint = qelm::chat::IrcEndpoint{"127.0.0.1", std::to_string(port), false};
  qelm::config::AppConfig settings;
  settings.TwitchChannel = "chan";
  qelm::chat::Bus bus(hub, *db, [settings] { return settings; }, nullptr, opts);
  long handled = 0;
  auto sub = bus.OnMessage([&](qelm::chat::Incoming) { ++handled; });
  if (auto st = bus.Start(); !st) die(st.error().Message());
  if (known > 0) {
    std::vector<qelm::chat::Chatter> list;
    list.reserve(static_cast<size_t>(known));
    for (long k = 0; k < known; ++k) {
      list.push_back({std::to_string(1000 + k), "viewer" + std::to_string(k), "Viewer" + std::to_string(k), false});
    }
    bus.SetChatters(std::move(list));
  }
  counter->Wait();
  // The history is written in batches off the reader's thread: the run ends
  // when the last line is stored, not when it was shown.
  bus.FlushStore();
  auto done = std::chrono::steady_clock::now();
  (void)bus.Stop();
  // The table keeps about its last 10 000 rows; below that every line is there.
  auto stored = (*db)->ChatMessageCount();
  if (!stored || (n <= 9000 ? *stored != n : *stored < 9000)) die("lines not stored");
  ::close(lfd);
  if (handled != n) die("handled " + std::to_string(handled) + " of " + std::to_string(n));
  return n / Seconds(done - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  // qelm_bench_chat [lines] [chatters...]: without chatter counts, the lines
  // come from 500 viewers; with them, one run per count, each viewer known.
  long n = argc > 1 ? std::atol(argv[1]) : 100000;
  std::vector<long> chatters;
  for (int i = 2; i < argc; ++i) chatters.push_back(std::atol(argv[i]));
  const char* base = std::getenv("BENCH_DIR");
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                 ("qelm-chat-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The median of three runs, as every benchmark of the suite gives it.
  auto median = [&](long users, long known) {
    std::vector<double> rates;
    for (int round = 0; round < 3; ++round) {
      rates.push_back(run(dir / ("chat" + std::to_string(users) + "-" + std::to_string(round) + ".db"), n, users, known));
    }
    std::sort(rates.begin(), rates.end());
    return rates[1];
  };
  if (chatters.empty()) {
    double r = median(500, 0);
    std::printf("PRIVMSG lines through the IRC reader into dispatch (store + hub), %ld per run, median of 3, directory %s\n",
                n, dir.parent_path().c_str());
    std::printf("%-28s %14.0f\n", "chat bus messages/s", r);
  } else {
    std::printf("PRIVMSG lines with that many chatters known to the bus, %ld per run, median of 3\n", n);
    for (long c : chatters)
      std::printf("%-28s %14.0f\n", ("chatters " + std::to_string(c) + " messages/s").c_str(), median(c, c));
  }
  fs::remove_all(dir);
  return 0;
}
