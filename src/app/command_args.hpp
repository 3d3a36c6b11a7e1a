#pragma once
// A command call from a page, and the decoding of its arguments.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/settings.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace quorvel {

// Arguments arrive as a JSON object keyed by name, or (from a page that sent
// binary data) as raw bytes, which no command accepts.
using CommandPayload = std::variant<Json, std::vector<std::uint8_t>>;

class CommandArgs {
public:
    CommandArgs(std::string command, CommandPayload payload)
        : command_(std::move(command)), payload_(std::move(payload)) {}

    const std::string& command() const { return command_; }

    // Each failure is the whole rejection text:
    // "invalid args `<key>` for command `<command>`: <reason>".
    Result<std::string> text(std::string_view key) const;
    // Text naming a file, refused as `path_refusal` says.
    Result<std::string> path(std::string_view key) const;
    // An integer from 0 to 2^32 - 1; a larger or negative one is refused, never wrapped.
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<DictationMode> dictation_mode(std::string_view key) const;

private:
    // The value under `key`, or the rejection for a missing key / bytes payload.
    Result<const Json*> lookup(std::string_view key) const;
    Error invalid(std::string_view key, const std::string& reason) const;

    std::string command_;
    CommandPayload payload_;
};

// Why text is refused as a path, or nullopt when it is taken: a NUL character
// would end it early at every system call, which would then reach another file.
// In the JSON reader's words, the NUL shown escaped.
std::optional<std::string> path_refusal(const std::string& path);

// The means to answer a call exactly once; later answers are ignored.
class Responder {
public:
    using Callback = std::function<void(bool ok, const Json& value)>;
    explicit Responder(Callback callback) : callback_(std::make_shared<Callback>(std::move(callback))) {}

    void resolve(const Json& value) const { answer(true, value); }
    void reject(const std::string& message) const { answer(false, Json(message)); }
    void answer(const Result<Json>& result) const {
        if (result) resolve(*result);
        else reject(result.error().text());
    }

private:
    void answer(bool ok, const Json& value) const {
        if (auto callback = std::atomic_exchange(&callback_, std::shared_ptr<Callback>())) (*callback)(ok, value);
    }
    mutable std::shared_ptr<Callback> callback_;
};

struct CommandCall {
    CommandArgs args;
    Responder responder;
};

}  // namespace quorvel
