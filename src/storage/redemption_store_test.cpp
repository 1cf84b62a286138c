/*
 * Drives the redemption queue against a real database through the StoreTest fixture, whose db_,
 * now_, path_ and Scalar are used throughout. The tests cover first-save-wins, strict spin
 * ordering, the drawing → preparing → showing → finishing cycle, retry times and blocking, and a
 * child process killed after committing one spin. Counts are checked straight with SQL, so
 * rejected spins show up as rows that were never written.
 */
#include <gtest/gtest.h>

#include "storage/gacha_store.h"
#include "storage/redemption_store.h"
#include "storage/test_fixture.h"

namespace qelm::storage {
namespace {

class RedemptionStoreTest : public StoreTest {
 protected:
  // The payload embeds the id, so a test can tell which save's payload the stored row kept.
  RedemptionJob Job(const std::string& id, int spins, const std::string& channel = "chan") {
    RedemptionJob j;
    j.Channel = channel;
    j.ID = id;
    j.Payload = R"({"reward":")" + id + R"("})";
    j.Collection = "col";
    j.Spins = spins;
    return j;
  }
  // Every spin goes to user u1, with item id "card" plus the index, so the inventory and item
  // checks can predict the values.
  Result<std::optional<GachaHistoryRow>> Spin(const RedemptionJob& j, int64_t n) {
    return db_->InsertRedemptionSpin(j, n, "u1", "Anna", "card" + std::to_string(n), "Card", "rare");
  }
  // Returns only the ids, in the order PendingRedemptions gives them, which is save order.
  std::vector<std::string> Pending(const std::string& channel = "chan") {
    std::vector<std::string> out;
    auto jobs = db_->PendingRedemptions(channel, now_);
    EXPECT_TRUE(jobs);
    if (jobs)
      for (auto& j : *jobs) out.push_back(j.ID);
    return out;
  }
  using V = std::vector<std::string>;
};

// Saving r1 with 5 spins and another payload must leave the first row's 3 spins and payload in
// place.
TEST_F(RedemptionStoreTest, SavedTwiceKeepsTheFirstJob) {
  ASSERT_TRUE(db_->SaveRedemption(Job("r1", 3)));
  auto again = Job("r1", 5);
  again.Payload = "{}";
  ASSERT_TRUE(db_->SaveRedemption(again));
  auto j = db_->Redemption("chan", "r1").value();
  EXPECT_EQ(j.Payload, R"({"reward":"r1"})");
  EXPECT_EQ(j.Spins, 3);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gacha_redemptions"), 1);
  // Empty channel, empty id and zero spins each hit the same validation message before any SQL
  // runs.
  for (auto bad : {Job("", 1), Job("x", 0), Job("x", 1, "")}) {
    auto r = db_->SaveRedemption(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "channel, redemption id and spins are required");
  }
  EXPECT_TRUE(IsNoRows(db_->Redemption("chan", "nope").error()));
  auto boundary = db_->RedemptionBoundary();
  ASSERT_TRUE(boundary) << boundary.error().Message();
  // The boundary row exists from the migration, so its time must be set.
  EXPECT_FALSE(IsZero(*boundary));
}

TEST_F(RedemptionStoreTest, EachSpinIsRecordedExactlyOnceInOrder) {
  auto j = Job("r1", 3);
  ASSERT_TRUE(db_->SaveRedemption(j));
  // One failure sets attempts to 1, so the next check can show that a successful spin resets it.
  ASSERT_TRUE(db_->FailRedemption(j, "twitch down", now_ + std::chrono::minutes(1), false));
  EXPECT_EQ(db_->Redemption("chan", "r1").value().Attempts, 1);

  auto s1 = Spin(j, 1).value();
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ(s1->Collection, "col");
  auto after = db_->Redemption("chan", "r1").value();
  EXPECT_EQ(after.Completed, 1);
  EXPECT_EQ(after.Attempts, 0);
  EXPECT_EQ(after.RetryAt, 0);
  EXPECT_EQ(after.LastError, "");

  // Starting with completed = 1: index 3 skips 2 and conflicts; 2 advances to 2; 2 again is
  // already recorded and returns empty; 4 skips 3 and conflicts; 1 is already recorded.
  struct Case {
    int64_t index;
    bool ok, recorded;
  } cases[] = {{3, false, false}, {2, true, true}, {2, true, false}, {4, false, false}, {1, true, false}};
  for (auto c : cases) {
    auto r = Spin(j, c.index);
    ASSERT_EQ(r.has_value(), c.ok) << c.index;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "redemption progress conflict");
    } else {
      EXPECT_EQ(r->has_value(), c.recorded) << c.index;
    }
  }
  // Each table has exactly two rows, so the conflicting spins left nothing behind, and the
  // inventory sum of 2 shows both cards reached u1.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gacha_redemption_spins"), 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gacha_history"), 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gacha_presentations"), 2);
  EXPECT_EQ(Scalar("SELECT SUM(qty) FROM gacha_inventory WHERE user_id = 'u1'"), 2);
  EXPECT_EQ(db_->Redemption("chan", "r1").value().Completed, 2);
}

