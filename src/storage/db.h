#pragma once
// The application's one SQLite database: the handle, its migrations and the
// typed queries of every feature.
//
// Threads: every call of every thread goes through the one connection, one
// call at a time; a call waits (without a time limit) while another holds
// it. A call holds the connection until its rows are read or its
// transaction ends, so nothing may call back into the same DB while it
// holds the connection. The only operation that runs caller code while it
// holds it is ChatMessagesAsc; a DB call made from its callback fails with
// an error instead of deadlocking.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "storage/sqlite.h"

namespace qelm::storage {

// ---- migrations ----

struct Migration {
  int version = 0;
  std::string statements;
};

// The built-in list in ascending version order.
const std::vector<Migration>& Migrations();
// Adds a migration before the database is opened; a version the list holds
// already is ignored.
void RegisterMigration(int version, std::string statements);

// The stored time form: UTC, whole seconds, "Z"; the zero time as "".
std::string dbTime(Time t);
// "" and unparsable text read as the zero time.
Time parseDBTime(std::string_view s);

// ---- chat history ----

struct ChatMessageRow {
  int64_t ID = 0;
  std::string TwitchMsgID, User, UserID, Text, Color, BadgesJSON, CreatedAt;
};
struct ChatEventRow {
  int64_t ID = 0;
  std::string Kind, Payload, CreatedAt;
};
struct ChatModActionRow {
  int64_t ID = 0;
  std::string Kind, Target;
  int64_t Duration = 0;
  std::string CreatedAt;
};
struct ChatHistoryQuery {
  int64_t BeforeID = 0;
  std::string Search, Author, From, To;
  bool Events = false;
};
struct ChatHistoryPage {
  std::vector<ChatMessageRow> Messages;
  std::vector<ChatEventRow> Events;
  int64_t NextCursor = 0;
  bool HasMore = false;
};

// ---- gacha history, inventory and dust ----

struct GachaHistoryRow {
  int64_t ID = 0;
  std::string UserID, User, Collection, ItemID, ItemName, Rarity;
  Time CreatedAt{};
};
struct GachaUserStatsRow {
  std::string UserID, User;
  int64_t TotalSpins = 0;
  std::map<std::string, int64_t> ByRarity;
};
struct GachaCollector {
  std::string UserID, User;
};
struct GachaHistoryAward {
  int64_t HistoryID = 0;
  std::string UserID, User, Collection, ItemID, ItemName, Rarity;
};
struct GachaStatsResult {
  int64_t Total = 0;
  std::map<std::string, int64_t> ByRarity;
};
struct GachaCopies {
  int64_t Qty = 0;
  int64_t Balance = 0;
};

// ---- gacha redemption queue and presentations ----

struct RedemptionJob {
  std::string Channel, ID, Payload, Collection;
  int64_t Spins = 0, Completed = 0, Attempts = 0;
  bool Done = false, Blocked = false;
  int64_t RetryAt = 0;  // milliseconds since the Unix epoch
  std::string LastError;
};
struct GachaPresentation {
  int64_t HistoryID = 0;
  std::string AnimationID, Payload;
  bool Played = false;
  int64_t Index = 0;
  std::string UserID, User, ItemID, ItemName, Rarity, CreatedAt;
};

// ---- achievements ----

struct AchViewer {
  std::string Subject, UserID, Login, Name;
  Time FirstSeen{}, LastSeen{};
};
struct AchViewerSearch : AchViewer {
  int64_t Granted = 0;
};
struct AchGrant {
  std::string Subject, AchievementID, Name;
  Time GrantedAt{};
  int64_t StreamID = 0;
  bool Notified = false;
};
struct DonorTotal {
  std::string Key, Name;
  double Sum = 0;
  int64_t Count = 0;
};
struct DonationSum {
  double Sum = 0;
  int64_t Count = 0;
};

// The key under which names of one viewer compare equal.
std::string achNameKey(std::string_view name);

// ---- donations and streams ----

struct DonationRow {
  std::string ID, Provider, User, UserKey, Message;
  double Amount = 0;
  std::string Currency;
  double AmountMain = 0;
  Time CreatedAt{}, ReceivedAt{};
  bool Missed = false, Excluded = false;
  std::string Source;
  bool RecordOnly = false;
};
struct StreamRow {
  int64_t ID = 0;
  Time StartedAt{}, EndedAt{}, LastSeenAt{};
  std::string Source, Title;
  bool Open() const { return IsZero(EndedAt); }
};
struct DonationQuery {
  Time From{}, To{};
  std::string Search;
  int Offset = 0, Limit = 0;
};
struct DonationPage {
  std::vector<DonationRow> Items;
  int64_t Total = 0;
};
struct ChatterActivity {
  std::string User, UserID;
  int64_t Messages = 0;
  std::string BadgesJSON, FirstAt;
};
struct GachaSpinStat {
  std::string UserID, User;
  int64_t Spins = 0, NewCards = 0;
};
struct GachaRareDrop {
  std::string User, ItemName, Rarity, At;
};

// ---- dade requests ----

struct DadeRequestRow {
  int64_t ID = 0;
  std::string Feature, Source, User, UserKey, Prompt, Result, Verdict, Image, Provider, Model;
  double Cost = 0;
  bool CostReal = false;
  std::string Status, Error;
  Time CreatedAt{}, UpdatedAt{};
};

// ---- quote book ----

struct ZarerivaRecord {
  std::string Kind, ID, Payload;
};

class DB {
 public:
  // Opens (creating) the file and brings its schema up to date.
  static Result<std::shared_ptr<DB>> Open(const std::string& path);
  // The same with a given migration list (tests of the migration mechanism).
  static Result<std::shared_ptr<DB>> OpenWith(const std::string& path, const std::vector<Migration>& migrations);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Later calls fail with "sql: database is closed"; closing twice is fine.
  Status Close();
  // The clock for stored times (tests).
  void SetClock(ClockFn clock);

