#pragma once
// The donation statistics: every donation the intake delivers (tests
// excepted) is stored with its rouble value; statistics are computed by
// period from the stored rows; a new donation that sets a record, makes a
// new leader or crosses a threshold raises a notice for the alert overlay
// and, when set, a chat line. The service also owns donate-stats.json, the
// donor rules (hidden and merged donors), the stream rows and the
// statistics widgets served under "/overlay/donate/stats/".
//
// Threads: Record runs on the intake's delivering threads (several at
// once), widget requests on the server's threads, the tracker on a thread
// of its own, the bound operations on the window's workers.
//   saveMu_   serialises every read-modify-write of the settings; taken
//             before mu_, never while mu_ is held.
//   mu_       guards cfg_, loaded_, say_, live_ and the tracker handle; held
//             across the first file read, otherwise briefly; nothing is
//             broadcast while it is held.
//   streamMu_ serialises the tracker's tick with the manual start and end,
//             which all read the last stream row and then write it.
//   importMu_ guards the history import's flag and task.
// The database serialises its own access.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/extra_pages.h"
#include "core/json.h"
#include "core/task_group.h"
#include "donations/donation.h"
#include "donstats/config.h"
#include "donstats/periods.h"
#include "donstats/rates.h"
#include "server/http.h"
#include "storage/donations_store.h"
#include "storage/write_health.h"

namespace qelm::storage {
class DB;
}  // namespace qelm::storage

