#pragma once
// The "dade" plugin's service: built once by the shell, started and stopped
// by the registry any number of times. It keeps dade.json, screens every
// request (banned words, cooldown, queue, budgets, provider), records it
// and has the configured AI service make it in a task of its own, then
// shows the result or parks it for the streamer's approval.
//
// Locking: saveMu_ (one writer of dade.json at a time) before mu_. mu_
// guards every field below it and is held only to read or write them:
// never across a database query, a provider call, a broadcast or a chat
// message. Generation tasks run in tasks_; Stop neither cancels nor awaits
// them, Wait does.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat/plugin_bus.h"
#include "core/chat/types.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/hub.h"
#include "core/json.h"
#include "core/service.h"
#include "core/task_group.h"
#include "server/http.h"
#include "services/common/cached.h"
#include "services/common/run_state.h"
#include "services/dade/clients.h"
#include "services/dade/config.h"
#include "services/dade/endpoints.h"
#include "imaging/image.h"
#include "storage/chat_store.h"
#include "storage/dade_store.h"
#include "storage/donations_store.h"

namespace qelm::storage {
class DB;
}
namespace qelm::donations {
class DonationSource;
struct Donation;
}
namespace qelm::twitch {
struct Redemption;
}
namespace qelm::donstats {
class Rates;
}

namespace qelm::dade {

// A currency converter: roubles, and whether the rate is known.
class Rates {
 public:
  virtual ~Rates() = default;
  virtual std::pair<double, bool> ToRUB(double amount, std::string_view code) = 0;
};

// The donation statistics' reader of the daily rates behind the interface.
std::shared_ptr<Rates> RatesOf(std::shared_ptr<donstats::Rates> rates);

// The input of Submit.
struct Request {
  std::string Feature;  // "draw", "ask", "fact", "comment"
  std::string Source;   // "chat", "reward", "donation", "panel"
  std::string User, Login, Prompt;
  bool IsMod = false, IsVIP = false, IsOwner = false;
  std::string ReplyTo;
  std::string RewardID, RedemptionID;
  double Amount = 0;
  std::string Currency;
};

// What the overlay page gets for one shown request ("dade:show").
struct Card {
  int64_t ID = 0;
  std::string Kind, User, Prompt, Text, Verdict, VerdictLabel, Label, ImageURL;
  int64_t DurationSec = 0;
  bool operator==(const Card&) const = default;
};
void to_json(ordered_json& j, const Card& c);

// One waiting request as the queue lists it.
struct QueueItem {
  storage::DadeRequestRow Request;
  std::string VerdictLabel;
  std::string Preview;  // the picture as a data URL, or empty
};
void to_json(ordered_json& j, const QueueItem& q);

// One picture of the gallery.
struct GalleryItem {
  int64_t ID = 0;
  std::string User, Prompt, URL;
  Time At{};
  bool CanShow = false;
};
void to_json(ordered_json& j, const GalleryItem& g);

// One group of the archive: a stream's pictures, or a day's outside any
// stream ("s<id>" or "d<yyyy-mm-dd>").
struct GalleryStream {
  std::string Key;
  int64_t StreamID = 0;
  std::string Title;
  Time StartedAt{}, EndedAt{};
  bool Live = false;
  std::vector<GalleryItem> Images;
};
void to_json(ordered_json& j, const GalleryStream& g);

// Where a stream's window ends and whether it still counts as running: its
// recorded end; a last sighting more than a day old; else now.
std::pair<Time, bool> streamEnd(const storage::StreamRow& s, Time now);
// The pictures (newest first) grouped by the stream whose window holds each,
// the first such stream in the streams' order; others by local day.
std::vector<GalleryStream> groupByStream(const std::vector<storage::DadeRequestRow>& rows,
                                         const std::vector<storage::StreamRow>& streams, Time now);
// The first of "name", "base (2).ext", "base (3).ext", … in the folder that
// no file has; a probe that fails counts as taken. Fails after too many.
Result<std::string> freeName(const std::string& folder, const std::string& name, int from = 1);
// The source's bytes into a new file (never over an existing one); a
// partial file is removed on error.
Status copyFile(const std::string& source, const std::string& target);

// The functions of the chat texts the triggers start: a summary of the
// last minutes of chat, whether a message needs translating, and the
// translation of one message. Unset ones do nothing.
struct ChatTexts {
  std::function<Result<std::string>(int64_t minutes)> Summarize;
  std::function<bool(std::string_view text, int64_t minLetters)> Foreign;
  std::function<void(const std::string& user, const FileConfig& c, const chat::Incoming& msg)> Translate;
};

// The spending view.
struct Money {
  double SpentStream = 0, SpentDay = 0, BudgetStream = 0, BudgetDay = 0;
  Time StreamFrom{};
  bool Live = false;
};
json MoneyJSON(const Money& m);
inline void to_json(ordered_json& j, const Money& m) { j = ordered_json(MoneyJSON(m)); }

// The answer of TestProvider.
struct TestResult {
  bool OK = false;
  std::string Message;
  double Cost = 0;
};
json TestResultJSON(const TestResult& r);

// {"provider", "model", "supported", "verified", "message"}.
void to_json(ordered_json& j, const RefSupport& r);

// A picture whose longer side is above m, scaled down to m with the
// Catmull-Rom kernel on straight alpha; others unchanged.
imaging::RGBAImage fitImage(const imaging::RGBAImage& img, int m);
// Some pixel of every fourth one in every fourth row is not opaque.
bool hasAlpha(const imaging::RGBAImage& img);

class Service : public core::OverlayPlugin, public std::enable_shared_from_this<Service> {
 public:
  // Never fails: a database that cannot get its table is kept as the last
  // error.
  static std::shared_ptr<Service> New(std::shared_ptr<core::EventSink> hub, std::shared_ptr<chat::PluginBus> bus,
                                      std::shared_ptr<storage::DB> db, std::string configPath, std::string imagesDir);
  ~Service() override;

