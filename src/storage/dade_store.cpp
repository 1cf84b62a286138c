// Requests to the AI picture and text service, granted or denied.
#include "core/text.h"
#include "storage/dade_store.h"
#include "storage/db.h"
#include "storage/store_util.h"

namespace qelm::storage {

namespace detail {
// Every statement is IF NOT EXISTS, so running the script on an existing database keeps its tables
// and rows; cost_real holds a bool as 0 or 1.
const std::string_view kDadeSchemaSQL = R"sql(
CREATE TABLE IF NOT EXISTS dade_requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  feature TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  user TEXT NOT NULL DEFAULT '',
  user_key TEXT NOT NULL DEFAULT '',
  prompt TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '',
  verdict TEXT NOT NULL DEFAULT '',
  image TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  cost REAL NOT NULL DEFAULT 0,
  cost_real INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dade_requests_created ON dade_requests(created_at);
CREATE INDEX IF NOT EXISTS idx_dade_requests_status ON dade_requests(status);
)sql";
}  // namespace detail

using detail::exec;
using detail::queryAll;
using detail::queryOne;

namespace {

// The column order must match readRequest's indexes and the field order of DadeRequestRow.
#define DADE_COLS                                                                                              \
  "id, feature, source, user, user_key, prompt, result, verdict, image, provider, model, cost, cost_real, status, " \
  "error, created_at, updated_at"

// A finished picture: one the overlay has shown or that is done.
#define DADE_FINISHED "image <> '' AND status IN ('shown', 'done')"

// Builds the row by aggregate initialisation in field order; a nonzero column 12 becomes true, and
// both times are parsed from their stored text.
DadeRequestRow readRequest(const Stmt& s) {
  return {s.Int(0),  s.Text(1),  s.Text(2),   s.Text(3),      s.Text(4),  s.Text(5),
          s.Text(6), s.Text(7),  s.Text(8),   s.Text(9),      s.Text(10), s.Double(11),
          s.Int(12) != 0, s.Text(13), s.Text(14), parseDBTime(s.Text(15)), parseDBTime(s.Text(16))};
}

}  // namespace

Status DB::ensureDadeSchema(Conn& c) { return c.ExecScript(detail::kDadeSchemaSQL); }

Status DB::EnsureDadeSchema() {
  return withConn([&](Conn& c) { return ensureDadeSchema(c); });
}

Result<DadeRequestRow> DB::InsertDadeRequest(const DadeRequestRow& in) {
  DadeRequestRow r = in;
  // A zero CreatedAt takes the DB's clock, and UpdatedAt always copies CreatedAt, overriding
  // whatever the caller set.
  if (IsZero(r.CreatedAt)) r.CreatedAt = now();
  r.UpdatedAt = r.CreatedAt;
  // An empty status is stored as "generating".
  if (r.Status.empty()) r.Status = "generating";
  // The returned row keeps the time's full precision, while the stored text may be coarser: the
  // test reads back whole seconds after inserting a quarter-second time.
  return withConn([&](Conn& c) -> Result<DadeRequestRow> {
    auto e = exec(c,
                  "INSERT INTO dade_requests (feature, source, user, user_key, prompt, result, verdict, image, "
                  "provider, model, cost, cost_real, status, error, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  r.Feature, r.Source, r.User, r.UserKey, r.Prompt, r.Result, r.Verdict, r.Image, r.Provider, r.Model,
                  r.Cost, r.CostReal, r.Status, r.Error, dbTime(r.CreatedAt), dbTime(r.UpdatedAt));
    if (!e) return FailWrap("insert dade request", e.error());
    // Read on the same connection straight after the insert, so it is this insert's id.
    r.ID = c.LastInsertRowID();
    return r;
  });
}

