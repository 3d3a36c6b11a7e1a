/*
 * Builds the shell's configuration from files compiled into the program. build_app_context() reads
 * app.json for the names, the windows and the policy, takes over the given asset table, decodes
 * the icon and resolves the permission table from two more files. Text files go through
 * embedded_file() and parse_embedded(), which throw when a file is absent or doesn't parse; the
 * icon alone is optional and ends up empty on failure.
 */
#include "shell/config.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "shell/embedded.hpp"

namespace quorvel::shell {
namespace {

// The file's name goes into the error, since several files are parsed this way and the parser's
// text alone wouldn't tell them apart.
Json parse_embedded(std::string_view name) {
    auto json = parse_json_strict(embedded_file(name));
    if (!json) throw std::runtime_error("the compiled-in " + std::string(name) + " does not parse: " + json.error().text());
    return *json;
}

// The label is required and throws when missing; every other key has a default. A key of the wrong
// type throws as well instead of taking its default.
WindowDefinition window_definition(const Json& json) {
    WindowDefinition window;
    WindowProperties& properties = window.properties;
    properties.label = json.at("label").get<std::string>();
    properties.page = json.value("url", std::string("index.html"));
    properties.title = json.value("title", std::string());
    properties.width = json.value("width", 800.0);
    properties.height = json.value("height", 600.0);
    properties.visible = json.value("visible", true);
    properties.resizable = json.value("resizable", true);
    properties.decorations = json.value("decorations", true);
    properties.transparent = json.value("transparent", false);
    properties.always_on_top = json.value("alwaysOnTop", false);
    properties.focused = json.value("focus", true);
    properties.focusable = json.value("focusable", true);
    properties.visible_on_all_workspaces = json.value("visibleOnAllWorkspaces", false);
    properties.skip_taskbar = json.value("skipTaskbar", false);
    properties.shadow = json.value("shadow", true);
    properties.accept_first_mouse = json.value("acceptFirstMouse", false);
    window.min_width = json.value("minWidth", 0.0);
    window.min_height = json.value("minHeight", 0.0);
    return window;
}

// The default window icon, decoded to RGBA; absent when it cannot be read.
std::optional<RgbaIcon> decode_icon() {
    const auto& files = embedded::files();
    auto it = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.name == "icon.png"; });
    if (it == files.end()) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    std::optional<RgbaIcon> icon;
    // Closing the loader ends the decoding and can itself fail on a cut-off image, so both calls
    // must succeed before the pixbuf is asked for.
    if (gdk_pixbuf_loader_write(loader, it->bytes.data(), it->bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // The loader owns this pixbuf, so it isn't released here; the copy made by
        // gdk_pixbuf_add_alpha() is ours and is.
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) {
            // FALSE: no colour is turned transparent; an image without alpha just gains an opaque
            // channel, giving four bytes per pixel.
            GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
            if (rgba && gdk_pixbuf_get_bits_per_sample(rgba) == 8) {
                RgbaIcon out;
                out.width = gdk_pixbuf_get_width(rgba);
                out.height = gdk_pixbuf_get_height(rgba);
                const int stride = gdk_pixbuf_get_rowstride(rgba);
                const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
                // Rows may be padded to `stride` bytes, so each is copied by itself at width * 4
                // bytes; the result has no gaps.
                for (std::uint32_t row = 0; row < out.height; ++row)
                    out.pixels.insert(out.pixels.end(), pixels + row * stride, pixels + row * stride + out.width * 4);
                icon = std::move(out);
            }
            if (rgba) g_object_unref(rgba);
        }
    } else {
        // A loader has to be closed before its last reference goes, even after a failed write.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return icon;
}

}  // namespace

// The view promises no closing NUL: a caller that needs a C string copies it into a std::string
// first.
std::string_view embedded_file(std::string_view name) {
    for (const auto& file : embedded::files())
        if (file.name == name) return {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()};
    throw std::runtime_error("no compiled-in file " + std::string(name));
}

// Takes `assets` by value and moves it into the result, so the page files aren't copied a second
// time when the caller moves them in.
ShellConfig build_app_context(AssetTable assets) {
    const Json app = parse_embedded("app.json");
    ShellConfig config;
    config.product_name = app.at("productName").get<std::string>();
    config.version = app.at("version").get<std::string>();
    config.identifier = app.at("identifier").get<std::string>();
    for (const Json& window : app.at("app").at("windows")) config.windows.push_back(window_definition(window));
    config.csp = app.at("app").at("security").at("csp").get<std::string>();

    config.assets = std::move(assets);
    config.icon = decode_icon();

    const Json& package = app.at("package");
    config.description = package.value("description", std::string());
    config.package_name = package.value("packageName", std::string());
    // Three numbers without leading zeros, then optional pre-release and build parts:
    // "1.2.3-beta.1" matches, "1.2" and "01.2.3" don't. The package's own version is checked where
    // it has one, else the app's.
    static const std::regex semver(
        R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
    if (!std::regex_match(package.value("version", config.version), semver))
        throw std::runtime_error("the compiled-in version is no semantic version: " + config.version);

    config.permissions = PermissionTable::resolve(parse_embedded("permissions.json"),
                                                  {parse_embedded("capabilities/default.json")});
    return config;
}

}  // namespace quorvel::shell
