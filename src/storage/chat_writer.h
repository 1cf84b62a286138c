#pragma once
// The chat history's writer: one thread that stores chat lines in batches,
// a transaction per batch, so the thread reading the chat does not wait for
// a commit (and on disk for an fsync) per line. Chat lines are not money:
// a power cut may lose the last batch not yet committed; a clean stop loses
// nothing, since Flush and the destructor store every line handed over.
// Everything else in the database keeps its own commit per write.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "storage/chat_store.h"

namespace qelm::storage {

class DB;

struct ChatWriterOptions {
  // A batch is committed once it holds this many lines, or once its first
  // line has waited BatchWait, whichever comes first.
  size_t BatchLines = 256;
  std::chrono::milliseconds BatchWait{100};
  // Lines waiting at most; Add waits while this many are queued, so a slow
  // disk holds the reader back instead of losing lines.
  size_t QueueLines = 4096;
};

class ChatWriter {
 public:
  // onLine gets every line's outcome in the order the lines were added, on
  // the writer's thread.
  using Outcome = std::function<void(const Status&)>;
  ChatWriter(std::shared_ptr<DB> db, Outcome onLine, ChatWriterOptions opts = {});
  // Stores what is still queued, then ends the thread.
  ~ChatWriter();
  ChatWriter(const ChatWriter&) = delete;
  ChatWriter& operator=(const ChatWriter&) = delete;

  // Queues a line; waits while the queue is full. Lines are stored in the
  // order they were added.
  void Add(ChatMessageRow row);
  // Returns once every line added before the call has been stored (or has
  // failed and been reported); commits at once instead of waiting out the
  // batch's time.
  void Flush();

 private:
  void loop();
  void store(std::vector<ChatMessageRow>& batch);

  const std::shared_ptr<DB> db_;
  const Outcome onLine_;
  const ChatWriterOptions opts_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ChatMessageRow> queue_;
  uint64_t added_ = 0;     // lines ever added
  uint64_t finished_ = 0;  // lines whose outcome has been reported
  uint64_t flushTo_ = 0;   // a Flush waits for finished_ to reach this
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace qelm::storage
