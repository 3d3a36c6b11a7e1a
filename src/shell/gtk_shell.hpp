#pragma once
// The window shell on GTK 3 + WebKitGTK: windows showing the compiled-in
// pages under the app's own scheme, the bridge between pages and core, and
// events to pages. Every Shell call may come from any thread. A window that
// is destroyed (closed by the user) is gone: its listeners with it, and
// events, show, hide, moves and scripts meant for it are dropped.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/command_args.hpp"
#include "platform/shell.hpp"
#include "shell/config.hpp"
#include "shell/main_thread.hpp"
#include "shell/permissions.hpp"
#include "shell/protocol.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace quorvel::shell {

inline constexpr const char* kScheme = "quorvel";
inline constexpr const char* kOrigin = "quorvel://localhost";

// The main page's background (its --bg) in the light and the dark scheme. An
// opaque window and its web view paint it from their first frame, before the
// page has drawn anything.
inline constexpr const char* kPageBackgroundLight = "#f5f5f7";
inline constexpr const char* kPageBackgroundDark = "#1c1c1e";

// Whether pages see the dark scheme: GTK's dark-theme preference, or a dark
// theme by name (the settings' theme or $GTK_THEME ending in "-dark", "-Dark"
// or ":dark"), as WebKitGTK decides prefers-color-scheme. Main thread only.
bool prefers_dark_scheme();

class GtkShell final : public Shell {
public:
    // A call from a page, with who made it and the means to answer it once.
    using CallHandler = std::function<void(const Caller&, PageCall, Responder)>;

    // Call on the main thread after gtk_init. Page data (local storage)
    // lives under `data_dir`, the web cache under `cache_dir`; without a
    // data folder both are kept in memory only.
    GtkShell(const ShellConfig& config, MainThread& main, std::optional<std::filesystem::path> data_dir,
             std::filesystem::path cache_dir);
    ~GtkShell() override;

    void set_call_handler(CallHandler handler) { call_handler_ = std::move(handler); }
    void set_main_closed_handler(std::function<void()> handler) { main_closed_ = std::move(handler); }
    void set_page_loaded_handler(std::function<void(const std::string&)> handler) { page_loaded_ = std::move(handler); }

    // Shell
    void emit(std::string_view event, const Json& payload) noexcept override;
    void emit_to(std::string_view window, std::string_view event, const Json& payload) noexcept override;
    void emit_lasting(std::string_view event, const Json& payload, const Json& subject) noexcept override;
    Status create_window(const WindowProperties& properties) override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status set_window_position(std::string_view label, LogicalPosition position) override;
    Result<std::optional<Monitor>> primary_monitor(std::string_view label) override;
    void run_on_main(std::function<void()> task) override;
    void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override;

    // Main thread only.
    Status create_window(const WindowDefinition& definition);
    Result<std::uint32_t> listen(const std::string& window, const std::string& event, ListenerTarget target);
    void unlisten(const std::string& window, const std::string& event, std::uint32_t id);
    GtkWidget* gtk_window(std::string_view label) const;
    // Brings the window `label` to the front and gives it the focus, with the
    // time of the user's action in `startup_id` (a launcher's startup-
    // notification id, ending that notification; may be empty). False when
    // there is no such window.
    bool present(std::string_view label, const std::string& startup_id);
    WebKitWebView* web_view(std::string_view label) const;
    // Runs `body` as an async function in the page of `label`; the result as JSON.
    void evaluate(std::string_view label, const std::string& body, std::function<void(Result<Json>)> done);
    // Ends the web process of the windows at once, as the program ends: left
    // behind, it would end only once it next gets to run, and WebKit's
    // watchdog aborts it with an error when that takes more than 10 s (a busy
    // machine). It holds nothing to keep: the pages are compiled in and their
    // storage is the network process's, which ends by itself.
    void end_web_processes();

    struct Window;

private:
    // `lasting`: the subject of a lasting message, absent for any other event.
    void emit_to_windows(std::optional<std::string_view> window, std::string_view event, const Json& payload,
                         const std::optional<Json>& lasting) noexcept;
    void deliver(const std::optional<std::string>& to, const std::string& event, const Json& payload,
                 const std::optional<Json>& lasting);
    Status on_main(std::function<Status()> work);
    // Runs `work` on the main thread with the window `label`; a closed one is skipped.
    Status on_window(std::string_view label, std::function<void(GtkWidget*)> work);
    Window* find(std::string_view label) const;
    // Drops a window that is being destroyed; for "main", then runs the closed handler.
    void forget(Window& window);

    const ShellConfig& config_;
    MainThread& main_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::set<std::string, std::less<>> closed_;  // labels of the windows destroyed
    CallHandler call_handler_;
    std::function<void()> main_closed_;
    std::function<void(const std::string&)> page_loaded_;
};

}  // namespace quorvel::shell
