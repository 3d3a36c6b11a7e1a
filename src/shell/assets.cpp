/*
 * Answers page requests out of a table of Brotli streams. compiled_assets() copies the generated
 * data into an AssetTable; serve_asset() normalises the request path, tries it under a few keys,
 * unpacks the hit with brotli_decompress(), picks a content type and, for keys ending in .html,
 * writes the policy header with build_csp(). No state is kept between calls: the table comes in as
 * const and each request unpacks its stream afresh. A missing or corrupt stream moves the lookup
 * on to the next key.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

#include "shell/embedded.hpp"

namespace quorvel::shell {
namespace {

// Returns -1 for a character that is no hex digit, which percent_decode() takes as "not an
// escape".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns %XX into one byte: for "%2F", high is 2 and low is 15, so 2 * 16 + 15 = 47, a slash. A
// percent sign without two hex digits after it stays as it is. The result is not decoded again:
// "%2541" gives "%41".
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// `prefix` must be in lower case, since the letters of `text` alone are lowered.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Runs of spaces give no empty words: "a  b" gives "a" and "b". The last word has no space after
// it, so npos is cut down to the text's size; start then passes the size and ends the loop.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Returns a view into the argument, so the text behind it must live as long as the result is used.
std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// Copies names and bytes out of the generated arrays, still compressed. Both HTML pages get an
// empty hash list, so their policy carries the shared script hashes alone.
AssetTable compiled_assets() {
    AssetTable table;
    for (const auto& file : embedded::assets())
        table.streams.emplace(std::string(file.name),
                              std::string(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
    for (auto hash : embedded::script_hashes()) table.script_hashes.emplace_back(hash);
    table.page_hashes["/index.html"] = {};
    table.page_hashes["/widget.html"] = {};
    return table;
}

// Unpacks in pieces of up to 16 KiB, as the unpacked size isn't known beforehand. The whole input
// is offered at once, so a decoder that asks for more input has met a truncated stream: the loop
// ends and the result is nullopt. An empty stream ends the same way.
std::optional<std::string> brotli_decompress(std::string_view stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    std::size_t available_in = stream.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buffer[16384];
        std::uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Trailing bytes after the end of the stream make it corrupt as well.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

// Takes the policy apart into directives, extends script-src and joins them again. With the hash
// 'sha256-A', "default-src 'none'; script-src 'self'" becomes "default-src 'none'; script-src
// 'self' 'sha256-A'".
std::string build_csp(std::string_view configured, const std::vector<std::string>& script_hashes,
                      const std::vector<std::string>& page_hashes) {
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;
    std::size_t start = 0;
    while (start <= configured.size()) {
        const std::size_t end = std::min(configured.find(';', start), configured.size());
        auto words = split_words(trim(configured.substr(start, end - start)));
        start = end + 1;
        // An empty piece, as after a closing semicolon, is no directive.
        if (words.empty()) continue;
        const std::string name = words.front();
        words.erase(words.begin());
        const bool seen = std::any_of(directives.begin(), directives.end(), [&](auto& d) { return d.first == name; });
        if (!seen) directives.emplace_back(name, std::move(words));  // a repeated directive is ignored, as browsers do
    }

    std::vector<std::string> hashes = script_hashes;
    hashes.insert(hashes.end(), page_hashes.begin(), page_hashes.end());
    // Without hashes, script-src is neither created nor given 'self'.
    if (!hashes.empty()) {
        auto it = std::find_if(directives.begin(), directives.end(), [](auto& d) { return d.first == "script-src"; });
        if (it == directives.end()) it = directives.insert(directives.end(), {"script-src", {}});
        auto& sources = it->second;
        if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.push_back("'self'");
        sources.insert(sources.end(), hashes.begin(), hashes.end());
    }

    std::string header;
    for (const auto& [name, sources] : directives) {
        if (!header.empty()) header += "; ";
        header += name;
        for (const auto& source : sources) header += " " + source;
    }
    return header;
}

// The body is looked at first because serve_asset() may answer an unknown path with the index
// page: "/settings.js" answered that way is still sent as text/html.
std::string content_type_for(std::string_view requested_path, std::string_view body) {
    std::string_view head = body;
    // A UTF-8 byte order mark and white space may stand before the doctype.
    if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front()))) head.remove_prefix(1);
    if (starts_with_nocase(head, "<!doctype html") || starts_with_nocase(head, "<html")) return "text/html";

    const auto slash = requested_path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? requested_path : requested_path.substr(slash + 1);
    const auto dot = name.rfind('.');
    std::string extension = dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    if (extension == "html" || extension == "htm") return "text/html";
    if (extension == "js" || extension == "mjs") return "text/javascript";
    if (extension == "css") return "text/css";
    if (extension == "json") return "application/json";
    if (extension == "svg") return "image/svg+xml";
    if (extension == "png") return "image/png";
    return "application/octet-stream";
}

// A request for "/widget" tries "/widget", "/widget.html", "/widget/index.html" and "/index.html",
// in this order.
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view configured_csp) {
    // The query and fragment go before decoding, so that an escaped %3F or %23 stays part of the
    // path.
    std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
    std::string path = percent_decode(raw);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    const std::string requested = "/" + (path.empty() ? std::string("index.html") : path);

    const std::string candidates[] = {requested, requested + ".html", requested + "/index.html", "/index.html"};
    for (const std::string& key : candidates) {
        auto it = table.streams.find(key);
        if (it == table.streams.end()) continue;
        auto body = brotli_decompress(it->second);
        if (!body) continue;
        AssetResponse response;
        response.content_type = content_type_for(requested, *body);
        // The key that was found decides here, not the requested path, so the index page sent as a
        // fallback gets its policy too.
        if (ends_with(key, ".html")) {
            auto page = table.page_hashes.find(key);
            response.csp = build_csp(configured_csp, table.script_hashes,
                                     page == table.page_hashes.end() ? std::vector<std::string>{} : page->second);
        }
        response.body = std::move(*body);
        return response;
    }
    // Reached when "/index.html" itself is absent or corrupt as well.
    return {500, "text/plain", "asset not found: " + path, std::nullopt};
}

}  // namespace quorvel::shell
