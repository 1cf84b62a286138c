// Chat messages, stream events and moderation actions as the chat bus
// receives them.
#include "storage/db.h"
#include "storage/store_util.h"

namespace qelm::storage {

namespace {

constexpr int64_t kPruneAbove = 10000;
constexpr int kPruneBatch = 1000;
constexpr int kDefaultList = 50;
constexpr int kHistoryPage = 100;

// Keeps the busy tables near their cap: above the limit, the oldest batch
// goes in one statement.
Status prune(Conn& c, std::string_view countSQL, std::string_view deleteSQL) {
  auto count = c.Prepare(countSQL);
  if (!count) return std::unexpected(count.error());
  auto n = count->OneInt();
  if (!n) return std::unexpected(n.error());
  if (*n <= kPruneAbove) return {};
  auto del = c.Prepare(deleteSQL);
  if (!del) return std::unexpected(del.error());
  return del->BindAll(kPruneBatch).Exec();
}

std::string orEmptyObject(std::string_view json) { return json.empty() ? "{}" : std::string(json); }

}  // namespace

Result<ChatMessageRow> DB::InsertChatMessage(std::string_view twitchMsgID, std::string_view user,
                                             std::string_view userID, std::string_view text,
                                             std::string_view color, std::string_view badgesJSON) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  ChatMessageRow row{0,
                     std::string(twitchMsgID),
                     std::string(user),
                     std::string(userID),
                     std::string(text),
                     std::string(color),
                     orEmptyObject(badgesJSON),
                     nowText()};
  auto st = c.Prepare(
      "INSERT INTO chat_messages (twitch_msg_id, user, user_id, text, color, badges_json, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->BindAll(row.TwitchMsgID, row.User, row.UserID, row.Text, row.Color, row.BadgesJSON, row.CreatedAt)
                   .Exec();
      !r)
    return std::unexpected(r.error());
  row.ID = c.LastInsertRowID();
  if (auto r = prune(c, "SELECT COUNT(*) FROM chat_messages",
                     "DELETE FROM chat_messages WHERE id IN (SELECT id FROM chat_messages ORDER BY id LIMIT ?)");
      !r)
    return std::unexpected(r.error());
  return row;
}

Status DB::InsertChatEvent(std::string_view kind, std::string_view payloadJSON) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  auto st = c.Prepare("INSERT INTO chat_events (kind, payload_json, created_at) VALUES (?, ?, ?)");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->BindAll(kind, orEmptyObject(payloadJSON), nowText()).Exec(); !r) return r;
  return prune(c, "SELECT COUNT(*) FROM chat_events",
               "DELETE FROM chat_events WHERE id IN (SELECT id FROM chat_events ORDER BY id LIMIT ?)");
}

Status DB::InsertChatModAction(std::string_view kind, std::string_view target, int64_t duration) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "INSERT INTO chat_mod_actions (kind, target, duration, created_at) VALUES (?, ?, ?, ?)");
  if (!st) return std::unexpected(st.error());
  return st->BindAll(kind, target, duration, nowText()).Exec();
}

Result<std::vector<ChatMessageRow>> DB::ListChatMessages(int limit) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT id, twitch_msg_id, user, user_id, text, color, badges_json, created_at "
      "FROM chat_messages ORDER BY id DESC LIMIT ?");
  if (!st) return std::unexpected(st.error());
  st->BindAll(limit > 0 ? limit : kDefaultList);
  return detail::readAll<ChatMessageRow>(*st, detail::readMessage);
}

Result<std::vector<ChatEventRow>> DB::ListChatEvents(int limit) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT id, kind, payload_json, created_at FROM chat_events ORDER BY id DESC LIMIT ?");
  if (!st) return std::unexpected(st.error());
  st->BindAll(limit > 0 ? limit : kDefaultList);
  return detail::readAll<ChatEventRow>(*st, detail::readEvent);
}

Result<std::vector<ChatModActionRow>> DB::ListChatModActions(int limit) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT id, kind, target, duration, created_at FROM chat_mod_actions ORDER BY id DESC LIMIT ?");
  if (!st) return std::unexpected(st.error());
  st->BindAll(limit > 0 ? limit : kDefaultList);
  return detail::readAll<ChatModActionRow>(*st, [](const Stmt& s) {
    return ChatModActionRow{s.Int(0), s.Text(1), s.Text(2), s.Int(3), s.Text(4)};
  });
}

Result<int64_t> DB::ChatMessageCount() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT COUNT(*) FROM chat_messages");
  if (!st) return std::unexpected(st.error());
  return st->OneInt();
}

Result<int64_t> DB::ChatEventCount() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT COUNT(*) FROM chat_events");
  if (!st) return std::unexpected(st.error());
  return st->OneInt();
}

Result<ChatHistoryPage> DB::QueryChatHistory(const ChatHistoryQuery& q) {
  // Every filter is always in the statement and switched off by its own
  // parameter, so the text stays fixed and only values are bound.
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
  std::string search = detail::trimSpace(q.Search);
  std::string author = detail::trimSpace(q.Author);

  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  std::string_view sql =
      q.Events ? "SELECT id, kind, payload_json, created_at FROM chat_events WHERE "
                 "(?1 <= 0 OR id < ?1) "
                 "AND (?2 = '' OR julianday(created_at) >= julianday(?2)) "
                 "AND (?3 = '' OR julianday(created_at) <= julianday(?3)) "
                 "AND (?4 = '' OR payload_json LIKE ?4 ESCAPE '\\') "
                 "AND (?5 = '' OR (CASE WHEN json_valid(payload_json) "
                 "THEN coalesce(CAST(json_extract(payload_json, '$.user') AS TEXT), '') ELSE '' END) "
                 "LIKE ?5 ESCAPE '\\') "
                 "ORDER BY id DESC LIMIT ?6"
               : "SELECT id, twitch_msg_id, user, user_id, text, color, badges_json, created_at "
                 "FROM chat_messages WHERE "
                 "(?1 <= 0 OR id < ?1) "
                 "AND (?2 = '' OR julianday(created_at) >= julianday(?2)) "
                 "AND (?3 = '' OR julianday(created_at) <= julianday(?3)) "
                 "AND (?4 = '' OR text LIKE ?4 ESCAPE '\\') "
                 "AND (?5 = '' OR user LIKE ?5 ESCAPE '\\') "
                 "ORDER BY id DESC LIMIT ?6";
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->BindAll(q.BeforeID, *from, *to, search.empty() ? std::string() : detail::likeContains(search),
              author.empty() ? std::string() : detail::likeContains(author), kHistoryPage + 1);
  ChatHistoryPage page;
  size_t n = 0;
  if (q.Events) {
    auto rows = detail::readAll<ChatEventRow>(*st, detail::readEvent);
    if (!rows) return std::unexpected(rows.error());
    page.Events = std::move(*rows);
    n = page.Events.size();
    if (n > kHistoryPage) page.Events.resize(kHistoryPage);
    if (!page.Events.empty()) page.NextCursor = page.Events.back().ID;
  } else {
    auto rows = detail::readAll<ChatMessageRow>(*st, detail::readMessage);
    if (!rows) return std::unexpected(rows.error());
    page.Messages = std::move(*rows);
    n = page.Messages.size();
    if (n > kHistoryPage) page.Messages.resize(kHistoryPage);
    if (!page.Messages.empty()) page.NextCursor = page.Messages.back().ID;
  }
  page.HasMore = n > kHistoryPage;
  return page;
}

}  // namespace qelm::storage
