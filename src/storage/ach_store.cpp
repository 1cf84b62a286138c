// What the achievements know about viewers: the viewers themselves under
// one subject each, their counters, once-per-stream marks and grants, and
// the history reads used to rebuild the counters.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "storage/db.h"
#include "storage/store_util.h"

namespace qelm::storage {

namespace {

#define VIEWER_COLS "subject, user_id, login, name, first_seen, last_seen"

AchViewer readViewer(const Stmt& s) {
  return {s.Text(0), s.Text(1), s.Text(2), s.Text(3), parseDBTime(s.Text(4)), parseDBTime(s.Text(5))};
}

#define GRANT_COLS "subject, achievement_id, name, granted_at, stream_id, notified"

AchGrant readGrant(const Stmt& s) {
  return {s.Text(0), s.Text(1), s.Text(2), parseDBTime(s.Text(3)), s.Int(4), s.Int(5) != 0};
}

Status exec(Conn& c, std::string_view sql, const std::function<void(Stmt&)>& bind) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  bind(*st);
  return st->Exec();
}

std::string lowerUnicode(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  return u.toUTF8String(out);
}

std::string dropAt(std::string_view s) {
  if (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

std::string achNameKey(std::string_view name) {
  std::string trimmed = detail::trimSpace(name);
  std::string rest = dropAt(trimmed);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(rest.data(), static_cast<int32_t>(rest.size())));
  icu::UnicodeString joined;
  bool pendingSpace = false;
  for (int32_t i = 0; i < u.length();) {
    UChar32 cp = u.char32At(i);
    i += U16_LENGTH(cp);
    if (u_isUWhiteSpace(cp)) {
      pendingSpace = !joined.isEmpty();
      continue;
    }
    if (pendingSpace) joined.append(static_cast<UChar>(' '));
    pendingSpace = false;
    joined.append(cp);
  }
  joined.toLower(icu::Locale::getRoot());
  joined.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x0451)), icu::UnicodeString(static_cast<UChar>(0x0435)));
  std::string out;
  return joined.toUTF8String(out);
}

Result<std::string> DB::TouchAchViewer(std::string_view userIDIn, std::string_view loginIn, std::string_view nameIn,
                                       Time seen, const std::set<std::string>& maxMetrics) {
  std::string userID = detail::trimSpace(userIDIn);
  std::string login = lowerUnicode(detail::trimSpace(dropAt(loginIn)));
  std::string name = detail::trimSpace(dropAt(nameIn));
  if (name.empty()) name = login;
  std::string nameKey = achNameKey(name);
  if (userID.empty() && login.empty() && nameKey.empty()) return Fail("viewer without id and name");
  if (IsZero(seen)) seen = now();

  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  std::string subject = userID;
  if (subject.empty()) {
    auto found = findAchViewer(c, !login.empty() ? login : name);
    if (!found) return std::unexpected(found.error());
    subject = *found ? (*found)->Subject : "@" + (!login.empty() ? login : nameKey);
  }
  std::string t = dbTime(seen);
  if (auto r = exec(c,
                    "INSERT INTO ach_viewers (subject, user_id, login, name, name_key, first_seen, last_seen) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (subject) DO UPDATE SET "
                    "user_id = CASE WHEN excluded.user_id <> '' THEN excluded.user_id ELSE user_id END, "
                    "login = CASE WHEN excluded.login <> '' THEN excluded.login ELSE login END, "
                    "name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE name END, "
                    "name_key = CASE WHEN excluded.name_key <> '' THEN excluded.name_key ELSE name_key END, "
                    "first_seen = min(first_seen, excluded.first_seen), "
                    "last_seen = max(last_seen, excluded.last_seen)",
                    [&](Stmt& s) { s.BindAll(subject, userID, login, name, nameKey, t, t); });
      !r)
    return std::unexpected(r.error());
  if (!userID.empty()) {
    std::vector<std::string> olds;
    for (const std::string& k : {login, nameKey}) {
      std::string old = "@" + k;
      if (k.empty() || old == subject || std::find(olds.begin(), olds.end(), old) != olds.end()) continue;
      olds.push_back(old);
    }
    for (const auto& old : olds) {
      if (auto r = mergeAchSubject(c, old, subject, maxMetrics); !r) return std::unexpected(r.error());
    }
  }
  return subject;
}

