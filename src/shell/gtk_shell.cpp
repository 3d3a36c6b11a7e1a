/*
 * Runs the program's windows: each is a GTK toplevel around one WebKit view, whose page comes from
 * the compiled-in assets through serve_request(). Page calls arrive in on_script_message(), go to
 * the call handler with a Responder and are answered through a PendingReply from whichever thread
 * finishes them. Events go the other way, from the emit methods through deliver() to the listeners
 * registered for each window. The records of open and closed windows belong to the main thread, so
 * work from other threads is posted or run there through MainThread. A window leaves through its
 * "destroy" signal and forget(), which detaches its handlers before the Window is freed.
 */
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "shell/window_surface.hpp"

namespace quorvel::shell {

// A window while it exists: from its "destroy" on, the shell no longer has it.
struct GtkShell::Window {
    GtkShell* shell = nullptr;
    MainThread* main = nullptr;
    // These two point at the shell's own members, not at copies, so a handler set after the window
    // was created still takes effect; an empty one is checked for at each call.
    const CallHandler* handler = nullptr;
    const std::function<void(const std::string&)>* loaded = nullptr;
    std::string label;
    // Borrowed pointers: GTK owns the toplevel, the toplevel holds the view and the view holds the
    // content manager.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Belongs to the document now loaded; on_load_changed() empties it when another one takes its
    // place.
    ListenerRegistry listeners;

    // Takes this window's handlers off the objects that call them with it,
    // which may outlive it (WebKit keeps its views and content managers
    // while their web process answers).
    void disconnect() {
        g_signal_handlers_disconnect_by_data(content, this);
        g_signal_handlers_disconnect_by_data(view, this);
        g_signal_handlers_disconnect_by_data(window, this);
    }
};

namespace {

// Accepts theme names such as "Adwaita-dark" and the "Adwaita:dark" form used in GTK_THEME. Null
// counts as not dark.
bool names_dark_theme(const char* name) {
    return name && (g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, "-Dark") || g_str_has_suffix(name, ":dark"));
}

// The window and its web view in the page's own background colour, so that
// no white (or black) area shows while the web process starts and the page loads.
void paint_page_background(GtkWidget* top, WebKitWebView* view) {
    const char* colour = prefers_dark_scheme() ? kPageBackgroundDark : kPageBackgroundLight;
    GdkRGBA rgba{};
    if (!gdk_rgba_parse(&rgba, colour)) return;
    webkit_web_view_set_background_color(view, &rgba);
    // The provider is added to this window's style context, not to the screen, so other windows
    // keep their own background. The context holds its own reference, which is why ours can be
    // dropped below.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = std::string("window { background-color: ") + colour + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(top), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // The X window's own background too, which the server shows from the
    // moment the window is mapped, before GTK has drawn anything.
    g_signal_connect_data(top, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                              // `data` is a heap copy of the colour, freed with the connection:
                              // the signal comes after this function has returned and its local
                              // colour is gone. The call is deprecated in GTK 3, so the warning is
                              // silenced around it.
                              G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                              gdk_window_set_background_rgba(gtk_widget_get_window(widget), static_cast<GdkRGBA*>(data));
                              G_GNUC_END_IGNORE_DEPRECATIONS
                          }),
                          gdk_rgba_copy(&rgba), +[](gpointer data, GClosure*) { gdk_rgba_free(static_cast<GdkRGBA*>(data)); },
                          GConnectFlags(0));
}

// The slash belongs to the prefix, so that an address whose host merely begins with the same
// letters doesn't match. Null, as for a view that has loaded nothing yet, is not local.
bool is_local_uri(const char* uri) {
    const std::string prefix = std::string(kOrigin) + "/";
    return uri && std::string_view(uri).rfind(prefix, 0) == 0;
}

// One answer to one page call: posted to the main loop, where WebKit takes
// it. A call whose every responder copy is dropped unanswered is rejected,
// so no page promise waits forever.
class PendingReply {
public:
    // Takes a reference to the reply and to the script context, because the answer may come long
    // after WebKit's signal handler has returned. send() hands both on to the work that releases
    // them.
    PendingReply(MainThread& main, WebKitScriptMessageReply* reply, JSCContext* context)
        : main_(main), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    // A copy would hold the same two references and its own answered_ flag, and so would release
    // them twice.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        // Runs when the last responder copy goes, on whichever thread that is. After a normal
        // answer the flag is already set and nothing is sent.
        if (!answered_.exchange(true)) send(encode_reply(false, Json("internal error: the job crashed")));
    }

    void answer(bool ok, const Json& value) {
        // The exchange lets exactly one caller through, even when two threads answer at once;
        // later answers are dropped.
        if (!answered_.exchange(true)) send(encode_reply(ok, value));
    }

