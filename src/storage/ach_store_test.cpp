/*
 * Tests the achievement rows kept by the storage DB on the fixture database: the name key,
 * touching viewers and merging a name-only "@" subject into an id subject, counters, per-stream
 * marks, grants, viewer search, donation totals by name key, and the chat walks that hold the
 * connection. Each test goes through the fixture's db_, its clock now_ (which the store takes as
 * its current time), At() to read times and Scalar() for raw SQL counts. The last test shows
 * AchWrite committing its whole batch or none of it.
 */
#include <gtest/gtest.h>

#include "storage/ach_store.h"
#include "storage/chat_store.h"
#include "storage/donations_store.h"
#include "storage/gacha_store.h"
#include "storage/test_fixture.h"

namespace qelm::storage {
namespace {

class AchStoreTest : public StoreTest {
 protected:
  // Metrics merged by maximum: in the merge test sub_months keeps 7 over 3, while messages, not
  // listed here, adds 5 + 2 = 7.
  const std::set<std::string> maxMetrics_{"sub_months", "raid_viewers", "watch_streak"};
  // Reports a failed touch as a test failure and returns "" then, so the caller's own checks fail
  // instead of the test aborting here.
  std::string Touch(const std::string& id, const std::string& login, const std::string& name, Time t = {}) {
    auto r = db_->TouchAchViewer(id, login, name, t, maxMetrics_);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : "";
  }
};

// The key trims, drops one leading "@" ("@@x" keeps "@x"), folds Ё to е, lowercases, and collapses
// space runs, a no-break space included, to one space; "" stays "".
TEST_F(AchStoreTest, NameKey) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"  @Ёлка   Палка ", "елка палка"}, {"ЁЛКА", "елка"}, {"@@x", "@x"}, {"Anna\u00a0 B", "anna b"}, {"", ""}};
  for (auto c : cases) EXPECT_EQ(achNameKey(c.in), c.want) << c.in;
}

// Without an id the subject is "@" plus the login's key, and the stored login and the empty name
// both become "anna_x".
TEST_F(AchStoreTest, ViewerSeenByLoginThenByIdMergesIntoOne) {
  std::string early = Touch("", "@Anna_X", "", At("2025-01-01T00:00:00Z"));
  EXPECT_EQ(early, "@anna_x");
  auto v = db_->AchViewerBySubject("@anna_x").value().value();
  EXPECT_EQ(v.Name, "anna_x");
  EXPECT_EQ(v.Login, "anna_x");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ach_viewers WHERE name_key = 'anna_x'"), 1);

  ASSERT_TRUE(db_->AddAchCounter(early, "messages", 5));
  ASSERT_TRUE(db_->SetAchCounter(early, "sub_months", 3));
  ASSERT_TRUE(db_->SetAchCounter(early, "only_old", 1));
  ASSERT_TRUE(db_->AddAchMark(early, 1, "attend"));
  ASSERT_TRUE(db_->AddAchMark(early, 2, "attend"));
  ASSERT_TRUE(db_->GrantAch({early, "first", "Old name", At("2025-01-02T00:00:00Z"), 1, true}));
  ASSERT_TRUE(db_->GrantAch({early, "both", "Old both", At("2025-01-02T00:00:00Z"), 1, false}));

  // The id subject already has its own records.
  ASSERT_TRUE(db_->TouchAchViewer("42", "", "Someone", At("2025-02-01T00:00:00Z"), maxMetrics_));
  ASSERT_TRUE(db_->AddAchCounter("42", "messages", 2));
  ASSERT_TRUE(db_->SetAchCounter("42", "sub_months", 7));
  ASSERT_TRUE(db_->AddAchMark("42", 2, "attend"));
  ASSERT_TRUE(db_->GrantAch({"42", "both", "New both", At("2025-02-02T00:00:00Z"), 3, false}));

  // The id is trimmed to "42", and the login anna_x pulls "@anna_x" into it: messages add to 7,
  // sub_months keeps the larger 7, only_old comes over, and attend on stream 2 counts once, so two
  // streams remain.
  EXPECT_EQ(Touch(" 42 ", "anna_x", "Anna_X", At("2025-03-01T00:00:00Z")), "42");
  EXPECT_EQ(db_->AchCounters("42").value(),
            (std::map<std::string, double>{{"messages", 7}, {"sub_months", 7}, {"only_old", 1}}));
  EXPECT_EQ(db_->AchMarkCounts("42").value(), (std::map<std::string, int64_t>{{"attend", 2}}));
  // Of the two "both" grants the id's own "New both" stays; "first" comes over with its Notified
  // flag.
  auto grants = db_->AchGrants("42").value();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].Name, "New both");
  EXPECT_EQ(grants[1].Name, "Old name");
  EXPECT_TRUE(grants[1].Notified);
  auto merged = db_->AchViewerBySubject("42").value().value();
  // The merged viewer keeps the earlier FirstSeen of the two and the latest LastSeen of all
  // touches.
  EXPECT_EQ(merged.FirstSeen, At("2025-01-01T00:00:00Z"));
  EXPECT_EQ(merged.LastSeen, At("2025-03-01T00:00:00Z"));
  EXPECT_EQ(merged.Login, "anna_x");
  // After the merge no table keeps a row under the old "@" subject.
  for (const char* t : {"ach_viewers", "ach_counters", "ach_marks", "ach_granted"})
    EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + t + " WHERE subject = '@anna_x'"), 0) << t;

  // Without an "@" subject to merge nothing changes.
  EXPECT_EQ(Touch("43", "nobody", ""), "43");
}

