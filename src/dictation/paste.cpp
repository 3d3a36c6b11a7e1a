#include "dictation/paste.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

// Terminals whose paste key is Ctrl+Shift+V, by their WM_CLASS (lower case).
constexpr std::string_view kControlShiftV[]{
    "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "kgx", "org.gnome.console", "ptyxis",
    "org.gnome.ptyxis", "xfce4-terminal", "lxterminal", "qterminal", "mate-terminal", "tilix", "com.gexperts.tilix",
    "terminator", "konsole", "yakuake", "kitty", "alacritty", "sakura", "guake", "tilda", "terminology", "st",
    "st-256color", "stterm", "wezterm", "org.wezfurlong.wezterm", "foot", "footclient", "deepin-terminal",
    "io.elementary.terminal", "roxterm", "cool-retro-term", "termite", "ghostty", "com.mitchellh.ghostty", "contour",
    "hyper", "tabby", "blackbox"};

// Terminals without a clipboard paste key that paste PRIMARY with Shift+Insert.
constexpr std::string_view kShiftInsert[]{"xterm", "uxterm", "urxvt", "rxvt", "aterm"};

template <std::size_t N>
bool names_one_of(const FocusedWindow& window, const std::string_view (&programs)[N]) {
    auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    const std::string instance = lower(window.instance), class_name = lower(window.class_name);
    return std::any_of(std::begin(programs), std::end(programs),
                       [&](std::string_view p) { return p == instance || p == class_name; });
}

void wait(const PasteWaits& waits, std::chrono::milliseconds delay) {
    if (waits.sleep) waits.sleep(delay);
    else std::this_thread::sleep_for(delay);
}

// Alt and Shift up, the route's modifiers down, its key clicked, the
// modifiers up. The failure reported: a modifier's press, else a release,
// else the click.
Status press_paste_keys(Keyboard& keyboard, PasteRoute route) {
    auto session = keyboard.open();
    if (!session) return session.error();
    KeyboardSession& keys = **session;
    (void)keys.release(Key::alt);
    (void)keys.release(Key::shift);

    std::vector<Key> modifiers;
    switch (route) {
        case PasteRoute::clipboard_control_v: modifiers = {Key::control}; break;
        case PasteRoute::clipboard_control_shift_v: modifiers = {Key::control, Key::shift}; break;
        case PasteRoute::primary_shift_insert: modifiers = {Key::shift}; break;
    }
    // A failed press sends nothing more; closing the session releases what is held.
    for (Key modifier : modifiers)
        if (Status pressed = keys.press(modifier); !pressed) return pressed;
    Status clicked = route == PasteRoute::primary_shift_insert ? keys.click(Key::insert) : keys.click_character('v');
    Status released;
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        if (Status up = keys.release(*it); !up && released) released = up;
    session->reset();  // closes the simulation, releasing whatever it still holds
    if (!released) return released;
    return clicked;
}

}  // namespace

PasteRoute paste_route(const FocusedWindow& window) {
    if (names_one_of(window, kShiftInsert)) return PasteRoute::primary_shift_insert;
    if (names_one_of(window, kControlShiftV)) return PasteRoute::clipboard_control_shift_v;
    return PasteRoute::clipboard_control_v;
}

Status leave_on_clipboard(App& app, const std::string& text, std::string_view message) {
    auto written = app.clipboard().write_text(text);
    if (!written) return Error("The text wasn't typed, and the clipboard refused it", written.error());
    return Error(std::string(message));
}

Error focus_unknown(const Error& why) { return Error(std::string(kFocusUnknown) + " (" + why.text() + ")"); }

Status paste_text(App& app, const std::string& text, const std::optional<FocusedWindow>& window,
                  const PasteWaits& waits, std::string_view lead) {
    // The words wait on the clipboard, with the message that says so.
    if (!window) return leave_on_clipboard(app, text, kNoFocusedWindow);
    if (window->own) return leave_on_clipboard(app, text, kOwnWindow);
    auto focused = app.keyboard().focused_window();
    if (!focused) return leave_on_clipboard(app, text, focus_unknown(focused.error()).text());
    // The user has moved on: the words are not typed into another window.
    if (*focused != window) return leave_on_clipboard(app, text, kFocusMoved);
    const PasteRoute route = paste_route(**focused);
    Clipboard* selection = route == PasteRoute::primary_shift_insert ? app.primary_selection() : &app.clipboard();
    if (!selection) return Error("this desktop offers no PRIMARY selection to paste into " + (*focused)->class_name);

    std::optional<std::string> previous;
    if (auto read = selection->read_text(); read && *read) previous = std::move(**read);

    auto written = selection->write_text(std::string(lead) + text);
    if (!written) return written.error();

    wait(waits, waits.before_keys);
    Status typed = press_paste_keys(app.keyboard(), route);
    wait(waits, waits.before_restore);

    // Something copied or selected meanwhile, here or in another program, is kept.
    if (previous && selection->holds(*written)) {
        auto restored = selection->write_text(*previous);
        if (typed && !restored) return restored.error();
    }
    return typed;
}

}  // namespace quorvel