private:
    void send(std::string text) {
        // The pointers are copied out because the posted work may run after this object is
        // destroyed; capturing `this` would leave it dangling. The work then owns both references
        // and releases them after replying.
        WebKitScriptMessageReply* reply = reply_;
        JSCContext* context = context_;
        auto work = [reply, context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        // JavaScript values and the reply are touched on the main thread alone, so an answer from
        // a worker thread is posted there.
        if (main_.is_current()) work();
        else main_.post(std::move(work));
    }

    MainThread& main_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

// Answers one request for the app's scheme. `data` is the shell's configuration, borrowed without
// a destroy callback, so it must stay in place while requests can arrive.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& config = *static_cast<const ShellConfig*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (uri.rfind(kOrigin, 0) != 0) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host in %s", uri.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // What follows the origin is the path, with its query and fragment; an address that ends at
    // the origin gives an empty path, which serve_asset() treats as the index page.
    std::string path = uri.substr(std::string_view(kOrigin).size());
    AssetResponse response = serve_asset(config.assets, path, config.csp);

    // g_bytes_new() copies the body, so WebKit can go on reading the stream after `response` is
    // gone.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(reply, response.status, nullptr);
    webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    if (response.csp) soup_message_headers_append(headers, "Content-Security-Policy", response.csp->c_str());
    // The reply takes over the headers, so they aren't released below, unlike the reply, the
    // stream and the bytes.
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Navigation stays on the app's own pages; new windows are never opened.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!is_local_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// A null view makes the page's request for a new window fail.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Takes one call from the page: decodes it, works out who is calling and passes both to the
// shell's call handler. The handler may answer at once or keep a copy of the responder and answer
// later from another thread. TRUE tells WebKit that the reply is taken care of.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    // Made before anything can fail, so that each way out of this function ends in an answer: if
    // nothing else replies, dropping the last copy does.
    auto pending = std::make_shared<PendingReply>(*window->main, reply, jsc_value_get_context(message));
    Responder responder([pending](bool ok, const Json& value) { pending->answer(ok, value); });

    if (!jsc_value_is_string(message)) {
        responder.reject("malformed bridge message");
        return TRUE;
    }
    // As bytes: the text may hold NUL characters, which must reach the decoder.
    GBytes* text = jsc_value_to_string_as_bytes(message);
    // Nothing a page sends may throw through WebKit's C frames: a failure is the call's answer.
    try {
        gsize size = 0;
        // An empty message has no data pointer and is decoded as empty text.
        const auto* data = text ? static_cast<const char*>(g_bytes_get_data(text, &size)) : nullptr;
        auto call = decode_page_call(data ? std::string_view(data, size) : std::string_view());
        // The bytes are released before the handler runs, so the decoded call must own its text.
        // Setting the pointer to null keeps the catch blocks from releasing them a second time.
        g_bytes_unref(text);
        text = nullptr;
        if (!call) {
            responder.reject(call.error().text());
            return TRUE;
        }
        // Whether the page is local is read from the view at each call, as the address can change
        // while the window lives. Before a first load the address is null: the caller then counts
        // as not local and has an empty url.
        Caller caller{window->label, window->label, is_local_uri(webkit_web_view_get_uri(window->view)), ""};
        if (const char* uri = webkit_web_view_get_uri(window->view)) caller.url = uri;
        if (*window->handler) (*window->handler)(caller, std::move(*call), responder);
        else responder.reject("the shell is not ready");
    } catch (const std::exception& e) {
        if (text) g_bytes_unref(text);
        // If the handler had already answered before it threw, PendingReply drops this second
        // answer.
        responder.reject(std::string("internal error: ") + e.what());
    } catch (...) {
        if (text) g_bytes_unref(text);
        responder.reject("internal error: the command failed");
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    // A new document starts without listeners.
    if (event == WEBKIT_LOAD_COMMITTED) window->listeners.clear();
    // Comes once per load, so a page that is reloaded is reported again.
    if (event == WEBKIT_LOAD_FINISHED) {
        if (*window->loaded) (*window->loaded)(window->label);
    }
}

}  // namespace

