// What the achievements know about viewers: the viewers themselves under
// one subject each, their counters, once-per-stream marks and grants, and
// the history reads used to rebuild the counters.
#include <algorithm>
#include <limits>
#include <thread>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "storage/ach_store.h"
#include "storage/db.h"
#include "storage/gacha_store.h"
#include "storage/store_util.h"

namespace qelm::storage {

using detail::exec;
using detail::queryAll;
using detail::queryInt;
using detail::queryMap;
using detail::queryOne;

namespace {

// Column order must match the indexes readViewer reads, 0 to 5; adding or moving a column means
// changing both.
#define VIEWER_COLS "subject, user_id, login, name, first_seen, last_seen"

// Maps the VIEWER_COLS columns by position; both times are stored as text and parsed back here.
AchViewer readViewer(const Stmt& s) {
  return {s.Text(0), s.Text(1), s.Text(2), s.Text(3), parseDBTime(s.Text(4)), parseDBTime(s.Text(5))};
}

// Used both as the select list for readGrant and as the insert column list in kGrantSQL, so its
// order binds three places at once.
#define GRANT_COLS "subject, achievement_id, name, granted_at, stream_id, notified"

// Column 4 is the stream id as an integer; column 5 turns any non-zero value into true.
AchGrant readGrant(const Stmt& s) {
  return {s.Text(0), s.Text(1), s.Text(2), parseDBTime(s.Text(3)), s.Int(4), s.Int(5) != 0};
}

// Removes at most one leading '@': "@@bob" gives "@bob", and an empty input stays empty.
std::string dropAt(std::string_view s) {
  if (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return std::string(s);
}

// Nests inside an open transaction and is one of its own outside any;
// rolled back unless committed.
class Savepoint {
 public:
  // Builds the object only after SAVEPOINT succeeded. On failure it returns the error and nothing
  // will later try to release.
  static Result<Savepoint> Begin(Conn& c) {
    if (auto r = exec(c, "SAVEPOINT ach_step"); !r) return std::unexpected(r.error());
    return Savepoint(c);
  }
  // The moved-from object gets a null connection, so only one of the two rolls back or releases.
  Savepoint(Savepoint&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE must follow it to close
  // the savepoint. A destructor cannot report errors, so both results are dropped.
  ~Savepoint() {
    if (!c_) return;
    (void)exec(*c_, "ROLLBACK TO ach_step");
    (void)exec(*c_, "RELEASE ach_step");
  }
  // If RELEASE fails, c_ stays set, so the destructor still rolls everything back.
  Status Commit() {
    auto r = exec(*c_, "RELEASE ach_step");
    if (r) c_ = nullptr;
    return r;
  }

 private:
  // Private so that only Begin, after SAVEPOINT has run, can create one.
  explicit Savepoint(Conn& c) : c_(&c) {}
  Conn* c_;
};

// Rows a paged walk holds the connection for at a time: long enough to
// read fast, short enough that a chat line waiting to be stored waits
// less than a millisecond or so.
constexpr int kWalkPage = 512;

// Only raises a counter. With a stored 5, a raise to 3 fails the WHERE and leaves both value and
// updated_at untouched, while a raise to 7 stores 7. A missing row is inserted with the given
// value.
constexpr const char* kRaiseSQL =
    "INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (subject, metric) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at "
    "WHERE excluded.value > ach_counters.value";
// A row that hits a uniqueness constraint is skipped without error; callers read Changes() to tell
// a first mark from a repeat.
constexpr const char* kAddMarkSQL = "INSERT OR IGNORE INTO ach_marks (subject, stream_id, kind) VALUES (?, ?, ?)";
// Asks whether any subject has this mark for the stream, not one viewer in particular.
constexpr const char* kHasMarkSQL = "SELECT EXISTS (SELECT 1 FROM ach_marks WHERE stream_id = ? AND kind = ?)";
constexpr const char* kGrantSQL = "INSERT OR IGNORE INTO ach_granted (" GRANT_COLS ") VALUES (?, ?, ?, ?, ?, ?)";

}  // namespace

// Builds the lookup key. It trims, drops one '@', collapses every whitespace run to one space,
// lowercases, then folds one code point into another. For example, "  @Bob   The  Builder "
// becomes "bob the builder".
std::string achNameKey(std::string_view name) {
  std::string trimmed(TrimSpace(name));
  std::string rest = dropAt(trimmed);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(rest.data(), static_cast<int32_t>(rest.size())));
  icu::UnicodeString joined;
  bool pendingSpace = false;
  // Steps by code point, not by UTF-16 unit: U16_LENGTH is 2 for a character outside the basic
  // plane.
  for (int32_t i = 0; i < u.length();) {
    UChar32 cp = u.char32At(i);
    i += U16_LENGTH(cp);
    if (u_isUWhiteSpace(cp)) {
      // Set only once something has been kept, so leading spaces vanish. Trailing spaces never
      // reach the output, because the space is written only before the next non-space character.
      pendingSpace = !joined.isEmpty();
      continue;
    }
    if (pendingSpace) joined.append(static_cast<UChar>(' '));
    pendingSpace = false;
    joined.append(cp);
  }
  // The root locale gives lowercasing with no language-specific rules. The fold on the next line
  // runs after it, so it only has to catch the lowercase form.
  joined.toLower(icu::Locale::getRoot());
  joined.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x0451)), icu::UnicodeString(static_cast<UChar>(0x0435)));
  std::string out;
  return joined.toUTF8String(out);
}

