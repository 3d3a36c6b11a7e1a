// The download manifest's reader: any text parses or fails with an error value.
#include <cstdint>
#include <string_view>

#include "models/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    auto manifest = parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (manifest)
        for (const char* code : {"de", "ar", "en"}) (void)packs_for_language(*manifest, code);
    return 0;
}
