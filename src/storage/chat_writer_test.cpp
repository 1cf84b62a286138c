#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/chat_store.h"
#include "storage/chat_writer.h"
#include "storage/test_fixture.h"

namespace qelm::storage {
namespace {

using namespace std::chrono_literals;

ChatMessageRow Line(const std::string& text) { return ChatMessageRow{0, "", "u", "", text, "", "", ""}; }

class ChatWriterTest : public StoreTest {
 protected:
  // The stored texts, oldest first.
  std::vector<std::string> Stored() {
    auto rows = db_->ListChatMessages(100000).value();
    std::vector<std::string> texts;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) texts.push_back(it->Text);
    return texts;
  }
  void Side(const std::string& sql) {
    auto c = Conn::Open(path_).value();
    ASSERT_TRUE(c->ExecScript(sql));
  }
  // Outcomes as the writer reported them: "" for a stored line.
  std::mutex mu_;
  std::vector<std::string> outcomes_;
  ChatWriter::Outcome Record() {
    return [this](const Status& st) {
      std::lock_guard lock(mu_);
      outcomes_.push_back(st ? "" : st.error().Message());
    };
  }
};

// A batch's time is an hour here: only Flush or the end can have committed.
TEST_F(ChatWriterTest, EveryLineIsStoredInOrderByFlushAndByTheEnd) {
  struct Case {
    int lines;
    bool flush;  // else the destructor alone
  };
  for (Case c : {Case{1, true}, Case{3, true}, Case{17, true}, Case{1, false}, Case{17, false}}) {
    SCOPED_TRACE(::testing::Message() << c.lines << " lines, " << (c.flush ? "flush" : "end"));
    Side("DELETE FROM chat_messages");
    std::vector<std::string> want;
    {
      ChatWriter w(db_, Record(), {.BatchLines = 4, .BatchWait = 1h, .QueueLines = 8});
      for (int i = 0; i < c.lines; ++i) {
        want.push_back("line " + std::to_string(i));
        w.Add(Line(want.back()));
      }
      if (c.flush) {
        w.Flush();
        EXPECT_EQ(Stored(), want);
      }
    }
    EXPECT_EQ(Stored(), want);
  }
  EXPECT_EQ(outcomes_, std::vector<std::string>(1 + 3 + 17 + 1 + 17, ""));
}

// The row's own time is kept: a line waiting in the queue is stored with
// the time it arrived, not the time of its batch.
TEST_F(ChatWriterTest, ALineKeepsTheTimeItWasAddedWith) {
  ChatWriter w(db_, Record(), {.BatchWait = 1h});
  auto row = Line("early");
  row.CreatedAt = "2025-03-01T15:00:00Z";
  w.Add(row);
  w.Add(Line("now"));
  w.Flush();
  auto rows = db_->ListChatMessages(2).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].CreatedAt, "2025-03-01T15:00:00Z");
  EXPECT_EQ(rows[0].CreatedAt, "2025-03-01T15:04:05Z");
}

// The writer is held inside the first line's outcome; the queue of two fills
// and the next Add waits until the writer takes lines off it, then every
// line is there, in order.
TEST_F(ChatWriterTest, AFullQueueMakesTheReaderWaitAndLosesNothing) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  bool first = true;
  ChatWriter w(
      db_,
      [&](const Status& st) {
        EXPECT_TRUE(st);
        if (std::exchange(first, false)) {
          holding.set_value();
          released.wait();
        }
      },
      {.BatchLines = 1, .BatchWait = 0ms, .QueueLines = 2});
  w.Add(Line("0"));
  holding.get_future().wait();
  w.Add(Line("1"));
  w.Add(Line("2"));
  std::atomic<bool> returned{false};
  std::jthread reader([&] {
    w.Add(Line("3"));
    returned = true;
  });
  // A correct writer keeps the reader waiting for as long as it is held;
  // the wait only gives a wrong one the time to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "a full queue took one more line";
  release.set_value();
  reader.join();
  w.Flush();
  EXPECT_EQ(Stored(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

// A refused line fails alone: its batch's other lines are stored, and each
// outcome comes in the order of the lines. A disk refusing everything fails
// every line, each reported.
TEST_F(ChatWriterTest, ARefusedLineFailsAloneAndEveryFailureIsReported) {
  Side("CREATE TRIGGER refuse BEFORE INSERT ON chat_messages WHEN NEW.text = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  {
    ChatWriter w(db_, Record(), {.BatchWait = 1h});
    for (const char* t : {"a", "bad", "b"}) w.Add(Line(t));
    w.Flush();
    EXPECT_EQ(Stored(), (std::vector<std::string>{"a", "b"}));
    Side("DROP TRIGGER refuse; CREATE TRIGGER refuse BEFORE INSERT ON chat_messages "
         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    for (const char* t : {"c", "d"}) w.Add(Line(t));
  }
  ASSERT_EQ(outcomes_.size(), 5u);
  EXPECT_EQ(outcomes_[0], "");
  EXPECT_NE(outcomes_[1].find("disk is full"), std::string::npos) << outcomes_[1];
  EXPECT_EQ(outcomes_[2], "");
  EXPECT_NE(outcomes_[3].find("disk is full"), std::string::npos);
  EXPECT_NE(outcomes_[4].find("disk is full"), std::string::npos);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ChatWriterTest, ABatchIsStoredWholeOrNotAtAll) {
  Side("CREATE TRIGGER refuse BEFORE INSERT ON chat_messages WHEN NEW.text = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<ChatMessageRow> rows{Line("x"), Line("bad")};
  EXPECT_FALSE(db_->InsertChatMessages(rows));
  EXPECT_EQ(rows[0].ID, 0) << "a rolled-back row has no id";
  EXPECT_TRUE(Stored().empty());
  rows = {Line("x"), Line("y")};
  ASSERT_TRUE(db_->InsertChatMessages(rows));
  EXPECT_GT(rows[0].ID, 0);
  EXPECT_EQ(rows[1].ID, rows[0].ID + 1);
  EXPECT_EQ(rows[1].BadgesJSON, "{}");
}

}  // namespace
}  // namespace qelm::storage