  // Wiring, before first use; no lock.
  void SetDonations(std::shared_ptr<donations::DonationSource> d) { donations_ = std::move(d); }
  void SetRates(std::shared_ptr<Rates> r) { rates_ = std::move(r); }
  void SetStreamStart(std::function<Time()> f) { streamStart_ = std::move(f); }
  void SetSpeaker(std::function<qelm::Status(const std::string&, const std::string&)> f) { say_ = std::move(f); }
  void SetEndpoints(Endpoints e) { endpoints_ = std::move(e); }
  void SetClock(ClockFn now) { now_ = std::move(now); }
  void SetChatTexts(ChatTexts t) { texts_ = std::move(t); }

  std::string Name() const override { return "dade"; }
  qelm::Status Start() override;
  qelm::Status Stop() override;
  core::ServiceStatus Status() override;
  // Its one page ("dade", 1280 × 720), listed once the shell serves it.
  core::PluginManifest Manifest() override;
  void SetPagesServed(bool on);
  core::Size OverlaySize(std::string_view pageID) override;
  // Returns when no background task runs.
  void Wait();

  // Settings.
  Result<FileConfig> config();
  Result<View> GetConfig();
  qelm::Status SaveConfig(FileConfig next);
  qelm::Status SetKey(const std::string& provider, const std::string& key);
  // After a save: photos no reference lists, untouched for an hour (an
  // import not yet attached is younger), are deleted.
  void pruneReferences(const std::vector<Reference>& refs);
  // Whether the chosen image model takes reference photos; a successful
  // answer from the provider is kept for the drawing steps.
  Result<RefSupport> CheckReferences();
  // The photos of these references in order; the first missing one fails.
  Result<std::vector<RefImage>> referenceImages(const std::vector<Reference>& refs);
  Result<RefSupport> checkReferences(const Context& ctx, const FileConfig& c, RefSupport support);

