#include "core/common/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace pl::common {

bool GiveMemoryBack() { return malloc_trim(0) != 0; }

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
