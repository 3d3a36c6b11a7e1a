// A page's bridge message: decoding, then the argument readers the commands and the
// event plugin use on what was decoded, and the reply encoding of what came in,
// which must read back as the same value (file names that are not UTF-8 travel
// in byte escapes both ways).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    auto call = shell::decode_page_call(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!call) {
        (void)shell::encode_reply(false, Json(call.error().text()));
        return 0;
    }
    const CommandArgs args(call->command, call->payload);
    for (const char* key : {"code", "text", "from", "to", "path", "event", "mode", "enabled", "handler", "eventId"}) {
        (void)args.text(key);
        (void)args.path(key);
        (void)args.boolean(key);
        (void)args.u32(key);
        (void)args.optional_text(key);
        (void)args.dictation_mode(key);
    }
    if (const Json* json = std::get_if<Json>(&call->payload)) {
        auto back = parse_json_strict_with_byte_escapes(shell::json_text(*json));
        if (!back || *back != *json) std::abort();
        if (json->is_object()) {
            if (auto target = json->find("target"); target != json->end()) (void)shell::decode_listener_target(*target);
            // The file dialog's folder to start in.
            if (auto options = json->find("options"); options != json->end() && options->is_object())
                if (auto folder = options->find("defaultPath"); folder != options->end() && folder->is_string())
                    (void)path_refusal(folder->get<std::string>());
        }
        (void)shell::encode_reply(true, *json);
    }
    return 0;
}
