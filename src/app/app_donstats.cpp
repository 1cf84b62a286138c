// The donation statistics in the shell: built at start-up step 16 over the
// database, the hub and the daily rates feed, recording every donation of
// the intake, saying its notices through the chat bus and tracking streams
// from the bus's polled state; its widgets under "/overlay/donate/stats/";
// the bound operations of its screens.
#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "config/paths.h"

#include <algorithm>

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
#include "platform/platform.h"
#include "server/server.h"
#include "storage/db.h"
#include "storage/donations_store.h"
#include "storage/json_forms.h"

namespace qelm::app {
namespace {

// Bounds each chat notice so a stuck send cannot hold its caller for longer than 10 s.
constexpr auto kSayDeadline = std::chrono::seconds(10);
// The message every bound operation returns when the statistics service is not in the app.
constexpr std::string_view kNotRunning = "статистика донатов не запущена";

// The chat bus as the tracker's source of the polled stream state.
class BusLive : public donstats::LiveSource {
 public:
  // Holds the bus weakly, so the tracker never keeps it alive; once the bus is gone, the live
  // state reads as unknown and empty.
  explicit BusLive(std::weak_ptr<chat::Bus> bus) : bus_(std::move(bus)) {}
  bool LiveKnown() const override {
    auto b = bus_.lock();
    return b && b->LiveKnown();
  }
  donstats::LiveState Stream() const override {
    auto b = bus_.lock();
    if (!b) return {};
    chat::StreamState s = b->Stream();
    // Copies the bus's stream state field by field into the tracker's own type.
    return {s.Live, s.Title, s.StartedAt, s.Uptime};
  }

 private:
  std::weak_ptr<chat::Bus> bus_;
};

// Held in the statistics' slot for the program's lifetime: the recording
// subscription stays for good.
struct Recording {
  // Dropping this would end the recording, so it is kept in the app beside the service.
  core::Subscription subscription;
};

// Builds the service over the database, the settings file and the rates feed, wires recording,
// chat notices and live tracking, and then stores both objects in the app.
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
  // Without a donation intake the statistics still run, but no live donation is recorded.
  if (auto intake = w.Find<donations::Service>()) {
    std::weak_ptr<donstats::Service> weak = svc;
    // The weak capture keeps the subscription from holding the service alive; donations that
    // arrive after it is gone are ignored.
    recording->subscription = intake->Subscribe([weak](const donations::Donation& d) {
      if (auto s = weak.lock()) s->Record(d);
    });
  }
  std::weak_ptr<chat::Bus> bus = w.bus;
  // Notices are sent under the name "auto" on a background context; the send result is discarded,
  // so a failed notice is not reported anywhere.
  svc->SetSay([bus](const std::string& text) {
    auto b = bus.lock();
    if (!b) return;
    chat::SendRequest req;
    req.As = "auto";
    req.Text = text;
    (void)b->Send(Context::Background().WithTimeout(kSayDeadline), req);
  });
  // The widget pages are served by the service's own handler under this prefix.
  w.server->Mount("/overlay/donate/stats/", svc->Handler());
  // Tracking reads the bus's polled state and runs until shut-down step 4.
  svc->StartTracking(std::make_shared<BusLive>(w.bus));
  // Stored so that app.service<donstats::Service>() finds it for the bound operations and the
  // shut-down step.
  w.Put(svc);
  w.Put(recording);
  return {};
}
// Start-up step 16, with the database, hub, bus, server and donation intake read from the Startup.
const StartupRegistration kDonationStatsStep({16}, "donation statistics", createDonationStats);

// Shut-down step 4: the tracker ends before the donation connections stop.
void stopStreamTracking(App& app) {
  // Does nothing when start-up never created the service.
  if (auto svc = app.service<donstats::Service>()) svc->StopTracking();
}
const ShutdownRegistration kDonationStatsStop({4}, "stream tracking", stopStreamTracking);

// ---- bound operations ----

Result<std::shared_ptr<donstats::Service>> stats(App& app) {
  // Readiness is checked first, so before start-up the caller sees the readiness error rather than
  // kNotRunning.
  if (auto st = app.requireReady(); !st) return std::unexpected(st.error());
  auto svc = app.service<donstats::Service>();
  if (!svc) return Fail(std::string(kNotRunning));
  return svc;
}

// Encodes storage rows through their storage::to_json forms.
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
  // Holds a reference to the App, so it must not outlive it.
  explicit IntakeHistory(App& app) : app_(app) {}
  Status FetchHistory(const Context& ctx, const std::string& provider, Time since,
                      const std::function<void(const std::vector<donations::Donation>&)>& page) override {
    // The intake is looked up on each call rather than kept, so a missing intake is reported per
    // provider.
    auto intake = app_.donationIntake();
    if (!intake) return Fail("сервисы донатов не запущены");
    // The child context ends when either the caller's context or the program's background is
    // cancelled; stop holds that hook for as long as the fetch runs.
    Context run = ctx.WithCancel();
    auto stop = app_.background().OnCancel([run] { run.Cancel(); });
    // Reads the current settings at each provider's turn, so a changed key applies to the next
    // provider.
    return intake->FetchHistory(run, app_.currentConfig().Donations, provider, since, page);
  }