// The name-only touch makes an "@" subject; the id 7 with the same name key takes it over, so
// neither "@maria" nor a second viewer exists.
TEST_F(AchStoreTest, TouchUpdatesAndLookups) {
  Touch("", "", "Мария Ёлкина", At("2025-02-01T00:00:00Z"));
  Touch("7", "maria", "Мария Ёлкина", At("2025-02-01T00:00:00Z"));
  // An older time lowers FirstSeen but not LastSeen, and empty login and name keep the stored
  // ones.
  Touch("7", "", "", At("2025-01-01T00:00:00Z"));
  auto v = db_->AchViewerBySubject("7").value().value();
  EXPECT_EQ(v.Login, "maria");
  EXPECT_EQ(v.FirstSeen, At("2025-01-01T00:00:00Z"));
  EXPECT_EQ(v.LastSeen, At("2025-02-01T00:00:00Z"));
  EXPECT_FALSE(db_->AchViewerBySubject("@maria").value().has_value());

  Touch("", "", "twin", At("2025-03-01T00:00:00Z"));
  Touch("8", "other", "Twin");
  // Lookup goes by name key, so "@TWIN" finds the viewer 8 that absorbed "@twin"; a blank query
  // finds nothing.
  EXPECT_EQ(db_->FindAchViewer("@TWIN").value()->Subject, "8");
  EXPECT_EQ(db_->FindAchViewer("мария ёлкина").value()->Subject, "7");
  EXPECT_FALSE(db_->FindAchViewer("  ").value().has_value());
  EXPECT_EQ(Touch("", "", "Twin"), "8");  // a name seen before finds its viewer

  // Blanks trim to nothing and a lone "@" gives no login, so the touch is refused.
  auto none = db_->TouchAchViewer(" ", "@", " ", Time{}, maxMetrics_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "viewer without id and name");
  EXPECT_EQ(db_->AchViewerCount().value(), 2);  // "@twin" merged into "8"

  // Same key, one with an id: the id wins over a newer, login-matching row.
  auto c = Conn::Open(path_).value();
  // Both raw rows share the key "zed"; "@zed" has the later last-seen time and a matching login,
  // yet the row with id 9 is found.
  ASSERT_TRUE(c->ExecScript(
      "INSERT INTO ach_viewers VALUES ('@zed', '', 'zed', 'zed', 'zed', '2025-01-01T00:00:00Z', '2030-01-01T00:00:00Z');"
      "INSERT INTO ach_viewers VALUES ('9', '9', 'z9', 'Zed', 'zed', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');"));
  EXPECT_EQ(db_->FindAchViewer("Zed").value()->Subject, "9");
  EXPECT_EQ(db_->AchViewers().value().front().Subject, "7");
}