// Asks the GTK settings first and the GTK_THEME variable last. Without a default screen there are
// no settings, and the variable alone decides.
bool prefers_dark_scheme() {
    if (GtkSettings* settings = gtk_settings_get_default()) {
        gboolean prefer_dark = FALSE;
        gchar* theme = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
        const bool dark = prefer_dark || names_dark_theme(theme);
        g_free(theme);
        if (dark) return true;
    }
    return names_dark_theme(g_getenv("GTK_THEME"));
}

GtkShell::GtkShell(const ShellConfig& config, MainThread& main, std::optional<std::filesystem::path> data_dir,
                   std::filesystem::path cache_dir)
    : config_(config), main_(main) {
    WebKitWebsiteDataManager* data = nullptr;
    // Web data is kept on disk only when both folders are known; otherwise the session lives in
    // memory and leaves nothing behind.
    if (data_dir && !cache_dir.empty()) {
        const std::string base = (*data_dir / "webview").string();
        const std::string cache = (cache_dir / "webview").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    // The context takes its own reference to the data manager, so ours can go right after.
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // The scheme is set up before a view exists, because the first page load already goes through
    // it.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(context_, kScheme, serve_request, const_cast<ShellConfig*>(&config_), nullptr);
}

GtkShell::~GtkShell() {
    // The list is emptied before the first window is destroyed, and each window's handlers come
    // off before its widget goes. So "destroy" doesn't reach forget(), and taking down the shell
    // isn't reported as "main" being closed.
    for (auto& [label, window] : std::exchange(windows_, {})) {
        window->disconnect();
        gtk_widget_destroy(window->window);
    }
    if (context_) g_object_unref(context_);
}

void GtkShell::end_web_processes() {
    // Windows share one process; the first call ends it, the others find it gone.
    for (auto& [label, window] : windows_) webkit_web_view_terminate_web_process(window->view);
}

// Called from a window's "destroy" signal. The steps have an order: the entry leaves the list
// first, so lookups no longer find the window, then its label is noted as closed and its handlers
// come off. main_closed_ comes last, when the shell's records are already up to date.
void GtkShell::forget(Window& window) {
    auto it = windows_.find(window.label);
    // The pointer is compared too, so that an entry of the same label that belongs to another
    // window is left alone.
    if (it == windows_.end() || it->second.get() != &window) return;
    // Keeps the Window alive to the end of this function, since its label and handlers are still
    // needed after the entry is erased.
    std::unique_ptr<Window> gone = std::move(it->second);
    windows_.erase(it);
    closed_.insert(gone->label);
    gone->disconnect();
    if (gone->label == "main" && main_closed_) main_closed_();
}

// Takes no lock, so it belongs on the main thread, where windows are added and removed. The
// pointer is good until the window is destroyed.
GtkShell::Window* GtkShell::find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

GtkWidget* GtkShell::gtk_window(std::string_view label) const {
    Window* window = find(label);
    return window ? window->window : nullptr;
}

WebKitWebView* GtkShell::web_view(std::string_view label) const {
    Window* window = find(label);
    return window ? window->view : nullptr;
}

// Brings a window to the front, showing it if it was hidden. Returns false when there is no such
// window.
bool GtkShell::present(std::string_view label, const std::string& startup_id) {
    GtkWidget* widget = gtk_window(label);
    if (!widget) return false;
    GtkWindow* window = GTK_WINDOW(widget);
    guint32 time = GDK_CURRENT_TIME;
    if (!startup_id.empty()) {
        // "<launcher>_TIME<X server time of the click or key>": without it, a
        // window manager that prevents focus stealing only marks the window.
        if (const auto at = startup_id.rfind("_TIME"); at != std::string::npos) {
            // Skips the five characters of "_TIME": in "app_TIME98765" the marker is at 3, so the
            // digits start at 8 and time becomes 98765. When no number follows, or it doesn't fit
            // 32 bits, from_chars leaves time at GDK_CURRENT_TIME.
            const char* digits = startup_id.data() + at + 5;
            std::from_chars(digits, startup_id.data() + startup_id.size(), time);
        }
        gtk_window_set_startup_id(window, startup_id.c_str());
    }
    gtk_window_present_with_time(window, time);
    return true;
}

// On the main thread the caller gets the work's own status. From any other thread the call returns
// success at once, before the work has run, and a later failure shows up on standard error alone.
Status GtkShell::on_main(std::function<Status()> work) {
    if (main_.is_current()) return work();
    main_.post([work = std::move(work)] {
        if (auto status = work(); !status) std::fprintf(stderr, "window: %s\n", status.error().text().c_str());
    });
    return {};
}

// Zero for both minimum sizes sets no lower limit.
Status GtkShell::create_window(const WindowProperties& properties) { return create_window(WindowDefinition{properties, 0, 0}); }

// Builds the window, connects its handlers, starts loading its page and then enters it in the
// shell's list. Unlike on_main(), a call from another thread waits for the main thread and gets
// the real result, with std::monostate as the empty value that run() carries.
Status GtkShell::create_window(const WindowDefinition& definition) {
    if (!main_.is_current()) {
        auto created = main_.run<std::monostate>([this, definition]() -> Result<std::monostate> {
            if (auto status = create_window(definition); !status) return status.error();
            return std::monostate{};
        });
        if (!created) return created.error();
        return {};
    }
    const WindowProperties& properties = definition.properties;
    // Labels are the keys of the list and the address for events, so they must be unique among
    // open windows. The label of a closed window may be used again.
    if (find(properties.label)) return Error("a window labelled `" + properties.label + "` already exists");

    auto window = std::make_unique<Window>();
    window->shell = this;
    window->main = &main_;
    window->handler = &call_handler_;
    window->loaded = &page_loaded_;
    window->label = properties.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Copied into a string because WebKit wants a C string and the embedded view doesn't promise a
    // closing NUL. Injected at document start, the bridge is there before the page's own scripts
    // run.
    const std::string bridge(embedded_file("bridge.js"));
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // This name must equal the detail after "::" in the signal connected below, or the page's
    // messages won't reach on_script_message().
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvel", nullptr)) {
        g_object_unref(content);
        return Error("could not install the page bridge");
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

    // Later windows share the first window's web process: one process to start and to keep in memory.
    if (!windows_.empty()) {
        // The related view also brings its web context along, so none is given here.
        window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", windows_.begin()->second->view,
                                                    "user-content-manager", content, "settings", settings, nullptr));
    } else {
        window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                    content, "settings", settings, nullptr));
    }
    window->content = content;
    g_object_unref(content);  // the view holds it
    g_object_unref(settings);
    // The raw pointer stays good when the unique_ptr moves into windows_ at the end, as the Window
    // itself doesn't move. Window::disconnect() finds these connections again by that pointer.
    g_signal_connect(content, "script-message-with-reply-received::quorvel", G_CALLBACK(on_script_message), window.get());
    // These two handlers need no Window and get null. disconnect() therefore leaves them in place,
    // and they go on refusing on a view that outlives its window.
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(window->view, "create", G_CALLBACK(refuse_new_window), nullptr);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());

    GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->window = top;
    GtkWindow* gwin = GTK_WINDOW(top);
    gtk_window_set_title(gwin, properties.title.c_str());
    const int width = static_cast<int>(std::lround(properties.width)), height = static_cast<int>(std::lround(properties.height));
    gtk_window_set_default_size(gwin, width, height);
    gtk_window_set_resizable(gwin, properties.resizable);
    // GTK sizes a window that can't be resized by what its content asks for and not by the default
    // size, so the view has to ask for the configured size.
    if (!properties.resizable) gtk_widget_set_size_request(GTK_WIDGET(window->view), width, height);
    // One limit is enough to set the hints; the other then stays 0 and limits nothing.
    if (definition.min_width > 0 || definition.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(std::lround(definition.min_width));
        hints.min_height = static_cast<int>(std::lround(definition.min_height));
        gtk_window_set_geometry_hints(gwin, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(gwin, properties.decorations);
    gtk_window_set_keep_above(gwin, properties.always_on_top);
    gtk_window_set_accept_focus(gwin, properties.focusable);
    // A window that can't take the focus mustn't ask for it when shown, whatever `focused` says.
    gtk_window_set_focus_on_map(gwin, properties.focused && properties.focusable);
    if (properties.visible_on_all_workspaces) gtk_window_stick(gwin);
    gtk_window_set_skip_taskbar_hint(gwin, properties.skip_taskbar);
    gtk_window_set_skip_pager_hint(gwin, properties.skip_taskbar);
    if (properties.transparent) {
        // The visual has to be chosen before the window is realized. It is null on a screen
        // without an alpha channel, and the window then keeps the default one.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(top))) gtk_widget_set_visual(top, visual);
        // Keeps GTK from filling the window with the theme's background, which would cover what
        // should show through.
        gtk_widget_set_app_paintable(top, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(window->view, &clear);
    } else {
        paint_page_background(top, window->view);
    }
    paint_without_compositor(top, properties.transparent);
    // The view was created with a floating reference; the container takes it over here and from
    // then on keeps the view alive.
    gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(window->view));
    gtk_widget_show(GTK_WIDGET(window->view));

    // A destroyed window is gone from the shell at once: nothing reaches its
    // view again. Closing "main" ends the program.
    g_signal_connect(top, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* window = static_cast<Window*>(data);
                         // forget() frees the Window, so nothing may use the pointer after this
                         // call.
                         window->shell->forget(*window);
                     }),
                     window.get());

    webkit_web_view_load_uri(window->view, (std::string(kOrigin) + "/" + properties.page).c_str());
    // A window configured as hidden has already started loading its page, so a later show_window()
    // only has to show the toplevel.
    if (properties.visible) gtk_widget_show(top);
    // The label is in use again, so a later lookup must not take it for a closed window.
    closed_.erase(properties.label);
    windows_.emplace(properties.label, std::move(window));
    return {};
}

