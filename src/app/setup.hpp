#pragma once

#include "context/app.hpp"

namespace quorvel {

inline constexpr const char* kAppIdentifier = "com.zelvar.quorveltranslator";

// The dictation window as created at start: hidden, frameless, on top.
WindowProperties dictation_window();

// Where the dictation window goes on a monitor: centred, bottom edge 110
// logical pixels above the monitor's bottom (logical pixels, origin included).
LogicalPosition dictation_window_position(const Monitor& monitor);

// Start-up: folders, workers, shared states, settings, the dictation window
// and the dictation shortcuts. An error is fatal to the caller.
Status setup_app(App& app);

}  // namespace quorvel
