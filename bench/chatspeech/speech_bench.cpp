// The chat speech's message handler under a chat of 100 messages a second
// with a voice that needs 2 s per clip: the handler's time on the bus's
// thread per message, as a ratio to a handler that does nothing, and the
// clip latency a page sees (announcement to the clip's answer).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chat/bus.h"
#include "core/hub.h"
#include "platform/platform.h"
#include "services/chat/service.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "chat speech bench: %s\n", what.c_str());
  std::exit(1);
}

class SlowVoice : public qelm::tts::Speaker {
 public:
  qelm::Result<qelm::tts::Audio> Speak(const qelm::Context& ctx, std::string_view) override {
    if (!ctx.SleepFor(2s)) return qelm::Fail("canceled");
    return qelm::tts::Audio{std::string(32000, 'a'), "audio/wav"};
  }
};

// Keeps when each clip was announced.
class Announcements : public qelm::core::Broadcaster {
 public:
  void BroadcastJSON(std::string_view event, const qelm::json& payload) override {
    if (event != "tts:speak") return;
    std::lock_guard l(mu_);
    items.emplace_back(payload["voice"].get<std::string>(), Clock::now());
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> items;
};

class Writer : public qelm::server::ResponseWriter {
 public:
  std::unique_ptr<qelm::server::Stream> StartStream() override { return nullptr; }
  std::shared_ptr<qelm::server::WebSocket> UpgradeWebSocket(const qelm::server::WebSocketOptions&) override {
    return nullptr;
  }
};

std::shared_ptr<qelm::chat::Bus> newBus(std::shared_ptr<qelm::core::Hub> hub) {
  auto bus = std::make_shared<qelm::chat::Bus>(
      hub, nullptr,
      [] {
        std::invoke_result_t<qelm::chat::ConfigFunc> s;
        s.TwitchChannel = "chan";
        return s;
      },
      nullptr);
  bus->SkipNetworkStart();
  return bus;
}

// Sends n messages at the rate, each from its own viewer; returns the mean
// time DispatchIncoming took, in microseconds.
double feed(qelm::chat::Bus& bus, int n, int perSecond) {
  auto period = std::chrono::microseconds(1'000'000 / perSecond);
  auto next = Clock::now();
  double total = 0;
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    qelm::chat::Incoming m;
    m.ID = "m" + std::to_string(i);
    m.User = m.Login = "viewer" + std::to_string(i);
    m.Text = "!tts сообщение номер " + std::to_string(i) + ", смотри https://example.com ааааа!!!!";
    auto t0 = Clock::now();
    bus.DispatchIncoming(m);
    total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  return total / n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rate = 100;
  auto dir = fs::temp_directory_path() / ("qelm-speech-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string chatJSON = (dir / "chat.json").string();
  if (!qelm::platform::WriteFile(chatJSON, R"({"tts": {"enabled": true, "commandEnabled": true, "roles": ["everyone"],
    "cooldownSec": 10, "maxLength": 200, "readName": true, "skipEmotes": true, "skipLinks": true, "volume": 80}})"))
    die("write chat.json");

  // The reference: the same bus with one handler that does nothing.
  double baseline = 0;
  {
    auto hub = std::make_shared<qelm::core::Hub>();
    auto bus = newBus(hub);
    if (!bus->Start()) die("bus start");
    auto sub = bus->OnMessage([](qelm::chat::Incoming) {});
    baseline = feed(*bus, n, rate);
    (void)bus->Stop();
  }

  auto hub = std::make_shared<qelm::core::Hub>();
  auto seen = std::make_shared<Announcements>();
  hub->SetBroadcaster(seen);
  auto bus = newBus(hub);
  qelm::chatsvc::Options o;
  o.speaker = [](const qelm::chatsvc::TTSSettings&) -> qelm::Result<std::shared_ptr<qelm::tts::Speaker>> {
    return std::shared_ptr<qelm::tts::Speaker>(std::make_shared<SlowVoice>());
  };
  auto svc = qelm::chatsvc::Service::New(hub, bus, chatJSON, (dir / "overlays").string(), o);
  if (!svc->Start()) die("chat start");
  double speech = feed(*bus, n, rate);

  // The page asks for each of the newest 40 clips right after its
  // announcement (older ones have left the store).
  std::vector<std::pair<std::string, Clock::time_point>> items;
  {
    std::lock_guard l(seen->mu_);
    items = seen->items;
  }
  if (static_cast<int>(items.size()) != n) die("announced " + std::to_string(items.size()) + " of " + std::to_string(n));
  auto handler = svc->TTSHandler();
  std::vector<double> latency(std::min<size_t>(40, items.size()));
  std::vector<std::thread> pages;
  size_t first = items.size() - latency.size();
  for (size_t i = 0; i < latency.size(); ++i) {
    pages.emplace_back([&, i] {
      qelm::server::Request req;
      req.method = "GET";
      req.path = items[first + i].first;
      Writer w;
      handler(req, w);
      if (w.Status() != 200) die("clip answered " + std::to_string(w.Status()));
      latency[i] = std::chrono::duration<double>(Clock::now() - items[first + i].second).count();
    });
  }
  for (auto& t : pages) t.join();
  (void)svc->Stop();
  std::sort(latency.begin(), latency.end());

  std::printf("messages: %d at %d/s, voice 2 s per clip\n", n, rate);
  std::printf("handler that does nothing, us/message: %.1f\n", baseline);
  std::printf("chat speech handler, us/message: %.1f\n", speech);
  std::printf("ratio speech / nothing: %.1f\n", speech / baseline);
  std::printf("clip latency s (median, max of the newest %zu): %.2f %.2f\n", latency.size(),
              latency[latency.size() / 2], latency.back());
  fs::remove_all(dir);
  return 0;
}
