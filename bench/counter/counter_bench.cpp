// Every counter change rewrites the values file and the change log, each
// through a synced temporary file renamed into place. This measures 1 000
// panel additions and a burst of 200 gift notices (40 bundles of 4, each
// with its 4 single gifts) on a subathon timer's rule, counts the files
// each renamed into place (inotify on the folder), and runs a bare loop of
// the same number of atomic writes of the same two documents beside it, so
// the ratio shows what the service adds to its writes.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "services/counter/service.h"

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using namespace qelm;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "counter bench: %s\n", what.c_str());
  std::exit(1);
}

// Files renamed into the folder since the last call, by name.
class Renames {
 public:
  explicit Renames(const std::string& dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0) die("inotify");
  }
  ~Renames() { close(fd_); }
  std::pair<int64_t, int64_t> Take(const std::string& values, const std::string& log) {
    int64_t v = 0, l = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        std::string name = ev->len ? ev->name : "";
        if (name == values) ++v;
        if (name == log) ++l;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return {v, l};
  }

 private:
  int fd_ = -1;
};

struct Phase {
  const char* what;
  int64_t ops = 0;
  double seconds = 0;
  int64_t valueWrites = 0, logWrites = 0;
  double bareSeconds = 0;
};

// The same number of atomic writes of the two files as they stand now.
double bareWrites(const std::string& dir, const std::string& values, const std::string& log, int64_t nv, int64_t nl) {
  auto v = ParseJSON(platform::ReadFile(values).value_or("{}")).value_or(json::object());
  auto l = ParseJSON(platform::ReadFile(log).value_or("[]")).value_or(json::array());
  const ordered_json vj = ordered_json::parse(v.dump()), lj = ordered_json::parse(l.dump());
  const std::string bv = dir + "/bare-values.json", bl = dir + "/bare-log.json";
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < nv; ++i)
    if (!counter::writeJSONFile(bv, vj)) die("bare write");
  for (int64_t i = 0; i < nl; ++i)
    if (!counter::writeJSONFile(bl, lj)) die("bare write");
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const char* base = std::getenv("BENCH_DIR");
  std::string root = (base && *base) ? base : fs::temp_directory_path().string();
  std::string tmpl = root + "/qelm-counter-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp");
  const std::string dir = tmpl, config = dir + "/config";
  fs::create_directories(config);
  const std::string cfgPath = config + "/counters.json", valuesPath = config + "/counter-values.json",
                    logPath = config + "/counter-log.json";

  counter::FileConfig cfg = counter::DefaultConfig();
  counter::Counter t = cfg.Counters[0];
  t.ID = "t";
  t.Name = "Сабатон";
  t.Command = "сабатон";
  t.Kind = "timer";
  t.Timer.Mode = "subathon";
  t.Timer.StartSec = 3600;
  t.Rules = {counter::Rule{.ID = "gift", .Enabled = true, .Source = "subgift", .Mode = "per", .Per = 1, .Delta = 60}};
  cfg.Counters.push_back(t);
  if (!counter::writeJSONFile(cfgPath, ordered_json(cfg))) die("settings");

  auto svc = counter::Service::New(nullptr, nullptr, cfgPath, valuesPath, dir + "/overlays/counters");
  svc->SetLogPath(logPath);
  Renames renames(config);

  Phase add{"1000 Add calls on a number counter"};
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i)
    if (!svc->Add("deaths", 1)) die("Add");
  add.seconds = Seconds(std::chrono::steady_clock::now() - t0).count();
  add.ops = 1000;
  std::tie(add.valueWrites, add.logWrites) = renames.Take("counter-values.json", "counter-log.json");
  add.bareSeconds = bareWrites(dir, valuesPath, logPath, add.valueWrites, add.logWrites);

  Phase gifts{"200 gift notices on a subathon timer"};
  const int64_t before = svc->Value("t");
  t0 = std::chrono::steady_clock::now();
  for (int g = 0; g < 40; ++g) {
    chat::OverlayEvent bundle{.Kind = "submysterygift", .User = "Gifter" + std::to_string(g), .Amount = 4,
                              .GiftCount = 4};
    svc->onEvent(bundle);
    for (int i = 0; i < 4; ++i) {
      chat::OverlayEvent single{.Kind = "subgift", .User = bundle.User, .Amount = 1, .GiftCount = 1,
                                .InGiftBatch = true};
      svc->onEvent(single);
    }
  }
  gifts.seconds = Seconds(std::chrono::steady_clock::now() - t0).count();
  gifts.ops = 200;
  std::tie(gifts.valueWrites, gifts.logWrites) = renames.Take("counter-values.json", "counter-log.json");
  gifts.bareSeconds = bareWrites(dir, valuesPath, logPath, gifts.valueWrites, gifts.logWrites);
  const int64_t gained = svc->Value("t") - before;
  // The burst is 160 gifts: 9 600 s, whatever the clock did meanwhile.
  if (gained < 9600 - 60 || gained > 9600) die("the timer gained " + std::to_string(gained) + " s, not 9600");

  std::printf("%-40s %10s %12s %8s %8s %12s %7s\n", "run", "ops", "ms", "values", "log", "bare ms", "ratio");
  for (const Phase& p : {add, gifts}) {
    std::printf("%-40s %10lld %12.1f %8lld %8lld %12.1f %7.2f\n", p.what, static_cast<long long>(p.ops),
                p.seconds * 1000, static_cast<long long>(p.valueWrites), static_cast<long long>(p.logWrites),
                p.bareSeconds * 1000, p.bareSeconds > 0 ? p.seconds / p.bareSeconds : 0.0);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