TEST_F(AchStoreTest, CountersMarksAndGrants) {
  // AddAchCounter returns the running sum: 2.5, then 2.5 + 1 = 3.5.
  EXPECT_EQ(db_->AddAchCounter("s", "m", 2.5).value(), 2.5);
  EXPECT_EQ(db_->AddAchCounter("s", "m", 1).value(), 3.5);
  ASSERT_TRUE(db_->SetAchCounter("s", "peak", 10));
  now_ += std::chrono::hours(1);
  // Neither 5 nor an equal 10 raises the peak, so value and updated_at stay from the set an hour
  // before now_ (15:04:05).
  for (double lower : {5.0, 10.0}) ASSERT_TRUE(db_->RaiseAchCounter("s", "peak", lower));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ach_counters WHERE metric = 'peak' AND value = 10 AND "
                   "updated_at = '2025-03-01T15:04:05Z'"),
            1);
  // A larger value raises it and stamps the current time, 16:04:05.
  ASSERT_TRUE(db_->RaiseAchCounter("s", "peak", 11));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ach_counters WHERE metric = 'peak' AND value = 11 AND "
                   "updated_at = '2025-03-01T16:04:05Z'"),
            1);

  // A mark is added once per subject, stream and kind; HasAchMark asks by stream and kind only.
  EXPECT_TRUE(db_->AddAchMark("s", 5, "first").value());
  EXPECT_FALSE(db_->AddAchMark("s", 5, "first").value());
  EXPECT_TRUE(db_->HasAchMark(5, "first").value());
  EXPECT_FALSE(db_->HasAchMark(5, "top").value());

  // Only the first grant of an achievement to a subject counts; the second, with another name and
  // time, changes nothing, and the zero time became now_.
  EXPECT_TRUE(db_->GrantAch({"s", "a1", "First", Time{}, 0, false}).value());
  EXPECT_FALSE(db_->GrantAch({"s", "a1", "Second", At("2020-01-01T00:00:00Z"), 0, false}).value());
  auto g = db_->AchGrants("s").value();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Name, "First");
  EXPECT_EQ(g[0].GrantedAt, now_);
  ASSERT_TRUE(db_->MarkAchNotified("s", "a1"));
  EXPECT_TRUE(db_->AchGrants("s").value()[0].Notified);

  ASSERT_TRUE(db_->GrantAch({"s", "rebuilt", "R", now_, -1, true}));
  ASSERT_TRUE(db_->GrantAch({"#streamer", "a1", "S", now_, 0, true}));
  ASSERT_TRUE(db_->GrantAch({"t", "a1", "T", now_ + std::chrono::hours(2), 0, true}));
  Time from = now_, to = now_ + std::chrono::hours(1);
  // Grants at now_ fall in the window, the one two hours later does not; the flag drops one of the
  // three, and a zero end finds none.
  EXPECT_EQ(db_->AchGrantsBetween(from, to, false).value().size(), 3u);
  EXPECT_EQ(db_->AchGrantsBetween(from, to, true).value().size(), 2u);
  EXPECT_TRUE(db_->AchGrantsBetween(from, Time{}, false).value().empty());
  // a1 has three grants yet counts 2, so one of them is left out of the counts.
  EXPECT_EQ(db_->AchGrantCounts().value(), (std::map<std::string, int64_t>{{"a1", 2}, {"rebuilt", 1}}));
  // DeleteAchGrantsOf drops an achievement for every subject, RevokeAch one subject's grant.
  ASSERT_TRUE(db_->DeleteAchGrantsOf("a1"));
  ASSERT_TRUE(db_->RevokeAch("s", "rebuilt"));
  EXPECT_TRUE(db_->AchGrantCounts().value().empty());
}

TEST_F(AchStoreTest, SearchLimitsAndLiteralWildcards) {
  for (int i = 0; i < 60; ++i) Touch("id" + std::to_string(i), "user" + std::to_string(i), "");
  Touch("x", "under_score", "");
  ASSERT_TRUE(db_->GrantAch({"id7", "a", "A", now_, 0, false}));
  // A limit of 0, above 200 or negative falls back to 50; 200 itself returns all 61 viewers.
  for (int limit : {0, 201, -1}) EXPECT_EQ(db_->SearchAchViewers("", limit).value().size(), 50u) << limit;
  EXPECT_EQ(db_->SearchAchViewers("", 200).value().size(), 61u);
  // The match ignores case, and the one granted viewer, id7, comes first.
  auto top = db_->SearchAchViewers("USER", 1).value();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].Subject, "id7");
  EXPECT_EQ(top[0].Granted, 1);
  // "_" and "%" match literally: only under_score contains "_", and no login contains "%".
  auto us = db_->SearchAchViewers("_", 0).value();
  ASSERT_EQ(us.size(), 1u);
  EXPECT_EQ(us[0].Login, "under_score");
  EXPECT_TRUE(db_->SearchAchViewers("%", 0).value().empty());
}

