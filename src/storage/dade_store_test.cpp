/*
 * Tests of the dade request store, of ChatMessagesSince, and of the Zareriva entries on a database
 * file. The dade tests check the defaults an insert fills, which columns an update changes, the
 * limit fallbacks, cost sums and which pictures count as finished. The Zareriva tests check that
 * an id already recorded as seen blocks a second write, that replacing a record keeps its
 * position, and that a commit failing on a deferred constraint writes nothing.
 */
#include <gtest/gtest.h>

#include "storage/chat_store.h"
#include "storage/dade_store.h"
#include "storage/test_fixture.h"
#include "storage/zareriva_store.h"

namespace qelm::storage {
namespace {

class DadeStoreTest : public StoreTest {
 protected:
  // Inserts a request with the given status, image and cost; on failure it records the error and
  // returns an empty row.
  DadeRequestRow Req(const std::string& status, const std::string& image = "", double cost = 1) {
    DadeRequestRow r;
    r.Feature = "draw";
    r.Prompt = "a cat";
    r.Status = status;
    r.Image = image;
    r.Cost = cost;
    auto got = db_->InsertDadeRequest(r);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    return got ? *got : DadeRequestRow{};
  }
};

TEST_F(DadeStoreTest, InsertFillsDefaultsAndUpdateKeepsTheRequest) {
  DadeRequestRow r;
  r.Feature = "ask";
  // The insert ignores this UpdatedAt and copies CreatedAt into it.
  r.UpdatedAt = At("2000-01-01T00:00:00Z");
  // A quarter-second clock: the returned row keeps it, while the row read back has whole seconds.
  now_ = At("2025-03-01T15:04:05.25Z");
  auto got = db_->InsertDadeRequest(r).value();
  EXPECT_GT(got.ID, 0);
  EXPECT_EQ(got.Status, "generating");
  EXPECT_EQ(got.CreatedAt, now_);
  EXPECT_EQ(got.UpdatedAt, now_);
  auto stored = db_->DadeRequest(got.ID).value();
  EXPECT_EQ(stored.UpdatedAt, At("2025-03-01T15:04:05Z"));

  got.Prompt = "changed";
  got.Result = "answer";
  got.Status = "done";
  got.CostReal = true;
  now_ += std::chrono::minutes(1);
  ASSERT_TRUE(db_->UpdateDadeRequest(got));
  stored = db_->DadeRequest(got.ID).value();
  // Prompt is not among the updated columns, so it stays empty as inserted.
  EXPECT_EQ(stored.Prompt, "");
  EXPECT_EQ(stored.Result, "answer");
  EXPECT_TRUE(stored.CostReal);
  EXPECT_EQ(stored.UpdatedAt, At("2025-03-01T15:05:05Z"));
  got.ID = 999;
  EXPECT_TRUE(IsNoRows(db_->UpdateDadeRequest(got).error()));
  EXPECT_TRUE(IsNoRows(db_->DadeRequest(999).error()));
  // Running the schema again keeps the existing request.
  ASSERT_TRUE(db_->EnsureDadeSchema());
  EXPECT_EQ(db_->ListDadeRequests(0, "").value().size(), 1u);
}

TEST_F(DadeStoreTest, ListsPicturesAndSpending) {
  for (int i = 0; i < 205; ++i) Req("pending");
  now_ += std::chrono::hours(1);
  Req("shown", "a.png", 2);
  Req("done", "b.png", 3);
  Req("failed", "c.png", 4);
  Req("denied", "", 5);
  // Limits 0 and 1001 fall outside 1 to 1000, so each gives the default 200.
  for (int limit : {0, 1001}) EXPECT_EQ(db_->ListDadeRequests(limit, "").value().size(), 200u) << limit;
  // The status is trimmed, so " pending " finds all 205.
  EXPECT_EQ(db_->ListDadeRequests(1000, " pending ").value().size(), 205u);
  EXPECT_EQ(db_->ListDadeRequests(1, "").value()[0].Status, "denied");

  // Since the hour's move: 2+3+4+5 = 14; from zero time the 205 pending rows add 205, making 219.
  EXPECT_EQ(db_->DadeSpentSince(now_).value(), 14);
  EXPECT_EQ(db_->DadeSpentSince(Time{}).value(), 219);
  EXPECT_EQ(db_->DadeSpentSince(now_ + std::chrono::hours(1)).value(), 0);
  // Only shown and done rows with an image count, so c.png (failed) is left out; b.png is newest.
  auto pics = db_->DadeImagesSince(Time{}).value();
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[0].Image, "b.png");
  EXPECT_EQ(db_->DadeImages(0).value().size(), 2u);
  EXPECT_EQ(db_->DadeImages(1).value().size(), 1u);
  EXPECT_TRUE(db_->DadeImageShown("a.png"));
  EXPECT_FALSE(db_->DadeImageShown("c.png"));
  EXPECT_FALSE(db_->DadeImageShown(""));
  ASSERT_TRUE(db_->Close());
  // On a closed database the query fails, and that counts as not shown.
  EXPECT_FALSE(db_->DadeImageShown("a.png"));
}

TEST_F(DadeStoreTest, ChatMessagesSinceKeepsTheNewestOldestFirst) {
  ASSERT_TRUE(db_->InsertChatMessage("", "u", "", "before", "", ""));
  now_ += std::chrono::minutes(1);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(db_->InsertChatMessage("", "u", "", std::to_string(i), "", ""));
  // Of the ten rows after the clock moved, limit 3 keeps 7, 8 and 9 in ascending order; "before"
  // is older than the bound.
  auto rows = db_->ChatMessagesSince(now_, 3).value();
  std::vector<std::string> texts;
  for (auto& r : rows) texts.push_back(r.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"7", "8", "9"}));
  // Out-of-range limits become 500, enough for all 11 rows.
  for (int limit : {0, 2001}) EXPECT_EQ(db_->ChatMessagesSince(Time{}, limit).value().size(), 11u);
}

