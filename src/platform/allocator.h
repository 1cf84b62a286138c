#pragma once
// The memory allocator's settings for a program that runs for hours.

namespace qelm::platform {

// Keeps the allocator to two arenas unless MALLOC_ARENA_MAX says otherwise;
// call before any thread starts. The allocator's default (an arena per
// thread, up to eight per core) keeps what busy threads free: a stream's
// chat, built on one thread and sent and freed on others, grew the resident
// size without end while the live heap stayed near 15 MB. Returns the arena
// limit in force (0: the allocator's own choice).
int LimitAllocatorArenas();

}  // namespace qelm::platform
