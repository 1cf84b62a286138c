/*
 * Tests of DB's chat history methods against a database file: inserts that fill defaults and
 * return the stored row, newest-first lists with a default limit, pruning of chat_messages and
 * chat_events once their row count passes the cap, and the paged, filtered history query. Bulk
 * writes rows through a second connection on the same file, so a test can fill a table to the cap
 * without going through the inserts whose pruning it checks. Results are read back through DB's
 * methods or through raw SQL with Scalar.
 */
#include <gtest/gtest.h>

#include "storage/chat_store.h"
#include "storage/test_fixture.h"

namespace qelm::storage {
namespace {

class ChatStoreTest : public StoreTest {
 protected:
  // Fills many rows quickly through the file, bypassing the pruning insert.
  void Bulk(const std::string& table, int n) {
    // A second connection on the same file: rows written here skip DB's insert and so skip its
    // pruning.
    auto c = Conn::Open(path_).value();
    // One transaction around all n inserts, so ten thousand rows cost one commit instead of one
    // each.
    ASSERT_TRUE(c->ExecScript("BEGIN"));
    // Any table name other than chat_messages gets the chat_events insert.
    std::string sql = table == "chat_messages"
                          ? "INSERT INTO chat_messages (user, text, created_at) VALUES ('u', 't', 'x')"
                          : "INSERT INTO chat_events (kind, created_at) VALUES ('k', 'x')";
    auto st = c->Prepare(sql).value();
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(st.Exec());
      // st is replaced after each Exec, so every row is inserted by a freshly prepared statement.
      st = c->Prepare(sql).value();
    }
    ASSERT_TRUE(c->ExecScript("COMMIT"));
  }
};

TEST_F(ChatStoreTest, InsertReturnsTheStoredRow) {
  // An empty badges argument is stored as "{}", and CreatedAt comes from the fixture's clock, not
  // the caller.
  auto row = db_->InsertChatMessage("m1", "Anna", "u1", "hello", "#fff", "");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_GT(row->ID, 0);
  EXPECT_EQ(row->BadgesJSON, "{}");
  EXPECT_EQ(row->CreatedAt, "2025-03-01T15:04:05Z");
  // A limit of 0 falls back to the default, which the next test shows to be 50.
  auto list = db_->ListChatMessages(0).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].TwitchMsgID, "m1");
  EXPECT_EQ(list[0].Color, "#fff");
  ASSERT_TRUE(db_->InsertChatEvent("raid", ""));
  // An empty event payload is stored as "{}"; limit 1 returns the newest event only.
  EXPECT_EQ(db_->ListChatEvents(1).value().at(0).Payload, "{}");
  ASSERT_TRUE(db_->InsertChatModAction("timeout", "bob", 600));
  auto mods = db_->ListChatModActions(0).value();
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0].Target, "bob");
  EXPECT_EQ(mods[0].Duration, 600);
}

TEST_F(ChatStoreTest, ListsAreNewestFirstWithDefaultLimit) {
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(db_->InsertChatMessage("", "u", "", std::to_string(i), "", ""));
  auto list = db_->ListChatMessages(0).value();
  // Limit 0 gives the default 50 of the 60 rows, newest first, so the front row is "59".
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().Text, "59");
  EXPECT_EQ(db_->ListChatMessages(3).value().size(), 3u);
}

