/*
 * Tests DB's donation, stream and end-credits range queries against the StoreTest fixture, whose
 * db_ stamps rows with now_, as the asserts show. Don builds donation rows and IDs reduces results
 * to ID lists so that order can be compared. Each test fills the store with rows, then checks what
 * the queries return: paging and search, the stream lifecycle, and the chat and gacha rows that
 * fall inside a time window.
 */
#include <gtest/gtest.h>

#include "storage/ach_store.h"
#include "storage/chat_store.h"
#include "storage/donations_store.h"
#include "storage/gacha_store.h"
#include "storage/test_fixture.h"

namespace qelm::storage {
namespace {

class DonationsStoreTest : public StoreTest {
 protected:
  // Every row has provider "da" and currency "RUB", with Amount and AmountMain both set to amount.
  // An empty `at` gives a zero CreatedAt, which the tests use for a donation with no creation
  // time.
  DonationRow Don(std::string id, std::string user, const char* at, double amount = 100) {
    DonationRow r;
    r.ID = std::move(id);
    r.Provider = "da";
    r.User = user;
    r.UserKey = achNameKey(user);
    r.Amount = r.AmountMain = amount;
    r.Currency = "RUB";
    r.CreatedAt = *at ? At(at) : Time{};
    return r;
  }
  std::vector<std::string> IDs(const std::vector<DonationRow>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.ID);
    return out;
  }
  using V = std::vector<std::string>;
};

// dbTime converts to UTC and drops the fraction: 18:04:05.987+03:00 becomes 15:04:05Z. parseDBTime
// keeps a fraction it is given, and turns empty or unparsable text into the zero Time.
TEST_F(DonationsStoreTest, TimesAreStoredInUTCToTheSecond) {
  EXPECT_EQ(dbTime(Time{}), "");
  EXPECT_EQ(dbTime(At("2025-03-01T18:04:05.987+03:00")), "2025-03-01T15:04:05Z");
  EXPECT_EQ(parseDBTime("2025-03-01T15:04:05.5Z"), At("2025-03-01T15:04:05.5Z"));
  EXPECT_EQ(parseDBTime("not a time"), Time{});
  EXPECT_EQ(parseDBTime(""), Time{});
}

// A second insert with the same ID returns false and leaves the first copy as it was. Defaults are
// checked too: Source "live", ReceivedAt now_, and 10:00:00.5+01:00 stored as 09:00:00Z.
TEST_F(DonationsStoreTest, FirstCopyWins) {
  auto first = Don(" d1 ", "Anna", "2025-03-01T10:00:00.5+01:00");
  first.Message = "first";
  EXPECT_TRUE(db_->InsertDonation(first).value());
  auto second = first;
  second.Message = "second";
  second.Amount = 999;
  EXPECT_FALSE(db_->InsertDonation(second).value());
  auto got = db_->Donation(" d1 ").value();
  EXPECT_EQ(got.Message, "first");
  EXPECT_EQ(got.Amount, 100);
  EXPECT_EQ(got.Source, "live");
  EXPECT_EQ(got.ReceivedAt, now_);
  EXPECT_EQ(got.CreatedAt, At("2025-03-01T09:00:00Z"));
  // An ID of only spaces is rejected, but a non-blank ID is stored untrimmed, so " d1 " exists and
  // "d1" is not found.
  auto blank = db_->InsertDonation(Don("   ", "x", ""));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "donation id is empty");
  EXPECT_TRUE(IsNoRows(db_->Donation("d1").error()));
  EXPECT_EQ(db_->Donation("d1").error().Message(), "sql: no rows in result set");
}

