#pragma once
// How the shell's windows reach a screen where no compositing manager keeps a
// copy of them. Main thread.

typedef struct _GtkWidget GtkWidget;

namespace quorvel::shell {

// Call before `top` (a toplevel holding a web view) is realized.
//
// Every repaint of `top` covers the whole window. WebKitGTK's GTK 3 view
// paints a frame held in memory (no GPU, or a mapped buffer) turned upside
// down and clips it with the requested area unturned, so a repaint of a part
// of the view, which the X server asks for where a window above went away,
// paints nothing there and the window's background stays; a repaint of the
// whole view is its own mirror image and comes out right.
//
// A `transparent` window: while its screen has no compositing manager, which
// would show its transparent pixels black, it is cut through an X shape to
// the pixels its page paints at least half opaque. The shape follows what the
// page draws, goes once the screen is composited and comes back when it is
// not. Until the page's first frame the window shows nothing.
void paint_without_compositor(GtkWidget* top, bool transparent);

}  // namespace quorvel::shell
