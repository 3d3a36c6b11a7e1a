/*
 * Lets a test drive the program over standard input and output, with one JSON command per line in
 * and JSON lines out. A detached thread reads the commands and posts them to the main thread,
 * where GTK may be touched, and `handle` picks the work by the "op" field. Answers can come from
 * the main thread, the reader, the speech worker or a short-lived thread, so they share one locked
 * writer, and the id ties an answer to its command. Holding the speech worker needs an App handed
 * over through `attach_core` first.
 */
#include "shell/test_control.hpp"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
#undef Status  // Xlib's macro

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/thread.hpp"
#include "shell/protocol.hpp"
#include "speech/speech_engine.hpp"

namespace quorvel::shell {
namespace {

std::mutex output_mutex;
// Null until `attach_core` runs; `hold_stt` answers with an error until then.
std::atomic<App*> core{nullptr};

void write_line(const Json& json) {
    const std::string line = json_text(json) + "\n";
    // Held over the write and the flush, so lines from different threads cannot mix.
    std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // A piped stdout is block buffered; without the flush a test would wait for an answer still in
    // the buffer.
    std::fflush(stdout);
}

// The first widget under `widget` (internal children included) of the type named `type`.
GtkWidget* find_widget(GtkWidget* widget, const char* type) {
    // Compares the exact type name, so a subclass does not match. By name, because GTK has no
    // public type macro for its file chooser entry.
    if (g_strcmp0(G_OBJECT_TYPE_NAME(widget), type) == 0) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    struct Search {
        const char* type;
        GtkWidget* found;
    } search{type, nullptr};
    // `forall` also visits internal children, which `foreach` leaves out. The callback is a plain
    // function pointer and cannot capture, so the type and the result travel in `search`.
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer data) {
            auto* s = static_cast<Search*>(data);
            // The walk cannot be stopped early; once something is found, the remaining children
            // are passed over. The search goes depth first.
            if (!s->found) s->found = find_widget(child, s->type);
        },
        &search);
    return search.found;
}

// The file list of a file dialog as it shows now: whether it has the focus,
// the names of the files and folders it lists (their bytes), in its order, and
// the one under its cursor (null for none).
Json file_list_state(GtkWidget* dialog) {
    GtkWidget* view = find_widget(dialog, "GtkTreeView");
    GtkTreeModel* model = view ? gtk_tree_view_get_model(GTK_TREE_VIEW(view)) : nullptr;
    int column = -1;
    // The model's column layout is private to GTK, so the column is found by its type: with GFile
    // first at column 2, the loop ends with `column` at 2. With no view or no model it stays -1
    // and the result is null.
    for (int c = 0; model && c < gtk_tree_model_get_n_columns(model) && column < 0; ++c)
        if (g_type_is_a(gtk_tree_model_get_column_type(model, c), G_TYPE_FILE)) column = c;
    if (column < 0) return nullptr;
    auto name_at = [&](GtkTreeIter* row) {
        GFile* file = nullptr;
        // Hands out a new reference to the file, and the basename is a new string, so both are
        // released below. A row without a file gives null and still keeps its place in the list.
        gtk_tree_model_get(model, row, column, &file, -1);
        gchar* name = file ? g_file_get_basename(file) : nullptr;
        Json named = name ? Json(std::string(name)) : Json();
        g_free(name);
        if (file) g_object_unref(file);
        return named;
    };
    Json files = Json::array();
    GtkTreeIter row;
    for (gboolean more = gtk_tree_model_get_iter_first(model, &row); more; more = gtk_tree_model_iter_next(model, &row))
        files.push_back(name_at(&row));
    Json cursor;
    GtkTreePath* at = nullptr;
    // Gives a path the caller must free, or null when there is no cursor.
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(view), &at, nullptr);
    if (at && gtk_tree_model_get_iter(model, &row, at)) cursor = name_at(&row);
    if (at) gtk_tree_path_free(at);
    return Json{{"focused", static_cast<bool>(gtk_widget_has_focus(view))}, {"files", files}, {"cursor", cursor}};
}

