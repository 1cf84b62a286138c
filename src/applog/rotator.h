#pragma once
// Byte sinks of the log: the size-rotated file and the writers around it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qelm::applog {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view chunk) = 0;
};

// qelm.log that moves aside to qelm.1.log (and on up to keep) before a
// write would take it past max bytes. A chunk is never split: one larger
// than max lands whole in an empty file.
class Rotator : public Sink {
 public:
  static Result<std::unique_ptr<Rotator>> Open(std::string path, std::int64_t max, int keep);
  ~Rotator() override;
  Status Write(std::string_view chunk) override;
  Status Close();

 private:
  Rotator(std::string path, std::int64_t max, int keep) : path_(std::move(path)), max_(max), keep_(keep) {}
  Status OpenFile();
  Status Rotate();

  std::mutex mu_;
  std::string path_;
  std::int64_t max_;
  int keep_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// Passes every chunk through the redaction patterns before the inner sink.
class RedactingWriter : public Sink {
 public:
  explicit RedactingWriter(std::shared_ptr<Sink> inner) : inner_(std::move(inner)) {}
  Status Write(std::string_view chunk) override;

 private:
  std::shared_ptr<Sink> inner_;
};

// Writes to first, then, only when that worked, to second.
class FanOut : public Sink {
 public:
  FanOut(std::shared_ptr<Sink> first, std::shared_ptr<Sink> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Status Write(std::string_view chunk) override;

 private:
  std::shared_ptr<Sink> first_, second_;
};

class StderrSink : public Sink {
 public:
  Status Write(std::string_view chunk) override;
};

// Writes all of data to fd, retrying on interruption.
Status WriteFD(int fd, std::string_view data);

}  // namespace qelm::applog
