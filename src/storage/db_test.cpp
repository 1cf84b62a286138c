/*
 * Tests the DB handle: the schema and connection settings of a new file, skipping of recorded
 * migrations, rollback of a failed version, filling of a version gap, registration of migrations,
 * labelled open errors, closing, and concurrent use. Most tests use the fixture's db_ at path_;
 * the others open their own files in a temporary directory and inspect them through a raw Conn.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <thread>

#include "storage/chat_store.h"
#include "storage/test_fixture.h"

namespace qelm::storage {
namespace {

class DBTest : public StoreTest {};

// Reads the recorded versions in ascending order.
std::vector<int64_t> Versions(Conn& c) {
  std::vector<int64_t> out;
  auto st = c.Prepare("SELECT version FROM schema_migrations ORDER BY version");
  while (st && *st->Step()) out.push_back(st->Int(0));
  return out;
}

TEST_F(DBTest, NewFileGetsEveryMigrationAndTheConnectionSettings) {
  auto c = Conn::Open(path_).value();
  std::vector<int64_t> want;
  for (const auto& m : Migrations()) want.push_back(m.version);
  EXPECT_EQ(Versions(*c), want);
  EXPECT_EQ(want.front(), 1);
  EXPECT_EQ(want.back(), 13);
  // Every applied_at must have the whole-second UTC form that nowText writes.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM schema_migrations WHERE applied_at NOT GLOB "
                   "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z'"),
            0);
  auto mode = c->Prepare("PRAGMA journal_mode").value();
  ASSERT_TRUE(mode.Step().value());
  EXPECT_EQ(mode.Text(0), "wal");
  // Every table the stores use is there from the start.
  for (const char* t : {"gacha_history", "chat_messages", "chat_events", "chat_mod_actions", "gacha_inventory",
                        "gacha_dust", "gacha_sync_awards", "gacha_redemption_settings", "gacha_redemptions",
                        "gacha_redemption_spins", "gacha_presentations", "donations", "streams", "ach_viewers",
                        "ach_counters", "ach_marks", "ach_granted", "dade_requests", "zareriva_entries"}) {
    EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='") + t + "'"), 1)
        << t;
  }
  // The settings row with id 1 must exist, and its recover_since must have a fractional part and
  // end in Z.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gacha_redemption_settings WHERE id = 1 AND recover_since GLOB '*.*Z'"), 1);
}

TEST_F(DBTest, ReopeningAnUpToDateFileRunsNoMigration) {
  // The fixture's handle is closed before a second handle is opened on the same file.
  ASSERT_TRUE(db_->Close());
  // A migration that would fail if it ran proves that none runs.
  auto list = Migrations();
  // Replacing every version's SQL with a failing call means OpenWith can only succeed if migrate
  // skips each version already in schema_migrations.
  for (auto& m : list) m.statements = "SELECT no_such_function();";
  auto again = DB::OpenWith(path_, list);
  ASSERT_TRUE(again) << again.error().Message();
}

TEST_F(DBTest, FailedMigrationRollsBackToTheLastWholeVersionAndRetriesNextOpen) {
  qelm::testing::TempDir dir;
  std::string path = dir / "half.db";
  auto list = Migrations();
  // Version 6 creates its table, then a statement fails: a crash half-way.
  list[5].statements += "\nINSERT INTO no_such_table VALUES (1);";
  auto broken = DB::OpenWith(path, list);
  ASSERT_FALSE(broken);
  // The prefix comes from the FailWrap in migrate that names the version.
  EXPECT_TRUE(broken.error().Message().starts_with("migration 6: no such table: no_such_table"))
      << broken.error().Message();
  {
    auto c = Conn::Open(path).value();
    EXPECT_EQ(Versions(*c), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    auto st = c->Prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'gacha_presentations'").value();
    EXPECT_EQ(st.OneInt().value(), 0);
  }
  // Opening again with the intact list applies version 6 onward.
  auto fixed = DB::Open(path);
  ASSERT_TRUE(fixed) << fixed.error().Message();
  auto c = Conn::Open(path).value();
  EXPECT_EQ(Versions(*c).size(), Migrations().size());
}

TEST_F(DBTest, MissingVersionBetweenRecordedOnesIsAppliedWithItsFill) {
  qelm::testing::TempDir dir;
  std::string path = dir / "gap.db";
  auto list = Migrations();
  // 1, 2 and 4 (its tables only: its fill needs the column of 3).
  Migration four = list[3];
  // Keeps version 4's text only up to its first INSERT.
  four.statements = four.statements.substr(0, four.statements.find("INSERT"));
  std::vector<Migration> first{list[0], list[1], four};
  ASSERT_TRUE(DB::OpenWith(path, first));
  {
    auto c = Conn::Open(path).value();
    ASSERT_TRUE(c->ExecScript(
        "INSERT INTO chat_messages (user, user_id, text, created_at) VALUES "
        "('Anna', 'u1', 'a', 'x'), ('Anna', 'u2', 'b', 'x'), ('Bob', '', 'c', 'x');"
        "INSERT INTO gacha_history (user, collection, item_id, item_name, rarity, created_at) VALUES "
        "('Anna', 'c', 'i', 'n', 'r', 'x'), ('Bob', 'c', 'i', 'n', 'r', 'x');"));
  }
  // Versions 3 and 5 onward are unrecorded, so Open applies them. Both Anna rows share the gacha
  // name, while Bob's only chat message has an empty user id.
  ASSERT_TRUE(DB::Open(path));
  auto c = Conn::Open(path).value();
  EXPECT_EQ(Versions(*c).size(), list.size());
  auto st = c->Prepare("SELECT user_id FROM gacha_history ORDER BY id").value();
  ASSERT_TRUE(st.Step().value());
  EXPECT_EQ(st.Text(0), "u2");  // the newer chat message's id
  ASSERT_TRUE(st.Step().value());
  EXPECT_EQ(st.Text(0), "");
}

TEST_F(DBTest, RegisterMigrationIgnoresKnownVersionsAndKeepsOrder) {
  size_t before = Migrations().size();
  // Version 8 is already in the list, so neither call changes it; Migrations()[6] is version 7.
  RegisterMigration(8, "SELECT 1;");
  EXPECT_EQ(Migrations().size(), before);
  RegisterMigration(7, "x");  // known: ignored
  EXPECT_NE(Migrations()[6].statements, "x");
}

TEST_F(DBTest, OpenErrorsNameTheStep) {
  auto r = DB::Open(dir_ / "no/such/folder/app.db");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("pragma journal_mode: ")) << r.error().Message();
}

TEST_F(DBTest, CloseMakesLaterCallsFail) {
  ASSERT_TRUE(db_->Close());
  // A second Close must succeed; the later call then fails at the closed check in hold().
  ASSERT_TRUE(db_->Close());
  auto r = db_->ChatMessageCount();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sql: database is closed");
}

TEST_F(DBTest, ThreadsShareTheConnectionOneCallAtATime) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(db_->InsertChatMessage("", "u" + std::to_string(t), "", "hi", "", ""));
        EXPECT_TRUE(db_->ListChatMessages(5));
      }
    });
  }
  for (auto& t : ts) t.join();
  // 4 threads times 50 inserts gives 200 rows, provided the fixture starts with no chat messages.
  EXPECT_EQ(db_->ChatMessageCount().value(), 200);
}

}  // namespace
}  // namespace qelm::storage
