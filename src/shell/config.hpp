#pragma once
// The shell's compiled-in configuration: name, version, identifier, the
// "main" window, the content security policy, the icon, the permission
// table and the page files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace quorvel::shell {

struct WindowDefinition {
    WindowProperties properties;
    double min_width = 0;  // logical pixels; 0: no minimum
    double min_height = 0;
};

struct RgbaIcon {
    std::vector<std::uint8_t> pixels;  // R, G, B, A per pixel, rows from the top
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string csp;
    std::string description;
    std::string package_name;
    std::vector<WindowDefinition> windows;  // created by the shell when its loop is ready
    std::optional<RgbaIcon> icon;           // the default window icon; absent when it cannot be read
    AssetTable assets;
    PermissionTable permissions;
};

// Builds the configuration from the compiled-in files and `assets`. A
// compiled-in value that does not parse throws (fatal to the caller).
ShellConfig build_app_context(AssetTable assets);

// The text of a compiled-in file ("app.json", "bridge.js", ...); throws when absent.
std::string_view embedded_file(std::string_view name);

}  // namespace quorvel::shell
