#pragma once
// The compiled-in page files and how a request to the app's own origin is
// answered from them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

struct AssetTable {
    std::map<std::string, std::string, std::less<>> streams;  // request path -> one Brotli stream
    std::vector<std::string> script_hashes;                    // "'sha256-...'" hash sources
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;  // per HTML page
};

// The table generated at build time: the seven page files and the script hashes.
AssetTable compiled_assets();

// Decodes one Brotli stream; nullopt when it is corrupt or truncated.
std::optional<std::string> brotli_decompress(std::string_view stream);

// The policy header: the configured policy with the script hashes added to
// script-src ('self' first when missing). Directives keep their first order.
std::string build_csp(std::string_view configured, const std::vector<std::string>& script_hashes,
                      const std::vector<std::string>& page_hashes);

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::optional<std::string> csp;  // the Content-Security-Policy header, for HTML pages
};

// Answers a request path (query and fragment allowed, percent escapes
// decoded here): the exact key, then path + ".html", path + "/index.html",
// then "/index.html"; a corrupt stream counts as absent.
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view configured_csp);

// The content type: HTML recognised by its opening, else by the requested path's extension.
std::string content_type_for(std::string_view requested_path, std::string_view body);

}  // namespace quorvel::shell