// The open file dialog as the test sees it: null when none is shown, else its
// title, whether it is mapped, its X window, whether it has the input focus,
// the folder it shows (null in its "Recent" view), its location entry (null
// until the dialog shows one): whether it is realized, mapped and focused, and
// its text, its file list, and whether its default button (Open) takes
// what it shows.
Json file_dialog_state() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* t = toplevels; t && !dialog; t = t->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) dialog = GTK_WIDGET(t->data);
    // Frees only the list; the dialog still belongs to GTK.
    g_list_free(toplevels);
    if (!dialog) return nullptr;
    Json state = Json::object();
    const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
    state["title"] = title ? title : "";
    // gboolean is an int; without the cast the JSON would hold 1 or 0 instead of true or false.
    state["mapped"] = static_cast<bool>(gtk_widget_get_mapped(dialog));
    GdkWindow* gdk = gtk_widget_get_window(dialog);
    // There is no GdkWindow before the dialog is realized, and the id is then 0.
    state["xid"] = gdk ? static_cast<std::uint64_t>(GDK_WINDOW_XID(gdk)) : 0;
    state["active"] = static_cast<bool>(gtk_window_is_active(GTK_WINDOW(dialog)));
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    state["folder"] = folder ? Json(folder) : Json();
    g_free(folder);
    // Set first, so the key is there even when the entry is missing or hidden.
    state["location"] = nullptr;
    if (GtkWidget* entry = find_widget(dialog, "GtkFileChooserEntry"); entry && gtk_widget_get_visible(entry)) {
        state["location"] = Json{{"realized", static_cast<bool>(gtk_widget_get_realized(entry))},
                                 {"mapped", static_cast<bool>(gtk_widget_get_mapped(entry))},
                                 {"focused", static_cast<bool>(gtk_widget_has_focus(entry))},
                                 {"text", gtk_entry_get_text(GTK_ENTRY(entry))}};
    }
    state["list"] = file_list_state(dialog);
    GtkWidget* accept = gtk_window_get_default_widget(GTK_WINDOW(dialog));
    // Counts the button's parents too: one inside an insensitive container is not sensitive.
    // Without a default button this is false.
    state["can_accept"] = accept && gtk_widget_is_sensitive(accept);
    return state;
}

}  // namespace

// Returns null unless the variable is exactly "stdio", so a normal run has no test control.
std::unique_ptr<TestControl> TestControl::from_environment(GtkShell& shell, MainThread& main) {
    const char* mode = std::getenv("QUORVEL_TEST_CONTROL");
    if (!mode || std::string(mode) != "stdio") return nullptr;
    return std::unique_ptr<TestControl>(new TestControl(shell, main));
}

// Goes out as given, with no id or result added, and may fall between a command and its answer.
void TestControl::notify(const Json& notice) { write_line(notice); }

// Keeps a plain pointer without owning it: `app` must live as long as `hold_stt` may be called.
void TestControl::attach_core(App& app) { core = &app; }

void TestControl::hold_stt(const Json& id) {
    App* app = core.load();
    std::shared_ptr<AppState> state = app ? app->app_state() : nullptr;
    if (!state) return answer(id, Error("no core attached"));
    // A second `emplace` would destroy the first promise, which would wake the job already waiting
    // on it.
    if (stt_release_) return answer(id, Error("\"stt\" is held already"));
    stt_release_.emplace();
    submit_job(state->stt_jobs, WorkerJob<SpeechEngine>([this, id, released = stt_release_->get_future()](SpeechEngine&) {
        // Sent from inside the job, so a test that hears it knows the worker has got this far and
        // is about to block.
        answer(id, Json(nullptr));
        released.wait();
    }));
}

// Writes either "value" or "error", as "ok" tells: `release_stt` with id 7 and nothing held gives
// id 7, ok false and the error text.
void TestControl::answer(const Json& id, const Result<Json>& result) {
    Json line = Json::object();
    line["id"] = id;
    line["ok"] = result.ok();
    if (result) line["value"] = *result;
    else line["error"] = result.error().text();
    write_line(line);
}

void TestControl::start() {
    // `getline` blocks, so it must not run on the main thread. The loop ends with standard input;
    // until then this object must stay alive.
    spawn_detached_or_say("test control: no reader of commands", [this] {
        std::string line;
        while (std::getline(std::cin, line)) {
            auto command = parse_json_strict(line);
            if (!command || !command->is_object()) {
                // Such a line has no id to give back, so the answer carries null.
                answer(nullptr, Error("bad test command: " + line));
                continue;
            }
            main_.post([this, command = *command] {
                // Keeps the exception out of the main loop. A move whose "x" is a string throws in
                // `handle`, and the id read there is out of reach here, so the answer carries
                // null.
                try {
                    handle(command);
                } catch (const std::exception& e) {  // a field of the wrong type
                    answer(nullptr, Error(std::string("bad test command: ") + e.what()));
                }
            });
        }
    });
}