TEST_F(AchStoreTest, DonationTotalsCountOnlyCountedDonations) {
  auto add = [&](const char* id, const char* user, double amount, bool excluded, bool recordOnly) {
    DonationRow r;
    r.ID = id;
    r.Provider = "da";
    r.User = user;
    r.UserKey = achNameKey(user);
    r.AmountMain = r.Amount = amount;
    r.Currency = "RUB";
    r.CreatedAt = now_;
    r.Excluded = excluded;
    r.RecordOnly = recordOnly;
    ASSERT_TRUE(db_->InsertDonation(r));
  };
  // Rows 4 (Excluded) and 5 (RecordOnly) are not counted, so the total is 100 + 50 + 30 = 180 over
  // three donations.
  add("1", "Ёжик", 100, false, false);
  add("2", "ежик", 50, false, false);
  add("3", "Bob", 30, false, false);
  add("4", "Bob", 1000, true, false);
  add("5", "Bob", 1000, false, true);
  auto all = db_->DonationTotal(std::nullopt).value();
  EXPECT_EQ(all.Sum, 180);
  EXPECT_EQ(all.Count, 3);
  // Blank keys select nothing rather than everything.
  auto blank = db_->DonationTotal(std::vector<std::string>{" ", ""}).value();
  EXPECT_EQ(blank.Sum, 0);
  EXPECT_EQ(blank.Count, 0);
  // "ЁЖИК" keys to "ежик", which matches both spellings: 100 + 50; "nobody" adds nothing.
  auto hedgehog = db_->DonationTotal(std::vector<std::string>{"ЁЖИК", "nobody"}).value();
  EXPECT_EQ(hedgehog.Sum, 150);
  EXPECT_EQ(hedgehog.Count, 2);
  auto byKey = db_->DonationTotalsByKey().value();
  std::map<std::string, double> sums;
  for (auto& d : byKey) sums[d.Key] = d.Sum;
  EXPECT_EQ(sums, (std::map<std::string, double>{{"ежик", 150}, {"bob", 30}}));
}

// Only messages at or after the given time, the minute-later ten, come back, oldest first, cut to
// the limit.
TEST_F(AchStoreTest, ChatMessagesFromKeepsTheOldestOldestFirst) {
  ASSERT_TRUE(db_->InsertChatMessage("", "u", "", "before", "", ""));
  now_ += std::chrono::minutes(1);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(db_->InsertChatMessage("", "u", "", std::to_string(i), "", ""));
  std::vector<std::string> texts;
  auto rows = db_->ChatMessagesFrom(now_, 3).value();
  for (auto& r : rows) texts.push_back(r.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"0", "1", "2"}));
  // Both 0 and 2001 return all 11 rows.
  for (int limit : {0, 2001}) EXPECT_EQ(db_->ChatMessagesFrom(Time{}, limit).value().size(), 11u);
}

TEST_F(AchStoreTest, ChatMessagesAscStreamsInOrder) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db_->InsertChatMessage("", "u", "", std::to_string(i), "", ""));
  std::vector<std::string> seen;
  // The callback sees each row oldest first; an error from it ends the walk and is returned as is.
  ASSERT_TRUE(db_->ChatMessagesAsc([&](const ChatMessageRow& r) -> Status {
    seen.push_back(r.Text);
    return {};
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4"}));

  seen.clear();
  auto stop = db_->ChatMessagesAsc([&](const ChatMessageRow& r) -> Status {
    seen.push_back(r.Text);
    if (seen.size() == 2) return Fail("enough");
    return {};
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "enough");
  EXPECT_EQ(seen.size(), 2u);

  // A callback that calls the store gets an error, not a deadlock, and the
  // store works again afterwards.
  auto nested = db_->ChatMessagesAsc([&](const ChatMessageRow&) -> Status {
    auto n = db_->ChatMessageCount();
    if (!n) return Fail(n.error());
    return {};
  });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "sql: database called again while this thread holds the connection");
  EXPECT_EQ(db_->ChatMessageCount().value(), 5);

  ASSERT_TRUE(db_->InsertChatEvent("a", "{}"));
  ASSERT_TRUE(db_->InsertChatEvent("b", "{}"));
  auto ev = db_->ChatEventsAsc().value();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Kind, "a");
}

// The walks hold the connection a page at a time: order, a stop from the
// callback and a nested call behave alike on every page, the last one short.
TEST_F(AchStoreTest, PagedWalksSeeEveryRowInOrderAcrossPages) {
  const int n = 1300;  // two whole pages and a short one
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(db_->InsertChatMessage("", "u", "", std::to_string(i), "", ""));
    // Every third pull has an empty user id, which the walk checks row by row.
    ASSERT_TRUE(db_->InsertGachaHistory(i % 3 ? "7" : "", "u", "pack", std::to_string(i), "Карта", "common"));
  }
  std::vector<int64_t> messages, pulls;
  ASSERT_TRUE(db_->ChatMessagesAsc([&](const ChatMessageRow& r) -> Status {
    messages.push_back(std::stoll(r.Text));
    return {};
  }));
  ASSERT_TRUE(db_->GachaHistoryAsc([&](const GachaHistoryRow& r) -> Status {
    pulls.push_back(std::stoll(r.ItemID));
    EXPECT_EQ(r.UserID, std::stoll(r.ItemID) % 3 ? "7" : "");
    EXPECT_FALSE(IsZero(r.CreatedAt));
    return {};
  }));
  std::vector<int64_t> want(n);
  for (int i = 0; i < n; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(messages, want);
  EXPECT_EQ(pulls, want);

  // A stop at row 600 and another at row 1299, on the short last page, end the walk at exactly
  // that row.
  for (int at : {600, 1299}) {
    int seen = 0;
    auto stop = db_->GachaHistoryAsc([&](const GachaHistoryRow&) -> Status {
      if (++seen == at) return Fail("enough");
      return {};
    });
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().Message(), "enough");
    EXPECT_EQ(seen, at);
    seen = 0;
    auto nested = db_->ChatMessagesAsc([&](const ChatMessageRow&) -> Status {
      if (++seen < at) return {};
      auto c = db_->ChatMessageCount();
      return c ? Status{} : Fail(c.error());
    });
    ASSERT_FALSE(nested) << at;
    EXPECT_EQ(nested.error().Message(), "sql: database called again while this thread holds the connection");
  }
  EXPECT_EQ(db_->ChatMessageCount().value(), n) << "the store works after a stopped walk";
}

