#include "platform/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace qelm::platform {

int LimitAllocatorArenas() {
  constexpr int kArenas = 2;
  if (const char* given = std::getenv("MALLOC_ARENA_MAX"); given != nullptr && *given != '\0') {
    return std::atoi(given);
  }
  return mallopt(M_ARENA_MAX, kArenas) == 1 ? kArenas : 0;
}

}  // namespace qelm::platform