Result<std::string> DB::TouchAchViewer(std::string_view userID, std::string_view login, std::string_view name,
                                       Time seen, const std::set<std::string>& maxMetrics) {
  return withConn([&](Conn& c) { return touchAchViewer(c, userID, login, name, seen, maxMetrics); });
}

// Resolves the viewer's subject first: the trimmed user id when there is one, otherwise an
// existing viewer found by login or name, otherwise "@" followed by the login or, lacking a login,
// the name key. It then upserts the viewer row and, only when a user id was given, folds any "@"
// placeholder subjects into the id subject.
Result<std::string> DB::touchAchViewer(Conn& c, std::string_view userIDIn, std::string_view loginIn,
                                       std::string_view nameIn, Time seen, const std::set<std::string>& maxMetrics) {
  std::string userID(TrimSpace(userIDIn));
  // Stored logins are lowercased but not key-folded. findAchViewer therefore matches a login only
  // when it equals the key exactly.
  std::string login = LowerUnicode(TrimSpace(dropAt(loginIn)));
  std::string name(TrimSpace(dropAt(nameIn)));
  // A viewer known only by login still gets a name, and so a name key to be found by.
  if (name.empty()) name = login;
  std::string nameKey = achNameKey(name);
  // At least one of user id, login or name key must be non-empty; otherwise there is no subject to
  // store under.
  if (userID.empty() && login.empty() && nameKey.empty()) return Fail("viewer without id and name");
  // A zero time means the viewer is seen now.
  if (IsZero(seen)) seen = now();

  {
    std::string subject = userID;
    if (subject.empty()) {
      auto found = findAchViewer(c, !login.empty() ? login : name);
      if (!found) return std::unexpected(found.error());
      // Example: no id and login "Bob" with no match gives subject "@bob". When a match exists,
      // its subject is reused, and findAchViewer prefers rows that carry a user id.
      subject = *found ? (*found)->Subject : "@" + (!login.empty() ? login : nameKey);
    }
    std::string t = dbTime(seen);
    // On conflict, non-empty new fields overwrite stored ones and empty ones keep them. first_seen
    // only moves earlier and last_seen only later, so touches arriving out of order are harmless.
    if (auto r = exec(c,
                      "INSERT INTO ach_viewers (subject, user_id, login, name, name_key, first_seen, last_seen) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (subject) DO UPDATE SET "
                      "user_id = CASE WHEN excluded.user_id <> '' THEN excluded.user_id ELSE user_id END, "
                      "login = CASE WHEN excluded.login <> '' THEN excluded.login ELSE login END, "
                      "name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE name END, "
                      "name_key = CASE WHEN excluded.name_key <> '' THEN excluded.name_key ELSE name_key END, "
                      "first_seen = min(first_seen, excluded.first_seen), "
                      "last_seen = max(last_seen, excluded.last_seen)",
                      subject, userID, login, name, nameKey, t, t);
        !r)
      return std::unexpected(r.error());
    // With no user id there is nothing to merge into: the placeholder is the subject itself.
    if (userID.empty()) return subject;
    std::vector<std::string> olds;
    // Candidates are "@login" and "@namekey", skipping empty keys, the subject itself and repeats.
    // Login "bob" with name "Bob" yields "@bob" once, so the merge runs once.
    for (const std::string& k : {login, nameKey}) {
      std::string old = "@" + k;
      if (k.empty() || old == subject || std::find(olds.begin(), olds.end(), old) != olds.end()) continue;
      olds.push_back(old);
    }
    for (const auto& old : olds) {
      if (auto r = mergeAchSubject(c, old, subject, maxMetrics); !r) return std::unexpected(r.error());
    }
    return subject;
  }
}