void TestControl::handle(const Json& command) {
    // Absent fields take these defaults; a missing "op" becomes empty and ends as an unknown
    // command.
    const Json id = command.value("id", Json(nullptr));
    const std::string op = command.value("op", std::string());
    const std::string window = command.value("window", std::string());

    if (op == "eval") {
        // The result comes through the callback, possibly after this method has returned, so the
        // id is copied into it.
        shell_.evaluate(window, command.value("js", std::string()),
                        [this, id](Result<Json> result) { answer(id, result); });
    } else if (op == "emit" || op == "show" || op == "hide") {
        // From a thread of its own, as the core's threads do.
        Status started = spawn_detached([this, id, op, window, command] {
            if (op == "show") return answer(id, shell_.show_window(window) ? Result<Json>(nullptr) : Error("show failed"));
            if (op == "hide") return answer(id, shell_.hide_window(window) ? Result<Json>(nullptr) : Error("hide failed"));
            const std::string event = command.value("event", std::string());
            // With "repeat": n, the payloads 0 .. n-1 in a row from this one thread.
            const int repeat = command.value("repeat", 0);
            // A "repeat" of 3 sends 0, 1 and 2; when it is absent, zero or negative, "payload" is
            // sent once.
            for (int i = 0; i < std::max(repeat, 1); ++i) {
                const Json payload = repeat > 0 ? Json(i) : command.value("payload", Json(nullptr));
                // "lasting" is looked at first, so "window" has no effect beside it.
                if (command.contains("lasting")) shell_.emit_lasting(event, payload, command["lasting"]);
                else if (window.empty()) shell_.emit(event, payload);
                else shell_.emit_to(window, event, payload);
            }
            answer(id, Json(nullptr));
        });
        // Answers only when the thread did not start; otherwise the thread answers.
        if (!started) answer(id, started.error());
    } else if (op == "move") {
        const LogicalPosition position{command.value("x", 0.0), command.value("y", 0.0)};
        answer(id, shell_.set_window_position(window, position) ? Result<Json>(nullptr) : Error("move failed"));
    } else if (op == "state") {
        GtkWidget* widget = shell_.gtk_window(window);
        if (!widget) return answer(id, Error("window not found: " + window));
        GtkWindow* gwin = GTK_WINDOW(widget);
        Json state = Json::object();
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(gwin, &x, &y);
        gtk_window_get_size(gwin, &width, &height);
        state["visible"] = static_cast<bool>(gtk_widget_get_visible(widget));
        state["x"] = x;
        state["y"] = y;
        state["width"] = width;
        state["height"] = height;
        // A window without a title gives null, which cannot be made into a JSON string.
        state["title"] = gtk_window_get_title(gwin) ? gtk_window_get_title(gwin) : "";
        state["decorated"] = static_cast<bool>(gtk_window_get_decorated(gwin));
        state["resizable"] = static_cast<bool>(gtk_window_get_resizable(gwin));
        state["accept_focus"] = static_cast<bool>(gtk_window_get_accept_focus(gwin));
        state["focus_on_map"] = static_cast<bool>(gtk_window_get_focus_on_map(gwin));
        state["skip_taskbar"] = static_cast<bool>(gtk_window_get_skip_taskbar_hint(gwin));
        GdkWindow* gdk = gtk_widget_get_window(widget);
        state["xid"] = gdk ? static_cast<std::uint64_t>(GDK_WINDOW_XID(gdk)) : 0;
        // Without a web view the "background" key is left out.
        if (WebKitWebView* view = shell_.web_view(window)) {
            GdkRGBA rgba{};
            webkit_web_view_get_background_color(view, &rgba);
            gchar* text = gdk_rgba_to_string(&rgba);
            state["background"] = text;  // "rgb(r,g,b)" or "rgba(r,g,b,a)"
            g_free(text);
        }
        answer(id, state);
    } else if (op == "file_dialog") {
        answer(id, file_dialog_state());
    } else if (op == "hold_stt") {
        hold_stt(id);
    } else if (op == "release_stt") {
        if (!stt_release_) return answer(id, Error("\"stt\" is not held"));
        stt_release_->set_value();
        // Allows a new hold. The job owns its future, so dropping the promise after its value is
        // set does not disturb the wait.
        stt_release_.reset();
        answer(id, Json(nullptr));
    } else if (op == "hang_main") {
        // The main loop stops here for good, as a loop that hangs would.
        answer(id, Json(nullptr));
        // The answer had to go out first, as nothing after this loop runs. The reader still takes
        // lines in, but commands posted from now on are not handled.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (op == "close") {
        GtkWidget* widget = shell_.gtk_window(window);
        if (!widget) return answer(id, Error("window not found: " + window));
        answer(id, Json(nullptr));
        // Asks as a window manager's close button does, and a delete-event handler may refuse, so
        // the answer above means asked, not closed.
        gtk_window_close(GTK_WINDOW(widget));
    } else {
        answer(id, Error("unknown test command " + op));
    }
}

}  // namespace quorvel::shell
