#pragma once
// Row readers and loops the store files share.
#include <vector>

#include "storage/db.h"

namespace qelm::storage::detail {

// Columns: id, twitch_msg_id, user, user_id, text, color, badges_json, created_at.
inline ChatMessageRow readMessage(const Stmt& st) {
  return {st.Int(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), st.Text(6), st.Text(7)};
}

// Columns: id, kind, payload_json, created_at.
inline ChatEventRow readEvent(const Stmt& st) { return {st.Int(0), st.Text(1), st.Text(2), st.Text(3)}; }

// Reads every row to the end, so the cursor is closed before returning.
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

}  // namespace qelm::storage::detail
