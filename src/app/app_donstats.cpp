// The donation statistics in the shell: built at start-up step 16 over the
// database, the hub and the daily rates feed, recording every donation of
// the intake, saying its notices through the chat bus and tracking streams
// from the bus's polled state; its widgets under "/overlay/donate/stats/";
// the bound operations of its screens.
#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "config/paths.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/chat/bus.h"
#include "core/hub.h"
#include "core/json_reader.h"
#include "core/subscription.h"
#include "core/text.h"
#include "desktop/file_dialog.h"
#include "donations/history.h"
#include "donations/service.h"
#include "donstats/service.h"
#include "net/endpoints.h"
#include "net/http.h"
#include "server/server.h"
#include "storage/db.h"
#include "storage/donations_store.h"
#include "storage/json_forms.h"

namespace qelm::app {
namespace {

constexpr auto kSayDeadline = std::chrono::seconds(10);
constexpr std::string_view kNotRunning = "статистика донатов не запущена";

// The chat bus as the tracker's source of the polled stream state.
class BusLive : public donstats::LiveSource {
 public:
  explicit BusLive(std::weak_ptr<chat::Bus> bus) : bus_(std::move(bus)) {}
  bool LiveKnown() const override {
    auto b = bus_.lock();
    return b && b->LiveKnown();
  }
  donstats::LiveState Stream() const override {
    auto b = bus_.lock();
    if (!b) return {};
    chat::StreamState s = b->Stream();
    return {s.Live, s.Title, s.StartedAt, s.Uptime};
  }

 private:
  std::weak_ptr<chat::Bus> bus_;
};

// Held in the statistics' slot for the program's lifetime: the recording
// subscription stays for good.
struct Recording {
  core::Subscription subscription;
};

Status createDonationStats(Startup& w) {
  std::weak_ptr<core::Hub> hub = w.hub;
  auto rates = std::make_shared<donstats::Rates>(net::Endpoint("RATES"), std::make_shared<net::HTTPClient>());
  auto svc = std::make_shared<donstats::Service>(
      w.db,
      [hub](std::string_view event, const json& payload) {
        if (auto h = hub.lock()) h->Broadcast(event, payload);
      },
      w.paths->DonateStatsJSON, rates);
  auto recording = std::make_shared<Recording>();
  if (auto intake = w.Find<donations::Service>()) {
    std::weak_ptr<donstats::Service> weak = svc;
    recording->subscription = intake->Subscribe([weak](const donations::Donation& d) {
      if (auto s = weak.lock()) s->Record(d);
    });
  }
  std::weak_ptr<chat::Bus> bus = w.bus;
  svc->SetSay([bus](const std::string& text) {
    auto b = bus.lock();
    if (!b) return;
    chat::SendRequest req;
    req.As = "auto";
    req.Text = text;
    (void)b->Send(Context::Background().WithTimeout(kSayDeadline), req);
  });
  w.server->Mount("/overlay/donate/stats/", svc->Handler());
  svc->StartTracking(std::make_shared<BusLive>(w.bus));
  w.Put(svc);
  w.Put(recording);
  return {};
}
const StartupRegistration kDonationStatsStep({16}, "donation statistics", createDonationStats);

// Shut-down step 4: the tracker ends before the donation connections stop.
void stopStreamTracking(App& app) {
  if (auto svc = app.service<donstats::Service>()) svc->StopTracking();
}
const ShutdownRegistration kDonationStatsStop({4}, "stream tracking", stopStreamTracking);

// ---- bound operations ----

Result<std::shared_ptr<donstats::Service>> stats(App& app) {
  if (auto st = app.requireReady(); !st) return std::unexpected(st.error());
  auto svc = app.service<donstats::Service>();
  if (!svc) return Fail(std::string(kNotRunning));
  return svc;
}

const json& arg(const json& args, size_t i) {
  static const json null;
  return args.is_array() && i < args.size() ? args[i] : null;
}

// Argument i (from 0) through the reader: null or absent reads as the
// empty value, another type fails with "argument <i+1>: expected …".
template <class Read>
auto readArg(const json& args, size_t i, Read read) -> Result<decltype(read(std::declval<const JSONReader&>()))> {
  JSONReader r(arg(args, i), fmt::format("argument {}", i + 1));
  auto v = read(r);
  if (!r.Ok()) return Fail(r.Err());
  return v;
}

Result<std::string> textArg(const json& args, size_t i) {
  return readArg(args, i, [](const JSONReader& r) { return r.AsStr(); });
}

Result<int64_t> intArg(const json& args, size_t i) {
  return readArg(args, i, [](const JSONReader& r) { return r.AsInt(); });
}

Result<bool> boolArg(const json& args, size_t i) {
  return readArg(args, i, [](const JSONReader& r) { return r.AsBool(); });
}

template <class T>
ordered_json encode(const T& v) {
  ordered_json j;
  storage::to_json(j, v);
  return j;
}

// The statistics' history import over the intake's download, with the
// donation settings of app.json at the time of each provider's turn. The
// download also ends when the program shuts down, so a long import never
// holds up the exit.
class IntakeHistory : public donstats::HistoryImporter {
 public:
  explicit IntakeHistory(App& app) : app_(app) {}
  Status FetchHistory(const Context& ctx, const std::string& provider, Time since,
                      const std::function<void(const std::vector<donations::Donation>&)>& page) override {
    auto intake = app_.donationIntake();
    if (!intake) return Fail("сервисы донатов не запущены");
    Context run = ctx.WithCancel();
    auto stop = app_.background().OnCancel([run] { run.Cancel(); });
    return intake->FetchHistory(run, app_.currentConfig().Donations, provider, since, page);
  }

