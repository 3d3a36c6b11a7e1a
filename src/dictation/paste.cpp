#include "dictation/paste.hpp"

#include <optional>
#include <thread>

namespace quorvel {
namespace {

void wait(const PasteWaits& waits, std::chrono::milliseconds delay) {
    if (waits.sleep) waits.sleep(delay);
    else std::this_thread::sleep_for(delay);
}

// Alt and Shift up, Control down, "v" clicked, Control up. The failure
// reported: Control's press, else its release, else the click.
Status press_paste_keys(Keyboard& keyboard) {
    auto session = keyboard.open();
    if (!session) return session.error();
    KeyboardSession& keys = **session;
    (void)keys.release(Key::alt);
    (void)keys.release(Key::shift);
    if (Status pressed = keys.press(Key::control); !pressed) return pressed;
    Status clicked = keys.click_character('v');
    Status released = keys.release(Key::control);
    session->reset();  // closes the simulation, releasing whatever it still holds
    if (!released) return released;
    return clicked;
}

}  // namespace

Status paste_text(App& app, const std::string& text, const PasteWaits& waits) {
    Clipboard& clipboard = app.clipboard();

    std::optional<std::string> previous;
    if (auto read = clipboard.read_text(); read && *read) previous = std::move(**read);

    auto written = clipboard.write_text(text);
    if (!written) return written.error();

    wait(waits, waits.before_keys);
    Status typed = press_paste_keys(app.keyboard());
    wait(waits, waits.before_restore);

    // Something copied meanwhile, here or in another program, is kept.
    if (previous && clipboard.holds(*written)) {
        auto restored = clipboard.write_text(*previous);
        if (typed && !restored) return restored.error();
    }
    return typed;
}

}  // namespace quorvel
