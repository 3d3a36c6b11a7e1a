#pragma once
// Whole clips are held in memory; one that could never fit is refused
// up front instead of being allowed to exhaust the machine.

#include "common/error.hpp"

namespace quorvel {

// Fails with "the audio is too large to hold in memory" when `sample_count`
// 32-bit samples would take more than half the machine's physical memory.
Status check_fits_in_memory(double sample_count);

inline Error too_large_for_memory() { return Error("the audio is too large to hold in memory"); }

}  // namespace quorvel