  // chat history
  Result<ChatMessageRow> InsertChatMessage(std::string_view twitchMsgID, std::string_view user,
                                           std::string_view userID, std::string_view text, std::string_view color,
                                           std::string_view badgesJSON);
  Status InsertChatEvent(std::string_view kind, std::string_view payloadJSON);
  Status InsertChatModAction(std::string_view kind, std::string_view target, int64_t duration);
  Result<std::vector<ChatMessageRow>> ListChatMessages(int limit);
  Result<std::vector<ChatEventRow>> ListChatEvents(int limit);
  Result<std::vector<ChatModActionRow>> ListChatModActions(int limit);
  Result<int64_t> ChatMessageCount();
  Result<int64_t> ChatEventCount();
  Result<ChatHistoryPage> QueryChatHistory(const ChatHistoryQuery& q);

  // gacha history, inventory and dust
  Result<GachaHistoryRow> InsertGachaHistory(std::string_view userID, std::string_view user,
                                             std::string_view collection, std::string_view itemID,
                                             std::string_view itemName, std::string_view rarity);
  Result<std::vector<GachaHistoryRow>> ListGachaHistory(std::string_view userID, int limit);
  Result<std::vector<GachaHistoryRow>> ListAllGachaHistory();
  Result<std::vector<GachaHistoryRow>> GachaHistoryAfter(int64_t id, int limit);
  Result<std::vector<GachaHistoryRow>> GachaHistoryOf(std::string_view userID);
  Result<int64_t> MaxGachaHistoryID();
  Result<int64_t> GachaHistoryCount();
  Result<GachaStatsResult> GachaStats(std::string_view userID);
  Result<std::vector<GachaUserStatsRow>> GachaUserStats();
  Result<std::set<std::string>> ListOwnedGachaItemIDs(std::string_view userID, std::string_view collection);
  Result<std::map<std::string, int64_t>> ListGachaInventory(std::string_view userID, std::string_view collection);
  Result<int64_t> GachaDustBalance(std::string_view userID, std::string_view collection);
  Status ReplaceGachaInventory(std::string_view userID, std::string_view collection,
                               const std::map<std::string, int64_t>& items, int64_t dust);
  Result<GachaCopies> DustGachaItem(std::string_view userID, std::string_view collection, std::string_view itemID,
                                    int64_t dust);
  Result<GachaCopies> CraftGachaItem(std::string_view userID, std::string_view collection,
                                     std::string_view itemID, int64_t cost);
  Result<std::vector<GachaCollector>> ListGachaCollectors();
  Result<std::vector<GachaHistoryAward>> ListUnsyncedGachaAwards(int limit);
  Status MarkGachaAwardsSynced(const std::vector<int64_t>& historyIDs);

