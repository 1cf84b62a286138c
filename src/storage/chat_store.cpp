// Chat messages, stream events and moderation actions as the chat bus
// receives them.
#include "core/text.h"
#include "storage/chat_store.h"
#include "storage/db.h"
#include "storage/store_util.h"

namespace qelm::storage {

using detail::exec;
using detail::queryAll;
using detail::queryInt;

namespace {

constexpr int64_t kPruneAbove = 10000;
constexpr int kPruneBatch = 1000;
constexpr int kDefaultList = 50;
constexpr int kHistoryPage = 100;

// Stores rows of a busy table in one transaction and keeps the table near
// its cap: above the limit, the oldest batch goes in one statement. Counting
// walks the whole table, which cost more than the insert itself, so it is
// asked only when it can matter: ids only rise, so the rows number at most
// newest id - oldest id + 1 (a seek each), and while that is within the
// limit no count can be above it. With the ids contiguous, as the pruning
// leaves them, the table is counted once per pruning; with gaps it is
// counted whenever the span is over. Both reads run in the insert's own
// transaction (one round of file locks); the pruning runs after the commit,
// so a failed pruning leaves the rows stored and the next insert prunes
// again. insertAll runs the inserts and returns the last row's id.
template <class F>
Result<int64_t> insertCapped(Conn& c, F&& insertAll, std::string_view oldestSQL, std::string_view countSQL,
                             std::string_view deleteSQL) {
  auto tx = Tx::Begin(c);
  if (!tx) return std::unexpected(tx.error());
  Result<int64_t> id = insertAll();
  if (!id) return std::unexpected(id.error());
  // The row count, or 0 when the id span shows it cannot be over the cap.
  Result<int64_t> n = queryInt(c, oldestSQL);
  if (n) n = *id - *n + 1 > kPruneAbove ? queryInt(c, countSQL) : Result<int64_t>(0);
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  if (!n) return std::unexpected(n.error());
  if (*n > kPruneAbove) {
    if (auto r = exec(c, deleteSQL, kPruneBatch); !r) return std::unexpected(r.error());
  }
  return *id;
}

std::string orEmptyObject(std::string_view json) { return json.empty() ? "{}" : std::string(json); }

int listLimit(int limit) { return limit > 0 ? limit : kDefaultList; }

// Keeps the first page-size rows and tells whether more matched.
template <class Row>
void fillPage(std::vector<Row> rows, std::vector<Row>& into, ChatHistoryPage& page) {
  page.HasMore = rows.size() > static_cast<size_t>(kHistoryPage);
  if (page.HasMore) rows.resize(kHistoryPage);
  if (!rows.empty()) page.NextCursor = rows.back().ID;
  into = std::move(rows);
}

}  // namespace

Result<ChatMessageRow> DB::InsertChatMessage(std::string_view twitchMsgID, std::string_view user,
                                             std::string_view userID, std::string_view text,
                                             std::string_view color, std::string_view badgesJSON) {
  ChatMessageRow row{0,
                     std::string(twitchMsgID),
                     std::string(user),
                     std::string(userID),
                     std::string(text),
                     std::string(color),
                     std::string(badgesJSON),
                     ""};
  if (auto st = InsertChatMessages(std::span(&row, 1)); !st) return std::unexpected(st.error());
  return row;
}

Status DB::InsertChatMessages(std::span<ChatMessageRow> rows) {
  if (rows.empty()) return {};
  return withConn([&](Conn& c) -> Status {
    const std::string now = nowText();
    for (auto& row : rows) {
      if (row.CreatedAt.empty()) row.CreatedAt = now;
      row.BadgesJSON = orEmptyObject(row.BadgesJSON);
    }
    auto insertAll = [&]() -> Result<int64_t> {
      for (auto& row : rows) {
        if (auto r = exec(c,
                          "INSERT INTO chat_messages (twitch_msg_id, user, user_id, text, color, badges_json, "
                          "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                          row.TwitchMsgID, row.User, row.UserID, row.Text, row.Color, row.BadgesJSON, row.CreatedAt);
            !r)
          return std::unexpected(r.error());
        row.ID = c.LastInsertRowID();
      }
      return rows.back().ID;
    };
    auto id = insertCapped(c, insertAll, "SELECT MIN(id) FROM chat_messages", "SELECT COUNT(*) FROM chat_messages",
                           "DELETE FROM chat_messages WHERE id IN (SELECT id FROM chat_messages ORDER BY id LIMIT ?)");
    if (!id) {
      // Rolled back: none of these rows has an id.
      for (auto& row : rows) row.ID = 0;
      return std::unexpected(id.error());
    }
    return {};
  });
}

Status DB::InsertChatEvent(std::string_view kind, std::string_view payloadJSON) {
  return withConn([&](Conn& c) -> Status {
    const std::string payload = orEmptyObject(payloadJSON), at = nowText();
    auto insert = [&]() -> Result<int64_t> {
      if (auto r = exec(c, "INSERT INTO chat_events (kind, payload_json, created_at) VALUES (?, ?, ?)", kind, payload,
                        at);
          !r)
        return std::unexpected(r.error());
      return c.LastInsertRowID();
    };
    auto id = insertCapped(c, insert, "SELECT MIN(id) FROM chat_events", "SELECT COUNT(*) FROM chat_events",
                           "DELETE FROM chat_events WHERE id IN (SELECT id FROM chat_events ORDER BY id LIMIT ?)");
    if (!id) return std::unexpected(id.error());
    return {};
  });
}

Status DB::InsertChatModAction(std::string_view kind, std::string_view target, int64_t duration) {
  return withConn([&](Conn& c) {
    return exec(c, "INSERT INTO chat_mod_actions (kind, target, duration, created_at) VALUES (?, ?, ?, ?)", kind,
                target, duration, nowText());
  });
}

Result<std::vector<ChatMessageRow>> DB::ListChatMessages(int limit) {
  return withConn([&](Conn& c) {
    return queryAll<ChatMessageRow>(c,
                                    "SELECT id, twitch_msg_id, user, user_id, text, color, badges_json, created_at "
                                    "FROM chat_messages ORDER BY id DESC LIMIT ?",
                                    detail::readMessage, listLimit(limit));
  });
}

Result<std::vector<ChatEventRow>> DB::ListChatEvents(int limit) {
  return withConn([&](Conn& c) {
    return queryAll<ChatEventRow>(c, "SELECT id, kind, payload_json, created_at FROM chat_events ORDER BY id DESC LIMIT ?",
                                  detail::readEvent, listLimit(limit));
  });
}

Result<std::vector<ChatModActionRow>> DB::ListChatModActions(int limit) {
  return withConn([&](Conn& c) {
    return queryAll<ChatModActionRow>(
        c, "SELECT id, kind, target, duration, created_at FROM chat_mod_actions ORDER BY id DESC LIMIT ?",
        [](const Stmt& s) { return ChatModActionRow{s.Int(0), s.Text(1), s.Text(2), s.Int(3), s.Text(4)}; },
        listLimit(limit));
  });
}

Result<int64_t> DB::ChatMessageCount() {
  return withConn([](Conn& c) { return queryInt(c, "SELECT COUNT(*) FROM chat_messages"); });
}

Result<int64_t> DB::ChatEventCount() {
  return withConn([](Conn& c) { return queryInt(c, "SELECT COUNT(*) FROM chat_events"); });
}

Result<ChatHistoryPage> DB::QueryChatHistory(const ChatHistoryQuery& q) {
  auto bound = [](const std::string& text) -> Result<std::string> {
    if (text.empty()) return std::string();
    auto t = ParseRFC3339(text);
    if (!t) return FailWrap("invalid history date", t.error());
    // The zero time has no stored form; a bound at year 1 admits everything.
    return IsZero(*t) ? std::string("0001-01-01T00:00:00Z") : dbTime(*t);
  };
  auto from = bound(q.From);
  if (!from) return std::unexpected(from.error());
  auto to = bound(q.To);
  if (!to) return std::unexpected(to.error());
  std::string search(TrimSpace(q.Search));
  std::string author(TrimSpace(q.Author));
  std::string searchLike = search.empty() ? std::string() : detail::likeContains(search);
  std::string authorLike = author.empty() ? std::string() : detail::likeContains(author);

  // Every filter is always in the statement and switched off by its own
  // parameter, so the text stays fixed and only values are bound.
  return withConn([&](Conn& c) -> Result<ChatHistoryPage> {
    ChatHistoryPage page;
    if (q.Events) {
      auto rows = queryAll<ChatEventRow>(
          c,
          "SELECT id, kind, payload_json, created_at FROM chat_events WHERE "
          "(?1 <= 0 OR id < ?1) "
          "AND (?2 = '' OR julianday(created_at) >= julianday(?2)) "
          "AND (?3 = '' OR julianday(created_at) <= julianday(?3)) "
          "AND (?4 = '' OR payload_json LIKE ?4 ESCAPE '\\') "
          "AND (?5 = '' OR (CASE WHEN json_valid(payload_json) "
          "THEN coalesce(CAST(json_extract(payload_json, '$.user') AS TEXT), '') ELSE '' END) "
          "LIKE ?5 ESCAPE '\\') "
          "ORDER BY id DESC LIMIT ?6",
          detail::readEvent, q.BeforeID, *from, *to, searchLike, authorLike, kHistoryPage + 1);
      if (!rows) return std::unexpected(rows.error());
      fillPage(std::move(*rows), page.Events, page);
    } else {
      auto rows = queryAll<ChatMessageRow>(
          c,
          "SELECT id, twitch_msg_id, user, user_id, text, color, badges_json, created_at "
          "FROM chat_messages WHERE "
          "(?1 <= 0 OR id < ?1) "
          "AND (?2 = '' OR julianday(created_at) >= julianday(?2)) "
          "AND (?3 = '' OR julianday(created_at) <= julianday(?3)) "
          "AND (?4 = '' OR text LIKE ?4 ESCAPE '\\') "
          "AND (?5 = '' OR user LIKE ?5 ESCAPE '\\') "
          "ORDER BY id DESC LIMIT ?6",
          detail::readMessage, q.BeforeID, *from, *to, searchLike, authorLike, kHistoryPage + 1);
      if (!rows) return std::unexpected(rows.error());
      fillPage(std::move(*rows), page.Messages, page);
    }
    return page;
  });
}

}  // namespace qelm::storage