// Excluded and RecordOnly rows leave RecentDonations but stay in DonationsBetween. Zero bounds
// mean no bound there, and the zero-time row sorts first. The range includes From and excludes To,
// so "c" at 12:00 is left out. Excluding or deleting an unknown ID still succeeds.
TEST_F(DonationsStoreTest, UpdateExcludeDeleteAndCounting) {
  ASSERT_TRUE(db_->InsertDonation(Don("a", "Anna", "2025-03-01T10:00:00Z")));
  auto rec = Don("b", "Bob", "2025-03-01T11:00:00Z");
  rec.RecordOnly = true;
  ASSERT_TRUE(db_->InsertDonation(rec));
  ASSERT_TRUE(db_->InsertDonation(Don("c", "Carl", "2025-03-01T12:00:00Z")));
  ASSERT_TRUE(db_->InsertDonation(Don("zero", "Zed", "")));
  ASSERT_TRUE(db_->SetDonationExcluded("c", true));
  ASSERT_TRUE(db_->SetDonationExcluded("missing", true));
  ASSERT_TRUE(db_->DeleteDonation("missing"));

  EXPECT_EQ(IDs(db_->RecentDonations(0).value()), (V{"a", "zero"}));
  EXPECT_EQ(IDs(db_->DonationsBetween(Time{}, Time{}).value()), (V{"zero", "a", "b", "c"}));
  EXPECT_EQ(IDs(db_->DonationsBetween(At("2025-03-01T10:00:00Z"), At("2025-03-01T12:00:00Z")).value()), (V{"a", "b"}));
  EXPECT_EQ(db_->DonationCount().value(), 4);

  // UpdateDonation rewrites User but keeps Provider. An unknown ID gives a no-rows error.
  auto upd = Don("a", "Anna Two", "2025-03-02T10:00:00Z", 5);
  upd.Provider = "changed";
  ASSERT_TRUE(db_->UpdateDonation(upd));
  auto a = db_->Donation("a").value();
  EXPECT_EQ(a.User, "Anna Two");
  EXPECT_EQ(a.Provider, "da");
  EXPECT_TRUE(IsNoRows(db_->UpdateDonation(Don("nope", "x", "")).error()));
  ASSERT_TRUE(db_->DeleteDonation("a"));
  EXPECT_EQ(db_->DonationCount().value(), 3);
}

// A limit of 0, a negative limit or one over 500 falls back to 50. With 601 rows, offset 500
// leaves 101. Total counts every match, whatever the page.
TEST_F(DonationsStoreTest, QueryPagesAndSearch) {
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(db_->InsertDonation(Don(fmt::format("{:04d}", i), i % 2 ? "Иван" : "Petr", "2025-03-01T10:00:00Z")));
  }
  auto msg = Don("m", "Someone", "2025-03-01T11:00:00Z");
  msg.Message = "100% love";
  ASSERT_TRUE(db_->InsertDonation(msg));
  struct Case {
    int limit, offset;
    size_t want;
  } cases[] = {{0, 0, 50}, {501, 0, 50}, {-5, 0, 50}, {500, 0, 500}, {500, 500, 101}};
  for (auto c : cases) {
    auto p = db_->QueryDonations({.Offset = c.offset, .Limit = c.limit}).value();
    EXPECT_EQ(p.Items.size(), c.want) << c.limit << "/" << c.offset;
    EXPECT_EQ(p.Total, 601);
  }
  // A negative offset starts at the top. "m", whose CreatedAt is later, comes before "0599".
  auto first = db_->QueryDonations({.Offset = -3, .Limit = 2}).value();
  EXPECT_EQ(IDs(first.Items), (V{"m", "0599"}));
  // Case folding covers only ASCII, so "иван" finds nothing. The term is trimmed, and "%" works as
  // a wildcard: "100%ve" matches "100% love".
  EXPECT_EQ(db_->QueryDonations({.Search = "petr"}).value().Total, 300);
  EXPECT_EQ(db_->QueryDonations({.Search = "иван"}).value().Total, 0);
  EXPECT_EQ(db_->QueryDonations({.Search = " Иван "}).value().Total, 300);
  EXPECT_EQ(db_->QueryDonations({.Search = "100%ve"}).value().Total, 1);
  EXPECT_EQ(db_->QueryDonations({.From = At("2025-03-01T10:30:00Z")}).value().Total, 1);
  EXPECT_EQ(db_->QueryDonations({.To = At("2025-03-01T10:30:00Z")}).value().Total, 600);
}