class QuoteBookStoreTest : public StoreTest {
 protected:
  std::vector<std::string> List(const std::string& channel, const std::string& kind) {
    auto r = db_->ZarerivaList(channel, kind);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::string>{};
  }
  using V = std::vector<std::string>;
};

TEST_F(QuoteBookStoreTest, SeenIdsGuardTheirRecords) {
  // A write under a new seen id returns true; a second write under the same id returns false and
  // leaves q2 unwritten.
  EXPECT_TRUE(db_->ZarerivaWrite("chan", "chat:1", {{"quote", "q1", R"({"t":1})"}}).value());
  EXPECT_FALSE(db_->ZarerivaWrite("chan", "chat:1", {{"quote", "q2", R"({"t":2})"}}).value());
  EXPECT_EQ(List("chan", "quote"), V{R"({"t":1})"});
  EXPECT_TRUE(db_->ZarerivaSeen("chan", "chat:1").value());
  // Seen ids are kept per channel, and an empty id never blocks a write.
  EXPECT_TRUE(db_->ZarerivaWrite("other", "chat:1", {}).value());
  EXPECT_TRUE(db_->ZarerivaWrite("chan", "", {}).value());
  EXPECT_FALSE(db_->ZarerivaSeen("chan", "q1").value());
  // The recorded id is listed under kind "seen" with payload "{}"; writes with an empty id add
  // nothing here.
  EXPECT_EQ(List("chan", "seen"), V{"{}"});
}

TEST_F(QuoteBookStoreTest, ReplacedRecordsKeepTheirPlace) {
  ASSERT_TRUE(db_->ZarerivaWrite("chan", "", {{"quote", "a", "1"}}));
  ASSERT_TRUE(db_->ZarerivaWrite("chan", "", {{"quote", "b", "2"}, {"quote", "c", "3"}}));
  // Rewriting "a" replaces its payload but keeps it first in the list.
  ASSERT_TRUE(db_->ZarerivaWrite("chan", "", {{"quote", "a", "1b"}}));
  EXPECT_EQ(List("chan", "quote"), (V{"1b", "2", "3"}));
  ASSERT_TRUE(db_->ZarerivaDelete("chan", "quote", "b"));
  // Deleting an id that is not there still succeeds.
  ASSERT_TRUE(db_->ZarerivaDelete("chan", "quote", "missing"));
  EXPECT_EQ(List("chan", "quote"), (V{"1b", "3"}));
  EXPECT_TRUE(List("chan", "job").empty());
}

TEST_F(QuoteBookStoreTest, FailedCommitIsReportedAndWritesNothing) {
  // A deferred constraint is checked only at commit: the table is rebuilt
  // with one so that the commit itself fails.
  {
    auto c = Conn::Open(path_).value();
    ASSERT_TRUE(c->ExecScript(
        "CREATE TABLE known (p TEXT PRIMARY KEY);"
        "DROP TABLE zareriva_entries;"
        "CREATE TABLE zareriva_entries (channel TEXT NOT NULL, kind TEXT NOT NULL, id TEXT NOT NULL, "
        "payload TEXT NOT NULL REFERENCES known(p) DEFERRABLE INITIALLY DEFERRED, PRIMARY KEY (channel, kind, id));"
        "INSERT INTO known VALUES ('{}');"));
  }
  // The deferred foreign key fails only at COMMIT, because "not known" is not in known.
  auto r = db_->ZarerivaWrite("chan", "r1", {{"quote", "q", "not known"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "FOREIGN KEY constraint failed");
  // The failed commit also leaves the seen id unrecorded, so the same write can be retried.
  EXPECT_FALSE(db_->ZarerivaSeen("chan", "r1").value());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM zareriva_entries"), 0);
  // The connection is usable again, and the same event can be written.
  EXPECT_TRUE(db_->ZarerivaWrite("chan", "r1", {}).value());
}

}  // namespace
}  // namespace qelm::storage