  // gacha redemption queue and presentations
  Result<Time> RedemptionBoundary();
  Status SaveRedemption(const RedemptionJob& job);
  Result<RedemptionJob> Redemption(std::string_view channel, std::string_view id);
  Result<std::vector<RedemptionJob>> PendingRedemptions(std::string_view channel, Time now);
  // The stored row, or nullopt when the spin was recorded before.
  Result<std::optional<GachaHistoryRow>> InsertRedemptionSpin(const RedemptionJob& job, int64_t index,
                                                              std::string_view userID, std::string_view user,
                                                              std::string_view itemID, std::string_view itemName,
                                                              std::string_view rarity);
  Status FailRedemption(const RedemptionJob& job, std::string_view errText, Time nextTry, bool blocked);
  Status FinishRedemption(const RedemptionJob& job);
  Status RetryBlockedRedemptions(std::string_view channel);
  Result<std::vector<GachaPresentation>> RedemptionPresentations(const RedemptionJob& job);
  Result<std::string> PresentationID(int64_t historyID);
  Status SavePresentation(int64_t historyID, std::string_view payload);
  Result<std::vector<std::string>> PendingPresentations(std::string_view channel, std::string_view style);
  Result<bool> AcknowledgePresentation(std::string_view channel, std::string_view animationID);

  // achievements
  Result<std::string> TouchAchViewer(std::string_view userID, std::string_view login, std::string_view name,
                                     Time seen, const std::set<std::string>& maxMetrics);
  Result<std::optional<AchViewer>> FindAchViewer(std::string_view loginOrName);
  Result<std::optional<AchViewer>> AchViewerBySubject(std::string_view subject);
  Result<std::vector<AchViewerSearch>> SearchAchViewers(std::string_view search, int limit);
  Result<std::vector<AchViewer>> AchViewers();
  Result<int64_t> AchViewerCount();
  Result<double> AddAchCounter(std::string_view subject, std::string_view metric, double amount);
  Status RaiseAchCounter(std::string_view subject, std::string_view metric, double value);
  Status SetAchCounter(std::string_view subject, std::string_view metric, double value);
  Result<std::map<std::string, double>> AchCounters(std::string_view subject);
  Result<bool> AddAchMark(std::string_view subject, int64_t streamID, std::string_view kind);
  Result<bool> HasAchMark(int64_t streamID, std::string_view kind);
  Result<std::map<std::string, int64_t>> AchMarkCounts(std::string_view subject);
  Result<bool> GrantAch(const AchGrant& grant);
  Status MarkAchNotified(std::string_view subject, std::string_view achievementID);
  Status RevokeAch(std::string_view subject, std::string_view achievementID);
  Status DeleteAchGrantsOf(std::string_view achievementID);
  Result<std::vector<AchGrant>> AchGrants(std::string_view subject);
  Result<std::vector<AchGrant>> AchGrantsBetween(Time from, Time to, bool streamOnly);
  Result<std::map<std::string, int64_t>> AchGrantCounts();
  // Walks every chat message in ascending id, streaming rows; the callback
  // runs while the connection is held, so it must not call this DB (such a
  // call fails). The first error of a read or of the callback ends the walk.
  Status ChatMessagesAsc(const std::function<Status(const ChatMessageRow&)>& fn);
  Result<std::vector<ChatEventRow>> ChatEventsAsc();
  // nullopt: every counted donation; a list: only those donors' keys.
  Result<DonationSum> DonationTotal(const std::optional<std::vector<std::string>>& keys);
  Result<std::vector<DonorTotal>> DonationTotalsByKey();

