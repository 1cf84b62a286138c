/*
 * Sets two glibc allocator options through mallopt, the arena count and the mmap threshold, and
 * returns the values that are in effect. A variable that is set and not empty wins over the
 * built-in constant.
 */
#include "platform/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace qelm::platform {

namespace {

// Set but empty counts as not given.
bool Given(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

AllocatorSettings TuneAllocator() {
  constexpr int kArenas = 2;
  constexpr size_t kMmapThreshold = 128 * 1024;
  AllocatorSettings s;
  // When the variable is given, mallopt is skipped and its value is only reported; if mallopt
  // returns anything but 1, the setting stays 0.
  if (Given("MALLOC_ARENA_MAX")) s.arenas = std::atoi(std::getenv("MALLOC_ARENA_MAX"));
  else if (mallopt(M_ARENA_MAX, kArenas) == 1) s.arenas = kArenas;
  if (Given("MALLOC_MMAP_THRESHOLD_")) s.mmapThreshold = std::strtoull(std::getenv("MALLOC_MMAP_THRESHOLD_"), nullptr, 10);
  else if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1) s.mmapThreshold = kMmapThreshold;
  return s;
}

}  // namespace qelm::platform