// Moves counters, marks, grants and the earlier first_seen from one subject to another, then
// deletes the source. It does nothing when the source has no viewer row, even if other tables
// still hold rows for it.
Status DB::mergeAchSubject(Conn& c, const std::string& from, const std::string& to,
                           const std::set<std::string>& maxMetrics) {
  auto exists = queryInt(c, "SELECT COUNT(*) FROM ach_viewers WHERE subject = ?", from);
  if (!exists) return std::unexpected(exists.error());
  if (*exists == 0) return {};
  // A savepoint, not a transaction: a batch of AchWrite has one open.
  auto tx = Savepoint::Begin(c);
  if (!tx) return std::unexpected(tx.error());
  auto counters = queryMap<double>(c, "SELECT metric, value FROM ach_counters WHERE subject = ?", from);
  if (!counters) return std::unexpected(counters.error());
  std::string t = nowText();
  // Metrics in maxMetrics keep the larger value, and all others are summed. With source 3 and
  // target 4, the result is 4 or 7.
  for (const auto& [metric, value] : *counters) {
    auto r = exec(c,
                  maxMetrics.contains(metric)
                      ? "INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT (subject, metric) DO UPDATE SET value = max(value, excluded.value), "
                        "updated_at = excluded.updated_at"
                      : "INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT (subject, metric) DO UPDATE SET value = value + excluded.value, "
                        "updated_at = excluded.updated_at",
                  to, metric, value, t);
    if (!r) return r;
  }
  // ?1 is the target and ?2 the source. OR IGNORE keeps the target's own rows on conflicts, and
  // ORDER BY rowid copies rows in their original insertion order.
  for (std::string_view sql : {
           "INSERT OR IGNORE INTO ach_marks (subject, stream_id, kind) "
           "SELECT ?1, stream_id, kind FROM ach_marks WHERE subject = ?2 ORDER BY rowid",
           "INSERT OR IGNORE INTO ach_granted (subject, achievement_id, name, granted_at, stream_id, notified) "
           "SELECT ?1, achievement_id, name, granted_at, stream_id, notified FROM ach_granted WHERE subject = ?2 "
           "ORDER BY rowid",
           "UPDATE ach_viewers SET first_seen = min(first_seen, "
           "(SELECT first_seen FROM ach_viewers WHERE subject = ?2)) WHERE subject = ?1",
       }) {
    if (auto r = exec(c, sql, to, from); !r) return r;
  }
  // Removes the source from all four tables. Any failure up to here returns early, and the
  // Savepoint destructor undoes the whole merge.
  for (std::string_view sql : {"DELETE FROM ach_counters WHERE subject = ?", "DELETE FROM ach_marks WHERE subject = ?",
                               "DELETE FROM ach_granted WHERE subject = ?", "DELETE FROM ach_viewers WHERE subject = ?"}) {
    if (auto r = exec(c, sql, from); !r) return r;
  }
  return tx->Commit();
}

