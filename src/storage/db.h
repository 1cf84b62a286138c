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
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace qelm::storage {

class Conn;
class Stmt;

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

// The rows live in one header per feature (storage/chat_store.h, ...), so a
// change of one feature's rows rebuilds only that feature's callers.
struct ChatMessageRow;
struct ChatEventRow;
struct ChatModActionRow;
struct ChatHistoryQuery;
struct ChatHistoryPage;
struct GachaHistoryRow;
struct GachaUserStatsRow;
struct GachaCollector;
struct GachaHistoryAward;
struct GachaStatsResult;
struct GachaCopies;
struct RedemptionJob;
struct GachaPresentation;
struct AchViewer;
struct AchViewerSearch;
struct AchGrant;
struct DonorTotal;
struct DonationSum;
struct DonationRow;
struct StreamRow;
struct DonationQuery;
struct DonationPage;
struct ChatterActivity;
struct GachaSpinStat;
struct GachaRareDrop;
struct DadeRequestRow;
struct ZarerivaRecord;
class AchWriter;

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
  // Stores the rows in order in one transaction and sets their ids (all, or
  // none when it fails). A row without CreatedAt gets the time of the call.
  Status InsertChatMessages(std::span<ChatMessageRow> rows);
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
  // Runs fn with a writer whose calls form one transaction, committed when
  // fn returns success and rolled back when it fails. fn runs while the
  // connection is held, so it must not call this DB.
  Status AchWrite(const std::function<Status(AchWriter&)>& fn);
  // Every gacha history row, oldest first, read a page at a time so that
  // other callers get the connection between pages; the callback runs while
  // a page is held, as with ChatMessagesAsc.
  Status GachaHistoryAsc(const std::function<Status(const GachaHistoryRow&)>& fn);
  // Walks every chat message in ascending id, streaming rows a page at a
  // time (the connection is free for other callers between pages); the
  // callback runs while a page is held, so it must not call this DB (such a
  // call fails). The first error of a read or of the callback ends the walk.
  Status ChatMessagesAsc(const std::function<Status(const ChatMessageRow&)>& fn);
  // The oldest messages created at or after since, at most limit (1 to
  // 2000, else 500), oldest first: who wrote first in a stream.
  Result<std::vector<ChatMessageRow>> ChatMessagesFrom(Time since, int limit);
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

  friend class AchWriter;
  // Walks the rows of sql (which takes the last id seen and a page size)
  // a page at a time, holding the connection for one page only.
  Status walkByID(std::string_view sql, const std::function<Status(const Stmt&)>& onRow);
  // Inner steps that run on a held connection.
  Result<std::string> touchAchViewer(Conn& c, std::string_view userID, std::string_view login,
                                     std::string_view name, Time seen, const std::set<std::string>& maxMetrics);
  Result<std::optional<AchViewer>> findAchViewer(Conn& c, std::string_view loginOrName);
  Status mergeAchSubject(Conn& c, const std::string& from, const std::string& to,
                         const std::set<std::string>& maxMetrics);
  Status ensureDadeSchema(Conn& c);

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  std::unique_ptr<Conn> conn_;
  ClockFn clock_ = SystemClock();
};


}  // namespace qelm::storage
