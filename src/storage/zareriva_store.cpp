// The quote book's records as JSON documents filed by channel, kind and id,
// with the seen marks that make an event count once.
#include "storage/db.h"
#include "storage/store_util.h"

namespace qelm::storage {

Result<bool> DB::ZarerivaWrite(std::string_view channel, std::string_view seenID,
                               const std::vector<ZarerivaRecord>& records) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  auto tx = Tx::Begin(c);
  if (!tx) return std::unexpected(tx.error());
  if (!seenID.empty()) {
    auto st = c.Prepare(
        "INSERT INTO zareriva_entries (channel, kind, id, payload) VALUES (?, 'seen', ?, '{}') "
        "ON CONFLICT (channel, kind, id) DO NOTHING");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->BindAll(channel, seenID).Exec(); !r) return std::unexpected(r.error());
    if (c.Changes() == 0) return false;  // handled before: the guard rolls back
  }
  for (const auto& rec : records) {
    // An existing record keeps its row, and so its place in the lists.
    auto st = c.Prepare(
        "INSERT INTO zareriva_entries (channel, kind, id, payload) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (channel, kind, id) DO UPDATE SET payload = excluded.payload");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->BindAll(channel, rec.Kind, rec.ID, rec.Payload).Exec(); !r) return std::unexpected(r.error());
  }
  // A failed commit wrote nothing, so it is reported as not written.
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  return true;
}

Result<std::vector<std::string>> DB::ZarerivaList(std::string_view channel, std::string_view kind) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT payload FROM zareriva_entries WHERE channel = ? AND kind = ? ORDER BY rowid");
  if (!st) return std::unexpected(st.error());
  st->BindAll(channel, kind);
  return detail::readAll<std::string>(*st, [](const Stmt& s) { return s.Text(0); });
}

Result<bool> DB::ZarerivaSeen(std::string_view channel, std::string_view id) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT EXISTS (SELECT 1 FROM zareriva_entries WHERE channel = ? AND kind = 'seen' AND id = ?)");
  if (!st) return std::unexpected(st.error());
  auto v = st->BindAll(channel, id).OneInt();
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

Status DB::ZarerivaDelete(std::string_view channel, std::string_view kind, std::string_view id) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("DELETE FROM zareriva_entries WHERE channel = ? AND kind = ? AND id = ?");
  if (!st) return std::unexpected(st.error());
  return st->BindAll(channel, kind, id).Exec();
}

}  // namespace qelm::storage
