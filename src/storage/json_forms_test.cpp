/*
 * Pins the wire format of the JSON forms in one test. It checks the exact dump of an empty history
 * page and of a stream with one time set, that the derived viewer-search form keeps the base keys
 * first, and that parsing a query with missing keys leaves them at zero. Every check dumps through
 * ordered_json, so the expected strings also pin the key order.
 */
#include "storage/ach_store.h"
#include "storage/chat_store.h"
#include "storage/donations_store.h"
#include "storage/json_forms.h"

#include <gtest/gtest.h>

namespace qelm::storage {
namespace {

TEST(JSONFormsTest, KeysInFieldOrderAndTimesAsRFC3339) {
  ChatHistoryPage page;
  page.NextCursor = 7;
  // Empty vectors come out as [], and the unset HasMore comes out as false.
  EXPECT_EQ(ordered_json(page).dump(), R"({"messages":[],"events":[],"nextCursor":7,"hasMore":false})");

  StreamRow s;
  s.ID = 3;
  s.StartedAt = ParseRFC3339("2025-03-01T15:04:05Z").value();
  s.Source = "twitch";
  // Only StartedAt is set, so endedAt and lastSeenAt both show the zero-time text.
  EXPECT_EQ(ordered_json(s).dump(),
            R"({"id":3,"startedAt":"2025-03-01T15:04:05Z","endedAt":"0001-01-01T00:00:00Z",)"
            R"("lastSeenAt":"0001-01-01T00:00:00Z","source":"twitch","title":""})");

  AchViewerSearch v;
  v.Subject = "@a";
  v.Granted = 2;
  auto j = ordered_json(v);
  EXPECT_EQ(j.begin().key(), "subject");
  EXPECT_EQ(j["granted"], 2);

  // "author" is missing here, so Author should stay the empty string.
  auto q = json::parse(R"({"beforeId":5,"search":"x","events":true})").get<ChatHistoryQuery>();
  EXPECT_EQ(q.BeforeID, 5);
  EXPECT_EQ(q.Search, "x");
  EXPECT_TRUE(q.Events);
  EXPECT_EQ(q.Author, "");
}

}  // namespace
}  // namespace qelm::storage
