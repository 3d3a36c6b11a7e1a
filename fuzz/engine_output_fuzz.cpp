// The readers of the speech engine's JSON results, as its output buffer hands them over.
#include <cstdint>
#include <string_view>

#include "speech/engine_binding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    (void)read_transcript(json);
    (void)read_stream_update(json);
    return 0;
}
