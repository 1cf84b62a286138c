#include "storage/chat_writer.h"

#include <algorithm>
#include <span>

#include "core/task_group.h"
#include "storage/db.h"

namespace qelm::storage {

namespace {

// A batch holds one line at least, and the queue one batch.
ChatWriterOptions sane(ChatWriterOptions o) {
  o.BatchLines = std::max<size_t>(o.BatchLines, 1);
  o.QueueLines = std::max(o.QueueLines, o.BatchLines);
  return o;
}

}  // namespace

ChatWriter::ChatWriter(std::shared_ptr<DB> db, Outcome onLine, ChatWriterOptions opts)
    : db_(std::move(db)), onLine_(std::move(onLine)), opts_(sane(opts)) {
  thread_ = core::StartThread([this] { loop(); });
}

ChatWriter::~ChatWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChatWriter::Add(ChatMessageRow row) {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return queue_.size() < opts_.QueueLines || stopping_; });
    queue_.push_back(std::move(row));
    ++added_;
  }
  changed_.notify_all();
}

void ChatWriter::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = added_;
  if (finished_ >= target) return;
  flushTo_ = std::max(flushTo_, target);
  changed_.notify_all();
  changed_.wait(lock, [&] { return finished_ >= target; });
}

void ChatWriter::loop() {
  std::vector<ChatMessageRow> batch;
  batch.reserve(opts_.BatchLines);
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    // Gather more lines unless someone waits for these or the batch is full.
    const auto due = std::chrono::steady_clock::now() + opts_.BatchWait;
    changed_.wait_until(lock, due, [&] {
      return queue_.size() >= opts_.BatchLines || flushTo_ > finished_ || stopping_;
    });
    const size_t n = std::min(queue_.size(), opts_.BatchLines);
    std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(batch));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    changed_.notify_all();  // room for a waiting Add
    store(batch);
    batch.clear();
    lock.lock();
    finished_ += n;
    changed_.notify_all();
  }
}

void ChatWriter::store(std::vector<ChatMessageRow>& batch) {
  Status st = db_->InsertChatMessages(batch);
  if (st || batch.size() == 1) {
    for (size_t i = 0; i < batch.size(); ++i) onLine_(st);
    return;
  }
  // One refused line must not take its neighbours with it: alone, each line
  // gets its own outcome, as it did with a commit per line.
  for (auto& row : batch) onLine_(db_->InsertChatMessages(std::span(&row, 1)));
}

}  // namespace qelm::storage
