// settings.json as read at start-up: any content gives settings, never a crash.
#include <cstdint>
#include <cstdlib>

#include "context/settings.hpp"
#include "fuzz_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    fuzz::MemoryFile file(data, size);
    const Settings settings = read_settings(file.path());
    // What is read is written back exactly so and reads the same.
    const std::string text = settings_text(settings);
    fuzz::MemoryFile again(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!(read_settings(again.path()) == settings)) std::abort();
    return 0;
}