TEST_F(ChatStoreTest, PruningDropsTheOldestThousandAndNeverReusesIds) {
  for (const std::string table : {"chat_messages", "chat_events"}) {
    // Ten thousand rows fill the table exactly to its cap, with nothing pruned yet.
    Bulk(table, 10000);
    int64_t firstID = Scalar("SELECT MIN(id) FROM " + table);
    if (table == "chat_messages") {
      auto row = db_->InsertChatMessage("", "u", "", "new", "", "").value();
      // With ids firstID to firstID+9999, the new row gets firstID+10000; the count reaches 10001,
      // past the cap, so the 1000 lowest ids are deleted and 9001 remain.
      EXPECT_EQ(row.ID, firstID + 10000);
      EXPECT_EQ(db_->ChatMessageCount().value(), 9001);
      auto next = db_->InsertChatMessage("", "u", "", "next", "", "").value();
      // After pruning, the next id still follows the last one instead of reusing a freed low id.
      EXPECT_EQ(next.ID, row.ID + 1);
    } else {
      ASSERT_TRUE(db_->InsertChatEvent("k", "{}"));
      EXPECT_EQ(db_->ChatEventCount().value(), 9001);
    }
    // The lowest surviving id shows that the oldest 1000 rows, firstID to firstID+999, went.
    EXPECT_EQ(Scalar("SELECT MIN(id) FROM " + table), firstID + 1000) << table;
  }
}

TEST_F(ChatStoreTest, NoPruningAtTheCap) {
  // 9999 plus one reaches the cap of 10000 without passing it, so nothing is deleted.
  Bulk("chat_messages", 9999);
  ASSERT_TRUE(db_->InsertChatMessage("", "u", "", "t", "", ""));
  EXPECT_EQ(db_->ChatMessageCount().value(), 10000);
}

// The cap counts rows, not ids: with a gap in the ids (rows deleted by hand,
// or lost to an old pruning run elsewhere) the id span is wider than the
// table, and only the count may decide.
TEST_F(ChatStoreTest, PruningGoesByTheRowCountWhenTheIdsHaveGaps) {
  struct Case {
    int stored;
    int64_t after;
  };
  for (const std::string table : {"chat_messages", "chat_events"}) {
    // stored is the row count before the insert and after the count expected once it is done:
    // 9999+1 stays at 10000, while 10000+1 drops 1000 rows to 9001.
    for (Case k : {Case{9999, 10000}, Case{10000, 9001}}) {
      SCOPED_TRACE(table + " with " + std::to_string(k.stored) + " rows");
      auto c = Conn::Open(path_).value();
      // Empties the table so each case counts only its own bulk fill.
      ASSERT_TRUE(c->ExecScript("DELETE FROM " + table));
      // 500 more rows than wanted, then 500 out of the middle.
      Bulk(table, k.stored + 500);
      // For stored = 10000: 10500 rows are written, and ids first+100 to first+599 are then
      // deleted, leaving 10000 rows spread over 10500 ids.
      int64_t first = Scalar("SELECT MIN(id) FROM " + table);
      ASSERT_TRUE(c->ExecScript("DELETE FROM " + table + " WHERE id >= " + std::to_string(first + 100) +
                                " AND id < " + std::to_string(first + 600)));
      ASSERT_EQ(Scalar("SELECT COUNT(*) FROM " + table), k.stored);
      if (table == "chat_messages") {
        ASSERT_TRUE(db_->InsertChatMessage("", "u", "", "t", "", ""));
        EXPECT_EQ(db_->ChatMessageCount().value(), k.after);
      } else {
        ASSERT_TRUE(db_->InsertChatEvent("k", "{}"));
        EXPECT_EQ(db_->ChatEventCount().value(), k.after);
      }
    }
  }
}

