#pragma once
// The "session" thread of a recording: reads the microphone's chunks, sends
// the level meter, recognises the speech (one clip for hold-to-talk, a stream
// for Live and Meeting) and ends with "session-ended".

#include <chrono>
#include <span>

#include "context/app.hpp"
#include "session/recording.hpp"

namespace quorvel {

inline constexpr const char* kThirtySecondLimit = "Stopped at Quorvel's 30-second limit.";
inline constexpr const char* kHoldTheButton = "Hold the button (or the space bar) while you speak.";
inline constexpr std::size_t kShortestClip = 4'000;  // a quarter of a second at 16 kHz

// The body of the "session" thread. Always ends by sending "error" (after a
// failure), "level" 0 and "session-ended", releasing its own session from
// the slot first when the recording ended by itself.
void run_recording_session(SessionContext context);

// Sends "level" for a chunk at most once per 50 ms.
class LevelMeter {
public:
    explicit LevelMeter(App& app) : app_(&app), last_(app.clock().now()) {}
    void meter(std::span<const float> chunk);

private:
    App* app_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace quorvel