namespace qelm::donstats {

using BroadcastFn = std::function<void(std::string_view event, const json& payload)>;
using SayFn = std::function<void(const std::string& text)>;

// U+0000 and "anon": the key of the pooled anonymous donor; the front end
// offers no hide action for a key starting with U+0000.
inline const std::string kAnonKey = std::string(1, '\0') + "anon";

struct Donor {
  int Place = 0;
  std::string Name, Key;
  double Amount = 0;
  int64_t Count = 0;
  Time LastAt{};
};

struct DonationView {
  std::string ID, Name, Message;
  double Amount = 0, Original = 0;
  std::string Currency, Provider;
  Time At{};
  bool Manual = false;
};

struct PeriodStats {
  std::string Period, Label;
  donstats::Range Range;
  int64_t StreamID = 0;
  bool Live = false;
  double Total = 0;
  int64_t Count = 0;
  std::vector<Donor> Donors;
  std::optional<DonationView> Biggest;
};

// PeriodStats and, for every donor, the time of their first donation in the
// range (the order of names in a summary).
struct RangeStats {
  PeriodStats Stats;
  std::map<std::string, Time> FirstAt;
};

struct Notice {
  std::string ID, Kind, Text;
  bool Sound = false, Alert = false;
};

struct PeriodBounds {
  donstats::Range Range;
  storage::StreamRow Stream;
  bool HasStream = false;
};

// What the tracker reads of the chat bus's polled stream state.
struct LiveState {
  bool Live = false;
  std::string Title;
  Time StartedAt{};     // zero when only the uptime text says when it began
  std::string Uptime;   // "%dч %dм", "%dм" or empty
};
class LiveSource {
 public:
  virtual ~LiveSource() = default;
  // True once the bus has polled the stream state since it last started.
  virtual bool LiveKnown() const = 0;
  virtual LiveState Stream() const = 0;
};

// ---- summaries, overview, manual donations, history import ----
struct StreamSummary {
  storage::StreamRow Stream;
  double Total = 0;
  int64_t Count = 0;
  std::vector<Donor> Top;
  std::optional<DonationView> Biggest;
  std::vector<std::string> Donors;
  std::string Text;
};
struct DayPoint {
  std::string Day;
  double Total = 0;
  int64_t Count = 0;
};
struct ProviderTotal {
  std::string Provider, Label;
  double Total = 0;
  int64_t Count = 0;
};
struct Overview {
  PeriodStats Stats;
  std::vector<DayPoint> Days;
  std::vector<ProviderTotal> Providers;
  int64_t Stored = 0;
};
struct ManualDonation {
  std::string ID, User;
  double Amount = 0;
  std::string Currency, Message;
  Time At{};
  bool RecordOnly = false, Excluded = false;
};
struct ImportProgress {
  std::string Provider, Label;
  int64_t Loaded = 0, Added = 0;
  bool Done = false, Finished = false;
  std::string Error;
};
// The donation services' history download, as the import sees it: calls
// page once per page of donations, returns the download's error.
class HistoryImporter {
 public:
  virtual ~HistoryImporter() = default;
  virtual Status FetchHistory(const Context& ctx, const std::string& provider, Time since,
                              const std::function<void(const std::vector<donations::Donation>&)>& page) = 0;
};

ordered_json ToJSON(const StreamSummary& s);
ordered_json ToJSON(const Overview& o);
ordered_json ToJSON(const ImportProgress& p);
// Reads the front end's form; wrong types fail with the key.
Result<ManualDonation> ManualFromJSON(const json& j);
// t's date in local time as "2025-03-12".
std::string LocalDate(Time t);
// "DonationAlerts", "DonatePay", "DonateX", "Тест"; others as they are.
std::string ProviderLabel(std::string_view provider);

// ---- widget data ----
struct Part {
  std::string Text;
  bool Accent = false;
};
struct Row {
  int Place = 0;
  std::string Name, Amount, Message;
  std::vector<Part> Parts;
};
struct SlideData {
  std::string Type, Period;
  std::optional<std::vector<Part>> Title;
  std::vector<Row> Rows;
  std::string Empty;
};
struct WidgetData {
  std::string ID, Name, Type, Design;
  WidgetLook Look;
  int SlideSec = 0;
  std::optional<std::vector<SlideData>> Slides;
};

ordered_json ToJSON(const Donor& d);
ordered_json ToJSON(const DonationView& v);
ordered_json ToJSON(const PeriodStats& s);
ordered_json ToJSON(const Notice& n);
ordered_json ToJSON(const std::vector<Part>& parts);
ordered_json ToJSON(const Row& r);
ordered_json ToJSON(const SlideData& s);
ordered_json ToJSON(const WidgetData& d);

// The rouble value of a stored row: amountMain when above 0, else amount for
// rouble currencies, else 0.
double EffectiveRUB(const storage::DonationRow& r);
// Each "{name}" of the map replaced in one pass; inserted values are never
// searched again, so a donor named "{total}" stays as written.
std::string fillText(std::string_view text, const std::map<std::string, std::string>& values);
// The filled text as parts; with keepAmounts false "{total}" and "{amount}"
// are removed first, with the separators left dangling at the end.
std::vector<Part> fillParts(std::string_view text, const std::map<std::string, std::string>& values, bool keepAmounts);
// "1.5K ₽" in the short form from 1000 on, else "12 346 ₽".
std::string formatAmount(double amount, const WidgetLook& look);
// Width and height in pixels, multiples of 10, at least 40.
std::pair<int, int> RecommendedSize(const Widget& w);

class Service : public core::ExtraPages, public std::enable_shared_from_this<Service> {
 public:
  // rates may be null (foreign sums stay without a rouble value).
  Service(std::shared_ptr<storage::DB> db, BroadcastFn hub, std::string configPath, std::shared_ptr<Rates> rates,
          ClockFn now = SystemClock());
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void SetSay(SayFn say);
  void SetClock(ClockFn now);
  void SetRates(std::shared_ptr<Rates> rates);

  // ---- settings ----
  // A copy; the file is read at the first call (and again after a failed
  // read).
  Result<donstats::Config> Config();
  // Config, or the defaults when the file cannot be read.
  donstats::Config config();
  // Saves the front end's settings, keeping the stored hidden donors and
  // aliases.
  Status SaveConfig(donstats::Config cfg);

  // ---- recording and statistics ----
  // The intake's subscriber.
  void Record(const donations::Donation& d);
  Result<PeriodStats> Period(std::string_view name);
  Result<RangeStats> statsIn(Time from, Time to, std::string_view leaveOut);
  Result<std::vector<Donor>> DonorsIn(const donstats::Range& r);
  Result<std::vector<DonationView>> Recent(int n);
  Status SetHidden(std::string_view name, bool hidden);
  Status Merge(const std::vector<std::string>& names, std::string_view shown);
  Status Unmerge(std::string_view name);
  PeriodBounds PeriodRange(std::string_view name, Time now);
  // (key, shown name) of a donor name under the aliases.
  static std::pair<std::string, std::string> identity(std::string_view name, const donstats::Config& cfg);
  DonationView view(const storage::DonationRow& r, const donstats::Config& cfg) const;
  storage::DonationRow rowFrom(std::string_view source, const donations::Donation& d);