// Work on a window that has been closed is quietly skipped and counts as success, since a close
// can overtake a posted call. A label that never had a window is an error. The label is copied, as
// the caller's text may be gone when the work runs.
Status GtkShell::on_window(std::string_view label, std::function<void(GtkWidget*)> work) {
    return on_main([this, label = std::string(label), work = std::move(work)]() -> Status {
        if (GtkWidget* window = gtk_window(label)) work(window);
        else if (!closed_.count(label)) return Error("window not found: " + label);
        return {};
    });
}

Status GtkShell::show_window(std::string_view label) { return on_window(label, gtk_widget_show); }

Status GtkShell::hide_window(std::string_view label) { return on_window(label, gtk_widget_hide); }

Status GtkShell::set_window_position(std::string_view label, LogicalPosition position) {
    return on_window(label, [position](GtkWidget* window) {
        gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(position.x)),
                        static_cast<int>(std::lround(position.y)));
    });
}

// Waits for the main thread's answer. No primary monitor is an empty result, not an error; a
// closed window is an error here, unlike in on_window().
Result<std::optional<Monitor>> GtkShell::primary_monitor(std::string_view label) {
    return main_.run<std::optional<Monitor>>([this, label = std::string(label)]() -> Result<std::optional<Monitor>> {
        GtkWidget* window = gtk_window(label);
        if (!window) return Error("window not found: " + label);
        GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(window));
        if (!monitor) return std::optional<Monitor>();
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        const int scale = gdk_monitor_get_scale_factor(monitor);
        Monitor out;
        // GDK reports sizes and positions in logical pixels, and Monitor gets them multiplied by
        // the scale: 1920 x 1080 at scale 2 becomes 3840 x 2160, and an x of 1920 becomes 3840.
        out.width = static_cast<std::uint32_t>(area.width * scale);
        out.height = static_cast<std::uint32_t>(area.height * scale);
        out.scale_factor = scale;
        out.x = area.x * scale;
        out.y = area.y * scale;
        return std::optional<Monitor>(out);
    });
}