// One batch is one transaction: a viewer whose id takes over his name-only
// record merges inside it, a failure of the batch leaves nothing of it, and
// the store cannot be called from inside.
TEST_F(AchStoreTest, AWriteBatchIsOneTransaction) {
  // A name-only viewer with 4 messages, which the id touch inside the batch takes over.
  const std::string early = Touch("", "", "Ann");
  ASSERT_TRUE(db_->AddAchCounter(early, "messages", 4));
  ASSERT_TRUE(db_->AchWrite([&](AchWriter& w) -> Status {
    auto subject = w.TouchAchViewer("42", "", "Ann", Time{}, maxMetrics_);
    EXPECT_TRUE(subject) << subject.error().Message();
    EXPECT_EQ(subject.value_or(""), "42");
    // RaiseAchCounter sees the merged 4 within the batch, so 3 leaves it at 4.
    EXPECT_TRUE(w.RaiseAchCounter("42", "messages", 3));  // below the merged 4: stays
    EXPECT_TRUE(w.RaiseAchCounter("42", "night", 2));
    EXPECT_FALSE(w.HasAchMark(9, "first").value());
    EXPECT_TRUE(w.AddAchMark("42", 9, "first").value());
    EXPECT_TRUE(w.HasAchMark(9, "first").value());
    EXPECT_FALSE(w.AddAchMark("42", 9, "first").value()) << "once per stream";
    EXPECT_TRUE(w.GrantAch({"42", "chat-1", "Ann", Time{}, -1, true}).value());
    EXPECT_FALSE(w.GrantAch({"42", "chat-1", "Ann", Time{}, -1, true}).value());
    // Calling the store from inside the batch fails instead of waiting for the held connection.
    auto inside = db_->AchViewerCount();
    EXPECT_FALSE(inside);
    return {};
  }));
  EXPECT_EQ(db_->AchCounters("42").value(), (std::map<std::string, double>{{"messages", 4}, {"night", 2}}));
  EXPECT_FALSE(db_->AchViewerBySubject(early).value()) << "merged into the id";
  EXPECT_EQ(db_->AchMarkCounts("42").value(), (std::map<std::string, int64_t>{{"first", 1}}));
  ASSERT_EQ(db_->AchGrants("42").value().size(), 1u);

  // The callback's error rolls back the whole batch: Bob is never stored and messages stays at 4,
  // not 50.
  auto failed = db_->AchWrite([&](AchWriter& w) -> Status {
    EXPECT_TRUE(w.TouchAchViewer("", "", "Bob", Time{}, maxMetrics_));
    EXPECT_TRUE(w.RaiseAchCounter("42", "messages", 50));
    return Fail("changed my mind");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "changed my mind");
  EXPECT_FALSE(db_->FindAchViewer("Bob").value());
  EXPECT_EQ(db_->AchCounters("42").value().at("messages"), 4);
}

}  // namespace
}  // namespace qelm::storage
