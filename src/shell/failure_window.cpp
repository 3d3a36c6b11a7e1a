#include "shell/failure_window.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

#include "common/utf8.hpp"

namespace quorvel::shell {

void show_failure_window(const std::string& product, const std::string& message) {
    // As the shell itself: X11 (XWayland under a Wayland session). Opened
    // already when the start failed after the display was opened.
    setenv("GDK_BACKEND", "x11", 1);
    if (!gtk_init_check(nullptr, nullptr)) return;
    const std::string heading = (product.empty() ? std::string("The program") : product) + " couldn't start";
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               heading.c_str());
    // Plain text, never markup; a message naming a file keeps its bytes readable.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", to_valid_utf8(message).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), product.empty() ? heading.c_str() : product.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace quorvel::shell