TEST_F(RedemptionStoreTest, JobLifecycleThroughPresentations) {
  auto j = Job("r1", 2);
  ASSERT_TRUE(db_->SaveRedemption(j));
  ASSERT_TRUE(db_->SaveRedemption(Job("other", 1, "elsewhere")));
  // The other job is on "elsewhere", so only r1 is listed for "chan".
  EXPECT_EQ(Pending(), V{"r1"});  // drawing
  auto h1 = Spin(j, 1).value().value();
  auto h2 = Spin(j, 2).value().value();
  EXPECT_EQ(Pending(), V{"r1"});  // preparing
  ASSERT_TRUE(db_->SavePresentation(h1.ID, R"({"style":"cards","n":1})"));
  // The second payload for h1 is ignored, and the later checks still see n:1.
  ASSERT_TRUE(db_->SavePresentation(h1.ID, R"({"style":"cards","n":"late"})"));
  ASSERT_TRUE(db_->SavePresentation(h2.ID, R"({"style":"items","n":2})"));
  // Both animations are prepared and none is played, so the job waits on the overlay and is not
  // listed.
  EXPECT_EQ(Pending(), V{});  // showing

  EXPECT_EQ(db_->PendingPresentations("chan", "").value(),
            (V{R"({"style":"cards","n":1})", R"({"style":"items","n":2})"}));
  EXPECT_EQ(db_->PendingPresentations("chan", "cards").value(), V{R"({"style":"cards","n":1})"});
  EXPECT_TRUE(db_->PendingPresentations("elsewhere", "").value().empty());

  // The call succeeds, but with unplayed animations no row matches and Done stays false.
  ASSERT_TRUE(db_->FinishRedemption(j));  // one animation still unplayed
  EXPECT_FALSE(db_->Redemption("chan", "r1").value().Done);

  auto shows = db_->RedemptionPresentations(j).value();
  ASSERT_EQ(shows.size(), 2u);
  EXPECT_EQ(shows[0].Index, 1);
  EXPECT_EQ(shows[0].ItemID, "card1");
  // The default animation id is the lowercase hex of 16 random bytes, so it is 32 characters long.
  EXPECT_EQ(shows[0].AnimationID.size(), 32u);
  EXPECT_EQ(db_->PresentationID(h1.ID).value(), shows[0].AnimationID);
  EXPECT_TRUE(IsNoRows(db_->PresentationID(999).error()));

  // The spin belongs to "chan", so acknowledging it from another channel matches no row.
  EXPECT_FALSE(db_->AcknowledgePresentation("elsewhere", shows[0].AnimationID).value());
  EXPECT_TRUE(db_->AcknowledgePresentation("chan", shows[0].AnimationID).value());
  EXPECT_TRUE(db_->AcknowledgePresentation("chan", shows[0].AnimationID).value());  // again: still one match
  EXPECT_EQ(db_->PendingPresentations("chan", "cards").value(), V{});
  EXPECT_TRUE(db_->AcknowledgePresentation("chan", shows[1].AnimationID).value());
  // Every animation is now played, so the NOT EXISTS branch lists r1 again for finishing.
  EXPECT_EQ(Pending(), V{"r1"});  // ready to finish
  ASSERT_TRUE(db_->FinishRedemption(j));
  auto done = db_->Redemption("chan", "r1").value();
  EXPECT_TRUE(done.Done);
  EXPECT_EQ(Pending(), V{});
  // The done = 0 guard skips the finished job, so attempts stays 0 even though the call succeeds.
  ASSERT_TRUE(db_->FailRedemption(j, "late", now_, true));  // a finished job stays as it is
  EXPECT_EQ(db_->Redemption("chan", "r1").value().Attempts, 0);
}