 private:
  App& app_;
};

// The file the streamer chose, readable by everyone. Written beside it
// and renamed over it, so a failed export leaves an earlier file of that
// name whole.
Status writeExport(const std::string& path, std::string_view data) {
  // Mode 0644 makes the file readable by everyone; the error names the path and keeps the original
  // cause.
  if (auto st = platform::WriteFileAtomic(path, data, 0644); !st)
    return Fail(Error::WithCause(fmt::format("не удалось записать {}: {}", path, st.error().Message()), st.error()));
  return {};
}

// Asks where to save the CSV of a period and writes it there; "" when the
// streamer cancels.
Result<std::string> exportCSV(App& app, const std::string& period) {
  auto svc = stats(app);
  if (!svc) return std::unexpected(svc.error());
  // The CSV is built before the dialog, so a bad period fails without asking the streamer
  // anything.
  auto csv = (*svc)->CSV(period);
  if (!csv) return std::unexpected(csv.error());
  desktop::OpenFileFn ask = app.window().openFile;
  // Without a dialog function there is nowhere to ask for a path, so the export fails.
  if (!ask) return Fail("file dialogs are not available");
  auto path = ask({.title = "Сохранить донаты",
                   .filters = {{"Таблица CSV", "*.csv"}},
                   .mode = desktop::FileDialogMode::Save,
                   .defaultName = "donations-" + donstats::LocalDate(Clock::now()) + ".csv"});
  if (!path) return std::unexpected(path.error());
  // A blank path from the dialog means the streamer cancelled, which is not an error.
  if (detail::IsBlank(*path)) return std::string();
  std::string out = *path;
  // The suffix check ignores case: "report.CSV" stays as it is, and "report" becomes "report.csv".
  if (!AsciiLower(out).ends_with(".csv")) out += ".csv";
  if (auto st = writeExport(out, *csv); !st) return std::unexpected(st.error());
  return out;
}

// The providers and labels arrays are parallel, index for index, in the order HistoryProviders
// gives.
ordered_json historyStatus(App& app, donstats::Service& svc) {
  ordered_json providers = ordered_json::array(), labels = ordered_json::array();
  for (const auto& p : donations::HistoryProviders(app.currentConfig().Donations)) {
    providers.push_back(p);
    labels.push_back(donstats::ProviderLabel(p));
  }
  return ordered_json{{"providers", providers}, {"labels", labels}, {"importing", svc.Importing()}};
}

// The query of the donations table, read loosely on purpose: a member of
// another type reads as unset.
struct StoredDonationsQuery {
  std::string Period;
  storage::DonationQuery Query;
};

}  // namespace

// The statistics' own JSON forms of their arguments.
template <class T>
struct DonstatsCodec {
  // Starts from a default T and lets donstats::FromJSON fill it, passing its error through
  // unchanged.
  static Result<T> Decode(const json& v) {
    T out;
    if (auto st = donstats::FromJSON(v, out); !st) return Fail(st.error());
    return out;
  }
};
template <>
struct JSONCodec<donstats::Config> : DonstatsCodec<donstats::Config> {};
template <>
struct JSONCodec<donstats::Widget> : DonstatsCodec<donstats::Widget> {};
template <>
struct JSONCodec<donstats::ManualDonation> {
  static Result<donstats::ManualDonation> Decode(const json& v) { return donstats::ManualFromJSON(v); }
};
template <>
struct JSONCodec<StoredDonationsQuery> {
  // Null is accepted and yields every default; any other non-object is refused.
  static Result<StoredDonationsQuery> Decode(const json& v) {
    if (!v.is_null() && !v.is_object()) return Fail("expected an object");
    JSONReader r(v);
    StoredDonationsQuery q;
    q.Period = r.Str("period");
    q.Query.Search = r.Str("search");
    // Numbers saturate and are then clamped to [-1, 1<<30]: -50 becomes -1, 5000000000 becomes
    // 1073741824, and a missing key becomes 0.
    auto num = [&](std::string_view k) -> int {
      return static_cast<int>(std::clamp<int64_t>(r.Int(k, 0, kJSONSaturate), -1, 1 << 30));
    };
    q.Query.Offset = num("offset");
    q.Query.Limit = num("limit");
    return q;
  }
};

namespace {

Result<ordered_json> GetDonateStatsConfig(App& app) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  auto cfg = (*svc)->Config();
  if (!cfg) return Fail(cfg.error());
  return donstats::ToJSON(*cfg);
}

Status SaveDonateStatsConfig(App& app, const donstats::Config& cfg) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SaveConfig(cfg);
}