  // ---- summaries, overview and export ----
  Result<StreamSummary> Summary(int64_t streamID);
  Result<donstats::Overview> Overview(std::string_view period);
  Result<std::string> CSV(std::string_view period);

  // ---- manual donations and history import ----
  Result<storage::DonationRow> SaveManual(const ManualDonation& m);
  Status SetExcluded(std::string_view id, bool excluded);
  Status DeleteManual(std::string_view id);
  Result<storage::DonationPage> Query(const storage::DonationQuery& q);
  Status ImportHistory(std::shared_ptr<HistoryImporter> importer, std::vector<std::string> providers, Time since);
  bool Importing();
  // Waits for a running import to end (tests, shut-down).
  void WaitImport();
  // The import's deadline (tests).
  void SetImportDeadline(std::chrono::milliseconds d);

  // ---- stream tracking ----
  void StartTracking(std::shared_ptr<LiveSource> source);
  void StopTracking();
  void TrackOnce();
  // The open row and "стрим уже идёт" when one is open.
  std::pair<storage::StreamRow, Status> StartManualStream();
  Status EndCurrentStream();
  Result<std::vector<storage::StreamRow>> Streams(int limit);
  std::pair<storage::StreamRow, bool> CurrentStream();
  Result<std::pair<donstats::Range, storage::StreamRow>> StreamRangeByID(int64_t id);
  // The tracker's period (tests).
  void SetTrackInterval(std::chrono::milliseconds every);

  // ---- widgets ----
  std::optional<WidgetData> Widget(std::string_view id);
  WidgetData PreviewWidget(donstats::Widget w);
  std::vector<core::OverlayPage> Pages() override;
  std::tuple<int, int, bool> PageSize(std::string_view pageID) override;
  // The routes under "/overlay/donate/stats/".
  server::Handler Handler();

 private:
  Time now() const;
  Result<PeriodStats> period(std::string_view name, std::string_view leaveOut);
  Result<RangeStats> statsWith(Time from, Time to, std::string_view leaveOut, const donstats::Config& cfg);
  Status saveConfigLocked(donstats::Config cfg);
  void announce(const storage::DonationRow& r);
  Notice notice(const std::string& kind, const std::map<std::string, std::string>& values, const NoticeRule& rule);
  void sayText(const std::string& text);
  void broadcast(std::string_view event, const json& payload);
  void changed();
  void streamChanged();
  void applyLive(const LiveState& st);
  Time liveStart(const LiveState& st, Time now) const;
  void trackLoop(std::stop_token stop);
  WidgetData widgetData(const donstats::Widget& w, const donstats::Config& cfg);
  SlideData slide(std::string_view type, std::string_view period, const WidgetTexts& texts,
                  const donstats::Widget& w, const donstats::Config& cfg);
  Row row(std::string_view rowText, int place, std::string_view name, const std::string& amount, int64_t count,
          std::string_view message, const donstats::Widget& w, const donstats::Config& cfg);
  void serve(server::Request& req, server::ResponseWriter& w);
  void runImport(std::shared_ptr<HistoryImporter> importer, std::vector<std::string> providers, Time since);
  void fixMissingRates();
  std::shared_ptr<Rates> rates() const;

  std::shared_ptr<storage::DB> db_;
  storage::WriteHealth stored_{"donations"};
  BroadcastFn hub_;
  std::string configPath_;

  mutable std::mutex clockMu_;  // guards now_ and rates_
  ClockFn now_;
  std::shared_ptr<Rates> rates_;

  std::mutex saveMu_;
  std::mutex mu_;
  donstats::Config cfg_;
  bool loaded_ = false;
  SayFn say_;
  std::shared_ptr<LiveSource> live_;
  std::unique_ptr<std::jthread> tracker_;
  std::chrono::milliseconds trackEvery_{30000};

  std::mutex streamMu_;

  core::TaskGroup sayTasks_;  // chat lines, each on a thread of its own

  // importMu_ guards importing_ and the import task.
  std::mutex importMu_;
  std::condition_variable importDone_;
  bool importing_ = false;
  std::jthread importTask_;
  std::chrono::milliseconds importDeadline_{30 * 60 * 1000};
};

}  // namespace qelm::donstats