  // donations and streams
  Result<bool> InsertDonation(const DonationRow& row);
  Status UpdateDonation(const DonationRow& row);
  Status SetDonationExcluded(std::string_view id, bool excluded);
  Status DeleteDonation(std::string_view id);
  Result<DonationRow> Donation(std::string_view id);
  Result<std::vector<DonationRow>> DonationsBetween(Time from, Time to);
  Result<DonationPage> QueryDonations(const DonationQuery& q);
  Result<std::vector<DonationRow>> RecentDonations(int limit);
  Result<int64_t> DonationCount();
  Result<StreamRow> StartStream(Time start, std::string_view source, std::string_view title);
  Status TouchStream(int64_t id, Time t, std::string_view title);
  Status EndStream(int64_t id, Time t);
  Status ReopenStream(int64_t id);
  Result<std::optional<StreamRow>> LastStream();
  Result<StreamRow> Stream(int64_t id);
  Result<std::vector<StreamRow>> ListStreams(int limit);
  Result<std::vector<ChatEventRow>> ChatEventsBetween(Time from, Time to);
  Result<std::vector<ChatterActivity>> ChatActivityBetween(Time from, Time to);
  Result<std::vector<GachaSpinStat>> GachaSpinsBetween(Time from, Time to);
  Result<std::vector<GachaRareDrop>> GachaDropsBetween(Time from, Time to);

  // dade requests
  Status EnsureDadeSchema();
  Result<DadeRequestRow> InsertDadeRequest(const DadeRequestRow& row);
  Status UpdateDadeRequest(const DadeRequestRow& row);
  Result<DadeRequestRow> DadeRequest(int64_t id);
  Result<std::vector<DadeRequestRow>> ListDadeRequests(int limit, std::string_view status);
  Result<double> DadeSpentSince(Time since);
  Result<std::vector<DadeRequestRow>> DadeImagesSince(Time since);
  Result<std::vector<DadeRequestRow>> DadeImages(int limit);
  bool DadeImageShown(std::string_view image);
  Result<std::vector<ChatMessageRow>> ChatMessagesSince(Time since, int limit);

  // quote book
  // false: the seen id was handled before (nothing written) or an error.
  Result<bool> ZarerivaWrite(std::string_view channel, std::string_view seenID,
                             const std::vector<ZarerivaRecord>& records);
  Result<std::vector<std::string>> ZarerivaList(std::string_view channel, std::string_view kind);
  Result<bool> ZarerivaSeen(std::string_view channel, std::string_view id);
  Status ZarerivaDelete(std::string_view channel, std::string_view kind, std::string_view id);

 private:
  DB() = default;
  // Holds the connection for one call.
  class Hold {
   public:
    Hold(DB& db);
    ~Hold();
    Hold(const Hold&) = delete;
    Conn& conn() const { return *db_.conn_; }

   private:
    DB& db_;
    std::unique_lock<std::mutex> lock_;
  };
  Result<std::unique_ptr<Hold>> hold();
  // Runs f on the held connection; f returns a Result.
  template <class F>
  auto withConn(F&& f) -> std::invoke_result_t<F, Conn&> {
    auto h = hold();
    if (!h) return std::unexpected(h.error());
    return f((*h)->conn());
  }
  Status migrate(const std::vector<Migration>& migrations);
  Time now() const;
  std::string nowText() const { return dbTime(now()); }

  // Inner steps that run on a held connection.
  Result<std::optional<AchViewer>> findAchViewer(Conn& c, std::string_view loginOrName);
  Status mergeAchSubject(Conn& c, const std::string& from, const std::string& to,
                         const std::set<std::string>& maxMetrics);
  Status ensureDadeSchema(Conn& c);

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  std::unique_ptr<Conn> conn_;
  ClockFn clock_ = SystemClock();
};

// Helpers the store files share.
namespace detail {
// The dade table and its indexes, each only when missing.
extern const std::string_view kDadeSchemaSQL;
// SQLite LIKE pattern "%text%" with \ as the escape character.
std::string likeContains(std::string_view text);
Status upsertInventoryTx(Conn& c, std::string_view userID, std::string_view collection, std::string_view itemID,
                         int64_t qty);
// One history row and its inventory copy, inside an open transaction.
Result<GachaHistoryRow> insertHistoryTx(Conn& c, Time at, std::string_view userID, std::string_view user,
                                        std::string_view collection, std::string_view itemID,
                                        std::string_view itemName, std::string_view rarity);
}  // namespace detail

}  // namespace qelm::storage
