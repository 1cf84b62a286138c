#pragma once
// Row readers and query shapes the store files share. Each runs one fixed
// statement with bound values and reads its rows to the end, so no cursor
// outlives the call.
#include <map>
#include <string>
#include <vector>

#include "storage/chat_store.h"
#include "storage/db.h"
#include "storage/gacha_store.h"
#include "storage/sqlite.h"

namespace qelm::storage::detail {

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

// Columns: id, twitch_msg_id, user, user_id, text, color, badges_json, created_at.
inline ChatMessageRow readMessage(const Stmt& st) {
  return {st.Int(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), st.Text(6), st.Text(7)};
}

// Columns: id, kind, payload_json, created_at.
inline ChatEventRow readEvent(const Stmt& st) { return {st.Int(0), st.Text(1), st.Text(2), st.Text(3)}; }

inline std::string readText(const Stmt& st) { return st.Text(0); }

template <class Row, class Read>
Result<std::vector<Row>> readAll(Stmt& st, Read read) {
  std::vector<Row> out;
  for (;;) {
    auto row = st.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(read(st));
  }
}

template <class... A>
Status exec(Conn& c, std::string_view sql, const A&... args) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  return st->BindAll(args...).Exec();
}

template <class Row, class Read, class... A>
Result<std::vector<Row>> queryAll(Conn& c, std::string_view sql, Read read, const A&... args) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->BindAll(args...);
  return readAll<Row>(*st, read);
}

// The first row; none is the not-found error.
template <class Row, class Read, class... A>
Result<Row> queryOne(Conn& c, std::string_view sql, Read read, const A&... args) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->BindAll(args...).Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(ErrNoRows());
  Row out = read(*st);
  if (auto r = st->Exec(); !r) return std::unexpected(r.error());
  return out;
}

template <class... A>
Result<int64_t> queryInt(Conn& c, std::string_view sql, const A&... args) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  return st->BindAll(args...).OneInt();
}

// Two columns: a text key and its number.
template <class V, class... A>
Result<std::map<std::string, V>> queryMap(Conn& c, std::string_view sql, const A&... args) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->BindAll(args...);
  std::map<std::string, V> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    if constexpr (std::is_floating_point_v<V>) {
      out[st->Text(0)] += st->Double(1);
    } else {
      out[st->Text(0)] += st->Int(1);
    }
  }
}

// A found row, or nullopt.
template <class Row>
Result<std::optional<Row>> optionalRow(Result<Row> r) {
  if (r) return std::optional<Row>(std::move(*r));
  if (IsNoRows(r.error())) return std::optional<Row>();
  return std::unexpected(r.error());
}

}  // namespace qelm::storage::detail