// An empty key returns no viewer without querying. Matches on login, name key or the "@"
// placeholder, preferring rows with a user id, then an exact login match, then the most recently
// seen.
Result<std::optional<AchViewer>> DB::findAchViewer(Conn& c, std::string_view loginOrName) {
  std::string key = achNameKey(loginOrName);
  if (key.empty()) return std::optional<AchViewer>();
  return detail::optionalRow(queryOne<AchViewer>(c,
                                                 "SELECT " VIEWER_COLS " FROM ach_viewers "
                                                 "WHERE login = ?1 OR name_key = ?1 OR subject = '@' || ?1 "
                                                 "ORDER BY (user_id <> '') DESC, (login = ?1) DESC, last_seen DESC "
                                                 "LIMIT 1",
                                                 readViewer, key));
}

Result<std::optional<AchViewer>> DB::FindAchViewer(std::string_view loginOrName) {
  return withConn([&](Conn& c) { return findAchViewer(c, loginOrName); });
}

Result<std::optional<AchViewer>> DB::AchViewerBySubject(std::string_view subject) {
  return withConn([&](Conn& c) {
    return detail::optionalRow(
        queryOne<AchViewer>(c, "SELECT " VIEWER_COLS " FROM ach_viewers WHERE subject = ?", readViewer, subject));
  });
}

// A limit outside 1 to 200 becomes 50. An empty key matches every viewer; otherwise it does a
// substring LIKE on name key or login, ordered by grant count, then by recency.
Result<std::vector<AchViewerSearch>> DB::SearchAchViewers(std::string_view search, int limit) {
  if (limit < 1 || limit > 200) limit = 50;
  std::string key = achNameKey(search);
  return withConn([&](Conn& c) {
    return queryAll<AchViewerSearch>(
        c,
        "SELECT v.subject, v.user_id, v.login, v.name, v.first_seen, v.last_seen, "
        "(SELECT COUNT(*) FROM ach_granted g WHERE g.subject = v.subject) AS granted FROM ach_viewers v "
        "WHERE (?1 = '' OR v.name_key LIKE ?2 ESCAPE '\\' OR v.login LIKE ?2 ESCAPE '\\') "
        "ORDER BY granted DESC, v.last_seen DESC LIMIT ?3",
        [](const Stmt& s) {
          AchViewerSearch v;
          // Fills the AchViewer part through a base reference; column 6 is the grant count from
          // the subquery.
          static_cast<AchViewer&>(v) = readViewer(s);
          v.Granted = s.Int(6);
          return v;
        },
        key, detail::likeContains(key), limit);
  });
}

Result<std::vector<AchViewer>> DB::AchViewers() {
  return withConn([](Conn& c) {
    return queryAll<AchViewer>(c, "SELECT " VIEWER_COLS " FROM ach_viewers ORDER BY subject", readViewer);
  });
}

Result<int64_t> DB::AchViewerCount() {
  return withConn([](Conn& c) { return queryInt(c, "SELECT COUNT(*) FROM ach_viewers"); });
}

// Adds to the counter, creating it at the amount when absent, and returns the stored total: 2 plus
// 3 returns 5.
Result<double> DB::AddAchCounter(std::string_view subject, std::string_view metric, double amount) {
  return withConn([&](Conn& c) {
    return queryOne<double>(c,
                            "INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, ?, ?, ?) "
                            "ON CONFLICT (subject, metric) DO UPDATE SET value = value + excluded.value, "
                            "updated_at = excluded.updated_at RETURNING value",
                            [](const Stmt& s) { return s.Double(0); }, subject, metric, amount, nowText());
  });
}