Status DB::mergeAchSubject(Conn& c, const std::string& from, const std::string& to,
                           const std::set<std::string>& maxMetrics) {
  {
    auto st = c.Prepare("SELECT COUNT(*) FROM ach_viewers WHERE subject = ?");
    if (!st) return std::unexpected(st.error());
    auto n = st->BindAll(from).OneInt();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
  }
  auto tx = Tx::Begin(c);
  if (!tx) return std::unexpected(tx.error());
  std::vector<std::pair<std::string, double>> counters;
  {
    auto st = c.Prepare("SELECT metric, value FROM ach_counters WHERE subject = ?");
    if (!st) return std::unexpected(st.error());
    st->BindAll(from);
    auto rows = detail::readAll<std::pair<std::string, double>>(
        *st, [](const Stmt& s) { return std::pair<std::string, double>(s.Text(0), s.Double(1)); });
    if (!rows) return std::unexpected(rows.error());
    counters = std::move(*rows);
  }
  std::string t = nowText();
  for (const auto& [metric, value] : counters) {
    bool keepMax = maxMetrics.contains(metric);
    auto r = exec(c,
                  keepMax ? "INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, ?, ?, ?) "
                            "ON CONFLICT (subject, metric) DO UPDATE SET value = max(value, excluded.value), "
                            "updated_at = excluded.updated_at"
                          : "INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, ?, ?, ?) "
                            "ON CONFLICT (subject, metric) DO UPDATE SET value = value + excluded.value, "
                            "updated_at = excluded.updated_at",
                  [&](Stmt& s) { s.BindAll(to, metric, value, t); });
    if (!r) return r;
  }
  auto step = [&](std::string_view sql) { return exec(c, sql, [&](Stmt& s) { s.BindAll(to, from); }); };
  for (std::string_view sql : {
           "INSERT OR IGNORE INTO ach_marks (subject, stream_id, kind) "
           "SELECT ?1, stream_id, kind FROM ach_marks WHERE subject = ?2 ORDER BY rowid",
           "INSERT OR IGNORE INTO ach_granted (subject, achievement_id, name, granted_at, stream_id, notified) "
           "SELECT ?1, achievement_id, name, granted_at, stream_id, notified FROM ach_granted WHERE subject = ?2 "
           "ORDER BY rowid",
           "UPDATE ach_viewers SET first_seen = min(first_seen, "
           "(SELECT first_seen FROM ach_viewers WHERE subject = ?2)) WHERE subject = ?1",
       }) {
    if (auto r = step(sql); !r) return r;
  }
  for (std::string_view sql : {"DELETE FROM ach_counters WHERE subject = ?", "DELETE FROM ach_marks WHERE subject = ?",
                               "DELETE FROM ach_granted WHERE subject = ?", "DELETE FROM ach_viewers WHERE subject = ?"}) {
    if (auto r = exec(c, sql, [&](Stmt& s) { s.BindAll(from); }); !r) return r;
  }
  return tx->Commit();
}

Result<std::optional<AchViewer>> DB::findAchViewer(Conn& c, std::string_view loginOrName) {
  std::string key = achNameKey(loginOrName);
  if (key.empty()) return std::optional<AchViewer>();
  auto st = c.Prepare("SELECT " VIEWER_COLS " FROM ach_viewers "
                      "WHERE login = ?1 OR name_key = ?1 OR subject = '@' || ?1 "
                      "ORDER BY (user_id <> '') DESC, (login = ?1) DESC, last_seen DESC LIMIT 1");
  if (!st) return std::unexpected(st.error());
  auto row = st->BindAll(key).Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<AchViewer>();
  return std::optional<AchViewer>(readViewer(*st));
}

Result<std::optional<AchViewer>> DB::FindAchViewer(std::string_view loginOrName) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return findAchViewer((*h)->conn(), loginOrName);
}

Result<std::optional<AchViewer>> DB::AchViewerBySubject(std::string_view subject) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT " VIEWER_COLS " FROM ach_viewers WHERE subject = ?");
  if (!st) return std::unexpected(st.error());
  auto row = st->BindAll(subject).Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<AchViewer>();
  return std::optional<AchViewer>(readViewer(*st));
}

