#pragma once
// Freed heap memory given back to the system. The allocator keeps what a large job freed for
// reuse, so without this an idle console holds the peak of its biggest job.
#include <cstdint>

namespace pl::common {

// Gives the free memory of every allocator arena back; true when some was given back.
bool GiveMemoryBack();
// Freed memory the allocator holds, resident or not yet given back.
int64_t FreeHeldBytes();
// Whether the process allocates through tcmalloc (linked or preloaded) rather than glibc.
bool OnTcmalloc();
// The process's resident set in bytes; 0 when it cannot be read.
int64_t ResidentBytes();

}  // namespace pl::common
