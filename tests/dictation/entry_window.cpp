// A stand-in for the application a user dictates into: one window with one
// text entry. It prints one JSON line per event on standard output:
//   {"event": "ready", "xid": N}            once the window is shown
//   {"event": "text", "text": T, "at_ns": M} after every change of the entry
// (M: CLOCK_MONOTONIC in nanoseconds, comparable across processes).
// Standard input takes one command per line: "clear" empties the entry.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <time.h>

#include <cstdio>
#include <string>

namespace {

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void on_changed(GtkEditable* editable, gpointer) {
    const long long at = monotonic_ns();
    std::printf("{\"event\":\"text\",\"text\":%s,\"at_ns\":%lld}\n", json_string(gtk_entry_get_text(GTK_ENTRY(editable))).c_str(), at);
    std::fflush(stdout);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer entry) {
    gchar* line = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    if (std::string(line).rfind("clear", 0) == 0) gtk_entry_set_text(GTK_ENTRY(entry), "");
    g_free(line);
    return G_SOURCE_CONTINUE;
}

void on_map(GtkWidget* window, GdkEvent*, gpointer) {
    std::printf("{\"event\":\"ready\",\"xid\":%lu}\n", static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Dictation target");
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 60);
    gtk_window_move(GTK_WINDOW(window), 100, 100);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, entry);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}
