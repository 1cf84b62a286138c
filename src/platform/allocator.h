#pragma once
// The memory allocator's settings for a program that runs for hours.
#include <cstddef>

namespace qelm::platform {

struct AllocatorSettings {
  int arenas = 0;                 // 0: the allocator's own choice
  size_t mmapThreshold = 0;       // 0: the allocator's own, moving threshold
};

// Call before any thread starts. Each setting yields to its environment
// variable (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_) when one is set.
//
// Two arenas: the allocator's default (an arena per thread, up to eight per
// core) keeps what busy threads free — a stream's chat, built on one thread
// and sent and freed on others, grew the resident size without end while the
// live heap stayed near 15 MB.
//
// A fixed mapping threshold of 128 KiB: by default every large block freed
// raises the threshold to its size, so the chat state (hundreds of kilobytes
// with thousands of chatters, encoded several times a second) moves into the
// heap, where the small long-lived records allocated between two states pin
// the freed space; the resident size then grew three times as fast as the
// live heap. Blocks this large are mapped and given back when freed.
AllocatorSettings TuneAllocator();

}  // namespace qelm::platform