// On the main thread the task runs before this returns, ahead of tasks already queued; from other
// threads it takes its place in the queue.
void GtkShell::run_on_main(std::function<void()> task) {
    if (main_.is_current()) task();
    else main_.post(std::move(task));
}

void GtkShell::run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
    struct Timer {
        MainThread* main;
        std::function<void()> task;
    };
    // A negative delay becomes 0, and one beyond 4294967295 ms, about 49 days, is cut to that, so
    // the cast below can't wrap into a short delay.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
    // GLib's timers may be added from any thread; the task then joins the main thread's queue in its order.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(ms),
        +[](gpointer data) -> gboolean {
            auto* timer = static_cast<Timer*>(data);
            // Moves the task out first: once this callback returns G_SOURCE_REMOVE, GLib calls the
            // destroy function, which deletes the Timer.
            timer->main->post(std::move(timer->task));
            return G_SOURCE_REMOVE;
        },
        new Timer{&main_, std::move(task)}, +[](gpointer data) { delete static_cast<Timer*>(data); });
}

void GtkShell::emit(std::string_view event, const Json& payload) noexcept {
    emit_to_windows(std::nullopt, event, payload, std::nullopt);
}

void GtkShell::emit_to(std::string_view window, std::string_view event, const Json& payload) noexcept {
    emit_to_windows(window, event, payload, std::nullopt);
}

