#pragma once
// The permission table: which of the shell's plugin commands a page may
// call, from which window and origin. The program's own commands need no
// entry, but only local pages may call them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvel::shell {

struct Grant {
    std::vector<std::string> windows;   // shell-style wildcard patterns of window labels
    std::vector<std::string> webviews;  // patterns of webview labels
    bool local = true;                  // local pages only; else pages whose URL matches remote_url
    std::string remote_url;
};

// Who makes a call: the calling window and webview, and whether the page is
// one of the compiled-in pages under the app's own origin.
struct Caller {
    std::string window;
    std::string webview;
    bool local = false;
    std::string url;
};

enum class Route { plugin, own_command, refused };

class PermissionTable {
public:
    // Resolves the capabilities' permission identifiers against the plugin
    // manifests. Throws std::runtime_error on an unknown identifier.
    static PermissionTable resolve(const Json& manifests, const std::vector<Json>& capabilities);

    // Where a call goes: a granted plugin command, an own command (no
    // "plugin:" prefix, local page), or refused ("Command {} not allowed by ACL").
    Route route(std::string_view command, const Caller& caller) const;

    const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const { return allowed_; }

private:
    std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
};

std::string not_allowed_message(std::string_view command);
std::string not_found_message(std::string_view command);

}  // namespace quorvel::shell