Result<ordered_json> GetDonateStatsOverview(App& app, const std::string& period) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  auto o = (*svc)->Overview(period);
  if (!o) return Fail(o.error());
  return donstats::ToJSON(*o);
}

Result<ordered_json> QueryStoredDonations(App& app, const StoredDonationsQuery& in) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  storage::DonationQuery q = in.Query;
  // Empty and "all" leave the query without a date range.
  if (!in.Period.empty() && in.Period != "all") {
    auto b = (*svc)->PeriodRange(in.Period, Clock::now());
    q.From = b.Range.From;
    q.To = b.Range.To;  // no stream yet: [now, now) finds nothing
  }
  auto page = (*svc)->Query(q);
  if (!page) return Fail(page.error());
  return encode(*page);
}

Result<ordered_json> SaveManualDonation(App& app, const donstats::ManualDonation& m) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  auto row = (*svc)->SaveManual(m);
  if (!row) return Fail(row.error());
  return encode(*row);
}

Status SetDonationExcluded(App& app, const std::string& id, bool on) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SetExcluded(id, on);
}

Status DeleteManualDonation(App& app, const std::string& id) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->DeleteManual(id);
}

Status SetDonorHidden(App& app, const std::string& name, bool on) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SetHidden(name, on);
}

Status MergeDonors(App& app, const std::vector<std::string>& names, const std::string& shown) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->Merge(names, shown);
}

Status UnmergeDonor(App& app, const std::string& name) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->Unmerge(name);
}

Result<ordered_json> GetDonationHistoryStatus(App& app) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  return historyStatus(app, **svc);
}

Status ImportDonationHistory(App& app, int64_t days) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  Time since{};
  // days <= 0 leaves since at the zero Time, which imports everything; larger values are capped at
  // 36600 days, so 1000000 becomes 36600.
  if (days > 0) since = Clock::now() - std::chrono::days(std::min<int64_t>(days, 100 * 366));
  auto providers = donations::HistoryProviders(app.currentConfig().Donations);
  // The provider list is taken now, while each provider's settings are read again at its turn.
  return (*svc)->ImportHistory(std::make_shared<IntakeHistory>(app), std::move(providers), since);
}

Result<ordered_json> GetStreamSummary(App& app, int64_t id) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  auto s = (*svc)->Summary(id);
  if (!s) return Fail(s.error());
  return donstats::ToJSON(*s);
}

Result<ordered_json> ListStreams(App& app, int64_t limit) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  // The limit is clamped to [0, 1<<20] so the narrowing to int cannot overflow.
  auto rows = (*svc)->Streams(static_cast<int>(std::clamp<int64_t>(limit, 0, 1 << 20)));
  if (!rows) return Fail(rows.error());
  ordered_json out = ordered_json::array();
  for (const auto& r : *rows) out.push_back(encode(r));
  return out;
}

Result<ordered_json> StartStreamManually(App& app) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  // Returns the row together with a status; the row is used only when the status is OK.
  auto [row, st] = (*svc)->StartManualStream();
  if (!st) return Fail(st.error());
  return encode(row);
}

Status EndStreamManually(App& app) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->EndCurrentStream();
}

Result<ordered_json> GetDonateWidgetData(App& app, const donstats::Widget& w) {
  auto svc = stats(app);
  if (!svc) return Fail(svc.error());
  return donstats::ToJSON((*svc)->PreviewWidget(w));
}

// Registers each operation under the name the screens call it by; ExportDonationsCSV is bound to
// exportCSV.
const OpsRegistration kDonationStatsOps([](Ops& ops) {
  ops.Add("GetDonateStatsConfig", &GetDonateStatsConfig);
  ops.Add("SaveDonateStatsConfig", &SaveDonateStatsConfig);
  ops.Add("GetDonateStatsOverview", &GetDonateStatsOverview);
  ops.Add("QueryStoredDonations", &QueryStoredDonations);
  ops.Add("SaveManualDonation", &SaveManualDonation);
  ops.Add("SetDonationExcluded", &SetDonationExcluded);
  ops.Add("DeleteManualDonation", &DeleteManualDonation);
  ops.Add("SetDonorHidden", &SetDonorHidden);
  ops.Add("MergeDonors", &MergeDonors);
  ops.Add("UnmergeDonor", &UnmergeDonor);
  ops.Add("GetDonationHistoryStatus", &GetDonationHistoryStatus);
  ops.Add("ImportDonationHistory", &ImportDonationHistory);
  ops.Add("ExportDonationsCSV", &exportCSV);
  ops.Add("GetStreamSummary", &GetStreamSummary);
  ops.Add("ListStreams", &ListStreams);
  ops.Add("StartStreamManually", &StartStreamManually);
  ops.Add("EndStreamManually", &EndStreamManually);
  ops.Add("GetDonateWidgetData", &GetDonateWidgetData);
});

}  // namespace
}  // namespace qelm::app