void GtkShell::emit_lasting(std::string_view event, const Json& payload, const Json& subject) noexcept {
    emit_to_windows(std::nullopt, event, payload, subject);
}

// Common path of the three emit methods: no window means every window, and `lasting` holds a
// subject for emit_lasting() alone. Label, event and payload are copied into the work because the
// caller's references may be gone when it runs.
void GtkShell::emit_to_windows(std::optional<std::string_view> window, std::string_view event, const Json& payload,
                               const std::optional<Json>& lasting) noexcept {
    try {
        std::optional<std::string> to;
        if (window) to = std::string(*window);
        auto work = [this, to = std::move(to), event = std::string(event), payload, lasting] {
            deliver(to, event, payload, lasting);
        };
        if (main_.is_current()) work();
        else main_.post(std::move(work));
    } catch (...) {
        // Out of memory, or a payload that cannot be written as JSON text: the event is dropped.
    }
}

// Runs on the main thread. Each window with matching listeners gets one script call that carries
// all their ids, for instance "[3,7]"; a window without any isn't bothered.
void GtkShell::deliver(const std::optional<std::string>& to, const std::string& event, const Json& payload,
                       const std::optional<Json>& lasting) {
    const std::string text = json_text(payload);
    // The subject of a lasting message as JSON text; empty for any other event.
    const std::string subject = lasting ? json_text(*lasting) : std::string();
    for (auto& [label, window] : windows_) {
        if (to && *to != label) continue;
        const auto ids = window->listeners.matching(event, to);
        if (ids.empty()) continue;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
        g_variant_builder_add(&args, "{sv}", "ids", g_variant_new_string(json_text(Json(ids)).c_str()));
        g_variant_builder_add(&args, "{sv}", "lasting", g_variant_new_string(subject.c_str()));
        webkit_web_view_call_async_javascript_function(
            window->view, "window.__QUORVEL_INTERNALS__.deliver(event, payload, ids, lasting);", -1,
            g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

// Ids are handed out per window, so the same number may be in use in two windows. The listener
// lasts until unlisten(), a new document or the end of the window.
Result<std::uint32_t> GtkShell::listen(const std::string& window, const std::string& event, ListenerTarget target) {
    Window* w = find(window);
    if (!w) return Error("window not found: " + window);
    auto id = w->listeners.add(event, std::move(target));
    if (!id) return Error("no listener id left for window " + window);
    return *id;
}

void GtkShell::unlisten(const std::string& window, const std::string& event, std::uint32_t id) {
    // An unknown window is ignored: its listeners went with it.
    if (Window* w = find(window)) w->listeners.remove(event, id);
}

// Runs `body` as the body of an async function, so a result has to be given with `return`, and a
// returned promise is waited for. `done` is called once: at once when the window is missing,
// otherwise later from the main loop.
void GtkShell::evaluate(std::string_view label, const std::string& body, std::function<void(Result<Json>)> done) {
    WebKitWebView* view = web_view(label);
    if (!view) {
        done(Error((closed_.count(label) ? "window closed: " : "window not found: ") + std::string(label)));
        return;
    }
    // WebKit's C callback carries a single pointer, so the function moves to the heap; the
    // callback's unique_ptr takes it back and frees it on each way out.
    auto* callback = new std::function<void(Result<Json>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Result<Json>)>> done(static_cast<std::function<void(Result<Json>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                (*done)(Error(error ? error->message : "script failed"));
                if (error) g_error_free(error);
                return;
            }
            // A script that returns nothing gives undefined, which has no JSON form and is
            // reported as null.
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            g_object_unref(value);
            // Text that doesn't parse reaches `done` as an error. The parsing has to come before
            // the text is freed.
            auto parsed = json ? parse_json_strict(json) : Result<Json>(Json(nullptr));
            g_free(json);
            (*done)(std::move(parsed));
        },
        callback);
}

}  // namespace quorvel::shell