  // Requests.
  Result<storage::DadeRequestRow> Submit(const Request& req);
  Result<std::vector<storage::DadeRequestRow>> Log(int limit);
  std::pair<Time, bool> streamFrom();
  Time dayFrom();

  // Screening and spending.
  std::string bannedWord(std::string_view text, const std::vector<std::string>& words) const;
  bool coolingDown(const std::string& feature, const std::string& login, int64_t seconds);
  int64_t pendingCount();
  std::string budgetDenied(double price, const FileConfig& c);
  std::pair<double, bool> costRUB(const std::string& feature, double usd, bool known, const FileConfig& c);
  Result<Money> GetMoney();

  // Routing, model lists and the provider test.
  Result<std::shared_ptr<TextProvider>> textProvider(const FileConfig& c);
  Result<std::shared_ptr<ImageProvider>> imageProvider(const FileConfig& c);
  Result<std::shared_ptr<ModelLister>> lister(const std::string& provider, const FileConfig& c);
  Result<std::vector<ModelInfo>> ListModels(const std::string& provider, const std::string& kind);
  TestResult TestProvider(const std::string& kind);

  // The approval queue and the overlay page.
  qelm::Status Approve(int64_t id);
  qelm::Status Reject(int64_t id);
  qelm::Status ShowAgain(int64_t id);
  void Skip();
  Result<std::vector<QueueItem>> Queue();
  Result<storage::DadeRequestRow> pendingRow(int64_t id);
  Request takeWaiting(const storage::DadeRequestRow& row);
  // "/overlay/dade" and everything below it.
  server::Handler Handler();
  // A stored picture as a data URL; empty for a bad name or a missing file.
  std::string dataURL(const std::string& name);

  // Request triggers.
  void onChat(const chat::Incoming& msg);
  void onRedemption(const twitch::Redemption& r);
  void onDonation(const donations::Donation& d);
  Result<storage::DadeRequestRow> PanelRequest(const std::string& feature, const std::string& text);

  // A picture for the schedule plugin: a "draw" request of the source
  // "schedule", counted against the budgets; its bytes and MIME type.
  Result<std::pair<std::string, std::string>> DrawImage(const Context& ctx, const std::string& prompt,
                                                        const std::string& aspect);
  std::string ImagesDir() const { return imagesDir_; }
  // The library: a request's picture file, the same with a readable name
  // for saving, and the pictures of the current stream.
  Result<std::string> ImagePath(int64_t id);
  Result<std::pair<std::string, std::string>> ImageFile(int64_t id);
  Result<std::vector<GalleryItem>> Gallery();
  Result<std::vector<GalleryStream>> Archive();

  // Reference photos: "dade-refs" beside dade.json, and one photo as a data
  // URL for the settings screen.
  std::string refsDir() const;
  Result<std::string> ReferenceDataURL(const std::string& name);
  // A chosen picture as a new photo; its bare file name.
  Result<std::string> ImportReference(const std::string& path);
  // The pictures of these requests under their readable names in the folder;
  // how many were copied, with the first error.
  std::pair<int64_t, qelm::Status> CopyImages(const std::vector<int64_t>& ids, const std::string& folder);

  // Chat texts: no queue, no approval, one call of the text route each,
  // recorded and counted against the budgets.
  Result<std::string> Summarize(int64_t minutes);
  Result<std::string> Helper(const std::string& task, const std::string& topic);
  void translate(const std::string& user, const FileConfig& c, const chat::Incoming& msg);
  Result<std::string> direct(const std::string& feature, const std::string& source, const std::string& user,
                             const std::string& prompt, const FileConfig& c, const std::string& system);

  // A chat message answering the request (or nobody): cut to 480
  // characters; a failure is kept as the last error only.
  void reply(const std::string& text, const Request& req);

