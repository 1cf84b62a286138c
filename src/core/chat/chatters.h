#pragma once
// The chatters seen in a stream, packed: a busy stream has tens of
// thousands, each a few short texts, and kept as a Chatter (three strings
// and a flag) plus a hash map node of its id they cost well over 200 bytes
// apiece. Here the texts of all of them share one buffer, each chatter is a
// small record pointing into it, and the id index is an open-addressing
// table of record numbers: about the texts' own length plus 20 bytes.
//
// Order is the order chatters were first seen (or given); a chatter seen
// again keeps its place and takes the newer login, name and flag. Not
// thread-safe: the owner locks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/types.h"

namespace qelm::chat {

class ChatterList {
 public:
  // Adds the chatter, or updates the one of that id in place; false when
  // the list is as it was (a chatter seen again, nothing of it new).
  bool Upsert(std::string_view id, std::string_view login, std::string_view displayName, bool isBot);
  // Replaces the list; of several entries with one id the first stays.
  void Assign(const std::vector<Chatter>& chatters);
  void Clear();

  size_t Size() const { return entries_.size(); }
  std::vector<Chatter> ToVector() const;
  // Heap bytes the list holds (its buffers' capacities).
  size_t HeapBytes() const;

 private:
  struct Entry {
    uint32_t at;  // the id, then the login, then the name, in text_
    uint16_t idLen, loginLen, nameLen;
    bool bot;
  };
  std::string_view id(const Entry& e) const { return {text_.data() + e.at, e.idLen}; }
  // The slot of id in slots_: its entry's, or the free slot it would take.
  size_t find(std::string_view id) const;
  void append(Entry& e, std::string_view id, std::string_view login, std::string_view name);
  void grow();
  void compact();

  std::string text_;
  std::vector<Entry> entries_;
  // Entry number + 1, 0 for a free slot; a power of two, at most half full.
  std::vector<uint32_t> slots_;
  size_t garbage_ = 0;  // bytes of text_ no entry points at any more
};

}  // namespace qelm::chat