Status DB::UpdateDadeRequest(const DadeRequestRow& r) {
  return withConn([&](Conn& c) -> Status {
    // Only the outcome columns change; feature, source, user, user_key, prompt and created_at keep
    // their inserted values, and updated_at takes the current time.
    auto e = exec(c,
                  "UPDATE dade_requests SET result = ?, verdict = ?, image = ?, provider = ?, model = ?, cost = ?, "
                  "cost_real = ?, status = ?, error = ?, updated_at = ? WHERE id = ?",
                  r.Result, r.Verdict, r.Image, r.Provider, r.Model, r.Cost, r.CostReal, r.Status, r.Error, nowText(),
                  r.ID);
    if (!e) return e;
    // No matching id is reported as ErrNoRows, so callers can tell a missing request from a failed
    // write.
    if (c.Changes() == 0) return Fail(ErrNoRows());
    return {};
  });
}

Result<DadeRequestRow> DB::DadeRequest(int64_t id) {
  return withConn([&](Conn& c) {
    return queryOne<DadeRequestRow>(c, "SELECT " DADE_COLS " FROM dade_requests WHERE id = ?", readRequest, id);
  });
}

Result<std::vector<DadeRequestRow>> DB::ListDadeRequests(int limit, std::string_view status) {
  // A limit outside 1 to 1000 becomes 200, so 0 and 1001 both return 200 rows.
  if (limit < 1 || limit > 1000) limit = 200;
  // The status is trimmed; an empty one makes ?1 = '' true and lists every status.
  std::string wanted(TrimSpace(status));
  return withConn([&](Conn& c) {
    return queryAll<DadeRequestRow>(
        c, "SELECT " DADE_COLS " FROM dade_requests WHERE (?1 = '' OR status = ?1) ORDER BY id DESC LIMIT ?2",
        readRequest, wanted, limit);
  });
}

Result<double> DB::DadeSpentSince(Time since) {
  return withConn([&](Conn& c) {
    // COALESCE turns the sum over no rows into 0 instead of NULL; created_at is compared as text
    // against dbTime's text.
    return queryOne<double>(c, "SELECT COALESCE(SUM(cost), 0) FROM dade_requests WHERE created_at >= ?",
                            [](const Stmt& s) { return s.Double(0); }, dbTime(since));
  });
}

Result<std::vector<DadeRequestRow>> DB::DadeImagesSince(Time since) {
  return withConn([&](Conn& c) {
    // At most 500 finished pictures, newest first.
    return queryAll<DadeRequestRow>(
        c, "SELECT " DADE_COLS " FROM dade_requests WHERE " DADE_FINISHED " AND created_at >= ? ORDER BY id DESC LIMIT 500",
        readRequest, dbTime(since));
  });
}

Result<std::vector<DadeRequestRow>> DB::DadeImages(int limit) {
  return withConn([&](Conn& c) {
    // A limit of zero or below becomes 5000.
    return queryAll<DadeRequestRow>(
        c, "SELECT " DADE_COLS " FROM dade_requests WHERE " DADE_FINISHED " ORDER BY id DESC LIMIT ?", readRequest,
        limit > 0 ? limit : 5000);
  });
}

bool DB::DadeImageShown(std::string_view image) {
  // An empty image returns false without a query, since DADE_FINISHED needs a nonempty image
  // anyway.
  if (image.empty()) return false;
  auto v = withConn([&](Conn& c) {
    return detail::queryInt(c, "SELECT EXISTS (SELECT 1 FROM dade_requests WHERE " DADE_FINISHED " AND image = ?)",
                            image);
  });
  // A failed query, for example on a closed database, counts as not shown and its error is
  // dropped.
  return v && *v != 0;
}

Result<std::vector<ChatMessageRow>> DB::ChatMessagesSince(Time since, int limit) {
  // A limit outside 1 to 2000 becomes 500.
  if (limit < 1 || limit > 2000) limit = 500;
  return withConn([&](Conn& c) {
    // The inner query takes the newest limit rows since the time and the outer one puts them
    // oldest first: ten rows with limit 3 give the last three in ascending order.
    return queryAll<ChatMessageRow>(
        c,
        "SELECT * FROM (SELECT id, twitch_msg_id, user, user_id, text, color, badges_json, created_at "
        "FROM chat_messages WHERE created_at >= ? ORDER BY id DESC LIMIT ?) ORDER BY id",
        detail::readMessage, dbTime(since), limit);
  });
}

}  // namespace qelm::storage
