// The ordered schema of app.db. Versions 5 and 6 and the column of version 3
// carry no "if missing" guard: they fail when the object is already there.
#include <algorithm>
#include <mutex>

#include "storage/db.h"
#include "storage/store_util.h"

namespace qelm::storage {

namespace {

std::vector<Migration> builtIn() {
  return {
      {1, R"sql(
CREATE TABLE IF NOT EXISTS gacha_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user TEXT NOT NULL,
  collection TEXT NOT NULL,
  item_id TEXT NOT NULL,
  item_name TEXT NOT NULL,
  rarity TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_gacha_history_user ON gacha_history(user);
)sql"},
      {2, R"sql(
CREATE TABLE IF NOT EXISTS chat_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  twitch_msg_id TEXT NOT NULL DEFAULT '',
  user TEXT NOT NULL,
  user_id TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT '',
  badges_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_mod_actions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  duration INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_created ON chat_messages(id);
)sql"},
      {3, R"sql(
ALTER TABLE gacha_history ADD COLUMN user_id TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_gacha_history_user_id ON gacha_history(user_id);
UPDATE gacha_history SET user_id = (
  SELECT c.user_id FROM chat_messages c
  WHERE c.user = gacha_history.user AND c.user_id <> ''
  ORDER BY c.id DESC LIMIT 1)
WHERE user_id = '' AND EXISTS (
  SELECT 1 FROM chat_messages c WHERE c.user = gacha_history.user AND c.user_id <> '');
)sql"},
      {4, R"sql(
CREATE TABLE IF NOT EXISTS gacha_inventory (
  user_id TEXT NOT NULL,
  collection TEXT NOT NULL,
  item_id TEXT NOT NULL,
  qty INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, collection, item_id)
);
CREATE TABLE IF NOT EXISTS gacha_dust (
  user_id TEXT NOT NULL,
  collection TEXT NOT NULL,
  balance INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, collection)
);
CREATE TABLE IF NOT EXISTS gacha_sync_awards (
  history_id INTEGER PRIMARY KEY
);
INSERT OR IGNORE INTO gacha_inventory (user_id, collection, item_id, qty)
SELECT user_id, collection, item_id, COUNT(*) FROM gacha_history
WHERE user_id <> '' AND collection <> '' AND item_id <> ''
GROUP BY user_id, collection, item_id;
)sql"},
      {5, R"sql(
CREATE TABLE gacha_redemption_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  recover_since TEXT NOT NULL
);
CREATE TABLE gacha_redemptions (
  channel TEXT NOT NULL,
  redemption_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  collection TEXT NOT NULL,
  spins INTEGER NOT NULL CHECK (spins > 0),
  completed INTEGER NOT NULL DEFAULT 0,
  done INTEGER NOT NULL DEFAULT 0,
  blocked INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  retry_at INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (channel, redemption_id)
);
CREATE TABLE gacha_redemption_spins (
  channel TEXT NOT NULL,
  redemption_id TEXT NOT NULL,
  spin_index INTEGER NOT NULL,
  history_id INTEGER NOT NULL REFERENCES gacha_history(id),
  PRIMARY KEY (channel, redemption_id, spin_index),
  FOREIGN KEY (channel, redemption_id) REFERENCES gacha_redemptions(channel, redemption_id)
);
CREATE INDEX idx_gacha_redemptions_pending ON gacha_redemptions(channel, done, blocked, retry_at);
INSERT INTO gacha_redemption_settings (id, recover_since)
VALUES (1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
)sql"},
      {6, R"sql(
CREATE TABLE gacha_presentations (
  history_id INTEGER PRIMARY KEY REFERENCES gacha_history(id),
  animation_id TEXT NOT NULL UNIQUE DEFAULT (lower(hex(randomblob(16)))),
  payload TEXT NOT NULL DEFAULT '',
  played INTEGER NOT NULL DEFAULT 0
);
INSERT INTO gacha_presentations (history_id)
SELECT s.history_id FROM gacha_redemption_spins s
JOIN gacha_redemptions r ON r.channel = s.channel AND r.redemption_id = s.redemption_id
WHERE r.done = 0;
)sql"},
      {7, R"sql(
CREATE TABLE IF NOT EXISTS donations (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  user TEXT NOT NULL,
  user_key TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  amount REAL NOT NULL DEFAULT 0,
  currency TEXT NOT NULL DEFAULT 'RUB',
  amount_main REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  received_at TEXT NOT NULL,
  missed INTEGER NOT NULL DEFAULT 0,
  excluded INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'live',
  record_only INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS streams (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started_at TEXT NOT NULL,
  ended_at TEXT NOT NULL DEFAULT '',
  last_seen_at TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'twitch',
  title TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_donations_created ON donations(created_at);
CREATE INDEX IF NOT EXISTS idx_donations_user_key ON donations(user_key);
CREATE INDEX IF NOT EXISTS idx_streams_started ON streams(started_at);
)sql"},
      {8, R"sql(
CREATE TABLE IF NOT EXISTS ach_viewers (
  subject TEXT PRIMARY KEY,
  user_id TEXT NOT NULL DEFAULT '',
  login TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  name_key TEXT NOT NULL DEFAULT '',
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ach_counters (
  subject TEXT NOT NULL,
  metric TEXT NOT NULL,
  value REAL NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (subject, metric)
);
CREATE TABLE IF NOT EXISTS ach_marks (
  subject TEXT NOT NULL,
  stream_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  PRIMARY KEY (subject, stream_id, kind)
);
CREATE TABLE IF NOT EXISTS ach_granted (
  subject TEXT NOT NULL,
  achievement_id TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  granted_at TEXT NOT NULL,
  stream_id INTEGER NOT NULL DEFAULT 0,
  notified INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (subject, achievement_id)
);
CREATE INDEX IF NOT EXISTS idx_ach_viewers_login ON ach_viewers(login);
CREATE INDEX IF NOT EXISTS idx_ach_viewers_name_key ON ach_viewers(name_key);
CREATE INDEX IF NOT EXISTS idx_ach_marks_stream ON ach_marks(stream_id, kind);
CREATE INDEX IF NOT EXISTS idx_ach_granted_at ON ach_granted(granted_at);
CREATE INDEX IF NOT EXISTS idx_ach_granted_achievement ON ach_granted(achievement_id);
)sql"},
      {9, std::string(detail::kDadeSchemaSQL)},
      {10, R"sql(
CREATE TABLE IF NOT EXISTS zareriva_entries (
  channel TEXT NOT NULL,
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  payload TEXT NOT NULL,
  PRIMARY KEY (channel, kind, id)
);
)sql"},
      // The paged and ranged reads: donations newest first with their id as
      // tie-breaker, the history by time for the end credits, and a drawn
      // card's presentation back to its job.
      {11, R"sql(
CREATE INDEX IF NOT EXISTS idx_donations_created_id ON donations(created_at, id);
CREATE INDEX IF NOT EXISTS idx_gacha_history_created ON gacha_history(created_at);
CREATE INDEX IF NOT EXISTS idx_gacha_redemption_spins_history ON gacha_redemption_spins(history_id);
)sql"},
      // Chat by time: the achievements read a stream's messages every 30 s
      // (its chatters and their counts) and its oldest ones for the first
      // chatter; without it every read walks the whole history. Grants by
      // achievement with their subject: the holders per achievement, read
      // for every flush that shows a popup, come from the index alone
      // instead of one table lookup per grant.
      {12, R"sql(
CREATE INDEX IF NOT EXISTS idx_chat_messages_created_at ON chat_messages(created_at);
CREATE INDEX IF NOT EXISTS idx_ach_granted_achievement_subject ON ach_granted(achievement_id, subject);
DROP INDEX IF EXISTS idx_ach_granted_achievement;
)sql"},
      // Whether a pull brought a card new to its viewer looks for an
      // earlier pull of the same card: without this index each pull of a
      // stream scanned the whole history (the end credits' new cards took
      // seconds over a year of pulls).
      {13, R"sql(
CREATE INDEX IF NOT EXISTS idx_gacha_history_item ON gacha_history(collection, item_id);
)sql"},
  };
}

std::mutex& listMu() {
  static std::mutex mu;
  return mu;
}

std::vector<Migration>& list() {
  static std::vector<Migration> l = builtIn();
  return l;
}

}  // namespace

const std::vector<Migration>& Migrations() {
  std::lock_guard lock(listMu());
  return list();
}

void RegisterMigration(int version, std::string statements) {
  std::lock_guard lock(listMu());
  auto& l = list();
  if (std::any_of(l.begin(), l.end(), [&](const Migration& m) { return m.version == version; })) return;
  l.push_back({version, std::move(statements)});
  std::stable_sort(l.begin(), l.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
}

}  // namespace qelm::storage
