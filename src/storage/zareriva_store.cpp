// The quote book's records as JSON documents filed by channel, kind and id,
// with the seen marks that make an event count once.
#include "storage/db.h"
#include "storage/store_util.h"
#include "storage/zareriva_store.h"

namespace qelm::storage {

using detail::exec;

Result<bool> DB::ZarerivaWrite(std::string_view channel, std::string_view seenID,
                               const std::vector<ZarerivaRecord>& records) {
  return withConn([&](Conn& c) -> Result<bool> {
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    if (!seenID.empty()) {
      if (auto r = exec(c,
                        "INSERT INTO zareriva_entries (channel, kind, id, payload) VALUES (?, 'seen', ?, '{}') "
                        "ON CONFLICT (channel, kind, id) DO NOTHING",
                        channel, seenID);
          !r)
        return std::unexpected(r.error());
      if (c.Changes() == 0) return false;  // handled before: the guard rolls back
    }
    for (const auto& rec : records) {
      // An existing record keeps its row, and so its place in the lists.
      if (auto r = exec(c,
                        "INSERT INTO zareriva_entries (channel, kind, id, payload) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT (channel, kind, id) DO UPDATE SET payload = excluded.payload",
                        channel, rec.Kind, rec.ID, rec.Payload);
          !r)
        return std::unexpected(r.error());
    }
    // A failed commit wrote nothing, so it is reported as not written.
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
    return true;
  });
}

Result<std::vector<std::string>> DB::ZarerivaList(std::string_view channel, std::string_view kind) {
  return withConn([&](Conn& c) {
    return detail::queryAll<std::string>(
        c, "SELECT payload FROM zareriva_entries WHERE channel = ? AND kind = ? ORDER BY rowid", detail::readText,
        channel, kind);
  });
}

Result<bool> DB::ZarerivaSeen(std::string_view channel, std::string_view id) {
  auto v = withConn([&](Conn& c) {
    return detail::queryInt(
        c, "SELECT EXISTS (SELECT 1 FROM zareriva_entries WHERE channel = ? AND kind = 'seen' AND id = ?)", channel, id);
  });
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

Status DB::ZarerivaDelete(std::string_view channel, std::string_view kind, std::string_view id) {
  return withConn([&](Conn& c) {
    return exec(c, "DELETE FROM zareriva_entries WHERE channel = ? AND kind = ? AND id = ?", channel, kind, id);
  });
}

}  // namespace qelm::storage
