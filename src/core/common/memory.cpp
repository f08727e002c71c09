#include "core/common/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

// The programs run on tcmalloc where it is linked (or preloaded); its calls are looked up weakly
// so that a build without it (the sanitizer builds) keeps glibc's allocator and its trim.
extern "C" {
void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));
void MallocExtension_MarkThreadIdle(void) __attribute__((weak));
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
int MallocExtension_SetNumericProperty(const char* property, size_t value) __attribute__((weak));
}

namespace pl::common {
namespace {

// Free spans go back to the system as they are freed, as glibc gives back its large blocks: an
// idle console must not keep the peak of its last big job until the next housekeeping run.
const bool decommit_freed_spans = [] {
    return MallocExtension_SetNumericProperty &&
           MallocExtension_SetNumericProperty("tcmalloc.aggressive_memory_decommit", 1) != 0;
}();

}  // namespace

bool GiveMemoryBack() {
    if (MallocExtension_ReleaseFreeMemory && MallocExtension_GetNumericProperty) {
        // This thread's cache first, so that its blocks reach the page heap that is given back.
        if (MallocExtension_MarkThreadIdle) MallocExtension_MarkThreadIdle();
        size_t before = 0, after = 0;
        (void)MallocExtension_GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &before);
        MallocExtension_ReleaseFreeMemory();
        (void)MallocExtension_GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &after);
        return after > before;
    }
    return malloc_trim(0) != 0;
}

int64_t FreeHeldBytes() {
    if (MallocExtension_GetNumericProperty) {
        size_t total = 0;
        for (const char* p : {"tcmalloc.pageheap_free_bytes", "tcmalloc.central_cache_free_bytes",
                              "tcmalloc.transfer_cache_free_bytes", "tcmalloc.thread_cache_free_bytes"}) {
            size_t v = 0;
            if (MallocExtension_GetNumericProperty(p, &v)) total += v;
        }
        return static_cast<int64_t>(total);
    }
    return static_cast<int64_t>(mallinfo2().fordblks);
}

bool OnTcmalloc() { return MallocExtension_ReleaseFreeMemory != nullptr; }

int64_t ResidentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return 0;
    long long pages_total = 0, pages_resident = 0;
    const int got = std::fscanf(f, "%lld %lld", &pages_total, &pages_resident);
    std::fclose(f);
    if (got != 2) return 0;
    return static_cast<int64_t>(pages_resident) * sysconf(_SC_PAGESIZE);
}

}  // namespace pl::common