TEST_F(RedemptionStoreTest, UnpreparedPresentationIsNotAcknowledged) {
  auto j = Job("r1", 1);
  ASSERT_TRUE(db_->SaveRedemption(j));
  auto h = Spin(j, 1).value().value();
  EXPECT_FALSE(db_->AcknowledgePresentation("chan", db_->PresentationID(h.ID).value()).value());
}

TEST_F(RedemptionStoreTest, RetryTimesAndBlockedJobs) {
  auto later = Job("later", 1), stuck = Job("stuck", 1);
  ASSERT_TRUE(db_->SaveRedemption(later));
  ASSERT_TRUE(db_->SaveRedemption(stuck));
  // "later" becomes due in a minute; "stuck" is blocked at once, so neither is listed now.
  ASSERT_TRUE(db_->FailRedemption(later, "busy", now_ + std::chrono::minutes(1), false));
  ASSERT_TRUE(db_->FailRedemption(stuck, "gone", now_, true));
  EXPECT_EQ(Pending(), V{});
  now_ += std::chrono::minutes(1);
  EXPECT_EQ(Pending(), V{"later"});
  ASSERT_TRUE(db_->RetryBlockedRedemptions("chan"));
  // Once unblocked, "stuck" is due again and follows "later" in save order.
  EXPECT_EQ(Pending(), (V{"later", "stuck"}));
  auto s = db_->Redemption("chan", "stuck").value();
  EXPECT_EQ(s.LastError, "gone");
  EXPECT_EQ(s.Attempts, 0);
  EXPECT_FALSE(s.Blocked);
}

// The child saves a job and its first spin, reports it and waits to be
// killed; nothing it committed may be lost or doubled.
TEST_F(RedemptionStoreTest, KilledProcessLosesNothing) {
  // The fixture's connection is closed before the child opens the same file at path_.
  ASSERT_TRUE(db_->Close());
  qelm::testing::Process child;
  ASSERT_TRUE(child.Start({STORAGE_CRASH_CHILD, path_}));
  ASSERT_TRUE(child.WaitForOutput("saved", std::chrono::seconds(20))) << child.Output();
  child.Kill();
  child.Wait(std::chrono::seconds(5));

  // Reopening the file after the kill must show the one committed spin of job-1, with its history
  // row, inventory count and presentation, each recorded exactly once.
  auto db = DB::Open(path_).value();
  auto pending = db->PendingRedemptions("chan", Clock::now()).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ID, "job-1");
  EXPECT_EQ(pending[0].Completed, 1);
  EXPECT_EQ(pending[0].Spins, 3);
  auto shows = db->RedemptionPresentations(pending[0]).value();
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0].Index, 1);
  EXPECT_EQ(shows[0].ItemID, "first-card");
  EXPECT_EQ(db->GachaHistoryCount().value(), 1);
  EXPECT_EQ(db->ListGachaInventory("viewer", "col").value(), (std::map<std::string, int64_t>{{"first-card", 1}}));
  // The worker picks up where the child stopped.
  auto next = db->InsertRedemptionSpin(pending[0], 2, "viewer", "V", "second-card", "S", "common").value();
  EXPECT_TRUE(next.has_value());
}

}  // namespace
}  // namespace qelm::storage
