#pragma once
// Files compiled into the program at build time (generated source).

#include <span>
#include <string_view>
#include <vector>

namespace quorvel::shell::embedded {

struct File {
    std::string_view name;
    std::span<const unsigned char> bytes;
};

// The page files keyed by request path, each one Brotli stream.
const std::vector<File>& assets();
// Plain files: the shell configuration, the injected bridge script, the icon.
const std::vector<File>& files();
// CSP hash sources of the main page's script, the bridge and the dictation script.
const std::vector<std::string_view>& script_hashes();

}  // namespace quorvel::shell::embedded
