/*
 * Turns capabilities into a map from full command keys to the grants that allow them, then decides
 * single calls against that map. While the table is built, each permission identifier is expanded
 * through the plugin manifests into keys such as "plugin:window|close", and a copy of the
 * capability's grant is filed under each key. Routing only reads the map, and a plugin call passes
 * when one grant fits both the caller's origin and its window or webview. A bad identifier throws
 * during the build, so no partly filled table is returned.
 */
#include "shell/permissions.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace quorvel::shell {
namespace {

// With flags 0, `*` also matches `/`, so "main*" fits "main/a". An empty pattern list matches
// nothing.
bool matches_any(const std::vector<std::string>& patterns, const std::string& text) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return ::fnmatch(p.c_str(), text.c_str(), 0) == 0; });
}

std::string hyphenated(std::string command) {
    std::replace(command.begin(), command.end(), '_', '-');
    return command;
}

// "core:window" -> "window": the plugin part of a command key.
std::string plugin_of(const std::string& manifest) {
    return manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
}

// The commands that one permission identifier ("dialog:allow-open",
// "core:window:default", "core:default") allows.
void expand(const Json& manifests, const std::string& identifier, std::set<std::string>& keys, int depth = 0) {
    // Sets may name other sets; this limit ends a cycle among them, which would otherwise recurse
    // without end.
    if (depth > 8) throw std::runtime_error("permission sets nest too deeply at " + identifier);
    // Splits at the last colon, since the manifest name may hold one itself: "core:window:default"
    // gives "core:window" and "default".
    const auto colon = identifier.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("permission without a plugin: " + identifier);
    const std::string manifest_name = identifier.substr(0, colon), name = identifier.substr(colon + 1);
    auto manifest = manifests.find(manifest_name);
    if (manifest == manifests.end()) throw std::runtime_error("unknown plugin in permission " + identifier);

    // Sets are looked up first, so a set named "default" or "allow-x" takes precedence over the
    // rules below. Its members are full identifiers, each expanded in turn.
    if (auto sets = manifest->find("sets"); sets != manifest->end() && sets->contains(name)) {
        for (const auto& member : sets->at(name)) expand(manifests, member.get<std::string>(), keys, depth + 1);
        return;
    }
    const std::string plugin = plugin_of(manifest_name);
    const Json commands = manifest->value("commands", Json::array());
    if (name == "default") {
        // These entries are command names, not identifiers, and are not checked against
        // `commands`.
        for (const auto& command : manifest->value("default", Json::array()))
            keys.insert("plugin:" + plugin + "|" + command.get<std::string>());
        return;
    }
    if (name.rfind("allow-", 0) == 0) {
        const std::string wanted = name.substr(6);
        for (const auto& command : commands)
            if (hyphenated(command.get<std::string>()) == wanted) {
                // The key keeps the manifest's spelling: "allow-set-title" finds `set_title` and
                // inserts "set_title", the form route must be given.
                keys.insert("plugin:" + plugin + "|" + command.get<std::string>());
                return;
            }
        if (auto aliases = manifest->find("aliases"); aliases != manifest->end() && aliases->contains(wanted)) {
            keys.insert("plugin:" + plugin + "|" + aliases->at(wanted).get<std::string>());
            return;
        }
    }
    throw std::runtime_error("unknown permission " + identifier);
}

}  // namespace

std::string not_allowed_message(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_message(std::string_view command) { return "Command " + std::string(command) + " not found"; }

PermissionTable PermissionTable::resolve(const Json& manifests, const std::vector<Json>& capabilities) {
    PermissionTable table;
    for (const Json& capability : capabilities) {
        Grant grant;
        grant.windows = capability.value("windows", std::vector<std::string>{});
        grant.webviews = capability.value("webviews", std::vector<std::string>{});
        grant.local = capability.value("local", true);
        grant.remote_url = capability.value("remote", std::string());
        // A set, so a command reached through several permissions of one capability gets its grant
        // once.
        std::set<std::string> keys;
        for (const auto& permission : capability.at("permissions")) expand(manifests, permission.get<std::string>(), keys);
        for (const auto& key : keys) table.allowed_[key].push_back(grant);
    }
    return table;
}

Route PermissionTable::route(std::string_view command, const Caller& caller) const {
    // Only the prefix and origin are checked here; whether an own command exists is not.
    if (command.rfind("plugin:", 0) != 0) return caller.local ? Route::own_command : Route::refused;
    auto it = allowed_.find(command);
    if (it == allowed_.end()) return Route::refused;
    for (const Grant& grant : it->second) {
        // A local grant ignores remote_url, and a remote grant never fits a local page.
        const bool origin_fits =
            grant.local ? caller.local
                        : !caller.local && ::fnmatch(grant.remote_url.c_str(), caller.url.c_str(), 0) == 0;
        if (origin_fits && (matches_any(grant.windows, caller.window) || matches_any(grant.webviews, caller.webview)))
            return Route::plugin;
    }
    return Route::refused;
}

}  // namespace quorvel::shell
