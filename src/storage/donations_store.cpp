// Donations, tracked streams and the ranged reads the end credits use.
#include "storage/db.h"
#include "storage/store_util.h"

namespace qelm::storage {

namespace {

#define DONATION_COLS                                                                                    \
  "id, provider, user, user_key, message, amount, currency, amount_main, created_at, received_at, missed, " \
  "excluded, source, record_only"

DonationRow readDonation(const Stmt& s) {
  return {s.Text(0),     s.Text(1),   s.Text(2),   s.Text(3),  s.Text(4),
          s.Double(5),   s.Text(6),   s.Double(7), parseDBTime(s.Text(8)), parseDBTime(s.Text(9)),
          s.Int(10) != 0, s.Int(11) != 0, s.Text(12), s.Int(13) != 0};
}

#define STREAM_COLS "id, started_at, ended_at, last_seen_at, source, title"

StreamRow readStream(const Stmt& s) {
  return {s.Int(0), parseDBTime(s.Text(1)), parseDBTime(s.Text(2)), parseDBTime(s.Text(3)), s.Text(4), s.Text(5)};
}

template <class Row, class Read>
Result<std::vector<Row>> listOf(Conn& c, std::string_view sql, Read read, const std::function<void(Stmt&)>& bind) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  bind(*st);
  return detail::readAll<Row>(*st, read);
}

Result<DonationRow> donationByID(Conn& c, std::string_view id) {
  auto st = c.Prepare("SELECT " DONATION_COLS " FROM donations WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  auto row = st->BindAll(id).Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(ErrNoRows());
  return readDonation(*st);
}

Result<StreamRow> streamByID(Conn& c, int64_t id) {
  auto st = c.Prepare("SELECT " STREAM_COLS " FROM streams WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  auto row = st->BindAll(id).Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(ErrNoRows());
  return readStream(*st);
}

Status execOne(Conn& c, std::string_view sql, const std::function<void(Stmt&)>& bind) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  bind(*st);
  return st->Exec();
}

}  // namespace

Result<bool> DB::InsertDonation(const DonationRow& in) {
  if (detail::trimSpace(in.ID).empty()) return Fail("donation id is empty");
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  DonationRow r = in;
  if (IsZero(r.ReceivedAt)) r.ReceivedAt = now();
  if (r.Source.empty()) r.Source = "live";
  auto st = c.Prepare("INSERT OR IGNORE INTO donations (" DONATION_COLS
                      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return FailWrap("insert donation", st.error());
  st->BindAll(r.ID, r.Provider, r.User, r.UserKey, r.Message, r.Amount, r.Currency, r.AmountMain, dbTime(r.CreatedAt),
              dbTime(r.ReceivedAt), r.Missed, r.Excluded, r.Source, r.RecordOnly);
  if (auto e = st->Exec(); !e) return FailWrap("insert donation", e.error());
  return c.Changes() > 0;
}

Status DB::UpdateDonation(const DonationRow& r) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  auto e = execOne(c,
                   "UPDATE donations SET user = ?, user_key = ?, message = ?, amount = ?, currency = ?, "
                   "amount_main = ?, created_at = ?, excluded = ?, record_only = ? WHERE id = ?",
                   [&](Stmt& s) {
                     s.BindAll(r.User, r.UserKey, r.Message, r.Amount, r.Currency, r.AmountMain, dbTime(r.CreatedAt),
                               r.Excluded, r.RecordOnly, r.ID);
                   });
  if (!e) return e;
  if (c.Changes() == 0) return Fail(ErrNoRows());
  return {};
}

Status DB::SetDonationExcluded(std::string_view id, bool excluded) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return execOne((*h)->conn(), "UPDATE donations SET excluded = ? WHERE id = ?",
                 [&](Stmt& s) { s.BindAll(excluded, id); });
}

Status DB::DeleteDonation(std::string_view id) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return execOne((*h)->conn(), "DELETE FROM donations WHERE id = ?", [&](Stmt& s) { s.BindAll(id); });
}

Result<DonationRow> DB::Donation(std::string_view id) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return donationByID((*h)->conn(), id);
}

Result<std::vector<DonationRow>> DB::DonationsBetween(Time from, Time to) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return listOf<DonationRow>((*h)->conn(),
                             "SELECT " DONATION_COLS " FROM donations WHERE (?1 = '' OR created_at >= ?1) "
                             "AND (?2 = '' OR created_at < ?2) ORDER BY created_at, id",
                             readDonation, [&](Stmt& s) { s.BindAll(dbTime(from), dbTime(to)); });
}

Result<DonationPage> DB::QueryDonations(const DonationQuery& q) {
  std::string search = detail::trimSpace(q.Search);
  // The search keeps LIKE's own % and _ on purpose: the statistics view
  // offers them as wildcards. It is still a bound value, never SQL text.
  std::string pattern = search.empty() ? std::string() : "%" + search + "%";
  int limit = q.Limit >= 1 && q.Limit <= 500 ? q.Limit : 50;
  int offset = q.Offset < 0 ? 0 : q.Offset;
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  constexpr std::string_view where =
      " WHERE (?1 = '' OR created_at >= ?1) AND (?2 = '' OR created_at < ?2) "
      "AND (?3 = '' OR user LIKE ?3 OR message LIKE ?3)";
  DonationPage page;
  {
    auto st = c.Prepare(std::string("SELECT COUNT(*) FROM donations").append(where));
    if (!st) return std::unexpected(st.error());
    auto n = st->BindAll(dbTime(q.From), dbTime(q.To), pattern).OneInt();
    if (!n) return std::unexpected(n.error());
    page.Total = *n;
  }
  auto items = listOf<DonationRow>(
      c, std::string("SELECT " DONATION_COLS " FROM donations").append(where).append(
             " ORDER BY created_at DESC, id DESC LIMIT ?4 OFFSET ?5"),
      readDonation, [&](Stmt& s) { s.BindAll(dbTime(q.From), dbTime(q.To), pattern, limit, offset); });
  if (!items) return std::unexpected(items.error());
  page.Items = std::move(*items);
  return page;
}

