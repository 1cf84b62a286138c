// Donations, tracked streams and the ranged reads the end credits use.
#include "core/text.h"
#include "storage/db.h"
#include "storage/donations_store.h"
#include "storage/store_util.h"

namespace qelm::storage {

using detail::exec;
using detail::queryAll;
using detail::queryInt;
using detail::queryOne;

namespace {

// The column order must match readDonation's indexes 0 to 13 and the 14 placeholders of the
// insert.
#define DONATION_COLS                                                                                    \
  "id, provider, user, user_key, message, amount, currency, amount_main, created_at, received_at, missed, " \
  "excluded, source, record_only"

// Flags are stored as integers, and any nonzero value reads as true; empty time text reads as the
// zero time.
DonationRow readDonation(const Stmt& s) {
  return {s.Text(0),     s.Text(1),   s.Text(2),   s.Text(3),  s.Text(4),
          s.Double(5),   s.Text(6),   s.Double(7), parseDBTime(s.Text(8)), parseDBTime(s.Text(9)),
          s.Int(10) != 0, s.Int(11) != 0, s.Text(12), s.Int(13) != 0};
}

#define STREAM_COLS "id, started_at, ended_at, last_seen_at, source, title"

// An empty ended_at reads as the zero time, which marks a stream that is still open.
StreamRow readStream(const Stmt& s) {
  return {s.Int(0), parseDBTime(s.Text(1)), parseDBTime(s.Text(2)), parseDBTime(s.Text(3)), s.Text(4), s.Text(5)};
}

// The filter of the paged list: each part is switched off by its own
// parameter, so the statement text stays fixed.
#define DONATION_QUERY_WHERE                                                     \
  " WHERE (?1 = '' OR created_at >= ?1) AND (?2 = '' OR created_at < ?2) " \
  "AND (?3 = '' OR user LIKE ?3 OR message LIKE ?3)"

}  // namespace

// An id that is empty or only whitespace is rejected before the connection is held. A zero
// ReceivedAt becomes the call time and an empty Source becomes live. The result is false when
// INSERT OR IGNORE skipped the row, for example on a conflict with an existing row, and true when
// a row was added.
Result<bool> DB::InsertDonation(const DonationRow& in) {
  if (TrimSpace(in.ID).empty()) return Fail("donation id is empty");
  DonationRow r = in;
  if (IsZero(r.ReceivedAt)) r.ReceivedAt = now();
  if (r.Source.empty()) r.Source = "live";
  return withConn([&](Conn& c) -> Result<bool> {
    auto e = exec(c, "INSERT OR IGNORE INTO donations (" DONATION_COLS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  r.ID, r.Provider, r.User, r.UserKey, r.Message, r.Amount, r.Currency, r.AmountMain,
                  dbTime(r.CreatedAt), dbTime(r.ReceivedAt), r.Missed, r.Excluded, r.Source, r.RecordOnly);
    if (!e) return FailWrap("insert donation", e.error());
    return c.Changes() > 0;
  });
}

// Provider, received_at, missed and source are left unchanged. SQLite counts every row the WHERE
// matched, so zero changes means the id is unknown, and the call returns ErrNoRows.
Status DB::UpdateDonation(const DonationRow& r) {
  return withConn([&](Conn& c) -> Status {
    auto e = exec(c,
                  "UPDATE donations SET user = ?, user_key = ?, message = ?, amount = ?, currency = ?, "
                  "amount_main = ?, created_at = ?, excluded = ?, record_only = ? WHERE id = ?",
                  r.User, r.UserKey, r.Message, r.Amount, r.Currency, r.AmountMain, dbTime(r.CreatedAt), r.Excluded,
                  r.RecordOnly, r.ID);
    if (!e) return e;
    if (c.Changes() == 0) return Fail(ErrNoRows());
    return {};
  });
}

// An unknown id changes nothing and still succeeds; the same holds for DeleteDonation.
Status DB::SetDonationExcluded(std::string_view id, bool excluded) {
  return withConn([&](Conn& c) { return exec(c, "UPDATE donations SET excluded = ? WHERE id = ?", excluded, id); });
}

Status DB::DeleteDonation(std::string_view id) {
  return withConn([&](Conn& c) { return exec(c, "DELETE FROM donations WHERE id = ?", id); });
}

Result<DonationRow> DB::Donation(std::string_view id) {
  return withConn([&](Conn& c) {
    return queryOne<DonationRow>(c, "SELECT " DONATION_COLS " FROM donations WHERE id = ?", readDonation, id);
  });
}

// A zero bound formats as the empty string, which switches that side of the range off; a zero from
// with a set to returns everything before to. The comparison is done on text, which orders
// correctly because every stored time has the same fixed-width form.
Result<std::vector<DonationRow>> DB::DonationsBetween(Time from, Time to) {
  return withConn([&](Conn& c) {
    return queryAll<DonationRow>(c,
                                 "SELECT " DONATION_COLS " FROM donations WHERE (?1 = '' OR created_at >= ?1) "
                                 "AND (?2 = '' OR created_at < ?2) ORDER BY created_at, id",
                                 readDonation, dbTime(from), dbTime(to));
  });
}

// A limit outside 1 to 500 becomes 50, so both 0 and 501 give 50, and a negative offset becomes 0.
// A blank search leaves pattern empty, which disables the text filter. The count and the page
// share one filter and run under one hold, so total is the unpaged count, and no other call of
// this DB can write between the two statements.
Result<DonationPage> DB::QueryDonations(const DonationQuery& q) {
  std::string search(TrimSpace(q.Search));
  // The search keeps LIKE's own % and _ on purpose: the statistics view
  // offers them as wildcards. It is still a bound value, never SQL text.
  std::string pattern = search.empty() ? std::string() : "%" + search + "%";
  int limit = q.Limit >= 1 && q.Limit <= 500 ? q.Limit : 50;
  int offset = q.Offset < 0 ? 0 : q.Offset;
  std::string from = dbTime(q.From), to = dbTime(q.To);
  return withConn([&](Conn& c) -> Result<DonationPage> {
    auto total = queryInt(c, "SELECT COUNT(*) FROM donations" DONATION_QUERY_WHERE, from, to, pattern);
    if (!total) return std::unexpected(total.error());
    auto items = queryAll<DonationRow>(
        c, "SELECT " DONATION_COLS " FROM donations" DONATION_QUERY_WHERE " ORDER BY created_at DESC, id DESC LIMIT ?4 OFFSET ?5",
        readDonation, from, to, pattern, limit, offset);
    if (!items) return std::unexpected(items.error());
    return DonationPage{std::move(*items), *total};
  });
}

// Excluded and record-only donations are left out; a limit of zero or less becomes 10.
Result<std::vector<DonationRow>> DB::RecentDonations(int limit) {
  return withConn([&](Conn& c) {
    return queryAll<DonationRow>(c,
                                 "SELECT " DONATION_COLS " FROM donations WHERE excluded = 0 AND record_only = 0 "
                                 "ORDER BY created_at DESC, id DESC LIMIT ?",
                                 readDonation, limit > 0 ? limit : 10);
  });
}

// Counts every row, including excluded and record-only donations.
Result<int64_t> DB::DonationCount() {
  return withConn([](Conn& c) { return queryInt(c, "SELECT COUNT(*) FROM donations"); });
}

Result<StreamRow> DB::StartStream(Time start, std::string_view source, std::string_view title) {
  return withConn([&](Conn& c) -> Result<StreamRow> {
    // An empty ended_at marks the stream as open, and last_seen_at starts at the call time rather
    // than at start.
    auto e = exec(c, "INSERT INTO streams (started_at, ended_at, last_seen_at, source, title) VALUES (?, '', ?, ?, ?)",
                  dbTime(start), nowText(), source, title);
    if (!e) return std::unexpected(e.error());
    // The read-back runs under the same hold as the insert, so no other call of this DB can insert
    // in between and change LastInsertRowID.
    return queryOne<StreamRow>(c, "SELECT " STREAM_COLS " FROM streams WHERE id = ?", readStream, c.LastInsertRowID());
  });
}

Status DB::TouchStream(int64_t id, Time t, std::string_view title) {
  return withConn([&](Conn& c) {
    // An empty title keeps the stored one.
    return exec(c,
                "UPDATE streams SET last_seen_at = ?1, title = CASE WHEN ?2 <> '' THEN ?2 ELSE title END WHERE id = ?3",
                dbTime(t), title, id);
  });
}

Status DB::EndStream(int64_t id, Time t) {
  return withConn([&](Conn& c) {
    return exec(c, "UPDATE streams SET ended_at = ?1, last_seen_at = ?1 WHERE id = ?2", dbTime(t), id);
  });
}

Status DB::ReopenStream(int64_t id) {
  return withConn([&](Conn& c) { return exec(c, "UPDATE streams SET ended_at = '' WHERE id = ?", id); });
}

// ListStreams takes its own hold. The latest stream is the one with the newest started_at, with
// the higher id winning a tie; an empty table gives nullopt.
Result<std::optional<StreamRow>> DB::LastStream() {
  auto rows = ListStreams(1);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<StreamRow>();
  return std::optional<StreamRow>(rows->front());
}

Result<StreamRow> DB::Stream(int64_t id) {
  return withConn([&](Conn& c) {
    return queryOne<StreamRow>(c, "SELECT " STREAM_COLS " FROM streams WHERE id = ?", readStream, id);
  });
}

Result<std::vector<StreamRow>> DB::ListStreams(int limit) {
  return withConn([&](Conn& c) {
    // A limit of zero or less becomes 50.
    return queryAll<StreamRow>(c, "SELECT " STREAM_COLS " FROM streams ORDER BY started_at DESC, id DESC LIMIT ?",
                               readStream, limit > 0 ? limit : 50);
  });
}

Result<std::vector<ChatEventRow>> DB::ChatEventsBetween(Time from, Time to) {
  return withConn([&](Conn& c) {
    // Here a zero bound is not switched off: a zero to formats as the empty string, so only rows
    // whose created_at is itself empty text could match it.
    return queryAll<ChatEventRow>(c,
                                  "SELECT id, kind, payload_json, created_at FROM chat_events "
                                  "WHERE created_at >= ? AND created_at < ? ORDER BY id",
                                  detail::readEvent, dbTime(from), dbTime(to));
  });
}

Result<std::vector<ChatterActivity>> DB::ChatActivityBetween(Time from, Time to) {
  return withConn([&](Conn& c) {
    // Rows are grouped by lower-cased name, so Anna and anna count as one chatter. MIN and MAX
    // each pick one stored spelling, and MAX prefers a non-empty user id over an empty one.
    return queryAll<ChatterActivity>(
        c,
        "SELECT MIN(user), MAX(user_id), COUNT(*), MAX(badges_json), MIN(created_at) FROM chat_messages "
        "WHERE created_at >= ? AND created_at < ? GROUP BY lower(user) ORDER BY COUNT(*) DESC, MIN(created_at)",
        [](const Stmt& s) { return ChatterActivity{s.Text(0), s.Text(1), s.Int(2), s.Text(3), s.Text(4)}; },
        dbTime(from), dbTime(to));
  });
}

Result<std::vector<GachaSpinStat>> DB::GachaSpinsBetween(Time from, Time to) {
  // A viewer is the user id when a row has one, else the lower-cased name.
  return withConn([&](Conn& c) {
    // The fourth column counts spins of items the viewer had not received in any earlier row,
    // including rows before from. For example, two spins of item X inside the range with none
    // before give a count of 2 and 1 new item.
    return queryAll<GachaSpinStat>(
        c,
        "SELECT MAX(g.user_id), MAX(g.user), COUNT(*), "
        "SUM(CASE WHEN NOT EXISTS (SELECT 1 FROM gacha_history p WHERE p.id < g.id "
        "AND p.collection = g.collection AND p.item_id = g.item_id AND "
        "(CASE WHEN g.user_id <> '' THEN p.user_id = g.user_id ELSE lower(p.user) = lower(g.user) END)) "
        "THEN 1 ELSE 0 END) "
        "FROM gacha_history g WHERE g.created_at >= ? AND g.created_at < ? "
        "GROUP BY CASE WHEN g.user_id <> '' THEN g.user_id ELSE lower(g.user) END ORDER BY COUNT(*) DESC",
        [](const Stmt& s) { return GachaSpinStat{s.Text(0), s.Text(1), s.Int(2), s.Int(3)}; }, dbTime(from),
        dbTime(to));
  });
}

Result<std::vector<GachaRareDrop>> DB::GachaDropsBetween(Time from, Time to) {
  return withConn([&](Conn& c) {
    // Every spin in the range is returned in id order, with no filter on rarity.
    return queryAll<GachaRareDrop>(
        c,
        "SELECT user, item_name, rarity, created_at FROM gacha_history WHERE created_at >= ? AND created_at < ? "
        "ORDER BY id",
        [](const Stmt& s) { return GachaRareDrop{s.Text(0), s.Text(1), s.Text(2), s.Text(3)}; }, dbTime(from),
        dbTime(to));
  });
}

}  // namespace qelm::storage