Result<std::vector<AchViewerSearch>> DB::SearchAchViewers(std::string_view search, int limit) {
  if (limit < 1 || limit > 200) limit = 50;
  std::string key = achNameKey(search);
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT v.subject, v.user_id, v.login, v.name, v.first_seen, v.last_seen, "
      "(SELECT COUNT(*) FROM ach_granted g WHERE g.subject = v.subject) AS granted FROM ach_viewers v "
      "WHERE (?1 = '' OR v.name_key LIKE ?2 ESCAPE '\\' OR v.login LIKE ?2 ESCAPE '\\') "
      "ORDER BY granted DESC, v.last_seen DESC LIMIT ?3");
  if (!st) return std::unexpected(st.error());
  st->BindAll(key, detail::likeContains(key), limit);
  return detail::readAll<AchViewerSearch>(*st, [](const Stmt& s) {
    AchViewerSearch v;
    static_cast<AchViewer&>(v) = readViewer(s);
    v.Granted = s.Int(6);
    return v;
  });
}

Result<std::vector<AchViewer>> DB::AchViewers() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT " VIEWER_COLS " FROM ach_viewers ORDER BY subject");
  if (!st) return std::unexpected(st.error());
  return detail::readAll<AchViewer>(*st, readViewer);
}

Result<int64_t> DB::AchViewerCount() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT COUNT(*) FROM ach_viewers");
  if (!st) return std::unexpected(st.error());
  return st->OneInt();
}

Result<double> DB::AddAchCounter(std::string_view subject, std::string_view metric, double amount) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (subject, metric) DO UPDATE SET value = value + excluded.value, "
      "updated_at = excluded.updated_at RETURNING value");
  if (!st) return std::unexpected(st.error());
  auto row = st->BindAll(subject, metric, amount, nowText()).Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(ErrNoRows());
  double v = st->Double(0);
  if (auto r = st->Exec(); !r) return std::unexpected(r.error());
  return v;
}

Status DB::RaiseAchCounter(std::string_view subject, std::string_view metric, double value) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return exec((*h)->conn(),
              "INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, ?, ?, ?) "
              "ON CONFLICT (subject, metric) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at "
              "WHERE excluded.value > ach_counters.value",
              [&](Stmt& s) { s.BindAll(subject, metric, value, nowText()); });
}

Status DB::SetAchCounter(std::string_view subject, std::string_view metric, double value) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return exec((*h)->conn(),
              "INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, ?, ?, ?) "
              "ON CONFLICT (subject, metric) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
              [&](Stmt& s) { s.BindAll(subject, metric, value, nowText()); });
}

Result<std::map<std::string, double>> DB::AchCounters(std::string_view subject) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT metric, value FROM ach_counters WHERE subject = ?");
  if (!st) return std::unexpected(st.error());
  st->BindAll(subject);
  std::map<std::string, double> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out[st->Text(0)] = st->Double(1);
  }
}

Result<bool> DB::AddAchMark(std::string_view subject, int64_t streamID, std::string_view kind) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  if (auto r = exec(c, "INSERT OR IGNORE INTO ach_marks (subject, stream_id, kind) VALUES (?, ?, ?)",
                    [&](Stmt& s) { s.BindAll(subject, streamID, kind); });
      !r)
    return std::unexpected(r.error());
  return c.Changes() > 0;
}

Result<bool> DB::HasAchMark(int64_t streamID, std::string_view kind) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT EXISTS (SELECT 1 FROM ach_marks WHERE stream_id = ? AND kind = ?)");
  if (!st) return std::unexpected(st.error());
  auto v = st->BindAll(streamID, kind).OneInt();
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

Result<std::map<std::string, int64_t>> DB::AchMarkCounts(std::string_view subject) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT kind, COUNT(*) FROM ach_marks WHERE subject = ? GROUP BY kind");
  if (!st) return std::unexpected(st.error());
  st->BindAll(subject);
  std::map<std::string, int64_t> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out[st->Text(0)] = st->Int(1);
  }
}

Result<bool> DB::GrantAch(const AchGrant& g) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  Conn& c = (*h)->conn();
  std::string at = IsZero(g.GrantedAt) ? nowText() : dbTime(g.GrantedAt);
  if (auto r = exec(c,
                    "INSERT OR IGNORE INTO ach_granted (" GRANT_COLS ") VALUES (?, ?, ?, ?, ?, ?)",
                    [&](Stmt& s) { s.BindAll(g.Subject, g.AchievementID, g.Name, at, g.StreamID, g.Notified); });
      !r)
    return std::unexpected(r.error());
  return c.Changes() > 0;
}

