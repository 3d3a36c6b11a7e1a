#pragma once
// Keeping the computer awake while something long runs (a meeting): the
// system must not go to sleep because of idleness; the display may still
// turn off. The request lasts exactly as long as the returned hold.

#include <memory>
#include <string>

#include "common/error.hpp"

namespace quorvel {

struct KeepAwakeRequest {
    std::string reason;          // shown by the system, e.g. "Recording a meeting"
    std::string app_name;        // "Quorvel Translator"
    std::string app_identifier;  // "com.zelvar.quorveltranslator"
};

// A granted request. Destroying it gives the system back the state it had
// before; it never fails and never waits.
class KeepAwakeHold {
public:
    virtual ~KeepAwakeHold() = default;
};

class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    // May be called from any thread; may wait a few seconds for the system.
    virtual Result<std::unique_ptr<KeepAwakeHold>> keep_awake(const KeepAwakeRequest& request) = 0;
};

}  // namespace quorvel
