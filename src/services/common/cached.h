#pragma once
// A plugin's settings record as read from its file, kept after the first
// read. A failed read keeps nothing, so the next call reads the file again.
// Not locked: the plugin guards it with its own lock.
#include <optional>
#include <utility>

#include "core/error.h"

namespace qelm::plugin {

template <class T>
class Cached {
 public:
  // A copy of the kept record, read by load() first when there is none.
  template <class Load>
  Result<T> Get(Load&& load) {
    if (!value_) {
      auto read = load();
      if (!read) return Fail(read.error());
      value_ = std::move(*read);
    }
    return *value_;
  }
  // The record just written, kept in place of what was read.
  void Set(T value) { value_ = std::move(value); }

 private:
  std::optional<T> value_;
};

}  // namespace qelm::plugin