Status DB::MarkAchNotified(std::string_view subject, std::string_view achievementID) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return exec((*h)->conn(), "UPDATE ach_granted SET notified = 1 WHERE subject = ? AND achievement_id = ?",
              [&](Stmt& s) { s.BindAll(subject, achievementID); });
}

Status DB::RevokeAch(std::string_view subject, std::string_view achievementID) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return exec((*h)->conn(), "DELETE FROM ach_granted WHERE subject = ? AND achievement_id = ?",
              [&](Stmt& s) { s.BindAll(subject, achievementID); });
}

Status DB::DeleteAchGrantsOf(std::string_view achievementID) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  return exec((*h)->conn(), "DELETE FROM ach_granted WHERE achievement_id = ?",
              [&](Stmt& s) { s.BindAll(achievementID); });
}

Result<std::vector<AchGrant>> DB::AchGrants(std::string_view subject) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT " GRANT_COLS
                                 " FROM ach_granted WHERE subject = ? ORDER BY granted_at DESC, rowid DESC");
  if (!st) return std::unexpected(st.error());
  st->BindAll(subject);
  return detail::readAll<AchGrant>(*st, readGrant);
}

Result<std::vector<AchGrant>> DB::AchGrantsBetween(Time from, Time to, bool streamOnly) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT " GRANT_COLS " FROM ach_granted WHERE granted_at >= ? AND granted_at < ? "
                                 "AND (? = 0 OR stream_id >= 0) ORDER BY granted_at, rowid");
  if (!st) return std::unexpected(st.error());
  st->BindAll(dbTime(from), dbTime(to), streamOnly);
  return detail::readAll<AchGrant>(*st, readGrant);
}

Result<std::map<std::string, int64_t>> DB::AchGrantCounts() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT achievement_id, COUNT(*) FROM ach_granted WHERE subject <> '#streamer' GROUP BY achievement_id");
  if (!st) return std::unexpected(st.error());
  std::map<std::string, int64_t> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out[st->Text(0)] = st->Int(1);
  }
}

Status DB::ChatMessagesAsc(const std::function<Status(const ChatMessageRow&)>& fn) {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT id, twitch_msg_id, user, user_id, text, color, badges_json, created_at FROM chat_messages ORDER BY id");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if (auto r = fn(detail::readMessage(*st)); !r) return r;
  }
}

Result<std::vector<ChatEventRow>> DB::ChatEventsAsc() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare("SELECT id, kind, payload_json, created_at FROM chat_events ORDER BY id");
  if (!st) return std::unexpected(st.error());
  return detail::readAll<ChatEventRow>(*st, detail::readEvent);
}

Result<DonationSum> DB::DonationTotal(const std::optional<std::vector<std::string>>& keys) {
  // The key list travels as one bound JSON array, so the statement text
  // stays fixed whatever its length.
  nlohmann::json list = nlohmann::json::array();
  if (keys) {
    for (const auto& k : *keys) {
      std::string key = achNameKey(k);
      if (!key.empty()) list.push_back(key);
    }
    if (list.empty()) return DonationSum{};
  }
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT COALESCE(SUM(amount_main), 0), COUNT(*) FROM donations WHERE excluded = 0 AND record_only = 0 "
      "AND (?1 = 0 OR user_key IN (SELECT value FROM json_each(?2)))");
  if (!st) return std::unexpected(st.error());
  auto row = st->BindAll(keys.has_value(), list.dump()).Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return DonationSum{};
  return DonationSum{st->Double(0), st->Int(1)};
}

Result<std::vector<DonorTotal>> DB::DonationTotalsByKey() {
  auto h = hold();
  if (!h) return std::unexpected(h.error());
  auto st = (*h)->conn().Prepare(
      "SELECT user_key, MAX(user), COALESCE(SUM(amount_main), 0), COUNT(*) FROM donations "
      "WHERE excluded = 0 AND record_only = 0 AND user_key <> '' GROUP BY user_key");
  if (!st) return std::unexpected(st.error());
  return detail::readAll<DonorTotal>(*st, [](const Stmt& s) {
    return DonorTotal{s.Text(0), s.Text(1), s.Double(2), s.Int(3)};
  });
}

}  // namespace qelm::storage