Status DB::RaiseAchCounter(std::string_view subject, std::string_view metric, double value) {
  return withConn([&](Conn& c) {
    return exec(c, kRaiseSQL, subject, metric, value, nowText());
  });
}

// Unlike a raise, this overwrites even with a lower value.
Status DB::SetAchCounter(std::string_view subject, std::string_view metric, double value) {
  return withConn([&](Conn& c) {
    return exec(c,
                "INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (subject, metric) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                subject, metric, value, nowText());
  });
}

Result<std::map<std::string, double>> DB::AchCounters(std::string_view subject) {
  return withConn([&](Conn& c) {
    return queryMap<double>(c, "SELECT metric, value FROM ach_counters WHERE subject = ?", subject);
  });
}

// True only when this call inserted the mark; false when it already existed.
Result<bool> DB::AddAchMark(std::string_view subject, int64_t streamID, std::string_view kind) {
  return withConn([&](Conn& c) -> Result<bool> {
    if (auto r = exec(c, kAddMarkSQL, subject, streamID, kind); !r)
      return std::unexpected(r.error());
    return c.Changes() > 0;
  });
}

Result<bool> DB::HasAchMark(int64_t streamID, std::string_view kind) {
  auto v = withConn([&](Conn& c) {
    return queryInt(c, kHasMarkSQL, streamID, kind);
  });
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// Counts one subject's marks per kind, across all streams.
Result<std::map<std::string, int64_t>> DB::AchMarkCounts(std::string_view subject) {
  return withConn([&](Conn& c) {
    return queryMap<int64_t>(c, "SELECT kind, COUNT(*) FROM ach_marks WHERE subject = ? GROUP BY kind", subject);
  });
}

// A zero GrantedAt is stamped with the current time. Returns false when the insert was ignored, so
// a caller notifies only on true.
Result<bool> DB::GrantAch(const AchGrant& g) {
  std::string at = IsZero(g.GrantedAt) ? nowText() : dbTime(g.GrantedAt);
  return withConn([&](Conn& c) -> Result<bool> {
    if (auto r = exec(c, kGrantSQL, g.Subject, g.AchievementID, g.Name, at, g.StreamID, g.Notified); !r)
      return std::unexpected(r.error());
    return c.Changes() > 0;
  });
}

Status DB::MarkAchNotified(std::string_view subject, std::string_view achievementID) {
  return withConn([&](Conn& c) {
    return exec(c, "UPDATE ach_granted SET notified = 1 WHERE subject = ? AND achievement_id = ?", subject,
                achievementID);
  });
}

Status DB::RevokeAch(std::string_view subject, std::string_view achievementID) {
  return withConn([&](Conn& c) {
    return exec(c, "DELETE FROM ach_granted WHERE subject = ? AND achievement_id = ?", subject, achievementID);
  });
}

// Removes the achievement from every subject, not just one.
Status DB::DeleteAchGrantsOf(std::string_view achievementID) {
  return withConn([&](Conn& c) { return exec(c, "DELETE FROM ach_granted WHERE achievement_id = ?", achievementID); });
}

// Newest first; rowid breaks ties between grants with the same timestamp.
Result<std::vector<AchGrant>> DB::AchGrants(std::string_view subject) {
  return withConn([&](Conn& c) {
    return queryAll<AchGrant>(
        c, "SELECT " GRANT_COLS " FROM ach_granted WHERE subject = ? ORDER BY granted_at DESC, rowid DESC", readGrant,
        subject);
  });
}

// The range is half-open, from inclusive and to exclusive. When streamOnly is true, grants with a
// negative stream id are left out.
Result<std::vector<AchGrant>> DB::AchGrantsBetween(Time from, Time to, bool streamOnly) {
  return withConn([&](Conn& c) {
    return queryAll<AchGrant>(c,
                              "SELECT " GRANT_COLS " FROM ach_granted WHERE granted_at >= ? AND granted_at < ? "
                              "AND (? = 0 OR stream_id >= 0) ORDER BY granted_at, rowid",
                              readGrant, dbTime(from), dbTime(to), streamOnly);
  });
}

// Grants held by the '#streamer' subject are not counted.
Result<std::map<std::string, int64_t>> DB::AchGrantCounts() {
  return withConn([](Conn& c) {
    return queryMap<int64_t>(
        c, "SELECT achievement_id, COUNT(*) FROM ach_granted WHERE subject <> '#streamer' GROUP BY achievement_id");
  });
}

// A limit outside 1 to 2000 becomes 500. Rows come in id order, starting at the first one created
// at or after since.
Result<std::vector<ChatMessageRow>> DB::ChatMessagesFrom(Time since, int limit) {
  if (limit < 1 || limit > 2000) limit = 500;
  return withConn([&](Conn& c) {
    return queryAll<ChatMessageRow>(c,
                                    "SELECT id, twitch_msg_id, user, user_id, text, color, badges_json, created_at "
                                    "FROM chat_messages WHERE created_at >= ? ORDER BY id LIMIT ?",
                                    detail::readMessage, dbTime(since), limit);
  });
}

// Pages of rows by ascending id after the last one seen: rows stream from
// the cursor to the callback, so memory stays flat however long the
// history is, and the connection is let go between pages, so the chat
// keeps being stored during a walk of a million rows. sql takes the last
// id and the page size; its first column is the id.
Status DB::walkByID(std::string_view sql, const std::function<Status(const Stmt&)>& onRow) {
  // Starts below every id so the first page begins at the lowest row.
  int64_t after = std::numeric_limits<int64_t>::min();
  for (;;) {
    int rows = 0;
    {
      // The connection is held only inside this block and released before the yield below.
      auto h = hold();
      if (!h) return std::unexpected(h.error());
      Conn& c = (*h)->conn();
      auto st = c.Prepare(sql);
      if (!st) return std::unexpected(st.error());
      st->BindAll(after, kWalkPage);
      for (;;) {
        auto row = st->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        ++rows;
        // The cursor moves before the callback runs. A callback error ends the walk and is
        // returned as is.
        after = st->Int(0);
        if (auto r = onRow(*st); !r) return r;
      }
    }
    // A short page means the end. When the row count is an exact multiple of the page, one final
    // empty page ends the walk.
    if (rows < kWalkPage) return {};
    // Lets a caller that waits for the connection take it before the next page.
    std::this_thread::yield();
  }
}

Status DB::ChatMessagesAsc(const std::function<Status(const ChatMessageRow&)>& fn) {
  return walkByID(
      "SELECT id, twitch_msg_id, user, user_id, text, color, badges_json, created_at FROM chat_messages "
      "WHERE id > ? ORDER BY id LIMIT ?",
      [&](const Stmt& st) { return fn(detail::readMessage(st)); });
}

Status DB::GachaHistoryAsc(const std::function<Status(const GachaHistoryRow&)>& fn) {
  return walkByID(
      "SELECT id, user_id, user, collection, item_id, item_name, rarity, created_at FROM gacha_history "
      "WHERE id > ? ORDER BY id LIMIT ?",
      [&](const Stmt& s) {
        return fn(GachaHistoryRow{s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.Text(6),
                                  parseDBTime(s.Text(7))});
      });
}

// Holds one connection and one transaction for the whole batch. If fn fails, its error is returned
// without Commit being called, leaving the open transaction to Tx.
Status DB::AchWrite(const std::function<Status(AchWriter&)>& fn) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  auto tx = Tx::Begin(c);
  if (!tx) return std::unexpected(tx.error());
  AchWriter w(*this, c);
  if (auto r = fn(w); !r) return r;
  return tx->Commit();
}

// ---- the writer of one batch ----

Result<std::string> AchWriter::TouchAchViewer(std::string_view userID, std::string_view login, std::string_view name,
                                              Time seen, const std::set<std::string>& maxMetrics) {
  // Runs on the batch's connection, so a merge here is a savepoint inside the batch's transaction.
  return db_.touchAchViewer(c_, userID, login, name, seen, maxMetrics);
}

Status AchWriter::RaiseAchCounter(std::string_view subject, std::string_view metric, double value) {
  return exec(c_, kRaiseSQL, subject, metric, value, db_.nowText());
}

Result<bool> AchWriter::AddAchMark(std::string_view subject, int64_t streamID, std::string_view kind) {
  if (auto r = exec(c_, kAddMarkSQL, subject, streamID, kind); !r) return std::unexpected(r.error());
  return c_.Changes() > 0;
}

// Uses the batch's own connection, so it sees marks this batch has added but not yet committed.
Result<bool> AchWriter::HasAchMark(int64_t streamID, std::string_view kind) {
  auto v = queryInt(c_, kHasMarkSQL, streamID, kind);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

Result<bool> AchWriter::GrantAch(const AchGrant& g) {
  std::string at = IsZero(g.GrantedAt) ? db_.nowText() : dbTime(g.GrantedAt);
  if (auto r = exec(c_, kGrantSQL, g.Subject, g.AchievementID, g.Name, at, g.StreamID, g.Notified); !r)
    return std::unexpected(r.error());
  return c_.Changes() > 0;
}

Result<std::vector<ChatEventRow>> DB::ChatEventsAsc() {
  return withConn([](Conn& c) {
    return queryAll<ChatEventRow>(c, "SELECT id, kind, payload_json, created_at FROM chat_events ORDER BY id",
                                  detail::readEvent);
  });
}

// With no list, sums every donation. With a list, keys are normalized like viewer names and empty
// ones dropped. Only rows with excluded = 0 and record_only = 0 count.
Result<DonationSum> DB::DonationTotal(const std::optional<std::vector<std::string>>& keys) {
  // The key list travels as one bound JSON array, so the statement text
  // stays fixed whatever its length.
  nlohmann::json list = nlohmann::json::array();
  if (keys) {
    for (const auto& k : *keys) {
      std::string key = achNameKey(k);
      if (!key.empty()) list.push_back(key);
    }
    // A list whose keys all normalize to empty, such as {"  ", "@"}, gives an empty sum. It must
    // not fall through to the no-list query, which would count everyone.
    if (list.empty()) return DonationSum{};
  }
  // Two statements, not one with "no keys or these keys": the planner
  // cannot use the donor key's index behind such an OR, and every viewer's
  // evaluation would read all the donations.
  auto read = [](const Stmt& s) { return DonationSum{s.Double(0), s.Int(1)}; };
  return withConn([&](Conn& c) {
    if (!keys)
      return queryOne<DonationSum>(c,
                                   "SELECT COALESCE(SUM(amount_main), 0), COUNT(*) FROM donations "
                                   "WHERE excluded = 0 AND record_only = 0",
                                   read);
    return queryOne<DonationSum>(c,
                                 "SELECT COALESCE(SUM(amount_main), 0), COUNT(*) FROM donations "
                                 "WHERE user_key IN (SELECT value FROM json_each(?)) AND excluded = 0 AND record_only = 0",
                                 read, list.dump());
  });
}

// Groups donations by donor key, skipping the empty key; MAX(user) picks a single display name per
// key.
Result<std::vector<DonorTotal>> DB::DonationTotalsByKey() {
  return withConn([](Conn& c) {
    return queryAll<DonorTotal>(c,
                                "SELECT user_key, MAX(user), COALESCE(SUM(amount_main), 0), COUNT(*) FROM donations "
                                "WHERE excluded = 0 AND record_only = 0 AND user_key <> '' GROUP BY user_key",
                                [](const Stmt& s) { return DonorTotal{s.Text(0), s.Text(1), s.Double(2), s.Int(3)}; });
  });
}

}  // namespace qelm::storage
