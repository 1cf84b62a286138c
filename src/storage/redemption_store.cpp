// Paid gacha pulls as durable jobs: every drawn card is written together
// with the job's progress, so a crash or a restart never loses or repeats a
// pull; each card's overlay animation is kept until it has played.
#include "storage/db.h"
#include "storage/redemption_store.h"
#include "storage/store_util.h"

namespace qelm::storage {

using detail::exec;
using detail::queryAll;
using detail::queryInt;
using detail::queryOne;

namespace {

// Upper bound on the rows returned by one PendingRedemptions or PendingPresentations call.
constexpr int kPendingCap = 200;

// The order of these columns must match the positional reads in readJob; adding a column means
// adding it to both.
#define JOB_COLS \
  "channel, redemption_id, payload, collection, spins, completed, attempts, done, blocked, retry_at, last_error"

// Builds the job positionally, in RedemptionJob's field order (Spins, Completed, Attempts, Done,
// Blocked, RetryAt…). Integer flags become bool by comparing with 0.
RedemptionJob readJob(const Stmt& s) {
  return {s.Text(0),      s.Text(1),      s.Text(2), s.Text(3), s.Int(4), s.Int(5),
          s.Int(6),       s.Int(7) != 0,  s.Int(8) != 0, s.Int(9), s.Text(10)};
}

// retry_at is stored as integer milliseconds since the epoch, so SQL can compare it with now
// directly; a minute later than now is 60000 more.
int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Reads the single settings row (id = 1), whose time migration 5 writes in its INSERT. A query
// error, such as no row, passes through; otherwise the text is parsed as RFC 3339.
Result<Time> DB::RedemptionBoundary() {
  auto text = withConn([](Conn& c) {
    return queryOne<std::string>(c, "SELECT recover_since FROM gacha_redemption_settings WHERE id = 1",
                                 detail::readText);
  });
  if (!text) return std::unexpected(text.error());
  return ParseRFC3339(*text);
}

// A duplicate (channel, redemption id) is ignored without an error, so the first saved payload,
// collection and spin count win. Only five columns are written; progress, flags, retry time and
// error start at their column defaults.
Status DB::SaveRedemption(const RedemptionJob& job) {
  if (job.Channel.empty() || job.ID.empty() || job.Spins <= 0)
    return Fail("channel, redemption id and spins are required");
  return withConn([&](Conn& c) {
    return exec(c,
                "INSERT INTO gacha_redemptions (channel, redemption_id, payload, collection, spins) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT (channel, redemption_id) DO NOTHING",
                job.Channel, job.ID, job.Payload, job.Collection, job.Spins);
  });
}

// With no matching row, queryOne's error is returned; the test checks it with IsNoRows.
Result<RedemptionJob> DB::Redemption(std::string_view channel, std::string_view id) {
  return withConn([&](Conn& c) {
    return queryOne<RedemptionJob>(c, "SELECT " JOB_COLS " FROM gacha_redemptions WHERE channel = ? AND redemption_id = ?",
                                   readJob, channel, id);
  });
}

// ?1 to ?3 are reused inside the subqueries. Jobs that are done, blocked, or have retry_at after
// now are skipped. Results come in rowid order, which is the order the jobs were saved. A job
// whose animations are all prepared but not all played is left out.
Result<std::vector<RedemptionJob>> DB::PendingRedemptions(std::string_view channel, Time now) {
  // Due jobs that still draw, still prepare an animation, or have played
  // every animation (and so wait to be finished).
  return withConn([&](Conn& c) {
    return queryAll<RedemptionJob>(
        c,
        "SELECT " JOB_COLS " FROM gacha_redemptions r "
        "WHERE r.channel = ?1 AND r.done = 0 AND r.blocked = 0 AND r.retry_at <= ?2 AND ("
        "r.completed < r.spins "
        "OR EXISTS (SELECT 1 FROM gacha_redemption_spins s JOIN gacha_presentations p ON p.history_id = s.history_id "
        "WHERE s.channel = r.channel AND s.redemption_id = r.redemption_id AND p.payload = '') "
        "OR NOT EXISTS (SELECT 1 FROM gacha_redemption_spins s JOIN gacha_presentations p ON p.history_id = s.history_id "
        "WHERE s.channel = r.channel AND s.redemption_id = r.redemption_id AND p.played = 0)) "
        "ORDER BY r.rowid LIMIT ?3",
        readJob, channel, unixMillis(now), kPendingCap);
  });
}

// Records spin number index (1-based) of a job, in one transaction. If that index is already
// recorded, it returns an empty optional and no error. Otherwise it fails unless the index is the
// next one: after one spin of three, index 3 or 4 gives "redemption progress conflict", index 2
// goes through, and index 1 returns empty.
Result<std::optional<GachaHistoryRow>> DB::InsertRedemptionSpin(const RedemptionJob& job, int64_t index,
                                                                std::string_view userID, std::string_view user,
                                                                std::string_view itemID, std::string_view itemName,
                                                                std::string_view rarity) {
  using Out = std::optional<GachaHistoryRow>;
  return withConn([&](Conn& c) -> Result<Out> {
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto seen = queryInt(c,
                         "SELECT COUNT(*) FROM gacha_redemption_spins WHERE channel = ? AND redemption_id = ? "
                         "AND spin_index = ?",
                         job.Channel, job.ID, index);
    if (!seen) return std::unexpected(seen.error());
    // This return comes before Commit, so the transaction is never committed.
    if (*seen > 0) return Out();
    // One guarded UPDATE checks completed == index - 1, index <= spins and not done, and advances
    // progress. It also clears attempts, retry_at and last_error, so a job that failed before
    // counts as healthy again.
    if (auto r = exec(c,
                      "UPDATE gacha_redemptions SET completed = completed + 1, attempts = 0, retry_at = 0, "
                      "last_error = '' WHERE channel = ?1 AND redemption_id = ?2 AND completed = ?3 - 1 "
                      "AND spins >= ?3 AND done = 0",
                      job.Channel, job.ID, index);
        !r)
      return std::unexpected(r.error());
    // Changes() counts the rows the UPDATE just touched; 0 means one of the guards failed.
    if (c.Changes() == 0) return Fail("redemption progress conflict");
    // The stored job names the collection the cards come from.
    auto collection = queryOne<std::string>(
        c, "SELECT collection FROM gacha_redemptions WHERE channel = ? AND redemption_id = ?", detail::readText,
        job.Channel, job.ID);
    if (!collection) return std::unexpected(collection.error());
    // The card's history row is written on this same connection inside the open transaction; its
    // ID links the spin and the presentation below.
    auto hist = detail::insertHistoryTx(c, now(), userID, user, *collection, itemID, itemName, rarity);
    if (!hist) return std::unexpected(hist.error());
    if (auto r = exec(c,
                      "INSERT INTO gacha_redemption_spins (channel, redemption_id, spin_index, history_id) "
                      "VALUES (?, ?, ?, ?)",
                      job.Channel, job.ID, index, hist->ID);
        !r)
      return std::unexpected(r.error());
    // The presentation starts with its default random animation id and an empty payload. The empty
    // payload is what PendingRedemptions reads as "still preparing".
    if (auto r = exec(c, "INSERT INTO gacha_presentations (history_id) VALUES (?)", hist->ID); !r)
      return std::unexpected(r.error());
    // Only here do the progress, history, spin and presentation writes become durable, all
    // together.
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
    return Out(std::move(*hist));
  });
}

// The done = 0 guard leaves a finished job untouched. Affecting no row still returns the exec's
// status, as the test shows for a done job.
Status DB::FailRedemption(const RedemptionJob& job, std::string_view errText, Time nextTry, bool blocked) {
  return withConn([&](Conn& c) {
    return exec(c,
                "UPDATE gacha_redemptions SET attempts = attempts + 1, last_error = ?, retry_at = ?, blocked = ? "
                "WHERE channel = ? AND redemption_id = ? AND done = 0",
                errText, unixMillis(nextTry), blocked, job.Channel, job.ID);
  });
}

// Sets done only when every spin is drawn and no animation of the job is still unplayed. Otherwise
// no row matches and the call still reports success, so callers re-read the job to learn whether
// it finished.
Status DB::FinishRedemption(const RedemptionJob& job) {
  return withConn([&](Conn& c) {
    return exec(c,
                "UPDATE gacha_redemptions SET done = 1, last_error = '', blocked = 0 "
                "WHERE channel = ?1 AND redemption_id = ?2 AND completed = spins AND NOT EXISTS ("
                "SELECT 1 FROM gacha_redemption_spins s JOIN gacha_presentations p ON p.history_id = s.history_id "
                "WHERE s.channel = ?1 AND s.redemption_id = ?2 AND p.played = 0)",
                job.Channel, job.ID);
  });
}

// Clears blocked, retry_at and attempts on every open blocked job of the channel but keeps
// last_error, so the reason stays visible.
Status DB::RetryBlockedRedemptions(std::string_view channel) {
  return withConn([&](Conn& c) {
    return exec(c,
                "UPDATE gacha_redemptions SET blocked = 0, retry_at = 0, attempts = 0 "
                "WHERE channel = ? AND done = 0 AND blocked = 1",
                channel);
  });
}

// Joins each recorded spin to its presentation and history row, in spin order. The lambda reads
// columns positionally into GachaPresentation's field order.
Result<std::vector<GachaPresentation>> DB::RedemptionPresentations(const RedemptionJob& job) {
  return withConn([&](Conn& c) {
    return queryAll<GachaPresentation>(
        c,
        "SELECT p.history_id, p.animation_id, p.payload, p.played, s.spin_index, g.user_id, g.user, g.item_id, "
        "g.item_name, g.rarity, g.created_at FROM gacha_redemption_spins s "
        "JOIN gacha_presentations p ON p.history_id = s.history_id "
        "JOIN gacha_history g ON g.id = s.history_id "
        "WHERE s.channel = ? AND s.redemption_id = ? ORDER BY s.spin_index",
        [](const Stmt& s) {
          return GachaPresentation{s.Int(0),  s.Text(1), s.Text(2), s.Int(3) != 0, s.Int(4), s.Text(5),
                                   s.Text(6), s.Text(7), s.Text(8), s.Text(9),     s.Text(10)};
        },
        job.Channel, job.ID);
  });
}

Result<std::string> DB::PresentationID(int64_t historyID) {
  return withConn([&](Conn& c) {
    return queryOne<std::string>(c, "SELECT animation_id FROM gacha_presentations WHERE history_id = ?",
                                 detail::readText, historyID);
  });
}

// The payload = '' guard keeps the first saved payload; a later call changes nothing and still
// reports success.
Status DB::SavePresentation(int64_t historyID, std::string_view payload) {
  return withConn([&](Conn& c) {
    return exec(c, "UPDATE gacha_presentations SET payload = ? WHERE history_id = ? AND payload = ''", payload,
                historyID);
  });
}

// Only payloads that are prepared, unplayed and belong to an open job of the channel are returned,
// in history_id order, which is draw order. An empty style returns all of them; otherwise the CASE
// yields NULL for a non-JSON payload, which never equals ?2.
Result<std::vector<std::string>> DB::PendingPresentations(std::string_view channel, std::string_view style) {
  // A payload that is no JSON has no style and shows only in the
  // unfiltered list.
  return withConn([&](Conn& c) {
    return queryAll<std::string>(
        c,
        "SELECT p.payload FROM gacha_presentations p "
        "JOIN gacha_redemption_spins s ON s.history_id = p.history_id "
        "JOIN gacha_redemptions r ON r.channel = s.channel AND r.redemption_id = s.redemption_id "
        "WHERE s.channel = ?1 AND r.done = 0 AND p.payload <> '' AND p.played = 0 "
        "AND (?2 = '' OR (CASE WHEN json_valid(p.payload) THEN json_extract(p.payload, '$.style') END) = ?2) "
        "ORDER BY p.history_id LIMIT ?3",
        detail::readText, channel, style, kPendingCap);
  });
}

// Marks an animation played only if it is prepared and its spin belongs to this channel. The
// result is whether exactly one row matched. A repeated call still matches the same row, so it
// still returns true, as the test checks.
Result<bool> DB::AcknowledgePresentation(std::string_view channel, std::string_view animationID) {
  return withConn([&](Conn& c) -> Result<bool> {
    if (auto r = exec(c,
                      "UPDATE gacha_presentations SET played = 1 WHERE animation_id = ?1 AND payload <> '' "
                      "AND history_id IN (SELECT history_id FROM gacha_redemption_spins WHERE channel = ?2)",
                      animationID, channel);
        !r)
      return std::unexpected(r.error());
    return c.Changes() == 1;
  });
}

}  // namespace qelm::storage