 private:
  Service() = default;
  void setError(const std::string& text);
  void broadcast(std::string_view event, const json& payload);
  qelm::Status store(const FileConfig& c);
  storage::DadeRequestRow insert(storage::DadeRequestRow row);
  void update(const storage::DadeRequestRow& row);
  void generate(const Context& parent, const FileConfig& c, const Request& req, storage::DadeRequestRow row);
  qelm::Status draw(const Context& ctx, storage::DadeRequestRow& row, const FileConfig& c);
  // The drawing step shared by the pipeline and DrawImage: the provider's
  // picture, its cost and model on the row, the file written when it can be.
  Result<ImageResult> drawFor(const Context& ctx, const std::string& prompt, const std::string& aspect,
                              storage::DadeRequestRow& row, const FileConfig& c, qelm::Status* stored = nullptr);
  qelm::Status answer(const Context& ctx, storage::DadeRequestRow& row, const FileConfig& c, const Request& req);
  void show(const FileConfig& c, const Request& req, storage::DadeRequestRow& row);
  // One decision on a pending row at a time: the claim is taken under mu_
  // before the row is read and given back once its new status is stored.
  Result<storage::DadeRequestRow> claimPending(int64_t id);
  void release(int64_t id);
  double price(const std::string& feature, const FileConfig& c) const;
  httpJSON http(std::string provider) const { return httpJSON{client_, std::move(provider)}; }

  std::shared_ptr<core::EventSink> hub_;
  std::shared_ptr<chat::PluginBus> bus_;
  std::shared_ptr<storage::DB> db_;
  std::string configPath_, imagesDir_;
  std::shared_ptr<donations::DonationSource> donations_;
  std::shared_ptr<Rates> rates_;
  std::function<Time()> streamStart_;
  std::function<qelm::Status(const std::string&, const std::string&)> say_;
  ChatTexts texts_;
  std::shared_ptr<const SharedClient> client_;
  Endpoints endpoints_;
  ClockFn now_ = SystemClock();
  Time started_{};
  core::TaskGroup tasks_;

  std::mutex saveMu_;
  std::mutex mu_;
  plugin::Cached<FileConfig> cfg_;
  plugin::RunState run_;
  bool pagesServed_ = false;
  chat::BusHold hold_;  // while running, when there is a bus
  core::Subscription redemptions_, donationSub_;
  std::set<int64_t> deciding_;  // pending rows a decision is being made on
  std::map<std::string, Time> cooldowns_;
  int64_t inflight_ = 0;
  // Requests that went from in flight to pending, ever: lets the queue
  // check count one that moved while the pending rows were being counted.
  int64_t parked_ = 0;
  std::map<int64_t, Request> waiting_;
  RefSupport refSupport_;
};

// Text functions of the pipeline.
struct FactVerdict {
  std::string Verdict, Explanation;
};
FactVerdict parseFact(std::string_view answer);
std::vector<Reference> matchReferences(std::string_view prompt, const std::vector<Reference>& refs);
std::string drawPrompt(std::string_view prompt, std::string_view style, const std::vector<Reference>& refs);

// "Верно", "Неверно", or "Спорно" for anything else.
std::string verdictLabel(std::string_view verdict);
Card cardOf(const FileConfig& c, const storage::DadeRequestRow& row);

// The feature a donation asks for and its request text; an empty feature
// when it asks for none.
struct DonationAsk {
  std::string Feature, Text;
};
DonationAsk donationFeature(std::string_view message, double amount, const Features& f);
// Whether a chat message needs translating: at least minLetters letters,
// fewer than a tenth of them Cyrillic.
bool foreign(std::string_view text, int64_t minLetters);
// The newest lines of chat that fit the byte budget, oldest first, commands
// left out; the text and its number of lines.
std::pair<std::string, int> chatTranscript(const std::vector<storage::ChatMessageRow>& messages, size_t budget);

// A file name for a saved picture: its local time, who asked and what for.
std::string exportName(const storage::DadeRequestRow& row);
// At most n characters, no character a file name may not hold, spaces
// squeezed, dots and spaces trimmed at both ends.
std::string cleanName(std::string_view text, size_t n);

// Plain decimal, the fewest digits that read back as the same number.
std::string plainAmount(double v);

}  // namespace qelm::dade
