#pragma once
// Simulated keys through the XTest extension on the program's own X
// connection (GDK's), so they reach the X server in order with the
// clipboard ownership the same connection announced. The work runs on the
// main thread, as every use of that connection does.

#include "platform/keyboard.hpp"
#include "shell/main_thread.hpp"

namespace quorvel::shell {

class X11Keyboard final : public Keyboard {
public:
    explicit X11Keyboard(MainThread& main) : main_(main) {}
    Result<std::unique_ptr<KeyboardSession>> open() override;
    Result<std::optional<FocusedWindow>> focused_window() override;

private:
    MainThread& main_;
};

}  // namespace quorvel::shell
