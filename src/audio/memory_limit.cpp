#include "audio/memory_limit.hpp"

#include <unistd.h>

namespace quorvel {

Status check_fits_in_memory(double sample_count) {
    static const double limit = [] {
        long pages = ::sysconf(_SC_PHYS_PAGES);
        long page_size = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return 2.0 * (1ull << 30);  // unknown: as if 16 GiB
        // One clip may take half the memory: a file's samples and their mono mix live side by side.
        return static_cast<double>(pages) * static_cast<double>(page_size) / 2 / sizeof(float);
    }();
    if (!(sample_count <= limit)) return too_large_for_memory();
    return {};
}

}  // namespace quorvel