// StartStream cuts the start to the second and sets LastSeenAt to now_. A TouchStream with an
// empty title keeps the earlier title. ReopenStream leaves LastSeenAt at the end time. LastStream
// picks s2 even though its start equals s1's. EndStream on an unknown ID succeeds.
TEST_F(DonationsStoreTest, Streams) {
  EXPECT_FALSE(db_->LastStream().value().has_value());
  auto s1 = db_->StartStream(At("2025-03-01T10:00:00.7Z"), "twitch", "").value();
  EXPECT_EQ(s1.Title, "");
  EXPECT_EQ(s1.StartedAt, At("2025-03-01T10:00:00Z"));
  EXPECT_EQ(s1.LastSeenAt, now_);
  EXPECT_TRUE(s1.Open());
  ASSERT_TRUE(db_->TouchStream(s1.ID, At("2025-03-01T11:00:00Z"), "Title"));
  ASSERT_TRUE(db_->TouchStream(s1.ID, At("2025-03-01T11:30:00Z"), ""));
  EXPECT_EQ(db_->Stream(s1.ID).value().Title, "Title");
  ASSERT_TRUE(db_->EndStream(s1.ID, At("2025-03-01T12:00:00Z")));
  EXPECT_FALSE(db_->Stream(s1.ID).value().Open());
  ASSERT_TRUE(db_->ReopenStream(s1.ID));
  auto again = db_->Stream(s1.ID).value();
  EXPECT_TRUE(again.Open());
  EXPECT_EQ(again.LastSeenAt, At("2025-03-01T12:00:00Z"));
  auto s2 = db_->StartStream(At("2025-03-01T10:00:00Z"), "manual", "b").value();
  EXPECT_EQ(db_->LastStream().value()->ID, s2.ID);
  EXPECT_EQ(db_->ListStreams(0).value().size(), 2u);
  EXPECT_TRUE(IsNoRows(db_->Stream(999).error()));
  ASSERT_TRUE(db_->EndStream(999, now_));
}

// The 09:00 pull of "a" lies outside the window but stops Anna's in-window "a" from counting as
// new. Chat activity merges "Anna" and "ANNA" into 2 messages, keeping the user ID, badges and
// time of the first. "Bob" and "BOB" likewise merge into 2 spins. A zero To returns no events,
// while a zero From applies no lower bound.
TEST_F(DonationsStoreTest, RangeReadsForTheCredits) {
  now_ = At("2025-03-01T09:00:00Z");
  ASSERT_TRUE(db_->InsertGachaHistory("u1", "Anna", "col", "a", "A", "rare"));  // before the range
  now_ = At("2025-03-01T10:00:00Z");
  ASSERT_TRUE(db_->InsertChatMessage("", "Anna", "u1", "hi", "", R"({"b":1})"));
  ASSERT_TRUE(db_->InsertChatEvent("raid", "{}"));
  ASSERT_TRUE(db_->InsertGachaHistory("u1", "Anna", "col", "a", "A", "rare"));
  ASSERT_TRUE(db_->InsertGachaHistory("u1", "Anna", "col", "b", "B", "common"));
  ASSERT_TRUE(db_->InsertGachaHistory("u1", "Anna", "col", "b", "B", "common"));
  ASSERT_TRUE(db_->InsertGachaHistory("", "Bob", "col", "a", "A", "rare"));
  ASSERT_TRUE(db_->InsertGachaHistory("", "BOB", "col", "a", "A", "rare"));
  now_ = At("2025-03-01T10:05:00Z");
  ASSERT_TRUE(db_->InsertChatMessage("", "ANNA", "", "again", "", R"({"a":1})"));
  ASSERT_TRUE(db_->InsertChatMessage("", "Carl", "", "x", "", ""));
  Time from = At("2025-03-01T09:30:00Z"), to = At("2025-03-01T11:00:00Z");

  EXPECT_EQ(db_->ChatEventsBetween(from, to).value().size(), 1u);
  EXPECT_TRUE(db_->ChatEventsBetween(from, Time{}).value().empty());
  EXPECT_EQ(db_->ChatEventsBetween(Time{}, to).value().size(), 1u);

  auto act = db_->ChatActivityBetween(from, to).value();
  ASSERT_EQ(act.size(), 2u);
  EXPECT_EQ(act[0].Messages, 2);
  EXPECT_EQ(act[0].UserID, "u1");
  EXPECT_EQ(act[0].BadgesJSON, R"({"b":1})");
  EXPECT_EQ(act[0].FirstAt, "2025-03-01T10:00:00Z");

  auto spins = db_->GachaSpinsBetween(from, to).value();
  ASSERT_EQ(spins.size(), 2u);
  EXPECT_EQ(spins[0].UserID, "u1");
  EXPECT_EQ(spins[0].Spins, 3);
  EXPECT_EQ(spins[0].NewCards, 1);  // "a" came before the range, "b" twice
  EXPECT_EQ(spins[1].Spins, 2);
  EXPECT_EQ(spins[1].NewCards, 1);

  auto drops = db_->GachaDropsBetween(from, to).value();
  ASSERT_EQ(drops.size(), 5u);
  EXPECT_EQ(drops[0].At, "2025-03-01T10:00:00Z");
}

}  // namespace
}  // namespace qelm::storage