Result<std::vector<DonationRow>> DB::RecentDonations(int limit) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return listOf<DonationRow>((*h)->conn(),
                             "SELECT " DONATION_COLS " FROM donations WHERE excluded = 0 AND record_only = 0 "
                             "ORDER BY created_at DESC, id DESC LIMIT ?",
                             readDonation, [&](Stmt& s) { s.BindAll(limit > 0 ? limit : 10); });
}

Result<int64_t> DB::DonationCount() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT COUNT(*) FROM donations");
  if (!st) return std::unexpected(st.error());
  return st->OneInt();
}

Result<StreamRow> DB::StartStream(Time start, std::string_view source, std::string_view title) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  auto e = execOne(c,
                   "INSERT INTO streams (started_at, ended_at, last_seen_at, source, title) VALUES (?, '', ?, ?, ?)",
                   [&](Stmt& s) { s.BindAll(dbTime(start), nowText(), source, title); });
  if (!e) return std::unexpected(e.error());
  return streamByID(c, c.LastInsertRowID());
}

Status DB::TouchStream(int64_t id, Time t, std::string_view title) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return execOne((*h)->conn(),
                 "UPDATE streams SET last_seen_at = ?1, title = CASE WHEN ?2 <> '' THEN ?2 ELSE title END "
                 "WHERE id = ?3",
                 [&](Stmt& s) { s.BindAll(dbTime(t), title, id); });
}

Status DB::EndStream(int64_t id, Time t) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return execOne((*h)->conn(), "UPDATE streams SET ended_at = ?1, last_seen_at = ?1 WHERE id = ?2",
                 [&](Stmt& s) { s.BindAll(dbTime(t), id); });
}

Status DB::ReopenStream(int64_t id) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return execOne((*h)->conn(), "UPDATE streams SET ended_at = '' WHERE id = ?", [&](Stmt& s) { s.BindAll(id); });
}

Result<std::optional<StreamRow>> DB::LastStream() {
  auto rows = ListStreams(1);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<StreamRow>();
  return std::optional<StreamRow>(rows->front());
}

Result<StreamRow> DB::Stream(int64_t id) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return streamByID((*h)->conn(), id);
}

Result<std::vector<StreamRow>> DB::ListStreams(int limit) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return listOf<StreamRow>((*h)->conn(),
                           "SELECT " STREAM_COLS " FROM streams ORDER BY started_at DESC, id DESC LIMIT ?",
                           readStream, [&](Stmt& s) { s.BindAll(limit > 0 ? limit : 50); });
}

Result<std::vector<ChatEventRow>> DB::ChatEventsBetween(Time from, Time to) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return listOf<ChatEventRow>((*h)->conn(),
                              "SELECT id, kind, payload_json, created_at FROM chat_events "
                              "WHERE created_at >= ? AND created_at < ? ORDER BY id",
                              detail::readEvent, [&](Stmt& s) { s.BindAll(dbTime(from), dbTime(to)); });
}

Result<std::vector<ChatterActivity>> DB::ChatActivityBetween(Time from, Time to) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return listOf<ChatterActivity>(
      (*h)->conn(),
      "SELECT MIN(user), MAX(user_id), COUNT(*), MAX(badges_json), MIN(created_at) FROM chat_messages "
      "WHERE created_at >= ? AND created_at < ? GROUP BY lower(user) ORDER BY COUNT(*) DESC, MIN(created_at)",
      [](const Stmt& s) { return ChatterActivity{s.Text(0), s.Text(1), s.Int(2), s.Text(3), s.Text(4)}; },
      [&](Stmt& s) { s.BindAll(dbTime(from), dbTime(to)); });
}

Result<std::vector<GachaSpinStat>> DB::GachaSpinsBetween(Time from, Time to) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return listOf<GachaSpinStat>(
      (*h)->conn(),
      "SELECT MAX(g.user_id), MAX(g.user), COUNT(*), "
      "SUM(CASE WHEN NOT EXISTS (SELECT 1 FROM gacha_history p WHERE p.id < g.id "
      "AND p.collection = g.collection AND p.item_id = g.item_id AND "
      "(CASE WHEN g.user_id <> '' THEN p.user_id = g.user_id ELSE lower(p.user) = lower(g.user) END)) "
      "THEN 1 ELSE 0 END) "
      "FROM gacha_history g WHERE g.created_at >= ? AND g.created_at < ? "
      "GROUP BY CASE WHEN g.user_id <> '' THEN g.user_id ELSE lower(g.user) END ORDER BY COUNT(*) DESC",
      [](const Stmt& s) { return GachaSpinStat{s.Text(0), s.Text(1), s.Int(2), s.Int(3)}; },
      [&](Stmt& s) { s.BindAll(dbTime(from), dbTime(to)); });
}

Result<std::vector<GachaRareDrop>> DB::GachaDropsBetween(Time from, Time to) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return listOf<GachaRareDrop>(
      (*h)->conn(),
      "SELECT user, item_name, rarity, created_at FROM gacha_history WHERE created_at >= ? AND created_at < ? "
      "ORDER BY id",
      [](const Stmt& s) { return GachaRareDrop{s.Text(0), s.Text(1), s.Text(2), s.Text(3)}; },
      [&](Stmt& s) { s.BindAll(dbTime(from), dbTime(to)); });
}

}  // namespace qelm::storage
