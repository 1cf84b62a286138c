// Requests to the AI picture and text service, granted or denied.
#include "storage/db.h"
#include "storage/store_util.h"

namespace qelm::storage {

namespace detail {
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

namespace {

#define DADE_COLS                                                                                              \
  "id, feature, source, user, user_key, prompt, result, verdict, image, provider, model, cost, cost_real, status, " \
  "error, created_at, updated_at"

DadeRequestRow readRequest(const Stmt& s) {
  return {s.Int(0),  s.Text(1),  s.Text(2),   s.Text(3),      s.Text(4),  s.Text(5),
          s.Text(6), s.Text(7),  s.Text(8),   s.Text(9),      s.Text(10), s.Double(11),
          s.Int(12) != 0, s.Text(13), s.Text(14), parseDBTime(s.Text(15)), parseDBTime(s.Text(16))};
}

Result<std::vector<DadeRequestRow>> requests(Conn& c, std::string_view sql, const std::function<void(Stmt&)>& bind) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  bind(*st);
  return detail::readAll<DadeRequestRow>(*st, readRequest);
}

}  // namespace

Status DB::ensureDadeSchema(Conn& c) { return c.ExecScript(detail::kDadeSchemaSQL); }

Status DB::EnsureDadeSchema() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return ensureDadeSchema((*h)->conn());
}

Result<DadeRequestRow> DB::InsertDadeRequest(const DadeRequestRow& in) {
  DadeRequestRow r = in;
  if (IsZero(r.CreatedAt)) r.CreatedAt = now();
  r.UpdatedAt = r.CreatedAt;
  if (r.Status.empty()) r.Status = "generating";
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  auto st = c.Prepare(
      "INSERT INTO dade_requests (feature, source, user, user_key, prompt, result, verdict, image, provider, model, "
      "cost, cost_real, status, error, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return FailWrap("insert dade request", st.error());
  st->BindAll(r.Feature, r.Source, r.User, r.UserKey, r.Prompt, r.Result, r.Verdict, r.Image, r.Provider, r.Model,
              r.Cost, r.CostReal, r.Status, r.Error, dbTime(r.CreatedAt), dbTime(r.UpdatedAt));
  if (auto e = st->Exec(); !e) return FailWrap("insert dade request", e.error());
  r.ID = c.LastInsertRowID();
  return r;
}

Status DB::UpdateDadeRequest(const DadeRequestRow& r) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  auto st = c.Prepare(
      "UPDATE dade_requests SET result = ?, verdict = ?, image = ?, provider = ?, model = ?, cost = ?, "
      "cost_real = ?, status = ?, error = ?, updated_at = ? WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  st->BindAll(r.Result, r.Verdict, r.Image, r.Provider, r.Model, r.Cost, r.CostReal, r.Status, r.Error, nowText(),
              r.ID);
  if (auto e = st->Exec(); !e) return e;
  if (c.Changes() == 0) return Fail(ErrNoRows());
  return {};
}

Result<DadeRequestRow> DB::DadeRequest(int64_t id) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto rows = requests((*h)->conn(), "SELECT " DADE_COLS " FROM dade_requests WHERE id = ?",
                       [&](Stmt& s) { s.BindAll(id); });
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(ErrNoRows());
  return rows->front();
}

Result<std::vector<DadeRequestRow>> DB::ListDadeRequests(int limit, std::string_view status) {
  if (limit < 1 || limit > 1000) limit = 200;
  std::string st = detail::trimSpace(status);
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return requests((*h)->conn(),
                  "SELECT " DADE_COLS " FROM dade_requests WHERE (?1 = '' OR status = ?1) ORDER BY id DESC LIMIT ?2",
                  [&](Stmt& s) { s.BindAll(st, limit); });
}

Result<double> DB::DadeSpentSince(Time since) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT COALESCE(SUM(cost), 0) FROM dade_requests WHERE created_at >= ?");
  if (!st) return std::unexpected(st.error());
  auto row = st->BindAll(dbTime(since)).Step();
  if (!row) return std::unexpected(row.error());
  return *row ? st->Double(0) : 0.0;
}

Result<std::vector<DadeRequestRow>> DB::DadeImagesSince(Time since) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return requests((*h)->conn(),
                  "SELECT " DADE_COLS " FROM dade_requests WHERE image <> '' AND status IN ('shown', 'done') "
                  "AND created_at >= ? ORDER BY id DESC LIMIT 500",
                  [&](Stmt& s) { s.BindAll(dbTime(since)); });
}

Result<std::vector<DadeRequestRow>> DB::DadeImages(int limit) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return requests((*h)->conn(),
                  "SELECT " DADE_COLS " FROM dade_requests WHERE image <> '' AND status IN ('shown', 'done') "
                  "ORDER BY id DESC LIMIT ?",
                  [&](Stmt& s) { s.BindAll(limit > 0 ? limit : 5000); });
}

bool DB::DadeImageShown(std::string_view image) {
  if (image.empty()) return false;
  auto h = hold();
  if (!h) return false;
  auto st = (*h)->conn().Prepare(
      "SELECT EXISTS (SELECT 1 FROM dade_requests WHERE image = ? AND status IN ('shown', 'done'))");
  if (!st) return false;
  auto v = st->BindAll(image).OneInt();
  return v && *v != 0;
}

Result<std::vector<ChatMessageRow>> DB::ChatMessagesSince(Time since, int limit) {
  if (limit < 1 || limit > 2000) limit = 500;
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT * FROM (SELECT id, twitch_msg_id, user, user_id, text, color, badges_json, created_at "
      "FROM chat_messages WHERE created_at >= ? ORDER BY id DESC LIMIT ?) ORDER BY id");
  if (!st) return std::unexpected(st.error());
  st->BindAll(dbTime(since), limit);
  return detail::readAll<ChatMessageRow>(*st, detail::readMessage);
}

}  // namespace qelm::storage
