// Runs the fuzz target over files (a folder stands for the files in it), then over
// seeded random mutations of them (byte flips, overwritten length fields, truncations),
// for builds without libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  int mutations = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--mutations" && i + 1 < argc) mutations = std::stoi(argv[++i]);
    else if (std::filesystem::is_directory(argv[i]))
      for (const auto& entry : std::filesystem::directory_iterator(argv[i])) files.push_back(entry.path().string());
    else files.emplace_back(argv[i]);
  }
  std::mt19937 rng(12345);
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << path << '\n';
      return 1;
    }
    const std::vector<std::uint8_t> original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(original.data(), original.size());
    if (original.empty()) continue;
    for (int m = 0; m < mutations; ++m) {
      auto bytes = original;
      // Mostly damage the header and the first variables, where the lengths are.
      std::uniform_int_distribution<std::size_t> near(0, std::min<std::size_t>(bytes.size() - 1, 4096));
      std::uniform_int_distribution<std::size_t> anywhere(0, bytes.size() - 1);
      switch (m % 4) {
        case 0: bytes[near(rng)] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: {
          const std::uint32_t value = rng() % 2 ? 0xffffffffu : static_cast<std::uint32_t>(rng() % 1024);
          const auto at = near(rng);
          std::memcpy(bytes.data() + at, &value, std::min<std::size_t>(4, bytes.size() - at));
          break;
        }
        case 2: bytes.resize(anywhere(rng)); break;
        case 3: bytes[anywhere(rng)] = static_cast<std::uint8_t>(rng()); break;
      }
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
  }
  std::cout << "ran " << files.size() << " inputs with " << mutations << " mutations each\n";
  return 0;
}