TEST_F(ChatStoreTest, HistoryPagesBackwardsWithCursor) {
  // 250 matching rows, then one newer row that does not match.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(db_->InsertChatMessage("", "u", "", "match", "", ""));
  ASSERT_TRUE(db_->InsertChatMessage("", "u", "", "other", "", ""));
  ChatHistoryQuery q;
  // Spaces around the term still match, so the search text is trimmed before use.
  q.Search = " match ";
  std::vector<size_t> sizes;
  std::vector<bool> more;
  int64_t oldest = 0;
  for (int page = 0; page < 3; ++page) {
    auto p = db_->QueryChatHistory(q).value();
    sizes.push_back(p.Messages.size());
    more.push_back(p.HasMore);
    EXPECT_TRUE(p.Events.empty());
    // The cursor becomes BeforeID, so the next page takes only older ids; 250 matches give pages
    // of 100, 100 and 50.
    q.BeforeID = p.NextCursor;
    oldest = p.NextCursor;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(oldest, Scalar("SELECT MIN(id) FROM chat_messages"));
  q.BeforeID = oldest;
  // Asking for rows older than the oldest match gives an empty page with cursor 0.
  auto empty = db_->QueryChatHistory(q).value();
  EXPECT_TRUE(empty.Messages.empty());
  EXPECT_EQ(empty.NextCursor, 0);
}

TEST_F(ChatStoreTest, HistoryFilters) {
  ASSERT_TRUE(db_->InsertChatMessage("", "Anna", "", "sale 50% off", "", ""));
  ASSERT_TRUE(db_->InsertChatMessage("", "Bob", "", "sale 50 off", "", ""));
  ASSERT_TRUE(db_->InsertChatMessage("", "carl_x", "", "a_b", "", ""));
  ASSERT_TRUE(db_->InsertChatMessage("", "carlyx", "", "axb", "", ""));
  ASSERT_TRUE(db_->InsertChatMessage("", "Dan", "", "back\\slash", "", ""));
  // The clock moves on, so only Eve's row lies past the From bound below.
  now_ = At("2025-03-01T16:00:00Z");
  ASSERT_TRUE(db_->InsertChatMessage("", "Eve", "", "later", "", ""));
  ASSERT_TRUE(db_->InsertChatEvent("sub", R"({"user":"Anna","months":3})"));
  ASSERT_TRUE(db_->InsertChatEvent("raid", R"({"user":"Bob"})"));
  ASSERT_TRUE(db_->InsertChatEvent("odd", "Anna is not json"));

  auto texts = [&](ChatHistoryQuery q) {
    std::vector<std::string> out;
    auto p = db_->QueryChatHistory(q);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (!p) return out;
    for (auto& m : p->Messages) out.push_back(m.Text);
    for (auto& e : p->Events) out.push_back(e.Kind);
    return out;
  };
  using V = std::vector<std::string>;
  // "%" is taken literally: "sale 50 off" does not match.
  EXPECT_EQ(texts({.Search = "50%"}), V{"sale 50% off"});
  // "_" is taken literally, so "axb" does not match.
  EXPECT_EQ(texts({.Search = "a_b"}), V{"a_b"});
  EXPECT_EQ(texts({.Search = "k\\s"}), V{"back\\slash"});
  // Matching ignores case, and messages come newest first.
  EXPECT_EQ(texts({.Search = "SALE"}), (V{"sale 50 off", "sale 50% off"}));
  // The author filter also takes "_" literally, so carlyx is left out.
  EXPECT_EQ(texts({.Author = "carl_"}), V{"a_b"});
  // The offset is converted, putting the bound between the two insert times.
  EXPECT_EQ(texts({.From = "2025-03-01T18:30:00+03:00"}), V{"later"});
  // A To bound with fractional seconds is accepted and includes rows stored on the whole second
  // before it.
  EXPECT_EQ(texts({.Search = "50", .To = "2025-03-01T15:04:05.5Z"}), (V{"sale 50 off", "sale 50% off"}));
  // With Events set the page holds events only; the author is matched in the payload, ignoring
  // case, so Anna's message is not listed.
  EXPECT_EQ(texts({.Author = "anna", .Events = true}), V{"sub"});
  // Search matches raw payload text, so a payload that is not JSON matches too.
  EXPECT_EQ(texts({.Search = "anna", .Events = true}), (V{"odd", "sub"}));
  EXPECT_EQ(texts({.Events = true}), (V{"odd", "raid", "sub"}));

  // A bare word and a date without a time are both refused.
  for (const char* bad : {"yesterday", "2025-03-01"}) {
    auto r = db_->QueryChatHistory({.From = bad});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("invalid history date: ")) << r.error().Message();
  }
}

}  // namespace
}  // namespace qelm::storage