 private:
  App& app_;
};

// The file the streamer chose, written whole: a new one readable by everyone,
// an existing one replaced in its contents.
Status writeExport(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)::fchmod(fd, 0644);  // whatever the umask
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (fd < 0) return Failf("не удалось записать {}: {}", path, std::strerror(errno));
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Failf("не удалось записать {}: {}", path, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Failf("не удалось записать {}: {}", path, std::strerror(errno));
  return {};
}

// Asks where to save the CSV of a period and writes it there; "" when the
// streamer cancels.
Result<std::string> exportCSV(App& app, const std::string& period) {
  auto svc = stats(app);
  if (!svc) return std::unexpected(svc.error());
  auto csv = (*svc)->CSV(period);
  if (!csv) return std::unexpected(csv.error());
  desktop::OpenFileFn ask = app.window().openFile;
  if (!ask) return Fail("file dialogs are not available");
  auto path = ask({.title = "Сохранить донаты",
                   .filters = {{"Таблица CSV", "*.csv"}},
                   .mode = desktop::FileDialogMode::Save,
                   .defaultName = "donations-" + donstats::LocalDate(Clock::now()) + ".csv"});
  if (!path) return std::unexpected(path.error());
  if (detail::IsBlank(*path)) return std::string();
  std::string out = *path;
  if (!AsciiLower(out).ends_with(".csv")) out += ".csv";
  if (auto st = writeExport(out, *csv); !st) return std::unexpected(st.error());
  return out;
}

ordered_json historyStatus(App& app, donstats::Service& svc) {
  ordered_json providers = ordered_json::array(), labels = ordered_json::array();
  for (const auto& p : donations::HistoryProviders(app.currentConfig().Donations)) {
    providers.push_back(p);
    labels.push_back(donstats::ProviderLabel(p));
  }
  return ordered_json{{"providers", providers}, {"labels", labels}, {"importing", svc.Importing()}};
}

const OpsRegistration kDonationStatsOps([](Ops& ops) {
  ops.AddRaw("GetDonateStatsConfig", [](App& app, const json&) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    auto cfg = (*svc)->Config();
    if (!cfg) return std::unexpected(cfg.error());
    return donstats::ToJSON(*cfg);
  });
  ops.AddRaw("SaveDonateStatsConfig", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    donstats::Config cfg;
    if (auto st = donstats::FromJSON(arg(args, 0), cfg); !st) return FailWrap("argument 1", st.error());
    if (auto st = (*svc)->SaveConfig(std::move(cfg)); !st) return std::unexpected(st.error());
    return ordered_json(nullptr);
  });
  ops.AddRaw("GetDonateStatsOverview", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    auto period = textArg(args, 0);
    if (!period) return std::unexpected(period.error());
    auto o = (*svc)->Overview(*period);
    if (!o) return std::unexpected(o.error());
    return donstats::ToJSON(*o);
  });
  ops.AddRaw("QueryStoredDonations", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    const json& in = arg(args, 0);
    if (!in.is_null() && !in.is_object()) return Fail("argument 1: expected an object");
    // Loose on purpose: a member of another type reads as unset.
    JSONReader r(in);
    std::string period = r.Str("period");
    storage::DonationQuery q;
    q.Search = r.Str("search");
    auto num = [&](std::string_view k) -> int {
      return static_cast<int>(std::clamp<int64_t>(r.Int(k, 0, kJSONSaturate), -1, 1 << 30));
    };
    q.Offset = num("offset");
    q.Limit = num("limit");
    if (!period.empty() && period != "all") {
      auto b = (*svc)->PeriodRange(period, Clock::now());
      q.From = b.Range.From;
      q.To = b.Range.To;  // no stream yet: [now, now) finds nothing
    }
    auto page = (*svc)->Query(q);
    if (!page) return std::unexpected(page.error());
    return encode(*page);
  });
  ops.AddRaw("SaveManualDonation", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    auto m = donstats::ManualFromJSON(arg(args, 0));
    if (!m) return FailWrap("argument 1", m.error());
    auto row = (*svc)->SaveManual(*m);
    if (!row) return std::unexpected(row.error());
    return encode(*row);
  });
  ops.AddRaw("SetDonationExcluded", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    auto id = textArg(args, 0);
    auto on = boolArg(args, 1);
    if (!id) return std::unexpected(id.error());
    if (!on) return std::unexpected(on.error());
    if (auto st = (*svc)->SetExcluded(*id, *on); !st) return std::unexpected(st.error());
    return ordered_json(nullptr);
  });
  ops.AddRaw("DeleteManualDonation", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    auto id = textArg(args, 0);
    if (!id) return std::unexpected(id.error());
    if (auto st = (*svc)->DeleteManual(*id); !st) return std::unexpected(st.error());
    return ordered_json(nullptr);
  });
  ops.AddRaw("SetDonorHidden", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    auto name = textArg(args, 0);
    auto on = boolArg(args, 1);
    if (!name) return std::unexpected(name.error());
    if (!on) return std::unexpected(on.error());
    if (auto st = (*svc)->SetHidden(*name, *on); !st) return std::unexpected(st.error());
    return ordered_json(nullptr);
  });
  ops.AddRaw("MergeDonors", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    auto names = readArg(args, 0, [](const JSONReader& r) { return r.AsStrs(); });
    if (!names) return std::unexpected(names.error());
    auto shown = textArg(args, 1);
    if (!shown) return std::unexpected(shown.error());
    if (auto st = (*svc)->Merge(*names, *shown); !st) return std::unexpected(st.error());
    return ordered_json(nullptr);
  });
  ops.AddRaw("UnmergeDonor", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    auto name = textArg(args, 0);
    if (!name) return std::unexpected(name.error());
    if (auto st = (*svc)->Unmerge(*name); !st) return std::unexpected(st.error());
    return ordered_json(nullptr);
  });
  ops.AddRaw("GetDonationHistoryStatus", [](App& app, const json&) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    return historyStatus(app, **svc);
  });
  ops.AddRaw("ImportDonationHistory", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    auto days = intArg(args, 0);
    if (!days) return std::unexpected(days.error());
    Time since{};
    if (*days > 0) since = Clock::now() - std::chrono::days(std::min<int64_t>(*days, 100 * 366));
    auto providers = donations::HistoryProviders(app.currentConfig().Donations);
    if (auto st = (*svc)->ImportHistory(std::make_shared<IntakeHistory>(app), std::move(providers), since); !st)
      return std::unexpected(st.error());
    return ordered_json(nullptr);
  });
  ops.AddRaw("ExportDonationsCSV", [](App& app, const json& args) -> Result<ordered_json> {
    auto period = textArg(args, 0);
    if (!period) return std::unexpected(period.error());
    auto path = exportCSV(app, *period);
    if (!path) return std::unexpected(path.error());
    return ordered_json(*path);
  });
  ops.AddRaw("GetStreamSummary", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    auto id = intArg(args, 0);
    if (!id) return std::unexpected(id.error());
    auto s = (*svc)->Summary(*id);
    if (!s) return std::unexpected(s.error());
    return donstats::ToJSON(*s);
  });
  ops.AddRaw("ListStreams", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    auto limit = intArg(args, 0);
    if (!limit) return std::unexpected(limit.error());
    auto rows = (*svc)->Streams(static_cast<int>(std::clamp<int64_t>(*limit, 0, 1 << 20)));
    if (!rows) return std::unexpected(rows.error());
    ordered_json out = ordered_json::array();
    for (const auto& r : *rows) out.push_back(encode(r));
    return out;
  });
  ops.AddRaw("StartStreamManually", [](App& app, const json&) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    auto [row, st] = (*svc)->StartManualStream();
    if (!st) return std::unexpected(st.error());
    return encode(row);
  });
  ops.AddRaw("EndStreamManually", [](App& app, const json&) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    if (auto st = (*svc)->EndCurrentStream(); !st) return std::unexpected(st.error());
    return ordered_json(nullptr);
  });
  ops.AddRaw("GetDonateWidgetData", [](App& app, const json& args) -> Result<ordered_json> {
    auto svc = stats(app);
    if (!svc) return std::unexpected(svc.error());
    donstats::Widget w;
    if (auto st = donstats::FromJSON(arg(args, 0), w); !st) return FailWrap("argument 1", st.error());
    return donstats::ToJSON((*svc)->PreviewWidget(std::move(w)));
  });
});

}  // namespace
}  // namespace qelm::app
