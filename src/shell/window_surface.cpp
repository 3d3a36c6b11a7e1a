#include "shell/window_surface.hpp"

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::shell {
namespace {

// The window's shape while its screen is not composited; the window owns it
// (a pending update goes with it).
struct Shape {
    GtkWidget* top = nullptr;
    guint idle = 0;
    bool drawing = false;               // our own offscreen draw is running
    cairo_region_t* current = nullptr;  // the shape applied, null for none

    ~Shape() {
        if (idle) g_source_remove(idle);
        if (current) cairo_region_destroy(current);
    }
};

constexpr const char* kShapeKey = "quorvel-shape";

void apply(Shape& shape, cairo_region_t* region) {
    if (region ? shape.current && cairo_region_equal(region, shape.current) : !shape.current) {
        if (region) cairo_region_destroy(region);
        return;
    }
    gtk_widget_shape_combine_region(shape.top, region);  // copies it
    if (shape.current) cairo_region_destroy(shape.current);
    shape.current = region;
}

// The pixels of `image` at least half opaque, row by row.
cairo_region_t* opaque_pixels(cairo_surface_t* image) {
    cairo_region_t* region = cairo_region_create();
    const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    if (!data) return region;
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width;) {
            while (x < width && (row[x] >> 24) < 128) ++x;
            const int start = x;
            while (x < width && (row[x] >> 24) >= 128) ++x;
            if (x > start) {
                const cairo_rectangle_int_t run{start, y, x - start, 1};
                cairo_region_union_rectangle(region, &run);
            }
        }
    }
    return region;
}

// Draws the window offscreen (the web view paints the frame it shows) and
// cuts the window to what came out opaque.
gboolean update_shape(gpointer data) {
    auto& shape = *static_cast<Shape*>(data);
    shape.idle = 0;
    GtkWidget* top = shape.top;
    if (gdk_screen_is_composited(gtk_widget_get_screen(top))) {
        apply(shape, nullptr);
        return G_SOURCE_REMOVE;
    }
    if (!gtk_widget_is_drawable(top)) return G_SOURCE_REMOVE;
    const int width = gtk_widget_get_allocated_width(top), height = gtk_widget_get_allocated_height(top);
    if (width <= 0 || height <= 0) return G_SOURCE_REMOVE;
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(image);
    shape.drawing = true;
    gtk_widget_draw(top, cr);
    shape.drawing = false;
    cairo_destroy(cr);
    cairo_surface_flush(image);
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) apply(shape, opaque_pixels(image));
    cairo_surface_destroy(image);
    return G_SOURCE_REMOVE;
}

void schedule(Shape& shape) {
    // After the frame being drawn, below GTK's redraws.
    if (!shape.idle) shape.idle = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, update_shape, &shape, nullptr);
}

// Every change to what the window shows passes here, also while its shape
// keeps GTK from drawing any of it (the web view's new frames, showing it).
void invalidate_whole(GdkWindow* window, cairo_region_t* region) {
    const cairo_rectangle_int_t whole{0, 0, gdk_window_get_width(window), gdk_window_get_height(window)};
    cairo_region_union_rectangle(region, &whole);
    gpointer widget = nullptr;
    gdk_window_get_user_data(window, &widget);
    if (!widget) return;
    auto* shape = static_cast<Shape*>(g_object_get_data(G_OBJECT(widget), kShapeKey));
    if (shape && !shape->drawing && !gdk_screen_is_composited(gdk_window_get_screen(window))) schedule(*shape);
}

}  // namespace

void paint_without_compositor(GtkWidget* top, bool transparent) {
    g_signal_connect(top, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         gdk_window_set_invalidate_handler(gtk_widget_get_window(widget), invalidate_whole);
                     }),
                     nullptr);
    if (!transparent) return;

    auto* shape = new Shape;
    shape->top = top;
    g_object_set_data_full(G_OBJECT(top), kShapeKey, shape, +[](gpointer data) { delete static_cast<Shape*>(data); });
    // Nothing shows before the page's first frame has given the shape.
    if (!gdk_screen_is_composited(gtk_widget_get_screen(top))) apply(*shape, cairo_region_create());

    // A compositing manager that starts or stops: the shape goes, or is
    // drawn again. Disconnected with the window.
    g_signal_connect_object(gtk_widget_get_screen(top), "composited-changed",
                            G_CALLBACK(+[](GdkScreen* screen, gpointer widget) {
                                auto* shape = static_cast<Shape*>(g_object_get_data(G_OBJECT(widget), kShapeKey));
                                if (!shape) return;
                                if (gdk_screen_is_composited(screen)) apply(*shape, nullptr);
                                else gtk_widget_queue_draw(GTK_WIDGET(widget));
                            }),
                            top, GConnectFlags(0));
}

}  // namespace quorvel::shell
